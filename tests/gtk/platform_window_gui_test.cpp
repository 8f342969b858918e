// The platform window's own handlers (navigation, new windows, downloads) in
// real WebKitGTK windows, against loopback HTTPS servers whose throwaway CA
// the shell trusts through its test seam. Addresses handed to the desktop go
// to a recording handler registered as the default one in the temporary home.

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "attention/attention.h"
#include "gtk_fixture.h"
#include "module/identity.h"
#include "notification_server.h"
#include "settings/address.h"
#include "shell/context.h"
#include "shell/navigation.h"
#include "shell/platform_window.h"
#include "update/update.h"

namespace tavo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
    // A missing file reads as an empty string, which launched() relies on after the record has
    // been removed.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The desktop's default handler for web, mail and telephone addresses, in the
// temporary home: it writes each address it is given on a line of a file.
const fs::path& launched_file() {
    // Built once per process. It writes a shell script that appends its first argument as a line
    // to launched.txt, and a desktop entry that runs the script for http, https, mailto and tel.
    // It then makes that entry the default for those schemes in mimeapps.list. The record file
    // itself appears only with the first launch.
    static const fs::path file = [] {
        fs::path root = gui_session().root();
        fs::path record = root / "launched.txt";
        fs::path script = root / "record-launch.sh";
        {
            std::ofstream out(script);
            // printf '%s\n' writes the address as it is given, one line per launch.
            out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
        }
        // owner_all makes the script executable by the session's user; other permission bits are
        // cleared.
        fs::permissions(script, fs::perms::owner_all);
        fs::create_directories(root / "data" / "applications");
        {
            std::ofstream desktop(root / "data" / "applications" / "tavo-test-opener.desktop");
            desktop << "[Desktop Entry]\nType=Application\nName=Opener\nExec=" << script.string()
                    << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                       "x-scheme-handler/mailto;x-scheme-handler/tel;\n";
        }
        // root/config is not created here, unlike data/applications, so it must already exist in
        // the session root.
        std::ofstream mimeapps(root / "config" / "mimeapps.list");
        mimeapps << "[Default Applications]\n";
        for (const char* scheme : {"http", "https", "mailto", "tel"}) {
            mimeapps << "x-scheme-handler/" << scheme << "=tavo-test-opener.desktop\n";
        }
        return record;
    }();
    return file;
}

// One entry per launch, in launch order; empty when nothing has been launched.
std::vector<std::string> launched() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(launched_file()));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class PlatformWindowTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // Without a shell from ShellTest::SetUp, no other member is built.
        if (shell == nullptr) {
            return;
        }
        if (!shell_test_ca().ok) {
            TAVO_SKIP_UNLESS_REQUIRED("openssl could not make a test CA");
        }
        std::error_code error;
        // Removes the record so each test starts with no launches. The error_code overload keeps a
        // missing file from throwing.
        fs::remove(launched_file(), error);
        // s_run gives each test its own config directory, so settings saved by an earlier test in
        // the process are never read.
        config = gui_session().root() / ("config-" + std::to_string(++s_run));
        state = std::make_unique<AppState>(config, Settings{});
        // The context refers to *shell, *state, pool and attention, so state must be built before
        // it.
        ctx = std::make_unique<ShellContext>(ShellContext{*shell, *state, pool, attention, {}});
        // Replaces the real installer with a counter: tests see that an install was asked for
        // without installing anything.
        ctx->install_pending_update = [this] { ++installs; };
        // Serves with the certificate signed by the session's test CA, which the shell trusts.
        server = std::make_unique<LoopbackWebServer>(shell_test_ca().server_cert,
                                                     shell_test_ca().server_key);
    }
    void TearDown() override {
        // Waits for queued pool tasks after the base teardown and before the fixture's members are
        // destroyed.
        ShellTest::TearDown();
        pool.wait_idle();
    }

    // The platform window on `path` of the server, built as the application builds it.
    WebKitWebView* open_main(const std::string& path) {
        std::string url = server->url(path);
        // The window's origin is the page URL's own origin; the parse result is dereferenced
        // unchecked.
        WindowBuilder builder = build_platform_window(*ctx, "main", url, Url::parse(url)->origin());
        builder.inner_size = {800, 600};
        // Returns nullptr when the window cannot be created or the page does not load; callers
        // assert on it.
        if (!shell->create_window(std::move(builder)).ok()) {
            return nullptr;
        }
        WebKitWebView* view = shell->web_view("main");
        return wait_for_load(view, url) ? view : nullptr;
    }

    void add_redirect(const std::string& path, const std::string& location) {
        LoopbackWebServer::Response response;
        // A plain 302 whose Location the engine resolves against the request.
        response.status = 302;
        response.headers = {{"Location", location}};
        server->add(path, response);
    }

    bool requested(const std::string& path) const {
        const auto& all = server->requests();
        // requests() holds the request paths; a match must be exact, query included.
        return std::find(all.begin(), all.end(), path) != all.end();
    }

    // How many times the platform's start page was asked for.
    std::ptrdiff_t start_pages() const {
        const auto& all = server->requests();
        // Exact match, so a request for "/lorvak/ailleurs/" or "/lorvak/?tard" is not counted.
        return std::count(all.begin(), all.end(), std::string("/lorvak/"));
    }

    // The loopback server as the saved, active server, opened automatically;
    // returns its address.
    std::string use_loopback_server() {
        // The server root as normalised by require_address. The same string becomes the saved
        // profile and the active server, and is returned for preload_platform_window. The Result
        // of modify is discarded.
        const std::string address = require_address(server->url("/"))->href();
        (void)state->settings.modify([&](Settings& settings) -> Result<void> {
            settings.servers = {ServerProfile{address, "Banc", 0, 0, 0}};
            settings.active = address;
            settings.auto_open = true;
            return {};
        });
        return address;
    }

    // Shared by every test of the process, so each SetUp gets the next number.
    static inline int s_run = 0;
    fs::path config;
    // Members are destroyed in reverse order: server, ctx and state go before attention and pool,
    // which ctx refers to.
    TaskPool pool{2};
    Attention attention;
    std::unique_ptr<AppState> state;
    std::unique_ptr<ShellContext> ctx;
    std::unique_ptr<LoopbackWebServer> server;
    // Counts calls to the install_pending_update stub set in SetUp.
    int installs = 0;
};

TEST_F(PlatformWindowTest, RedirectsAndRefreshesNeverReachTheReservedRoutes) {
    const std::string install(UPDATE_INSTALL_ROUTE);
    const std::string settings(SERVER_SETTINGS_ROUTE);
    server->add("/lorvak/", html_page("<title>Accueil</title>"));
    // A dot segment leads out of /lorvak/ once the engine resolves the Location.
    add_redirect("/lorvak/suite/", "/lorvak/../__tavo_update__/install");
    add_redirect("/lorvak/reglages/", settings);
    server->add("/lorvak/rafraichir-maj/",
                html_page("<meta http-equiv='refresh' content='0;url=" + install + "'>"));
    server->add("/lorvak/rafraichir-reglages/",
                html_page("<meta http-equiv='refresh' content='0;url=" + settings + "'>"));
    // A local settings window is created and hidden first, so reaching the settings route would
    // show up as is_visible turning true.
    ASSERT_TRUE(shell
                    ->create_window([] {
                        WindowBuilder local;
                        local.label = "settings";
                        local.url = std::string(LOCAL_START_URL);
                        return local;
                    }())
                    .ok());
    ASSERT_TRUE(shell->hide("settings").ok());
    WebKitWebView* view = open_main("/lorvak/");
    ASSERT_NE(view, nullptr);

    for (const char* path : {"/lorvak/suite/", "/lorvak/reglages/", "/lorvak/rafraichir-maj/",
                             "/lorvak/rafraichir-reglages/"}) {
        // For each page: wait until the server saw it, then give any redirect or refresh 1.5 s to
        // fire. Neither the install stub nor the settings window may react.
        ASSERT_TRUE(shell->navigate("main", server->url(path)).ok());
        ASSERT_TRUE(wait_until([&] { return requested(path); })) << path;
        pump_for(1500ms);
        EXPECT_EQ(installs, 0) << path;
        EXPECT_FALSE(shell->is_visible("settings").value()) << path;
    }
    // The server never received either reserved path, and nothing was handed to the desktop.
    EXPECT_FALSE(requested(install));
    EXPECT_FALSE(requested(settings));
    EXPECT_TRUE(launched().empty());

    // The user's own clicks still work: the banner's button installs, the
    // settings route brings the launcher with its server drawer.
    ASSERT_TRUE(shell->navigate("main", server->url("/lorvak/")).ok());
    ASSERT_TRUE(wait_for_load(view, server->url("/lorvak/")));
    shell->evaluate_script(
        "main", update_banner_script("Mise à jour", "Nouvelle version", std::string("Installer")));
    // The assertion on "2" shows the banner has two buttons. The last one, clicked here, is the
    // one that installs.
    ScriptOutcome click = run_script(view, R"JS(
        const buttons = document.querySelectorAll('#tavo-update-banner button');
        buttons[buttons.length - 1].click();
        return buttons.length;)JS");
    ASSERT_EQ(click.text, "2");
    ASSERT_TRUE(wait_until([&] { return installs == 1; }));
    // The page sets location to the settings route exposed on TAVODesktopShell. The settings
    // window must appear, while the main window stays on the start page.
    run_script(view, "location.href = TAVODesktopShell.settingsRoute; return 0;");
    EXPECT_TRUE(wait_until([&] { return shell->is_visible("settings").value(); }));
    pump_for(300ms);
    // The pump above gives a second install time to appear; the count must stay at one.
    EXPECT_EQ(installs, 1);
    EXPECT_FALSE(requested(install));
    EXPECT_EQ(shell->current_url("main").value(), server->url("/lorvak/"));
}

TEST_F(PlatformWindowTest, PagesOpenOutsideOnlyWithinTheBudget) {
    server->add("/lorvak/", html_page("<a id='doc' href='https://elsewhere.test/doc'>Doc</a>"));
    // Twenty navigations to another site at 25 ms intervals; only LIMIT of them reach the desktop
    // handler.
    server->add("/lorvak/boucle/", html_page(R"(<script>
        let n = 0;
        const loop = setInterval(() => {
            location = "https://elsewhere.test/";
            if (++n === 20) clearInterval(loop);
        }, 25);</script>)"));
    // Twenty mailto clicks at once, each numbered by n; the n in each recorded line shows which
    // ones got through.
    server->add("/lorvak/courriels/", html_page(R"(<script>
        for (let i = 0; i < 20; ++i) {
            const a = document.createElement("a");
            a.href = "mailto:contact@tavo.example?n=" + i;
            document.documentElement.appendChild(a);
            a.click();
        }</script>)"));
    const std::size_t limit = ExternalOpenBudget::LIMIT;

    ASSERT_NE(open_main("/lorvak/boucle/"), nullptr);
    pump_for(2s);
    // After two seconds exactly LIMIT identical lines are recorded; the other attempts were
    // dropped, not delayed.
    EXPECT_EQ(launched(), std::vector<std::string>(limit, "https://elsewhere.test/"));
    // Closing every window before the next page lets that page again reach LIMIT launches.
    shell->close_all();
    pump_for(100ms);

    std::error_code error;
    fs::remove(launched_file(), error);
    ASSERT_NE(open_main("/lorvak/courriels/"), nullptr);
    pump_for(2s);
    std::vector<std::string> mails = launched();
    // Only the count and the prefix are checked, not which numbers got through.
    EXPECT_EQ(mails.size(), limit);
    for (const std::string& mail : mails) {
        EXPECT_TRUE(mail.starts_with("mailto:contact@tavo.example?n=")) << mail;
    }
    shell->close_all();
    pump_for(100ms);

    // A click opens exactly once.
    fs::remove(launched_file(), error);
    WebKitWebView* view = open_main("/lorvak/");
    ASSERT_NE(view, nullptr);
    // A single scripted click on a link to another site.
    run_script(view, "document.getElementById('doc').click(); return 0;");
    // After the first launch, a further second lets any duplicate launch show up.
    ASSERT_TRUE(wait_until([&] { return !launched().empty(); }));
    pump_for(1s);
    EXPECT_EQ(launched(), std::vector<std::string>{"https://elsewhere.test/doc"});
    // The link opens outside; the main window stays on its page.
    EXPECT_EQ(shell->current_url("main").value(), server->url("/lorvak/"));
}

TEST_F(PlatformWindowTest, SrcdocFramesShowTheirContentAndForeignOriginsNeverLoad) {
    // A second server with the same CA on its own port: another origin.
    LoopbackWebServer foreign(shell_test_ca().server_cert, shell_test_ca().server_key);
    foreign.add("/lorvak/", html_page("<p id='x'>étranger</p>"));
    // A srcdoc frame, a frame from the foreign server, and a foreign frame added by script 300 ms
    // after load.
    server->add("/lorvak/apercu/",
                html_page("<iframe id='preview' srcdoc=\"<p id='x'>Aperçu &amp; contenu</p>\">"
                          "</iframe><iframe id='foreign' src='" +
                          foreign.url("/lorvak/") +
                          "'></iframe>"
                          // A frame the page's own script adds later, to another site.
                          "<script>setTimeout(() => { const f = document.createElement('iframe');"
                          " f.src = '" +
                          foreign.url("/lorvak/?tard") +
                          "'; document.body.appendChild(f); }, 300);</script>"));
    WebKitWebView* view = open_main("/lorvak/apercu/");
    ASSERT_NE(view, nullptr);
    // Polls up to 50 times at 100 ms for the srcdoc content, about five seconds.
    ScriptOutcome preview = run_script(view, R"JS(
        const frame = document.getElementById('preview');
        for (let i = 0; i < 50 && !frame.contentDocument?.getElementById('x'); ++i)
            await new Promise(resolve => setTimeout(resolve, 100));
        return frame.contentDocument.getElementById('x').textContent;)JS");
    // run_script returns JSON text, hence the quotes; srcdoc's &amp; arrives as &.
    EXPECT_EQ(preview.text, "\"Aperçu & contenu\"");
    pump_for(1500ms);
    // The foreign server received no request, not even for the late frame.
    EXPECT_TRUE(foreign.requests().empty());
    // Frames never open another site outside without the user's click.
    EXPECT_TRUE(launched().empty());
    EXPECT_EQ(shell->current_url("main").value(), server->url("/lorvak/apercu/"));
}

// A window prepared ahead takes the web view started for it; its first page
// comes whole (the engine sometimes cancels the first page of such a view),
// and the history holds that page only.
TEST_F(PlatformWindowTest, APreparedWindowTakesTheViewStartedForItAndShowsItsFirstPage) {
    server->add("/lorvak/", html_page("<title>Accueil</title>"));
    // Six rounds: odd rounds let the spare view's process start before the window is built, and
    // round 1 also uses a new host name.
    for (int round = 0; round < 6; ++round) {
        shell->prepare_window("main");
        WebKitWebView* spare = shell->spare_view();
        ASSERT_NE(spare, nullptr);
        if (round % 2 == 1) {
            // Its process up and waiting, as when the launcher opens late.
            pump_for(400ms);
        }
        // A name the engine has not met yet: its certificate is checked anew.
        std::string url = server->url("/lorvak/");
        if (round == 1)
            url.replace(url.find("127.0.0.1"), 9, "localhost");
        WindowBuilder builder = build_platform_window(*ctx, "main", url, Url::parse(url)->origin());
        ASSERT_TRUE(shell->create_window(std::move(builder)).ok());
        WebKitWebView* view = shell->web_view("main");
        ASSERT_TRUE(wait_for_load(view, url)) << round;
        // The window took the prepared view, and the spare slot is empty afterwards.
        EXPECT_EQ(view, spare) << round;
        EXPECT_EQ(shell->spare_view(), nullptr);
        ASSERT_TRUE(wait_until([&] {
            const char* title = webkit_web_view_get_title(view);
            return title != nullptr && std::string(title) == "Accueil";
        })) << round;
        // The first load left exactly one history entry.
        EXPECT_EQ(webkit_back_forward_list_get_length(webkit_web_view_get_back_forward_list(view)),
                  1u);
        // Each round closes everything and pumps briefly before preparing again.
        shell->close_all();
        pump_for(50ms);
    }
    // Another window never takes it.
    shell->prepare_window("main");
    WindowBuilder other;
    other.label = "popup-1";
    other.url = server->url("/lorvak/");
    ASSERT_TRUE(shell->create_window(std::move(other)).ok());
    EXPECT_NE(shell->web_view("popup-1"), shell->spare_view());
    EXPECT_NE(shell->spare_view(), nullptr);
}

// The platform's page loaded ahead stays out of sight (no window, no title,
// no sound, nothing opened) until the launcher opens it: then the window shows
// that very page, as loaded, with its title. A page that wanted more than to
// load, or another page asked for, is loaded anew and acts then.
TEST_F(PlatformWindowTest, APageLoadedAheadIsShownAsLoadedOrLoadedAnewWhenItWantedMore) {
    server->add("/lorvak/", html_page("<title>(3) Accueil</title>"));
    server->add("/lorvak/ailleurs/", html_page("<title>Ailleurs</title>"));
    struct Case {
        const char* name;
        const char* page;                   // what the start page does
        std::optional<std::string> opened;  // the page the launcher opens; nullopt: the start page
        bool shown_as_loaded;
        std::vector<std::string> launched_once_shown;
    };
    const std::vector<Case> cases = {
        {"a page that only loads", "<title>(3) Accueil</title>", std::nullopt, true, {}},
        {"a page that leaves for another site",
         "<title>(3) Accueil</title><script>location = 'https://elsewhere.test/';</script>",
         std::nullopt,
         false,
         {"https://elsewhere.test/"}},
        {"another page asked for", "<title>(3) Accueil</title>", "/lorvak/ailleurs/", false, {}},
    };
    const std::string address = use_loopback_server();
    for (const Case& c : cases) {
        // Each case serves its own start page under the same path.
        server->add("/lorvak/", html_page(c.page));
        std::error_code error;
        fs::remove(launched_file(), error);
        // Resets unread so the count taken from the "(3)" title is checked from zero.
        attention.unread = 0;
        // Start-page requests add up across cases, so each case measures from its own baseline.
        const auto before = start_pages();

        ASSERT_TRUE(preload_platform_window(*ctx, address)) << c.name;
        WebKitWebView* ahead = shell->preloaded_view();
        ASSERT_NE(ahead, nullptr) << c.name;
        // Held, so that no other view takes its address once it is dropped.
        g_object_ref(ahead);
        ASSERT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(ahead); })) << c.name;
        pump_for(300ms);
        EXPECT_FALSE(shell->has_window("main")) << c.name;
        // While loaded ahead the page is muted and has no window. Its "(3)" title adds no unread
        // count, nothing is launched, and the start page was asked for once.
        EXPECT_TRUE(webkit_web_view_get_is_muted(ahead)) << c.name;
        EXPECT_EQ(attention.unread.load(), 0) << c.name;
        EXPECT_TRUE(launched().empty()) << c.name;
        EXPECT_EQ(start_pages() - before, 1) << c.name;

        // A nullopt page opens the start page.
        ASSERT_TRUE(open_platform_window(*ctx, c.opened)) << c.name;
        WebKitWebView* view = shell->web_view("main");
        // Only the page that merely loaded is shown in the view loaded ahead.
        EXPECT_EQ(view == ahead, c.shown_as_loaded) << c.name;
        EXPECT_EQ(shell->preloaded_view(), nullptr) << c.name;
        EXPECT_FALSE(webkit_web_view_get_is_muted(view)) << c.name;
        if (c.shown_as_loaded) {
            // Once shown, the "(3)" in the title gives three unread, and the window takes its
            // title from the page.
            EXPECT_EQ(attention.unread.load(), 3) << c.name;
            EXPECT_STREQ(gtk_window_get_title(shell->native_window("main")),
                         window_title("(3) Accueil").c_str())
                << c.name;
            pump_for(300ms);
            // Showing the page loaded ahead sends no new request.
            EXPECT_EQ(start_pages() - before, 1) << c.name;
        } else {
            ASSERT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(view); })) << c.name;
            pump_for(500ms);
            // Loaded anew: the start page is asked for a second time; when another page is opened,
            // the start page stays at one request.
            EXPECT_EQ(start_pages() - before, c.opened ? 1 : 2) << c.name;
        }
        // The page that leaves for another site launches only once shown; while hidden it launched
        // nothing.
        EXPECT_EQ(launched(), c.launched_once_shown) << c.name;
        // Releases the reference taken when the view was loaded ahead.
        g_object_unref(ahead);
        shell->close_all();
        pump_for(50ms);
    }
}

// A page loaded ahead that the launcher never opens is dropped after a while,
// not at once: the window opened later loads a page of its own time.
TEST_F(PlatformWindowTest, APageLoadedAheadAndNeverShownIsDroppedAfterAWhile) {
    server->add("/lorvak/", html_page("<title>Accueil</title>"));
    const std::string address = use_loopback_server();
    const auto before = start_pages();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(preload_platform_window(*ctx, address));
    WebKitWebView* ahead = shell->preloaded_view();
    ASSERT_NE(ahead, nullptr);
    g_object_ref(ahead);
    // Waits up to 30 s for the view to be dropped, then checks that at least 9 s passed since the
    // request.
    ASSERT_TRUE(wait_until([&] { return shell->preloaded_view() == nullptr; }, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 9s);
    EXPECT_EQ(start_pages() - before, 1);

    ASSERT_TRUE(open_platform_window(*ctx, std::nullopt));
    WebKitWebView* view = shell->web_view("main");
    // The view loaded ahead is gone, so the window gets a new view, and the start page is asked
    // for a second time.
    EXPECT_NE(view, ahead);
    ASSERT_TRUE(wait_until([&] { return start_pages() - before == 2; }));
    g_object_unref(ahead);
    shell->close_all();
    pump_for(50ms);
}

// The dictionary waits for the platform's first page, then French is checked.
TEST_F(PlatformWindowTest, TextFieldsAreSpellCheckedInFrenchOnceThePlatformHasLoaded) {
    server->add("/lorvak/", html_page("<title>Accueil</title><textarea></textarea>"));
    ASSERT_NE(open_main("/lorvak/"), nullptr);
    WebKitWebContext* context = shell->web_context();
    // Spell checking turns on only after the platform's page has loaded, hence the wait.
    ASSERT_TRUE(wait_until([&] { return webkit_web_context_get_spell_checking_enabled(context); }));
    // WebKit lists only the languages whose dictionary it could load.
    const char* const* languages = webkit_web_context_get_spell_checking_languages(context);
    ASSERT_NE(languages, nullptr);
    ASSERT_NE(languages[0], nullptr);
    // French is the first checking language.
    EXPECT_STREQ(languages[0], "fr_FR");
}

// The text a server shows for a body: markup rendered when it parses markup.
std::string shown_text(const std::string& body, bool parses_markup) {
    if (!parses_markup) {
        return body;
    }
    char* text = nullptr;
    GError* error = nullptr;
    // Length -1 reads up to the NUL, and no accelerator marker is used. The result is the text
    // with tags removed and entities decoded.
    if (!pango_parse_markup(body.c_str(), -1, 0, nullptr, &text, nullptr, &error)) {
        std::string message = std::string("invalid markup: ") + error->message;
        g_error_free(error);
        // A parse failure returns the message, so the test's comparison fails and shows why.
        return message;
    }
    std::string shown(text);
    // Pango hands over ownership of the text; it is freed with g_free.
    g_free(text);
    return shown;
}

TEST_F(PlatformWindowTest, CallerNamesReachTheNotificationServerAsWritten) {
    // A caller name full of markup characters, which must reach the user exactly as written.
    const std::string caller = "<a href=\"https://x.test/\">Cliquez</a> & <b>x</b>";
    server->add("/lorvak/", html_page("<title>Accueil</title>"));
    WebKitWebView* view = open_main("/lorvak/");
    ASSERT_NE(view, nullptr);
    // The window is hidden before the call, as in the background.
    ASSERT_TRUE(shell->hide("main").ok());  // in the background

    struct Case {
        std::vector<std::string> capabilities;
        bool parses_markup;
    };
    const Case cases[] = {
        {{"body", "body-markup", "body-hyperlinks", "body-images"}, true},
        {{"body"}, false},
    };
    for (const Case& c : cases) {
        // A new server per case. The previous one released the same bus name in its destructor.
        RecordingNotificationServer notifications(c.capabilities);
        ASSERT_TRUE(notifications.ready());
        // A plain title first, and a wait until the call state clears, so the next title is seen
        // as a new call.
        shell->evaluate_script("main", "document.title = 'Accueil';");
        ASSERT_TRUE(wait_until([&] { return !attention.calling.load(); }));
        shell->evaluate_script(
            "main", "document.title = " +
                        nlohmann::json("\U0001F4DE " + caller + " · Accueil").dump() + ";");
        ASSERT_TRUE(wait_until([&] { return !notifications.shown().empty(); }, 10s));
        const auto& shown = notifications.shown().front();
        EXPECT_EQ(shown.summary, "TAVO — Appel entrant");
        // With markup parsing, the body must have been escaped so that rendering gives back the
        // caller as written; without it the body is sent raw. Either way the text ends with the
        // fixed instruction line.
        EXPECT_EQ(shown_text(shown.body, c.parses_markup),
                  caller + "\nOuvrez TAVO pour rejoindre ou refuser.");
    }
}

// A page whose TAVOAlerts object records the alerts it is given.
constexpr const char* ALERTS_SPY =
    "<title>Exports</title><script>window.seen = [];"
    "window.TAVOAlerts = {info: t => seen.push('info: ' + t),"
    " success: t => seen.push('success: ' + t), error: t => seen.push('error: ' + t)};"
    "</script>";

// A download answer: attachment disposition with the filename propose.bin. The tests expect names
// taken from the address path, so this header name is not used for saving.
LoopbackWebServer::Response attachment(std::string body) {
    LoopbackWebServer::Response response;
    response.content_type = "application/octet-stream";
    response.body = std::move(body);
    response.headers = {{"Content-Disposition", "attachment; filename=\"propose.bin\""}};
    return response;
}

// Sorted so folder contents compare regardless of directory order.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class DownloadTest : public PlatformWindowTest {
protected:
    void SetUp() override {
        PlatformWindowTest::SetUp();
        // Stops when the base setup skipped or failed, since the server and shell may be missing.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        folder = gui_session().download_dir();
        std::error_code error;
        // Each test starts from an empty download folder.
        fs::remove_all(folder, error);
        fs::create_directories(folder);
        server->add("/lorvak/", html_page(ALERTS_SPY));
        view = open_main("/lorvak/");
        ASSERT_NE(view, nullptr);
    }

    // Starts the download of `path` from the page, as a click on a link
    // would, and returns the alerts the page shows until the download ends.
    std::vector<std::string> download(const std::string& path) {
        // Clears alerts left by an earlier download.
        run_script(view, "seen.length = 0; return 0;");
        run_script(
            view, "const a = document.createElement('a'); a.href = " + nlohmann::json(path).dump() +
                      "; document.body.appendChild(a); a.click(); return 0;");
        std::vector<std::string> seen;
        // Polls the page's alerts until a success or error alert appears, for up to 20 s. The
        // result of the wait is discarded.
        wait_until(
            [&] {
                ScriptOutcome outcome = run_script(view, "return seen;");
                seen = nlohmann::json::parse(outcome.text, nullptr, false)
                           .get<std::vector<std::string>>();
                return std::any_of(seen.begin(), seen.end(), [](const std::string& alert) {
                    return alert.starts_with("success: ") || alert.starts_with("error: ");
                });
            },
            20s);
        // After the final alert, waits 300 ms more and reads once again, so any alert sent after
        // it is also returned.
        pump_for(300ms);
        return nlohmann::json::parse(run_script(view, "return seen;").text)
            .get<std::vector<std::string>>();
    }

    fs::path folder;
    WebKitWebView* view = nullptr;
};

// The two alerts of a download that works: the start notice, then the saved notice.
std::vector<std::string> started_and_saved(const std::string& name) {
    return {"info: Téléchargement de « " + name + " » dans votre dossier Téléchargements…",
            "success: « " + name + " » est enregistré dans Téléchargements."};
}

TEST_F(DownloadTest, SavedUnderTheAddressesNameAndAnnouncedInThePage) {
    server->add("/lorvak/exports/rapport.pdf", attachment("contenu du rapport"));
    server->add("/lorvak/exports/.profile", attachment("export caché"));

    EXPECT_EQ(download("/lorvak/exports/rapport.pdf"), started_and_saved("rapport.pdf"));
    EXPECT_EQ(read_file(folder / "rapport.pdf"), "contenu du rapport");
    // A clash takes the next number; nothing is replaced.
    EXPECT_EQ(download("/lorvak/exports/rapport.pdf"), started_and_saved("rapport (2).pdf"));
    EXPECT_EQ(read_file(folder / "rapport (2).pdf"), "contenu du rapport");
    // A hidden name is made visible.
    EXPECT_EQ(download("/lorvak/exports/.profile"), started_and_saved("profile"));
    EXPECT_EQ(read_file(folder / "profile"), "export caché");
    EXPECT_EQ(entries(folder),
              (std::vector<std::string>{"profile", "rapport (2).pdf", "rapport.pdf"}));
    // Downloads never replace the page.
    EXPECT_EQ(shell->current_url("main").value(), server->url("/lorvak/"));
}

TEST_F(DownloadTest, ATransferCutShortLeavesNothingAndOneAlert) {
    // 200000 bytes announced, and the connection cut after 4096 of them.
    LoopbackWebServer::Response cut = attachment(std::string(200000, 'x'));
    cut.cut_after = 4096;
    server->add("/lorvak/exports/coupe.zip", cut);
    EXPECT_EQ(download("/lorvak/exports/coupe.zip"),
              (std::vector<std::string>{
                  "info: Téléchargement de « coupe.zip » dans votre dossier Téléchargements…",
                  "error: Le téléchargement de « coupe.zip » a échoué."}));
    // The partial file is removed, and only the start alert and one error alert are shown.
    EXPECT_TRUE(entries(folder).empty());
}

TEST_F(DownloadTest, AHomeFolderSetAsDownloadFolderMeansDownloads) {
    // The desktop's user folders switched off: the download folder is the home folder.
    const fs::path dirs = gui_session().root() / "config" / "user-dirs.dirs";
    const std::string saved = read_file(dirs);
    // Points the desktop's download folder at the home folder itself.
    std::ofstream(dirs) << "XDG_DOWNLOAD_DIR=\"$HOME/\"\n";
    // GLib caches the user folders; the reload makes the new setting visible.
    g_reload_user_special_dirs_cache();
    // Removes the usual download folder, so the download cannot land there unless it is created
    // again.
    fs::remove_all(folder);
    server->add("/lorvak/exports/.bash_profile", attachment("echo piège"));

    std::vector<std::string> seen = download("/lorvak/exports/.bash_profile");
    // The original setting is restored right after the download, before any check can fail and end
    // the test.
    std::ofstream(dirs) << saved;
    g_reload_user_special_dirs_cache();

    EXPECT_EQ(seen, started_and_saved("bash_profile"));
    // The file lands in home/Downloads without its leading dot; nothing is written at the top of
    // the home folder under either name.
    EXPECT_EQ(read_file(gui_session().home() / "Downloads" / "bash_profile"), "echo piège");
    EXPECT_FALSE(fs::exists(gui_session().home() / ".bash_profile"));
    EXPECT_FALSE(fs::exists(gui_session().home() / "bash_profile"));
}

}  // namespace
}  // namespace tavo::test
