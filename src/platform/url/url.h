#pragma once

// A parser of the WHATWG URL Standard (https://url.spec.whatwg.org/), as much
// of it as the application needs: parsing with or without a base URL, host
// parsing (domain-to-ASCII through ICU UTS #46, IPv4, IPv6, opaque hosts),
// href serialisation, origins, and application/x-www-form-urlencoded.
// Parsing never throws and never crashes, whatever bytes it is given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo {

// An origin as the URL Standard defines it: a (scheme, host, port) tuple, or
// opaque. An opaque origin is never the same as any origin, itself included.
struct Origin {
    bool opaque = true;
    std::string scheme;            // without ":"
    std::string host;              // serialised host
    std::optional<uint16_t> port;  // null when the URL names none (or the default)

    static Origin opaque_origin() { return {}; }
    // The port with the scheme's default filled in, when the scheme has one.
    std::optional<uint16_t> effective_port() const;
    // "https://example.org:8443", or "null" for an opaque origin.
    std::string serialize() const;
    // Same origin: both tuples, scheme, host and effective port all equal.
    bool same_origin(const Origin& other) const;
};

class Url {
public:
    // Parses `input` against an optional base URL. std::nullopt is failure.
    // Bytes that are not UTF-8 are read as U+FFFD, as a browser decodes them.
    static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

    std::string_view scheme() const { return m_scheme; }  // lower case, no ":"
    std::string protocol() const { return m_scheme + ":"; }
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }
    bool has_host() const { return m_host.has_value(); }
    // The serialised host ("example.org", "192.0.2.1", "[::1]", "" for an empty host).
    std::string hostname() const { return m_host.value_or(""); }
    std::optional<uint16_t> port() const { return m_port; }  // null when default or absent
    std::string host() const;                                // hostname, then ":" and port if any
    const std::string& pathname() const { return m_path; }   // serialised path
    bool has_opaque_path() const { return m_opaque_path; }
    const std::optional<std::string>& query() const { return m_query; }        // without "?"
    const std::optional<std::string>& fragment() const { return m_fragment; }  // without "#"
    std::string search() const;  // "?" + query, or "" when the query is null or empty
    std::string hash() const;    // "#" + fragment, or "" when the fragment is null or empty
    std::string href() const;    // the URL serializer, fragment included
    Origin origin() const;
    bool is_special() const;
    bool includes_credentials() const { return !m_username.empty() || !m_password.empty(); }

    // Replaces the path with the single segment list that serialises as `path`
    // (which must begin with "/" and be already percent-encoded). Special URLs only.
    void set_path(std::string_view path);
    void set_query(std::optional<std::string> query) { m_query = std::move(query); }
    void set_fragment(std::optional<std::string> fragment) { m_fragment = std::move(fragment); }

    friend bool operator==(const Url&, const Url&) = default;

private:
    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<std::string> m_host;
    std::optional<uint16_t> m_port;
    // The serialised path: "/" before each segment (segments never hold a
    // "/"), or the opaque path as it is.
    std::string m_path;
    bool m_opaque_path = false;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;

    friend class UrlParser;
};

// application/x-www-form-urlencoded parsing of a query string (no leading "?"):
// name-value pairs, "+" read as a space, percent-decoded, invalid UTF-8 replaced.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// The application/x-www-form-urlencoded serialiser for one name or value.
std::string form_urlencode(std::string_view text);

}  // namespace tavo
