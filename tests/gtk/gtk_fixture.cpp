/*
 * Builds one test CA and one GtkShell for the whole test program, and helpers that drive a WebKit
 * view by pumping the main loop until an async result or a load arrives. The shell is created on
 * first use over a non-unique GtkApplication and never freed. Its creation first builds the CA, so
 * the CA file can be exported through the environment before any window exists. ShellTest attaches
 * each test to that shell and, at the end, removes its command handler and closes every window, so
 * each test starts with none.
 */
#include "gtk_fixture.h"

namespace tavo::test {

const ThrowawayCa& shell_test_ca() {
    static ThrowawayCa ca = make_throwaway_ca(gui_session().root() / "ca");
    return ca;
}

GtkShell& shared_shell() {
    static GtkShell* shell = [] {
        // The variable is set only when the CA was actually made; otherwise windows keep their
        // default trust.
        if (shell_test_ca().ok) {
            setenv("TAVO_LORVAK_TEST_CA_FILE", shell_test_ca().ca_file.c_str(), 1);
        }
        GtkApplication* app =
            gtk_application_new("org.tavo.lorvak.desktop.tests", G_APPLICATION_NON_UNIQUE);
        g_application_register(G_APPLICATION(app), nullptr, nullptr);
        return new GtkShell(app);
    }();
    return *shell;
}

ScriptOutcome run_script(WebKitWebView* view, const std::string& body) {
    struct State {
        bool done = false;
        ScriptOutcome outcome;
    } state;
    // The callback writes into state on this stack frame while wait_until pumps the loop until
    // done is set. A failure keeps the error message ("?" when there is none). A success keeps the
    // value as JSON, or "undefined" when the value has no JSON form.
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* state = static_cast<State*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                state->outcome = {false, error != nullptr ? error->message : "?"};
                g_clear_error(&error);
            } else {
                char* json = jsc_value_to_json(value, 0);
                state->outcome = {true, json != nullptr ? json : "undefined"};
                g_free(json);
                g_object_unref(value);
            }
            state->done = true;
        },
        &state);
    if (!wait_until([&] { return state.done; })) {
        return {false, "timeout"};
    }
    return state.outcome;
}

bool wait_for_load(WebKitWebView* view, const std::string& url) {
    struct State {
        std::string url;
        bool done = false;
    } state{url, false};
    // Only a finished load counts. With a non-empty url, it counts only when the view's address
    // then equals url exactly. The handler is disconnected before returning because state lives on
    // this frame.
    gulong id =
        g_signal_connect(view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                             auto* state = static_cast<State*>(data);
                             const char* uri = webkit_web_view_get_uri(view);
                             if (event == WEBKIT_LOAD_FINISHED &&
                                 (state->url.empty() || (uri != nullptr && state->url == uri))) {
                                 state->done = true;
                             }
                         }),
                         &state);
    bool done = wait_until([&] { return state.done; });
    g_signal_handler_disconnect(view, id);
    return done;
}

// Without a GUI session, the test goes through TAVO_SKIP_UNLESS_REQUIRED instead of creating the
// shell.
void ShellTest::SetUp() {
    if (!gui_session().available()) {
        TAVO_SKIP_UNLESS_REQUIRED(gui_session().skip_reason());
    }
    shell = &shared_shell();
}

// The handler is cleared first because a test's handler captures that test's locals, which no
// longer exist afterwards. The 50 ms pump lets the closes finish before the next test.
void ShellTest::TearDown() {
    if (shell != nullptr) {
        shell->set_command_handler(nullptr);
        shell->close_all();
        pump_for(std::chrono::milliseconds(50));
    }
}

}  // namespace tavo::test
