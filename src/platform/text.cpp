/*
 * UTF-8 helpers built on one decoder, decode_utf8, which accepts only shortest-form scalar values.
 * Validation, trimming, prefixing, counting and lossy repair all walk the text through it.
 * Validation fails and trimming stops at the first sequence it rejects. Counting and prefixing
 * step over such a byte as one character, and the lossy copy replaces it.
 */
#include "platform/text.h"

namespace tavo {

bool is_unicode_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // U+2000 to U+200A are the white-space code points not listed above.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos) {
    if (pos >= text.size())
        return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80)
        return DecodedChar{lead, 1};
    std::size_t length;
    char32_t cp;
    char32_t min;
    // Lead bytes 0xC0 and 0xC1 are missing because they could only start overlong two-byte forms.
    // Leads of 0xF5 and above are missing because they would exceed U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (pos + length > text.size())
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80)
            return std::nullopt;
        cp = (cp << 6) | (next & 0x3F);
    }
    // Rejects overlong forms, values above U+10FFFF and surrogates. For example, E0 80 80 decodes
    // to 0, which is below the 0x800 minimum of three-byte forms.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return DecodedChar{cp, length};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        auto decoded = decode_utf8(text, pos);
        if (!decoded)
            return false;
        pos += decoded->length;
    }
    return true;
}

std::string_view trim_white_space_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto decoded = decode_utf8(text, pos);
        if (!decoded || !is_unicode_white_space(decoded->code_point))
            break;
        pos += decoded->length;
    }
    return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes to find a lead byte. The check below
        // then requires that sequence to end exactly at `end`; otherwise trimming stops there.
        while (start > 0 && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        auto decoded = decode_utf8(text, start);
        if (!decoded || start + decoded->length != end ||
            !is_unicode_white_space(decoded->code_point)) {
            break;
        }
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
    return trim_white_space_end(trim_white_space_start(text));
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
        auto decoded = decode_utf8(text, pos);
        // A byte that does not decode counts as one character, so invalid input still advances. On
        // such input the prefix may end inside a broken sequence.
        pos += decoded ? decoded->length : 1;
    }
    return text.substr(0, pos);
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) {
        auto decoded = decode_utf8(text, pos);
        pos += decoded ? decoded->length : 1;
    }
    return n;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        auto decoded = decode_utf8(bytes, pos);
        if (decoded) {
            out.append(bytes.substr(pos, decoded->length));
            pos += decoded->length;
        } else {
            out.append("\xEF\xBF\xBD");
            // Each rejected byte gets its own replacement, so two stray continuation bytes become
            // two U+FFFD.
            ++pos;
        }
    }
    return out;
}

}  // namespace tavo
