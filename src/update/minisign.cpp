/*
 * Parses, re-encodes and verifies minisign public keys and signatures with libsodium. Keys and
 * signatures arrive as base64 of the file text (decode_public_key, decode_signature), whose lines
 * are parsed into fixed-size fields. encode_public_key and encode_signature rebuild that text,
 * keeping the line endings recorded at parsing. verify_bytes and verify_file first check that
 * libsodium is ready and the key ids match. They then verify the Ed25519 signature over the
 * package ("Ed") or over its BLAKE2b-512 hash ("ED"), and finally the global signature over
 * signature plus trusted comment.
 */
#include "update/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace tavo {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// sodium_init runs once, as static local initialisation is thread-safe; it returns 0 or 1 on
// success and -1 on failure, and that outcome is kept for later calls.
bool ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Splits text into lines ending with "\n"; the last line may lack it.
struct Lines {
    std::vector<std::string_view> lines;
    bool final_newline = false;
};

// Carriage returns stay in the lines. "a\nb\n" gives [a, b] with final_newline true, "a\nb" gives
// [a, b] with false, "a\n\n" gives [a, ""], and empty text gives no lines.
Lines split_lines(std::string_view text) {
    Lines result;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            result.lines.push_back(text);
            result.final_newline = false;
            return result;
        }
        result.lines.push_back(text.substr(0, end));
        result.final_newline = true;
        text.remove_prefix(end + 1);
    }
    return result;
}

// Accepts only canonical base64 that decodes to exactly N bytes: 42 for a public key (2 algorithm
// bytes, 8 key id, 32 key), 74 for a signature (2, 8, 64) and 64 for a global signature.
template <std::size_t N>
std::optional<std::array<uint8_t, N>> decode_fixed(std::string_view line) {
    auto bytes = base64_decode(line);
    if (!bytes || bytes->size() != N)
        return std::nullopt;
    std::array<uint8_t, N> out{};
    std::memcpy(out.data(), bytes->data(), N);
    return out;
}

// Case-sensitive prefix match; returns the rest of the line, possibly empty.
std::optional<std::string_view> after_prefix(std::string_view line, std::string_view prefix) {
    if (line.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    return line.substr(prefix.size());
}

std::string bytes_text(const uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

Failure<std::string> failure(std::string_view message) {
    return Failure<std::string>{std::string(message)};
}

// Checks the key identifier and the global signature; the package signature
// is checked by the caller over the right message.
Result<void> verify_message(const uint8_t* message, std::size_t size,
                            const MinisignSignature& signature, const MinisignPublicKey& key) {
    // The global signature covers the 64 signature bytes followed by the trusted comment, which
    // ties the trusted comment to this signature; both checks fail with the same message.
    if (crypto_sign_verify_detached(signature.signature.data(), message, size, key.key.data()) != 0)
        return failure(MSG_MINISIGN_VERIFY);
    std::string global = bytes_text(signature.signature.data(), signature.signature.size());
    global += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const uint8_t*>(global.data()), global.size(),
                                    key.key.data()) != 0)
        return failure(MSG_MINISIGN_VERIFY);
    return {};
}

// Runs before any package byte is read, so a key id mismatch fails without I/O; libsodium must be
// initialised before the verify and hash calls.
Result<void> check_before_reading(const MinisignSignature& signature,
                                  const MinisignPublicKey& key) {
    if (!ensure_sodium())
        return fail("the cryptography library could not be initialised");
    if (signature.key_id != key.key_id)
        return failure(MSG_MINISIGN_KEY_ID);
    return {};
}

std::string errno_text(const std::filesystem::path& path) {
    return "cannot read " + path.string() + ": " + std::strerror(errno);
}

// Closes the descriptor on every return of verify_file; a negative value is never closed.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

// Needs padded input whose length is a multiple of 4; length/4*3 bytes is the largest possible
// output, trimmed to out_size afterwards. No characters are ignored and end must reach the end of
// the text. E.g. 56 characters decode to at most 42 bytes, to 41 with one '='.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    std::size_t out_size = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &out_size, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(out_size);
    // Only the canonical encoding is accepted (no stray bits in the padding).
    if (base64_encode(out) != text)
        return std::nullopt;
    return out;
}

// sodium_base64_encoded_len counts the NUL that sodium_bin2base64 writes, so one byte is dropped:
// 42 bytes give 57, returned as 56 characters.
std::string base64_encode(std::string_view bytes) {
    std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(size, '\0');
    sodium_bin2base64(out.data(), size, reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(size - 1);  // the terminating NUL
    return out;
}

// Needs exactly two lines, so a blank line after the key fails, and only the "Ed" algorithm; the
// key id is blob bytes 2 to 9, the key bytes 10 to 41.
Result<MinisignPublicKey> parse_public_key(std::string_view text) {
    Lines lines = split_lines(text);
    if (lines.lines.size() != 2)
        return failure(MSG_MINISIGN_ENCODING);
    auto comment = after_prefix(lines.lines[0], UNTRUSTED_PREFIX);
    auto blob = decode_fixed<42>(lines.lines[1]);
    if (!comment || !blob)
        return failure(MSG_MINISIGN_ENCODING);
    if ((*blob)[0] != 'E' || (*blob)[1] != 'd')
        return failure(MSG_MINISIGN_ALGORITHM);
    MinisignPublicKey key;
    key.untrusted_comment = std::string(*comment);
    std::memcpy(key.key_id.data(), blob->data() + 2, 8);
    std::memcpy(key.key.data(), blob->data() + 10, 32);
    key.final_newline = lines.final_newline;
    return key;
}

// Reads exactly four lines; each of the first three needs a '\n', and the fourth may end the text,
// which records final_newline false. Anything after the fourth line may only be empty lines, kept
// verbatim, so encode_signature can rebuild the exact text.
Result<MinisignSignature> parse_signature(std::string_view text) {
    MinisignSignature signature;
    std::array<std::string_view, 4> lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        bool last = i + 1 == lines.size();
        if (end == std::string_view::npos) {
            if (!last)
                return failure(MSG_MINISIGN_ENCODING);
            signature.final_newline = false;
            text = {};
        } else {
            text.remove_prefix(end + 1);
        }
        // The carriage return is dropped from the field and recorded for this line alone.
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
            signature.carriage_returns[i] = true;
        }
        lines[i] = line;
    }
    // After the last line, only empty lines (LF or CR LF).
    for (std::string_view rest = text; !rest.empty();) {
        if (rest.starts_with("\r\n"))
            rest.remove_prefix(2);
        else if (rest.starts_with('\n'))
            rest.remove_prefix(1);
        else
            return failure(MSG_MINISIGN_ENCODING);
    }
    // text now holds exactly the empty lines just checked, possibly none.
    signature.trailing_empty_lines = std::string(text);

    auto comment = after_prefix(lines[0], UNTRUSTED_PREFIX);
    auto blob = decode_fixed<74>(lines[1]);
    auto trusted = after_prefix(lines[2], TRUSTED_PREFIX);
    auto global = decode_fixed<64>(lines[3]);
    if (!comment || !blob || !trusted || !global)
        return failure(MSG_MINISIGN_ENCODING);
    // "Ed" signs the package itself, "ED" signs its BLAKE2b hash; any other pair is refused.
    if ((*blob)[0] == 'E' && (*blob)[1] == 'd')
        signature.algorithm = SignatureAlgorithm::Ed25519;
    else if ((*blob)[0] == 'E' && (*blob)[1] == 'D')
        signature.algorithm = SignatureAlgorithm::Ed25519Blake2b;
    else
        return failure(MSG_MINISIGN_ALGORITHM);
    signature.untrusted_comment = std::string(*comment);
    std::memcpy(signature.key_id.data(), blob->data() + 2, 8);
    std::memcpy(signature.signature.data(), blob->data() + 10, 64);
    signature.trusted_comment = std::string(*trusted);
    signature.global_signature = *global;
    return signature;
}

// Always writes "Ed", the only algorithm parse_public_key accepts, and a final newline only if the
// parsed text had one.
std::string encode_public_key(const MinisignPublicKey& key) {
    std::string blob = "Ed" + bytes_text(key.key_id.data(), 8) + bytes_text(key.key.data(), 32);
    std::string text = std::string(UNTRUSTED_PREFIX) + key.untrusted_comment + "\n";
    text += base64_encode(blob);
    if (key.final_newline)
        text += '\n';
    return text;
}

// Each line gets its recorded carriage return and a newline, except the last, which gets one only
// with final_newline; the trailing empty lines follow, so parsing and encoding give back the same
// text.
std::string encode_signature(const MinisignSignature& signature) {
    std::string blob = signature.algorithm == SignatureAlgorithm::Ed25519 ? "Ed" : "ED";
    blob += bytes_text(signature.key_id.data(), 8) + bytes_text(signature.signature.data(), 64);
    const std::array<std::string, 4> lines = {
        std::string(UNTRUSTED_PREFIX) + signature.untrusted_comment, base64_encode(blob),
        std::string(TRUSTED_PREFIX) + signature.trusted_comment,
        base64_encode(bytes_text(signature.global_signature.data(), 64))};
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        if (signature.carriage_returns[i])
            text += '\r';
        if (i + 1 < lines.size() || signature.final_newline)
            text += '\n';
    }
    return text + signature.trailing_empty_lines;
}

// The input is base64 of the whole key file text, whose second line is itself base64.
Result<MinisignPublicKey> decode_public_key(std::string_view base64_text) {
    auto text = base64_decode(base64_text);
    if (!text)
        return fail("the updater public key could not be decoded as base64");
    return parse_public_key(*text);
}

// Expects base64 of the complete .minisig text; the error message quotes the input.
Result<MinisignSignature> decode_signature(std::string_view base64_text) {
    auto text = base64_decode(base64_text);
    if (!text)
        return fail("failed to decode the signature \"" + std::string(base64_text) +
                    "\" as base64: it must be the content of the signature file (.minisig), "
                    "as a string");
    return parse_signature(*text);
}

// For "ED" a 64-byte unkeyed BLAKE2b hash (crypto_generichash_blake2b_BYTES_MAX) of the package is
// verified instead of the package bytes.
Result<void> verify_bytes(std::string_view package, const MinisignSignature& signature,
                          const MinisignPublicKey& key) {
    if (auto checked = check_before_reading(signature, key); !checked)
        return checked;
    const auto* data = reinterpret_cast<const uint8_t*>(package.data());
    if (signature.algorithm == SignatureAlgorithm::Ed25519)
        return verify_message(data, package.size(), signature, key);
    std::array<uint8_t, crypto_generichash_blake2b_BYTES_MAX> hash{};
    crypto_generichash_blake2b(hash.data(), hash.size(), data, package.size(), nullptr, 0);
    return verify_message(hash.data(), hash.size(), signature, key);
}

// Same checks as verify_bytes, reading the file from disk; the size comes from fstat on the open
// descriptor.
Result<void> verify_file(const std::filesystem::path& package, const MinisignSignature& signature,
                         const MinisignPublicKey& key) {
    if (auto checked = check_before_reading(signature, key); !checked)
        return checked;
    Fd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(errno_text(package));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return fail(errno_text(package));
    auto size = static_cast<std::size_t>(info.st_size);

    if (signature.algorithm == SignatureAlgorithm::Ed25519) {
        // mmap refuses a zero length, so an empty file is verified as an empty message without
        // mapping.
        if (size == 0)
            return verify_message(nullptr, 0, signature, key);
        // "Ed" signs the whole file, so it is mapped read-only and verified in one call; the
        // mapping is released before the result is returned.
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (mapped == MAP_FAILED)
            return fail(errno_text(package));
        auto result = verify_message(static_cast<const uint8_t*>(mapped), size, signature, key);
        ::munmap(mapped, size);
        return result;
    }

    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // "ED" is hashed in reads of 256 KiB (1 << 18 bytes), a read interrupted by a signal is
    // retried, and a count of 0 (end of file) ends the loop.
    crypto_generichash_blake2b_state state;
    crypto_generichash_blake2b_init(&state, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
    std::vector<uint8_t> buffer(1 << 18);
    while (true) {
        ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return fail(errno_text(package));
        if (count == 0)
            break;
        crypto_generichash_blake2b_update(&state, buffer.data(), static_cast<std::size_t>(count));
    }
    std::array<uint8_t, crypto_generichash_blake2b_BYTES_MAX> hash{};
    crypto_generichash_blake2b_final(&state, hash.data(), hash.size());
    return verify_message(hash.data(), hash.size(), signature, key);
}

}  // namespace tavo
