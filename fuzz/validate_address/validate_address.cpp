// Whatever the text, validation either gives a message or a normalised
// address, and a normalised address is canonical: validating its text gives
// back exactly that text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "settings/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto address = tavo::validate_address(text);
    if (!address.ok()) {
        if (address.error().empty())
            std::abort();
        return 0;
    }
    const std::string href = address->href();
    if (!tavo::is_canonical_address(href))
        std::abort();
    if (address->scheme() != "https" || address->pathname() != "/" || address->query() ||
        address->fragment() || address->includes_credentials() || !address->has_host())
        std::abort();
    if (tavo::derive_label(*address).empty())
        std::abort();
    if (tavo::is_canonical_address(text) != (href == text))
        std::abort();
    return 0;
}
