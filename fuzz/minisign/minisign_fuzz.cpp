// The minisign readers: whatever parses writes back to the very same bytes,
// so nothing in a signature or key file is ignored or read two ways.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto signature = tavo::parse_signature(text); signature.ok()) {
        if (tavo::encode_signature(*signature) != text)
            std::abort();
    }
    if (auto key = tavo::parse_public_key(text); key.ok()) {
        if (tavo::encode_public_key(*key) != text)
            std::abort();
    }
    if (auto decoded = tavo::base64_decode(text)) {
        if (tavo::base64_encode(*decoded) != text)
            std::abort();
        // The transport form goes through the same readers.
        (void)tavo::decode_signature(text);
        (void)tavo::decode_public_key(text);
    }
    return 0;
}
