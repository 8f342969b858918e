// Microphone and camera requests of real pages in real platform windows:
// WebKit's mock capture devices stand in for the hardware, and the test
// answers the native dialog as the user would.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "attention/attention.h"
#include "gtk_fixture.h"
#include "module/identity.h"
#include "platform/tasks.h"
#include "shell/app_state.h"
#include "shell/context.h"
#include "shell/platform_window.h"

namespace tavo::test {
namespace {

// (Frames of other origins never load in a platform window: the navigation
// policy sends them to the browser.)
constexpr const char* CALL_PAGE = R"html(<!doctype html><html><head><title>Appel</title>
<script>
window.ask = function (constraints) {
  return navigator.mediaDevices.getUserMedia(constraints).then(
    function (stream) { return "pistes:" + stream.getTracks().length; },
    function (error) { return error.name; });
};
</script></head><body><h1>Appel</h1></body></html>)html";

std::vector<GtkMessageDialog*> open_dialogs() {
    std::vector<GtkMessageDialog*> dialogs;
    GList* all = gtk_window_list_toplevels();
    for (GList* item = all; item != nullptr; item = item->next) {
        if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            dialogs.push_back(GTK_MESSAGE_DIALOG(item->data));
    }
    g_list_free(all);
    return dialogs;
}

std::string dialog_text(GtkMessageDialog* dialog, const char* property) {
    char* text = nullptr;
    g_object_get(dialog, property, &text, nullptr);
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
}

class MediaPermissionTest : public ShellTest {
protected:
    void SetUp() override {
        setenv("TAVO_LORVAK_TEST_MOCK_CAPTURE", "1", 1);
        ShellTest::SetUp();
        if (shell == nullptr)
            return;
        ASSERT_TRUE(shell_test_ca().ok);
        const ThrowawayCa& ca = shell_test_ca();
        server = std::make_unique<LoopbackWebServer>(ca.server_cert, ca.server_key);
        other = std::make_unique<LoopbackWebServer>(ca.server_cert, ca.server_key);
        server->add("/lorvak/appel/", html_page(CALL_PAGE));
        other->add("/lorvak/appel/", html_page(CALL_PAGE));

        Settings settings;
        settings.active = server->url("/");
        settings.servers = {ServerProfile{settings.active, "Essai", 0, 0, 0}};
        config = gui_session().root() / "media-config";
        std::filesystem::remove_all(config);
        state = std::make_unique<AppState>(config, settings);
        ctx = std::make_unique<ShellContext>(ShellContext{*shell, *state, pool, attention, {}});
    }
    void TearDown() override {
        for (GtkMessageDialog* dialog : open_dialogs())
            gtk_widget_destroy(GTK_WIDGET(dialog));
        ShellTest::TearDown();
        unsetenv("TAVO_LORVAK_TEST_MOCK_CAPTURE");
    }

    // Starts a request in the page without waiting for it (a dialog may come first).
    void start(const std::string& label, const std::string& constraints) {
        run_script(shell->web_view(label),
                   "window.result = window.ask(" + constraints + "); return true;");
    }
    // WebKit holds capture requests of a page that is not on screen yet.
    static bool on_screen(WebKitWebView* view) {
        if (!wait_for_load(view) ||
            !wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)); }))
            return false;
        pump_for(std::chrono::milliseconds(300));
        return true;
    }
    std::string result(const std::string& label) {
        return run_script(shell->web_view(label), "return await window.result;").text;
    }

    std::unique_ptr<LoopbackWebServer> server;
    std::unique_ptr<LoopbackWebServer> other;
    std::filesystem::path config;
    std::unique_ptr<AppState> state;
    TaskPool pool{1};
    Attention attention;
    std::unique_ptr<ShellContext> ctx;
};

TEST_F(MediaPermissionTest, TheActiveServerAsksOnceAndEveryoneElseIsRefused) {
    ASSERT_TRUE(open_platform_window(*ctx, "/lorvak/appel/").ok());
    WebKitWebView* view = shell->web_view("main");
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(on_screen(view));

    // The first request for the microphone asks, naming the server.
    start("main", "{audio: true}");
    ASSERT_TRUE(wait_until([] { return !open_dialogs().empty(); }));
    GtkMessageDialog* dialog = open_dialogs().front();
    std::string host = server->url("").substr(std::string("https://").size());
    EXPECT_EQ(dialog_text(dialog, "text"), "Autoriser " + host + " à utiliser le micro ?");
    EXPECT_NE(dialog_text(dialog, "secondary-text").find("jusqu’à la fermeture"),
              std::string::npos);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), shell->native_window("main"));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(result("main"), "\"pistes:1\"");

    // Later requests of the same server, even from a new page, do not ask again.
    webkit_web_view_reload(view);
    ASSERT_TRUE(on_screen(view));
    start("main", "{audio: true}");
    EXPECT_EQ(result("main"), "\"pistes:1\"");
    EXPECT_TRUE(open_dialogs().empty());

    // The camera was never asked about: it is; refusing gives the page an error.
    start("main", "{video: true}");
    ASSERT_TRUE(wait_until([] { return !open_dialogs().empty(); }));
    EXPECT_EQ(dialog_text(open_dialogs().front(), "text"),
              "Autoriser " + host + " à utiliser la caméra ?");
    gtk_dialog_response(GTK_DIALOG(open_dialogs().front()), GTK_RESPONSE_REJECT);
    EXPECT_EQ(result("main"), "\"NotAllowedError\"");
    start("main", "{video: true}");
    EXPECT_EQ(result("main"), "\"NotAllowedError\"");
    EXPECT_TRUE(open_dialogs().empty());

    // A window of another origin is refused without a question.
    auto other_url = Url::parse(other->url("/lorvak/appel/"));
    ASSERT_TRUE(other_url);
    ASSERT_TRUE(shell
                    ->create_window(build_platform_window(*ctx, "popup-1", other_url->href(),
                                                          other_url->origin()))
                    .ok());
    ASSERT_TRUE(on_screen(shell->web_view("popup-1")));
    start("popup-1", "{audio: true}");
    EXPECT_EQ(result("popup-1"), "\"NotAllowedError\"");
    EXPECT_TRUE(open_dialogs().empty());
}

TEST_F(MediaPermissionTest, TheLocalScreenIsRefusedWithoutAQuestion) {
    WindowBuilder local;
    local.label = "settings";
    local.url = std::string(LOCAL_START_URL);
    ASSERT_TRUE(shell->create_window(local).ok());
    WebKitWebView* view = shell->web_view("settings");
    ASSERT_TRUE(on_screen(view));
    ScriptOutcome outcome = run_script(view, R"JS(
        try { await navigator.mediaDevices.getUserMedia({audio: true}); return "pistes"; }
        catch (error) { return error.name; })JS");
    EXPECT_EQ(outcome.text, "\"NotAllowedError\"");
    EXPECT_TRUE(open_dialogs().empty());
}

}  // namespace
}  // namespace tavo::test
