#pragma once

// The updater component: asks the update server for a manifest, and
// downloads, verifies and installs the package of an offer.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/http.h"
#include "platform/result.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace tavo {

inline constexpr std::chrono::milliseconds UPDATE_REQUEST_TIMEOUT{25'000};

struct UpdaterOptions {
    std::string public_key;       // base64 of a minisign public-key file
    std::string endpoint;         // https address, with placeholders; empty to install only
    std::string current_version;  // a semantic version
    std::chrono::milliseconds timeout = UPDATE_REQUEST_TIMEOUT;
    std::string extra_ca_file;  // test seam: extra trust anchors (PEM)
    // Aborts the update requests at once when cancelled (the application is quitting).
    std::shared_ptr<HttpCancel> cancel;
};

class Updater {
public:
    // Refuses a public key that does not parse, an endpoint that is not
    // https and a current version that is not a semantic version. Without an
    // endpoint the updater only installs offers.
    static Result<Updater> configure(const UpdaterOptions& options);

    // An offer when the server has a newer version, nullopt when not.
    Result<std::optional<UpdateOffer>> check() const;

    // Downloads the package into a temporary file, verifies its signature and
    // the signed version, and only then installs it.
    Result<void, InstallError> download_and_install(const UpdateOffer& offer,
                                                    const InstallOptions& install) const;

    const ClientIdentity& client() const { return m_client; }

private:
    Updater() = default;
    HttpOptions request_options() const;
    MinisignPublicKey m_key;
    std::string m_endpoint;
    ClientIdentity m_client;
    std::chrono::milliseconds m_timeout{};
    std::string m_extra_ca_file;
    std::shared_ptr<HttpCancel> m_cancel;
};

// The User-Agent of every update request.
std::string updater_user_agent();

// The signed version (the "version:" field of the trusted comment, split at
// tabs) must be present and equal to the offered version.
Result<void> check_signed_version(std::string_view trusted_comment, const SemVer& offered);

// "404 Not Found": the status code and its reason phrase.
std::string status_text(long status, std::string_view reason);

}  // namespace tavo
