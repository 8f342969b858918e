#pragma once

// Loopback HTTPS servers for tests, on cpp-httplib: a real TLS listener on
// 127.0.0.1 (or another loopback address) on a free port, served from a
// background thread. Add handlers through server() before start().
//
//     tavo::test::HttpsServer https(ca.leaf());
//     https.server().Get("/mobile/setup/", [](const auto&, auto& res) {
//         res.set_content(R"({"service":"tavo-web"})", "application/json");
//     });
//     https.start();
//     ... https.base_url() == "https://127.0.0.1:PORT/" ...
//
// RawTcpServer covers what a well-behaved HTTP server cannot do: accept and
// never answer, or send a response head and then stall.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/test_ca.h"

namespace tavo::test {

struct HttpsServerOptions {
    std::string host = "127.0.0.1";
    // Connections served at the same time (httplib's thread pool).
    std::size_t threads = 8;
};

class HttpsServer {
public:
    // Binds a free port at once, so port() and base_url() work before start().
    explicit HttpsServer(const CertFiles& certificate, HttpsServerOptions options = {});
    ~HttpsServer();  // stop()
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    httplib::Server& server() { return m_server; }
    // Starts serving and returns once the listener runs.
    void start();
    // Releases every handler blocked in hold(), then stops and joins. Idempotent.
    void stop();

    int port() const { return m_port; }
    // "https://127.0.0.1:PORT/" ("https://[::1]:PORT/" for an IPv6 host).
    std::string base_url() const;

    // For handlers that must stall: blocks until stop() is called or `limit`
    // passes. Returns true when released by stop().
    bool hold(std::chrono::milliseconds limit = std::chrono::minutes(5));
    // Requests served so far (every handled request, whatever its status).
    std::size_t request_count() const { return m_requests.load(); }

private:
    httplib::SSLServer m_server;
    HttpsServerOptions m_options;
    int m_port = -1;
    std::thread m_thread;
    std::atomic<std::size_t> m_requests{0};
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_stopping = false;
    bool m_started = false;
};

// A TCP listener on 127.0.0.1 with its own accept thread, optionally
// speaking TLS with the given certificate; each connection is served on a
// thread of its own.
class RawTcpServer {
public:
    enum class Behaviour {
        // Accept, complete the TLS handshake if any, read whatever arrives,
        // never write: the request never gets an answer. (Without TLS, a TLS
        // client's handshake itself never gets an answer.)
        Silent,
        // Read the request head, send `reply` (a response head, possibly with
        // the start of a body), then keep the connection open without a byte more.
        HeadThenStall,
        // Read the request head, send `reply` (possibly nothing), then close.
        ReplyAndClose,
    };

    explicit RawTcpServer(Behaviour behaviour, std::string reply = {},
                          std::optional<CertFiles> tls = std::nullopt);
    ~RawTcpServer();  // closes the listener and every connection, joins
    RawTcpServer(const RawTcpServer&) = delete;
    RawTcpServer& operator=(const RawTcpServer&) = delete;

    int port() const { return m_listener->port(); }
    // "https://127.0.0.1:PORT/" with TLS, "http://127.0.0.1:PORT/" without.
    std::string base_url() const;
    std::size_t connection_count() const { return m_listener->connection_count(); }

    // A response head for HeadThenStall: status 200 and a Content-Length
    // larger than what follows, so the body never completes.
    static std::string stalled_head(std::string_view body_start = "{\"service\":");

private:
    void serve(int fd);

    Behaviour m_behaviour;
    std::string m_reply;
    SSL_CTX* m_tls = nullptr;
    std::unique_ptr<LoopbackListener> m_listener;  // last: its threads use the members above
};

// A loopback port that refuses connections (bound, never listened on), kept
// reserved while the object lives so no other test takes it.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = -1;
};

}  // namespace tavo::test
