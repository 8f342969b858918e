/*
 * Checks how the update client builds its request and reads the reply, using fixed inputs. It
 * covers how the update endpoint is chosen and filled in, how a server's JSON manifest becomes an
 * offer, no offer or an error, how timestamps are validated, and which updater configurations are
 * refused. Each test runs a table of cases through the functions under test and compares exact
 * results or error prefixes. Every manifest case runs as a linux x86_64 appdir client at version
 * 1.1.0, so "newer" means newer than 1.1.0.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "update/manifest.h"
#include "update/update.h"
#include "update/updater.h"
#include "update_fixture.h"

namespace tavo {
namespace {

// Builds the identity that the endpoint and manifest cases run as. The version is dereferenced
// without a check, so callers must pass a valid semantic version.
ClientIdentity client(const char* version = "1.1.0") {
    return {"linux", "x86_64", "appdir", *SemVer::parse(version)};
}

TEST(UpdateEndpoint, FollowsTheUpdateServerChoice) {
    // The fixed route appended to every chosen host, with its placeholders in percent-encoded
    // form.
    const std::string tail =
        "/api/v1/apps/updates/lorvak/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
        "%7B%7Bcurrent_version%7D%7D/";
    struct Case {
        std::optional<std::string_view> open_server;
        std::string_view active;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"https://comptes.example.org", "https://mine.example/",
         "https://comptes.example.org" + tail},
        {"  https://comptes.example.org/some/path?q#f \n", "",
         "https://comptes.example.org" + tail},
        {"https://comptes.example.org:443", "", "https://comptes.example.org" + tail},
        {"https://comptes.example.org:8443", "", "https://comptes.example.org:8443" + tail},
        {"http://comptes.example.org", "https://mine.example/", std::nullopt},
        {"not a url", "https://mine.example/", std::nullopt},
        {"   ", "https://mine.example:9443/", "https://mine.example:9443" + tail},
        {std::nullopt, "https://mine.example/", "https://mine.example" + tail},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, "http://mine.example/", std::nullopt},
    };
    // The message prints "-" for an absent server choice, so a failing case can be told apart from
    // one whose choice is blank.
    for (const auto& c : cases)
        EXPECT_EQ(update_endpoint(c.open_server, c.active), c.expected)
            << (c.open_server ? *c.open_server : "-") << " | " << c.active;
}

TEST(UpdateEndpoint, PlaceholdersAreReplacedInBothForms) {
    // An empty active address does not matter here, because the server choice is usable.
    auto endpoint = update_endpoint("https://u.example", "");
    ASSERT_TRUE(endpoint);
    // The generated endpoint holds the placeholders in encoded form, and they must still be
    // replaced from the client identity.
    auto url = substitute_endpoint(*endpoint, client());
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(*url, "https://u.example/api/v1/apps/updates/lorvak/linux/x86_64/1.1.0/");

    // Literal double-brace placeholders are replaced too, including bundle_type, which the
    // generated route does not use.
    auto literal = substitute_endpoint(
        "https://u.example/{{target}}/?v={{current_version}}&a={{arch}}&b={{bundle_type}}",
        client("1.1.0-rc.1+build.5"));
    ASSERT_TRUE(literal.ok()) << literal.error();
    // The '+' of build metadata becomes %2B, so the version survives inside a query string.
    EXPECT_EQ(*literal, "https://u.example/linux/?v=1.1.0-rc.1%2Bbuild.5&a=x86_64&b=appdir");

    auto build = substitute_endpoint(*endpoint, client("1.1.0+7"));
    ASSERT_TRUE(build.ok());
    EXPECT_EQ(*build, "https://u.example/api/v1/apps/updates/lorvak/linux/x86_64/1.1.0%2B7/");
}

// One manifest body and the reading expected of it, as checked by the loop in
// OutcomesAgainstTheRunningVersion.
struct ManifestCase {
    const char* name;
    std::string body;
    // Either the offered version, "" for no update, or "!" + the error description.
    std::string expected;
};

// Produces a minimal body holding url and signature. update() overwrites keys that extra repeats,
// so a case can replace url as well as add version.
std::string manifest(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json base = {{"url", "https://cdn.example/p.tar.gz"}, {"signature", "c2ln"}};
    base.update(extra);
    return base.dump();
}

TEST(Manifest, OutcomesAgainstTheRunningVersion) {
    // The two keys tried, in order, are target-arch-bundle_type and then target-arch, built from
    // client().
    const std::string no_key_error =
        "!None of the fallback platforms `[\"linux-x86_64-appdir\", \"linux-x86_64\"]` were "
        "found in the response `platforms` object";
    // Only one leading v is stripped, so "vv1.2.0" fails. name is used only when version is
    // absent. A pre-release of 1.1.0 ranks below it, while 1.1.0+2 is still offered. url and
    // signature are required even when nothing newer is offered. An impossible calendar date in
    // pub_date is refused.
    const ManifestCase cases[] = {
        {"not JSON", "{", "!the update response is not valid JSON"},
        {"empty body", "", "!the update response is not valid JSON"},
        {"not an object", "[1]", "!invalid type: the update response is not a JSON object"},
        {"missing version", manifest(), "!missing field `version`"},
        {"version not a string", manifest({{"version", 2}}), "!invalid type for `version`"},
        {"unparsable version", manifest({{"version", "1.2"}}),
         "!invalid value for `version`: 1.2 is not a semantic version"},
        {"two v", manifest({{"version", "vv1.2.0"}}), "!invalid value for `version`"},
        {"higher", manifest({{"version", "1.2.0"}}), "1.2.0"},
        {"one v removed", manifest({{"version", "v1.2.0"}}), "1.2.0"},
        {"name as version", manifest({{"name", "1.3.0"}}), "1.3.0"},
        {"version wins over name", manifest({{"version", "1.0.0"}, {"name", "9.0.0"}}), ""},
        {"equal", manifest({{"version", "1.1.0"}}), ""},
        {"lower", manifest({{"version", "1.0.9"}}), ""},
        {"pre-release of the same", manifest({{"version", "1.1.0-beta.2"}}), ""},
        {"pre-release of the next", manifest({{"version", "1.1.1-rc.1"}}), "1.1.1-rc.1"},
        {"build metadata of the same", manifest({{"version", "1.1.0+2"}}), "1.1.0+2"},
        {"no url", R"({"version":"1.2.0","signature":"c2ln"})",
         "!the `url` field was not set on the updater response"},
        {"no signature", R"({"version":"1.2.0","url":"https://cdn.example/p"})",
         "!the `signature` field was not set on the updater response"},
        {"no url even when not newer", R"({"version":"1.0.0","signature":"c2ln"})",
         "!the `url` field was not set on the updater response"},
        {"relative url", manifest({{"version", "1.2.0"}, {"url", "/p.tar.gz"}}),
         "!invalid value for `url`"},
        {"bad pub_date", manifest({{"version", "1.2.0"}, {"pub_date", "2026-02-30T10:00:00Z"}}),
         "!invalid value for `pub_date`: 2026-02-30T10:00:00Z"},
        {"good pub_date",
         manifest({{"version", "1.2.0"}, {"pub_date", "2026-02-28T10:00:00.5+01:00"}}), "1.2.0"},
        {"platforms with other keys only",
         manifest({{"version", "1.2.0"},
                   {"platforms",
                    {{"linux-aarch64", {{"url", "https://x/a"}, {"signature", "s"}}},
                     {"darwin-x86_64", {{"url", "https://x/b"}, {"signature", "s"}}}}}}),
         no_key_error},
        {"platform entry without url",
         manifest({{"version", "1.2.0"}, {"platforms", {{"linux-x86_64", {{"signature", "s"}}}}}}),
         "!missing field `url`"},
        {"platforms not an object", manifest({{"version", "1.2.0"}, {"platforms", "x"}}),
         "!invalid type for `platforms`"},
    };
    // Cases whose expected text starts with "!" must fail; all others must succeed.
    for (const auto& c : cases) {
        auto result = read_manifest(c.body, client());
        if (c.expected.starts_with("!")) {
            ASSERT_FALSE(result.ok()) << c.name;
            // rfind at position 0 returns 0 only when the error starts with the expected text, so
            // cases give just a prefix of the message.
            EXPECT_EQ(result.error().rfind(c.expected.substr(1), 0), 0u)
                << c.name << ": " << result.error();
        } else {
            ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
            // A successful read holds an optional offer; an empty expected text means success with
            // no offer.
            EXPECT_EQ(result->has_value(), !c.expected.empty()) << c.name;
            if (*result) {
                EXPECT_EQ((*result)->version.to_string(), c.expected) << c.name;
            }
        }
    }
}

// A matching platforms entry overrides the top-level url and signature, and the bundle-specific
// key beats the plain one. Notes and pub_date are kept verbatim, with no trimming.
TEST(Manifest, PicksThePackageOfThisMachine) {
    nlohmann::json both = {
        {"version", "1.2.0"},
        {"notes", "  Corrections.\n"},
        {"pub_date", "2026-12-01T08:00:00Z"},
        {"url", "https://top.example/ignored"},
        {"signature", "ignored"},
        {"platforms",
         {{"linux-x86_64", {{"url", "https://x.example/plain.tar.gz"}, {"signature", "plain"}}},
          {"linux-x86_64-appdir",
           {{"url", "https://x.example/appdir.tar.gz"}, {"signature", "appdir"}}}}}};
    auto offer = read_manifest(both.dump(), client());
    ASSERT_TRUE(offer.ok() && *offer);
    EXPECT_EQ((*offer)->download_url, "https://x.example/appdir.tar.gz");
    EXPECT_EQ((*offer)->signature, "appdir");
    EXPECT_EQ((*offer)->notes, "  Corrections.\n");
    EXPECT_EQ((*offer)->pub_date, "2026-12-01T08:00:00Z");
    EXPECT_EQ((*offer)->current_version.to_string(), "1.1.0");

    // Once the appdir entry is gone, the lookup falls back to the plain target-arch key.
    both["platforms"].erase("linux-x86_64-appdir");
    offer = read_manifest(both.dump(), client());
    ASSERT_TRUE(offer.ok() && *offer);
    EXPECT_EQ((*offer)->download_url, "https://x.example/plain.tar.gz");

    // Without platforms, the top-level url and signature are used, and absent notes stay empty.
    auto top_level = read_manifest(manifest({{"version", "2.0.0"}}), client());
    ASSERT_TRUE(top_level.ok() && *top_level);
    EXPECT_EQ((*top_level)->download_url, "https://cdn.example/p.tar.gz");
    EXPECT_EQ((*top_level)->signature, "c2ln");
    EXPECT_FALSE((*top_level)->notes);
}

// Accepts lowercase t and z, a leap second of 60, long fractions and February 29 in a leap year.
// Rejects a missing time, a space separator, a missing offset, an empty fraction, an offset
// without a colon or with hour 24, a two-digit year and the empty string.
TEST(Manifest, ReadsRfc3339DateTimes) {
    for (const char* good : {"2026-12-13T01:02:03Z", "2026-12-13t01:02:03z", "2024-02-29T00:00:00Z",
                             "2026-12-13T23:59:60.123456789-12:30", "0001-01-01T00:00:00+00:00"})
        EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
    for (const char* bad :
         {"2026-12-13", "2026-12-13 01:02:03Z", "2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
          "2026-12-13T24:00:00Z", "2026-12-13T01:02:03", "2026-12-13T01:02:03.Z",
          "2026-12-13T01:02:03+0100", "2026-12-13T01:02:03+24:00", "26-12-13T01:02:03Z", ""})
        EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
}

TEST(Updater, RefusesAConfigurationItCannotUseSafely) {
    test::ScratchDir dir;
    test::MinisignKeys keys(dir / "keys");
    const std::string key = keys.public_key_base64();
    const std::string endpoint = "https://u.example/{{target}}/{{current_version}}";
    // Builds options that differ only in the three fields under test.
    auto options = [](std::string public_key, std::string address, std::string version) {
        UpdaterOptions options;
        options.public_key = std::move(public_key);
        options.endpoint = std::move(address);
        options.current_version = std::move(version);
        return options;
    };
    struct Case {
        UpdaterOptions options;
        std::optional<std::string> error;
    };
    // An unparsable endpoint gets the same message as an http one. The bad-key message comes from
    // minisign decoding, and the version message names the value it refused.
    const Case cases[] = {
        {options(key, endpoint, "1.1.0"), std::nullopt},
        {options(key, "", "1.1.0"), std::nullopt},  // installs only
        {options(key, "http://u.example/", "1.1.0"),
         "The configured updater endpoint must use a secure protocol like `https`."},
        {options(key, "not a url", "1.1.0"),
         "The configured updater endpoint must use a secure protocol like `https`."},
        {options("", endpoint, "1.1.0"), "no updater public key was supplied with this build"},
        {options("AAAA", endpoint, "1.1.0"), "Invalid encoding in minisign data"},
        {options(key, endpoint, "1.1"), "the current version 1.1 is not a semantic version"},
    };
    for (const auto& c : cases) {
        auto updater = Updater::configure(c.options);
        // An error is expected exactly when the case lists one; only then is its text compared.
        EXPECT_EQ(updater.ok(), !c.error) << c.options.endpoint;
        if (!updater.ok() && c.error) {
            EXPECT_EQ(updater.error(), *c.error);
        }
    }
    // A known code gets its standard reason and ignores the given text. Other codes use the given
    // text, and with none, only the number.
    EXPECT_EQ(status_text(404, "Nope"), "404 Not Found");
    EXPECT_EQ(status_text(599, "Custom"), "599 Custom");
    EXPECT_EQ(status_text(599, ""), "599");
}

}  // namespace
}  // namespace tavo
