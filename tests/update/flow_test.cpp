/*
 * Drives the whole update flow end to end. A fixture builds an installed old application folder,
 * packs a new one, signs it with real minisign keys, and serves the manifest and package from a
 * loopback HTTPS server whose throwaway CA is passed in the updater configuration. Each step
 * clears the recording shell, starts check_for_update or install_pending_update, waits for the
 * task pool, runs the queued shell work, then reads the banners from the payloads of the scripts
 * the main window received. Request details are recorded under a mutex because the server handlers
 * run on other threads. Further tests cover the system package route through dpkg, the cache
 * folder choice and failed swaps.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/recording_shell.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "update/update.h"
#include "update/updater.h"
#include "update_fixture.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using test::MinisignKeys;

struct Shown {
    std::string title;
    std::string text;
    std::optional<std::string> accept;
};

// The banners a window received, from the payloads of their scripts.
std::vector<Shown> banners(const RecordingShell& shell, const std::string& label) {
    std::vector<Shown> shown;
    for (const auto& script : shell.scripts(label)) {
        std::size_t start = script.rfind("})(");
        auto payload = nlohmann::json::parse(script.substr(start + 3, script.size() - start - 5));
        shown.push_back({payload["title"], payload["text"],
                         payload["accept"].is_null()
                             ? std::nullopt
                             : std::optional<std::string>(payload["accept"].get<std::string>())});
    }
    return shown;
}

// An installed application in a temporary folder, a loopback HTTPS update
// server with a throwaway CA, and real minisign signatures.
class UpdateFlowTest : public ::testing::Test {
protected:
    // The new folder is packed and signed before the server starts; the manifest publish() writes
    // points at this server's /pkg/new.tar.gz under the platform key for this build's
    // architecture.
    void SetUp() override {
        test::make_appdir(m_appdir, "old");
        test::make_appdir(m_dir.path() / "new", "new", 10);
        test::pack_appdir(m_dir.path() / "new", m_package_file);
        m_package = test::read_file(m_package_file);
        // The trusted comment carries a timestamp and the version, separated by a tab; the install
        // cases show the signed version must match the manifest's.
        publish(m_keys.sign(m_package_file, "timestamp:1\tversion:1.2.0"));
        fs::create_directories(m_dir.path() / "tmp");

        // Three capture groups match the path segments; the handler records the path, Accept and
        // User-Agent, then answers with whatever status and body the test has set.
        m_https.server().Get(R"(/api/v1/apps/updates/lorvak/([^/]+)/([^/]+)/([^/]+)/)",
                             [this](const httplib::Request& request, httplib::Response& response) {
                                 std::lock_guard lock(m_mutex);
                                 m_manifest_request = request.path;
                                 m_manifest_accept = request.get_header_value("Accept");
                                 m_user_agent = request.get_header_value("User-Agent");
                                 response.status = m_manifest_status;
                                 response.set_content(m_manifest, "application/json");
                             });
        m_https.server().Get("/pkg/new.tar.gz",
                             [this](const httplib::Request& request, httplib::Response& response) {
                                 std::lock_guard lock(m_mutex);
                                 m_package_accept = request.get_header_value("Accept");
                                 ++m_package_requests;
                                 // Lists the cache folder at the moment the package is requested,
                                 // which shows where the download streams.
                                 m_cache_while_downloading = test::list_tree(m_cache);
                                 response.status = m_package_status;
                                 response.set_content(m_package, "application/octet-stream");
                             });
        m_https.server().Get("/pkg/new.deb",
                             [this](const httplib::Request&, httplib::Response& response) {
                                 std::lock_guard lock(m_mutex);
                                 ++m_package_requests;
                                 response.set_content(m_deb_package, "application/octet-stream");
                             });
        m_https.start();

        WindowBuilder main;
        main.label = "main";
        // Banners are read from the main window, so it must exist before any check.
        ASSERT_TRUE(m_shell.create_window(main).ok());
        m_context.config.public_key = m_keys.public_key_base64();
        m_context.config.current_version = "1.1.0";
        m_context.config.executable = m_appdir / "bin" / "tavo-lorvak";
        // The throwaway CA reaches the updater through extra_ca_file, and server_override points
        // every request at the loopback server.
        m_context.config.extra_ca_file = m_ca.ca_file().string();
        m_context.config.server_override = m_https.base_url();
        m_context.config.temp_dir = m_dir.path() / "tmp";
        // temp_dir and download_dir sit inside the scratch folder, so tests can check that they
        // are left empty or removed.
        m_context.config.download_dir = m_cache;
    }

    // Rewrites the manifest under the mutex; the signature field is the base64 of the .minisig
    // text, and the version defaults to the one signed in SetUp.
    void publish(const std::string& minisig, std::string version = "1.2.0") {
        std::lock_guard lock(m_mutex);
        m_manifest = nlohmann::json{{"version", version},
                                    {"notes", "Corrections."},
                                    {"platforms",
                                     {{"linux-" + std::string(UPDATE_ARCH) + "-appdir",
                                       {{"url", m_https.base_url() + "pkg/new.tar.gz"},
                                        {"signature", test::base64(minisig)}}}}}}
                         .dump();
    }

    // The order matters: clear old calls, start the check, wait for the pool so the background
    // work finishes, then run the tasks it queued for the shell, which is where the banner scripts
    // are delivered.
    std::vector<Shown> check(CheckMode mode) {
        m_shell.clear_calls();
        check_for_update(m_context, mode);
        m_pool.wait_idle();
        m_shell.run_pending();
        return banners(m_shell, "main");
    }

    std::vector<Shown> install() {
        m_shell.clear_calls();
        install_pending_update(m_context);
        m_pool.wait_idle();
        m_shell.run_pending();
        return banners(m_shell, "main");
    }

    // Members initialise in declaration order: the CA needs m_dir's ca subfolder, the server needs
    // the CA's leaf, and the context needs the shell, pool and pending slot declared above it.
    test::TempDir m_dir{"tavo-update-flow"};
    test::TestCa m_ca = test::TestCa::create(m_dir.subdir("ca"));
    test::HttpsServer m_https{m_ca.leaf()};
    MinisignKeys m_keys{m_dir.path() / "keys"};
    fs::path m_appdir = m_dir.path() / "apps" / "TAVO Lorvak";
    fs::path m_package_file = m_dir.path() / "new.tar.gz";
    // Has the same shape default_update_cache_dir gives under a cache home:
    // <cache>/org.tavo.lorvak.desktop/updates.
    fs::path m_cache = m_dir.path() / "cache" / "org.tavo.lorvak.desktop" / "updates";
    std::vector<std::string> m_cache_while_downloading;

    std::mutex m_mutex;
    std::string m_manifest;
    int m_manifest_status = 200;
    std::string m_package;
    int m_package_status = 200;
    int m_package_requests = 0;
    std::string m_deb_package;
    std::string m_manifest_request, m_manifest_accept, m_user_agent, m_package_accept;

    RecordingShell m_shell;
    Pending m_pending;
    TaskPool m_pool;
    UpdateContext m_context{m_shell, m_pool, [] { return Settings{}; }, m_pending, {}};
};

TEST_F(UpdateFlowTest, ASilentCheckAnnouncesAnOfferAndAcceptingItInstallsAndRestarts) {
    auto shown = check(CheckMode::Silent);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Mise à jour de TAVO Lorvak");
    EXPECT_EQ(shown[0].text,
              "Version 1.2.0 disponible (vous utilisez la 1.1.0).\nCorrections.\nVos documents et "
              "vos réglages sont conservés.");
    EXPECT_EQ(shown[0].accept, "Mettre à jour");
    {
        std::lock_guard lock(m_mutex);
        // The manifest path is /api/v1/apps/updates/lorvak/<os>/<arch>/<current version>/, here
        // linux, this build's arch and 1.1.0.
        EXPECT_EQ(m_manifest_request,
                  "/api/v1/apps/updates/lorvak/linux/" + std::string(UPDATE_ARCH) + "/1.1.0/");
        EXPECT_EQ(m_manifest_accept, "application/json");
        EXPECT_EQ(m_user_agent, "TAVO-Lorvak-Updater/" + std::string(PACKAGE_VERSION));
    }

    // Installing shows one progress banner without a button and asks the shell for exactly one
    // restart.
    shown = install();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Mise à jour de TAVO Lorvak");
    EXPECT_EQ(shown[0].text,
              "Téléchargement et vérification en cours… L'application redémarrera toute seule.");
    EXPECT_FALSE(shown[0].accept);
    EXPECT_EQ(m_shell.restarts(), 1);
    EXPECT_EQ(m_package_accept, "application/octet-stream");
    // The installed folder now lists exactly like the new one, and the temporary folder is empty
    // again.
    EXPECT_EQ(test::list_tree(m_appdir), test::list_tree(m_dir.path() / "new"));
    EXPECT_TRUE(fs::is_empty(m_dir.path() / "tmp"));
    // The package streamed into the cache folder, and went with the installation.
    ASSERT_EQ(m_cache_while_downloading.size(), 1u);
    EXPECT_TRUE(m_cache_while_downloading[0].starts_with("tavo-lorvak-package-"));
    EXPECT_FALSE(fs::exists(m_cache));

    // The restart starts the executable path resolved at start, which now
    // holds the new version.
    fs::path marker = m_dir.path() / "marker";
    ASSERT_EQ(test::run("TAVO_TEST_MARKER=" + test::quote(marker) + " " +
                        test::quote(m_context.config.executable) + " >/dev/null"),
              0);
    EXPECT_EQ(test::read_file(marker), "new\n");

    // The offer was taken: accepting again does nothing.
    EXPECT_TRUE(install().empty());
    EXPECT_EQ(m_shell.restarts(), 1);
}

TEST_F(UpdateFlowTest, CheckOutcomes) {
    // A port that refuses connections, for the unreachable cases.
    test::RefusedPort refused;
    const std::string no_start = "La recherche de mise à jour n'a pas pu démarrer : ";
    const std::string failed = "Le serveur des mises à jour ne répond pas : ";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        CheckMode mode;
        std::optional<std::string> text;  // nullopt: nothing shown; prefix of the text otherwise
    };
    // In these cases each interactive check shows one banner titled TAVO Lorvak with no button,
    // and each silent variant shows nothing. A manifest announcing the current version 1.1.0
    // counts as up to date.
    const Case cases[] = {
        {"up to date (204)", [&] { m_manifest_status = 204; }, CheckMode::Interactive,
         "TAVO Lorvak est à jour."},
        {"up to date, silent", [&] { m_manifest_status = 204; }, CheckMode::Silent, std::nullopt},
        {"same version", [&] { publish(m_keys.sign(m_package_file, "version:1.1.0"), "1.1.0"); },
         CheckMode::Interactive, "TAVO Lorvak est à jour."},
        {"server error", [&] { m_manifest_status = 500; }, CheckMode::Interactive,
         failed + "Could not fetch a valid release JSON from the remote"},
        {"server error, silent", [&] { m_manifest_status = 500; }, CheckMode::Silent, std::nullopt},
        {"empty 200 body", [&] { m_manifest.clear(); }, CheckMode::Interactive,
         failed + "the update response is not valid JSON"},
        {"unreachable",
         [&] {
             m_context.config.server_override =
                 "https://127.0.0.1:" + std::to_string(refused.port()) + "/";
         },
         CheckMode::Interactive, failed},
        {"unreachable, silent",
         [&] {
             m_context.config.server_override =
                 "https://127.0.0.1:" + std::to_string(refused.port()) + "/";
         },
         CheckMode::Silent, std::nullopt},
        {"no https server", [&] { m_context.config.server_override = "http://127.0.0.1:1/"; },
         CheckMode::Interactive, std::string(MSG_UPDATE_NO_SERVER)},
        {"no https server, silent",
         [&] { m_context.config.server_override = "http://127.0.0.1:1/"; }, CheckMode::Silent,
         std::nullopt},
        {"no public key", [&] { m_context.config.public_key.clear(); }, CheckMode::Interactive,
         no_start + "no updater public key was supplied with this build"},
        {"bad public key", [&] { m_context.config.public_key = "AAAA"; }, CheckMode::Interactive,
         no_start + "Invalid encoding in minisign data"},
    };
    for (const auto& c : cases) {
        // Each case edits the configuration or the server state, so both are restored afterwards
        // and the manifest is republished signed for 1.2.0.
        UpdaterConfig saved = m_context.config;
        c.arrange();
        auto shown = check(c.mode);
        if (!c.text) {
            EXPECT_TRUE(shown.empty()) << c.name;
        } else {
            ASSERT_EQ(shown.size(), 1u) << c.name;
            EXPECT_EQ(shown[0].title, "TAVO Lorvak") << c.name;
            // c.text is a prefix: rfind at position 0 returns 0 only when the banner starts with
            // it.
            EXPECT_EQ(shown[0].text.rfind(*c.text, 0), 0u) << c.name << ": " << shown[0].text;
            EXPECT_GT(shown[0].text.size(), c.text->size() - 1) << c.name;
            EXPECT_FALSE(shown[0].accept) << c.name;
        }
        // No case may leave an offer behind to install.
        EXPECT_FALSE(m_pending.take()) << c.name;
        m_context.config = saved;
        m_manifest_status = 200;
        publish(m_keys.sign(m_package_file, "version:1.2.0"));
    }
}

TEST_F(UpdateFlowTest, AnyFailureBeforeTheSwapLeavesTheApplicationUntouched) {
    MinisignKeys other(m_dir.path() / "other-keys");
    const std::string verify_failed = std::string(MSG_MINISIGN_VERIFY);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string description;  // prefix
    };
    // The check still announces each of these broken offers; every failure surfaces only when
    // installing, after the check has succeeded.
    const Case cases[] = {
        {"package missing", [&] { m_package_status = 404; },
         "Download request failed with status: 404 Not Found"},
        {"package byte changed", [&] { m_package[m_package.size() / 2] ^= 0x20; }, verify_failed},
        {"package cut short", [&] { m_package.resize(m_package.size() - 1); }, verify_failed},
        {"another key", [&] { publish(other.sign(m_package_file, "version:1.2.0")); },
         std::string(MSG_MINISIGN_KEY_ID)},
        {"signed for another version",
         [&] { publish(m_keys.sign(m_package_file, "timestamp:1\tversion:1.3.0")); },
         "The update was signed for version 1.3.0 but the update endpoint announced version "
         "1.2.0. The endpoint response may have been tampered with to force installing a "
         "different release."},
        {"signed without a version",
         [&] { publish(m_keys.sign(m_package_file, "timestamp:1\tfile:new.tar.gz")); },
         "The update signature does not name the version it was made for"},
        {"trusted comment edited",
         [&] {
             // Signs version 1.0.0, then edits the trusted comment to 1.2.0 in place (13 is the
             // length of "version:1.0.0"); the signature over the comment no longer matches, so
             // verification fails before the version check.
             std::string text = m_keys.sign(m_package_file, "version:1.0.0");
             std::size_t at = text.find("version:1.0.0");
             publish(text.replace(at, 13, "version:1.2.0"));
         },
         verify_failed},
        {"signature not base64",
         [&] {
             std::lock_guard lock(m_mutex);
             auto manifest = nlohmann::json::parse(m_manifest);
             // Replaces the signature of the first platform entry in the manifest.
             manifest["platforms"].begin().value()["signature"] = "not-base64!";
             m_manifest = manifest.dump();
         },
         "failed to decode the signature \"not-base64!\" as base64"},
        {"package without the executable",
         [&] {
             fs::path folder = m_dir.path() / "noexe";
             test::make_appdir(folder, "noexe");
             fs::remove(folder / "bin" / "tavo-lorvak");
             fs::path file = m_dir.path() / "noexe.tar.gz";
             test::pack_appdir(folder, file);
             m_package = test::read_file(file);
             publish(m_keys.sign(file, "version:1.2.0"));
         },
         "the update package is not a TAVO Lorvak application folder: "},
        {"package beyond the size limit",
         [&] { m_context.config.max_package_bytes = m_package.size() - 1; },
         "the update package is larger than " + std::to_string(m_package.size() - 1) + " bytes"},
    };
    const auto before = test::list_tree(m_dir.path() / "apps");
    const std::string good_package = m_package;
    // Signed once and reused, so every case starts from the same valid offer.
    const std::string good_signature = m_keys.sign(m_package_file, "version:1.2.0");
    for (const auto& c : cases) {
        m_package = good_package;
        m_package_status = 200;
        publish(good_signature);
        c.arrange();
        ASSERT_EQ(check(CheckMode::Silent).size(), 1u) << c.name;
        auto shown = install();
        // Two banners: the progress notice, then the failure.
        ASSERT_EQ(shown.size(), 2u) << c.name;
        EXPECT_EQ(shown[1].title, "TAVO Lorvak");
        const std::string prefix = "La mise à jour n'a pas pu être installée : " + c.description;
        EXPECT_EQ(shown[1].text.rfind(prefix, 0), 0u) << c.name << ": " << shown[1].text;
        EXPECT_TRUE(shown[1].text.ends_with("\nL'application actuelle reste en place.")) << c.name;
        EXPECT_EQ(m_shell.restarts(), 0) << c.name;
        // A failure must leave the apps folder, the old app, the temporary folder and the cache as
        // they were, with no offer pending.
        EXPECT_EQ(test::list_tree(m_dir.path() / "apps"), before) << c.name;
        EXPECT_EQ(test::run_app(m_appdir), "old") << c.name;
        EXPECT_TRUE(fs::is_empty(m_dir.path() / "tmp")) << c.name;
        EXPECT_FALSE(fs::exists(m_cache)) << c.name;
        EXPECT_FALSE(m_pending.take()) << c.name;
        // Restored here because the size-limit case changes it and publish() does not.
        m_context.config.max_package_bytes = MAX_PACKAGE_BYTES;
    }
}

// The executable copied into ~/.local/bin beside other files: the update is
// refused before anything is fetched, and every file stays byte-identical.
TEST_F(UpdateFlowTest, AnExecutableOutsideAFolderOfOursIsNeverReplaced) {
    fs::path home = m_dir.path() / "home";
    test::write_file(home / ".local/bin/tavo-lorvak", "#!/bin/sh\necho old\n");
    fs::permissions(home / ".local/bin/tavo-lorvak", fs::perms::owner_all);
    test::write_file(home / ".local/share/documents/thesis.odt", "years of work");
    test::write_file(home / ".local/lib/python3/site.py", "import os\n");
    // The executable lies in a plain bin folder among unrelated files rather than in an
    // application folder.
    m_context.config.executable = home / ".local/bin/tavo-lorvak";
    // Taken after the home files are written, so any change made by the check or the install shows
    // up.
    const auto before = test::snapshot_tree(m_dir.path());
    ASSERT_EQ(check(CheckMode::Silent).size(), 1u);
    auto shown = install();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[1].text.starts_with(
        "La mise à jour n'a pas pu être installée : the application is not installed in a TAVO "
        "Lorvak folder: "))
        << shown[1].text;
    EXPECT_TRUE(shown[1].text.ends_with("\nL'application actuelle reste en place."));
    EXPECT_EQ(m_shell.restarts(), 0);
    EXPECT_EQ(m_package_requests, 0);
    EXPECT_EQ(test::snapshot_tree(m_dir.path()), before);
}

// The system package: installed into a temporary root with the real package
// tool, updated through an elevation command that runs it directly (as root).
class DebUpdateTest : public UpdateFlowTest {
protected:
    // Skipped unless running as root with dpkg present; the base SetUp then runs first, because
    // publish_deb extends the manifest written there.
    void SetUp() override {
        if (::geteuid() != 0 || !fs::exists("/usr/bin/dpkg"))
            GTEST_SKIP() << "needs root and dpkg";
        UpdateFlowTest::SetUp();
        // An empty dpkg database under m_root, so dpkg --root installs into the scratch root
        // rather than the system.
        fs::create_directories(m_root / "var/lib/dpkg/updates");
        fs::create_directories(m_root / "var/lib/dpkg/info");
        test::write_file(m_root / "var/lib/dpkg/status", "");
        test::make_deb(m_dir.path() / "old.deb", "1.1.0", "old");
        ASSERT_EQ(dpkg("-i " + test::quote(m_dir.path() / "old.deb") + " >/dev/null"), 0);
        test::make_deb(m_dir.path() / "new.deb", "1.2.0", "new");
        publish_deb(m_dir.path() / "new.deb", "1.2.0");
        // The default elevation script runs the package tool directly against the scratch root,
        // with --force-depends so the real system's packages are not needed.
        set_elevation("exec \"$program\" --root=" + test::quote(m_root) +
                      " --force-depends \"$@\"");
        // The executable the old deb installs inside the root, which makes the updater take the
        // system-package route.
        m_context.config.executable = m_root / "usr/lib/tavo-lorvak/bin/tavo-lorvak";
    }

    int dpkg(const std::string& arguments) {
        return test::run("dpkg --root=" + test::quote(m_root) + " --force-depends " + arguments);
    }
    std::string installed_version() {
        // Prints for example "1.1.0 install ok installed": the version and dpkg status of
        // tavo-lorvak in the scratch database.
        return test::output_of("dpkg-query --admindir=" + test::quote(m_root / "var/lib/dpkg") +
                               " -W -f '${Version} ${Status}' tavo-lorvak");
    }
    // The elevation command: a script that notes its arguments, then runs `body`.
    void set_elevation(const std::string& body) {
        fs::path script = m_dir.path() / "elevate.sh";
        // The script appends its arguments to m_elevations, takes the first as $program and leaves
        // the rest for body, so tests can check whether and how elevation ran.
        test::write_file(script, "#!/bin/sh\necho \"$@\" >> " + test::quote(m_elevations) +
                                     "\nprogram=$1\nshift\n" + body + "\n");
        fs::permissions(script, fs::perms::owner_all);
        m_context.config.elevation = {script.string()};
    }
    void publish_deb(const fs::path& deb, const std::string& signed_version) {
        std::lock_guard lock(m_mutex);
        m_deb_package = test::read_file(deb);
        auto manifest = nlohmann::json::parse(m_manifest);
        // Adds a deb entry beside the appdir entry, signed for signed_version, which need not
        // match the deb's own version.
        manifest["platforms"]["linux-" + std::string(UPDATE_ARCH) + "-deb"] = {
            {"url", m_https.base_url() + "pkg/new.deb"},
            {"signature", test::base64(m_keys.sign(deb, "version:" + signed_version))}};
        m_manifest = manifest.dump();
    }

    fs::path m_root = m_dir.path() / "root";
    fs::path m_elevations = m_dir.path() / "elevations.txt";
};

TEST_F(DebUpdateTest, TheSystemPackageIsUpdatedThroughThePackageTool) {
    // The old deb installed in SetUp is the starting point.
    EXPECT_EQ(installed_version(), "1.1.0 install ok installed");
    ASSERT_EQ(check(CheckMode::Silent).size(), 1u);
    auto shown = install();
    ASSERT_EQ(shown.size(), 1u) << shown.back().text;
    EXPECT_EQ(m_shell.restarts(), 1);
    EXPECT_EQ(installed_version(), "1.2.0 install ok installed");
    EXPECT_EQ(test::run_app(m_root / "usr/lib/tavo-lorvak"), "new");
    // One elevated command: the package tool on the verified file of the cache folder.
    std::string elevations = test::read_file(m_elevations);
    // The first recorded call is dpkg --install on a file inside the cache folder, and a single
    // line means a single elevated call.
    EXPECT_TRUE(elevations.starts_with("/usr/bin/dpkg --install " + m_cache.string() +
                                       "/tavo-lorvak-package-"))
        << elevations;
    EXPECT_EQ(std::count(elevations.begin(), elevations.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists(m_cache));
    EXPECT_TRUE(fs::exists(m_appdir / "bin/tavo-lorvak"));  // the per-user copy is not touched
    EXPECT_EQ(test::run_app(m_appdir), "old");
}

TEST_F(DebUpdateTest, ARefusedPromptOrAForeignPackageChangesNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string description;
        bool elevated;
    };
    // Exit statuses 126 and 127 both read as refused authorisation, while other statuses are
    // reported with the tool's error output. The last two cases fail before any elevation, so no
    // elevation log is written.
    const Case cases[] = {
        {"prompt dismissed", [&] { set_elevation("exit 126"); },
         "the administrator's authorisation was not given", true},
        {"not authorised", [&] { set_elevation("exit 127"); },
         "the administrator's authorisation was not given", true},
        {"package tool fails", [&] { set_elevation("echo 'dpkg: error: broken' >&2; exit 2"); },
         "the system package tool failed (status 2): dpkg: error: broken", true},
        {"no prompt available",
         [&] { m_context.config.elevation = {(m_dir.path() / "missing-pkexec").string()}; },
         "the privilege prompt could not be started: No such file or directory", false},
        {"signed package of another version",
         [&] {
             test::make_deb(m_dir.path() / "other.deb", "1.3.0", "other");
             publish_deb(m_dir.path() / "other.deb", "1.2.0");
         },
         "the update package is not tavo-lorvak 1.2.0", false},
    };
    const auto before = test::snapshot_tree(m_root);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the log lets the elevated field tell whether the script ran in this case.
        fs::remove(m_elevations);
        // Each case starts again from the valid 1.2.0 deb and the direct elevation script.
        publish_deb(m_dir.path() / "new.deb", "1.2.0");
        set_elevation("exec \"$program\" --root=" + test::quote(m_root) +
                      " --force-depends \"$@\"");
        c.arrange();
        ASSERT_EQ(check(CheckMode::Silent).size(), 1u);
        auto shown = install();
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[1].text, "La mise à jour n'a pas pu être installée : " + c.description +
                                     "\nL'application actuelle reste en place.");
        EXPECT_EQ(m_shell.restarts(), 0);
        EXPECT_EQ(fs::exists(m_elevations), c.elevated);
        EXPECT_EQ(installed_version(), "1.1.0 install ok installed");
        EXPECT_EQ(test::snapshot_tree(m_root), before);
        EXPECT_FALSE(fs::exists(m_cache));
    }
}

// The test changes process environment variables, so their earlier values are saved and put back
// after the cases.
TEST(UpdateCache, DownloadsGoToTheUsersCacheFolder) {
    const char* saved_cache = std::getenv("XDG_CACHE_HOME");
    const char* saved_home = std::getenv("HOME");
    std::string cache = saved_cache ? saved_cache : "", home = saved_home ? saved_home : "";
    struct Case {
        const char* cache;
        const char* home;
        const char* expected;
    };
    // A relative XDG_CACHE_HOME is ignored in favour of HOME/.cache, and with neither variable set
    // the result is an empty path.
    const Case cases[] = {
        {"/c", "/h", "/c/org.tavo.lorvak.desktop/updates"},
        {nullptr, "/h", "/h/.cache/org.tavo.lorvak.desktop/updates"},
        {"relative", "/h", "/h/.cache/org.tavo.lorvak.desktop/updates"},
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        c.cache ? ::setenv("XDG_CACHE_HOME", c.cache, 1) : ::unsetenv("XDG_CACHE_HOME");
        c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
        EXPECT_EQ(default_update_cache_dir(), fs::path(c.expected));
    }
    saved_cache ? ::setenv("XDG_CACHE_HOME", cache.c_str(), 1) : ::unsetenv("XDG_CACHE_HOME");
    saved_home ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

TEST_F(UpdateFlowTest, AnOfferIsAnnouncedEvenWhenItCannotBeKept) {
    // A poisoned Pending refuses to store the offer, yet the check still shows the accept button.
    m_pending.poison();
    auto shown = check(CheckMode::Silent);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].accept, "Mettre à jour");
    // Accepting it then finds nothing to install.
    EXPECT_TRUE(install().empty());
    EXPECT_EQ(m_shell.restarts(), 0);
    EXPECT_EQ(test::run_app(m_appdir), "old");
}

TEST_F(UpdateFlowTest, ALegacySignatureOfTheWholePackageIsAcceptedToo) {
    // The legacy form signs the whole package, and the trusted comment's version carries a v
    // prefix that must still match 1.2.0.
    publish(m_keys.sign(m_package_file, "version:v1.2.0", MinisignKeys::Form::Legacy));
    ASSERT_EQ(check(CheckMode::Interactive).size(), 1u);
    auto shown = install();
    ASSERT_EQ(shown.size(), 1u) << shown.back().text;
    EXPECT_EQ(m_shell.restarts(), 1);
    EXPECT_EQ(test::run_app(m_appdir), "new");
}

TEST_F(UpdateFlowTest, WhenThePreviousAppCannotBePutBackTheBannerSaysWhereItIs) {
    // TwoRenames with a probe that fails MoveIn and Restore: the old folder is moved aside, the
    // new one cannot move in, and the old one cannot come back.
    m_context.config.swap = SwapMethod::TwoRenames;
    m_context.config.install_probe = [](InstallStep step) {
        return step != InstallStep::MoveIn && step != InstallStep::Restore;
    };
    ASSERT_EQ(check(CheckMode::Silent).size(), 1u);
    auto shown = install();
    ASSERT_EQ(shown.size(), 2u);
    fs::path previous;
    // The old folder is found beside the install location by its hidden .TAVO Lorvak.previous-
    // prefix.
    for (const auto& entry : fs::directory_iterator(m_dir.path() / "apps")) {
        if (entry.path().filename().string().starts_with(".TAVO Lorvak.previous-"))
            previous = entry.path();
    }
    EXPECT_EQ(shown[1].text,
              "La mise à jour n'a pas pu être installée : failed to install the update and to "
              "restore the previous app, which was left at " +
                  previous.string() +
                  "\nL'application actuelle n'a pas pu être remise en place : sa copie a été "
                  "laissée à l'emplacement indiqué. Réinstallez l'application.");
    EXPECT_EQ(m_shell.restarts(), 0);
    // The copy left behind still runs the old version.
    EXPECT_EQ(test::run_app(previous), "old");
}

TEST_F(UpdateFlowTest, AFailedRenameIsRolledBack) {
    m_context.config.swap = SwapMethod::TwoRenames;
    // Only MoveIn fails, so Restore puts the previous folder back and the old app still runs.
    m_context.config.install_probe = [](InstallStep step) { return step != InstallStep::MoveIn; };
    ASSERT_EQ(check(CheckMode::Silent).size(), 1u);
    auto shown = install();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[1].text.ends_with("\nL'application actuelle reste en place."));
    EXPECT_EQ(test::run_app(m_appdir), "old");
    EXPECT_EQ(m_shell.restarts(), 0);
}

}  // namespace
}  // namespace tavo
