/*
 * Parses and serialises URLs following the URL Standard. Url::parse cleans the input (replacing
 * invalid UTF-8, trimming controls and spaces, removing tabs and newlines) and hands it to
 * UrlParser. UrlParser is a state machine over byte positions that writes scheme, credentials,
 * host, port, path, query and fragment straight into the Url. Hosts go through parse_host, which
 * handles IPv6, opaque hosts, IPv4 and domains, using ICU's UTS #46 for the latter. Byte tables
 * built at compile time let the copying states take whole runs of bytes at once. Url then
 * serialises its parts and derives an Origin, and two helpers read and write form-urlencoded text.
 */
#include "platform/url/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>

namespace tavo {

namespace {

// Percent-encode sets of the URL Standard, one table per set, indexed by byte.
// Every byte of 0x80 and above belongs to every set, so encoding the UTF-8
// bytes of a code point one by one gives the standard's result.
using EncodeSet = std::array<bool, 256>;

// Without a base, the set starts as the bytes below 0x20 or above 0x7E, which is the C0 control
// set. Each other set adds its extra bytes to its base, so PATH_SET holds all of QUERY_SET plus
// "?`{}".
constexpr EncodeSet make_set(std::string_view extra, const EncodeSet* base = nullptr) {
    EncodeSet set{};
    for (int c = 0; c < 256; ++c)
        set[c] = base ? (*base)[c] : (c < 0x20 || c > 0x7E);
    for (char c : extra)
        set[static_cast<unsigned char>(c)] = true;
    return set;
}

constexpr EncodeSet C0_CONTROL_SET = make_set("");
constexpr EncodeSet FRAGMENT_SET = make_set(" \"<>`", &C0_CONTROL_SET);
constexpr EncodeSet QUERY_SET = make_set(" \"#<>", &C0_CONTROL_SET);
constexpr EncodeSet SPECIAL_QUERY_SET = make_set("'", &QUERY_SET);
constexpr EncodeSet PATH_SET = make_set("?`{}", &QUERY_SET);
constexpr EncodeSet USERINFO_SET = make_set("/:;=@[\\]^|", &PATH_SET);
constexpr EncodeSet COMPONENT_SET = make_set("$%&+,", &USERINFO_SET);
constexpr EncodeSet FORM_SET = make_set("!'()~", &COMPONENT_SET);

constexpr char HEX_UPPER[] = "0123456789ABCDEF";

// Percent-encodes with upper-case hex. For example, 0x20 in the set becomes "%20" and 0xC3 becomes
// "%C3".
inline void append_encoded(std::string& out, unsigned char c, const EncodeSet& set) {
    if (set[c]) {
        char encoded[3] = {'%', HEX_UPPER[c >> 4], HEX_UPPER[c & 0xF]};
        out.append(encoded, 3);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

// Byte classes for the states that copy stretches of input: copied as is,
// percent-encoded, or the end of the stretch.
enum ByteClass : uint8_t { COPY, ENCODE, STOP };
using ClassTable = std::array<ByteClass, 256>;

// Stop bytes override the encode set. A byte in both, such as "#" with PATH_SET, ends the stretch
// instead of being encoded.
constexpr ClassTable make_classes(const EncodeSet& encode, std::string_view stops) {
    ClassTable table{};
    for (int c = 0; c < 256; ++c)
        table[c] = encode[c] ? ENCODE : COPY;
    for (char c : stops)
        table[static_cast<unsigned char>(c)] = STOP;
    return table;
}

constexpr EncodeSet NOTHING{};
constexpr ClassTable PATH_CLASSES = make_classes(PATH_SET, "/?#");
constexpr ClassTable SPECIAL_PATH_CLASSES = make_classes(PATH_SET, "/?#\\");
constexpr ClassTable OPAQUE_PATH_CLASSES = make_classes(C0_CONTROL_SET, "?#");
constexpr ClassTable QUERY_CLASSES = make_classes(QUERY_SET, "#");
constexpr ClassTable SPECIAL_QUERY_CLASSES = make_classes(SPECIAL_QUERY_SET, "#");
constexpr ClassTable FRAGMENT_CLASSES = make_classes(FRAGMENT_SET, "");
// The authority and host tables encode nothing. They only find where the stretch ends; the text
// itself is parsed afterwards.
constexpr ClassTable AUTHORITY_CLASSES = make_classes(NOTHING, "/?#");
constexpr ClassTable SPECIAL_AUTHORITY_CLASSES = make_classes(NOTHING, "/?#\\");
// In a host, "[", "]" and ":" also stop the stretch; the host state decides.
constexpr ClassTable HOST_CLASSES = make_classes(NOTHING, "/?#[]:");
constexpr ClassTable SPECIAL_HOST_CLASSES = make_classes(NOTHING, "/?#\\[]:");

// Appends input[from, ...) to `out` up to the first STOP byte, encoding the
// ENCODE bytes; returns the position of that STOP byte or the end.
std::size_t append_until_stop(std::string& out, std::string_view input, std::size_t from,
                              const ClassTable& table) {
    std::size_t i = from;
    std::size_t start = from;
    while (i < input.size()) {
        unsigned char c = static_cast<unsigned char>(input[i]);
        ByteClass kind = table[c];
        if (kind == COPY) {
            ++i;
            continue;
        }
        if (kind == STOP)
            break;
        // Bytes to copy are appended in one run, up to the byte being encoded, so a stretch with
        // no ENCODE byte costs a single append at the end. For example, "a b" with PATH_CLASSES
        // appends "a", then "%20", then "b".
        out.append(input.data() + start, i - start);
        char encoded[3] = {'%', HEX_UPPER[c >> 4], HEX_UPPER[c & 0xF]};
        out.append(encoded, 3);
        ++i;
        start = i;
    }
    out.append(input.data() + start, i - start);
    return i;
}

// OR-ing 0x20 folds upper case onto lower case, so one range test covers both. Only 'A'..'Z' and
// 'a'..'z' land in the range, and END (-1) stays negative and never does.
inline bool is_ascii_alpha(int c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
inline bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}
inline bool is_ascii_hex(int c) {
    return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline bool is_ascii_alnum(int c) {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}
// Meaningful only for hex digits, so callers test is_ascii_hex first. For example, 'B' folds to
// 'b' and gives 11.
inline int hex_value(int c) {
    return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

// The explicit length of 17 keeps the leading NUL byte, which a view built from a C string would
// stop at.
constexpr EncodeSet FORBIDDEN_HOST = [] {
    EncodeSet set{};
    for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17))
        set[static_cast<unsigned char>(c)] = true;
    return set;
}();
// Domains also forbid every C0 control, "%" and DEL.
constexpr EncodeSet FORBIDDEN_DOMAIN = [] {
    EncodeSet set = FORBIDDEN_HOST;
    for (int c = 0; c <= 0x1F; ++c)
        set[c] = true;
    set['%'] = true;
    set[0x7F] = true;
    return set;
}();

inline bool is_forbidden_host_code_point(unsigned char c) {
    return FORBIDDEN_HOST[c];
}
inline bool is_forbidden_domain_code_point(unsigned char c) {
    return FORBIDDEN_DOMAIN[c];
}

std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// Decodes "%" only when two hex digits follow. Any other "%" is copied as is, so "%zz" and a
// trailing "%4" stay unchanged.
std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(input[i]);
        if (c == '%' && i + 2 < input.size() &&
            is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
            is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
            out.push_back(
                static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                  hex_value(static_cast<unsigned char>(input[i + 2]))));
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Writes one code point as one to four bytes. Callers pass decoded scalar values or U+FFFD.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The Encoding Standard's UTF-8 decoder, with replacement: each maximal
// invalid subsequence becomes one U+FFFD, as in a browser or Node.
std::string utf8_decode_with_replacement(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 8);
    char32_t cp = 0;
    int needed = 0;
    int seen = 0;
    // For leads E0, ED, F0 and F4, lower and upper narrow the range allowed for the first
    // continuation byte. This excludes overlong forms, surrogates and values above U+10FFFF. Both
    // bounds return to 0x80..0xBF after that byte.
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            if (b < 0x80) {
                out.push_back(static_cast<char>(b));
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if (b == 0xE0)
                    lower = 0xA0;
                if (b == 0xED)
                    upper = 0x9F;
                needed = 2;
                cp = b & 0xF;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0)
                    lower = 0x90;
                if (b == 0xF4)
                    upper = 0x8F;
                needed = 3;
                cp = b & 0x7;
            } else {
                append_utf8(out, 0xFFFD);
            }
            continue;
        }
        // A byte out of range ends the pending sequence with one U+FFFD and is not consumed. For
        // example, E2 41 yields U+FFFD followed by "A".
        if (b < lower || b > upper) {
            cp = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            append_utf8(out, 0xFFFD);
            --i;  // The byte starts over as the first of a new sequence.
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        if (++seen == needed) {
            append_utf8(out, cp);
            cp = 0;
            needed = seen = 0;
        }
    }
    // A sequence cut off by the end of the input also becomes one U+FFFD.
    if (needed != 0)
        append_utf8(out, 0xFFFD);
    return out;
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

bool is_utf8(std::string_view text) {
    // For non-ASCII text, the decoder's output equals its input exactly when nothing was replaced.
    return is_ascii(text) || utf8_decode_with_replacement(text) == text;
}

// --- IPv4 -------------------------------------------------------------------

// Parses one part of an IPv4 address. Values beyond 32 bits are clamped to
// 2^32, which every caller rejects anyway.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty())
        return std::nullopt;
    int radix = 10;
    // "0x" selects hex and a leading 0 selects octal: "0x1A" is 26, "017" is 15 and a bare "0x" is
    // 0. A lone "0" stays decimal, because the octal test needs two characters.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    if (input.empty())
        return 0;
    uint64_t value = 0;
    for (char ch : input) {
        int c = static_cast<unsigned char>(ch);
        int digit;
        if (radix == 16 && is_ascii_hex(c))
            digit = hex_value(c);
        else if (radix == 10 && is_ascii_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        else
            return std::nullopt;
        // Clamping after each digit keeps `value` from overflowing on long digit strings.
        value = value * radix + digit;
        if (value > (uint64_t{1} << 32))
            value = uint64_t{1} << 32;
    }
    return value;
}

// Decides whether a host must be read as IPv4: its last label, after dropping one trailing dot, is
// all digits or a valid IPv4 number such as "0x7f". So "example.1" must then parse as an address,
// while "a.b" stays a name.
bool ends_in_a_number(std::string_view input) {
    if (!input.empty() && input.back() == '.') {
        if (input.size() == 1)
            return false;
        input.remove_suffix(1);
    }
    std::size_t dot = input.rfind('.');
    std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
            return is_ascii_digit(static_cast<unsigned char>(c));
        })) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view input) {
    std::array<uint64_t, 4> numbers{};
    std::size_t count = 0;
    if (!input.empty() && input.back() == '.' && input.size() > 1)
        input.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
        std::size_t dot = input.find('.', start);
        std::string_view part =
            input.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // A fifth part fails the whole address.
        if (count == 4)
            return std::nullopt;
        auto number = parse_ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers[count++] = *number;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255)
            return std::nullopt;
    }
    if (numbers[count - 1] >= (uint64_t{1} << (8 * (5 - count))))
        return std::nullopt;
    uint64_t ipv4 = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i)
        ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(ipv4);
}

std::string serialize_ipv4(uint32_t address) {
    std::string out;
    out.reserve(15);
    for (int i = 3; i >= 0; --i) {
        char digits[4];
        auto [end, ec] = std::to_chars(digits, digits + 4, (address >> (8 * i)) & 0xFF);
        out.append(digits, end);
        if (i != 0)
            out.push_back('.');
    }
    return out;
}

// --- IPv6 -------------------------------------------------------------------

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<uint16_t, 8> address{};
    int piece_index = 0;
    // compress is the piece index where "::" stands, or -1 when there is none.
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = input.size();
    auto at = [&](std::size_t i) -> int {
        return i < n ? static_cast<unsigned char>(input[i]) : -1;
    };
    // A leading ":" must be "::". Like the "::" case below, it reserves one piece, because "::"
    // stands for at least one zero piece. So "1:2:3:4:5:6:7::8" fails at the piece_index == 8
    // check.
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return std::nullopt;
        p += 2;
        compress = ++piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8)
            return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1)
                return std::nullopt;
            ++p;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // Up to four hex digits form a piece. A fifth digit is left at p and fails below, being
        // neither ".", ":" nor the end, so "12345::" fails.
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        // A "." means the digits just read began an embedded IPv4 address. p moves back so they
        // are reread in decimal, and two free pieces are needed (piece_index at most 6).
        if (at(p) == '.') {
            if (length == 0)
                return std::nullopt;
            p -= length;
            if (piece_index > 6)
                return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_ascii_digit(at(p)))
                    return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255)
                        return std::nullopt;
                    ++p;
                }
                address[piece_index] =
                    static_cast<uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return std::nullopt;
            break;
        } else if (at(p) == ':') {
            // A ":" after a piece must be followed by more input, so "1:" fails.
            ++p;
            if (at(p) == -1)
                return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<uint16_t>(value);
        ++piece_index;
    }
    // The pieces written after "::" are moved to the end by swapping, from the last one backwards.
    // For example, "1::2" first holds 1, 0, 2 at indexes 0 to 2 with compress 2, and one swap puts
    // 2 at index 7.
    if (compress != -1) {
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    int compress = -1;
    // best starts at 1, so only a run of two or more zero pieces is compressed, and ">" keeps the
    // first of equal runs. For example, 1:0:0:2:0:0:3:4 serialises as "[1::2:0:0:3:4]".
    int best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore_zero = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0)
            continue;
        ignore_zero = false;
        if (compress == i) {
            // At index 0 both colons are written here. Elsewhere the previous piece already wrote
            // one.
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        char digits[4];
        // Lower-case hex without leading zeros, so 0x00AB becomes "ab". Four digits always fit the
        // buffer.
        auto [end, ec] = std::to_chars(digits, digits + 4, address[i], 16);
        out.append(digits, end);
        if (i != 7)
            out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// --- Domains ----------------------------------------------------------------

const UIDNA* uts46() {
    // The ICU UTS #46 object is created once, on first use, and shared by every call. A failed
    // creation leaves nullptr, which domain_to_ascii treats as failure.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* created =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &status);
        return U_SUCCESS(status) ? created : nullptr;
    }();
    return idna;
}

// UTS #46 ToASCII with CheckHyphens and VerifyDnsLength off: ICU always
// checks those, so their errors are ignored here.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // Plain ASCII names without a Punycode label only need lower-casing.
    bool simple = is_ascii(domain);
    if (simple) {
        for (std::size_t i = 0; i < domain.size(); ++i) {
            // An "xn--" at the start of any label sends the name through ICU, so that Punycode
            // labels are validated even in ASCII names.
            if ((i == 0 || domain[i - 1] == '.') && domain.size() - i >= 4 &&
                (domain[i] | 0x20) == 'x' && (domain[i + 1] | 0x20) == 'n' &&
                domain[i + 2] == '-' && domain[i + 3] == '-') {
                simple = false;
                break;
            }
        }
    }
    if (simple) {
        std::string out(domain);
        for (char& c : out)
            c = ascii_lower(c);
        return out;
    }
    const UIDNA* idna = uts46();
    if (!idna || domain.size() > (1u << 24))
        return std::nullopt;  // no name is that long; ICU counts in 32-bit integers
    // Starts with four bytes of room per input byte, at least 64. On U+_BUFFER_OVERFLOW_ERROR,
    // ICU's returned length is the size needed, so the buffer grows to that and the second attempt
    // runs.
    std::string out(std::max<std::size_t>(domain.size() * 4, 64), '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(length) + 1);
            continue;
        }
        if (U_FAILURE(status))
            return std::nullopt;
        // These errors concern hyphens and label or name lengths, which are ignored here. Any
        // other error rejects the domain.
        constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        if ((info.errors & ~ignored) != 0)
            return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

enum class HostKind { Special, NotSpecial };

// The host parser: a serialised host, or nullopt on failure.
std::optional<std::string> parse_host(std::string_view input, HostKind kind) {
    // Bracketed input must be an IPv6 address. It is stored in its serialised form, brackets
    // included.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']')
            return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address)
            return std::nullopt;
        return serialize_ipv6(*address);
    }
    // Non-special schemes keep the host opaque: forbidden host code points fail, and controls and
    // non-ASCII bytes are percent-encoded. For example, "ü" becomes "%C3%BC".
    if (kind == HostKind::NotSpecial) {
        // An opaque host.
        std::string out;
        out.reserve(input.size());
        for (char ch : input) {
            unsigned char c = static_cast<unsigned char>(ch);
            if (is_forbidden_host_code_point(c))
                return std::nullopt;
            append_encoded(out, c, C0_CONTROL_SET);
        }
        return out;
    }
    // The common case, a plain ASCII name without "%" or Punycode, in one pass.
    {
        std::string out(input);
        bool plain = true;
        // The fast path lower-cases in place and returns early. A forbidden byte fails at once,
        // while non-ASCII, "%" or an "xn--" label sends the input to the full path below.
        for (std::size_t i = 0; i < out.size() && plain; ++i) {
            unsigned char c = static_cast<unsigned char>(out[i]);
            if (c >= 0x80 || c == '%') {
                plain = false;
            } else if (is_forbidden_domain_code_point(c)) {
                return std::nullopt;
            } else if ((c | 0x20) == 'x' && (i == 0 || out[i - 1] == '.') && out.size() - i >= 4 &&
                       (out[i + 1] | 0x20) == 'n' && out[i + 2] == '-' && out[i + 3] == '-') {
                plain = false;  // Punycode: ICU checks it
            } else if (c >= 'A' && c <= 'Z') {
                out[i] = static_cast<char>(c | 0x20);
            }
        }
        if (plain) {
            // An empty special host fails.
            if (out.empty())
                return std::nullopt;
            if (ends_in_a_number(out)) {
                auto address = parse_ipv4(out);
                if (!address)
                    return std::nullopt;
                return serialize_ipv4(*address);
            }
            return out;
        }
    }
    // Percent-escapes are decoded before IDNA processing, and decoded bytes that are not UTF-8
    // become U+FFFD.
    std::string decoded =
        input.find('%') == std::string_view::npos ? std::string(input) : percent_decode(input);
    if (!is_utf8(decoded))
        decoded = utf8_decode_with_replacement(decoded);
    auto ascii = domain_to_ascii(decoded);
    if (!ascii || ascii->empty())
        return std::nullopt;
    // The ICU result is checked again, because decoded escapes such as "%2F" can bring forbidden
    // bytes into the name.
    for (char c : *ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    if (ends_in_a_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address)
            return std::nullopt;
        return serialize_ipv4(*address);
    }
    return ascii;
}

// A drive letter is a letter followed by ":" or "|"; the normalised form allows only ":".
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
           (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// The two characters must end the text or be followed by "/", "\\", "?" or "#". So "c:/x" starts
// with a drive letter and "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
        return false;
    if (s.size() == 2)
        return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// ASCII case folding only.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

bool is_single_dot_segment(std::string_view s) {
    return s == "." || equals_ignoring_case(s, "%2e");
}

// "%2e" in either case counts as ".", so ".%2E" is also a double-dot segment.
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

}  // namespace

namespace {

struct InputTraits {
    bool ascii;
    bool maybe_tab_or_newline;  // some byte below 0x0E
};

// Eight bytes at a time: addresses are scanned once before parsing, so this
// first look must be cheap.
InputTraits scan_input(std::string_view input) {
    // For each 8-byte word, subtracting 0x0E from every lane and masking with the complement and
    // the high bits flags lanes below 0x0E; bytes of 0x80 and above are never flagged. Borrows
    // between lanes can flag extra lanes, which is why the result says only "maybe" and Url::parse
    // checks again.
    constexpr uint64_t ones = 0x0101010101010101;
    constexpr uint64_t highs = 0x8080808080808080;
    uint64_t all = 0;
    uint64_t low = 0;
    std::size_t i = 0;
    for (; i + 8 <= input.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, input.data() + i, 8);
        all |= word;
        low |= (word - ones * 0x0E) & ~word & highs;
    }
    bool tail_low = false;
    for (; i < input.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(input[i]);
        all |= c;
        tail_low |= c < 0x0E;
    }
    // The input is ASCII when no byte, OR-ed into `all`, had its high bit set.
    return {(all & highs) == 0, low != 0 || tail_low};
}

}  // namespace

// The basic URL parser, without state override: only whole-URL parsing is needed.
class UrlParser {
public:
    // Keeps only a view of the input and a pointer to the base, so both must outlive run(). The
    // parser writes into the caller's Url.
    UrlParser(std::string_view input, const Url* base, Url& url)
        : m_input(input), m_base(base), m_url(url) {}

    // Fills the URL given to the constructor; false on failure.
    bool run();

private:
    // One state per case of run(); each case reads the byte at the current position.
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    static constexpr int END = -1;

    // END stands for any position outside the input, so states test for the end like any byte.
    int at(std::ptrdiff_t i) const {
        return i >= 0 && static_cast<std::size_t>(i) < m_input.size()
                   ? static_cast<unsigned char>(m_input[static_cast<std::size_t>(i)])
                   : END;
    }
    // Empty for positions at or past the end.
    std::string_view remaining_from(std::ptrdiff_t i) const {
        return static_cast<std::size_t>(i) < m_input.size()
                   ? m_input.substr(static_cast<std::size_t>(i))
                   : std::string_view{};
    }

    // The end of the stretch of input from `from` that holds no byte for
    // which `stop` is true.
    template <typename Stop>
    std::ptrdiff_t run_end(std::ptrdiff_t from, Stop stop) const {
        std::size_t i = static_cast<std::size_t>(from);
        while (i < m_input.size() && !stop(static_cast<unsigned char>(m_input[i])))
            ++i;
        return static_cast<std::ptrdiff_t>(i);
    }
    // Finds where append_until_stop would stop, without copying.
    std::size_t stop_at(std::ptrdiff_t from, const ClassTable& table) const {
        std::size_t i = static_cast<std::size_t>(from);
        while (i < m_input.size() && table[static_cast<unsigned char>(m_input[i])] != STOP)
            ++i;
        return i;
    }
    std::string_view slice(std::ptrdiff_t from, std::ptrdiff_t to) const {
        return m_input.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    }

    // Query and fragment get their room at once: at most the rest of the input
    // unless something needs percent-encoding.
    void start_query(std::ptrdiff_t p) {
        m_url.m_query.emplace();
        m_url.m_query->reserve(m_input.size() - static_cast<std::size_t>(p));
    }
    void start_fragment(std::ptrdiff_t p) {
        m_url.m_fragment.emplace();
        m_url.m_fragment->reserve(m_input.size() - static_cast<std::size_t>(p));
    }

    // Drops the last segment by cutting at the last "/", so "/a/b" becomes "/a" and "/a" becomes
    // "". The exception is a file path whose only segment is a normalised drive letter, such as
    // "/C:", which stays.
    void shorten_path() {
        std::string& path = m_url.m_path;
        if (m_url.m_scheme == "file" && path.size() == 3 &&
            is_normalized_windows_drive_letter(std::string_view(path).substr(1))) {
            return;
        }
        std::size_t slash = path.rfind('/');
        if (slash != std::string::npos)
            path.resize(slash);
    }

    std::string_view m_input;
    const Url* m_base;
    Url& m_url;
    // Set once the scheme is known. It decides whether "\\" acts as "/" and which byte tables
    // apply.
    bool m_special = false;
};

bool UrlParser::run() {
    // Collects the scheme, and for file URLs the host text, before they are stored.
    std::string buffer;
    bool inside_brackets = false;
    std::ptrdiff_t mark = 0;    // where the host or port began
    bool segment_open = false;  // the path's last segment is still being written
    std::size_t segment_start = 0;
    State state = State::SchemeStart;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(m_input.size());
    Url& url = m_url;

    // After each state, the loop's ++p moves on. A state that sets "--p" makes the next state see
    // the same byte, and a state that takes a run sets p to the run's last byte. Because a "--p"
    // at END is followed by ++p, the next state sees END as well. The loop ends once a state has
    // handled p == n.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer.push_back(ascii_lower(static_cast<char>(c)));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    // Without a leading letter there is no scheme, and NoScheme rereads the same
                    // byte.
                    --p;
                }
                break;

            case State::Scheme:
                if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
                    // The rest of the scheme is taken in one run and lower-cased, so "HTTP:" gives
                    // "http".
                    std::ptrdiff_t end = run_end(p, [](unsigned char b) {
                        return !(is_ascii_alnum(b) || b == '+' || b == '-' || b == '.');
                    });
                    std::size_t start = buffer.size();
                    buffer.append(slice(p, end));
                    for (std::size_t i = start; i < buffer.size(); ++i)
                        buffer[i] = ascii_lower(buffer[i]);
                    p = end - 1;
                } else if (c == ':') {
                    url.m_scheme = buffer;
                    m_special = is_special_scheme(url.m_scheme);
                    buffer.clear();
                    if (url.m_scheme == "file") {
                        state = State::File;
                    } else if (m_special && m_base && m_base->m_scheme == url.m_scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (m_special) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        url.m_opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    // A byte that cannot belong to a scheme means there was none. Parsing restarts
                    // at position 0 (the loop's ++p turns -1 into 0) in NoScheme, so "foo/bar:x"
                    // is read as a relative reference.
                    p = -1;
                }
                break;

            case State::NoScheme:
                // Relative input needs a base. Against an opaque-path base only a fragment works,
                // so "#x" against "mailto:a" gives "mailto:a#x".
                if (!m_base || (m_base->m_opaque_path && c != '#'))
                    return false;
                if (m_base->m_opaque_path && c == '#') {
                    url.m_scheme = m_base->m_scheme;
                    m_special = is_special_scheme(url.m_scheme);
                    url.m_path = m_base->m_path;
                    url.m_opaque_path = true;
                    url.m_query = m_base->m_query;
                    start_fragment(p);
                    state = State::Fragment;
                } else if (m_base->m_scheme != "file") {
                    state = State::Relative;
                    --p;
                } else {
                    state = State::File;
                    --p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Relative:
                url.m_scheme = m_base->m_scheme;
                m_special = is_special_scheme(url.m_scheme);
                // Copies whatever parts of the base the input does not replace. "?q" keeps the
                // base's path with a new query, "#f" keeps path and query, and other input drops
                // the base's last path segment before its own path is added. Empty input gives the
                // base without its fragment, which is never copied.
                if (c == '/' || (m_special && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    url.m_username = m_base->m_username;
                    url.m_password = m_base->m_password;
                    url.m_host = m_base->m_host;
                    url.m_port = m_base->m_port;
                    url.m_path = m_base->m_path;
                    url.m_query = m_base->m_query;
                    if (c == '?') {
                        start_query(p);
                        state = State::Query;
                    } else if (c == '#') {
                        start_fragment(p);
                        state = State::Fragment;
                    } else if (c != END) {
                        url.m_query.reset();
                        shorten_path();
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                // After a leading "/", a second one (or "\\" for special schemes) starts a new
                // authority. Otherwise the path is absolute on the base's host.
                if (m_special && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    url.m_username = m_base->m_username;
                    url.m_password = m_base->m_password;
                    url.m_host = m_base->m_host;
                    url.m_port = m_base->m_port;
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority: {
                // The authority runs to the first "/", "?", "#" (or "\\"); its
                // last "@" ends the user information. Each earlier "@" belongs to
                // the user information, encoded as "%40".
                std::string_view authority =
                    slice(p, stop_at(p, m_special ? SPECIAL_AUTHORITY_CLASSES : AUTHORITY_CLASSES));
                // Example: "u:p@q@h" gives the username "u", the password "p%40q" and the host
                // "h". The first ":" before the last "@" separates username from password.
                std::size_t at_sign = authority.rfind('@');
                if (at_sign != std::string_view::npos) {
                    bool password_token_seen = false;
                    for (char ch : authority.substr(0, at_sign)) {
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        std::string& target = password_token_seen ? url.m_password : url.m_username;
                        append_encoded(target, static_cast<unsigned char>(ch), USERINFO_SET);
                    }
                    if (at_sign + 1 == authority.size())
                        return false;
                    // p moves onto the "@", so the host starts after it. Without credentials, p
                    // steps back so the host starts at the authority's first byte.
                    p += static_cast<std::ptrdiff_t>(at_sign);
                } else {
                    --p;
                }
                mark = p + 1;
                state = State::Host;
                break;
            }

            // The host's text is input[mark, p): the host state takes every
            // byte it sees until its end.
            case State::Host:
                if (c == ':' && !inside_brackets) {
                    if (p == mark)
                        return false;
                    auto host = parse_host(slice(mark, p),
                                           m_special ? HostKind::Special : HostKind::NotSpecial);
                    if (!host)
                        return false;
                    url.m_host = std::move(*host);
                    mark = p + 1;
                    state = State::Port;
                } else if (c == END || c == '/' || c == '?' || c == '#' ||
                           (m_special && c == '\\')) {
                    if (m_special && p == mark)
                        return false;
                    auto host = parse_host(slice(mark, std::min(p, n)),
                                           m_special ? HostKind::Special : HostKind::NotSpecial);
                    if (!host)
                        return false;
                    url.m_host = std::move(*host);
                    --p;
                    state = State::PathStart;
                } else {
                    if (c == '[')
                        inside_brackets = true;
                    else if (c == ']')
                        inside_brackets = false;
                    // Jumps to the next stop byte ("[", "]", ":" or an end byte); the loop's ++p
                    // lands on it so the checks above see it.
                    p = static_cast<std::ptrdiff_t>(
                            stop_at(p + 1, m_special ? SPECIAL_HOST_CLASSES : HOST_CLASSES)) -
                        1;
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    // The digits are skipped in one run, and the port is read once its end is
                    // known.
                    p = run_end(p, [](unsigned char b) { return !is_ascii_digit(b); }) - 1;
                } else if (c == END || c == '/' || c == '?' || c == '#' ||
                           (m_special && c == '\\')) {
                    if (p > mark) {
                        uint32_t port = 0;
                        for (char d : slice(mark, std::min(p, n))) {
                            port = port * 10 + static_cast<uint32_t>(d - '0');
                            if (port > 65535)
                                return false;
                        }
                        auto fallback = default_port(url.m_scheme);
                        if (fallback && *fallback == port)
                            url.m_port.reset();
                        else
                            url.m_port = static_cast<uint16_t>(port);
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    // Any other byte in the port, such as a letter, fails the URL.
                    return false;
                }
                break;

            case State::File:
                url.m_scheme = "file";
                m_special = true;
                url.m_host = std::string();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (m_base && m_base->m_scheme == "file") {
                    url.m_host = m_base->m_host;
                    url.m_path = m_base->m_path;
                    url.m_query = m_base->m_query;
                    if (c == '?') {
                        start_query(p);
                        state = State::Query;
                    } else if (c == '#') {
                        start_fragment(p);
                        state = State::Fragment;
                    } else if (c != END) {
                        url.m_query.reset();
                        if (!starts_with_windows_drive_letter(remaining_from(p)))
                            shorten_path();
                        else
                            url.m_path.clear();
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (m_base && m_base->m_scheme == "file") {
                        url.m_host = m_base->m_host;
                        if (!starts_with_windows_drive_letter(remaining_from(p))) {
                            std::string_view base_path = m_base->m_path;
                            std::size_t end = base_path.find('/', 1);
                            std::string_view first =
                                base_path.empty() ? base_path : base_path.substr(1, end - 1);
                            if (is_normalized_windows_drive_letter(first)) {
                                url.m_path += '/';
                                url.m_path += first;
                            }
                        }
                    }
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // The drive letter begins the first segment of the path.
                        segment_start = url.m_path.size();
                        url.m_path += '/';
                        url.m_path += buffer;
                        segment_open = true;
                        buffer.clear();
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.m_host = std::string();
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, HostKind::Special);
                        if (!host)
                            return false;
                        if (*host == "localhost")
                            host->clear();
                        url.m_host = std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::PathStart:
                url.m_path.reserve(url.m_path.size() + m_input.size() -
                                   static_cast<std::size_t>(std::min(p, n)) + 1);
                if (m_special) {
                    state = State::Path;
                    if (c != '/' && c != '\\')
                        --p;
                } else if (c == '?') {
                    start_query(p);
                    state = State::Query;
                } else if (c == '#') {
                    start_fragment(p);
                    state = State::Fragment;
                } else if (c != END) {
                    state = State::Path;
                    if (c != '/')
                        --p;
                }
                break;

            case State::Path:
                // A segment ends at "/", "?", "#", the end of input, or "\\" for special schemes.
                // By then its bytes are already in m_path, and it is checked for dots in place.
                if (c == END || c == '/' || (m_special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (m_special && c == '\\');
                    if (!segment_open) {
                        segment_start = url.m_path.size();
                        url.m_path += '/';
                    }
                    segment_open = false;
                    // The segment is written in place; dot segments are taken out again.
                    std::string_view segment =
                        std::string_view(url.m_path).substr(segment_start + 1);
                    // ".." removes itself and the segment before it. As the last segment it leaves
                    // a trailing "/", so "/a/b/.." becomes "/a/".
                    if (is_double_dot_segment(segment)) {
                        url.m_path.resize(segment_start);
                        shorten_path();
                        if (!slash)
                            url.m_path += '/';
                    } else if (is_single_dot_segment(segment)) {
                        url.m_path.resize(segment_start);
                        if (!slash)
                            url.m_path += '/';
                    } else if (segment_start == 0 && url.m_scheme == "file" &&
                               is_windows_drive_letter(segment)) {
                        url.m_path[2] = ':';
                    }
                    if (c == '?') {
                        start_query(p);
                        state = State::Query;
                    } else if (c == '#') {
                        start_fragment(p);
                        state = State::Fragment;
                    }
                } else {
                    // Segment bytes are copied, and encoded where needed, straight into m_path up
                    // to the next stop byte. segment_start keeps the position of the segment's "/"
                    // for the dot checks.
                    if (!segment_open) {
                        segment_start = url.m_path.size();
                        url.m_path += '/';
                        segment_open = true;
                    }
                    std::size_t end =
                        append_until_stop(url.m_path, m_input, static_cast<std::size_t>(p),
                                          m_special ? SPECIAL_PATH_CLASSES : PATH_CLASSES);
                    p = static_cast<std::ptrdiff_t>(end) - 1;
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    start_query(p);
                    state = State::Query;
                } else if (c == '#') {
                    start_fragment(p);
                    state = State::Fragment;
                } else if (c != END) {
                    // An opaque path encodes only C0 controls and bytes above 0x7E, so "mailto:a
                    // b" keeps its space.
                    std::size_t end = append_until_stop(
                        url.m_path, m_input, static_cast<std::size_t>(p), OPAQUE_PATH_CLASSES);
                    p = static_cast<std::ptrdiff_t>(end) - 1;
                }
                break;

            case State::Query:
                if (c == '#') {
                    start_fragment(p);
                    state = State::Fragment;
                } else if (c != END) {
                    std::size_t end =
                        append_until_stop(*url.m_query, m_input, static_cast<std::size_t>(p),
                                          m_special ? SPECIAL_QUERY_CLASSES : QUERY_CLASSES);
                    p = static_cast<std::ptrdiff_t>(end) - 1;
                }
                break;

            case State::Fragment:
                if (c != END) {
                    // FRAGMENT_CLASSES has no stop byte, so the fragment takes the rest of the
                    // input in one step, and p jumps to the last byte.
                    append_until_stop(*url.m_fragment, m_input, static_cast<std::size_t>(p),
                                      FRAGMENT_CLASSES);
                    p = n - 1;
                }
                break;
        }
        if (p >= n)
            break;
    }
    return true;
}

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
    // Lone bytes that are not UTF-8 are read as U+FFFD, as a browser would
    // read the same bytes.
    const InputTraits traits = scan_input(input);
    const bool ascii = traits.ascii;
    // The exact search for tabs and newlines runs only when scan_input saw a byte below 0x0E.
    bool tab_or_newline = traits.maybe_tab_or_newline &&
                          std::any_of(input.begin(), input.end(),
                                      [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    std::string decoded;
    // Non-ASCII input is re-encoded first, so every later step sees valid UTF-8. A lone 0xFF byte
    // becomes U+FFFD, whose three bytes are then percent-encoded in a path.
    if (!ascii) {
        decoded = utf8_decode_with_replacement(input);
        input = decoded;
    }
    // Leading and trailing C0 controls and spaces go, and so do tabs and
    // newlines anywhere.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.remove_suffix(1);
    std::string cleaned;
    if (tab_or_newline) {
        cleaned.reserve(input.size());
        for (char c : input) {
            if (c != '\t' && c != '\n' && c != '\r')
                cleaned.push_back(c);
        }
        input = cleaned;
    }
    // The Url is built in place and reset when run() fails, so a partly filled Url is never
    // returned.
    std::optional<Url> url(std::in_place);
    if (!UrlParser(input, base, *url).run())
        url.reset();
    return url;
}

std::string Url::host() const {
    if (!m_host)
        return {};
    if (!m_port)
        return *m_host;
    return *m_host + ":" + std::to_string(*m_port);
}

std::string Url::search() const {
    if (!m_query || m_query->empty())
        return {};
    return "?" + *m_query;
}

std::string Url::hash() const {
    if (!m_fragment || m_fragment->empty())
        return {};
    return "#" + *m_fragment;
}

std::string Url::href() const {
    std::string out;
    out.reserve(m_scheme.size() + m_username.size() + m_password.size() +
                (m_host ? m_host->size() : 0) + m_path.size() + (m_query ? m_query->size() : 0) +
                (m_fragment ? m_fragment->size() : 0) + 16);
    out += m_scheme;
    out += ':';
    if (m_host) {
        out += "//";
        if (includes_credentials()) {
            out += m_username;
            if (!m_password.empty()) {
                out += ':';
                out += m_password;
            }
            out += '@';
        }
        out += *m_host;
        if (m_port) {
            char digits[6];
            auto [end, ec] = std::to_chars(digits, digits + 6, *m_port);
            out += ':';
            out.append(digits, end);
        }
    } else if (!m_opaque_path && m_path.size() > 1 && m_path[0] == '/' && m_path[1] == '/') {
        // Without a host, "//" would read back as an authority.
        out += "/.";
    }
    out += m_path;
    // A query or fragment that is present but empty still writes its "?" or "#".
    if (m_query) {
        out += '?';
        out += *m_query;
    }
    if (m_fragment) {
        out += '#';
        out += *m_fragment;
    }
    return out;
}

bool Url::is_special() const {
    return is_special_scheme(m_scheme);
}

Origin Url::origin() const {
    // A blob URL takes the origin of the URL in its path, when that URL is http or https. Every
    // scheme other than the five network ones, file included, gets an opaque origin.
    if (m_scheme == "blob") {
        auto inner = Url::parse(m_path);
        if (inner && (inner->m_scheme == "http" || inner->m_scheme == "https"))
            return inner->origin();
        return Origin::opaque_origin();
    }
    if (m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" || m_scheme == "wss" ||
        m_scheme == "ftp") {
        Origin origin;
        origin.opaque = false;
        origin.scheme = m_scheme;
        origin.host = m_host.value_or("");
        origin.port = m_port;
        return origin;
    }
    return Origin::opaque_origin();
}

void Url::set_path(std::string_view path) {
    m_path.assign(path);
    m_opaque_path = false;
}

// Falls back to the scheme's default port, so https origins built with ":443" and without a port
// compare equal.
std::optional<uint16_t> Origin::effective_port() const {
    if (port)
        return port;
    return default_port(scheme);
}

std::string Origin::serialize() const {
    if (opaque)
        return "null";
    std::string out = scheme + "://" + host;
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
    return out;
}

bool Origin::same_origin(const Origin& other) const {
    // An opaque origin never matches any origin, not even itself.
    if (opaque || other.opaque)
        return false;
    return scheme == other.scheme && host == other.host &&
           effective_port() == other.effective_port();
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string scratch;
    // "+" becomes a space before percent-decoding, so "%2B" stays a literal "+". Decoded bytes
    // that are not ASCII pass through the replacing decoder.
    auto decode = [&](std::string_view text) {
        scratch.assign(text);
        std::replace(scratch.begin(), scratch.end(), '+', ' ');
        std::string bytes = percent_decode(scratch);
        if (is_ascii(bytes))
            return bytes;
        return utf8_decode_with_replacement(bytes);
    };
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t amp = input.find('&', start);
        std::string_view sequence = input.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // Empty sequences are skipped, and a name without "=" gets an empty value, so "a=1&&b"
        // gives ("a", "1") and ("b", "").
        if (!sequence.empty()) {
            std::size_t eq = sequence.find('=');
            std::string_view name = sequence.substr(0, eq);
            std::string_view value =
                eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
            pairs.emplace_back(decode(name), decode(value));
        }
        if (amp == std::string_view::npos)
            break;
        start = amp + 1;
    }
    return pairs;
}

// Invalid UTF-8 is first replaced by U+FFFD. Spaces then become "+" and FORM_SET bytes are
// percent-encoded, so "a b&c" becomes "a+b%26c".
std::string form_urlencode(std::string_view text) {
    std::string decoded;
    if (!is_ascii(text)) {
        decoded = utf8_decode_with_replacement(text);
        text = decoded;
    }
    std::string out;
    out.reserve(text.size() + 8);
    for (char ch : text) {
        if (ch == ' ')
            out.push_back('+');
        else
            append_encoded(out, static_cast<unsigned char>(ch), FORM_SET);
    }
    return out;
}

}  // namespace tavo
