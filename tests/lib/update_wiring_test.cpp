// How the application reaches the update flow: the delayed silent check at
// start, the menu's interactive check, and the installation requested from
// the launcher's own page.

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "lib_fixture.h"
#include "update/update.h"

namespace tavo::test {
namespace {

// A throwaway key in the form the build embeds (base64 of a minisign public-key file).
const std::string& test_updater_key() {
    // Both are static, so the key files outlive each call and one key serves every test in the
    // run; the lambda runs once, on first use.
    static TempDir dir("tavo-lib-key");
    static std::string key = [] {
        std::string pub = (dir.path() / "key.pub").string();
        std::string sec = (dir.path() / "key.sec").string();
        // minisign -G makes a key pair, -W without a password and -f overwriting existing files;
        // the paths are single-quoted for the shell and all output is discarded.
        std::string make = "minisign -G -W -f -p '" + pub + "' -s '" + sec + "' >/dev/null 2>&1";
        // A failed generation returns an empty key; tests that need a key assert first that it is
        // non-empty.
        if (std::system(make.c_str()) != 0)
            return std::string();
        // -A keeps the base64 output on a single line.
        std::string encode = "openssl base64 -A -in '" + pub + "'";
        std::string out;
        // Reads the pipe to its end in 512-byte chunks; if popen fails, the key stays empty.
        if (FILE* pipe = popen(encode.c_str(), "r")) {
            char buffer[512];
            std::size_t n = 0;
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
                out.append(buffer, n);
            pclose(pipe);
        }
        return out;
    }();
    return key;
}

// An update server that knows of no newer version.
class UpdateServer {
public:
    // Serves with the shared test CA's leaf certificate; each request under the updates route is
    // recorded and answered with status 204 and no body.
    UpdateServer() : m_https(shared_ca().leaf()) {
        m_https.server().Get(R"(/api/v1/apps/updates/.*)",
                             [this](const httplib::Request& req, httplib::Response& res) {
                                 // The handler runs on the server's thread, so the path list is
                                 // guarded against reads from the test thread.
                                 std::lock_guard lock(m_mutex);
                                 m_paths.push_back(req.path);
                                 res.status = 204;
                             });
        m_https.start();
    }
    std::string origin() const {
        std::string base = m_https.base_url();
        // Drops the last character of base_url before the result is used as the update server's
        // origin.
        base.pop_back();
        return base;
    }
    std::vector<std::string> paths() const {
        // Returns a copy under the lock, so callers read a snapshot while the server may still
        // append.
        std::lock_guard lock(m_mutex);
        return m_paths;
    }

private:
    HttpsServer m_https;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_paths;
};

// Polls every 20 ms until done holds and returns false once the deadline passes; done is tried
// before the first sleep, so an already-true condition returns at once.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool any_script_contains(const RecordingShell& shell, const std::string& label,
                         const std::string& text) {
    for (const auto& script : shell.scripts(label)) {
        if (script.find(text) != std::string::npos)
            return true;
    }
    return false;
}

AppSetup with_update_server(const UpdateServer& server) {
    AppSetup setup;
    setup.write_settings = false;
    // The fixture takes the local server as its update origin and the throwaway key for
    // verification.
    setup.update_server = server.origin();
    setup.updater_public_key = test_updater_key();
    return setup;
}

TEST(UpdateWiring, TheStartUpCheckIsSilentAndDelayed) {
    // Without minisign the key is empty, and the test stops here.
    ASSERT_FALSE(test_updater_key().empty()) << "minisign could not make a key";
    UpdateServer server;
    AppSetup setup = with_update_server(server);
    setup.update_check_delay = std::chrono::milliseconds(300);
    AppFixture app(setup);
    // Checked right after construction, inside the 300 ms delay, so no request may have arrived
    // yet.
    EXPECT_TRUE(server.paths().empty());
    ASSERT_TRUE(wait_until([&] { return !server.paths().empty(); }, std::chrono::seconds(20)));
    // The request path names the updates route for this app on linux.
    EXPECT_TRUE(server.paths()[0].starts_with("/api/v1/apps/updates/lorvak/linux/"));
    // Waiting for the pool and then running the pending shell tasks lets the check's result reach
    // the windows before they are inspected.
    app.app().pool().wait_idle();
    app.shell.run_pending();
    // Up to date: a silent check shows nothing.
    EXPECT_TRUE(app.shell.scripts("settings").empty());
    // Exactly one request arrives: the start-up check does not repeat during the test.
    EXPECT_EQ(server.paths().size(), 1u);
}

TEST(UpdateWiring, EndingBeforeTheDelayCancelsTheCheck) {
    UpdateServer server;
    AppSetup setup = with_update_server(server);
    setup.update_check_delay = std::chrono::milliseconds(400);
    AppFixture app(setup);
    // end() comes well before the 400 ms delay; sleeping 800 ms lets the delay pass, so a check
    // that was not cancelled would have been sent.
    app.end();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(server.paths().empty());
}

TEST(UpdateWiring, TheMenuRunsAnInteractiveCheck) {
    ASSERT_FALSE(test_updater_key().empty()) << "minisign could not make a key";
    UpdateServer server;
    AppFixture app(with_update_server(server));
    ASSERT_TRUE(app.shell.activate_menu("update"));
    ASSERT_TRUE(wait_until([&] { return !server.paths().empty(); }, std::chrono::seconds(20)));
    app.app().pool().wait_idle();
    app.shell.run_pending();
    // The interactive check reports the up-to-date result in the settings window, where the silent
    // one showed nothing.
    EXPECT_TRUE(any_script_contains(app.shell, "settings", "TAVO Lorvak est à jour."));
}

TEST(UpdateWiring, TheLauncherPageCanStartTheInstallation) {
    AppFixture app(app_setup({}, false));
    auto offer = [] {
        UpdateOffer offer;
        offer.version = *SemVer::parse("9.0.0");
        offer.current_version = *SemVer::parse("1.1.0");
        offer.download_url = "https://127.0.0.1:9/paquet.tar.gz";
        offer.signature = "c2lnbmF0dXJl";
        return offer;
    };
    // A sub-frame, a redirect or a script without the user's click does not start it.
    ASSERT_TRUE(app.app().pending().store(offer()));
    const std::string route = "lorvak-ui://app/__tavo_update__/install";
    for (const NavigationRequest& request :
         {NavigationRequest{route, Frame::Sub, false, true},
          NavigationRequest{route, Frame::Main, true, true},
          NavigationRequest{route, Frame::Unknown, false, false}}) {
        // Each of these requests is cancelled and, as checked after flushing the pool and the
        // pending tasks, runs no script.
        EXPECT_EQ(app.shell.simulate_navigation("settings", request), NavigationDecision::Cancel);
    }
    app.app().pool().wait_idle();
    app.shell.run_pending();
    EXPECT_TRUE(app.shell.scripts("settings").empty());

    // The banner's button in the launcher page does, and the launcher stays where it was.
    EXPECT_EQ(app.shell.simulate_navigation("settings", "lorvak-ui://app/__tavo_update__/install"),
              NavigationDecision::Cancel);
    // The navigation itself was cancelled, so the window keeps its launcher page address even
    // though the installation started.
    EXPECT_EQ(app.shell.window("settings")->url, "lorvak-ui://app/index.html");
    ASSERT_TRUE(wait_until(
        [&] {
            // Running pending tasks inside the condition delivers posted results on each poll; the
            // test expects the installation to end with the failure message.
            app.shell.run_pending();
            return any_script_contains(app.shell, "settings",
                                       "La mise à jour n'a pas pu être installée");
        },
        std::chrono::seconds(40)));
    EXPECT_TRUE(
        any_script_contains(app.shell, "settings", "Téléchargement et vérification en cours"));
    // The attempt consumed the pending offer, so take finds nothing.
    EXPECT_FALSE(app.app().pending().take());
}

}  // namespace
}  // namespace tavo::test
