/*
 * Drives the shared GtkShell through real windows and WebKit views. Each test builds a window from
 * a WindowBuilder (label, address, size, optional handlers), pumps the main loop until a load or
 * condition arrives, and then checks the page with scripts and the shell through its queries.
 * Remote pages come from a LoopbackWebServer whose request list shows what the engine really
 * fetched. Desktop integration is observed on the session bus, and process behaviour by finding,
 * killing or waiting for the view's web processes. Labels are reused freely because the fixture
 * closes every window after each test.
 */
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "gtk_fixture.h"
#include "module/identity.h"
#include "notification_server.h"

namespace tavo::test {
namespace {

// Every window gets the same title and an 800×600 logical inner size; no handlers are set, so
// tests add only the ones they check.
WindowBuilder window_on(const std::string& label, const std::string& url) {
    WindowBuilder builder;
    builder.label = label;
    builder.url = url;
    builder.title = "TAVO Lorvak";
    builder.inner_size = {800, 600};
    return builder;
}

WindowBuilder local_window(const std::string& label) {
    return window_on(label, std::string(LOCAL_START_URL));
}

// Reads the whole file in binary; a file that cannot be opened yields an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The local origin.

TEST_F(ShellTest, LocalPageComesFromTheEmbeddedFilesWithItsPolicy) {
    // The start page must come from the local scheme with status 200 and an HTML type, rather than
    // from the network or a file.
    ASSERT_TRUE(shell->create_window(local_window("settings")).ok());
    WebKitWebView* view = shell->web_view("settings");
    ASSERT_TRUE(wait_for_load(view, std::string(LOCAL_START_URL)));
    WebKitURIResponse* response =
        webkit_web_resource_get_response(webkit_web_view_get_main_resource(view));
    EXPECT_EQ(webkit_uri_response_get_status_code(response), 200u);
    EXPECT_STREQ(webkit_uri_response_get_mime_type(response), "text/html");
    // The policy is in force: a request to another origin is refused and
    // reported with the exact policy text.
    ScriptOutcome policy = run_script(view, R"JS(
        const seen = new Promise(resolve => document.addEventListener(
            'securitypolicyviolation', e => resolve(e.originalPolicy), {once: true}));
        fetch('http://127.0.0.1:9/').catch(() => {});
        return await seen;)JS");
    // The violation listener is attached before the fetch so the event cannot be missed. The
    // result is the policy as a JSON string, hence the added quotes around LOCAL_CSP.
    EXPECT_TRUE(policy.ok) << policy.text;
    EXPECT_EQ(policy.text, "\"" + std::string(LOCAL_CSP) + "\"");
    // Session storage must work in the local origin; the value comes back JSON-encoded as "v" with
    // quotes.
    ScriptOutcome storage =
        run_script(view, "sessionStorage.setItem('k', 'v'); return sessionStorage.getItem('k');");
    EXPECT_TRUE(storage.ok) << storage.text;
    EXPECT_EQ(storage.text, "\"v\"");
}

TEST_F(ShellTest, UnknownLocalAddressesAreNotFound) {
    ASSERT_TRUE(shell->create_window(local_window("settings")).ok());
    WebKitWebView* view = shell->web_view("settings");
    ASSERT_TRUE(wait_for_load(view));
    // An unknown file, an unknown host and a parent-directory path with an encoded NUL must each
    // load as a 404 response, not as a failed load or another page.
    for (const char* url : {"lorvak-ui://app/missing.js", "lorvak-ui://other/index.html",
                            "lorvak-ui://app/../index.html%00"}) {
        ASSERT_TRUE(shell->navigate("settings", url).ok());
        ASSERT_TRUE(wait_for_load(view)) << url;
        WebKitURIResponse* response =
            webkit_web_resource_get_response(webkit_web_view_get_main_resource(view));
        EXPECT_EQ(webkit_uri_response_get_status_code(response), 404u) << url;
    }
}

// The command bridge.

TEST_F(ShellTest, BridgeResolvesAndRejects) {
    std::vector<CommandCall> calls;
    // echo answers with its arguments unchanged, later answers from another thread, forgotten
    // never answers, and every other name is refused with a message naming it.
    shell->set_command_handler([&](const CommandCall& call, CommandReply reply) {
        calls.push_back(call);
        if (call.name == "echo") {
            reply(std::string(call.args_json));
        } else if (call.name == "later") {
            std::thread([reply] { reply(std::string("{\"late\":true}")); }).detach();
        } else if (call.name == "forgotten") {
            // Never answered: the page must not wait forever.
        } else {
            reply(fail("Refusé « " + call.name + " »."));
        }
    });
    ASSERT_TRUE(shell->create_window(local_window("settings")).ok());
    WebKitWebView* view = shell->web_view("settings");
    ASSERT_TRUE(wait_for_load(view, std::string(LOCAL_START_URL)));

    struct Case {
        const char* script;
        const char* expected;
    };
    // Results are JSON. Echo without arguments receives "{}". A refusal rejects with the message
    // as a string. A call that is never answered and an argument that refers to itself both reject
    // with a string rather than hang. The last case requires a frozen bridge held by a
    // non-writable window property.
    const Case cases[] = {
        {"return await TAVOLocalBridge.invoke('echo', {a: [1, 'é']});", "{\"a\":[1,\"é\"]}"},
        {"return await TAVOLocalBridge.invoke('echo');", "{}"},
        {"return await TAVOLocalBridge.invoke('later', {});", "{\"late\":true}"},
        {"try { await TAVOLocalBridge.invoke('nope', {}); return 'resolved'; } catch (e) { return "
         "e; }",
         "\"Refusé « nope ».\""},
        {"try { await TAVOLocalBridge.invoke('forgotten', {}); return 'resolved'; } catch (e) { "
         "return typeof e; }",
         "\"string\""},
        {"const o = {}; o.self = o; try { await TAVOLocalBridge.invoke('echo', o); return 'sent'; "
         "} "
         "catch (e) { return typeof e; }",
         "\"string\""},
        {"return Object.isFrozen(TAVOLocalBridge) && "
         "!Object.getOwnPropertyDescriptor(window, 'TAVOLocalBridge').writable;",
         "true"},
    };
    for (const Case& c : cases) {
        ScriptOutcome outcome = run_script(view, c.script);
        EXPECT_TRUE(outcome.ok) << c.script << ": " << outcome.text;
        EXPECT_EQ(outcome.text, c.expected) << c.script;
    }
    // Every call that reached the handler must name the window and the exact page address it came
    // from.
    ASSERT_FALSE(calls.empty());
    for (const CommandCall& call : calls) {
        EXPECT_EQ(call.label, "settings");
        EXPECT_EQ(call.page_url, std::string(LOCAL_START_URL));
    }
}

TEST_F(ShellTest, BridgeReportsTheExactWindow) {
    std::vector<CommandCall> calls;
    shell->set_command_handler([&](const CommandCall& call, CommandReply reply) {
        calls.push_back(call);
        reply(std::string("null"));
    });
    // Both windows show the same page, so only the reported label can tell their calls apart.
    ASSERT_TRUE(shell->create_window(local_window("settings")).ok());
    ASSERT_TRUE(shell->create_window(local_window("popup-1")).ok());
    ASSERT_TRUE(wait_for_load(shell->web_view("popup-1")));
    ASSERT_TRUE(
        wait_until([&] { return !webkit_web_view_is_loading(shell->web_view("settings")); }));
    // Drops any calls made while the two pages loaded, so only the two invoked below are checked.
    calls.clear();
    ASSERT_TRUE(run_script(shell->web_view("popup-1"),
                           "return await TAVOLocalBridge.invoke('from_popup', {});")
                    .ok);
    ASSERT_TRUE(run_script(shell->web_view("settings"),
                           "return await TAVOLocalBridge.invoke('from_settings', {});")
                    .ok);
    // Indexed by command name; a call that never arrived reads as an empty label and fails the
    // check.
    std::map<std::string, std::string> label_of;
    for (const CommandCall& call : calls) {
        label_of[call.name] = call.label;
    }
    EXPECT_EQ(label_of["from_popup"], "popup-1");
    EXPECT_EQ(label_of["from_settings"], "settings");
}

TEST_F(ShellTest, NoBridgeOutsideTheMainFrameOfLocalPages) {
    LoopbackWebServer server;
    server.add("/remote.html", html_page("<title>remote</title>"));
    ASSERT_TRUE(shell->create_window(local_window("settings")).ok());
    WebKitWebView* view = shell->web_view("settings");
    ASSERT_TRUE(wait_for_load(view, std::string(LOCAL_START_URL)));

    // The frame loads the same local page, yet only the top document may get the bridge; a frame's
    // window must see none.
    ScriptOutcome frame = run_script(view, R"JS(
        const frame = document.createElement('iframe');
        const loaded = new Promise(resolve => frame.onload = resolve);
        frame.src = 'lorvak-ui://app/index.html?frame';
        document.documentElement.appendChild(frame);
        await loaded;
        return [typeof window.TAVOLocalBridge, typeof frame.contentWindow.TAVOLocalBridge];)JS");
    EXPECT_EQ(frame.text, "[\"object\",\"undefined\"]");

    // A remote page in a window of its own, and a local window sent to a remote page.
    ASSERT_TRUE(shell->create_window(window_on("popup-1", server.url("/remote.html"))).ok());
    ASSERT_TRUE(wait_for_load(shell->web_view("popup-1")));
    EXPECT_EQ(run_script(shell->web_view("popup-1"), "return typeof window.TAVOLocalBridge;").text,
              "\"undefined\"");
    ASSERT_TRUE(shell->navigate("settings", server.url("/remote.html")).ok());
    ASSERT_TRUE(wait_for_load(view, server.url("/remote.html")));
    EXPECT_EQ(run_script(view, "return typeof window.TAVOLocalBridge;").text, "\"undefined\"");
}

// Scripts and decisions.

TEST_F(ShellTest, MainFrameScriptRunsBeforePageScriptsInTheMainFrameOnly) {
    LoopbackWebServer server;
    // Each document records what its own first script saw. "number" in the top page proves
    // main_frame_script ran before it; "undefined" in the frame proves the script is not injected
    // there.
    server.add("/page.html", html_page("<script>window.pageSaw = typeof window.TAVOEarly;</script>"
                                       "<iframe src='/inner.html'></iframe>"));
    server.add("/inner.html",
               html_page("<script>window.pageSaw = typeof window.TAVOEarly;</script>"));
    WindowBuilder builder = window_on("main", server.url("/page.html"));
    builder.main_frame_script = "window.TAVOEarly = 1;";
    ASSERT_TRUE(shell->create_window(builder).ok());
    WebKitWebView* view = shell->web_view("main");
    ASSERT_TRUE(wait_for_load(view, server.url("/page.html")));
    // The frame may not be complete when the top page's load finishes, so its load is awaited when
    // needed.
    ScriptOutcome outcome = run_script(view, R"JS(
        const frame = document.querySelector('iframe');
        if (frame.contentDocument.readyState !== 'complete')
            await new Promise(resolve => frame.onload = resolve);
        return [window.pageSaw, frame.contentWindow.pageSaw, typeof frame.contentWindow.TAVOEarly];)JS");
    EXPECT_EQ(outcome.text, "[\"number\",\"undefined\",\"undefined\"]");
}

TEST_F(ShellTest, NavigationDecisionsCoverSubFrames) {
    LoopbackWebServer server;
    server.add("/page.html", html_page("<iframe src='/frame.html'></iframe>"
                                       "<iframe src='/blocked.html'></iframe>"));
    server.add("/frame.html", html_page("frame"));
    server.add("/blocked.html", html_page("blocked"));
    std::vector<std::string> asked;
    WindowBuilder builder = window_on("main", server.url("/page.html"));
    // Decides by address: any URL containing "blocked" is cancelled and everything else is
    // allowed.
    builder.handlers.navigation = [&](const NavigationRequest& request) {
        const std::string& url = request.url;
        asked.push_back(url);
        return url.find("blocked") == std::string::npos ? NavigationDecision::Allow
                                                        : NavigationDecision::Cancel;
    };
    ASSERT_TRUE(shell->create_window(builder).ok());
    ASSERT_TRUE(wait_for_load(shell->web_view("main"), server.url("/page.html")));
    // The handler must be asked for the top page and each sub-frame. The extra 200 ms lets any
    // further request show up and fail the exact comparison.
    ASSERT_TRUE(wait_until([&] { return asked.size() >= 3; }));
    pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(asked, (std::vector<std::string>{server.url("/page.html"), server.url("/frame.html"),
                                               server.url("/blocked.html")}));
    // The server's log proves the cancelled frame was never fetched, while the allowed one was.
    const auto& requests = server.requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "/frame.html"), requests.end());
    EXPECT_EQ(std::find(requests.begin(), requests.end(), "/blocked.html"), requests.end());

    // A cancelled main-frame navigation leaves the page as it was.
    asked.clear();
    // The main frame's navigation is asked about and cancelled, so the window must keep showing
    // the old page.
    ASSERT_TRUE(shell->navigate("main", server.url("/blocked.html")).ok());
    ASSERT_TRUE(wait_until([&] { return !asked.empty(); }));
    pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(shell->current_url("main").value(), server.url("/page.html"));
}

TEST_F(ShellTest, NewWindowRequestsGoToTheHandlerAndOpenNothing) {
    LoopbackWebServer server;
    server.add("/page.html", html_page("<a id='link' href='/linked.html' target='_blank'>x</a>"));
    server.add("/opened.html", html_page("opened"));
    server.add("/linked.html", html_page("linked"));
    std::vector<std::string> requested;
    WindowBuilder builder = window_on("main", server.url("/page.html"));
    // Records each request; no window is opened by the test, so any new window would have to come
    // from the shell itself.
    builder.handlers.new_window = [&](const NavigationRequest& request) {
        requested.push_back(request.url);
    };
    ASSERT_TRUE(shell->create_window(builder).ok());
    WebKitWebView* view = shell->web_view("main");
    ASSERT_TRUE(wait_for_load(view, server.url("/page.html")));

    // window.open must return null in the page, and the request must reach the handler with the
    // full address resolved against the page.
    ScriptOutcome opened = run_script(view, "return window.open('/opened.html') === null;");
    EXPECT_EQ(opened.text, "true");
    ASSERT_TRUE(wait_until([&] { return requested.size() == 1; }));
    // A target="_blank" link goes through the same handler, so both kinds of request end up in one
    // list.
    run_script(view, "document.getElementById('link').click(); return 0;");
    ASSERT_TRUE(wait_until([&] { return requested.size() == 2; }));
    pump_for(std::chrono::milliseconds(200));
    // Afterwards only "main" exists, its page is unchanged, and the server never served the opened
    // address.
    EXPECT_EQ(requested,
              (std::vector<std::string>{server.url("/opened.html"), server.url("/linked.html")}));
    EXPECT_EQ(shell->window_labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(shell->current_url("main").value(), server.url("/page.html"));
    const auto& requests = server.requests();
    EXPECT_EQ(std::find(requests.begin(), requests.end(), "/opened.html"), requests.end());
}

// Downloads.

TEST_F(ShellTest, DownloadsArriveAtTheHandlers) {
    LoopbackWebServer server;
    LoopbackWebServer::Response attachment;
    attachment.content_type = "text/plain";
    attachment.body = "contenu attaché";
    // The attachment header turns a plain-text response into a download named rapport.txt; the
    // octet-stream response is downloaded as well.
    attachment.headers = {{"Content-Disposition", "attachment; filename=\"rapport.txt\""}};
    server.add("/export", attachment);
    LoopbackWebServer::Response binary;
    binary.content_type = "application/octet-stream";
    binary.body = std::string("\x01\x02\x03", 3);
    server.add("/data.bin", binary);
    server.add("/page.html", html_page("page"));

    std::vector<DownloadRequested> requested;
    std::vector<DownloadFinished> finished;
    std::filesystem::path folder = gui_session().download_dir();
    WindowBuilder builder = window_on("main", server.url("/page.html"));
    // An empty path cancels the download, as the binary's does. Any other answer is the full path
    // to write to, made here from the user's download folder.
    builder.handlers.download_requested = [&](const DownloadRequested& request) -> std::string {
        requested.push_back(request);
        if (request.url.find("data.bin") != std::string::npos) {
            return {};  // cancelled
        }
        // The application reserves the name before answering.
        std::filesystem::path target = folder / "rapport.txt";
        // An empty file is created under the chosen name before answering, and the download must
        // still write into it.
        std::ofstream(target).close();
        return target.string();
    };
    builder.handlers.download_finished = [&](const DownloadFinished& done) {
        finished.push_back(done);
    };
    ASSERT_TRUE(shell->create_window(builder).ok());
    ASSERT_TRUE(wait_for_load(shell->web_view("main"), server.url("/page.html")));

    ASSERT_TRUE(shell->navigate("main", server.url("/export")).ok());
    // One requested and one finished event per download, both carrying the source address; success
    // means the body reached the chosen path.
    ASSERT_TRUE(wait_until([&] { return finished.size() == 1; }));
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0].url, server.url("/export"));
    EXPECT_EQ(finished[0].url, server.url("/export"));
    EXPECT_TRUE(finished[0].success);
    EXPECT_EQ(finished[0].destination, (folder / "rapport.txt").string());
    EXPECT_EQ(read_file(folder / "rapport.txt"), "contenu attaché");

    ASSERT_TRUE(shell->navigate("main", server.url("/data.bin")).ok());
    // A cancelled download still reports a finish, with success false, and leaves no file behind.
    ASSERT_TRUE(wait_until([&] { return finished.size() == 2; }));
    EXPECT_EQ(requested[1].url, server.url("/data.bin"));
    EXPECT_FALSE(finished[1].success);
    EXPECT_FALSE(std::filesystem::exists(folder / "data.bin"));
    // A download never replaces the page.
    EXPECT_EQ(shell->current_url("main").value(), server.url("/page.html"));
}

// Windows.

// Quitting runs the close handlers, and what they would show stays hidden:
// the launcher does not flash up while the application ends.
TEST_F(ShellTest, QuittingShowsNothingAgain) {
    // Starts hidden, and every later "show" signal is counted.
    ASSERT_TRUE(shell->create_window(local_window("settings")).ok());
    ASSERT_TRUE(shell->hide("settings").ok());
    int shown = 0;
    g_signal_connect(shell->native_window("settings"), "show",
                     G_CALLBACK(+[](GtkWidget*, gpointer data) { ++*static_cast<int*>(data); }),
                     &shown);
    WindowBuilder builder = local_window("main");
    int asked = 0;
    // This handler tries to show the hidden window during the quit; the count below must stay 0
    // even though the call succeeds.
    builder.handlers.close_requested = [&] {
        ++asked;
        EXPECT_TRUE(shell->show("settings").ok());
        return CloseDecision::Proceed;
    };
    ASSERT_TRUE(shell->create_window(builder).ok());
    // The close handler must be asked once, nothing may be shown, and every window must be gone
    // when quit returns.
    shell->quit();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(shown, 0);
    EXPECT_TRUE(shell->window_labels().empty());
    // The shell itself goes on (only the application ends after a quit).
    ASSERT_TRUE(shell->create_window(local_window("settings")).ok());
    EXPECT_TRUE(shell->is_visible("settings").value());
}

TEST_F(ShellTest, CloseRequestsFollowTheHandler) {
    // Starts by refusing; the same handler later agrees once answer is switched, so the two
    // requests can be compared.
    CloseDecision answer = CloseDecision::Cancel;
    int asked = 0;
    WindowBuilder builder = local_window("settings");
    builder.handlers.close_requested = [&] {
        ++asked;
        return answer;
    };
    ASSERT_TRUE(shell->create_window(builder).ok());
    ASSERT_TRUE(wait_for_load(shell->web_view("settings")));
    shell->request_close("settings");
    ASSERT_TRUE(wait_until([&] { return asked == 1; }));
    // The extra 100 ms gives a refused close time to take effect by mistake before the window's
    // presence is checked.
    pump_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(shell->has_window("settings"));
    answer = CloseDecision::Proceed;
    // Once the handler agrees, the window must be gone, and queries on its label must return
    // errors.
    shell->request_close("settings");
    ASSERT_TRUE(wait_until([&] { return asked == 2; }));
    EXPECT_FALSE(shell->has_window("settings"));
    EXPECT_FALSE(shell->current_url("settings").ok());
    // The label is free again.
    ASSERT_TRUE(shell->create_window(local_window("settings")).ok());
}

TEST_F(ShellTest, WindowOperations) {
    LoopbackWebServer server;
    server.add("/page.html", html_page("<title>Première</title>"));
    std::vector<std::string> titles;
    WindowBuilder builder = window_on("main", server.url("/page.html"));
    builder.inner_size = {900, 700};
    // min_inner_size is only given here; the checks below cover the requested size, not the
    // minimum.
    builder.min_inner_size = LogicalSize{640, 480};
    builder.handlers.title_changed = [&](const std::string& title) { titles.push_back(title); };
    ASSERT_TRUE(shell->create_window(builder).ok());
    // A second window with the same label must be refused while the first exists.
    EXPECT_FALSE(shell->create_window(builder).ok()) << "a label names one window";
    WebKitWebView* view = shell->web_view("main");
    ASSERT_TRUE(wait_for_load(view, server.url("/page.html")));

    EXPECT_EQ(shell->current_url("main").value(), server.url("/page.html"));
    // The inner size is physical: the logical size times the scale, truncated. For example,
    // 900×700 at scale 2 must give 1800×1400.
    PhysicalSize size = shell->inner_size("main").value();
    double scale = shell->scale_factor("main").value();
    EXPECT_EQ(size.width, static_cast<int64_t>(900 * scale));
    EXPECT_EQ(size.height, static_cast<int64_t>(700 * scale));
    EXPECT_TRUE(shell->is_visible("main").value());
    EXPECT_FALSE(shell->is_maximized("main").value());

    ASSERT_TRUE(shell->set_zoom("main", 1.5).ok());
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view), 1.5);
    ASSERT_TRUE(shell->set_title("main", "Titre — TAVO Lorvak").ok());
    EXPECT_STREQ(gtk_window_get_title(shell->native_window("main")), "Titre — TAVO Lorvak");

    // The title change comes from the page, not from set_title, so title_changed must report it.
    shell->evaluate_script("main", "document.title = 'Seconde';");
    ASSERT_TRUE(wait_until([&] { return !titles.empty() && titles.back() == "Seconde"; }));

    ASSERT_TRUE(shell->hide("main").ok());
    EXPECT_FALSE(shell->is_visible("main").value());
    ASSERT_TRUE(shell->unminimize("main").ok());
    ASSERT_TRUE(shell->show("main").ok());
    ASSERT_TRUE(shell->focus("main").ok());
    EXPECT_TRUE(shell->is_visible("main").value());

    shell->request_attention("main", AttentionLevel::Critical);
    // The urgency hint is checked only when the window is not active; an active window is left
    // unchecked.
    if (!gtk_window_is_active(shell->native_window("main"))) {
        EXPECT_TRUE(gtk_window_get_urgency_hint(shell->native_window("main")));
    }

    // Every operation on a label no window has must return an error, not act on another window.
    for (const auto& result :
         {shell->show("none"), shell->hide("none"), shell->navigate("none", "about:blank")}) {
        EXPECT_FALSE(result.ok());
    }
    EXPECT_FALSE(shell->is_focused("none").ok());
}

TEST_F(ShellTest, WindowsFitTheScreenAndKeepTheirSizeUntilResized) {
    // The private screen is a 1280×800 laptop; the platform window's default
    // and a size saved on a larger monitor must both fit it.
    GdkMonitor* monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
    ASSERT_NE(monitor, nullptr);
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // Both requested sizes are larger than the 1280×800 screen, and the minimum is below it. The
    // window must fit inside the monitor's work area, size and position alike.
    for (LogicalSize wanted : {LogicalSize{1440, 920}, LogicalSize{2560, 1600}}) {
        WindowBuilder builder = local_window("main");
        builder.inner_size = wanted;
        builder.min_inner_size = LogicalSize{860, 640};
        ASSERT_TRUE(shell->create_window(builder).ok());
        GtkWindow* native = shell->native_window("main");
        // Size and position are read only once the window is mapped and has had 200 ms to settle.
        ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(native)); }));
        pump_for(std::chrono::milliseconds(200));
        int width = 0, height = 0, x = 0, y = 0;
        gtk_window_get_size(native, &width, &height);
        gtk_window_get_position(native, &x, &y);
        EXPECT_LE(width, area.width) << wanted.width;
        EXPECT_LE(height, area.height) << wanted.width;
        EXPECT_GE(x, area.x);
        EXPECT_GE(y, area.y);
        EXPECT_LE(x + width, area.x + area.width);
        EXPECT_LE(y + height, area.y + area.height);
        // Nobody resized it: the saved value is to be kept.
        EXPECT_EQ(shell->was_resized("main").value(), false);

        // A real resize, from GTK rather than from the shell, must turn was_resized to true within
        // 10 s.
        gtk_window_resize(native, 1000, 700);
        EXPECT_TRUE(wait_until([&] { return shell->was_resized("main").value(); },
                               std::chrono::seconds(10)));
        // Destroying the native window directly frees "main", so the next size can be created
        // under the same label.
        gtk_widget_destroy(GTK_WIDGET(native));
        pump_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(shell->was_resized("none").ok());
}

// Every web view draws on the path chosen at start; the user's word decides
// it over the machine's devices.
TEST_F(ShellTest, WebViewsDrawOnThePathTheUserOrTheMachineChooses) {
    ASSERT_TRUE(shell->create_window(local_window("settings")).ok());
    WebKitSettings* settings = webkit_web_view_get_settings(shell->web_view("settings"));
    // A view draws without hardware acceleration exactly when the shell chose the software path.
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings) ==
                  WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
              shell->render_path() == RenderPath::Software);

    const std::string variable(RENDERING_VARIABLE);
    // The variable takes priority: "software" selects Software and "hardware" selects the engine's
    // default. It is unset afterwards so later detections see only the machine.
    setenv(variable.c_str(), "software", 1);
    EXPECT_EQ(detect_render_path(), RenderPath::Software);
    setenv(variable.c_str(), "hardware", 1);
    EXPECT_EQ(detect_render_path(), RenderPath::EngineDefault);
    unsetenv(variable.c_str());
}

TEST_F(ShellTest, MaximisedWindow) {
    WindowBuilder builder = local_window("main");
    builder.maximized = true;
    ASSERT_TRUE(shell->create_window(builder).ok());
    // Without a window manager the request is recorded by GTK at once or never.
    pump_for(std::chrono::milliseconds(200));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shell->native_window("main")));
    ASSERT_NE(gdk, nullptr);
    // Without a window manager, whether the window ends up maximised may vary. The check is that
    // the shell reports GDK's actual state, whichever it is.
    EXPECT_EQ(shell->is_maximized("main").value(),
              (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED) != 0);
}

TEST_F(ShellTest, RunOnMainComesBackToTheMainThread) {
    std::thread::id main_thread = std::this_thread::get_id();
    std::thread::id ran_on;
    bool ran = false;
    // The worker is joined before the wait, and the task must then run on the thread that pumps
    // the main loop here, not on the worker.
    std::thread worker([&] {
        shell->run_on_main([&] {
            ran_on = std::this_thread::get_id();
            ran = true;
        });
    });
    worker.join();
    ASSERT_TRUE(wait_until([&] { return ran; }));
    EXPECT_EQ(ran_on, main_thread);
}

TEST_F(ShellTest, DownloadFolderIsTheUsersOne) {
    // The shell must report the same download folder the test session sets up for the user.
    EXPECT_EQ(shell->download_dir(), gui_session().download_dir());
}

// Menus.

TEST_F(ShellTest, MenuBarBuildsAndMapsAccelerators) {
    std::vector<std::string> activated;
    // Four action items appear across three submenus; the standard items (About, Hide Others,
    // Quit) are mixed in among them.
    std::vector<Submenu> menus{
        {"TAVO Lorvak",
         {MenuItem::standard_item(StandardItem::About),
          MenuItem::action("server", "Connexion serveur…", "CmdOrCtrl+,"), MenuItem::separator(),
          MenuItem::standard_item(StandardItem::HideOthers),
          MenuItem::standard_item(StandardItem::Quit)}},
        {"Lorvak", {MenuItem::action("page:check", "Contrôler un fichier", "CmdOrCtrl+Shift+K")}},
        {"Affichage",
         {MenuItem::action("zoom-in", "Agrandir", "CmdOrCtrl+="),
          MenuItem::action("zoom-out", "Réduire", "CmdOrCtrl+-")}},
    };
    // Three submenus must give a bar with three items, each action activating the callback with
    // its id.
    ASSERT_TRUE(
        shell->set_menu_bar(menus, [&](const std::string& id) { activated.push_back(id); }).ok());
    GtkApplication* app = shell->application();
    GMenuModel* bar = gtk_application_get_menubar(app);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(g_menu_model_get_n_items(bar), 3);

    struct Case {
        const char* action;
        const char* accel;
        const char* id;
    };
    // Action items are named menu-0, menu-1, … in the order they appear across the whole bar,
    // skipping standard items and separators. The expected accelerators are parsed and compared,
    // not matched as text, so "<Control>comma" and a binding spelt with <Primary> for the same key
    // are equal.
    const Case cases[] = {
        {"menu-0", "<Control>comma", "server"},
        {"menu-1", "<Primary><Shift>k", "page:check"},
        {"menu-2", "<Primary>equal", "zoom-in"},
        {"menu-3", "<Primary>minus", "zoom-out"},
    };
    for (const Case& c : cases) {
        std::string detailed = std::string("app.") + c.action;
        char** accels = gtk_application_get_accels_for_action(app, detailed.c_str());
        ASSERT_NE(accels[0], nullptr) << c.action;
        guint key = 0, expected_key = 0;
        GdkModifierType mods{}, expected_mods{};
        gtk_accelerator_parse(accels[0], &key, &mods);
        gtk_accelerator_parse(c.accel, &expected_key, &expected_mods);
        EXPECT_EQ(key, expected_key) << c.action;
        EXPECT_EQ(mods, expected_mods) << c.action;
        g_strfreev(accels);
        // Activating the GAction must call the callback with the item's id, e.g. menu-0 gives
        // "server".
        g_action_group_activate_action(G_ACTION_GROUP(app), c.action, nullptr);
        ASSERT_FALSE(activated.empty());
        EXPECT_EQ(activated.back(), c.id);
    }
    // Standard items become app actions named std-*, next to the numbered ones.
    EXPECT_TRUE(g_action_group_has_action(G_ACTION_GROUP(app), "std-about"));
    EXPECT_TRUE(g_action_group_has_action(G_ACTION_GROUP(app), "std-quit"));

    // A bad item refuses the whole bar and leaves the installed one alone.
    std::vector<Submenu> bad{{"X", {MenuItem::action("x", "X", "CmdOrCtrl+Hyper+X")}}};
    EXPECT_FALSE(shell->set_menu_bar(bad, [](const std::string&) {}).ok());
    EXPECT_EQ(gtk_application_get_menubar(app), bar);
    g_action_group_activate_action(G_ACTION_GROUP(app), "menu-1", nullptr);
    EXPECT_EQ(activated.back(), "page:check");
}

TEST_F(ShellTest, EditingShortcutsAreShownButLeftToThePage) {
    std::vector<Submenu> menus{
        {"TAVO Lorvak", {MenuItem::standard_item(StandardItem::Quit)}},
        {"Édition",
         {MenuItem::standard_item(StandardItem::Undo), MenuItem::standard_item(StandardItem::Redo),
          MenuItem::standard_item(StandardItem::SelectAll)}},
    };
    // Quit keeps its application accelerator, <Primary>q. Undo, redo and select-all get none, so
    // those keys reach the page instead of the menu.
    ASSERT_TRUE(shell->set_menu_bar(menus, [](const std::string&) {}).ok());
    GtkApplication* app = shell->application();
    auto bound = [&](const char* action) {
        char** accels = gtk_application_get_accels_for_action(app, action);
        std::string first = accels[0] != nullptr ? accels[0] : "";
        g_strfreev(accels);
        return first;
    };
    EXPECT_EQ(bound("app.std-quit"), "<Primary>q");
    for (const char* action : {"app.std-undo", "app.std-redo", "app.std-select-all"})
        EXPECT_EQ(bound(action), "") << action;
    // The menu still shows them.
    GMenuModel* edit = g_menu_model_get_item_link(gtk_application_get_menubar(app), 1, "submenu");
    ASSERT_NE(edit, nullptr);
    GMenuModel* section = g_menu_model_get_item_link(edit, 0, "section");
    ASSERT_NE(section, nullptr);
    char* accel = nullptr;
    EXPECT_TRUE(g_menu_model_get_item_attribute(section, 0, "accel", "s", &accel));
    EXPECT_STREQ(accel, "<Control>z");
    g_free(accel);
    g_object_unref(section);
    g_object_unref(edit);
}

TEST_F(ShellTest, CloseWindowItemAsksTheFocusedWindow) {
    int asked = 0;
    WindowBuilder builder = local_window("settings");
    // Refuses every close, so the action must ask the window and the window must remain open.
    builder.handlers.close_requested = [&] {
        ++asked;
        return CloseDecision::Cancel;
    };
    ASSERT_TRUE(shell->create_window(builder).ok());
    ASSERT_TRUE(shell->focus("settings").ok());
    // Some displays never give a window focus; the test is skipped rather than failed there, since
    // the action acts on the focused window.
    if (!wait_until(
            [&] {
                return gtk_application_get_active_window(shell->application()) ==
                       shell->native_window("settings");
            },
            std::chrono::seconds(3))) {
        GTEST_SKIP() << "no window gets the focus on this display";
    }
    g_action_group_activate_action(G_ACTION_GROUP(shell->application()), "std-close", nullptr);
    ASSERT_TRUE(wait_until([&] { return asked == 1; }));
    EXPECT_TRUE(shell->has_window("settings"));
}

// Trust seam.

TEST_F(ShellTest, TestCaIsTrustedAndNoOtherCertificate) {
    const ThrowawayCa& ca = shell_test_ca();
    if (!ca.ok) {
        TAVO_SKIP_UNLESS_REQUIRED("openssl could not make a test CA");
    }
    // The CA signed this server's certificate, so its page must load and set its title.
    LoopbackWebServer trusted(ca.server_cert, ca.server_key);
    trusted.add("/page.html", html_page("<title>ok</title>"));
    ASSERT_TRUE(shell->create_window(window_on("main", trusted.url("/page.html"))).ok());
    ASSERT_TRUE(wait_until([&] {
        const char* title = webkit_web_view_get_title(shell->web_view("main"));
        return title != nullptr && std::string(title) == "ok";
    }));

    LoopbackWebServer stranger(ca.stranger_cert, ca.stranger_key);
    stranger.add("/page.html", html_page("<title>stranger</title>"));
    bool failed = false;
    ASSERT_TRUE(shell->create_window(window_on("popup-1", stranger.url("/page.html"))).ok());
    // The stranger's certificate was not signed by the CA, so the load must fail with TLS errors.
    // Returning FALSE leaves the failure to WebKit's default handling.
    g_signal_connect(shell->web_view("popup-1"), "load-failed-with-tls-errors",
                     G_CALLBACK(+[](WebKitWebView*, char*, GTlsCertificate*, GTlsCertificateFlags,
                                    gpointer data) -> gboolean {
                         *static_cast<bool*>(data) = true;
                         return FALSE;
                     }),
                     &failed);
    ASSERT_TRUE(wait_until([&] { return failed; }));
    // No HTTP request reached the stranger's server, so nothing was sent before the certificate
    // was refused.
    EXPECT_TRUE(stranger.requests().empty());
}

}  // namespace
}  // namespace tavo::test

// Desktop integration over the session bus.

namespace tavo::test {
namespace {

// A separate connection to the test session's bus, so signals the shell sends are observed as any
// other client receives them.
GDBusConnection* second_bus_connection() {
    return g_dbus_connection_new_for_address_sync(
        gui_session().bus_address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

TEST_F(ShellTest, BadgeGoesToTheLauncherEntry) {
    GDBusConnection* bus = second_bus_connection();
    ASSERT_NE(bus, nullptr);
    std::vector<std::string> updates;
    guint id = g_dbus_connection_signal_subscribe(
        bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*,
           GVariant* parameters, gpointer data) {
            char* text = g_variant_print(parameters, FALSE);
            static_cast<std::vector<std::string>*>(data)->push_back(text);
            g_free(text);
        },
        &updates, nullptr);
    // Gives the subscription time to be in place on the bus before the first signal is sent.
    pump_for(std::chrono::milliseconds(100));
    shell->set_badge(3);
    shell->set_badge(std::nullopt);
    ASSERT_TRUE(wait_until([&] { return updates.size() == 2; }));
    // The update for the application's launcher entry must carry count 3 and be visible. Clearing
    // the badge with nullopt sends count 0 and count-visible false, not a missing count.
    EXPECT_EQ(updates[0],
              "('application://org.tavo.lorvak.desktop.desktop', {'count': <int64 3>, "
              "'count-visible': <true>})");
    EXPECT_EQ(updates[1],
              "('application://org.tavo.lorvak.desktop.desktop', {'count': <int64 0>, "
              "'count-visible': <false>})");
    g_dbus_connection_signal_unsubscribe(bus, id);
    g_object_unref(bus);
}

TEST_F(ShellTest, NotificationsCarryTitleAndBody) {
    // A recording server that advertises the "body" capability, so the body is sent and can be
    // checked.
    RecordingNotificationServer notifications({"body"});
    ASSERT_TRUE(notifications.ready());
    shell->show_notification("TAVO — Appel entrant",
                             "Camille\nOuvrez TAVO pour rejoindre ou refuser.");
    ASSERT_TRUE(
        wait_until([&] { return !notifications.shown().empty(); }, std::chrono::seconds(10)));
    // The title goes out as the summary and the body as given, newline included.
    EXPECT_EQ(notifications.shown()[0].summary, "TAVO — Appel entrant");
    EXPECT_EQ(notifications.shown()[0].body, "Camille\nOuvrez TAVO pour rejoindre ou refuser.");
}

}  // namespace
}  // namespace tavo::test

namespace tavo::test {
namespace {

TEST_F(ShellTest, MicrophoneSettingsOpenThePrivacyPanelWhenInstalled) {
    std::filesystem::path bin = gui_session().root() / "fake-bin";
    std::filesystem::create_directories(bin);
    std::filesystem::path record = gui_session().root() / "control-center.args";
    {
        std::ofstream script(bin / "gnome-control-center");
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << "'\n";
    }
    std::filesystem::permissions(bin / "gnome-control-center", std::filesystem::perms::owner_all);
    std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // The fake directory comes first in PATH, and PATH is restored right after the call, so the
    // program has to be resolved during it.
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    shell->open_microphone_settings();
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(wait_until(
        [&] { return std::filesystem::exists(record) && std::filesystem::file_size(record) > 0; }));
    // The privacy panel is requested by a single argument, "privacy".
    EXPECT_EQ(read_file(record), "privacy\n");
}

}  // namespace
}  // namespace tavo::test

namespace tavo::test {
namespace {

// The web processes started (through the sandbox) by this test program.
std::vector<pid_t> own_web_processes() {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    // Each numeric entry of /proc is a process. Its stat line gives the name between the first '('
    // and the last ')', since a name may itself contain parentheses. The state and parent pid
    // follow the last ')'.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string pid_text = entry.path().filename();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string stat = read_file(entry.path() / "stat");
        size_t close = stat.rfind(')');
        size_t open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos) {
            continue;
        }
        pid_t pid = std::stoi(pid_text);
        name[pid] = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    std::vector<pid_t> found;
    for (const auto& [pid, comm] : name) {
        // The kernel cuts process names to 15 characters, so the web process is matched by that
        // prefix.
        if (comm.rfind("WebKitWebProces", 0) != 0) {
            continue;
        }
        // Walks up the parents until pid 1. A parent not seen in the scan reads as 0 from the map
        // and ends the walk. Only web processes below this test program are kept, so other
        // programs' engines are never killed.
        for (pid_t up = parent[pid]; up > 1; up = parent[up]) {
            if (up == getpid()) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

TEST_F(ShellTest, PageComesBackAfterTheWebProcessCrashes) {
    LoopbackWebServer server;
    server.add("/page.html", html_page("<title>vivante</title>"));
    ASSERT_TRUE(shell->create_window(window_on("main", server.url("/page.html"))).ok());
    WebKitWebView* view = shell->web_view("main");
    ASSERT_TRUE(wait_for_load(view, server.url("/page.html")));
    std::vector<pid_t> processes = own_web_processes();
    ASSERT_FALSE(processes.empty());
    bool crashed = false;
    gulong id =
        g_signal_connect(view, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer data) { *static_cast<bool*>(data) = true; }),
                         &crashed);
    // Every web process of this program is killed, not just this view's, since they cannot be told
    // apart here.
    for (pid_t pid : processes) {
        kill(pid, SIGKILL);
    }
    ASSERT_TRUE(wait_until([&] { return crashed; }));
    g_signal_handler_disconnect(view, id);
    // After the crash the shell must reload the same address on its own, and the page must work
    // again.
    ASSERT_TRUE(wait_for_load(view, server.url("/page.html")));
    EXPECT_EQ(run_script(view, "return document.title;").text, "\"vivante\"");
}

}  // namespace
}  // namespace tavo::test

namespace tavo::test {
namespace {

// Whether the page shows blue at the middle of its left edge (the launcher's
// brand column): the page is drawn in the window, not merely loaded.
bool left_panel_is_blue(WebKitWebView* view) {
    // A view without a window, or shorter than 10 pixels, is not laid out yet and counts as not
    // drawn.
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
    int height = gtk_widget_get_allocated_height(GTK_WIDGET(view));
    if (window == nullptr || height < 10) {
        return false;
    }
    // Samples the single pixel at x 20, halfway down the view.
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, 20, height / 2, 1, 1);
    if (pixels == nullptr) {
        return false;
    }
    const guchar* rgb = gdk_pixbuf_get_pixels(pixels);
    // Blue means the blue channel exceeds red by more than 40. For example, (20, 40, 120) passes,
    // and a grey (128, 128, 128) or a blank white fails.
    bool blue = rgb[2] > rgb[0] + 40;
    g_object_unref(pixels);
    return blue;
}

// The launcher page is drawn in the window (its left panel is deep blue),
// not merely loaded.
TEST_F(ShellTest, PagesAreDrawnOnTheScreen) {
    ASSERT_TRUE(shell->create_window(local_window("settings")).ok());
    WebKitWebView* view = shell->web_view("settings");
    ASSERT_TRUE(wait_for_load(view, std::string(LOCAL_START_URL)));
    EXPECT_TRUE(wait_until([&] { return left_panel_is_blue(view); }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace tavo::test

namespace tavo::test {
namespace {

// A page that keeps what it shows in its session storage when asked (after
// refusing the first time, as a page busy with a command does),
// and takes it up when loaded again.
LoopbackWebServer::Response keeping_page() {
    // asked lives in session storage, so it survives a reload. keep() returns false on its first
    // call and, from the second on, saves the shown text and returns true. On load, saved text is
    // restored, removed from storage, and loadedAgain is set.
    return html_page(
        "<title>page</title><p id=\"shown\">initial</p><script>"
        "window.asked = Number(sessionStorage.getItem('asked') || 0);"
        "window.keep = () => { sessionStorage.setItem('asked', ++window.asked);"
        "  if (window.asked < 2) return false;"
        "  sessionStorage.setItem('kept', document.getElementById('shown').textContent);"
        "  return true; };"
        "const kept = sessionStorage.getItem('kept');"
        "if (kept !== null) { document.getElementById('shown').textContent = kept;"
        "  sessionStorage.removeItem('kept'); window.loadedAgain = true; }"
        "</script>");
}

// The window "settings" on that page, giving its page back while hidden;
// its web view once loaded, or null.
WebKitWebView* open_keeping_window(GtkShell& shell, LoopbackWebServer& server) {
    server.add("/page.html", keeping_page());
    WindowBuilder builder = window_on("settings", server.url("/page.html"));
    // Evaluated when the window is hidden. A page without keep() answers false and is never
    // released.
    builder.release_when_hidden = "window.keep ? window.keep() : false";
    if (!shell.create_window(std::move(builder)).ok()) {
        return nullptr;
    }
    WebKitWebView* view = shell.web_view("settings");
    return wait_for_load(view, server.url("/page.html")) ? view : nullptr;
}

TEST_F(ShellTest, AHiddenPageGivesItsProcessBackAndComesBackAsItWasWhenShown) {
    LoopbackWebServer server;
    WebKitWebView* view = open_keeping_window(*shell, server);
    ASSERT_NE(view, nullptr);
    // A change made after load, which only keep() can carry across the reload.
    ASSERT_TRUE(run_script(view, "document.getElementById('shown').textContent = 'changé';").ok);

    bool ended_by_us = false;
    // Only termination by the API counts, so a crash would not pass as a release.
    gulong id = g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
            *static_cast<bool*>(data) = reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
        }),
        &ended_by_us);
    // Hiding must lead, after the first refusal and a later second ask, to the process being ended
    // within 30 s.
    ASSERT_TRUE(shell->hide("settings").ok());
    ASSERT_TRUE(wait_until([&] { return ended_by_us; }, std::chrono::seconds(30)));
    g_signal_handler_disconnect(view, id);

    // What native code asks of the page meanwhile waits for it to be back.
    shell->evaluate_script("settings", "document.title = 'rafraîchie';");
    // Showing loads the page anew. The text made before release comes back, and asked is 2: one
    // refusal, then one agreement.
    ASSERT_TRUE(shell->show("settings").ok());
    ASSERT_TRUE(wait_for_load(view, server.url("/page.html")));
    ScriptOutcome shown = run_script(
        view,
        "return [document.getElementById('shown').textContent, window.loadedAgain === true,"
        " window.asked];");
    // Released only once the page agreed (it refused the first time).
    EXPECT_EQ(shown.text, "[\"changé\",true,2]");
    // The script sent while the page was released must run after the reload and set the title.
    EXPECT_TRUE(wait_until(
        [&] { return run_script(view, "return document.title;").text == "\"rafraîchie\""; }));
}

// Shown again before the page agreed: the page keeps its process and nothing
// is loaded again.
TEST_F(ShellTest, AWindowShownAgainBeforeItsPageAgreedKeepsItsPage) {
    LoopbackWebServer server;
    // The marker lives only in this document, so it is lost if the page is reloaded.
    WebKitWebView* view = open_keeping_window(*shell, server);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(run_script(view, "window.marker = 'même document';").ok);
    ASSERT_TRUE(shell->hide("settings").ok());
    // The page refused once: it is asked again later, but shown before that.
    ASSERT_TRUE(wait_until([&] { return run_script(view, "return window.asked;").text == "1"; },
                           std::chrono::seconds(30)));
    // Shown while only one refusal has been given. Four seconds later the same document must still
    // be there, and keep() must not have been asked again.
    ASSERT_TRUE(shell->show("settings").ok());
    pump_for(std::chrono::milliseconds(4000));
    EXPECT_EQ(run_script(view, "return [window.marker, window.asked];").text,
              "[\"même document\",1]");
}

}  // namespace
}  // namespace tavo::test

namespace tavo::test {
namespace {

// A page that gave its process back is drawn again once its window is shown,
// while another window closes at the same time (as the platform window does).
TEST_F(ShellTest, AReleasedPageIsDrawnAgainWhenShown) {
    LoopbackWebServer server;
    server.add("/page.html", html_page("<title>autre</title>"));
    WindowBuilder builder = local_window("settings");
    // The page agrees the first time it is asked, so hiding releases it without a refusal.
    builder.release_when_hidden = "true";
    ASSERT_TRUE(shell->create_window(std::move(builder)).ok());
    WebKitWebView* view = shell->web_view("settings");
    ASSERT_TRUE(wait_for_load(view, std::string(LOCAL_START_URL)));
    // The page must actually be drawn before it is hidden, so there is something to show again
    // later.
    ASSERT_TRUE(wait_until([&] { return left_panel_is_blue(view); }, std::chrono::seconds(20)));
    // Hidden as the platform window opens in front of it.
    ASSERT_TRUE(shell->create_window(window_on("main", server.url("/page.html"))).ok());
    ASSERT_TRUE(wait_for_load(shell->web_view("main"), server.url("/page.html")));
    bool ended = false;
    gulong id =
        g_signal_connect(view, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer data) { *static_cast<bool*>(data) = true; }),
                         &ended);
    // Hiding must end the web process; the termination reason is not checked here.
    ASSERT_TRUE(shell->hide("settings").ok());
    ASSERT_TRUE(wait_until([&] { return ended; }, std::chrono::seconds(30)));
    g_signal_handler_disconnect(view, id);
    // The other window closes while "settings" is brought back, as in the test's scenario.
    shell->request_close("main");
    int frames = 0;
    // Connected after the default handler, so the count rises only once GTK has drawn the window.
    g_signal_connect_after(shell->native_window("settings"), "draw",
                           G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                               ++*static_cast<int*>(data);
                               return FALSE;
                           }),
                           &frames);
    // As the application brings a window forward.
    ASSERT_TRUE(shell->unminimize("settings").ok());
    ASSERT_TRUE(shell->show("settings").ok());
    ASSERT_TRUE(shell->focus("settings").ok());
    // Any page without refreshDesktopState is left alone by this script.
    shell->evaluate_script("settings", "window.refreshDesktopState&&window.refreshDesktopState()");
    // Its first frame already shows the page as it was, while the page loads
    // anew in a new process.
    ASSERT_TRUE(wait_until([&] { return frames > 0; }, std::chrono::seconds(10)));
    EXPECT_TRUE(webkit_web_view_is_loading(view));
    EXPECT_TRUE(left_panel_is_blue(view));
    ASSERT_TRUE(wait_for_load(view, std::string(LOCAL_START_URL)));
    EXPECT_TRUE(wait_until([&] { return left_panel_is_blue(view); }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace tavo::test
