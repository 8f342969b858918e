/*
 * Tests of the test helpers: TempDir removal, HttpsServer serving TLS that the test CA verifies
 * and releasing held handlers on stop(), RawTcpServer stalling after a head or replying over TLS,
 * and RefusedPort refusing connections.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tavo::test {
namespace {

TEST(TempDir, IsRemovedWithItsContentsEvenReadOnlyOnes) {
    std::filesystem::path kept;
    {
        TempDir dir;
        kept = dir.path();
        ASSERT_TRUE(std::filesystem::is_directory(kept));
        auto inner = dir.subdir("a/b");
        std::ofstream(inner / "file") << "x";
        // Removing write permission from the inner directory means its file cannot be unlinked as
        // it stands; the test still requires the whole tree to be gone once TempDir leaves scope.
        std::filesystem::permissions(
            inner, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(HttpsServer, ServesTlsThatTheTestCaVouchesFor) {
    TempDir dir;
    auto ca = TestCa::create(dir.path());
    HttpsServer https(ca.leaf());
    https.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("hi", "text/plain");
    });
    https.start();
    EXPECT_EQ(https.base_url(), "https://127.0.0.1:" + std::to_string(https.port()) + "/");

    httplib::SSLClient client("127.0.0.1", https.port());
    client.set_ca_cert_path(ca.ca_file().c_str());
    client.enable_server_certificate_verification(true);
    auto response = client.Get("/hello");
    ASSERT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response->body, "hi");
    // One GET gives exactly one count from the pre-routing hook.
    EXPECT_EQ(https.request_count(), 1u);

    // A certificate from elsewhere does not verify against this CA.
    auto other = TestCa::self_signed(dir.path());
    HttpsServer untrusted(other);
    untrusted.start();
    httplib::SSLClient strict("127.0.0.1", untrusted.port());
    strict.set_ca_cert_path(ca.ca_file().c_str());
    strict.enable_server_certificate_verification(true);
    // A self-signed certificate does not chain to the test CA, so verification makes the request
    // fail.
    EXPECT_FALSE(strict.Get("/"));
}

TEST(HttpsServer, StopReleasesHeldHandlers) {
    TempDir dir;
    auto ca = TestCa::create(dir.path());
    HttpsServer https(ca.leaf());
    https.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        // The handler parks here until stop() is called; without that release it would sit for
        // hold()'s five-minute default.
        https.hold();
        res.set_content("late", "text/plain");
    });
    https.start();
    std::thread client_thread([&] {
        httplib::SSLClient client("127.0.0.1", https.port());
        client.enable_server_certificate_verification(false);
        client.set_read_timeout(std::chrono::seconds(30));
        (void)client.Get("/stall");
    });
    // A nonzero count means the request has reached the server, so the handler is about to hold or
    // already holding when stop() runs.
    while (https.request_count() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = std::chrono::steady_clock::now();
    https.stop();
    client_thread.join();
    // The bound is well under both the client's 30 s read timeout and hold()'s limit, so only the
    // release by stop() can meet it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(RawTcpServer, HeadThenStallSendsTheHeadOnly) {
    // stalled_head("{") promises 100000 body bytes and sends one, so the 300 ms read timeout ends
    // the GET after the head has arrived.
    RawTcpServer raw(RawTcpServer::Behaviour::HeadThenStall, RawTcpServer::stalled_head("{"));
    httplib::Client client("127.0.0.1", raw.port());
    client.set_read_timeout(std::chrono::milliseconds(300));
    bool head_seen = false;
    auto response = client.Get(
        "/",
        [&](const httplib::Response& head) {
            head_seen = head.status == 200;
            return true;
        },
        [](const char*, size_t) { return true; });
    EXPECT_TRUE(head_seen);
    EXPECT_FALSE(response);  // the body never completes
    // Only the single client connection was accepted.
    EXPECT_EQ(raw.connection_count(), 1u);
}

TEST(RawTcpServer, SpeaksTlsWhenGivenACertificate) {
    TempDir dir;
    auto ca = TestCa::create(dir.path());
    RawTcpServer raw(RawTcpServer::Behaviour::ReplyAndClose,
                     "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", ca.leaf());
    EXPECT_EQ(raw.base_url(), "https://127.0.0.1:" + std::to_string(raw.port()) + "/");
    httplib::SSLClient client("127.0.0.1", raw.port());
    client.set_ca_cert_path(ca.ca_file().c_str());
    client.enable_server_certificate_verification(true);
    auto response = client.Get("/");
    ASSERT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response->status, 204);
}

TEST(RefusedPort, RefusesConnections) {
    RefusedPort refused;
    httplib::Client client("127.0.0.1", refused.port());
    auto response = client.Get("/");
    // The port is bound but not listening, so the connect itself is refused and httplib reports a
    // Connection error.
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), httplib::Error::Connection);
}

}  // namespace
}  // namespace tavo::test
