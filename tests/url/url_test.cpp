// What the differential test against Node cannot show: byte input that is not
// UTF-8, the Origin API, set_path, and the form-urlencoded helpers.

#include "platform/url/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavo {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormUrlencoded, ParsesPairs) {
    struct Case {
        std::string_view input;
        Pairs expected;
    };
    // Rows cover: "+" decodes to a space, a key without "=" gets an empty value, only the first
    // "=" splits, empty segments between "&" are dropped, malformed escapes stay literal, decoded
    // bytes that are not valid UTF-8 become the replacement character, and repeated keys are all
    // kept.
    const Case cases[] = {
        {"", {}},
        {"a=b", {{"a", "b"}}},
        {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"a%2Bb=%26%3D", {{"a+b", "&="}}},
        {"%C3%A9t%C3%A9=%E2%82%AC", {{"été", "€"}}},
        {"name", {{"name", ""}}},
        {"=value", {{"", "value"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"&&a=1&&", {{"a", "1"}}},
        {"%zz=%4", {{"%zz", "%4"}}},
        {"%FF=x", {{"\xEF\xBF\xBD", "x"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},  // every pair is kept, in order
        {"path=%2Florvak%2F&x", {{"path", "/lorvak/"}, {"x", ""}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_form_urlencoded(c.input), c.expected) << c.input;
}

TEST(FormUrlencoded, SerialisesAndReadsBack) {
    // Space becomes "+", the four characters "*-._" pass through, and other punctuation and
    // non-ASCII bytes are percent-encoded byte by byte with uppercase hex.
    EXPECT_EQ(form_urlencode("a b"), "a+b");
    EXPECT_EQ(form_urlencode("*-._"), "*-._");
    EXPECT_EQ(form_urlencode("!'()~&=+/?#%"), "%21%27%28%29%7E%26%3D%2B%2F%3F%23%25");
    EXPECT_EQ(form_urlencode("été"), "%C3%A9t%C3%A9");
    const std::string text = "x y+z&é=€/%";
    // Encoding then parsing must give back the exact text, including "+", "&", "=" and "%".
    auto pairs = parse_form_urlencoded("k=" + form_urlencode(text));
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].second, text);
}

TEST(UrlParse, InvalidUtf8IsReadWithReplacement) {
    struct Case {
        std::string input;
        std::optional<std::string> href;
    };
    const Case cases[] = {
        {"https://a.example/\xFF", "https://a.example/%EF%BF%BD"},
        // A truncated sequence is one replacement character, not one per byte.
        {"https://a.example/?\xE2\x82", "https://a.example/?%EF%BF%BD"},
        {"https://a.example/#\xE2\x82x", "https://a.example/#%EF%BF%BDx"},
        {"sc://\xC0\x80/", "sc://%EF%BF%BD%EF%BF%BD/"},  // overlong: two
        {"sc://\xF0\x9F\x98/", "sc://%EF%BF%BD/"},
        // U+FFFD is not allowed in a domain.
        {"https://a\xFF.example/", std::nullopt},
        {"https://a%FF.example/", std::nullopt},
        {std::string("https://a.example/\0x", 20), "https://a.example/%00x"},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_EQ(url.has_value(), c.href.has_value()) << c.input;
        if (url) {
            EXPECT_EQ(url->href(), *c.href);
        }
    }
}

TEST(UrlParse, BaseAndAccessors) {
    // The host is lowercased and the non-default port 8443 is kept.
    auto base = Url::parse("https://user:pw@Example.ORG:8443/a/b?q#f");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->scheme(), "https");
    EXPECT_EQ(base->hostname(), "example.org");
    EXPECT_EQ(base->port(), 8443);
    EXPECT_EQ(base->host(), "example.org:8443");
    EXPECT_EQ(base->username(), "user");
    EXPECT_EQ(base->password(), "pw");
    EXPECT_TRUE(base->includes_credentials());
    EXPECT_EQ(base->query(), "q");
    EXPECT_EQ(base->fragment(), "f");
    // Resolving against the base keeps its credentials, host and port, replaces the path and
    // query, and drops the base fragment.
    auto relative = Url::parse("../c?x", &*base);
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->href(), "https://user:pw@example.org:8443/c?x");
    EXPECT_EQ(relative->fragment(), std::nullopt);

    // An empty query or fragment is present as "" rather than absent; search and hash give "" here
    // too.
    auto empty_query = Url::parse("https://a/?#");
    ASSERT_TRUE(empty_query);
    EXPECT_EQ(empty_query->query(), "");
    EXPECT_EQ(empty_query->fragment(), "");
    EXPECT_EQ(empty_query->search(), "");
    EXPECT_EQ(empty_query->hash(), "");
    // A relative reference with no base fails to parse.
    EXPECT_FALSE(Url::parse("relative/only"));
}

TEST(UrlParse, SetPathAndQuery) {
    auto url = Url::parse("https://a.example/x/y?q#f");
    ASSERT_TRUE(url);
    url->set_path("/lorvak/");
    url->set_query(std::nullopt);
    url->set_fragment(std::nullopt);
    EXPECT_EQ(url->href(), "https://a.example/lorvak/");
    // Equality compares parsed URLs, so the uppercase host and explicit default port 443 normalise
    // to the same value.
    EXPECT_EQ(url, Url::parse("https://A.example:443/lorvak/"));
}

TEST(Origin, TuplesAndOpaque) {
    struct Case {
        std::string_view input;
        std::string_view serialized;
    };
    // Default ports are omitted from the serialisation, a blob URL takes the origin of the URL it
    // wraps, and file, data, non-special schemes and unparsable blob content all serialise as
    // "null".
    const Case cases[] = {
        {"https://a.example:443/x", "https://a.example"},
        {"https://a.example:8443/x", "https://a.example:8443"},
        {"http://[::1]:80/", "http://[::1]"},
        {"ws://a/", "ws://a"},
        {"blob:https://a.example:8443/uuid", "https://a.example:8443"},
        {"blob:sc://a/uuid", "null"},
        {"blob:not a url", "null"},
        {"file:///tmp/x", "null"},
        {"sc://a/", "null"},
        {"data:text/plain,x", "null"},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->origin().serialize(), c.serialized) << c.input;
    }
}

TEST(Origin, SameOrigin) {
    // The lambda dereferences the parse result unchecked, so every input given to it must parse.
    auto origin = [](std::string_view text) { return Url::parse(text)->origin(); };
    EXPECT_TRUE(origin("https://a.example/x").same_origin(origin("https://A.EXAMPLE:443/y")));
    EXPECT_FALSE(origin("https://a.example/").same_origin(origin("http://a.example/")));
    EXPECT_FALSE(origin("https://a.example/").same_origin(origin("https://a.example:8443/")));
    EXPECT_FALSE(origin("https://a.example/").same_origin(origin("https://b.a.example/")));
    // An opaque origin is not even the same as itself.
    auto opaque = origin("sc://a/");
    EXPECT_FALSE(opaque.same_origin(opaque));
    // effective_port falls back to the scheme's default when the URL names no port.
    EXPECT_EQ(origin("https://a.example/").effective_port(), 443);
    EXPECT_EQ(origin("http://a.example:8080/").effective_port(), 8080);
}

}  // namespace
}  // namespace tavo
