#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tasks.h"
#include "probe/probe.h"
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
using test::HttpsServer;
using test::RawTcpServer;

const std::string GOOD = R"({"service":"tavo-web","reachable":true,"backend_reachable":true})";
const std::string NO_DISCOVERY =
    "Ce serveur répond mais ne fournit pas la découverte TAVO. Vérifiez l’adresse.";
const std::string NOT_TAVO = "Ce serveur n’est pas un Web TAVO.";
const std::string BACKEND_DOWN =
    "Le Web TAVO répond, mais son service de données (Backend) est indisponible. Réessayez plus "
    "tard ou travaillez hors connexion.";
const std::string TIMED_OUT =
    "Le serveur n’a pas répondu à temps. Vérifiez votre connexion Internet.";
const std::string UNREACHABLE =
    "Serveur injoignable. Vérifiez l’adresse et votre connexion Internet.";
const std::string OTHER_FAILURE = "Échec de la connexion sécurisée au serveur.";
const std::string UNAVAILABLE = "Test réseau indisponible sur ce poste.";
const std::string VERIFIED = "Connexion vérifiée en {} ms.";

// What one probe faces: a server of some kind (kept alive for the probe) and
// the address to give the probe.
struct Target {
    std::unique_ptr<HttpsServer> https;
    std::unique_ptr<RawTcpServer> raw;
    std::unique_ptr<test::RefusedPort> refused;
    std::string address;
};

// What the discovery handler saw of the request.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> paths;
    std::string accept;
    std::string user_agent;
};

struct Case {
    std::string name;
    std::function<Target()> target;
    std::string message;  // "{}" stands for the measured latency
    bool address_ok;
    bool web_ok;
    bool backend_ok;
    std::chrono::milliseconds limit = 5s;
    bool use_test_ca = true;
    std::chrono::milliseconds min_latency = 0ms;
};

class ProbeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new test::TempDir("tavo-probe-test");
        s_ca = new test::TestCa(test::TestCa::create(s_dir->path()));
    }
    static void TearDownTestSuite() {
        delete s_ca;
        delete s_dir;
        s_ca = nullptr;
        s_dir = nullptr;
    }

    // A loopback HTTPS server answering the discovery path with `status` and `body`.
    Target answering(int status, std::string body, std::string content_type = "application/json",
                     std::chrono::milliseconds delay = 0ms) {
        Target target;
        target.https = std::make_unique<HttpsServer>(s_ca->leaf());
        target.https->server().Get(
            "/mobile/setup/", [this, status, body, content_type, delay](const httplib::Request& req,
                                                                        httplib::Response& res) {
                {
                    std::lock_guard lock(m_seen.mutex);
                    m_seen.paths.push_back(req.path);
                    m_seen.accept = req.get_header_value("Accept");
                    m_seen.user_agent = req.get_header_value("User-Agent");
                }
                if (delay > 0ms)
                    std::this_thread::sleep_for(delay);
                res.status = status;
                res.set_content(body, content_type);
            });
        target.https->start();
        target.address = target.https->base_url();
        return target;
    }

    Target serving(const test::CertFiles& certificate) {
        Target target;
        target.https = std::make_unique<HttpsServer>(certificate);
        target.https->server().Get("/mobile/setup/",
                                   [](const httplib::Request&, httplib::Response& res) {
                                       res.set_content(GOOD, "application/json");
                                   });
        target.https->start();
        target.address = target.https->base_url();
        return target;
    }

    Target raw(RawTcpServer::Behaviour behaviour, std::string reply, bool tls) {
        Target target;
        std::optional<test::CertFiles> certificate;
        if (tls)
            certificate = s_ca->leaf();
        target.raw = std::make_unique<RawTcpServer>(behaviour, std::move(reply), certificate);
        target.address = "https://127.0.0.1:" + std::to_string(target.raw->port()) + "/";
        return target;
    }

    ProbeOptions trusting_test_ca() const { return {s_ca->ca_file().string(), std::nullopt}; }

    static test::TempDir* s_dir;
    static test::TestCa* s_ca;
    Seen m_seen;
};

test::TempDir* ProbeTest::s_dir = nullptr;
test::TestCa* ProbeTest::s_ca = nullptr;

std::string expand(const std::string& message, std::uint64_t latency_ms) {
    auto at = message.find("{}");
    if (at == std::string::npos)
        return message;
    return message.substr(0, at) + std::to_string(latency_ms) + message.substr(at + 2);
}

void expect_six_members(const Diagnostic& diagnostic) {
    const auto json = nlohmann::ordered_json::parse(diagnostic.to_json());
    ASSERT_TRUE(json.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "address_ok", "web_ok", "backend_ok",
                                              "latency_ms", "message"}));
    EXPECT_EQ(json["url"], diagnostic.url);
    EXPECT_TRUE(json["latency_ms"].is_number_unsigned());
    EXPECT_EQ(json["latency_ms"].get<std::uint64_t>(), diagnostic.latency_ms);
    EXPECT_EQ(json["message"], diagnostic.message);
}

// Every outcome, asked directly and through a loopback CONNECT proxy: the
// proxy's own "200 Connection established" must never pass for the
// server's answer, and its overhead must not change a row.
TEST_F(ProbeTest, EveryOutcomeAgainstRealServersDirectAndThroughAProxy) {
    const std::string two_mib_document =
        R"({"service":"tavo-web","reachable":true,"backend_reachable":true,"pad":")" +
        std::string(2 * 1024 * 1024, 'x') + "\"}";
    const std::string almost_one_mib_document =
        R"({"service":"tavo-web","reachable":true,"backend_reachable":true,"pad":")" +
        std::string(1000 * 1000, 'x') + "\"}";

    const std::vector<Case> cases = {
        {"all good", [&] { return answering(200, GOOD); }, VERIFIED, true, true, true},
        {"the other service name",
         [&] {
             return answering(
                 200, R"({"service":"tavi-web","reachable":true,"backend_reachable":true})");
         },
         VERIFIED, true, true, true},
        {"a document just under the size limit",
         [&] { return answering(200, almost_one_mib_document); }, VERIFIED, true, true, true},
        {"all good after one second",
         [&] { return answering(200, GOOD, "application/json", 1000ms); }, VERIFIED, true, true,
         true, 5s, true, 1000ms},
        {"valid document with 503", [&] { return answering(503, GOOD); }, BACKEND_DOWN, true, true,
         false},
        {"backend false",
         [&] {
             return answering(
                 200, R"({"service":"tavo-web","reachable":true,"backend_reachable":false})");
         },
         BACKEND_DOWN, true, true, false},
        {"backend missing",
         [&] { return answering(200, R"({"service":"tavo-web","reachable":true})"); }, BACKEND_DOWN,
         true, true, false},
        {"reachable false",
         [&] { return answering(200, R"({"service":"tavo-web","reachable":false})"); }, NOT_TAVO,
         true, false, false},
        {"service in other case",
         [&] {
             return answering(
                 200, R"({"service":"TAVO-web","reachable":true,"backend_reachable":true})");
         },
         NOT_TAVO, true, false, false},
        {"service with a trailing space",
         [&] {
             return answering(
                 200, R"({"service":"tavo-web ","reachable":true,"backend_reachable":true})");
         },
         NOT_TAVO, true, false, false},
        {"JSON array", [&] { return answering(200, "[1,2]"); }, NOT_TAVO, true, false, false},
        {"JSON string", [&] { return answering(200, R"("tavo-web")"); }, NOT_TAVO, true, false,
         false},
        {"HTML page",
         [&] { return answering(200, "<!doctype html><title>Accueil</title>", "text/html"); },
         NO_DISCOVERY, true, false, false},
        {"not found", [&] { return answering(404, "", "text/plain"); }, NO_DISCOVERY, true, false,
         false},
        {"the document, a NUL byte and garbage",
         [&] { return answering(200, GOOD + std::string("\0<html>garbage", 14)); }, NO_DISCOVERY,
         true, false, false},
        {"the document after a byte-order mark",
         [&] { return answering(200, "\xEF\xBB\xBF" + GOOD); }, NO_DISCOVERY, true, false, false},
        {"a 2 MiB body", [&] { return answering(200, two_mib_document); }, NO_DISCOVERY, true,
         false, false},
        {"head, then the body stalls",
         [&] {
             return raw(RawTcpServer::Behaviour::HeadThenStall,
                        RawTcpServer::stalled_head(R"({"service":"tavo-web",)"), true);
         },
         NO_DISCOVERY, true, false, false, 2s},
        {"a name that does not resolve",
         [] {
             return Target{nullptr, nullptr, nullptr, UNRESOLVABLE};
         },
         UNREACHABLE, true, false, false},
        {"a refused port",
         [] {
             Target target;
             target.refused = std::make_unique<test::RefusedPort>();
             target.address = "https://127.0.0.1:" + std::to_string(target.refused->port()) + "/";
             return target;
         },
         UNREACHABLE, true, false, false},
        {"a certificate for another host name",
         [&] { return serving(s_ca->leaf_for_host("elsewhere.example")); }, UNREACHABLE, true,
         false, false},
        {"a self-signed certificate",
         [&] { return serving(test::TestCa::self_signed(s_dir->path())); }, UNREACHABLE, true,
         false, false},
        {"a certificate the system does not trust", [&] { return serving(s_ca->leaf()); },
         UNREACHABLE, true, false, false, 5s,
         /*use_test_ca=*/false},
        {"accepts and never answers",
         [&] { return raw(RawTcpServer::Behaviour::Silent, "", true); }, TIMED_OUT, true, false,
         false, 1s},
        {"accepts and never starts TLS",
         [&] { return raw(RawTcpServer::Behaviour::Silent, "", false); }, TIMED_OUT, true, false,
         false, 1s},
        {"closes without an answer",
         [&] { return raw(RawTcpServer::Behaviour::ReplyAndClose, "", true); }, OTHER_FAILURE, true,
         false, false},
        {"answers something that is not HTTP",
         [&] { return raw(RawTcpServer::Behaviour::ReplyAndClose, "SSH-2.0-x\r\n\r\n", true); },
         OTHER_FAILURE, true, false, false},
    };

    test::ConnectProxy proxy;
    const std::vector<std::optional<std::string>> routes = {std::nullopt, proxy.url()};
    for (const auto& route : routes)
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (route ? " through the proxy" : " directly"));
            Target target = c.target();
            auto address = Url::parse(target.address);
            ASSERT_TRUE(address);
            auto options = c.use_test_ca ? trusting_test_ca() : ProbeOptions{};
            options.proxy = route;

            const auto before = std::chrono::steady_clock::now();
            const Diagnostic result = probe_address(*address, c.limit, options);
            const auto elapsed = std::chrono::steady_clock::now() - before;

            EXPECT_EQ(result.url, target.address);
            EXPECT_EQ(result.address_ok, c.address_ok);
            EXPECT_EQ(result.web_ok, c.web_ok);
            EXPECT_EQ(result.backend_ok, c.backend_ok);
            EXPECT_EQ(result.message, expand(c.message, result.latency_ms));
            const bool responded =
                c.message != TIMED_OUT && c.message != UNREACHABLE && c.message != OTHER_FAILURE;
            if (!responded) {
                EXPECT_EQ(result.latency_ms, 0u);
            }
            // The latency is the head's: a stalled body does not stretch it to the limit.
            EXPECT_LT(std::chrono::milliseconds(result.latency_ms), c.limit);
            EXPECT_GE(std::chrono::milliseconds(result.latency_ms), c.min_latency);
            EXPECT_LT(elapsed, c.limit + 5s);
            expect_six_members(result);
        }
}

TEST_F(ProbeTest, AProxyThatDoesNotOpenTheTunnelLeavesTheServerUnreached) {
    Target good = answering(200, GOOD);
    test::ConnectProxy open_proxy;
    test::ConnectProxy guarded({"agent:s3cret"});
    test::RefusedPort no_proxy;
    const std::string refused_proxy = "http://127.0.0.1:" + std::to_string(no_proxy.port());
    const std::string with_credentials =
        "http://agent:s3cret@127.0.0.1:" + std::to_string(guarded.port());
    struct ProxyCase {
        std::string name;
        std::string proxy;
        std::string address;
        std::string message;
    };
    const std::vector<ProxyCase> cases = {
        {"needs authentication (407)", guarded.url(), good.address, UNREACHABLE},
        {"with its credentials", with_credentials, good.address, VERIFIED},
        {"refuses connections", refused_proxy, good.address, UNREACHABLE},
        {"cannot resolve the name (502)", open_proxy.url(), UNRESOLVABLE, UNREACHABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = trusting_test_ca();
        options.proxy = c.proxy;
        const auto result = probe_address(*Url::parse(c.address), 5s, options);
        EXPECT_EQ(result.message, expand(c.message, result.latency_ms));
        EXPECT_TRUE(result.address_ok);
        if (c.message == UNREACHABLE) {
            EXPECT_EQ(result.latency_ms, 0u);
            EXPECT_FALSE(result.web_ok);
        }
    }
    EXPECT_FALSE(guarded.targets().empty());
    EXPECT_EQ(open_proxy.targets(),
              std::vector<std::string>{UNRESOLVABLE.substr(8, UNRESOLVABLE.size() - 9) + ":443"});
}

TEST_F(ProbeTest, SendsOneDiscoveryRequestWithItsHeaders) {
    Target target = answering(200, GOOD);
    const auto result = probe_address(*Url::parse(target.address), 5s, trusting_test_ca());
    EXPECT_TRUE(result.backend_ok) << result.message;
    std::lock_guard lock(m_seen.mutex);
    EXPECT_EQ(m_seen.paths, std::vector<std::string>{"/mobile/setup/"});
    EXPECT_EQ(m_seen.accept, "application/json");
    EXPECT_EQ(m_seen.user_agent, "TAVO-Lorvak-Desktop/1.0.0");
}

TEST_F(ProbeTest, DoesNotFollowARedirect) {
    Target target;
    target.https = std::make_unique<HttpsServer>(s_ca->leaf());
    const std::string elsewhere = target.https->base_url() + "elsewhere/mobile/setup/";
    target.https->server().Get("/mobile/setup/",
                               [&](const httplib::Request&, httplib::Response& res) {
                                   res.status = 301;
                                   res.set_header("Location", elsewhere);
                                   res.set_content("<html><body>Moved</body></html>", "text/html");
                               });
    target.https->server().Get("/elsewhere/mobile/setup/",
                               [](const httplib::Request&, httplib::Response& res) {
                                   res.set_content(GOOD, "application/json");
                               });
    target.https->start();
    const auto result =
        probe_address(*Url::parse(target.https->base_url()), 5s, trusting_test_ca());
    EXPECT_EQ(result.message, NO_DISCOVERY);
    EXPECT_FALSE(result.web_ok);
    EXPECT_EQ(target.https->request_count(), 1u);
}

TEST_F(ProbeTest, LatencyIsTheTimeToTheResponseHead) {
    Target target = answering(200, GOOD, "application/json", 150ms);
    const auto result = probe_address(*Url::parse(target.address), 5s, trusting_test_ca());
    EXPECT_TRUE(result.backend_ok) << result.message;
    EXPECT_GE(result.latency_ms, 150u);
    EXPECT_LT(result.latency_ms, 5000u);
    EXPECT_EQ(result.message,
              "Connexion vérifiée en " + std::to_string(result.latency_ms) + " ms.");
}

TEST_F(ProbeTest, AClientThatCannotBeSetUpIsReportedAsSuch) {
    Target target = answering(200, GOOD);
    const auto result = probe_address(*Url::parse(target.address), 5s,
                                      ProbeOptions{(s_dir->path() / "no-such-ca.pem").string()});
    EXPECT_EQ(result, Diagnostic::failure(target.address, UNAVAILABLE));
}

TEST_F(ProbeTest, AnAddressThatCannotTakeTheDiscoveryPath) {
    // Only an address with an opaque path cannot have "mobile/setup/" resolved against it.
    const auto address = Url::parse("mailto:tavo@example.org");
    ASSERT_TRUE(address);
    const auto result = probe_address(*address, 5s);
    EXPECT_EQ(result, Diagnostic::failure("mailto:tavo@example.org", "Adresse invalide."));
    expect_six_members(result);
}

TEST_F(ProbeTest, ConcurrentProbesAreIndependent) {
    Target good = answering(200, GOOD);
    Target down = answering(503, GOOD);
    Target silent = raw(RawTcpServer::Behaviour::Silent, "", true);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {good.address, ""}, {down.address, BACKEND_DOWN}, {silent.address, TIMED_OUT}};
    TaskPool pool;
    std::mutex mutex;
    std::vector<Diagnostic> results(9);
    for (std::size_t i = 0; i < results.size(); ++i) {
        pool.post([&, i] {
            const auto limit = i % 3 == 2 ? 1500ms : 10'000ms;
            auto diagnostic =
                probe_address(*Url::parse(expected[i % 3].first), limit, trusting_test_ca());
            std::lock_guard lock(mutex);
            results[i] = std::move(diagnostic);
        });
    }
    pool.wait_idle();
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].url, expected[i % 3].first);
        if (i % 3 == 0) {
            EXPECT_TRUE(results[i].backend_ok) << results[i].message;
        } else {
            EXPECT_EQ(results[i].message, expected[i % 3].second);
        }
    }
}

}  // namespace
}  // namespace tavo
