/*
 * Checks how a typed server address is checked and normalised. validate_address takes free text
 * and gives either a parsed URL or one of four fixed user messages, and require_address adds a
 * separate message for an empty setting. Each accepted result must also be labelled by
 * derive_label as its host, plus any non-default port, and pass is_canonical_address, so one table
 * exercises all these helpers together. The last test feeds malformed bytes to make sure
 * validation only accepts or refuses them.
 */
#include "settings/address.h"

#include <gtest/gtest.h>

#include <string>

namespace tavo {
namespace {

// The messages are copied into strings at namespace scope so that the string_view labels in the
// tables below stay valid for the whole run.
const std::string EMPTY(MSG_ADDRESS_EMPTY);
const std::string INVALID(MSG_ADDRESS_INVALID);
const std::string NOT_HTTPS(MSG_ADDRESS_NOT_HTTPS);
const std::string NO_SERVER(MSG_NO_SERVER);

// The exact wording is pinned here, so a change to any message has to be made in this test as
// well.
TEST(Address, MessagesAreTheUsersOwn) {
    EXPECT_EQ(EMPTY, "Indiquez l’adresse Web de votre institution.");
    EXPECT_EQ(INVALID, "Adresse de serveur invalide.");
    EXPECT_EQ(NOT_HTTPS, "Utilisez une adresse HTTPS sans identifiant, paramètre ni fragment.");
    EXPECT_EQ(NO_SERVER, "Aucun serveur n’est encore configuré.");
}

// An empty href selects the rejection branch of the loop, and label then holds the expected error
// message instead of a label.
struct Case {
    std::string_view input;
    std::string_view href;   // empty when the address is rejected
    std::string_view label;  // or the message
};

TEST(Address, ValidateTable) {
    const Case cases[] = {
        // A host typed alone, white space around (Unicode white space too).
        {"  tavo.example  ", "https://tavo.example/", "tavo.example"},
        {"\t\u00a0tavo.example\u3000\n", "https://tavo.example/", "tavo.example"},
        // Capitals and a page path: host lower-cased, path dropped.
        {"https://TAVO.Example/lorvak/controle/", "https://tavo.example/", "tavo.example"},
        {"HTTPS://tavo.example", "https://tavo.example/", "tavo.example"},
        // The default port goes, any other stays.
        {"https://tavo.example:443/", "https://tavo.example/", "tavo.example"},
        {"tavo.example:443", "https://tavo.example/", "tavo.example"},
        {"tavo.example:8443", "https://tavo.example:8443/", "tavo.example:8443"},
        {"https://tavo.example:08443/x", "https://tavo.example:8443/", "tavo.example:8443"},
        {"tavo.example:80", "https://tavo.example:80/", "tavo.example:80"},
        // No exception for loopback or local names.
        {"localhost:8443", "https://localhost:8443/", "localhost:8443"},
        // Internationalised names become their ASCII form.
        {"Bücher.example", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
        {"https://ＴＡＶＯ．example/", "https://tavo.example/", "tavo.example"},
        // Addresses: IPv4 in dotted-decimal form, IPv6 in brackets.
        {"192.0.2.1", "https://192.0.2.1/", "192.0.2.1"},
        {"https://0xC0.0.2.1:8443", "https://192.0.2.1:8443/", "192.0.2.1:8443"},
        {"[2001:DB8:0:0::1]", "https://[2001:db8::1]/", "[2001:db8::1]"},
        {"https://[::1]:8443/x", "https://[::1]:8443/", "[::1]:8443"},
        // Tabs and newlines inside the text are dropped by the parser.
        {"https://tavo.exa\tmple/", "https://tavo.example/", "tavo.example"},
        // Empty or blank.
        {"", "", EMPTY},
        {"   ", "", EMPTY},
        {"\u2003\n", "", EMPTY},
        // Not a URL.
        {"https://", "", INVALID},
        {"https://tavo example/", "", INVALID},
        {"tavo example", "", INVALID},
        {"https://tavo.example:99999/", "", INVALID},
        {"https://[::1/", "", INVALID},
        {"https://a..b:x/", "", INVALID},
        {"://tavo.example", "", INVALID},
        // A URL, but not a plain HTTPS origin.
        {"http://tavo.example", "", NOT_HTTPS},
        {"ftp://tavo.example/", "", NOT_HTTPS},
        {"file:///etc/passwd", "", NOT_HTTPS},
        {"sc://tavo.example/", "", NOT_HTTPS},
        {"https://user@tavo.example/", "", NOT_HTTPS},
        {"user:secret@tavo.example", "", NOT_HTTPS},
        {"https://:secret@tavo.example/", "", NOT_HTTPS},
        {"https://tavo.example/?", "", NOT_HTTPS},
        {"https://tavo.example/?a=b", "", NOT_HTTPS},
        {"https://tavo.example/#", "", NOT_HTTPS},
        {"tavo.example#top", "", NOT_HTTPS},
    };
    for (const auto& c : cases) {
        auto result = validate_address(c.input);
        if (c.href.empty()) {
            // The streamed href is only evaluated when the assertion fails, which is when the
            // result is ok, so the dereference is valid.
            ASSERT_FALSE(result.ok()) << c.input << " gave " << result->href();
            EXPECT_EQ(result.error(), c.label) << c.input;
        } else {
            ASSERT_TRUE(result.ok()) << c.input << ": " << result.error();
            EXPECT_EQ(result->href(), c.href) << c.input;
            EXPECT_EQ(derive_label(*result), c.label) << c.input;
            // Every accepted address keeps only the origin, so its path is always reduced to "/".
            EXPECT_EQ(result->pathname(), "/");
            // Validation must produce the same canonical text that is_canonical_address accepts.
            EXPECT_TRUE(is_canonical_address(result->href())) << c.input;
        }
    }
}

// An empty setting means no server has been chosen yet, while text of blanks only counts as an
// empty entry; the other inputs follow validate_address, including trimming.
TEST(Address, RequireAddressSeparatesNoServerFromBlank) {
    auto empty = require_address("");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), NO_SERVER);
    auto blank = require_address("   ");
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error(), EMPTY);
    auto http = require_address("http://tavo.example");
    ASSERT_FALSE(http.ok());
    EXPECT_EQ(http.error(), NOT_HTTPS);
    auto good = require_address(" tavo.example:8443 ");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good->href(), "https://tavo.example:8443/");
}

// Canonical means the exact serialised form: lower-case ASCII host, trailing slash, no default
// port, no path and no surrounding white space.
TEST(Address, Canonical) {
    const std::pair<std::string_view, bool> cases[] = {
        {"https://tavo.example/", true},
        {"https://tavo.example:8443/", true},
        {"https://xn--bcher-kva.example/", true},
        {"https://[::1]/", true},
        {"https://tavo.example", false},
        {"https://Tavo.example/", false},
        {"https://tavo.example:443/", false},
        {"https://tavo.example/lorvak/", false},
        {" https://tavo.example/", false},
        {"https://tavo.example/ ", false},
        {"tavo.example", false},
        {"https://bücher.example/", false},
        {"http://tavo.example/", false},
        {"", false},
    };
    for (const auto& [text, canonical] : cases)
        EXPECT_EQ(is_canonical_address(text), canonical) << text;
}

// With no host to show, derive_label falls back to the full serialised URL.
TEST(Address, LabelWithoutHostIsTheWholeAddress) {
    // Only normalised addresses are labelled, and they always have a host;
    // anything else is labelled with its full text.
    auto url = Url::parse("sc:opaque");
    ASSERT_TRUE(url);
    EXPECT_EQ(derive_label(*url), "sc:opaque");
}

// The inputs are invalid UTF-8, a NUL byte, very long text and thousands of dots. The test only
// requires that validation returns normally and that any accepted result is canonical.
TEST(Address, NeverFailsAbnormallyOnBytes) {
    const std::string inputs[] = {
        "\xFF\xFE",           "https://\xC3",           "\xE2\x80\xA8tavo.example\xE2\x80\xA9",
        std::string(1, '\0'), std::string(100000, 'a'), "https://" + std::string(5000, '.') + "/",
    };
    for (const auto& input : inputs) {
        auto result = validate_address(input);
        if (result.ok()) {
            EXPECT_TRUE(is_canonical_address(result->href()));
        }
    }
    // U+2028 and U+2029 are white space: the host inside is kept.
    auto separated = validate_address("\xE2\x80\xA8tavo.example\xE2\x80\xA9");
    ASSERT_TRUE(separated.ok());
    EXPECT_EQ(separated->href(), "https://tavo.example/");
}

}  // namespace
}  // namespace tavo
