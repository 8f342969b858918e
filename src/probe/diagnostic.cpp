/*
 * Turns a server's answer to the discovery request into a Diagnostic, in stages. A missing or
 * non-JSON body stops first. Next comes a document that is not an object, does not name the web
 * service, or does not report reachable. Then a non-2xx status, or a backend not reported
 * reachable, stops with web_ok true. Only when all checks pass is the latency written into the
 * verified message.
 */
#include <nlohmann/json.hpp>

#include "platform/json/strict_json.h"
#include "probe/probe.h"

namespace tavo {
namespace {

std::string with_latency(std::string_view pattern, std::uint64_t latency_ms) {
    std::string text(pattern);
    // Replaces the first "{}", and both patterns passed in from classify_discovery hold one.
    text.replace(text.find("{}"), 2, std::to_string(latency_ms));
    return text;
}

Diagnostic reached(std::string url, std::uint64_t latency_ms, bool web_ok, bool backend_ok,
                   std::string message) {
    return Diagnostic{std::move(url), true, web_ok, backend_ok, latency_ms, std::move(message)};
}

// A member counts only with exactly the JSON literal true: not "true", 1 or null.
bool is_true(const nlohmann::ordered_json& document, const char* member) {
    auto it = document.find(member);
    return it != document.end() && it->is_boolean() && it->get<bool>();
}

bool names_tavo_web(const nlohmann::ordered_json& document) {
    auto it = document.find("service");
    if (it == document.end() || !it->is_string())
        return false;
    const auto& service = it->get_ref<const std::string&>();
    // Two service names are accepted.
    return service == "tavo-web" || service == "tavi-web";
}

}  // namespace

Diagnostic Diagnostic::failure(std::string url, std::string message) {
    return Diagnostic{std::move(url), false, false, false, 0, std::move(message)};
}

std::string Diagnostic::to_json() const {
    nlohmann::ordered_json json;
    json["url"] = url;
    json["address_ok"] = address_ok;
    json["web_ok"] = web_ok;
    json["backend_ok"] = backend_ok;
    json["latency_ms"] = latency_ms;
    json["message"] = message;
    // A url typed by the user may hold bytes that are not UTF-8; they are
    // replaced rather than making the whole result unwritable.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Diagnostic classify_discovery(std::string url, long status, std::optional<std::string_view> body,
                              std::uint64_t latency_ms) {
    if (!body) {
        return reached(std::move(url), latency_ms, false, false,
                       std::string(MSG_PROBE_NO_DISCOVERY));
    }
    const auto parsed = parse_strict_json(*body);
    if (!parsed) {
        return reached(std::move(url), latency_ms, false, false,
                       std::string(MSG_PROBE_NO_DISCOVERY));
    }
    const auto& document = *parsed;
    // Identity is checked before the HTTP status. A non-2xx answer from a server that still proves
    // itself the web service therefore counts as web_ok with the backend down.
    if (!document.is_object() || !names_tavo_web(document) || !is_true(document, "reachable")) {
        return reached(std::move(url), latency_ms, false, false, std::string(MSG_PROBE_NOT_TAVO));
    }
    // Only a 2xx status counts as success, so 299 passes and 300 does not.
    const bool success = status >= 200 && status <= 299;
    if (!success || !is_true(document, "backend_reachable")) {
        return reached(std::move(url), latency_ms, true, false,
                       std::string(MSG_PROBE_BACKEND_DOWN));
    }
    // At 2500 ms the plain message is used ("… en 2500 ms."), while at 2501 ms the slow one is
    // used.
    const auto pattern =
        latency_ms > SLOW_LATENCY_MS ? MSG_PROBE_VERIFIED_SLOW : MSG_PROBE_VERIFIED;
    return reached(std::move(url), latency_ms, true, true, with_latency(pattern, latency_ms));
}

}  // namespace tavo
