// Fuzzes the classification of a discovery answer and the Diagnostic's JSON.
// Input: one flag byte (bit 0: body unreadable), two bytes of status, eight
// bytes of latency (big-endian), then the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "probe/probe.h"

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

std::string with_latency(std::string_view pattern, std::uint64_t latency_ms) {
    std::string text(pattern);
    text.replace(text.find("{}"), 2, std::to_string(latency_ms));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 11)
        return 0;
    const bool unreadable = (data[0] & 1) != 0;
    const long status = (static_cast<long>(data[1]) << 8) | data[2];
    std::uint64_t latency_ms = 0;
    for (std::size_t i = 3; i < 11; ++i)
        latency_ms = (latency_ms << 8) | data[i];
    const std::string_view body(reinterpret_cast<const char*>(data) + 11, size - 11);

    const std::string url = "https://tavo.example:8443/";
    std::optional<std::string_view> maybe_body;
    if (!unreadable)
        maybe_body = body;
    const tavo::Diagnostic result = tavo::classify_discovery(url, status, maybe_body, latency_ms);

    // The flags imply each other, a response was there, nothing was rewritten.
    check(result.address_ok);
    check(!result.web_ok || result.address_ok);
    check(!result.backend_ok || result.web_ok);
    check(result.url == url);
    check(result.latency_ms == latency_ms);

    // The message is the table's for the flags.
    if (result.backend_ok) {
        check(status >= 200 && status <= 299);
        const auto pattern = latency_ms > tavo::SLOW_LATENCY_MS ? tavo::MSG_PROBE_VERIFIED_SLOW
                                                                : tavo::MSG_PROBE_VERIFIED;
        check(result.message == with_latency(pattern, latency_ms));
    } else if (result.web_ok) {
        check(result.message == tavo::MSG_PROBE_BACKEND_DOWN);
    } else {
        check(result.message == tavo::MSG_PROBE_NO_DISCOVERY ||
              result.message == tavo::MSG_PROBE_NOT_TAVO);
    }
    // Only a readable body that names the service can make a TAVO Web.
    if (result.web_ok) {
        check(!unreadable);
        check(body.find("tavo-web") != std::string_view::npos ||
              body.find("tavi-web") != std::string_view::npos ||
              body.find("\\u") != std::string_view::npos);
    }
    if (unreadable)
        check(result.message == tavo::MSG_PROBE_NO_DISCOVERY);
    // A NUL byte or a leading byte-order mark is never a discovery document.
    if (body.find('\0') != std::string_view::npos || body.starts_with("\xEF\xBB\xBF"))
        check(result.message == tavo::MSG_PROBE_NO_DISCOVERY);

    // The JSON form reads back to the same six values, in order.
    const auto json = nlohmann::ordered_json::parse(result.to_json(), nullptr, false);
    check(json.is_object() && json.size() == 6);
    auto it = json.begin();
    check(it.key() == "url" && *it == result.url);
    check((++it).key() == "address_ok" && *it == result.address_ok);
    check((++it).key() == "web_ok" && *it == result.web_ok);
    check((++it).key() == "backend_ok" && *it == result.backend_ok);
    check((++it).key() == "latency_ms" && it->get<std::uint64_t>() == result.latency_ms);
    check((++it).key() == "message" && *it == result.message);
    return 0;
}
