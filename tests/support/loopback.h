#pragma once

// Socket helpers shared by the loopback servers of the tests.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavo::test {

// A TCP socket bound to 127.0.0.1 on a port the kernel picks (not listening yet).
int bind_loopback();
// The local port of a bound IPv4 socket.
int bound_port(int fd);

// A listener on 127.0.0.1 with its own accept thread; each connection is
// served by `serve` on a thread of its own. Servers wait on wake_fd()
// besides their sockets, so that stopping never waits for a quiet peer.
class LoopbackListener {
public:
    // `accept_flags` are added to SOCK_CLOEXEC for accept4().
    explicit LoopbackListener(std::function<void(int fd)> serve, int accept_flags = 0);
    ~LoopbackListener();  // wakes every wait, joins every thread, closes every descriptor
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return m_port; }
    // Readable once the listener stops.
    int wake_fd() const { return m_wake_pipe[0]; }
    bool stopping() const { return m_stopping; }
    std::size_t connection_count() const { return m_connections; }
    // Another descriptor of a connection (an upstream socket), closed with the others.
    void keep(int fd);

private:
    void accept_loop();

    std::function<void(int)> m_serve;
    int m_accept_flags;
    int m_listener = -1;
    int m_port = -1;
    int m_wake_pipe[2] = {-1, -1};
    std::atomic<bool> m_stopping{false};
    std::atomic<std::size_t> m_connections{0};
    std::thread m_accept_thread;
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    std::vector<int> m_fds;
};

}  // namespace tavo::test
