/*
 * Turns page titles into attention signals: a title either starts with a count like "(3)" or with
 * a telephone mark, an optional caller name, a separator and then a count. parse_title repairs
 * invalid UTF-8 before reading, so the caller it keeps is valid text. on_title_changed swaps the
 * parsed values into the shared Attention, updates the badge, and only while the window is
 * unfocused asks for attention and shows a notification. It then sets the native title from the
 * unparsed page title.
 */
#include "attention/attention.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "module/identity.h"
#include "platform/text.h"

namespace tavo {

namespace {

constexpr std::string_view CALL_MARK = "\xF0\x9F\x93\x9E";   // U+1F4DE telephone receiver
constexpr std::string_view CALLER_SEPARATOR = " \xC2\xB7 ";  // space, U+00B7, space

constexpr std::string_view NEW_ITEMS_TITLE = "TAVO";
constexpr std::string_view CALL_TITLE = "TAVO — Appel entrant";
constexpr std::string_view CALL_BODY_END = "\nOuvrez TAVO pour rejoindre ou refuser.";
constexpr std::string_view UNNAMED_CALLER = "Un rappel TAVO vous attend.";

// "(" integer ")" at the start of `text`: an optional sign and digits only,
// trailing white space allowed before ")". Anything else reads as 0.
int64_t read_count(std::string_view text) {
    if (!text.starts_with('('))
        return 0;
    auto close = text.find(')');
    if (close == std::string_view::npos)
        return 0;
    // Only trailing white space is trimmed, so "( 5)" fails the digit test and reads 0.
    std::string_view inner = trim_white_space_end(text.substr(1, close - 1));
    bool negative = false;
    if (inner.starts_with('+') || inner.starts_with('-')) {
        negative = inner[0] == '-';
        inner.remove_prefix(1);
    }
    // "()", "(-)" or "(1a)" all read as 0.
    if (inner.empty() || inner.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(inner.data(), inner.data() + inner.size(), magnitude);
    if (error != std::errc() || end != inner.data() + inner.size())
        return 0;
    constexpr uint64_t max_positive = static_cast<uint64_t>(INT64_MAX);
    if (negative) {
        // "(-9223372036854775808)" gives magnitude INT64_MAX + 1 and returns INT64_MIN without
        // negating an overflowing value; one more reads 0, as does "(9223372036854775808)".
        if (magnitude > max_positive + 1)
            return 0;
        return magnitude == max_positive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    }
    return magnitude > max_positive ? 0 : static_cast<int64_t>(magnitude);
}

std::string new_items_body(int64_t previous, int64_t count) {
    // The increase of two signed 64-bit values can exceed the signed range;
    // in unsigned arithmetic it is exact, since count > previous.
    uint64_t increase = static_cast<uint64_t>(count) - static_cast<uint64_t>(previous);
    // From previous INT64_MIN to count INT64_MAX the increase is 18446744073709551615, which only
    // the unsigned form holds.
    return std::to_string(increase) + " nouvel(s) élément(s) : notifications TAVO (" +
           std::to_string(count) + " non lu(s) au total).";
}

}  // namespace

ParsedTitle parse_title(std::string_view raw_title) {
    std::string valid = utf8_lossy(raw_title);
    std::string_view title = trim_white_space_start(valid);
    ParsedTitle parsed;
    if (!title.starts_with(CALL_MARK)) {
        parsed.count = read_count(title);
        return parsed;
    }
    parsed.calling = true;
    std::string_view rest = trim_white_space_start(title.substr(CALL_MARK.size()));
    auto separator = rest.find(CALLER_SEPARATOR);
    // A separator at position 0 means an empty caller name; a count in parentheses before the
    // separator means the separator belongs to the rest of the title.
    if (separator == std::string_view::npos || (separator != 0 && rest.starts_with('('))) {
        parsed.count = read_count(rest);
        return parsed;
    }
    parsed.caller = std::string(utf8_prefix(rest.substr(0, separator), MAX_CALLER_CHARS));
    parsed.count =
        read_count(trim_white_space_start(rest.substr(separator + CALLER_SEPARATOR.size())));
    return parsed;
}

std::string window_title(std::string_view page_title) {
    std::string_view trimmed = trim_white_space(page_title);
    if (trimmed.empty())
        return std::string(PRODUCT_NAME);
    return std::string(trimmed) + " — " + std::string(PRODUCT_NAME);
}

void on_title_changed(WindowShell& shell, Attention& attention, const std::string& label,
                      const std::string& title) {
    ParsedTitle parsed = parse_title(title);
    // exchange stores the new values and returns the old ones, which decide whether the count rose
    // or a call began.
    int64_t previous_count = attention.unread.exchange(parsed.count);
    bool previous_calling = attention.calling.exchange(parsed.calling);

    // Zero and negative counts clear the badge.
    shell.set_badge(parsed.count >= 1 ? std::optional<int64_t>(parsed.count) : std::nullopt);

    // Neither branch takes the focus: the window only asks for attention.
    auto focused = shell.is_focused(label);
    // If focus cannot be read, nothing is requested or shown; only the badge and title change.
    if (focused.ok() && !focused.value()) {
        // The call notification fires only when a call begins; a continuing call or a plain title
        // notifies only when the count rises.
        if (previous_calling || !parsed.calling) {
            if (parsed.count > previous_count) {
                shell.request_attention(label, AttentionLevel::Informational);
                shell.show_notification(std::string(NEW_ITEMS_TITLE),
                                        new_items_body(previous_count, parsed.count));
            }
        } else {
            shell.request_attention(label, AttentionLevel::Critical);
            // With no caller name, the generic sentence stands in for it before the closing line.
            std::string body = parsed.caller.empty() ? std::string(UNNAMED_CALLER) : parsed.caller;
            body += CALL_BODY_END;
            shell.show_notification(std::string(CALL_TITLE), body);
        }
    }

    (void)shell.set_title(label, window_title(title));
}

}  // namespace tavo
