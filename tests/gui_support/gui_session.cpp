/*
 * Builds a sandbox for window tests, one per program, plus a loopback web server for them. The
 * GuiSession constructor makes a temporary root with home, XDG and runtime folders and points HOME
 * and the XDG variables at it. It then starts Xvfb and a session dbus-daemon through
 * spawn_reporting, which reads what each program writes to its fd 3, and exports DISPLAY and
 * DBUS_SESSION_BUS_ADDRESS. Any failed step stores a reason and stops, leaving available() false;
 * the destructor stops whichever daemons started and deletes the root. LoopbackWebServer answers
 * from a route table on the GLib main context, which wait_until and pump_for iterate.
 */
#include "gui_session.h"

#include <fcntl.h>
#include <glib.h>
#include <libsoup/soup.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace tavo::test {

namespace {

// Starts `argv` with its fd 3 writing into a pipe; returns the pid and the
// first line it writes there (within `timeout`), or -1.
int spawn_reporting(std::vector<std::string> argv, std::string& line,
                    std::chrono::milliseconds timeout) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    pid_t pid = fork();
    // In the child, the write end becomes fd 3 and stdio goes to /dev/null, so the program's
    // output cannot reach the test log. If a pipe end already is fd 3, closing it would undo the
    // dup2, hence the two checks. If execvp fails, the child exits with 127. The pipe then sees
    // EOF with an empty line and the parent returns -1.
    if (pid == 0) {
        dup2(fds[1], 3);
        if (fds[0] != 3) {
            close(fds[0]);
        }
        if (fds[1] != 3) {
            close(fds[1]);
        }
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (std::string& arg : argv) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its own write end; otherwise read would never see EOF when the child
    // dies without writing, and the loop would wait out the whole timeout.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    line.clear();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls in 100 ms slices so the deadline is rechecked at least that often. Reading stops at
    // the newline, at EOF or a read error, or at the deadline, keeping whatever bytes came first.
    // When Xvfb writes "1\n", line ends up as "1".
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fds[0], POLLIN, 0};
        if (poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n <= 0 || c == '\n') {
            break;
        }
        line.push_back(c);
    }
    close(fds[0]);
    // A program that reported nothing is of no use: it is terminated and reaped so neither a
    // zombie nor a stray server outlives the call.
    if (line.empty()) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// Skips the -1 left by a failed or never-run start, since kill with pid -1 would signal every
// process the caller may signal. waitpid reaps the child after SIGTERM.
void stop(int pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace

// The function-local static is built on the first call, only once even under concurrent calls. It
// is destroyed at program exit, which stops the daemons and removes the temporary root.
GuiSession& gui_session() {
    static GuiSession session;
    return session;
}

GuiSession::GuiSession() {
    // Both programs are looked up on PATH first so a missing tool gives a clear skip reason;
    // g_find_program_in_path returns an allocated string, freed with g_free.
    for (const char* program : {"Xvfb", "dbus-daemon"}) {
        char* found = g_find_program_in_path(program);
        if (found == nullptr) {
            m_reason = std::string(program) + " is not installed: window tests skipped";
            return;
        }
        g_free(found);
    }
    // mkdtemp rewrites the XXXXXX in place in this writable array, which then names the unique
    // root.
    char pattern[] = "/tmp/tavo-gui-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        m_reason = "cannot create a temporary home";
        return;
    }
    m_root = pattern;
    for (const char* dir : {"home", "home/Downloads", "config", "cache", "data", "runtime"}) {
        std::filesystem::create_directories(m_root / dir);
    }
    // The XDG base directory rules expect the runtime directory to be accessible only by its
    // owner, hence mode 0700.
    chmod((m_root / "runtime").c_str(), 0700);
    // The download folder comes from the XDG user-dirs file.
    std::ofstream(m_root / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << download_dir().string() << "\"\n";

    // The environment is set before any child is spawned so Xvfb and dbus-daemon inherit it too.
    // GDK_BACKEND plus the removal of WAYLAND_DISPLAY keeps GTK on the X server started below, and
    // the memory GSettings backend keeps settings off the disk.
    setenv("HOME", home().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (m_root / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (m_root / "runtime").c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    unsetenv("WAYLAND_DISPLAY");

    std::string line;
    m_xvfb_pid = spawn_reporting(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, line,
        std::chrono::seconds(20));
    if (m_xvfb_pid < 0) {
        m_reason = "Xvfb did not start: window tests skipped";
        return;
    }
    // Xvfb writes the display number it picked, so "1" becomes ":1". DISPLAY is exported before
    // dbus-daemon starts so the bus inherits it.
    m_display = ":" + line;
    setenv("DISPLAY", m_display.c_str(), 1);

    // spawn_reporting clears line before reuse. --nofork keeps the daemon in the spawned process
    // so stop() can terminate it by that pid.
    m_dbus_pid = spawn_reporting(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, line,
        std::chrono::seconds(20));
    // If only the bus fails, Xvfb keeps running until the destructor stops it, while the session
    // still reports itself unavailable.
    if (m_dbus_pid < 0) {
        m_reason = "dbus-daemon did not start: window tests skipped";
        return;
    }
    m_bus_address = line;
    setenv("DBUS_SESSION_BUS_ADDRESS", m_bus_address.c_str(), 1);
}

// Stops the daemons in reverse start order. remove_all gets an error_code so the destructor cannot
// throw. An empty root means mkdtemp never succeeded and nothing is removed.
GuiSession::~GuiSession() {
    stop(m_dbus_pid);
    stop(m_xvfb_pid);
    if (!m_root.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
}

// done is tested before the deadline, so a condition already true returns true even with a zero
// timeout. Each pass runs one non-blocking iteration of the default context; when nothing was
// dispatched it sleeps 2 ms instead of spinning.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        if (!g_main_context_iteration(nullptr, FALSE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return true;
}

// The predicate, not the timeout, ends the wait; the timeout is doubled as margin and its result
// discarded. For 100 ms the predicate turns true at 100 ms, well before the 200 ms limit.
void pump_for(std::chrono::milliseconds duration) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    (void)wait_until([&] { return std::chrono::steady_clock::now() >= deadline; }, duration * 2);
}

namespace {

// Takes the socket from libsoup and writes the response by hand, so the announced Content-Length
// can exceed what is sent; the status text is always OK. For a 1000-byte body with cut_after 400,
// the head announces 1000, 400 bytes follow, and the close ends the transfer. A cut_after at or
// beyond the body size sends it whole. Write and close errors are ignored.
void cut_short(SoupServerMessage* message, const LoopbackWebServer::Response& response) {
    GIOStream* stream = soup_server_message_steal_connection(message);
    std::string head = "HTTP/1.1 " + std::to_string(response.status) +
                       " OK\r\nContent-Type: " + response.content_type +
                       "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    head += response.body.substr(0, *response.cut_after);
    GOutputStream* out = g_io_stream_get_output_stream(stream);
    g_output_stream_write_all(out, head.data(), head.size(), nullptr, nullptr, nullptr);
    g_output_stream_flush(out, nullptr, nullptr);
    g_io_stream_close(stream, nullptr, nullptr);
    g_object_unref(stream);
}

}  // namespace

// Holds the libsoup server so the class declaration needs no libsoup types; start takes the
// certificate as void* for the same reason.
struct LoopbackWebServer::Impl {
    SoupServer* server = nullptr;
};

LoopbackWebServer::LoopbackWebServer() : m_impl(new Impl) {
    start(nullptr);
}

// If the files cannot be loaded, tls is null: the server starts as plain HTTP with m_tls false, so
// url() says http. The local reference is released after start, and g_clear_object accepts null.
LoopbackWebServer::LoopbackWebServer(const std::filesystem::path& certificate,
                                     const std::filesystem::path& key)
    : m_impl(new Impl) {
    GTlsCertificate* tls =
        g_tls_certificate_new_from_files(certificate.c_str(), key.c_str(), nullptr);
    m_tls = tls != nullptr;
    start(tls);
    g_clear_object(&tls);
}

void LoopbackWebServer::start(void* certificate) {
    m_impl->server = certificate != nullptr
                         ? soup_server_new("tls-certificate", certificate, nullptr)
                         : soup_server_new(nullptr, nullptr);
    // A null path registers the handler for every request. The lambda captures nothing, so it
    // converts to the C callback, and the server object arrives through data. Every path is
    // recorded, 404s included, before an exact lookup in m_routes. The body is copied into the
    // message with SOUP_MEMORY_COPY.
    soup_server_add_handler(
        m_impl->server, nullptr,
        [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
            auto* self = static_cast<LoopbackWebServer*>(data);
            self->m_requests.emplace_back(path);
            auto it = self->m_routes.find(path);
            if (it == self->m_routes.end()) {
                soup_server_message_set_status(message, 404, nullptr);
                return;
            }
            const Response& response = it->second;
            if (response.cut_after) {
                cut_short(message, response);
                return;
            }
            soup_server_message_set_status(message, static_cast<guint>(response.status), nullptr);
            SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
            for (const auto& [name, value] : response.headers) {
                soup_message_headers_append(headers, name.c_str(), value.c_str());
            }
            soup_server_message_set_response(message, response.content_type.c_str(),
                                             SOUP_MEMORY_COPY, response.body.data(),
                                             response.body.size());
        },
        this, nullptr);
    GError* error = nullptr;
    auto options = static_cast<SoupServerListenOptions>(
        SOUP_SERVER_LISTEN_IPV4_ONLY | (certificate != nullptr ? SOUP_SERVER_LISTEN_HTTPS : 0));
    if (soup_server_listen_local(m_impl->server, 0, options, &error)) {
        GSList* uris = soup_server_get_uris(m_impl->server);
        if (uris != nullptr) {
            m_port = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
        }
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    } else {
        g_clear_error(&error);
    }
}

LoopbackWebServer::~LoopbackWebServer() {
    soup_server_disconnect(m_impl->server);
    g_object_unref(m_impl->server);
    delete m_impl;
}

// A second add for the same path replaces the earlier response.
void LoopbackWebServer::add(const std::string& path, Response response) {
    m_routes[path] = std::move(response);
}

std::string LoopbackWebServer::url(const std::string& path) const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

ThrowawayCa make_throwaway_ca(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    ThrowawayCa ca;
    ca.ca_file = dir / "ca.pem";
    ca.server_cert = dir / "server.pem";
    ca.server_key = dir / "server.key";
    ca.stranger_cert = dir / "stranger.pem";
    ca.stranger_key = dir / "stranger.key";
    std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1\n"
                                   << "basicConstraints=CA:FALSE\n";
    const std::string d = dir.string();
    const std::string script =
        "set -e; cd '" + d +
        "'; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj '/CN=TAVO Test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj /CN=127.0.0.1 2>/dev/null; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile san.ext 2>/dev/null; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.pem "
        "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    ca.ok = std::system(("sh -c \"" + script + "\"").c_str()) == 0;
    return ca;
}

}  // namespace tavo::test
