/*
 * Exercises http_get against local servers: HTTPS servers with httplib route handlers, and raw TCP
 * servers with scripted behaviour. Every certificate comes from a TestCa made per test in a fresh
 * temporary directory. The HttpTest fixture's options() supplies a test user agent, a total time
 * limit and that CA as an extra trust anchor, and each test adjusts these. Successful calls are
 * checked for status, reason, headers, body and timestamps, and failures for their HttpFailureKind
 * and description. The tests cover header replacement, a proxy, redirects, trust anchors, failure
 * classes, time and size limits, body sinks and concurrent calls.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http/http.h"
#include "support/connect_proxy.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tavo {
namespace {

// A name under .invalid whose first label is longer than DNS allows: the
// resolver fails at once without sending a query, so the test stays on this machine.
const std::string UNRESOLVABLE = "https://" + std::string(64, 'u') + ".invalid/";

using namespace std::chrono_literals;
using test::CertFiles;
using test::HttpsServer;
using test::RawTcpServer;
using test::TempDir;
using test::TestCa;

// Names compare case-insensitively and the first match wins, so "x-probe" finds "X-Probe". An
// absent header yields an empty string, which the tests use to assert absence.
std::string header_value(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return value;
        }
    }
    return {};
}

class HttpTest : public ::testing::Test {
protected:
    HttpOptions options(std::chrono::milliseconds limit = 10s) const {
        HttpOptions options;
        options.user_agent = "TAVO-Test-Agent/2.0";
        options.total_timeout = limit;
        options.extra_ca_file = m_ca.ca_file().string();
        return options;
    }

    TempDir m_dir;
    // Declared after m_dir, so it is initialised once the directory exists. gtest builds a new
    // fixture for each test, so each test gets its own CA.
    TestCa m_ca = TestCa::create(m_dir.path());
};

TEST_F(HttpTest, SendsTheGivenHeadersAndReadsTheWholeResponse) {
    HttpsServer https(m_ca.leaf());
    // The handler runs on the server's thread, so the captured strings are written under the mutex
    // and read back under it.
    std::mutex mutex;
    std::size_t accept_count = 0;
    std::string accept, user_agent;
    https.server().Get("/mobile/setup/", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex);
            // Counting the Accept headers, not only reading one, is what shows that no default
            // value was sent alongside.
            accept_count = req.get_header_value_count("Accept");
            accept = req.get_header_value("Accept");
            user_agent = req.get_header_value("User-Agent");
        }
        res.status = 203;
        res.set_header("X-Probe", "yes");
        res.set_content(R"({"service":"tavo-web"})", "application/json");
    });
    https.start();

    const auto before = std::chrono::steady_clock::now();
    auto response =
        http_get(https.base_url() + "mobile/setup/", {{"Accept", "application/json"}}, options());
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->status, 203);
    EXPECT_EQ(response->reason, "Non-Authoritative Information");
    EXPECT_EQ(header_value(response->headers, "x-probe"), "yes");
    EXPECT_EQ(header_value(response->headers, "content-type"), "application/json");
    ASSERT_TRUE(response->body);
    EXPECT_EQ(*response->body, R"({"service":"tavo-web"})");
    EXPECT_GE(response->started, before);
    EXPECT_GE(response->head_received, response->started);
    EXPECT_LE(response->head_received, std::chrono::steady_clock::now());

    std::lock_guard lock(mutex);
    // Our Accept replaces the client's default one instead of joining it.
    EXPECT_EQ(accept_count, 1u);
    EXPECT_EQ(accept, "application/json");
    EXPECT_EQ(user_agent, "TAVO-Test-Agent/2.0");
}

// Through a tunnel, the status, the time of the head and the body size are
// the server's: the proxy's "200 Connection established" counts for none.
TEST_F(HttpTest, ThroughAProxyTheHeadAndBodyAreTheServers) {
    HttpsServer https(m_ca.leaf());
    https.server().Get("/manifest", [](const httplib::Request&, httplib::Response& res) {
        // The delay falls after the request has come through the proxy's tunnel, so head_received
        // - started reaching 300 ms shows the head time is the server's.
        std::this_thread::sleep_for(300ms);
        res.status = 503;
        res.set_content(std::string(100, 'x'), "text/plain");
    });
    https.start();
    test::ConnectProxy proxy;
    // The body is exactly 100 bytes. A cap of 100 keeps it, while 99 is one short and must leave
    // body absent with a body_failure; in both cases status and reason stay the server's 503.
    for (const std::size_t cap : {std::size_t{100}, std::size_t{99}}) {
        SCOPED_TRACE(cap);
        auto through = options();
        through.proxy = proxy.url();
        through.max_body_bytes = cap;
        auto response = http_get(https.base_url() + "manifest", {}, through);
        ASSERT_TRUE(response) << response.error().description;
        EXPECT_EQ(response->status, 503);
        EXPECT_EQ(response->reason, "Service Unavailable");
        EXPECT_GE(response->head_received - response->started, 300ms);
        EXPECT_EQ(response->body.has_value(), cap == 100) << response->body_failure;
    }
    // The proxy records one target per request, two in all.
    EXPECT_EQ(proxy.targets().size(), 2u);
}

TEST_F(HttpTest, DoesNotFollowRedirects) {
    HttpsServer https(m_ca.leaf());
    https.server().Get("/from", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", https.base_url() + "to");
        res.set_content("<html><body>Moved</body></html>", "text/html");
    });
    https.server().Get("/to", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("followed", "text/plain");
    });
    https.start();

    auto response = http_get(https.base_url() + "from", {}, options());
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->status, 301);
    EXPECT_EQ(header_value(response->headers, "Location"), https.base_url() + "to");
    ASSERT_TRUE(response->body);
    EXPECT_EQ(*response->body, "<html><body>Moved</body></html>");
    // A single request on the server shows that /to was never fetched.
    EXPECT_EQ(https.request_count(), 1u);
}

TEST_F(HttpTest, TrustsTheExtraAnchorsOnlyWhenGiven) {
    HttpsServer https(m_ca.leaf());
    https.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
    });
    https.start();

    auto without = options();
    // Without the extra anchor the test CA's leaf is unknown, which must surface as a Connect
    // failure.
    without.extra_ca_file.clear();
    auto refused = http_get(https.base_url(), {}, without);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpFailureKind::Connect) << refused.error().description;

    // Every certificate of the file is an anchor, not only the first.
    TempDir other_dir;
    auto other = TestCa::create(other_dir.path());
    auto bundle = m_dir.path() / "bundle.pem";
    {
        std::ofstream out(bundle);
        // The test CA comes second in the bundle, so success needs the certificate after the first
        // one to be loaded.
        out << std::ifstream(other.ca_file()).rdbuf() << std::ifstream(m_ca.ca_file()).rdbuf();
    }
    auto with_bundle = options();
    with_bundle.extra_ca_file = bundle.string();
    auto response = http_get(https.base_url(), {}, with_bundle);
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->status, 200);
}

TEST_F(HttpTest, AnUnreadableExtraAnchorFileLeavesTheClientUnavailable) {
    auto broken = options();
    broken.extra_ca_file = (m_dir.path() / "missing.pem").string();
    // The missing anchor file must fail the call as ClientUnavailable, not as a Connect failure to
    // port 1.
    auto response = http_get("https://127.0.0.1:1/", {}, broken);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpFailureKind::ClientUnavailable);
}

TEST_F(HttpTest, ClassifiesRequestFailures) {
    test::RefusedPort refused;
    // Each server below drives one failure path: a name mismatch, an unknown issuer, silence
    // before or after the TLS handshake, a close with no reply, non-HTTP bytes, a head cut
    // mid-line and an oversized head.
    HttpsServer wrong_host(m_ca.leaf_for_host("other.example"));
    wrong_host.start();
    HttpsServer untrusted(TestCa::self_signed(m_dir.path()));
    untrusted.start();
    RawTcpServer silent_tcp(RawTcpServer::Behaviour::Silent);
    RawTcpServer silent_tls(RawTcpServer::Behaviour::Silent, {}, m_ca.leaf());
    RawTcpServer no_answer(RawTcpServer::Behaviour::ReplyAndClose, {}, m_ca.leaf());
    RawTcpServer garbage(RawTcpServer::Behaviour::ReplyAndClose, "not http at all\r\n\r\n",
                         m_ca.leaf());
    RawTcpServer partial_head(RawTcpServer::Behaviour::HeadThenStall,
                              "HTTP/1.1 200 OK\r\nContent-Type: text/pl", m_ca.leaf());

    // Filler lines of 112 bytes are added until the head reaches 2 MiB. That takes 18725 lines,
    // 2,097,217 bytes in all, with no blank line to end the head, so the client has to stop on
    // size.
    std::string endless_head = "HTTP/1.1 200 OK\r\n";
    while (endless_head.size() < 2 * 1024 * 1024)
        endless_head += "X-Filler: " + std::string(100, 'f') + "\r\n";
    RawTcpServer huge_head(RawTcpServer::Behaviour::ReplyAndClose, endless_head, m_ca.leaf());

    struct Case {
        std::string name;
        std::string url;
        HttpFailureKind expected;
    };
    const std::string refused_url = "https://127.0.0.1:" + std::to_string(refused.port()) + "/";
    const Case cases[] = {
        {"name that does not resolve", UNRESOLVABLE, HttpFailureKind::Connect},
        {"refused port", refused_url, HttpFailureKind::Connect},
        {"certificate for another host", wrong_host.base_url(), HttpFailureKind::Connect},
        {"self-signed certificate", untrusted.base_url(), HttpFailureKind::Connect},
        {"TCP accepted, handshake never answered",
         "https://127.0.0.1:" + std::to_string(silent_tcp.port()) + "/", HttpFailureKind::TimedOut},
        {"TLS accepted, request never answered", silent_tls.base_url(), HttpFailureKind::TimedOut},
        {"head never completed", partial_head.base_url(), HttpFailureKind::TimedOut},
        {"connection closed without an answer", no_answer.base_url(), HttpFailureKind::Other},
        {"answer that is not HTTP", garbage.base_url(), HttpFailureKind::Other},
        {"a head that never ends", huge_head.base_url(), HttpFailureKind::Other},
        {"scheme the client does not speak", "ftp://127.0.0.1/", HttpFailureKind::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the cases that must time out get a short limit, so a slow
        // handshake on a busy machine cannot turn another failure into a timeout.
        const auto limit = c.expected == HttpFailureKind::TimedOut ? 700ms : 10'000ms;
        auto response = http_get(c.url, {}, options(limit));
        // response->status is only streamed when the assertion fails, that is, when a response
        // exists.
        ASSERT_FALSE(response) << "status " << response->status;
        EXPECT_EQ(response.error().kind, c.expected) << response.error().description;
        EXPECT_FALSE(response.error().description.empty());
    }
}

TEST_F(HttpTest, ATimeLimitAfterTheHeadLeavesTheBodyUnreadable) {
    RawTcpServer stall(RawTcpServer::Behaviour::HeadThenStall,
                       RawTcpServer::stalled_head("{\"service\":"), m_ca.leaf());
    const auto before = std::chrono::steady_clock::now();
    // The 2 s limit covers the whole call. The head with its 200 arrives and then the body stalls,
    // so the call succeeds without a body and lasts at least the 2 s.
    auto response = http_get(stall.base_url(), {}, options(2s));
    const auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->status, 200);
    EXPECT_FALSE(response->body);
    EXPECT_FALSE(response->body_failure.empty());
    // The head came well before the limit cut the body off.
    EXPECT_GT(response->head_received, before);
    EXPECT_LT(response->head_received, after);
    EXPECT_GE(after - before, 2s);
}

TEST_F(HttpTest, InterimResponsesAreSkipped) {
    // A 103 interim head carrying its own Link header precedes the final one. Only the final
    // status, reason and headers may remain, so Link reads as empty.
    RawTcpServer early_hints(RawTcpServer::Behaviour::ReplyAndClose,
                             "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
                             "HTTP/1.1 200 Fine\r\nX-Final: 1\r\nContent-Length: 2\r\n\r\nok");
    auto response = http_get(early_hints.base_url(), {}, options());
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->reason, "Fine");
    EXPECT_EQ(header_value(response->headers, "X-Final"), "1");
    EXPECT_EQ(header_value(response->headers, "Link"), "");
    ASSERT_TRUE(response->body);
    EXPECT_EQ(*response->body, "ok");
}

TEST_F(HttpTest, BodiesOverTheLimitAreNotRead) {
    HttpsServer https(m_ca.leaf());
    https.server().Get(R"(/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::string(std::stoul(req.matches[1].str()), 'x'), "text/plain");
    });
    https.start();
    auto limited = options();
    // 64 KiB is 65536 bytes. A body of exactly that size is kept, 65537 is refused with the limit
    // named in body_failure, and a 0-byte body stays present but empty.
    limited.max_body_bytes = 64 * 1024;

    auto exact = http_get(https.base_url() + "65536", {}, limited);
    ASSERT_TRUE(exact);
    ASSERT_TRUE(exact->body);
    EXPECT_EQ(exact->body->size(), 65536u);

    auto over = http_get(https.base_url() + "65537", {}, limited);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 200);
    EXPECT_FALSE(over->body);
    EXPECT_NE(over->body_failure.find("65536"), std::string::npos) << over->body_failure;

    auto empty = http_get(https.base_url() + "0", {}, limited);
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->body);
    EXPECT_EQ(*empty->body, "");
}

TEST_F(HttpTest, ASinkReceivesTheBodyAndMayStopIt) {
    HttpsServer https(m_ca.leaf());
    const std::string big(3 * 1024 * 1024, 'y');
    https.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(big, "application/octet-stream");
    });
    https.start();

    std::size_t received = 0;
    // With a sink, all 3 MiB (3,145,728 bytes) go to the callback and body is present but empty. A
    // sink that returns false, here once 100,000 bytes have arrived, stops the transfer and leaves
    // body absent, while the call itself still succeeds.
    auto streamed = http_get(https.base_url() + "big", {}, options(), [&](std::string_view chunk) {
        received += chunk.size();
        return true;
    });
    ASSERT_TRUE(streamed);
    ASSERT_TRUE(streamed->body);
    EXPECT_TRUE(streamed->body->empty());
    EXPECT_EQ(received, big.size());

    received = 0;
    auto stopped = http_get(https.base_url() + "big", {}, options(), [&](std::string_view chunk) {
        received += chunk.size();
        return received < 100'000;
    });
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->body);
    EXPECT_LT(received, big.size());
}

TEST_F(HttpTest, ConcurrentRequestsAreIndependent) {
    HttpsServer https(m_ca.leaf());
    https.server().Get(R"(/echo/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.matches[1].str(), "text/plain");
    });
    https.start();
    std::vector<std::thread> threads;
    std::vector<std::string> bodies(8);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        // Each thread writes only its own slot, and the joins come before the checks, so bodies
        // needs no lock. Each body must echo its own index, so "echo/5" gives "5".
        threads.emplace_back([&, i] {
            auto response = http_get(https.base_url() + "echo/" + std::to_string(i), {}, options());
            if (response && response->body)
                bodies[i] = *response->body;
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < bodies.size(); ++i)
        EXPECT_EQ(bodies[i], std::to_string(i));
}

}  // namespace
}  // namespace tavo
