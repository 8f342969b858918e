/*
 * Loopback socket helpers and LoopbackListener. The listener's constructor creates a wake pipe,
 * binds and listens, then starts accept_loop(), which spawns a thread per connection to run
 * m_serve and records each descriptor. The destructor sets m_stopping, writes one byte to the wake
 * pipe, joins the accept thread and then every connection thread, and only then closes every
 * descriptor.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tavo::test {

int bound_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    // The address is read as IPv4, so this fits sockets from bind_loopback().
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
    }
    return ntohs(address.sin_port);
}

// A TCP socket bound to 127.0.0.1 on a port the kernel picks.
int bind_loopback() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port; bound_port() reads back which one it picked.
    address.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        int error = errno;
        close(fd);
        throw std::runtime_error(std::string("bind: ") + std::strerror(error));
    }
    return fd;
}

LoopbackListener::LoopbackListener(std::function<void(int)> serve, int accept_flags)
    : m_serve(std::move(serve)), m_accept_flags(accept_flags) {
    if (pipe2(m_wake_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    m_listener = bind_loopback();
    if (listen(m_listener, 64) != 0)
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    m_port = bound_port(m_listener);
    m_accept_thread = std::thread([this] { accept_loop(); });
}

LoopbackListener::~LoopbackListener() {
    // The flag is set before the wake byte, so every loop that wakes sees it is stopping.
    m_stopping = true;
    // The pipe is never read, so it stays readable and wakes every poll().
    [[maybe_unused]] auto written = write(m_wake_pipe[1], "x", 1);
    // The accept thread is joined before the swap, so no new connection thread can be added after
    // it.
    if (m_accept_thread.joinable())
        m_accept_thread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        threads.swap(m_threads);
    }
    for (auto& thread : threads)
        thread.join();
    // Descriptors close only after every thread has joined, so no serve thread works on a closed
    // or reused number.
    for (int fd : m_fds)
        close(fd);
    close(m_listener);
    close(m_wake_pipe[0]);
    close(m_wake_pipe[1]);
}

void LoopbackListener::keep(int fd) {
    std::lock_guard lock(m_mutex);
    m_fds.push_back(fd);
}

void LoopbackListener::accept_loop() {
    while (!m_stopping) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0 || m_stopping)
            return;
        // A failed accept is skipped and the loop polls again.
        const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | m_accept_flags);
        if (fd < 0)
            continue;
        ++m_connections;
        // The descriptor and its thread are recorded under the lock that keep() and the destructor
        // also take.
        std::lock_guard lock(m_mutex);
        m_fds.push_back(fd);
        m_threads.emplace_back([this, fd] { m_serve(fd); });
    }
}

}  // namespace tavo::test
