/*
 * Tests the minisign reader and verifier against signatures made by the real minisign tool through
 * the test fixture. It covers round trips of key and signature text, the exact error for each kind
 * of tampering, the line-end forms the tool tolerates, and strict reading of public keys. The
 * fixture signs one 64-byte package in the prehashed form and an identical copy in the legacy
 * form. Tests edit the signature text one line at a time with the helpers here, then pass it
 * through verify, which also checks that the file and in-memory verifiers agree.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "update/minisign.h"
#include "update_fixture.h"

namespace tavo {
namespace {

using test::MinisignKeys;
using test::ScratchDir;

// Splits on '\n' and swaps line index, keeping every other line and whether the text ends with a
// newline. For "a\nb\n", index 1 and "X" it gives "a\nX\n". After a final '\n' there is one empty
// last segment, so index 2 there gives "a\nb\nX". Any larger index leaves the text unchanged.
std::string replace_line(const std::string& text, std::size_t index, const std::string& line) {
    std::string out;
    std::size_t start = 0;
    // The condition lets the loop reach the empty segment after a final '\n'; the break is the
    // real exit.
    for (std::size_t i = 0; start <= text.size(); ++i) {
        std::size_t end = text.find('\n', start);
        // With npos as the count, substr takes the rest of the text.
        std::string current = text.substr(start, end == std::string::npos ? end : end - start);
        out += i == index ? line : current;
        if (end == std::string::npos)
            break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

// Skips index line ends, then cuts at the next '\n' or at the end of the last line; index must
// name an existing line.
std::string line_of(const std::string& text, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i)
        start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// Decodes a base64 line, flips one bit of byte `offset`, encodes it again.
std::string flip_in_line(const std::string& line, std::size_t offset) {
    // The decode result is dereferenced without a check, so line must be valid base64 and offset
    // must lie inside the decoded bytes.
    std::string bytes = *base64_decode(line);
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
    return base64_encode(bytes);
}

// Holds one signing key pair in a scratch folder, plus a package signed in each form, for every
// test below.
class MinisignTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string content;
        // The content is deterministic, so each run signs the same bytes: byte i is i*7+3, for
        // example 17 at index 2.
        for (int i = 0; i < 64; ++i)
            content += static_cast<char>(i * 7 + 3);
        test::write_file(m_package, content);
        // The default form is the prehashed one, as the first test checks through the algorithm
        // field.
        m_signature = m_keys.sign(m_package, "timestamp:1\tversion:1.2.0");
        m_legacy_package = m_dir / "legacy.bin";
        test::write_file(m_legacy_package, content);
        // The same content goes in a separate file, signed in the legacy form.
        m_legacy_signature =
            m_keys.sign(m_legacy_package, "version:1.2.0", MinisignKeys::Form::Legacy);
    }

    // Takes signature text as stored in a .minisig file and base64-wraps it the way the manifest's
    // signature field carries it. A key or signature decoding failure is returned unchanged, so
    // encoding and algorithm errors reach callers with the decoder's own message. Otherwise it
    // runs both verifiers, expects them to agree and returns the file result.
    Result<void> verify(const std::string& signature_text, const std::string& package_content) {
        test::write_file(m_dir / "candidate.bin", package_content);
        auto key = decode_public_key(m_keys.public_key_base64());
        if (!key)
            return Failure{key.error()};
        auto signature = decode_signature(test::base64(signature_text));
        if (!signature)
            return Failure{signature.error()};
        auto from_file = verify_file(m_dir / "candidate.bin", *signature, *key);
        auto in_memory = verify_bytes(package_content, *signature, *key);
        EXPECT_EQ(from_file.ok(), in_memory.ok());
        return from_file;
    }

    // Declaration order matters: m_dir is built first, so it exists when m_keys and m_package are
    // initialised from it.
    ScratchDir m_dir;
    MinisignKeys m_keys{m_dir / "keys"};
    std::filesystem::path m_package = m_dir / "package.bin";
    std::filesystem::path m_legacy_package;
    std::string m_signature;
    std::string m_legacy_signature;
};

TEST_F(MinisignTest, SignaturesOfTheRealToolVerifyInBothForms) {
    std::string content = test::read_file(m_package);
    EXPECT_TRUE(verify(m_signature, content).ok());
    EXPECT_TRUE(verify(m_legacy_signature, content).ok());

    // Parsing the raw text shows which algorithm tag each form carries and what the trusted
    // comment reads.
    auto prehashed = parse_signature(m_signature);
    auto legacy = parse_signature(m_legacy_signature);
    ASSERT_TRUE(prehashed && legacy);
    EXPECT_EQ(prehashed->algorithm, SignatureAlgorithm::Ed25519Blake2b);
    EXPECT_EQ(legacy->algorithm, SignatureAlgorithm::Ed25519);
    EXPECT_EQ(prehashed->trusted_comment, "timestamp:1\tversion:1.2.0");
    // Reading and writing back gives the tool's own bytes.
    EXPECT_EQ(encode_signature(*prehashed), m_signature);
    // The public key file also round-trips byte for byte.
    auto key = parse_public_key(test::read_file(m_keys.public_key()));
    ASSERT_TRUE(key);
    EXPECT_EQ(encode_public_key(*key), test::read_file(m_keys.public_key()));
}

TEST_F(MinisignTest, EveryTamperingIsRejectedWithItsDescription) {
    std::string content = test::read_file(m_package);
    std::string altered = content;
    // Flips one bit of byte 10, so sizes stay equal and only the content differs.
    altered[10] = static_cast<char>(altered[10] ^ 0x40);

    ScratchDir other_dir;
    MinisignKeys other_keys(other_dir / "keys");
    // A second key pair signs the same package, so only the key identity differs from what the
    // verifier expects.
    std::string other_signature = other_keys.sign(m_package, "version:1.2.0");
    std::string blob = line_of(m_signature, 1);
    std::string tag_changed = *base64_decode(blob);
    // Byte 1 of the decoded signature line is overwritten with a tag byte the reader does not
    // know, which gives the algorithm error.
    tag_changed[1] = 'x';
    // A truncated decoded line must fail as encoding, before any key id or algorithm check.
    std::string short_blob = base64_decode(blob)->substr(0, 73);

    struct Case {
        const char* name;
        std::string signature;
        std::string package;
        std::string_view expected;
    };
    // Each case pins one exact message constant, so the kind of failure reported for each change
    // is fixed. The tolerated forms of the next test are the near misses here: doubled CR, a
    // trailing space, a lone CR, leading or trailing non-empty lines, and a base64 text that is
    // not canonical.
    const Case cases[] = {
        {"package byte", m_signature, altered, MSG_MINISIGN_VERIFY},
        {"legacy package byte", m_legacy_signature, altered, MSG_MINISIGN_VERIFY},
        {"signature bytes", replace_line(m_signature, 1, flip_in_line(blob, 40)), content,
         MSG_MINISIGN_VERIFY},
        {"global signature", replace_line(m_signature, 3, flip_in_line(line_of(m_signature, 3), 5)),
         content, MSG_MINISIGN_VERIFY},
        {"trusted comment",
         replace_line(m_signature, 2, "trusted comment: timestamp:1\tversion:9.9.9"), content,
         MSG_MINISIGN_VERIFY},
        {"prehash flag dropped",
         replace_line(m_signature, 1,
                      [&] {
                          // As the case name says, 'd' at byte 1 drops the prehash flag. The tag
                          // stays a known one, so the failure comes at verification, not as an
                          // algorithm error.
                          std::string b = *base64_decode(blob);
                          b[1] = 'd';
                          return base64_encode(b);
                      }()),
         content, MSG_MINISIGN_VERIFY},
        {"another key", other_signature, content, MSG_MINISIGN_KEY_ID},
        {"key id bytes", replace_line(m_signature, 1, flip_in_line(blob, 3)), content,
         MSG_MINISIGN_KEY_ID},
        {"unknown algorithm", replace_line(m_signature, 1, base64_encode(tag_changed)), content,
         MSG_MINISIGN_ALGORITHM},
        {"short signature line", replace_line(m_signature, 1, base64_encode(short_blob)), content,
         MSG_MINISIGN_ENCODING},
        {"signature line not base64", replace_line(m_signature, 1, blob.substr(1)), content,
         MSG_MINISIGN_ENCODING},
        {"non-canonical base64",
         replace_line(m_signature, 3,
                      line_of(m_signature, 3).substr(0, 85) +
                          static_cast<char>(line_of(m_signature, 3)[85] + 1) + "=="),
         content, MSG_MINISIGN_ENCODING},
        {"missing trusted comment prefix",
         replace_line(m_signature, 2, "trusted comment:timestamp:1\tversion:1.2.0"), content,
         MSG_MINISIGN_ENCODING},
        {"missing untrusted comment prefix", replace_line(m_signature, 0, "comment: x"), content,
         MSG_MINISIGN_ENCODING},
        {"three lines", m_signature.substr(0, m_signature.rfind('\n', m_signature.size() - 2) + 1),
         content, MSG_MINISIGN_ENCODING},
        {"a line of text after the last one", m_signature + "extra\n", content,
         MSG_MINISIGN_ENCODING},
        {"a line of spaces after the last one", m_signature + "  \n", content,
         MSG_MINISIGN_ENCODING},
        {"an empty line first", "\n" + m_signature, content, MSG_MINISIGN_ENCODING},
        {"two carriage returns", replace_line(m_signature, 1, blob + "\r\r"), content,
         MSG_MINISIGN_ENCODING},
        {"a space after the signature", replace_line(m_signature, 1, blob + " "), content,
         MSG_MINISIGN_ENCODING},
        {"a lone carriage return after the last line", m_signature + "\r", content,
         MSG_MINISIGN_ENCODING},
        {"empty", "", content, MSG_MINISIGN_ENCODING},
    };
    // The error is compared exactly, not by prefix, unlike the manifest tests.
    for (const auto& c : cases) {
        auto result = verify(c.signature, c.package);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
    }
}

// A release server may store the signature file with CR LF line ends or with
// empty lines after it; the minisign tool accepts these, and so do we.
TEST_F(MinisignTest, LineEndsAndTrailingEmptyLinesAreTakenAsTheToolTakesThem) {
    // Turns each '\n' into "\r\n", so a final newline becomes a final "\r\n".
    auto crlf = [](const std::string& text) {
        std::string out;
        for (char c : text)
            out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    // Drops the final '\n' for the cases without a last line end.
    std::string without_final_newline = m_signature.substr(0, m_signature.size() - 1);
    const std::pair<const char*, std::string> cases[] = {
        {"CR LF line ends", crlf(m_signature)},
        {"CR LF on the trusted comment only",
         replace_line(m_signature, 2, line_of(m_signature, 2) + "\r")},
        {"two empty lines after", m_signature + "\n\n"},
        {"CR LF and empty CR LF lines after", crlf(m_signature) + "\r\n\r\n"},
        {"no final line end", without_final_newline},
        {"CR LF without a final line end", crlf(without_final_newline)},
    };
    for (const auto& [name, text] : cases) {
        // Writes the text where the minisign tool's -m option looks for the package's signature.
        test::write_file(m_dir / "package.bin.minisig", text);
        // Each form is first checked against the real tool, so the test claims only tolerance that
        // the tool itself has.
        EXPECT_EQ(test::run("minisign -V -q -p " + test::quote(m_keys.public_key()) + " -m " +
                            test::quote(m_package) + " >/dev/null 2>&1"),
                  0)
            << name << ": the minisign tool refuses it";
        auto result = verify(text, test::read_file(m_package));
        EXPECT_TRUE(result.ok()) << name << ": " << result.error();
        auto parsed = parse_signature(text);
        ASSERT_TRUE(parsed.ok()) << name;
        EXPECT_EQ(parsed->trusted_comment, "timestamp:1\tversion:1.2.0") << name;
        // Encoding gives back the exact text, so parsing keeps each line's ending form.
        EXPECT_EQ(encode_signature(*parsed), text) << name;
    }
}

// decode_signature takes base64 of the whole file. Text that is not base64, including the raw file
// text, fails with a message quoting the field and naming base64 and the signature file. Valid
// base64 of something else gets only the generic encoding message.
TEST_F(MinisignTest, TheSignatureFieldMustBeBase64OfTheWholeFile) {
    for (std::string field : {std::string("not base64!"), m_signature, std::string("QUJD")}) {
        auto result = decode_signature(field);
        ASSERT_FALSE(result.ok());
        if (field == "QUJD") {  // valid base64 of "ABC", not a signature file
            EXPECT_EQ(result.error(), MSG_MINISIGN_ENCODING);
            continue;
        }
        EXPECT_NE(result.error().find("\"" + field + "\""), std::string::npos) << result.error();
        EXPECT_NE(result.error().find("base64"), std::string::npos);
        EXPECT_NE(result.error().find("content of the signature file"), std::string::npos);
    }
}

TEST_F(MinisignTest, PublicKeysAreReadStrictly) {
    std::string text = test::read_file(m_keys.public_key());
    std::string key_line = line_of(text, 1);
    std::string wrong_algorithm = *base64_decode(key_line);
    // For keys, a 'D' at byte 1 gives the algorithm error rather than an encoding one.
    wrong_algorithm[1] = 'D';
    // In order: characters cut from the key line, no space after the comment prefix, an extra
    // line, a key line with no comment line, and a changed algorithm byte.
    const std::pair<std::string, std::string_view> cases[] = {
        {replace_line(text, 1, key_line.substr(4)), MSG_MINISIGN_ENCODING},
        {replace_line(text, 0, "untrusted comment:x"), MSG_MINISIGN_ENCODING},
        {text + "extra\n", MSG_MINISIGN_ENCODING},
        {key_line + "\n", MSG_MINISIGN_ENCODING},
        {replace_line(text, 1, base64_encode(wrong_algorithm)), MSG_MINISIGN_ALGORITHM},
    };
    for (const auto& [candidate, expected] : cases) {
        auto key = parse_public_key(candidate);
        ASSERT_FALSE(key.ok()) << candidate;
        EXPECT_EQ(key.error(), expected) << candidate;
    }
    EXPECT_FALSE(decode_public_key("@@@@").ok());
    EXPECT_TRUE(decode_public_key(m_keys.public_key_base64()).ok());
    EXPECT_EQ(m_keys.public_key_base64().size(), 152u);
}

TEST_F(MinisignTest, FlippingAnyBitOfThePackageBreaksBothSignatureForms) {
    std::string content = test::read_file(m_package);
    auto key = decode_public_key(m_keys.public_key_base64());
    auto prehashed = parse_signature(m_signature);
    auto legacy = parse_signature(m_legacy_signature);
    ASSERT_TRUE(key && prehashed && legacy);
    ASSERT_TRUE(verify_bytes(content, *prehashed, *key).ok());
    // The 64 bytes give 512 single-bit flips, and each must break both forms.
    for (std::size_t bit = 0; bit < content.size() * 8; ++bit) {
        std::string altered = content;
        // bit / 8 selects the byte and bit % 8 the bit, so bit 13 flips 0x20 of byte 1.
        altered[bit / 8] = static_cast<char>(altered[bit / 8] ^ (1 << (bit % 8)));
        EXPECT_FALSE(verify_bytes(altered, *prehashed, *key).ok()) << "bit " << bit;
        EXPECT_FALSE(verify_bytes(altered, *legacy, *key).ok()) << "bit " << bit;
    }
    // Truncated and extended packages too.
    EXPECT_FALSE(verify_bytes(content.substr(0, content.size() - 1), *prehashed, *key).ok());
    // Appending a NUL byte counts as an extension, and it must fail too.
    EXPECT_FALSE(verify_bytes(content + '\0', *prehashed, *key).ok());
}

}  // namespace
}  // namespace tavo
