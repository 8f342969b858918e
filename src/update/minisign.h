#pragma once

// Minisign public keys and signatures, and the verification of a package
// against them (libsodium: Ed25519 and BLAKE2b-512). Verification is one
// straight line that stops at the first failure: strict parse, algorithm,
// key identifier, signature over the package (or its streamed hash), global
// signature over the signature and the trusted comment; only then may the
// trusted comment be used.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tavo {

inline constexpr std::string_view MSG_MINISIGN_ENCODING = "Invalid encoding in minisign data";
inline constexpr std::string_view MSG_MINISIGN_ALGORITHM = "Unexpected signature algorithm";
inline constexpr std::string_view MSG_MINISIGN_KEY_ID =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view MSG_MINISIGN_VERIFY = "The signature verification failed";

using KeyId = std::array<uint8_t, 8>;

struct MinisignPublicKey {
    std::string untrusted_comment;  // after "untrusted comment: "
    KeyId key_id{};
    std::array<uint8_t, 32> key{};
    bool final_newline = true;
};

enum class SignatureAlgorithm {
    Ed25519,         // "Ed": over the package bytes themselves
    Ed25519Blake2b,  // "ED": over the BLAKE2b-512 hash of the package
};

struct MinisignSignature {
    std::string untrusted_comment;  // after "untrusted comment: "
    SignatureAlgorithm algorithm = SignatureAlgorithm::Ed25519Blake2b;
    KeyId key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;  // after "trusted comment: "
    std::array<uint8_t, 64> global_signature{};
    // The text's layout, kept so that it can be written back byte for byte:
    // which lines ended with CR LF, whether the last one had a line end, and
    // the empty lines after it.
    std::array<bool, 4> carriage_returns{};
    bool final_newline = true;
    std::string trailing_empty_lines;
};

// Strict readers of the minisign texts (already base64-decoded from their
// transport form). Every prefix, line and decoded length is checked. Like the
// minisign tool, the signature reader also takes CR LF line ends and empty
// lines after the last one; nothing else.
Result<MinisignPublicKey> parse_public_key(std::string_view text);
Result<MinisignSignature> parse_signature(std::string_view text);
// The texts back, byte for byte as parsed.
std::string encode_public_key(const MinisignPublicKey& key);
std::string encode_signature(const MinisignSignature& signature);

// The transport form: standard base64 of the whole minisign text.
Result<MinisignPublicKey> decode_public_key(std::string_view base64_text);
Result<MinisignSignature> decode_signature(std::string_view base64_text);

// Strict standard base64 (padding required, canonical); nullopt when invalid.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// Verifies `signature` over the file at `package` with `key`. The "ED" form
// streams the file; the legacy "Ed" form maps it, since Ed25519 needs the
// whole message. On success the trusted comment is authentic.
Result<void> verify_file(const std::filesystem::path& package, const MinisignSignature& signature,
                         const MinisignPublicKey& key);
// The same over bytes in memory.
Result<void> verify_bytes(std::string_view package, const MinisignSignature& signature,
                          const MinisignPublicKey& key);

}  // namespace tavo
