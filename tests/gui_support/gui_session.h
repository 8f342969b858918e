#pragma once

// Support for tests that open real windows: a private X server (Xvfb), a
// private D-Bus session and a fresh home, set up once per test program, and
// a loopback HTTP server driven by the GLib main loop.
//
//   TEST(Windows, Something) {
//       TAVO_REQUIRE_GUI();
//       ...
//   }
//
// The session must start before anything reads the user's folders or opens
// the display: call TAVO_REQUIRE_GUI() (or gui_session()) first.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavo::test {

class GuiSession {
public:
    bool available() const { return m_reason.empty(); }
    const std::string& skip_reason() const { return m_reason; }
    // The temporary home: HOME, XDG_* folders and the download folder lie below.
    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path home() const { return m_root / "home"; }
    std::filesystem::path download_dir() const { return home() / "Downloads"; }
    const std::string& display() const { return m_display; }
    const std::string& bus_address() const { return m_bus_address; }

    ~GuiSession();

private:
    friend GuiSession& gui_session();
    GuiSession();

    std::string m_reason;
    std::filesystem::path m_root;
    std::string m_display;
    std::string m_bus_address;
    int m_xvfb_pid = -1;
    int m_dbus_pid = -1;
};

// Starts the session on first use; the same one for the whole program.
GuiSession& gui_session();

// Runs the default GLib main context until `done` holds or `timeout` passes.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Runs the default main context for about `duration`.
void pump_for(std::chrono::milliseconds duration);

// A plain HTTP server on 127.0.0.1, answering on the GLib main loop.
class LoopbackWebServer {
public:
    struct Response {
        std::string content_type = "text/html; charset=utf-8";
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        int status = 200;
        // Announce the whole body, send only this many bytes of it, then drop
        // the connection (a transfer cut short).
        std::optional<std::size_t> cut_after;
    };

    // Plain HTTP, or HTTPS with the given certificate and key (PEM files).
    LoopbackWebServer();
    LoopbackWebServer(const std::filesystem::path& certificate, const std::filesystem::path& key);
    ~LoopbackWebServer();
    LoopbackWebServer(const LoopbackWebServer&) = delete;
    LoopbackWebServer& operator=(const LoopbackWebServer&) = delete;

    void add(const std::string& path, Response response);
    // "http(s)://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path) const;
    // Paths requested so far, in order.
    const std::vector<std::string>& requests() const { return m_requests; }

private:
    struct Impl;
    Impl* m_impl;
    std::map<std::string, Response> m_routes;
    std::vector<std::string> m_requests;
    unsigned m_port = 0;
    bool m_tls = false;

    void start(void* certificate);
};

// A throwaway certificate authority made with the openssl tool, and
// certificates for 127.0.0.1 signed by it (or by nobody).
struct ThrowawayCa {
    std::filesystem::path ca_file;      // the CA certificate (PEM)
    std::filesystem::path server_cert;  // 127.0.0.1, signed by the CA
    std::filesystem::path server_key;
    std::filesystem::path stranger_cert;  // 127.0.0.1, self-signed
    std::filesystem::path stranger_key;
    bool ok = false;
};
ThrowawayCa make_throwaway_ca(const std::filesystem::path& dir);

// Response helper: an HTML page.
inline LoopbackWebServer::Response html_page(std::string body) {
    LoopbackWebServer::Response response;
    response.body = std::move(body);
    return response;
}

}  // namespace tavo::test

// Skips a test whose prerequisite (a display server, a tool) is missing on a
// developer's machine. The test command installs every prerequisite and sets
// TAVO_TESTS_REQUIRE_ALL, so there a missing one fails instead of passing
// unnoticed.
#define TAVO_SKIP_UNLESS_REQUIRED(reason)                       \
    do {                                                        \
        if (std::getenv("TAVO_TESTS_REQUIRE_ALL")) {            \
            GTEST_FAIL() << "missing prerequisite: " << reason; \
        } else {                                                \
            GTEST_SKIP() << reason;                             \
        }                                                       \
    } while (false)

#define TAVO_REQUIRE_GUI()                                                        \
    do {                                                                          \
        if (!::tavo::test::gui_session().available()) {                           \
            TAVO_SKIP_UNLESS_REQUIRED(::tavo::test::gui_session().skip_reason()); \
        }                                                                         \
    } while (false)
