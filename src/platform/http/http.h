#pragma once

// The HTTP client of the application, on libcurl with OpenSSL: one fresh
// handle per request, the proxy GIO's resolver names for the address (what
// the web views use), an overall time limit covering the proxy decision,
// name resolution, connection, TLS, headers and body, redirects never
// followed, peer and host verification always on against the system trust
// store (read once per process, so that parsing it never counts in a
// request's time).

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace tavo {

struct HttpOptions {
    std::string user_agent;
    std::chrono::milliseconds total_timeout{10'000};
    // Test seam: a PEM file of extra trust anchors, added to the system store.
    // The application never sets it outside tests and the demo.
    std::string extra_ca_file;
    // Bodies longer than this are not read further; the body counts as unreadable.
    std::size_t max_body_bytes = std::numeric_limits<std::size_t>::max();
    // The proxy for this request, as libcurl takes it ("http://host:port",
    // "socks5h://…"), or "direct://" for none; unset asks GIO's default proxy
    // resolver. libcurl's own reading of the environment is always off.
    std::optional<std::string> proxy = std::nullopt;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Why a request failed before the server's response head arrived. A proxy
// that refuses the tunnel (407, 502, 503…) fails the connection: its answer
// is never taken for the server's.
enum class HttpFailureKind {
    ClientUnavailable,  // the client could not be created or configured
    TimedOut,           // a time limit expired somewhere in the chain of causes
    Connect,            // name resolution, TCP connection, TLS handshake or certificate
    Other,              // anything else
};

struct HttpFailure {
    HttpFailureKind kind = HttpFailureKind::Other;
    std::string description;  // the transport's own description, in English
};

struct HttpResponse {
    long status = 0;
    std::string reason;  // reason phrase of the status line, may be empty
    HttpHeaders headers;
    // When the request began, once the client was set up (handle, trust
    // store), before the proxy decision and name resolution:
    // head_received - started is the request's own latency.
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point head_received;
    // The whole body, or nullopt when it could not be read in full (time limit,
    // broken connection, size limit, sink refusal); body_failure says why.
    std::optional<std::string> body;
    std::string body_failure;
};

// Receives the body in pieces instead of keeping it in memory; returns false to stop.
using HttpBodySink = std::function<bool(std::string_view chunk)>;

// GET `url` with the extra request headers. Fails only when no response head
// arrived. With a sink, `body` of the response stays empty on success.
Result<HttpResponse, HttpFailure> http_get(const std::string& url, const HttpHeaders& headers,
                                           const HttpOptions& options,
                                           const HttpBodySink& sink = {});

}  // namespace tavo
