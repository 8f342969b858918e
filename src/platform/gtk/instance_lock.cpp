/*
 * Keeps one running instance per directory. acquire() takes an exclusive non-blocking flock on a
 * lock file: the process that gets it is Primary and binds a UNIX stream socket beside it, and one
 * that finds it held is Secondary. A Secondary calls hand_over(), which sends its arguments
 * NUL-terminated, shuts its write side and waits for a one-byte receipt. On the Primary, listen()
 * watches the socket on the GLib main context: on_connection accepts same-user peers, and
 * on_client_data gathers each message to end of stream, passes the split arguments to the stored
 * callback and answers '1' or '0'. release() stops listening before closing the lock file.
 */
#include "platform/gtk/instance_lock.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/boundary.h"

namespace tavo {

namespace {

constexpr const char* LOCK_NAME = "org.tavo.lorvak.desktop.lock";
constexpr const char* SOCKET_NAME = "org.tavo.lorvak.desktop.sock";
// Caps one message at 1 << 20 = 1048576 bytes. A client that sends more is closed without a
// receipt, which hand_over reads as Refused.
constexpr size_t MAX_MESSAGE = 1 << 20;

// Refuses a path of exactly sizeof sun_path bytes too, since its terminating NUL would not fit.
// Copying size() + 1 bytes carries that terminator.
bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Loops over partial sends and retries on EINTR. MSG_NOSIGNAL makes a vanished peer return an
// error instead of raising SIGPIPE. A zero-byte send counts as failure, so the loop cannot spin.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A trailing NUL ends the last argument without adding an empty one. So "a\0b\0" gives [a, b],
// "a\0\0" gives [a, ""], and an empty message gives no arguments. Text after the last NUL becomes
// a final argument.
std::vector<std::string> split_message(const std::string& message) {
    std::vector<std::string> args;
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find('\0', start);
        if (end == std::string::npos) {
            end = message.size();
        }
        args.push_back(message.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Per-connection state, created in on_connection and deleted by on_client_data when it removes its
// source. deliver points into the InstanceLock, so the lock must outlive any open connection.
struct Client {
    int fd;
    std::string message;
    std::function<bool(std::vector<std::string>)>* deliver;
};

// Runs on each readiness and reads up to 4096 bytes without blocking. EAGAIN and EINTR keep the
// source. Data keeps it while the total stays within MAX_MESSAGE.
gboolean on_client_data(int fd, GIOCondition, gpointer data) {
    auto* client = static_cast<Client*>(data);
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return G_SOURCE_CONTINUE;
    }
    if (n > 0) {
        client->message.append(buffer, static_cast<size_t>(n));
        if (client->message.size() <= MAX_MESSAGE) {
            return G_SOURCE_CONTINUE;
        }
    }
    // Reached on end of stream, on a read error, or once the message passes MAX_MESSAGE. Only a
    // clean end within the limit is delivered and answered.
    if (n == 0 && client->message.size() <= MAX_MESSAGE) {
        // End of the message: deliver, then say whether it was taken.
        bool taken = false;
        // With no callback stored, nothing is delivered and the receipt is '0'.
        if (*client->deliver) {
            call_guarded([&] { taken = (*client->deliver)(split_message(client->message)); });
        }
        char receipt = taken ? '1' : '0';
        (void)write_all(fd, &receipt, 1);
    }
    // Closing and deleting here pairs with G_SOURCE_REMOVE, so the source never runs again with a
    // freed Client.
    close(fd);
    delete client;
    return G_SOURCE_REMOVE;
}

}  // namespace

InstanceLock::InstanceLock(std::filesystem::path dir, InstanceChannel channel)
    : m_dir(std::move(dir)), m_channel(channel) {}

InstanceLock::~InstanceLock() {
    release();
}

std::filesystem::path InstanceLock::socket_path() const {
    return m_dir / SOCKET_NAME;
}

// The order matters: directory, lock file, then non-blocking flock. Only the lock holder may
// unlink and rebind the socket.
Result<InstanceRole> InstanceLock::acquire() {
    if (g_mkdir_with_parents(m_dir.c_str(), 0700) != 0) {
        return fail("Dossier d’exécution inaccessible : " + m_dir.string());
    }
    m_lock_fd = open((m_dir / LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lock_fd < 0) {
        return fail("Verrou d’instance inaccessible : " + std::string(std::strerror(errno)));
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, meaning another process is Primary.
    // Other errors are reported.
    if (flock(m_lock_fd, LOCK_EX | LOCK_NB) != 0) {
        close(m_lock_fd);
        m_lock_fd = -1;
        if (errno == EWOULDBLOCK) {
            return InstanceRole::Secondary;
        }
        return fail("Verrou d’instance inaccessible : " + std::string(std::strerror(errno)));
    }
    // With Channel::None, the lock alone is kept and no socket is made.
    if (m_channel == InstanceChannel::None) {
        return InstanceRole::Primary;
    }
    sockaddr_un address;
    if (!fill_address(socket_path(), address)) {
        return fail("Chemin du canal d’instance trop long : " + socket_path().string());
    }
    // Whoever held the lock before is gone: its socket file is stale.
    unlink(address.sun_path);
    m_listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // On any failure of socket, bind or listen, the errno text is copied before release() can
    // change errno.
    if (m_listen_fd < 0 ||
        bind(m_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen_fd, 8) != 0) {
        std::string reason = std::strerror(errno);
        release();
        return fail("Canal d’instance indisponible : " + reason);
    }
    // Limits the socket to the owner; on_connection also checks the peer's uid.
    chmod(address.sun_path, 0600);
    return InstanceRole::Primary;
}

// Stores the callback on every call, but adds the watch only once and only when a socket exists. A
// second call replaces the callback without adding a second source.
void InstanceLock::listen(std::function<bool(std::vector<std::string>)> on_arguments) {
    m_on_arguments = std::move(on_arguments);
    if (m_listen_fd >= 0 && m_watch == 0) {
        m_watch =
            g_unix_fd_add(m_listen_fd, G_IO_IN,
                          reinterpret_cast<GUnixFDSourceFunc>(&InstanceLock::on_connection), this);
    }
}

int InstanceLock::on_connection(int fd, unsigned, void* data) {
    auto* self = static_cast<InstanceLock*>(data);
    int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
        return G_SOURCE_CONTINUE;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // Peers with a different uid, or whose credentials cannot be read, are closed without a reply.
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != getuid()) {
        close(client);
        return G_SOURCE_CONTINUE;
    }
    g_unix_fd_add(client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_client_data,
                  new Client{client, {}, &self->m_on_arguments});
    return G_SOURCE_CONTINUE;
}

// Removes the watch before closing the descriptor. The socket file is unlinked, so later launches
// fail to connect and get Refused, while connections already accepted still finish.
void InstanceLock::stop_listening() {
    if (m_watch != 0) {
        g_source_remove(m_watch);
        m_watch = 0;
    }
    if (m_listen_fd >= 0) {
        close(m_listen_fd);
        m_listen_fd = -1;
        unlink(socket_path().c_str());
    }
}

// Arguments {"--open", "x"} become "--open\0x\0", 9 bytes.
Result<HandOver> InstanceLock::hand_over(const std::vector<std::string>& args) const {
    if (m_channel == InstanceChannel::None) {
        return fail(std::string("TAVO Lorvak est déjà ouvert."));
    }
    sockaddr_un address;
    if (!fill_address(socket_path(), address)) {
        return fail("Chemin du canal d’instance trop long : " + socket_path().string());
    }
    std::string message;
    for (const std::string& arg : args) {
        message += arg;
        message.push_back('\0');
    }
    // Nobody listening (the instance is starting or ending), a closed
    // connection and a refusal all mean that the arguments were not taken.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail("Canal d’instance indisponible.");
    }
    // A failed connect returns Refused, not an error, so the caller may become the next instance.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return HandOver::Refused;
    }
    // Shutting the write side gives the primary its end of stream, which is what triggers
    // delivery.
    bool sent = write_all(fd, message.data(), message.size()) && shutdown(fd, SHUT_WR) == 0;
    char receipt = 0;
    pollfd waiting{fd, POLLIN, 0};
    // Waits up to 30000 ms. A failed send or poll skips the read and ends as Refused; only a
    // timeout (ready == 0) is an error.
    int ready = sent ? poll(&waiting, 1, 30000) : -1;
    ssize_t got = ready == 1 ? recv(fd, &receipt, 1, 0) : -1;
    close(fd);
    if (ready == 0) {
        return fail("L’instance déjà ouverte de TAVO Lorvak ne répond pas.");
    }
    // Only the byte '1' counts as Delivered. '0', a closed connection or no byte at all is
    // Refused.
    return got == 1 && receipt == '1' ? HandOver::Delivered : HandOver::Refused;
}

void InstanceLock::release() {
    stop_listening();
    if (m_lock_fd >= 0) {
        close(m_lock_fd);
        m_lock_fd = -1;
    }
}

// Uses XDG_RUNTIME_DIR only when it holds an absolute path; otherwise it falls back to the user
// cache folder.
std::filesystem::path default_instance_dir() {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return std::filesystem::path(runtime) / "org.tavo.lorvak.desktop";
    }
    return std::filesystem::path(g_get_user_cache_dir()) / "org.tavo.lorvak.desktop";
}

}  // namespace tavo
