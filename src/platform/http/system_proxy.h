#pragma once

// The proxy decision for the application's own requests: the one the web
// views make, through GIO's default proxy resolver (the desktop's settings,
// the environment or a PAC file, whichever the system follows).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tavo {

enum class ProxyLookupFailure {
    TimedOut,  // the resolver did not answer before the deadline
    Failed,    // the resolver failed, or named no proxy libcurl can use
};

struct ProxyLookupError {
    ProxyLookupFailure kind = ProxyLookupFailure::Failed;
    std::string description;
};

// The proxy for `url` as libcurl takes it: a proxy URI, or "" to go direct.
Result<std::string, ProxyLookupError> system_proxy_for(
    const std::string& url, std::chrono::steady_clock::time_point deadline);

// The first of GIO's proxy URIs (tried in order) that libcurl can use, in
// libcurl's form: "" for "direct://"; SOCKS 5 proxies resolve names themselves
// in GIO, so they become "socks5h". nullopt when none is usable.
std::optional<std::string> curl_proxy_from(const std::vector<std::string>& gio_uris);

}  // namespace tavo
