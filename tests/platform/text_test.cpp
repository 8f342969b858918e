#include <gtest/gtest.h>

#include "platform/text.h"

namespace tavo {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"  tavo.example.org \n", "tavo.example.org"},
        {"\u00A0\u2003x\u3000", "x"},        // no-break space, em space, ideographic space
        {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
        {"\t\r\n", ""},
        {"\xFF x \xFE", "\xFF x \xFE"},  // invalid bytes are never white space
        {"é ", "é"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim_white_space(c.input), c.expected) << c.input;
}

TEST(Text, PrefixCountsCharactersNotBytes) {
    EXPECT_EQ(utf8_prefix("éèà", 2), "éè");
    EXPECT_EQ(utf8_prefix("a😀b", 2), "a😀");
    EXPECT_EQ(utf8_prefix("abc", 10), "abc");
    EXPECT_EQ(utf8_length("a😀é"), 3u);
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("Réglages 📞"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\uFFFDb");
}

}  // namespace
}  // namespace tavo
