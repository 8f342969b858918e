/*
 * Parses a JSON text only if it is exactly one value that any strict reader would read the same
 * way. The text is first screened for a leading byte-order mark, NUL bytes and invalid UTF-8.
 * nlohmann's parser then runs with a callback that watches object keys. A parse error or a
 * repeated key gives nullopt.
 */
#include "platform/json/strict_json.h"

#include <set>
#include <string>
#include <vector>

#include "platform/text.h"

namespace tavo {

std::optional<nlohmann::ordered_json> parse_strict_json(std::string_view text) {
    using Json = nlohmann::ordered_json;
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos ||
        !is_valid_utf8(text))
        return std::nullopt;
    // One key set per object still open, innermost last. For {"a":{"a":1}} each "a" goes into a
    // different set and passes, while {"a":1,"a":2} repeats a key in one set and is rejected.
    std::vector<std::set<std::string, std::less<>>> open_objects;
    bool duplicate_key = false;
    const Json::parser_callback_t track_keys = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.back().insert(parsed.get<std::string>()).second)
                    duplicate_key = true;
                break;
            case Json::parse_event_t::object_end:
                open_objects.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    // With exceptions off, malformed text gives a discarded value instead of throwing. The
    // callback returns true every time, so no value is ever dropped from the tree.
    Json root = Json::parse(text.begin(), text.end(), track_keys, /*allow_exceptions=*/false);
    if (root.is_discarded() || duplicate_key)
        return std::nullopt;
    return root;
}

}  // namespace tavo
