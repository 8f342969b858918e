// url-json: one JSON object per input line, {"input": "...", "base": "..."}
// ("base" optional), answered by one line with the members a browser's URL
// object exposes, or {"failure": true}. Lines that are not such objects get
// {"error": "..."}.

#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/url/url.h"

namespace {

// ordered_json keeps insertion order, so the members appear in the order listed here. port is an
// empty string when url.port() holds no value.
nlohmann::ordered_json describe(const tavo::Url& url) {
    nlohmann::ordered_json out;
    out["href"] = url.href();
    out["origin"] = url.origin().serialize();
    out["protocol"] = url.protocol();
    out["username"] = url.username();
    out["password"] = url.password();
    out["host"] = url.host();
    out["hostname"] = url.hostname();
    out["port"] = url.port() ? std::to_string(*url.port()) : std::string();
    out["pathname"] = url.pathname();
    out["search"] = url.search();
    out["hash"] = url.hash();
    return out;
}

nlohmann::ordered_json answer(const std::string& line) {
    // With exceptions off, malformed JSON gives a discarded value instead of throwing, and that
    // leads to the error reply.
    auto request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("input") ||
        !request["input"].is_string()) {
        return {{"error", "expected {\"input\": string, \"base\": string}"}};
    }
    // A base that does not parse answers {"failure": true}, the same as an input that does not
    // parse, not an error.
    std::optional<tavo::Url> base;
    if (request.contains("base")) {
        if (!request["base"].is_string())
            return {{"error", "base must be a string"}};
        base = tavo::Url::parse(request["base"].get<std::string>());
        if (!base)
            return {{"failure", true}};
    }
    // This passes a pointer into the optional, or null when no base was given.
    auto url = tavo::Url::parse(request["input"].get<std::string>(), base ? &*base : nullptr);
    if (!url)
        return {{"failure", true}};
    return describe(*url);
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        // Blank lines are skipped without any output, so each output line answers one non-empty
        // input line.
        if (line.empty())
            continue;
        // Indent -1 keeps each reply on one line. The replace handler swaps invalid UTF-8 for
        // U+FFFD instead of throwing, so one bad line does not end the loop.
        std::cout << answer(line).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << '\n';
    }
    return 0;
}
