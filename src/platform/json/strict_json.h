#pragma once

// Strict reading of a JSON text, for every document the application reads
// (the settings file, the discovery document): only what RFC 8259 allows,
// read the one way, or nothing.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tavo {

// The value of `text` (white space around it allowed), or nullopt for text
// that is not exactly one JSON value: a byte-order mark (the parser would
// skip it), a NUL byte anywhere (the parser would stop there and take what
// came before), bytes that are not UTF-8, and an object naming a member
// twice (readers disagree on which one counts).
std::optional<nlohmann::ordered_json> parse_strict_json(std::string_view text);

}  // namespace tavo
