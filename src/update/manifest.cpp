/*
 * Builds the update request URL and reads the update server's JSON answer. substitute_endpoint
 * fills the endpoint's placeholders from a ClientIdentity and normalises the result through
 * Url::parse. read_manifest parses the body and validates version, notes, pub_date and the package
 * in that order. It picks the package through choose_package (per-platform entries first,
 * top-level fields otherwise) and returns an offer only when the version is newer than the
 * client's. Every check reports a description string rather than throwing.
 */
#include "update/manifest.h"

#include <nlohmann/json.hpp>

#include "module/identity.h"
#include "platform/url/url.h"

namespace tavo {
namespace {

using nlohmann::json;

// Searching resumes after the inserted text, so a value that itself contains the searched text is
// not replaced again and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// The version travels in a path segment: "+" would read as a space in some
// servers, and control characters have no place in a URL.
std::string encode_version(std::string_view version) {
    // Only bytes below 0x20, DEL and '+' are encoded, in upper-case hex: "1.0.0+build.5" becomes
    // "1.0.0%2Bbuild.5"; bytes from 0x80 up pass as they are.
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : version) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '+') {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

Failure<std::string> invalid_type(std::string_view member, std::string_view expected) {
    return fail("invalid type for `" + std::string(member) + "`: expected " +
                std::string(expected));
}

// An optional string member: absent and null both mean "not given".
Result<std::optional<std::string>> optional_string(const json& object, const char* member) {
    // Absent or null gives a successful empty optional; any other non-string value is a type error
    // naming the member.
    auto it = object.find(member);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>{};
    if (!it->is_string())
        return invalid_type(member, "a string");
    return std::optional<std::string>{it->get<std::string>()};
}

// Returns the parser's normalised href, so the stored download URL may differ in form from the
// manifest's text, which the error message quotes as received.
Result<std::string> package_url(const std::string& text) {
    auto url = Url::parse(text);
    if (!url)
        return fail("invalid value for `url`: " + text + " is not an absolute URL");
    return url->href();
}

// The download URL in normalised form and the signature text as received.
struct Package {
    std::string url;
    std::string signature;
};

// Both members are type-checked before either is required, so a non-string signature is reported
// before a missing url; the URL itself is parsed last. key only names the platform in messages.
Result<Package> platform_package(const json& entry, const std::string& key) {
    if (!entry.is_object())
        return fail("invalid type for platform `" + key + "`: expected an object");
    auto url = optional_string(entry, "url");
    if (!url)
        return Failure{url.error()};
    auto signature = optional_string(entry, "signature");
    if (!signature)
        return Failure{signature.error()};
    if (!*url)
        return fail("missing field `url`");
    if (!*signature)
        return fail("missing field `signature`");
    auto href = package_url(**url);
    if (!href)
        return Failure{href.error()};
    return Package{*href, **signature};
}

// A present, non-null platforms object takes precedence and the top-level url and signature are
// then ignored. Keys go from most to least specific: for linux, x86_64 and appdir,
// "linux-x86_64-appdir" then "linux-x86_64". The first key found decides even if its entry is
// invalid.
Result<Package> choose_package(const json& manifest, const ClientIdentity& client) {
    auto platforms = manifest.find("platforms");
    if (platforms != manifest.end() && !platforms->is_null()) {
        if (!platforms->is_object())
            return invalid_type("platforms", "an object");
        const std::string keys[] = {
            client.target + "-" + client.arch + "-" + client.bundle_type,
            client.target + "-" + client.arch,
        };
        for (const auto& key : keys) {
            auto entry = platforms->find(key);
            if (entry != platforms->end())
                return platform_package(*entry, key);
        }
        return fail("None of the fallback platforms `[\"" + keys[0] + "\", \"" + keys[1] +
                    "\"]` were found in the response `platforms` object");
    }
    auto url = optional_string(manifest, "url");
    if (!url)
        return Failure{url.error()};
    auto signature = optional_string(manifest, "signature");
    if (!signature)
        return Failure{signature.error()};
    if (!*url)
        return fail(std::string(MSG_NO_URL));
    if (!*signature)
        return fail(std::string(MSG_NO_SIGNATURE));
    auto href = package_url(**url);
    if (!href)
        return Failure{href.error()};
    return Package{*href, **signature};
}

// Reads exactly count ASCII digits starting at pos into value; returns false if they run past the
// end or one is not a digit, in which case value may hold a partial number.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
    if (pos + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not. month must be 1 to 12, which
// is_rfc3339_date_time checks before calling.
int days_in_month(int year, int month) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

}  // namespace

// The target, architecture and bundle type come from the UPDATE_TARGET, UPDATE_ARCH and
// UPDATE_BUNDLE_TYPE constants; only the version varies.
ClientIdentity this_client(const SemVer& version) {
    return {std::string(UPDATE_TARGET), std::string(UPDATE_ARCH), std::string(UPDATE_BUNDLE_TYPE),
            version};
}

// Only current_version is percent-encoded; target, arch and bundle type are inserted as they are.
// Each placeholder is replaced in its percent-encoded "%7B%7B…%7D%7D" form and then in its literal
// "{{…}}" form, and the whole text is parsed once at the end.
Result<std::string> substitute_endpoint(std::string_view endpoint, const ClientIdentity& client) {
    const std::pair<std::string_view, std::string> placeholders[] = {
        {"current_version", encode_version(client.current_version.to_string())},
        {"target", client.target},
        {"arch", client.arch},
        {"bundle_type", client.bundle_type},
    };
    std::string text(endpoint);
    for (const auto& [name, value] : placeholders) {
        replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
        replace_all(text, "{{" + std::string(name) + "}}", value);
    }
    auto url = Url::parse(text);
    if (!url)
        return fail("the updater endpoint " + text + " is not a valid URL");
    return url->href();
}

// Needs YYYY-MM-DDTHH:MM:SS, an optional fraction of one or more digits, then Z or ±HH:MM, with
// lower-case t and z accepted and second 60 allowed. E.g. "2026-02-29T00:00:00Z" fails (2026 is
// not leap) and "2026-01-31T12:00:00.5+01:00" passes.
bool is_rfc3339_date_time(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // digits checks its own bounds, and the size test of at least 19 comes before any separator is
    // indexed.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
        (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60)
        return false;
    std::size_t pos = 19;
    if (pos < text.size() && text[pos] == '.') {
        std::size_t start = ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
            ++pos;
        if (pos == start)
            return false;
    }
    // What follows the seconds and fraction must be exactly the offset; an empty remainder fails,
    // being neither Z nor six characters.
    std::string_view offset = text.substr(pos);
    if (offset == "Z" || offset == "z")
        return true;
    int offset_hour = 0, offset_minute = 0;
    return offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') &&
           digits(offset, 1, 2, offset_hour) && offset[3] == ':' &&
           digits(offset, 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

Result<std::optional<UpdateOffer>> read_manifest(std::string_view body,
                                                 const ClientIdentity& client) {
    json manifest;
    try {
        // json::parse throws on malformed text; the exception becomes an error description here.
        manifest = json::parse(body);
    } catch (const json::exception& error) {
        return fail(std::string("the update response is not valid JSON: ") + error.what());
    }
    if (!manifest.is_object())
        return fail("invalid type: the update response is not a JSON object");

    // "version" is preferred and "name" is read only when "version" is absent; messages name
    // whichever member was read.
    auto version_member = manifest.find("version");
    const char* version_name = "version";
    if (version_member == manifest.end()) {
        version_member = manifest.find("name");
        version_name = "name";
    }
    if (version_member == manifest.end())
        return fail("missing field `version`");
    if (!version_member->is_string())
        return invalid_type(version_name, "a string");
    const std::string& version_text = version_member->get_ref<const std::string&>();
    // The text goes through strip_v_prefix before SemVer::parse, while the error message quotes
    // the text as received.
    auto version = SemVer::parse(strip_v_prefix(version_text));
    if (!version)
        return fail("invalid value for `" + std::string(version_name) + "`: " + version_text +
                    " is not a semantic version");

    auto notes = optional_string(manifest, "notes");
    if (!notes)
        return Failure{notes.error()};
    auto pub_date = optional_string(manifest, "pub_date");
    if (!pub_date)
        return Failure{pub_date.error()};
    // pub_date is validated only when given.
    if (*pub_date && !is_rfc3339_date_time(**pub_date))
        return fail("invalid value for `pub_date`: " + **pub_date);

    // The package is chosen and validated even when the version turns out not to be newer, so a
    // malformed manifest is an error rather than "no update".
    auto package = choose_package(manifest, client);
    if (!package)
        return Failure{package.error()};

    // An equal or older version gives an empty optional, not an error.
    if (compare(*version, client.current_version) <= 0)
        return std::optional<UpdateOffer>{};
    return std::optional<UpdateOffer>{
        UpdateOffer{std::move(*version), client.current_version, std::move(*notes),
                    std::move(*pub_date), std::move(package->url), std::move(package->signature)}};
}

}  // namespace tavo
