/*
 * Parses, prints and orders semantic versions. SemVer::parse first cuts off build metadata after
 * the first '+', then the pre-release after the first '-' in what remains, then reads exactly
 * three dot-separated numbers. The anonymous helpers validate and split identifiers. compare walks
 * major, minor and patch, then the pre-release and build lists through compare_identifiers, which
 * hands all-digit identifiers to compare_numeric so that numbers of any length order correctly
 * without being converted.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

namespace tavo {
namespace {

// An empty text is not digits, so an empty identifier never counts as numeric.
bool is_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// "0" is accepted but "01" is not. A value above the uint64_t maximum makes from_chars report an
// error, so it gives nullopt instead of wrapping.
std::optional<uint64_t> parse_number(std::string_view text) {
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Splits dot-separated identifiers; nullopt when one is empty or holds a
// character outside [0-9A-Za-z-], or (pre-release only) is numeric with a leading zero.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text,
                                                          bool leading_zeros_allowed) {
    std::vector<std::string> identifiers;
    // Each pass takes the text up to the next dot. A trailing or doubled dot, or an empty text,
    // yields an empty part and fails, so "1.2.3-" and "1.2.3-a..b" are rejected.
    while (true) {
        std::size_t dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char))
            return std::nullopt;
        // Build metadata passes true, so "+001" is kept. A pre-release "-01" is refused, while
        // "-0a" passes because it is not all digits.
        if (!leading_zeros_allowed && is_digits(part) && part.size() > 1 && part[0] == '0')
            return std::nullopt;
        identifiers.emplace_back(part);
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    return identifiers;
}

// Numeric identifiers of any length, leading zeros ignored.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    // A string of zeros becomes empty, so "000" equals "0".
    auto strip = [](std::string_view s) {
        std::size_t first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    a = strip(a);
    b = strip(b);
    // After stripping, a longer number is larger: "10" (two digits) beats "9" (one). At equal
    // length, comparing the characters gives numeric order.
    if (a.size() != b.size())
        return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

// Two empty lists compare equal. For example, ["alpha","1"] against ["alpha","beta"] ties on
// "alpha", then numeric "1" ranks below alphanumeric "beta", so the result is less.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    std::size_t shared = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < shared; ++i) {
        bool a_numeric = is_digits(a[i]);
        bool b_numeric = is_digits(b[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        if (a_numeric && b_numeric)
            order = compare_numeric(a[i], b[i]);
        else if (a_numeric != b_numeric)
            order = a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            order = a[i].compare(b[i]) <=> 0;
        if (order != 0)
            return order;
    }
    // All shared identifiers are equal, so the shorter list is lower: "alpha" < "alpha.1".
    return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty())
            text += '.';
        text += part;
    }
    return text;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer version;
    // The build part is removed before looking for '-', so a hyphen inside build metadata is never
    // taken as the pre-release start. find('-') takes the first dash, so "1.0.0-x-y" keeps "x-y"
    // as one pre-release identifier.
    std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = parse_identifiers(text.substr(plus + 1), true);
        if (!build)
            return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = parse_identifiers(text.substr(dash + 1), false);
        if (!pre)
            return std::nullopt;
        version.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return std::nullopt;
        auto number = parse_number(text.substr(0, dot));
        if (!number)
            return std::nullopt;
        *fields[i] = *number;
        // After the third field dot is npos, so the rest is cleared rather than taking substr(npos
        // + 1).
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return version;
}

// Leading zeros were refused on parse and identifiers are printed as stored, so printing a parsed
// version gives back its text, minus any stripped 'v'.
std::string SemVer::to_string() const {
    std::string text =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty())
        text += "-" + join(pre_release);
    if (!build.empty())
        text += "+" + join(build);
    return text;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (auto order = a.major <=> b.major; order != 0)
        return order;
    if (auto order = a.minor <=> b.minor; order != 0)
        return order;
    if (auto order = a.patch <=> b.patch; order != 0)
        return order;
    // A missing pre-release ranks higher: "1.0.0" > "1.0.0-rc.1".
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto order = compare_identifiers(a.pre_release, b.pre_release); order != 0)
        return order;
    return compare_identifiers(a.build, b.build);
}

// Only a lowercase 'v' is removed, and only once: "vv1.0.0" becomes "v1.0.0".
std::string_view strip_v_prefix(std::string_view text) {
    if (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);
    return text;
}

}  // namespace tavo
