/*
 * Tests the update banner. update_banner_script must emit a one-line script whose texts arrive
 * only in a trailing JSON payload and which contains the expected DOM and style pieces.
 * show_update_banner must pick exactly one window. The texts for offers and failed installs are
 * checked word for word, and Pending must keep at most one offer. A last suite checks the updater
 * configuration built for this test process.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/recording_shell.h"
#include "update/update.h"

namespace tavo {
namespace {

// The payload the script passes to its function: the text between "})(" and ");".
nlohmann::json payload_of(const std::string& script) {
    // The script ends by calling its function with the payload. The last "})(" opens the argument
    // and ");" takes the final two bytes, so start + 3 skips the opener and size - start - 5 drops
    // both ends. For "...})({...});" this leaves exactly the JSON object.
    std::size_t start = script.rfind("})(");
    EXPECT_NE(start, std::string::npos);
    EXPECT_TRUE(script.ends_with(");"));
    return nlohmann::json::parse(script.substr(start + 3, script.size() - start - 5));
}

TEST(UpdateBanner, TheScriptCarriesItsTextsOnlyThroughAJsonPayload) {
    // The title holds a closing script tag and quotes, and the text holds markup, a backslash and
    // U+2028. Each of these could end a string or a script if pasted in raw.
    const std::string title = "Mise à jour de \"TAVO\" </script>";
    const std::string text = "Ligne 1 <b>gras</b>\nLigne 2 'quote' \\ \u2028 fin";
    std::string script = update_banner_script(title, text, std::string("Mettre à jour"));
    EXPECT_EQ(script.find('\n'), std::string::npos) << "one line";
    EXPECT_TRUE(script.starts_with("(function(d){"));
    // The texts reach the page only inside the payload, as JSON strings.
    std::string before_payload = script.substr(0, script.rfind("})("));
    EXPECT_EQ(before_payload.find("<b>"), std::string::npos);
    EXPECT_EQ(before_payload.find("TAVO"), std::string::npos);

    nlohmann::json payload = payload_of(script);
    // Exactly four keys: title, text, accept and route.
    EXPECT_EQ(payload.size(), 4u);
    EXPECT_EQ(payload["title"], title);
    EXPECT_EQ(payload["text"], text);
    EXPECT_EQ(payload["accept"], "Mettre à jour");
    EXPECT_EQ(payload["route"], "/__tavo_update__/install");

    // Without an accept label the payload carries null, which the script's d.accept!=null test
    // turns into the close-only label.
    nlohmann::json closing = payload_of(update_banner_script("t", "x", std::nullopt));
    EXPECT_TRUE(closing["accept"].is_null());
    // Bytes that are not UTF-8 (release notes come from the network) do not break the script.
    nlohmann::json lossy = payload_of(update_banner_script("t", "bad \xff byte", std::nullopt));
    EXPECT_EQ(lossy["text"], "bad \xEF\xBF\xBD byte");
}

TEST(UpdateBanner, TheScriptBuildsTheBannerAsSpecified) {
    std::string script = update_banner_script("t", "x", std::nullopt);
    for (const char* piece : {
             "document.querySelectorAll('[id=\"tavo-update-banner\"]').forEach(function(e){e."
             "remove("
             ");});",
             "b.id='tavo-update-banner';",
             "b.setAttribute('role','alertdialog');",
             "b.setAttribute('aria-live','assertive');",
             "'position:fixed;right:18px;bottom:18px;z-index:2147483000;max-width:400px;padding:"
             "16px 18px;border-radius:14px;background:#0b2854;color:#fff;font:14px/1.45 "
             "system-ui,-apple-system,Segoe UI,sans-serif;box-shadow:0 14px 40px "
             "rgba(0,0,0,.35);border-left:5px solid #d96a32'",
             "document.createElement('strong')",
             "t.textContent=d.title;",
             "'display:block;font-size:15px;margin-bottom:4px'",
             "x.textContent=d.text;",
             "'white-space:pre-wrap;opacity:.92;max-height:180px;overflow:auto'",
             "'display:flex;gap:8px;justify-content:flex-end;margin-top:12px'",
             "'border:0;border-radius:999px;padding:8px 16px;font:inherit;font-weight:700;cursor:"
             "pointer;'",
             "'background:rgba(255,255,255,.14);color:#fff'",
             "'background:#d96a32;color:#fff'",
             "d.accept!=null?'Plus tard':'Fermer'",
             "p.disabled=true;p.textContent='Préparation…';window.location.href=d.route;",
             "setTimeout(function(){if(b.isConnected)b.remove();},20000);",
             "(document.body||document.documentElement).appendChild(b);",
         })
        EXPECT_NE(script.find(piece), std::string::npos) << piece;
    // The texts are set only through textContent; innerHTML anywhere in the script would let them
    // be parsed as markup.
    EXPECT_EQ(script.find("innerHTML"), std::string::npos);
}

TEST(UpdateBanner, GoesToTheFirstFocusedWindowElseTheFirstVisible) {
    // Each case starts from three windows that are neither focused nor visible, then arrange marks
    // the ones that should qualify.
    auto make_shell = [](RecordingShell& shell) {
        for (const char* label : {"main", "popup-1", "settings"}) {
            WindowBuilder builder;
            builder.label = label;
            ASSERT_TRUE(shell.create_window(builder).ok());
            shell.window(label)->focused = false;
            shell.window(label)->visible = false;
        }
    };
    struct Case {
        const char* name;
        std::function<void(RecordingShell&)> arrange;
        const char* expected;  // "" when nothing is shown
    };
    const Case cases[] = {
        {"focused wins over visible",
         [](RecordingShell& s) {
             s.window("main")->visible = true;
             s.window("settings")->focused = true;
         },
         "settings"},
        {"visible when none is focused",
         [](RecordingShell& s) { s.window("popup-1")->visible = true; }, "popup-1"},
        {"a failing query is skipped",
         [](RecordingShell& s) {
             s.window("main")->focused = true;
             // main is focused but its is_focused query fails, so it is skipped and the visible
             // settings window wins.
             s.fail_on("is_focused", "main");
             s.window("settings")->visible = true;
         },
         "settings"},
        {"nothing qualifies", [](RecordingShell&) {}, ""},
    };
    for (const auto& c : cases) {
        RecordingShell shell;
        make_shell(shell);
        c.arrange(shell);
        show_update_banner(shell, "Titre", "Texte", std::nullopt);
        for (const char* label : {"main", "popup-1", "settings"}) {
            // The expected window gets one script and the others none; an empty expected label
            // matches no window, so nothing is shown anywhere.
            auto scripts = shell.scripts(label);
            EXPECT_EQ(scripts.size(), std::string(label) == c.expected ? 1u : 0u)
                << c.name << " " << label;
        }
    }
}

UpdateOffer offer_with_notes(std::optional<std::string> notes) {
    // An offer of 1.2.0 over a running 1.1.0, where only the notes vary between calls.
    return {*SemVer::parse("1.2.0"), *SemVer::parse("1.1.0"),
            std::move(notes),        std::nullopt,
            "https://x.example/p",   "sig"};
}

TEST(UpdateBanner, TextsOfAnOfferAndOfAFailedInstall) {
    // Notes that are absent or only whitespace leave the two-line text; other notes are trimmed
    // and inserted as the middle line.
    const std::pair<std::optional<std::string>, std::string> notes[] = {
        {std::nullopt,
         "Version 1.2.0 disponible (vous utilisez la 1.1.0).\nVos documents et vos réglages sont "
         "conservés."},
        {" \n\t ",
         "Version 1.2.0 disponible (vous utilisez la 1.1.0).\nVos documents et vos réglages sont "
         "conservés."},
        {"  Corrections de sécurité.\n",
         "Version 1.2.0 disponible (vous utilisez la 1.1.0).\nCorrections de sécurité.\nVos "
         "documents et vos réglages sont conservés."},
    };
    for (const auto& [given, expected] : notes) {
        Banner banner = update_available_banner(offer_with_notes(given));
        EXPECT_EQ(banner.title, "Mise à jour de TAVO Lorvak");
        EXPECT_EQ(banner.text, expected);
        EXPECT_EQ(banner.accept, "Mettre à jour");
    }

    Banner failed = install_failed_banner(
        {InstallError::Kind::Failed, "Download request failed with status: 404 Not Found"});
    EXPECT_EQ(failed.title, "TAVO Lorvak");
    EXPECT_EQ(failed.text,
              "La mise à jour n'a pas pu être installée : Download request failed with status: 404 "
              "Not Found\nL'application actuelle reste en place.");
    EXPECT_FALSE(failed.accept);

    // NotRestored changes the closing line: the text must not claim the app stayed in place, and
    // the new sentence follows the error on its own line.
    Banner lost = install_failed_banner(
        {InstallError::Kind::NotRestored,
         "failed to install the update and to restore the previous app, which was left at /x"});
    EXPECT_EQ(lost.text.find("reste en place"), std::string::npos);
    EXPECT_NE(lost.text.find("left at /x\nL'application actuelle n'a pas pu être remise en place"),
              std::string::npos);
}

TEST(Pending, HoldsAtMostOneOfferAndGivesItOnce) {
    Pending pending;
    EXPECT_FALSE(pending.take());
    // store replaces an earlier offer, so take returns the later notes "b"; once poisoned, store
    // refuses and take stays empty.
    EXPECT_TRUE(pending.store(offer_with_notes("a")));
    EXPECT_TRUE(pending.store(offer_with_notes("b")));
    auto taken = pending.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->notes, "b");
    EXPECT_FALSE(pending.take());
    pending.poison();
    EXPECT_FALSE(pending.store(offer_with_notes("c")));
    EXPECT_FALSE(pending.take());
}

}  // namespace
}  // namespace tavo

namespace tavo {
namespace {

TEST(UpdaterConfig, ThisProcessConfigurationNamesTheRunningExecutable) {
    UpdaterConfig config = this_process_updater_config();
    // The executable must be this test binary's absolute path, with the version and key taken from
    // the build definitions.
    EXPECT_EQ(config.executable.filename(), "update_banner_test");
    EXPECT_TRUE(config.executable.is_absolute());
    EXPECT_EQ(config.current_version, PACKAGE_VERSION);
    EXPECT_EQ(config.public_key, UPDATER_PUBLIC_KEY);
    // By default there is no server override and no extra CA.
    EXPECT_FALSE(config.server_override);
    EXPECT_TRUE(config.extra_ca_file.empty());
}

}  // namespace
}  // namespace tavo
