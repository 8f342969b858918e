#pragma once

// Small UTF-8 text helpers shared by every module.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavo {

// True for code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Removes Unicode white space at both ends (or one end). Invalid UTF-8 is never
// white space, so it stays.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Decodes the code point at `pos`; returns it with its length in bytes, or
// nullopt at an invalid or truncated sequence.
struct DecodedChar {
    char32_t code_point;
    std::size_t length;
};
std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos);

// The first `count` characters (Unicode scalar values) of valid UTF-8 text;
// never cuts inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// Number of Unicode scalar values of valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// Replaces each invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tavo
