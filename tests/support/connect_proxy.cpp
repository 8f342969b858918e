/*
 * A loopback proxy that only tunnels: the LoopbackListener hands each accepted client to serve()
 * on a thread of its own. serve() reads the request head, records the CONNECT authority in
 * m_targets under m_mutex, and checks Proxy-Authorization when credentials are set. It then dials
 * the target with connect_to() and relays bytes both ways. Upstream sockets are handed to the
 * listener through keep(), so the listener's destructor closes them with the client sockets once
 * every thread has joined. Every wait also polls wake_fd(), so destroying the proxy ends reads
 * that are still waiting.
 */
#include "support/connect_proxy.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "support/loopback.h"

namespace tavo::test {
namespace {

// Base64 turns each 3 input bytes into 4 characters, rounded up, and EVP_EncodeBlock also writes a
// terminating NUL, hence the extra byte. For "user:password" (13 bytes) the buffer is 4*5+1 = 21,
// the call returns 20, and the resize drops the NUL.
std::string basic_credentials(const std::string& credentials) {
    std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(credentials.data()),
                                       static_cast<int>(credentials.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return "Basic " + encoded;
}

// The value of a header in a request head, or nullopt. Names compare without case.
std::optional<std::string> header(std::string_view head, std::string_view name) {
    // Starting after the first CRLF skips the request line, so it is never taken for a header.
    std::size_t at = head.find("\r\n");
    // The blank line that ends the head yields an empty line with no colon; after it, at+2 reaches
    // the end and the loop stops.
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        // The colon must sit exactly at the name's length, so a longer name such as
        // "Proxy-Authorization-X" never matches; only the first matching header is returned.
        if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(colon + 1);
            // Only leading spaces are stripped; tabs and trailing whitespace stay in the value.
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            return std::string(value);
        }
        at = end;
    }
    return std::nullopt;
}

// Declared ahead because refuse() below calls it.
bool send_all(int fd, std::string_view data);

// A relay forwards what arrives at once, as real proxies do; Nagle's
// algorithm would hold back each small TLS record for the peer's delayed
// acknowledgement.
void send_at_once(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Answers with an error head and ends the connection.
void refuse(int fd, std::string_view head) {
    // Shutting down the write side sends FIN right after the head, so the client sees the answer
    // end. The descriptor itself stays in the listener's list and is closed by its destructor.
    send_all(fd, head);
    shutdown(fd, SHUT_WR);
}

// Loops over partial sends; MSG_NOSIGNAL makes a vanished peer a false return rather than SIGPIPE.
// EINTR is retried, and any other error or a zero count gives false.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t count = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

// A blocking TCP connection to host:port, or -1 when the name does not
// resolve or no address accepts.
int connect_to(const std::string& host, const std::string& port) {
    addrinfo hints{};
    // AF_UNSPEC lets a name resolve to IPv4 and IPv6 addresses; they are tried in the resolver's
    // order and the first that connects is kept.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
        fd = socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC,
                    candidate->ai_protocol);
        if (fd >= 0 && connect(fd, candidate->ai_addr, candidate->ai_addrlen) == 0) {
            send_at_once(fd);
            break;
        }
        if (fd >= 0)
            close(fd);
        // Reset after each failed candidate so that running out of addresses returns -1.
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

}  // namespace

ConnectProxy::ConnectProxy(ConnectProxyOptions options)
    : m_options(std::move(options)), m_listener(std::make_unique<LoopbackListener>([this](int fd) {
          send_at_once(fd);
          serve(fd);
      })) {}

ConnectProxy::~ConnectProxy() = default;

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(m_listener->port());
}

std::vector<std::string> ConnectProxy::targets() const {
    // A copy under the lock, since serve threads append concurrently.
    std::lock_guard lock(m_mutex);
    return m_targets;
}

void ConnectProxy::serve(int client) {
    // The request head, read until its blank line.
    std::string head;
    char buffer[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd fds[2] = {{client, POLLIN, 0}, {m_listener->wake_fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        if (fds[1].revents != 0)
            return;
        const ssize_t count = recv(client, buffer, sizeof(buffer), 0);
        // The size check runs before appending, so a head can grow to just over 64 KiB plus one 16
        // KiB read before the connection ends.
        if (count <= 0 || head.size() > 65536)
            return;
        head.append(buffer, static_cast<std::size_t>(count));
    }
    const std::string request_line = head.substr(0, head.find("\r\n"));
    const std::size_t first_space = request_line.find(' ');
    const std::size_t second_space = request_line.find(' ', first_space + 1);
    // For "CONNECT example.org:443 HTTP/1.1", first_space is 7 and second_space is 23, so the
    // authority is substr(8, 15) = "example.org:443". Any other method, or a line missing its
    // second space, gets 405.
    if (request_line.compare(0, first_space, "CONNECT") != 0 || second_space == std::string::npos) {
        refuse(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    const std::string authority =
        request_line.substr(first_space + 1, second_space - first_space - 1);
    {
        // Recorded before the credential check, so refused requests still appear in targets().
        std::lock_guard lock(m_mutex);
        m_targets.push_back(authority);
    }
    // A missing header gives nullopt, which never equals a string, so it gets 407 like a wrong
    // value. The comparison is exact, including the "Basic " prefix.
    if (!m_options.credentials.empty() &&
        header(head, "Proxy-Authorization") != basic_credentials(m_options.credentials)) {
        refuse(client,
               "HTTP/1.1 407 Proxy Authentication Required\r\n"
               "Proxy-Authenticate: Basic realm=\"tavo-test\"\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    // "host:port", or "[v6]:port".
    const std::size_t colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string port = colon == std::string::npos ? "443" : authority.substr(colon + 1);
    const int upstream = connect_to(host, port);
    if (upstream < 0) {
        refuse(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    // Handing the upstream socket over means it is closed only after every thread has joined,
    // never under a running relay.
    m_listener->keep(upstream);
    // Bytes a client sent after its head (none, for clients that wait for
    // the answer) belong to the tunnel.
    const std::string early = head.substr(head.find("\r\n\r\n") + 4);
    // The 200 goes out before any early tunnel bytes are forwarded, so the client sees its answer
    // before any upstream data.
    if (!send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") ||
        !send_all(upstream, early))
        return;

    // Relays until both directions have ended; an end in one direction is
    // passed on as a half-close, as TCP would.
    bool client_open = true;
    bool upstream_open = true;
    while ((client_open || upstream_open) && !m_listener->stopping()) {
        // A descriptor of -1 is ignored by poll(), so a direction that has ended is no longer
        // watched.
        pollfd fds[3] = {{client_open ? client : -1, POLLIN, 0},
                         {upstream_open ? upstream : -1, POLLIN, 0},
                         {m_listener->wake_fd(), POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents != 0)
            break;
        // Side 0 carries client to upstream and side 1 upstream to client. End of stream, a read
        // error or a failed send half-closes the destination and stops reading that source.
        for (int side = 0; side < 2; ++side) {
            if (fds[side].revents == 0)
                continue;
            const int from = side == 0 ? client : upstream;
            const int to = side == 0 ? upstream : client;
            const ssize_t count = recv(from, buffer, sizeof(buffer), 0);
            if (count > 0 &&
                send_all(to, std::string_view(buffer, static_cast<std::size_t>(count))))
                continue;
            shutdown(to, SHUT_WR);
            (side == 0 ? client_open : upstream_open) = false;
        }
    }
    // shutdown() rather than close(): the listener closes both descriptors after joining, so a
    // number is never reused while threads still hold it.
    shutdown(client, SHUT_RDWR);
    shutdown(upstream, SHUT_RDWR);
}

}  // namespace tavo::test
