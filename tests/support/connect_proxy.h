#pragma once

// A loopback HTTP proxy that only tunnels (the CONNECT method), as the
// proxies of institutions do for HTTPS: it resolves the requested name
// itself, answers 502 when it cannot reach it, 407 without the expected
// credentials, and otherwise relays bytes both ways until one side closes.
//
//     tavo::test::ConnectProxy proxy;
//     ... proxy.url() == "http://127.0.0.1:PORT" ...

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback.h"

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

    int port() const { return m_listener->port(); }
    // "http://127.0.0.1:PORT"
    std::string url() const;
    // The "host:port" of every CONNECT request received, in order.
    std::vector<std::string> targets() const;

private:
    void serve(int fd);

    ConnectProxyOptions m_options;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_targets;
    std::unique_ptr<LoopbackListener> m_listener;  // last: its threads use the members above
};

}  // namespace tavo::test
