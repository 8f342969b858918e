// Probe timings against a loopback HTTPS server with a throwaway CA.
//
// (a) N probes with probe_address, each on a fresh client and connection,
//     against N runs of the curl command line with the same request (same
//     headers, no redirects, verification on with the system anchors plus the
//     test CA); curl's own -w %{time_total} is its figure. Reports the medians
//     and their ratio (goal: ours / curl <= 1.05).
// (b) 20 probes at once on the worker pool against a server that answers
//     after 200 ms: wall time as a ratio to one probe's time (1.0 is perfect
//     overlap, 20 is none).
//
// Usage: probe_bench [N]   (N defaults to 40)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "platform/tasks.h"
#include "probe/probe.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using tavo::bench::DOCUMENT;
using tavo::bench::median;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    tavo::test::TempDir dir("tavo-probe-bench");
    const auto ca = tavo::test::TestCa::create(dir.path());
    const tavo::ProbeOptions options{ca.ca_file().string(), std::nullopt};

    // curl takes one bundle: the system anchors plus the test CA, the same
    // trust the probe has.
    const auto bundle = dir.path() / "system-and-test.pem";
    {
        std::ofstream out(bundle);
        out << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf()
            << std::ifstream(ca.ca_file()).rdbuf();
    }

    tavo::test::HttpsServer https(ca.leaf(), {.threads = 32});
    https.server().Get("/mobile/setup/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(DOCUMENT, "application/json");
    });
    https.server().Get("/slow/mobile/setup/", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(200ms);
        res.set_content(DOCUMENT, "application/json");
    });
    https.start();
    const auto address = tavo::Url::parse(https.base_url());
    const auto slow_address = tavo::Url::parse(https.base_url() + "slow/");
    if (!address || !slow_address) {
        std::cerr << "cannot parse " << https.base_url() << "\n";
        return 1;
    }

    // One probe first: it loads the system trust store, once per process.
    auto warm_up = tavo::probe_address(*address, 10s, options);
    if (!warm_up.backend_ok) {
        std::cerr << "probe failed: " << warm_up.message << "\n";
        return 1;
    }

    std::vector<double> ours_wall, ours_latency, theirs, theirs_small;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const auto result = tavo::probe_address(*address, 10s, options);
        ours_wall.push_back(ms_since(start));
        ours_latency.push_back(static_cast<double>(result.latency_ms));
        if (!result.backend_ok) {
            std::cerr << "probe failed: " << result.message << "\n";
            return 1;
        }
        const double curl_ms =
            tavo::bench::curl_once(https.base_url() + "mobile/setup/", bundle.string());
        if (curl_ms < 0) {
            std::cerr << "curl failed\n";
            return 1;
        }
        theirs.push_back(curl_ms);
        // For reference: curl trusting the test CA alone skips parsing the system bundle.
        theirs_small.push_back(
            tavo::bench::curl_once(https.base_url() + "mobile/setup/", ca.ca_file().string()));
    }
    const double ours = median(ours_wall);
    const double curl = median(theirs);
    std::printf("(a) %d sequential probes of a loopback HTTPS server\n", runs);
    std::printf("    probe_address wall time, median: %8.2f ms (latency_ms median %.0f)\n", ours,
                median(ours_latency));
    std::printf("    curl time_total, median:         %8.2f ms\n", curl);
    std::printf("    ratio ours / curl:               %8.3f (goal <= 1.05)\n", ours / curl);
    std::printf("    curl with the test CA alone:     %8.2f ms (ratio %.3f)\n",
                median(theirs_small), ours / median(theirs_small));

    // (b) One slow probe alone, then 20 at once.
    std::vector<double> single;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        (void)tavo::probe_address(*slow_address, 10s, options);
        single.push_back(ms_since(start));
    }
    const double one = median(single);
    tavo::TaskPool pool;
    std::atomic<int> verified{0};
    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i) {
        pool.post([&] {
            if (tavo::probe_address(*slow_address, 10s, options).backend_ok)
                ++verified;
        });
    }
    pool.wait_idle();
    const double all = ms_since(start);
    std::printf("(b) 20 concurrent probes, server answering after 200 ms\n");
    std::printf("    one probe, median of 5:          %8.2f ms\n", one);
    std::printf("    20 at once, wall time:           %8.2f ms (%d verified)\n", all,
                verified.load());
    std::printf("    ratio wall / one:                %8.3f\n", all / one);
    return verified.load() == 20 ? 0 : 1;
}
