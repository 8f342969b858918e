/*
 * Talks to the update server and installs a verified package. Updater::configure checks the
 * endpoint, public key and current version once. check fills in the endpoint placeholders, fetches
 * the manifest under a size cap and passes it to read_manifest. download_and_install decodes the
 * offer's signature, streams the package into a PackageFile, verifies it with the minisign key and
 * matches the signed version against the offered one through check_signed_version. It then
 * installs through the deb path or install_package, depending on how this copy was installed. The
 * package file is removed when download_and_install returns.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "module/identity.h"
#include "platform/http/http.h"
#include "platform/url/url.h"
#include "update/deb.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;

// 16 << 20 is 16,777,216 bytes (16 MiB).
constexpr std::size_t MAX_MANIFEST_BYTES = 16 << 20;

// Wraps a message as an InstallError of kind Failed, the kind used for every failure found in this
// file.
Failure<InstallError> install_failure(std::string description) {
    return Failure<InstallError>{{InstallError::Kind::Failed, std::move(description)}};
}

// The downloaded package: a private file in the download folder, capped in
// size, removed when done (with the folder, once empty).
class PackageFile {
public:
    // The folder is created and restricted to mode 0700 before the file is made. Any failure
    // leaves m_fd at -1, so ok() is false. mkostemp replaces the six X characters to make a new
    // file opened exclusively, and O_CLOEXEC keeps its descriptor out of child processes.
    PackageFile(const fs::path& folder, std::uint64_t limit) : m_folder(folder), m_limit(limit) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error || ::chmod(folder.c_str(), 0700) != 0)
            return;
        std::string pattern = (folder / "tavo-lorvak-package-XXXXXX").string();
        m_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (m_fd >= 0)
            m_path = pattern;
    }
    // Cleanup runs only when a file was created. rmdir also removes a folder that existed
    // beforehand if it is now empty.
    ~PackageFile() {
        if (m_fd >= 0) {
            ::close(m_fd);
            ::unlink(m_path.c_str());
            ::rmdir(m_folder.c_str());  // only when nothing else is in it
        }
    }
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;

    bool ok() const { return m_fd >= 0; }
    const fs::path& path() const { return m_path; }
    bool write(std::string_view chunk) {
        // Written as a subtraction so that m_size + chunk.size() cannot overflow; m_size never
        // exceeds m_limit, so the subtraction cannot wrap. With a limit of 100, 90 bytes stored
        // and a 20-byte chunk, 20 > 10 and the chunk is refused.
        if (chunk.size() > m_limit - m_size) {
            m_too_large = true;
            return false;
        }
        m_size += chunk.size();
        while (!chunk.empty()) {
            // A short write loops on the rest, EINTR retries, and a zero-byte write is reported as
            // EIO.
            ssize_t count = ::write(m_fd, chunk.data(), chunk.size());
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                m_write_error = std::strerror(count < 0 ? errno : EIO);
                return false;
            }
            chunk.remove_prefix(static_cast<std::size_t>(count));
        }
        return true;
    }
    const std::string& write_error() const { return m_write_error; }
    bool too_large() const { return m_too_large; }

private:
    fs::path m_folder;
    std::uint64_t m_limit;
    std::uint64_t m_size = 0;
    bool m_too_large = false;
    int m_fd = -1;
    fs::path m_path;
    std::string m_write_error;
};

// Known statuses get a fixed English phrase. Any other status returns empty, so status_text falls
// back to the reason the server sent.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return {};
    }
}

// Any 2xx status counts as success.
bool is_success(long status) {
    return status >= 200 && status <= 299;
}

}  // namespace

// XDG_CACHE_HOME is used only when absolute, otherwise HOME/.cache. When neither is usable the
// result is empty, which download_and_install reports as an error.
fs::path default_update_cache_dir() {
    fs::path base;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && fs::path(cache).is_absolute())
        base = cache;
    else if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute())
        base = fs::path(home) / ".cache";
    else
        return {};
    return base / std::string(APP_ID) / "updates";
}

std::string updater_user_agent() {
    return "TAVO-Lorvak-Updater/" + std::string(PACKAGE_VERSION);
}

// For example, 404 with reason "Nope" gives "404 Not Found", 418 with reason "Teapot" gives "418
// Teapot", and 418 with an empty reason gives "418".
std::string status_text(long status, std::string_view reason) {
    std::string_view phrase = reason_phrase(status);
    if (phrase.empty())
        phrase = reason;
    std::string text = std::to_string(status);
    if (!phrase.empty())
        text += " " + std::string(phrase);
    return text;
}

Result<Updater> Updater::configure(const UpdaterOptions& options) {
    // An empty endpoint is allowed for installing an offer that already carries its download
    // address.
    if (!options.endpoint.empty()) {
        auto endpoint = Url::parse(options.endpoint);
        if (!endpoint || endpoint->scheme() != "https")
            return fail(std::string(MSG_ENDPOINT_NOT_HTTPS));
    }
    if (options.public_key.empty())
        return fail("no updater public key was supplied with this build");
    auto key = decode_public_key(options.public_key);
    if (!key)
        return Failure{key.error()};
    auto current = SemVer::parse(strip_v_prefix(options.current_version));
    if (!current)
        return fail("the current version " + options.current_version +
                    " is not a semantic version");
    Updater updater;
    updater.m_key = std::move(*key);
    updater.m_endpoint = options.endpoint;
    updater.m_client = this_client(*current);
    updater.m_client.bundle_type = std::string(bundle_type_name(options.bundle));
    updater.m_timeout = options.timeout;
    updater.m_extra_ca_file = options.extra_ca_file;
    updater.m_download_dir = options.download_dir;
    updater.m_max_package_bytes = options.max_package_bytes;
    return updater;
}

// A 204 status means no update. Any other 2xx status needs a readable body, which read_manifest
// turns into an offer or an error.
Result<std::optional<UpdateOffer>> Updater::check() const {
    if (m_endpoint.empty())
        return fail("no updater endpoint is configured");
    auto endpoint = substitute_endpoint(m_endpoint, m_client);
    if (!endpoint)
        return Failure{endpoint.error()};
    // The last field caps the manifest at MAX_MANIFEST_BYTES. The download below leaves it out and
    // is limited by the PackageFile instead.
    HttpOptions options{updater_user_agent(), m_timeout, m_extra_ca_file, MAX_MANIFEST_BYTES};
    auto response = http_get(*endpoint, {{"Accept", "application/json"}}, options);
    if (!response)
        return fail(response.error().description);
    if (response->status == 204)
        return std::optional<UpdateOffer>{};
    if (!is_success(response->status))
        return fail(std::string(MSG_MANIFEST_STATUS));
    if (!response->body)
        return fail("the update response could not be read: " + response->body_failure);
    return read_manifest(*response->body, m_client);
}

Result<void, InstallError> Updater::download_and_install(const UpdateOffer& offer,
                                                         const InstallOptions& install) const {
    // A malformed signature is refused before the package is fetched.
    auto signature = decode_signature(offer.signature);
    if (!signature)
        return install_failure(signature.error());

    // A configured download folder replaces the user's cache folder.
    fs::path folder = m_download_dir.empty() ? default_update_cache_dir() : m_download_dir;
    if (folder.empty())
        return install_failure("no cache folder is known for the update download");
    PackageFile package(folder, m_max_package_bytes);
    if (!package.ok())
        return install_failure("failed to create a file for the update in " + folder.string() +
                               ": " + std::string(std::strerror(errno)));
    HttpOptions options{updater_user_agent(), m_timeout, m_extra_ca_file};
    // The write callback returning false stops the transfer, either because the size limit was
    // passed or because a write failed.
    auto response = http_get(offer.download_url, {{"Accept", "application/octet-stream"}}, options,
                             [&package](std::string_view chunk) { return package.write(chunk); });
    // Checked before the response result, so the size reason is reported rather than whatever the
    // stopped transfer returns.
    if (package.too_large())
        return install_failure("the update package is larger than " +
                               std::to_string(m_max_package_bytes) +
                               " bytes, more than any release of TAVO Lorvak");
    if (!response)
        return install_failure(response.error().description);
    if (!is_success(response->status))
        return install_failure("Download request failed with status: " +
                               status_text(response->status, response->reason));
    if (!package.write_error().empty())
        return install_failure("failed to store the update: " + package.write_error());
    if (!response->body_failure.empty())
        return install_failure("the update could not be downloaded: " + response->body_failure);

    // The file is verified before the trusted comment is read, because that comment is authentic
    // only after verify_file succeeds.
    if (auto verified = verify_file(package.path(), *signature, m_key); !verified)
        return install_failure(verified.error());
    if (auto version = check_signed_version(signature->trusted_comment, offer.version); !version)
        return install_failure(version.error());
    // The installation is identified again from the given executable, and its bundle type picks
    // the install path.
    auto app = identify_app(install.executable);
    if (!app)
        return install_failure(app.error());
    if (app->bundle == BundleType::Deb)
        return install_deb(package.path(), offer.version, install.elevation);
    return install_package(package.path(), install);
}

// Walks the tab-separated fields of the trusted comment; the first field that begins with
// "version:" decides the result. For example, "file:x\tversion:v1.2.0" with 1.2.0 offered strips
// the 'v', parses 1.2.0 and passes.
Result<void> check_signed_version(std::string_view trusted_comment, const SemVer& offered) {
    std::string offered_text = offered.to_string();
    while (true) {
        std::size_t tab = trusted_comment.find('\t');
        std::string_view field = trusted_comment.substr(0, tab);
        if (field.substr(0, 8) == "version:") {
            std::string_view signed_text = strip_v_prefix(field.substr(8));
            auto signed_version = SemVer::parse(signed_text);
            // A parsed version is compared with compare, so build metadata counts: "1.2.0+1" does
            // not match an offered 1.2.0. A text that does not parse must equal the offered
            // version's printed form exactly.
            bool same = signed_version ? compare(*signed_version, offered) == 0
                                       : signed_text == offered_text;
            if (same)
                return {};
            return fail("The update was signed for version " + std::string(signed_text) +
                        " but the update endpoint announced version " + offered_text +
                        ". The endpoint response may have been tampered with to force installing "
                        "a different release.");
        }
        if (tab == std::string_view::npos)
            break;
        trusted_comment.remove_prefix(tab + 1);
    }
    // The release packager always signs the version; a signature without it
    // could be replayed to offer any other release signed with the same key.
    return fail(
        "The update signature does not name the version it was made for (no `version:` "
        "field in its trusted comment).");
}

}  // namespace tavo
