#pragma once

// The updater component: asks the update server for a manifest, and
// downloads, verifies and installs the package of an offer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"
#include "update/bundle.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace tavo {

inline constexpr std::chrono::milliseconds UPDATE_REQUEST_TIMEOUT{25'000};
// A real package weighs a few megabytes; a download beyond this is refused.
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 256ull << 20;

struct UpdaterOptions {
    std::string public_key;       // base64 of a minisign public-key file
    std::string endpoint;         // https address, with placeholders; empty to install only
    std::string current_version;  // a semantic version
    std::chrono::milliseconds timeout = UPDATE_REQUEST_TIMEOUT;
    std::string extra_ca_file;  // test seam: extra trust anchors (PEM)
    // Where packages are streamed to, and removed from once installed or
    // refused; empty: default_update_cache_dir().
    std::filesystem::path download_dir;
    std::uint64_t max_package_bytes = MAX_PACKAGE_BYTES;
    // Which package the manifest offers this copy: "appdir" or "deb".
    BundleType bundle = BundleType::AppDir;
};

// The user's cache folder for update downloads: $XDG_CACHE_HOME (or
// ~/.cache) followed by the application identifier and "updates"; empty when
// neither is known.
std::filesystem::path default_update_cache_dir();

class Updater {
public:
    // Refuses a public key that does not parse, an endpoint that is not
    // https and a current version that is not a semantic version. Without an
    // endpoint the updater only installs offers.
    static Result<Updater> configure(const UpdaterOptions& options);

    // An offer when the server has a newer version, nullopt when not.
    Result<std::optional<UpdateOffer>> check() const;

    // Streams the package into a private file of the download folder (at
    // most max_package_bytes), verifies its signature and the signed version,
    // and only then installs it. The file is removed in every case.
    Result<void, InstallError> download_and_install(const UpdateOffer& offer,
                                                    const InstallOptions& install) const;

    const ClientIdentity& client() const { return m_client; }

private:
    Updater() = default;
    MinisignPublicKey m_key;
    std::string m_endpoint;
    ClientIdentity m_client;
    std::chrono::milliseconds m_timeout{};
    std::string m_extra_ca_file;
    std::filesystem::path m_download_dir;
    std::uint64_t m_max_package_bytes = MAX_PACKAGE_BYTES;
};

// The User-Agent of every update request.
std::string updater_user_agent();

// The signed version (the "version:" field of the trusted comment, split at
// tabs) must be present and equal to the offered version.
Result<void> check_signed_version(std::string_view trusted_comment, const SemVer& offered);

// "404 Not Found": the status code and its reason phrase.
std::string status_text(long status, std::string_view reason);

}  // namespace tavo
