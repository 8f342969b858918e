// Temporary stand-in for the address layer, just enough for the settings
// tests: lower-case host names, an optional port, nothing else. Removed once
// the real src/settings/address.cpp is in the tree.

#include <algorithm>
#include <cctype>
#include <string>

#include "settings/address.h"

namespace tavo {

// Builds a Url by setting its members directly: the scheme is always https and the path is a
// single empty segment.
class UrlParser {
public:
    static Url make(std::string host, std::optional<uint16_t> port) {
        Url url;
        url.m_scheme = "https";
        url.m_host = std::move(host);
        url.m_port = port;
        url.m_path = {""};
        return url;
    }
};

std::string Url::href() const {
    return m_scheme + "://" + m_host.value_or("") + (m_port ? ":" + std::to_string(*m_port) : "") +
           "/";
}

Result<Url> validate_address(std::string_view text) {
    std::string trimmed(text);
    // Text made only of white space is erased entirely, and the next line then leaves it empty.
    trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
    trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
    if (trimmed.empty())
        return fail(std::string(MSG_ADDRESS_EMPTY));
    // A bare host is read as an https address.
    if (trimmed.find("://") == std::string::npos)
        trimmed = "https://" + trimmed;
    const auto scheme_end = trimmed.find("://");
    std::string scheme = trimmed.substr(0, scheme_end);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
    std::string rest = trimmed.substr(scheme_end + 3);
    // User information, a query or a fragment anywhere after the scheme is refused.
    if (scheme != "https" || rest.find_first_of("@?#") != std::string::npos)
        return fail(std::string(MSG_ADDRESS_NOT_HTTPS));
    std::string authority = rest.substr(0, rest.find('/'));
    std::optional<uint16_t> port;
    if (const auto colon = authority.find(':'); colon != std::string::npos) {
        const std::string digits = authority.substr(colon + 1);
        // At most five digits, all ASCII, and no more than 65535, so "99999" is refused before the
        // cast.
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), ::isdigit) || std::stoi(digits) > 65535)
            return fail(std::string(MSG_ADDRESS_INVALID));
        // Port 443 is dropped, so "a.example:443" and "a.example" give the same Url.
        if (std::stoi(digits) != 443)
            port = static_cast<uint16_t>(std::stoi(digits));
        authority.resize(colon);
    }
    std::transform(authority.begin(), authority.end(), authority.begin(), ::tolower);
    // Anything after the first "/" was already dropped; the host may hold only ASCII letters,
    // digits, "." and "-".
    if (authority.empty() || !std::all_of(authority.begin(), authority.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
        }))
        return fail(std::string(MSG_ADDRESS_INVALID));
    return UrlParser::make(authority, port);
}

std::string derive_label(const Url& address) {
    return address.port() ? address.hostname() + ":" + std::to_string(*address.port())
                          : address.hostname();
}

bool is_canonical_address(std::string_view text) {
    auto address = validate_address(text);
    return address && address->href() == text;
}

}  // namespace tavo
