#pragma once

// A loopback HTTP proxy that only tunnels (the CONNECT method), as the
// proxies of institutions do for HTTPS: it resolves the requested name
// itself, answers 502 when it cannot reach it, 407 without the expected
// credentials, and otherwise relays bytes both ways until one side closes.
//
//     tavo::test::ConnectProxy proxy;
//     ... proxy.url() == "http://127.0.0.1:PORT" ...

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavo::test {

struct ConnectProxyOptions {
    // "user:password": the Basic credentials a client must send in
    // Proxy-Authorization; empty for a proxy that asks for none.
    std::string credentials;
};

class ConnectProxy {
public:
    explicit ConnectProxy(ConnectProxyOptions options = {});
    ~ConnectProxy();  // closes the listener and every tunnel, joins
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:PORT"
    std::string url() const;
    // The "host:port" of every CONNECT request received, in order.
    std::vector<std::string> targets() const;

private:
    void accept_loop();
    void serve(int fd);

    ConnectProxyOptions m_options;
    int m_listener = -1;
    int m_port = -1;
    int m_wake_pipe[2] = {-1, -1};
    std::atomic<bool> m_stopping{false};
    std::thread m_accept_thread;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    std::vector<int> m_fds;
    std::vector<std::string> m_targets;
};

}  // namespace tavo::test
