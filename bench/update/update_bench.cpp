// Update benchmarks, reported as figures rather than timed tests:
//  - verifying a 200 MB prehashed ("ED") package: our time as a ratio to
//    `minisign -V` on the same files, best of several runs (goal: <= 1.0);
//  - peak resident memory of a process that verifies, installs, and
//    downloads + verifies + installs a 20 MB and a 200 MB package (goal: the
//    same for both sizes: nothing grows with the package).
// The packages are made at run time in a temporary folder.
//
//   update_bench [--sizes 20,200] [--runs 3]

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/test_ca.h"
#include "update/install.h"
#include "update/minisign.h"
#include "update/updater.h"
#include "update_fixture.h"

namespace fs = std::filesystem;
using namespace tavo;

namespace {

// One test package: its nominal size in megabytes, the archive on disk, and the minisign signature
// text made for it.
struct Package {
    std::size_t megabytes;
    fs::path file;
    std::string minisig;
};

// Builds an app directory, adds a blob of random bytes of the given size in MiB (head's M suffix),
// and archives it with gzip -1. Random data does not compress, so a 200 package gives an archive
// of roughly 200 MiB. The tar transform renames the leading "." so every entry sits under one
// top-level folder. The app directory is deleted once archived, and the signature carries a
// trusted comment with a timestamp and the version 1.2.0.
Package make_package(const fs::path& dir, const test::MinisignKeys& keys, std::size_t megabytes) {
    fs::path appdir = dir / ("app-" + std::to_string(megabytes));
    test::make_appdir(appdir, "new");
    // Random bytes: the archive is as large as the data.
    test::run("head -c " + std::to_string(megabytes) + "M /dev/urandom > " +
              test::quote(appdir / "share" / "tavo-lorvak" / "blob.bin"));
    fs::path file = dir / ("package-" + std::to_string(megabytes) + ".tar.gz");
    test::run("tar -C " + test::quote(appdir) +
              " --transform 's,^\\.,tavo-lorvak,S' -cf - . | gzip -1 > " + test::quote(file));
    fs::remove_all(appdir);
    return {megabytes, file, keys.sign(file, "timestamp:1\tversion:1.2.0")};
}

// Runs `work` in a child process and returns its peak resident memory in KiB
// (-1 when it failed).
long peak_rss_kib(const std::function<bool()>& work) {
    // The work runs in a forked child that leaves through _exit, so no atexit handlers or static
    // destructors run in it; wait4 reports the rusage of that child alone, and on Linux ru_maxrss
    // is in KiB.
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(work() ? 0 : 1);
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    // A crash, a signal or a false result from work all give -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

// Returns the shortest of the timed runs, or -1 as soon as any run fails; with zero runs it
// returns 1e100.
double best_seconds(int runs, const std::function<bool()>& work) {
    double best = 1e100;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!work())
            return -1;
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = {20, 200};
    int runs = 3;
    // Options are read in pairs, so an option in last place with no value is ignored, and an
    // unknown option is skipped along with the argument after it; "--sizes 20,200" gives {20,
    // 200}, and an item that is not a number makes std::stoul throw.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--runs") {
            runs = std::atoi(argv[i + 1]);
        } else if (option == "--sizes") {
            sizes.clear();
            std::stringstream list(argv[i + 1]);
            std::string item;
            while (std::getline(list, item, ','))
                sizes.push_back(std::stoul(item));
        }
    }

    test::ScratchDir dir;
    test::MinisignKeys keys(dir / "keys");
    // The public key is decoded once here and shared by every verification below; if it does not
    // decode, nothing is measured.
    auto key = decode_public_key(keys.public_key_base64());
    if (!key)
        return 1;
    std::vector<Package> packages;
    for (std::size_t size : sizes) {
        std::printf("making a %zu MB package...\n", size);
        std::fflush(stdout);
        packages.push_back(make_package(dir.path(), keys, size));
    }

    // A loopback HTTPS server in a process of its own, started before any
    // other thread exists, so it weighs on none of the measured processes.
    fs::create_directories(dir / "ca");
    auto ca = test::TestCa::create(dir / "ca");
    // The pipe is how the parent learns the server's port: its read blocks until the child has
    // started listening and written the port.
    int ready[2];
    if (::pipe(ready) != 0)
        return 1;
    pid_t server = ::fork();
    if (server == 0) {
        test::HttpsServer https(ca.leaf());
        for (const auto& package : packages) {
            fs::path file = package.file;
            https.server().Get("/" + file.filename().string(), [file](const httplib::Request&,
                                                                      httplib::Response& response) {
                // The server never holds a whole package in memory: each call reopens the file,
                // seeks to the offset and sends at most 1 MiB (1 << 20); for a 5 MiB request at
                // offset 0, that call sends 1 MiB.
                auto size = fs::file_size(file);
                response.set_content_provider(
                    size, "application/octet-stream",
                    [file](size_t offset, size_t length, httplib::DataSink& sink) {
                        FILE* in = std::fopen(file.c_str(), "rb");
                        std::vector<char> buffer(std::min<size_t>(length, 1 << 20));
                        std::fseek(in, static_cast<long>(offset), SEEK_SET);
                        size_t count = std::fread(buffer.data(), 1, buffer.size(), in);
                        std::fclose(in);
                        return sink.write(buffer.data(), count);
                    });
            });
        }
        https.start();
        // After the port is sent, the child waits in pause() until the parent's SIGTERM at the end
        // of main.
        int port = https.port();
        (void)!::write(ready[1], &port, sizeof port);
        ::pause();
        ::_exit(0);
    }
    int port = 0;
    if (::read(ready[0], &port, sizeof port) != sizeof port)
        return 1;
    std::string base = "https://127.0.0.1:" + std::to_string(port) + "/";

    int exit_code = 0;
    for (const auto& package : packages) {
        auto signature = parse_signature(package.minisig);
        if (!signature)
            return 1;
        // Each measurement below calls this same lambda, so ours and minisign verify the same file
        // against the same key.
        auto verify = [&] { return verify_file(package.file, *signature, *key).ok(); };
        fs::path appdir = dir / "apps" / "TAVO Lorvak";
        // Each call deletes the apps tree and rebuilds an "old" app, so the install and the full
        // update both start from the same state.
        auto fresh_app = [&] {
            fs::remove_all(dir / "apps");
            test::make_appdir(appdir, "old");
            return appdir / "bin" / "tavo-lorvak";
        };

        std::printf("\n== %zu MB package (%.1f MB compressed)\n", package.megabytes,
                    static_cast<double>(fs::file_size(package.file)) / 1e6);
        // The minisign comparison runs only on the large packages, or on the one package when a
        // single size was given.
        if (package.megabytes >= 200 || packages.size() == 1) {
            std::string command = "minisign -V -q -p " + test::quote(keys.public_key()) + " -m " +
                                  test::quote(package.file);
            // Interleaved, so that a change of load on the machine weighs on both.
            double ours = 1e100, theirs = 1e100;
            // Each round times one run of ours, then one of minisign, keeping the minimum of each
            // across all rounds.
            for (int run = 0; run < runs; ++run) {
                ours = std::min(ours, best_seconds(1, verify));
                theirs = std::min(theirs, best_seconds(1, [&] { return test::run(command) == 0; }));
            }
            std::printf("verify time: ours %.3f s, minisign -V %.3f s, ratio %.2f (goal <= 1.0)\n",
                        ours, theirs, ours / theirs);
            std::printf("verify peak resident memory: ours %ld KiB, minisign -V %ld KiB\n",
                        peak_rss_kib(verify),
                        peak_rss_kib([&] { return test::run(command) == 0; }));
        }
        long verify_rss = peak_rss_kib(verify);
        auto app = fresh_app();
        long install_rss = peak_rss_kib([&] {
            return install_package(package.file, {app, dir.path(), SwapMethod::Automatic, {}}).ok();
        });
        app = fresh_app();
        // The whole update path runs in the child: an Updater pointed at the loopback server and
        // trusting the test CA downloads the package into the cache directory, then verifies and
        // installs it; the offer carries the package URL and the signature in base64, and any
        // error is printed from the child.
        long flow_rss = peak_rss_kib([&] {
            UpdaterOptions options;
            options.public_key = keys.public_key_base64();
            options.endpoint = base;
            options.current_version = "1.1.0";
            options.timeout = std::chrono::minutes(5);
            options.extra_ca_file = ca.ca_file().string();
            options.download_dir = dir / "cache";
            auto updater = Updater::configure(options);
            if (!updater)
                return false;
            UpdateOffer offer{*SemVer::parse("1.2.0"),
                              *SemVer::parse("1.1.0"),
                              std::nullopt,
                              std::nullopt,
                              base + package.file.filename().string(),
                              test::base64(package.minisig)};
            auto installed =
                updater->download_and_install(offer, {app, {}, SwapMethod::Automatic, {}});
            if (!installed)
                std::fprintf(stderr, "%s\n", installed.error().description.c_str());
            return installed.ok();
        });
        std::printf(
            "peak resident memory: verify %ld KiB, install %ld KiB, "
            "download+verify+install %ld KiB\n",
            verify_rss, install_rss, flow_rss);
        // A failed measurement marks the run as failed but does not stop the loop, so the other
        // packages are still measured.
        if (verify_rss < 0 || install_rss < 0 || flow_rss < 0)
            exit_code = 1;
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return exit_code;
}
