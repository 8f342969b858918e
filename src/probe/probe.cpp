/*
 * Runs one discovery request for a server address. It resolves DISCOVERY_PATH against the address
 * and fetches it with a capped body and an overall timeout. The status, body and time to the
 * response head go to classify_discovery. Transport failures are mapped to Diagnostics here, so
 * every path returns one.
 */
#include "probe/probe.h"

#include <algorithm>

#include "module/identity.h"
#include "platform/http/http.h"

namespace tavo {
namespace {

Diagnostic request_failure(std::string url, HttpFailureKind kind) {
    std::string_view message;
    switch (kind) {
        case HttpFailureKind::ClientUnavailable:
            // Only a missing HTTP client gives address_ok false. Timeouts, connection failures and
            // other errors keep address_ok true with both service flags false.
            return Diagnostic::failure(std::move(url), std::string(MSG_PROBE_UNAVAILABLE));
        case HttpFailureKind::TimedOut:
            message = MSG_PROBE_TIMED_OUT;
            break;
        case HttpFailureKind::Connect:
            message = MSG_PROBE_UNREACHABLE;
            break;
        case HttpFailureKind::Other:
            message = MSG_PROBE_TLS_FAILED;
            break;
    }
    return Diagnostic{std::move(url), true, false, false, 0, std::string(message)};
}

}  // namespace

Diagnostic probe_address(const Url& address, std::chrono::seconds limit,
                         const ProbeOptions& options) {
    return probe_address(address, std::chrono::milliseconds(limit), options);
}

Diagnostic probe_address(const Url& address, std::chrono::milliseconds limit,
                         const ProbeOptions& options) {
    std::string url = address.href();
    const auto discovery = Url::parse(DISCOVERY_PATH, &address);
    if (!discovery)
        return Diagnostic::failure(std::move(url), std::string(MSG_PROBE_BAD_ADDRESS));

    HttpOptions http;
    http.user_agent = std::string(USER_AGENT);
    http.total_timeout = limit;
    http.extra_ca_file = options.extra_ca_file;
    http.max_body_bytes = MAX_DISCOVERY_BODY_BYTES;
    http.proxy = options.proxy;

    auto response = http_get(discovery->href(), {{"Accept", "application/json"}}, http);
    if (!response)
        return request_failure(std::move(url), response.error().kind);

    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        response->head_received - response->started);
    // A negative interval is clamped to 0 before the conversion to unsigned.
    const auto latency_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
    std::optional<std::string_view> body;
    // A response without a body is passed on as nullopt, which classify_discovery reports as
    // missing discovery.
    if (response->body)
        body = *response->body;
    return classify_discovery(std::move(url), response->status, body, latency_ms);
}

}  // namespace tavo
