/*
 * Test servers on loopback. HttpsServer wraps an httplib::SSLServer: the constructor loads the
 * certificate, sizes the thread pool, counts requests in a pre-routing hook and binds a port.
 * start() runs the listen loop on m_thread, and stop() wakes handlers parked in hold() before
 * stopping and joining. RawTcpServer hands each accepted non-blocking socket to serve(), which
 * wraps it in a Connection (plain or TLS from m_tls) and reads or writes as its Behaviour says.
 * Every wait also watches the listener's wake_fd(), so destruction is not held up by a quiet peer.
 * RefusedPort binds a port and never listens on it.
 */
#include "support/https_server.h"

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

namespace tavo::test {

HttpsServer::HttpsServer(const CertFiles& certificate, HttpsServerOptions options)
    : m_server(certificate.cert_file.c_str(), certificate.key_file.c_str()),
      m_options(std::move(options)) {
    if (!m_server.is_valid()) {
        throw std::runtime_error("cannot load the server certificate " +
                                 certificate.cert_file.string());
    }
    // A thread count of 0 is treated as 1.
    const std::size_t threads = m_options.threads == 0 ? 1 : m_options.threads;
    // httplib calls new_task_queue to build its worker queue; the lambda captures the count by
    // value.
    m_server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // Clients open one connection per request; idle connections should not
    // keep stop() waiting.
    m_server.set_keep_alive_timeout(1);
    // Without it, a head and body written apart wait for the client's delayed
    // acknowledgement (40 ms on Linux), which real servers do not make clients pay.
    m_server.set_tcp_nodelay(true);
    // Runs before routing for every request and returns Unhandled so normal routing continues;
    // requests that end in 404 are counted too.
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

// Repeated calls do nothing. The spin polls every millisecond for up to 10 s, until httplib
// reports the listener running.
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
        // The flag is set under the mutex that hold() waits with, so a waiter cannot miss it
        // between checking its predicate and sleeping.
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_stopping = true;
    }
    // Held handlers are woken before the server is stopped and its thread joined, so a handler
    // parked in hold() does not keep the join waiting for its five-minute limit.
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
    // wait_for returns the predicate's value: true once stop() has run (at once if it already
    // has), false when the limit passes first.
    return m_released.wait_for(lock, limit, [this] { return m_stopping; });
}

RawTcpServer::RawTcpServer(Behaviour behaviour, std::string reply, std::optional<CertFiles> tls)
    : m_behaviour(behaviour), m_reply(std::move(reply)) {
    if (tls) {
        // The TLS context exists only when a certificate is given; a null m_tls means plain TCP
        // throughout. On a load failure the context is freed before throwing.
        m_tls = SSL_CTX_new(TLS_server_method());
        if (m_tls == nullptr ||
            SSL_CTX_use_certificate_chain_file(m_tls, tls->cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_tls, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(m_tls);
            throw std::runtime_error("cannot load the certificate " + tls->cert_file.string());
        }
    }
    // SOCK_NONBLOCK keeps reads and writes from blocking outside poll(), which is where the wake
    // descriptor is watched.
    m_listener = std::make_unique<LoopbackListener>([this](int fd) { serve(fd); }, SOCK_NONBLOCK);
}

RawTcpServer::~RawTcpServer() {
    // The listener goes first so every serve thread has joined before the TLS context they use is
    // freed.
    m_listener.reset();
    SSL_CTX_free(m_tls);
}

std::string RawTcpServer::base_url() const {
    return std::string(m_tls != nullptr ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port()) + "/";
}

std::string RawTcpServer::stalled_head(std::string_view body_start) {
    // A Content-Length of 100000 far exceeds what follows; stalled_head("{") sends one body byte
    // out of 100000.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n" +
           std::string(body_start);
}

namespace {

// One connection, plain or TLS. Reads wait in short slices so that the
// server's destructor is never kept waiting by a quiet peer.
class Connection {
public:
    Connection(int fd, SSL_CTX* tls, int wake_fd) : m_fd(fd), m_wake_fd(wake_fd) {
        if (tls != nullptr) {
            m_ssl = SSL_new(tls);
            // The session runs over the non-blocking socket, so SSL calls report WANT_READ or
            // WANT_WRITE instead of blocking.
            SSL_set_fd(m_ssl, fd);
        }
    }
    ~Connection() { SSL_free(m_ssl); }

    // False when the peer went away or the server stops.
    bool handshake() {
        // Without TLS there is nothing to negotiate.
        if (m_ssl == nullptr)
            return true;
        for (;;) {
            int done = SSL_accept(m_ssl);
            if (done == 1)
                return true;
            int error = SSL_get_error(m_ssl, done);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                return false;
            if (!wait_readable())
                return false;
        }
    }

    // Bytes read, or -1 when the peer closed or the server stops.
    long read_some(char* buffer, std::size_t size) {
        for (;;) {
            // Bytes SSL has already decrypted may leave the socket with nothing new, so poll() is
            // skipped while SSL_pending is nonzero.
            if (m_ssl != nullptr && SSL_pending(m_ssl) == 0 && !wait_readable())
                return -1;
            if (m_ssl == nullptr && !wait_readable())
                return -1;
            if (m_ssl != nullptr) {
                int count = SSL_read(m_ssl, buffer, static_cast<int>(size));
                if (count > 0)
                    return count;
                int error = SSL_get_error(m_ssl, count);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                    continue;
                return -1;
            }
            // A read of 0 is end of stream and gives -1; EAGAIN after a wakeup is retried.
            ssize_t count = read(m_fd, buffer, size);
            if (count > 0)
                return count;
            if (count < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            return -1;
        }
    }

    void write_all(const std::string& data) {
        std::size_t offset = 0;
        while (offset < data.size()) {
            const char* start = data.data() + offset;
            const std::size_t left = data.size() - offset;
            if (m_ssl != nullptr) {
                int count = SSL_write(m_ssl, start, static_cast<int>(left));
                if (count > 0) {
                    offset += static_cast<std::size_t>(count);
                    continue;
                }
                int error = SSL_get_error(m_ssl, count);
                if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ)
                    return;
                // SSL may need to read (for example during renegotiation) before it can write, so
                // the wait follows the direction SSL asks for.
                if (!wait_for(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
                    return;
                continue;
            } else {
                ssize_t count = send(m_fd, start, left, MSG_NOSIGNAL);
                if (count > 0) {
                    offset += static_cast<std::size_t>(count);
                    continue;
                }
                if (count < 0 && errno != EAGAIN && errno != EINTR)
                    return;
            }
            // Reached after a plain send made no progress (EAGAIN, EINTR or 0); it waits for room,
            // or gives up if the server stops.
            if (!wait_for(POLLOUT))
                return;
        }
    }

    void close_gracefully() {
        if (m_ssl != nullptr)
            SSL_shutdown(m_ssl);
        shutdown(m_fd, SHUT_RDWR);
    }

    // Blocks until the server stops.
    void wait_for_stop() {
        pollfd wake{m_wake_fd, POLLIN, 0};
        while (poll(&wake, 1, -1) < 0 && errno == EINTR) {
        }
    }

private:
    // True when the socket has data (or EOF); false when the server stops.
    bool wait_readable() { return wait_for(POLLIN); }

    // True when the socket is ready for `events`; false when the server stops.
    bool wait_for(short events) {
        for (;;) {
            pollfd fds[2] = {{m_fd, events, 0}, {m_wake_fd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            // True whenever the wake pipe is quiet, including when the socket reports an error or
            // hangup; the following read or write then reports the failure.
            return fds[1].revents == 0;
        }
    }

    int m_fd;
    int m_wake_fd;
    SSL* m_ssl = nullptr;
};

}  // namespace

void RawTcpServer::serve(int fd) {
    Connection connection(fd, m_tls, m_listener->wake_fd());
    if (!connection.handshake()) {
        // Even on a failed handshake the thread stays until the server stops, like every other
        // path, since the descriptor is closed only by the listener's destructor.
        connection.wait_for_stop();
        return;
    }
    std::string received;
    bool answered = false;
    char buffer[4096];
    while (!m_listener->stopping()) {
        long count = connection.read_some(buffer, sizeof(buffer));
        if (count < 0)
            break;
        // After the answer, or in Silent mode, reads continue and are discarded, so the peer's
        // writes do not back up and its close is noticed.
        if (m_behaviour == Behaviour::Silent || answered)
            continue;
        received.append(buffer, static_cast<std::size_t>(count));
        // The head may arrive over several reads; the reply goes out once, when the blank line has
        // arrived.
        if (received.find("\r\n\r\n") == std::string::npos)
            continue;
        answered = true;
        connection.write_all(m_reply);
        // HeadThenStall falls through and keeps reading without writing again.
        if (m_behaviour == Behaviour::ReplyAndClose) {
            connection.close_gracefully();
            break;
        }
    }
    // The descriptor is closed by the destructor, after every thread has ended.
    connection.wait_for_stop();
}

RefusedPort::RefusedPort() {
    // Bound but never listened on, so connections to it are refused; holding the descriptor keeps
    // the port from being handed out again.
    m_fd = bind_loopback();
    m_port = bound_port(m_fd);
}

RefusedPort::~RefusedPort() {
    close(m_fd);
}

}  // namespace tavo::test
