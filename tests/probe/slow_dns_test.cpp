// Name servers that never answer: the probe still ends at its time limit.
// The test runs in a private mount namespace (it needs root) where
// /etc/resolv.conf names silent loopback name servers and /etc/hosts names
// one test host, so nothing outside this process sees either file.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "probe/probe.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The exact text the probe returns when its time limit ends it; each case compares it byte for
// byte.
const std::string TIMED_OUT =
    "Le serveur n’a pas répondu à temps. Vérifiez votre connexion Internet.";
// Names only the private /etc/hosts knows, or that go to the silent servers.
const std::string KNOWN_HOST = "tavo-known.test";
// Absent from the private hosts file, so with "hosts: files dns" its lookup goes on to the silent
// servers and can only end by time limit.
const std::string SILENT_HOST = "tavo-silent.test";

// A UDP socket on 127.x.y.z:53 that reads every query and answers none.
class SilentNameServer {
public:
    // A failure of socket or bind is recorded in m_error instead of thrown, and then no thread
    // starts; port 53 is below 1024, so binding it needs the root privilege that SetUpTestSuite
    // checks first.
    explicit SilentNameServer(const std::string& address) : m_address(address) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(53);
        inet_pton(AF_INET, address.c_str(), &where.sin_addr);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0)
            m_error = std::strerror(errno);
        else
            m_thread = std::thread([this] { drain(); });
    }
    // m_stopping is set before the join; drain sees it within one 50 ms poll, so the join waits at
    // most about that long.
    ~SilentNameServer() {
        m_stopping = true;
        if (m_thread.joinable())
            m_thread.join();
        close(m_fd);
    }
    const std::string& error() const { return m_error; }
    std::size_t queries() const { return m_queries; }

private:
    void drain() {
        char buffer[2048];
        while (!m_stopping) {
            // The 50 ms timeout keeps the loop from blocking in recv forever, so the stop flag is
            // checked regularly.
            pollfd ready{m_fd, POLLIN, 0};
            // Each query is read and counted, and never answered.
            if (poll(&ready, 1, 50) > 0 && recv(m_fd, buffer, sizeof(buffer), 0) > 0)
                ++m_queries;
        }
    }

    std::string m_address;
    int m_fd = -1;
    std::string m_error;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    // Atomic because drain increments it on its own thread while the test thread reads it through
    // queries().
    std::atomic<std::size_t> m_queries{0};
};

// Replaces a system file by `content` in this process's mount namespace.
std::string bind_private(const test::TempDir& dir, const std::string& name,
                         const std::string& target, const std::string& content) {
    const auto path = dir.path() / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before it is mounted.
    std::ofstream(path) << content;
    // The bind mount makes target show the new file only within this process's mount namespace;
    // the empty string returned on success is what the caller tests for.
    if (mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return "cannot bind " + target + ": " + std::strerror(errno);
    return {};
}

class SlowDnsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // unshare() refuses a shared file-system context, so this runs
        // before any thread exists.
        if (geteuid() != 0) {
            s_skip = "needs root for a private mount namespace";
            return;
        }
        // Making every mount below "/" private keeps the bind mounts made later from propagating
        // back to the namespace the process came from.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            s_skip = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        s_dir = new test::TempDir("tavo-slow-dns");
        // Three dead name servers, as on the networks this is about; loopback
        // addresses drawn at random so parallel runs do not meet.
        std::mt19937 random(std::random_device{}());
        std::string resolv_conf;
        for (int i = 0; i < 3; ++i) {
            const std::string address = "127." + std::to_string(100 + random() % 100) + "." +
                                        std::to_string(random() % 250) + "." +
                                        std::to_string(1 + random() % 250);
            // The server is stored before its error is checked, so TearDownTestSuite deletes even
            // the one that failed.
            s_servers.push_back(new SilentNameServer(address));
            if (!s_servers.back()->error().empty()) {
                s_skip = "cannot listen on " + address + ":53: " + s_servers.back()->error();
                return;
            }
            resolv_conf += "nameserver " + address + "\n";
        }
        // The braced list evaluates left to right, so all three binds are attempted before the
        // loop looks at them, and the first non-empty error becomes the skip reason.
        for (const auto& error :
             {bind_private(*s_dir, "resolv.conf", "/etc/resolv.conf", resolv_conf),
              bind_private(*s_dir, "hosts", "/etc/hosts",
                           "127.0.0.1 localhost " + KNOWN_HOST + "\n"),
              bind_private(*s_dir, "nsswitch.conf", "/etc/nsswitch.conf", "hosts: files dns\n")}) {
            if (!error.empty()) {
                s_skip = error;
                return;
            }
        }
        // The CA is created only when everything before it worked; options() dereferences s_ca and
        // runs only in tests that SetUp has not skipped.
        s_ca = new test::TestCa(test::TestCa::create(s_dir->path()));
    }
    // Deleting a null pointer does nothing, so teardown works after any early return from setup;
    // deleting a server joins its thread.
    static void TearDownTestSuite() {
        for (auto* server : s_servers)
            delete server;
        s_servers.clear();
        delete s_ca;
        delete s_dir;
    }
    void SetUp() override {
        if (!s_skip.empty())
            GTEST_SKIP() << s_skip;
    }

    // A nullopt proxy is passed on as is, leaving the proxy decision to the probe itself.
    ProbeOptions options(std::optional<std::string> proxy = std::nullopt) const {
        return {s_ca->ca_file().string(), std::move(proxy)};
    }

    // Summed over all three servers, since the resolver may send a query to any of them.
    static std::size_t queries() {
        std::size_t total = 0;
        for (const auto* server : s_servers)
            total += server->queries();
        return total;
    }

    static inline std::string s_skip;
    static inline test::TempDir* s_dir = nullptr;
    static inline test::TestCa* s_ca = nullptr;
    static inline std::vector<SilentNameServer*> s_servers;
};

TEST_F(SlowDnsTest, AProbeEndsAtItsLimitWhateverTheNameServersDo) {
    struct Case {
        std::string name;
        std::string address;
        std::optional<std::string> proxy;
        std::chrono::seconds limit;
    };
    // The proxy case gives a host that the hosts file resolves, but a proxy whose name only the
    // silent servers could answer, so the wait is on the proxy's name.
    const std::vector<Case> cases = {
        {"1 s", "https://" + SILENT_HOST + "/", "direct://", 1s},
        {"2 s", "https://" + SILENT_HOST + ":8443/", "direct://", 2s},
        {"5 s", "https://" + SILENT_HOST + "/", "direct://", 5s},
        {"a proxy named by a silent name server", "https://" + KNOWN_HOST + "/",
         "http://tavo-proxy.test:3128", 2s},
        {"the system's own proxy decision", "https://" + SILENT_HOST + "/", std::nullopt, 2s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sampled before each case, so the check at the end sees only this case's queries.
        const auto asked = queries();
        const auto before = Clock::now();
        const auto result = probe_address(*Url::parse(c.address), c.limit, options(c.proxy));
        const auto elapsed = Clock::now() - before;
        EXPECT_EQ(result.message, TIMED_OUT);
        // A timed-out probe reports no latency.
        EXPECT_EQ(result.latency_ms, 0u);
        EXPECT_GE(elapsed, c.limit);
        // The probe must end no earlier than its limit and at most 200 ms after it.
        EXPECT_LE(elapsed, c.limit + 200ms);
        // The name did go to the silent servers: the limit, not a quick
        // failure, ended the probe.
        EXPECT_GT(queries(), asked);
    }
}

TEST_F(SlowDnsTest, ANameResolvedAheadIsStillTheNameTheCertificateIsCheckedFor) {
    // This certificate names KNOWN_HOST, which the private hosts file resolves to 127.0.0.1.
    test::HttpsServer right(s_ca->issue("known", {KNOWN_HOST}));
    test::HttpsServer wrong(s_ca->leaf());  // names 127.0.0.1 and localhost only
    // Both servers get the same handler, so only the certificate differs between them.
    for (auto* server : {&right, &wrong}) {
        server->server().Get("/mobile/setup/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"service":"tavo-web","reachable":true,"backend_reachable":true})",
                            "application/json");
        });
        server->start();
    }
    const auto ok = probe_address(
        *Url::parse("https://" + KNOWN_HOST + ":" + std::to_string(right.port()) + "/"), 5s,
        options());
    EXPECT_TRUE(ok.backend_ok) << ok.message;
    const auto refused = probe_address(
        *Url::parse("https://" + KNOWN_HOST + ":" + std::to_string(wrong.port()) + "/"), 5s,
        options());
    // The message for a server whose certificate does not name the host.
    EXPECT_EQ(refused.message,
              "Serveur injoignable. Vérifiez l’adresse et votre connexion Internet.");
    // No request reaches the handler: the TLS handshake fails before any HTTP is sent.
    EXPECT_EQ(wrong.request_count(), 0u);
}

}  // namespace
}  // namespace tavo
