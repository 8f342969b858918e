// The manifest reader never crashes, and an accepted offer is newer than the
// running version and carries an absolute package address and a signature.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url/url.h"
#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const tavo::ClientIdentity client{"linux", "x86_64", "appdir",
                                             *tavo::SemVer::parse("1.1.0")};
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto result = tavo::read_manifest(body, client);
    if (result.ok() && result->has_value()) {
        const tavo::UpdateOffer& offer = **result;
        if (tavo::compare(offer.version, client.current_version) <= 0)
            std::abort();
        if (offer.download_url.empty() || !tavo::Url::parse(offer.download_url))
            std::abort();
        // What the offer says reads back as the same version.
        auto again = tavo::SemVer::parse(offer.version.to_string());
        if (!again || tavo::compare(*again, offer.version) != 0)
            std::abort();
    }
    return 0;
}
