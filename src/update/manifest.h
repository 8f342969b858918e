#pragma once

// The update server's contract: the endpoint placeholders, the manifest it
// answers with, and the choice of the package meant for this machine.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "update/semver.h"

namespace tavo {

inline constexpr std::string_view MSG_MANIFEST_STATUS =
    "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view MSG_NO_URL =
    "the `url` field was not set on the updater response";
inline constexpr std::string_view MSG_NO_SIGNATURE =
    "the `signature` field was not set on the updater response";
inline constexpr std::string_view MSG_ENDPOINT_NOT_HTTPS =
    "The configured updater endpoint must use a secure protocol like `https`.";

// Who is asking: the values sent to the server and used to pick a package.
struct ClientIdentity {
    std::string target;       // "linux"
    std::string arch;         // "x86_64"
    std::string bundle_type;  // "appdir"
    SemVer current_version;
};

// The identity of this build: linux, the build's architecture, appdir and `version`.
ClientIdentity this_client(const SemVer& version);

// A newer version offered by the update server.
struct UpdateOffer {
    SemVer version;
    SemVer current_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // RFC 3339 text, as received
    std::string download_url;             // absolute URL
    std::string signature;                // base64 of the .minisig text, as received
};

// Replaces the placeholders ({{current_version}}, {{target}}, {{arch}},
// {{bundle_type}}; percent-encoded form first, then literal) and parses the
// result again. Fails with a description when the result is not a URL.
Result<std::string> substitute_endpoint(std::string_view endpoint, const ClientIdentity& client);

// Reads a manifest body: an offer when its version is newer than the
// client's, nullopt when it is not, or an error description.
Result<std::optional<UpdateOffer>> read_manifest(std::string_view body,
                                                 const ClientIdentity& client);

// True for an RFC 3339 date-time ("2026-01-31T12:00:00Z", "...+01:00", fractions allowed).
bool is_rfc3339_date_time(std::string_view text);

}  // namespace tavo
