// Outside GNOME, GIO's resolver reads the proxy environment variables: an
// HTTPS proxy named there carries the probe, and the server's own answer,
// not the proxy's "200 Connection established", decides the diagnosis.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "probe/probe.h"
#include "support/connect_proxy.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;

// The probe to the slow server must succeed and report the handler's full delay. The probe to the
// silent one must end as a timeout. The proxy must have recorded both destinations in probe order,
// showing that each probe went through it.
TEST(EnvironmentProxy, CarriesTheProbeAndLeavesTheDiagnosisToTheServer) {
    test::TempDir dir;
    const auto ca = test::TestCa::create(dir.path());
    test::ConnectProxy proxy;
    // Before GIO picks its resolver: no desktop, the environment's proxy.
    unsetenv("XDG_CURRENT_DESKTOP");
    setenv("GIO_USE_PROXY_RESOLVER", "libproxy", 1);
    // The other proxy variables are cleared so only https_proxy applies and no no_proxy entry can
    // exempt 127.0.0.1.
    for (const char* name : {"no_proxy", "NO_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    setenv("https_proxy", proxy.url().c_str(), 1);

    test::HttpsServer slow(ca.leaf());
    slow.server().Get("/mobile/setup/", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(1s);
        res.set_content(R"({"service":"tavo-web","reachable":true,"backend_reachable":true})",
                        "application/json");
    });
    slow.start();
    // Accepts connections with the CA's leaf certificate but never answers, so the 1 s probe has
    // to time out.
    test::RawTcpServer silent(test::RawTcpServer::Behaviour::Silent, "", ca.leaf());
    const std::string silent_address = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";

    const ProbeOptions options{ca.ca_file().string()};
    const auto verified = probe_address(*Url::parse(slow.base_url()), 5s, options);
    EXPECT_TRUE(verified.backend_ok) << verified.message;
    // The handler sleeps 1 s before answering, so a latency of at least 1000 ms shows the clock
    // stopped at the server's reply, not at the proxy's.
    EXPECT_GE(verified.latency_ms, 1000u);
    EXPECT_EQ(verified.message,
              "Connexion vérifiée en " + std::to_string(verified.latency_ms) + " ms.");

    const auto timed_out = probe_address(*Url::parse(silent_address), 1s, options);
    EXPECT_EQ(timed_out.message,
              "Le serveur n’a pas répondu à temps. Vérifiez votre connexion Internet.");
    // A probe that timed out reports 0 as its latency.
    EXPECT_EQ(timed_out.latency_ms, 0u);

    EXPECT_EQ(proxy.targets(),
              (std::vector<std::string>{"127.0.0.1:" + std::to_string(slow.port()),
                                        "127.0.0.1:" + std::to_string(silent.port())}));
}

}  // namespace
}  // namespace tavo
