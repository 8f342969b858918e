#include "shell/media_permission.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "shell/platform_window.h"

namespace tavo {
namespace {

using testing::ShellFixture;

MediaRequest asking(std::string page, bool audio, bool video = false, bool display = false) {
    return MediaRequest{std::move(page), audio, video, display};
}

TEST(MediaPermissions, OnlyDedicatedPagesOfTheActiveServerMayAsk) {
    struct Case {
        const char* name;
        const char* active;
        MediaRequest request;
        MediaVerdict expected;
    };
    const Case cases[] = {
        {"microphone", "https://tavo.example/",
         asking("https://tavo.example/lorvak/appel/?tavo_app=lorvak", true), MediaVerdict::Ask},
        {"camera and microphone", "https://tavo.example/",
         asking("https://tavo.example/bureau/", true, true), MediaVerdict::Ask},
        {"explicit default port", "https://tavo.example/",
         asking("https://tavo.example:443/lorvak/", true), MediaVerdict::Ask},
        {"the screen", "https://tavo.example/",
         asking("https://tavo.example/lorvak/", false, false, true), MediaVerdict::Deny},
        {"the screen with sound", "https://tavo.example/",
         asking("https://tavo.example/lorvak/", true, false, true), MediaVerdict::Deny},
        {"nothing at all", "https://tavo.example/", asking("https://tavo.example/lorvak/", false),
         MediaVerdict::Deny},
        {"another server", "https://tavo.example/", asking("https://autre.example/lorvak/", true),
         MediaVerdict::Deny},
        {"another port", "https://tavo.example/", asking("https://tavo.example:8443/lorvak/", true),
         MediaVerdict::Deny},
        {"plain http", "https://tavo.example/", asking("http://tavo.example/lorvak/", true),
         MediaVerdict::Deny},
        {"not a dedicated page", "https://tavo.example/",
         asking("https://tavo.example/admin/", true), MediaVerdict::Deny},
        {"credentials", "https://tavo.example/", asking("https://a:b@tavo.example/lorvak/", true),
         MediaVerdict::Deny},
        {"the local screen", "https://tavo.example/", asking("lorvak-ui://app/index.html", true),
         MediaVerdict::Deny},
        {"no page address", "https://tavo.example/", asking("", true), MediaVerdict::Deny},
        {"no active server", "", asking("https://tavo.example/lorvak/", true), MediaVerdict::Deny},
        {"invalid active server", "http://tavo.example/",
         asking("http://tavo.example/lorvak/", true), MediaVerdict::Deny},
    };
    MediaPermissions permissions;
    for (const auto& c : cases)
        EXPECT_EQ(permissions.decide(c.active, c.request), c.expected) << c.name;
}

TEST(MediaPermissions, AnswersHoldPerServerAndPerDevice) {
    MediaPermissions permissions;
    const std::string server = "https://tavo.example/";
    auto page = [](bool audio, bool video) {
        return asking("https://tavo.example/lorvak/", audio, video);
    };
    permissions.remember(server, page(true, false), true);
    EXPECT_EQ(permissions.decide(server, page(true, false)), MediaVerdict::Allow);
    EXPECT_EQ(permissions.decide(server, page(false, true)), MediaVerdict::Ask);
    EXPECT_EQ(permissions.decide(server, page(true, true)), MediaVerdict::Ask);
    permissions.remember(server, page(false, true), false);
    EXPECT_EQ(permissions.decide(server, page(false, true)), MediaVerdict::Deny);
    EXPECT_EQ(permissions.decide(server, page(true, true)), MediaVerdict::Deny);
    EXPECT_EQ(permissions.decide(server, page(true, false)), MediaVerdict::Allow);
    // Another server's answers are its own.
    EXPECT_EQ(
        permissions.decide("https://autre.example/", asking("https://autre.example/lorvak/", true)),
        MediaVerdict::Ask);
}

TEST(MediaPermissions, QuestionsNameTheServerAndTheDevices) {
    struct Case {
        bool audio, video;
        const char* text;
        const char* access;
    };
    const Case cases[] = {
        {true, false, "Autoriser tavo.example à utiliser le micro ?", "l’accès au micro,"},
        {false, true, "Autoriser tavo.example à utiliser la caméra ?", "l’accès à la caméra,"},
        {true, true, "Autoriser tavo.example à utiliser le micro et la caméra ?",
         "l’accès au micro et à la caméra,"},
    };
    for (const auto& c : cases) {
        PermissionQuestion question =
            media_question("tavo.example", asking("https://tavo.example/", c.audio, c.video));
        EXPECT_EQ(question.text, c.text);
        EXPECT_NE(question.detail.find(c.access), std::string::npos) << question.detail;
        EXPECT_EQ(question.allow, "Autoriser");
        EXPECT_EQ(question.deny, "Refuser");
    }
}

TEST(MediaRequests, OneQuestionPerServerAndNothingStored) {
    ShellFixture f;
    ASSERT_TRUE(open_platform_window(f.ctx, "/lorvak/").ok());
    std::vector<bool> answers;
    auto record = [&](bool allowed) { answers.push_back(allowed); };
    const std::string page = "https://tavo.example/lorvak/";

    // Two requests while the question is on screen: one dialog, two answers.
    ASSERT_TRUE(f.shell.simulate_media_request("main", asking(page, true), record));
    ASSERT_TRUE(f.shell.simulate_media_request("main", asking(page, true), record));
    ASSERT_EQ(f.shell.open_questions().size(), 1u);
    EXPECT_EQ(f.shell.open_questions()[0].text, "Autoriser tavo.example à utiliser le micro ?");
    EXPECT_TRUE(answers.empty());
    ASSERT_TRUE(f.shell.answer_question(PermissionAnswer::Allow));
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));
    EXPECT_TRUE(f.shell.open_questions().empty());

    // The camera asks again; closing the dialog refuses it for the run.
    ASSERT_TRUE(f.shell.simulate_media_request("main", asking(page, false, true), record));
    ASSERT_TRUE(f.shell.answer_question(PermissionAnswer::Dismissed));
    ASSERT_TRUE(f.shell.simulate_media_request("main", asking(page, false, true), record));
    EXPECT_TRUE(f.shell.open_questions().empty());
    EXPECT_EQ(answers, (std::vector<bool>{true, true, false, false}));

    // Another origin in a window of the platform: refused, no question.
    ASSERT_TRUE(f.shell.simulate_media_request(
        "main", asking("https://autre.example/lorvak/", true), record));
    EXPECT_EQ(answers.back(), false);
    EXPECT_TRUE(f.shell.open_questions().empty());

    // Answers live in memory only: the settings file never changes for them.
    auto saved = load_settings(f.state.config_dir, std::nullopt);
    EXPECT_EQ(saved, settings_snapshot(f.state));
}

TEST(MediaRequests, TheLocalScreenHasNoHandlerAndIsRefused) {
    ShellFixture f;
    f.add_local_screen();
    std::optional<bool> answer;
    ASSERT_TRUE(f.shell.simulate_media_request("settings",
                                               asking("lorvak-ui://app/index.html", true),
                                               [&](bool allowed) { answer = allowed; }));
    EXPECT_EQ(answer, false);
    EXPECT_TRUE(f.shell.open_questions().empty());
}

}  // namespace
}  // namespace tavo
