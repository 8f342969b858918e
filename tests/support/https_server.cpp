#include "support/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tavo::test {
namespace {

int bound_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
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
    address.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        int error = errno;
        close(fd);
        throw std::runtime_error(std::string("bind: ") + std::strerror(error));
    }
    return fd;
}

}  // namespace

HttpsServer::HttpsServer(const CertFiles& certificate, HttpsServerOptions options)
    : m_server(certificate.cert_file.c_str(), certificate.key_file.c_str()),
      m_options(std::move(options)) {
    if (!m_server.is_valid()) {
        throw std::runtime_error("cannot load the server certificate " +
                                 certificate.cert_file.string());
    }
    const std::size_t threads = m_options.threads == 0 ? 1 : m_options.threads;
    m_server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // Clients open one connection per request; idle connections should not
    // keep stop() waiting.
    m_server.set_keep_alive_timeout(1);
    m_server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
        ++m_requests;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    m_port = m_server.bind_to_any_port(m_options.host);
    if (m_port <= 0)
        throw std::runtime_error("cannot bind a port on " + m_options.host);
}

HttpsServer::~HttpsServer() {
    stop();
}

void HttpsServer::start() {
    if (m_started)
        return;
    m_started = true;
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_server.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the test HTTPS server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void HttpsServer::stop() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_stopping = true;
    }
    m_released.notify_all();
    m_server.stop();
    if (m_thread.joinable())
        m_thread.join();
}

std::string HttpsServer::base_url() const {
    const bool ipv6 = m_options.host.find(':') != std::string::npos;
    const std::string host = ipv6 ? "[" + m_options.host + "]" : m_options.host;
    return "https://" + host + ":" + std::to_string(m_port) + "/";
}

bool HttpsServer::hold(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_released.wait_for(lock, limit, [this] { return m_stopping; });
}

RawTcpServer::RawTcpServer(Behaviour behaviour, std::string head)
    : m_behaviour(behaviour), m_head(std::move(head)) {
    if (pipe2(m_wake_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    m_listener = bind_loopback();
    if (listen(m_listener, 64) != 0) {
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    }
    m_port = bound_port(m_listener);
    m_accept_thread = std::thread([this] { accept_loop(); });
}

RawTcpServer::~RawTcpServer() {
    m_stopping = true;
    // The pipe is never read, so it stays readable and wakes every poll().
    [[maybe_unused]] auto written = write(m_wake_pipe[1], "x", 1);
    if (m_accept_thread.joinable())
        m_accept_thread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        threads.swap(m_threads);
    }
    for (auto& thread : threads)
        thread.join();
    for (int fd : m_fds)
        close(fd);
    close(m_listener);
    close(m_wake_pipe[0]);
    close(m_wake_pipe[1]);
}

std::string RawTcpServer::base_url(std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port) + "/";
}

std::string RawTcpServer::stalled_head(std::string_view body_start) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n" +
           std::string(body_start);
}

void RawTcpServer::accept_loop() {
    while (!m_stopping) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0 || m_stopping)
            return;
        int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_connections;
        std::lock_guard lock(m_mutex);
        m_fds.push_back(fd);
        m_threads.emplace_back([this, fd] { serve(fd); });
    }
}

void RawTcpServer::serve(int fd) {
    std::string received;
    bool answered = false;
    char buffer[4096];
    while (!m_stopping) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        ssize_t count = read(fd, buffer, sizeof(buffer));
        if (count <= 0) {
            // The peer closed: wait for the end without spinning.
            pollfd wake{m_wake_pipe[0], POLLIN, 0};
            poll(&wake, 1, -1);
            return;
        }
        if (m_behaviour == Behaviour::HeadThenStall && !answered) {
            received.append(buffer, static_cast<std::size_t>(count));
            if (received.find("\r\n\r\n") != std::string::npos) {
                answered = true;
                [[maybe_unused]] auto sent = send(fd, m_head.data(), m_head.size(), MSG_NOSIGNAL);
            }
        }
    }
}

RefusedPort::RefusedPort() {
    m_fd = bind_loopback();
    m_port = bound_port(m_fd);
}

RefusedPort::~RefusedPort() {
    close(m_fd);
}

}  // namespace tavo::test
