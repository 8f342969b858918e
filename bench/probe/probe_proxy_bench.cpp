// Probe through a loopback CONNECT proxy against the same probe direct, in
// the same run, against the same loopback HTTPS server with a throwaway CA.
// Runs alternate so that drift on the machine touches both sides alike.
// Reports the medians of wall time and latency_ms and their ratio (goal:
// through the proxy / direct <= 1.1), and, for reference, the cost of asking
// the system for the proxy decision (GIO's resolver) against naming none,
// and the same ratio for the curl command line, which pays the same hop.
//
// Usage: probe_proxy_bench [N]   (N defaults to 40)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "probe/probe.h"
#include "support/connect_proxy.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using tavo::bench::DOCUMENT;
using tavo::bench::median;

struct Figures {
    std::vector<double> wall_ms;
    std::vector<double> latency_ms;
};

bool probe_once(const tavo::Url& address, const tavo::ProbeOptions& options, Figures& figures) {
    const auto start = Clock::now();
    const auto result = tavo::probe_address(address, 10s, options);
    figures.wall_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    figures.latency_ms.push_back(static_cast<double>(result.latency_ms));
    if (!result.backend_ok)
        std::cerr << "probe failed: " << result.message << "\n";
    return result.backend_ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    tavo::test::TempDir dir("tavo-probe-proxy-bench");
    const auto ca = tavo::test::TestCa::create(dir.path());
    tavo::test::HttpsServer https(ca.leaf());
    https.server().Get("/mobile/setup/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(DOCUMENT, "application/json");
    });
    https.start();
    tavo::test::ConnectProxy proxy;
    const auto address = tavo::Url::parse(https.base_url());
    if (!address)
        return 1;

    auto with_proxy = [&](std::optional<std::string> route) {
        tavo::ProbeOptions options;
        options.extra_ca_file = ca.ca_file().string();
        options.proxy = std::move(route);
        return options;
    };
    const auto direct = with_proxy("direct://");
    const auto proxied = with_proxy(proxy.url());
    const auto system = with_proxy(std::nullopt);

    Figures direct_figures, proxied_figures, system_figures, warm_up;
    std::vector<double> curl_direct, curl_proxied;
    const std::string discovery = https.base_url() + "mobile/setup/";
    const std::string ca_file = ca.ca_file().string();
    // The first probe loads the system trust store, once per process.
    if (!probe_once(*address, direct, warm_up) || !probe_once(*address, system, warm_up))
        return 1;
    for (int i = 0; i < runs; ++i) {
        if (!probe_once(*address, direct, direct_figures) ||
            !probe_once(*address, proxied, proxied_figures) ||
            !probe_once(*address, system, system_figures))
            return 1;
        curl_direct.push_back(tavo::bench::curl_once(discovery, ca_file));
        curl_proxied.push_back(tavo::bench::curl_once(discovery, ca_file, proxy.url()));
        if (curl_direct.back() < 0 || curl_proxied.back() < 0) {
            std::cerr << "curl failed\n";
            return 1;
        }
    }
    const double direct_wall = median(direct_figures.wall_ms);
    const double proxied_wall = median(proxied_figures.wall_ms);
    std::printf("%d probes of a loopback HTTPS server each way, alternating\n", runs);
    std::printf("    direct, wall time median:            %8.2f ms (latency_ms median %.0f)\n",
                direct_wall, median(direct_figures.latency_ms));
    std::printf("    through the proxy, wall time median: %8.2f ms (latency_ms median %.0f)\n",
                proxied_wall, median(proxied_figures.latency_ms));
    std::printf("    ratio proxy / direct:                %8.3f (goal <= 1.1)\n",
                proxied_wall / direct_wall);
    std::printf("    system decision (GIO), median:       %8.2f ms (ratio to direct %.3f)\n",
                median(system_figures.wall_ms), median(system_figures.wall_ms) / direct_wall);
    std::printf("    curl direct / through the proxy:     %8.2f / %.2f ms (ratio %.3f)\n",
                median(curl_direct), median(curl_proxied),
                median(curl_proxied) / median(curl_direct));
    return 0;
}
