/*
 * Tests the settings record from file text to shared in-memory state. serialize_settings and
 * parse_settings are pinned to exact bytes and to a long list of rejected inputs. load_settings
 * turns a settings file, a legacy server-url.txt file or the TAVO_APP_URL variable into a cleaned
 * record, and the tests check that loading leaves the directory unchanged. save_settings writes a
 * temporary file and renames it into place; faults are injected through
 * settings_testing::set_fault_hook or real file-system obstacles. SharedSettings runs edits under
 * a lock that is poisoned when an edit throws and refuses writes once closed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

#include "platform/tasks.h"
#include "settings/settings.h"
#include "settings/settings_testing.h"
#include "settings_fixture.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using test_support::listing;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

}  // namespace

// Failure messages show records in their file form.
void PrintTo(const Settings& settings, std::ostream* out) {
    // GoogleTest finds this PrintTo by argument-dependent lookup in namespace tavo, so a failed
    // EXPECT_EQ on two records prints both in their file form; a record the writer refuses, such
    // as one with a NaN width, prints as the placeholder instead.
    const auto text = serialize_settings(settings);
    *out << (text.ok() ? *text : "(not serialisable)");
}

// A profile is printed by wrapping it, alone, in an otherwise default record, so it shows inside
// the full file layout.
void PrintTo(const ServerProfile& profile, std::ostream* out) {
    Settings settings;
    settings.servers = {profile};
    PrintTo(settings, out);
}

namespace {

// A record that exercises the writer: accents, quotes, a backslash, "/", a
// control character, the largest integer, a fraction and an integral double.
Settings fixture_record() {
    Settings settings;
    settings.active = "https://lorvak.example/";
    settings.auto_open = false;
    // The last number of the first profile is 18446744073709551615 in FIXTURE_TEXT, a value a
    // double cannot hold exactly, so the writer must keep 64-bit integers out of floating point.
    settings.servers = {
        {"https://lorvak.example/", "Université « Lorvak » \"sceaux\" a/b \\ c\td\x01", 1765584000,
         87, std::numeric_limits<uint64_t>::max()},
        {"https://example.org:8443/", "", 0, 0, 0},
    };
    // Width 1440 is integral but must come out as "1440.0": fields held as double keep a
    // fractional part in the file, while the integer fields do not.
    settings.window = {1440, 920.5, true, 1.1};
    return settings;
}

constexpr std::string_view FIXTURE_TEXT = R"json({
  "version": 1,
  "active": "https://lorvak.example/",
  "auto_open": false,
  "servers": [
    {
      "url": "https://lorvak.example/",
      "label": "Université « Lorvak » \"sceaux\" a/b \\ c\td\u0001",
      "last_ok": 1765584000,
      "last_latency_ms": 87,
      "last_opened": 18446744073709551615
    },
    {
      "url": "https://example.org:8443/",
      "label": "",
      "last_ok": 0,
      "last_latency_ms": 0,
      "last_opened": 0
    }
  ],
  "window": {
    "width": 1440.0,
    "height": 920.5,
    "maximized": true,
    "zoom": 1.1
  }
})json";

// What a default-constructed Settings serialises to; later tests also use it as the known content
// of a previous file.
constexpr std::string_view DEFAULT_TEXT = R"json({
  "version": 1,
  "active": "",
  "auto_open": true,
  "servers": [],
  "window": {
    "width": 1440.0,
    "height": 920.0,
    "maximized": false,
    "zoom": 1.0
  }
})json";

// A record of `count` profiles whose every field depends on `tag`.
Settings numbered_record(int count, uint64_t tag) {
    Settings settings;
    for (int i = 0; i < count; ++i) {
        const std::string host = "server" + std::to_string(i) + "-" + std::to_string(tag);
        settings.servers.push_back({"https://" + host + ".example/", "Serveur " + host, tag + i,
                                    tag * 2 + i, tag * 3 + i});
    }
    // With count 0 there is no profile to pick, so active stays empty.
    settings.active = settings.servers.empty() ? "" : settings.servers.back().url;
    settings.auto_open = tag % 2 == 0;
    settings.window = {1000.0 + tag, 700.0 + tag, tag % 3 == 0, 1.25};
    return settings;
}

// ---- The file format -----------------------------------------------------

TEST(SettingsFormat, WritesTheIndentedFormByteForByte) {
    const auto fixture = serialize_settings(fixture_record());
    ASSERT_TRUE(fixture.ok()) << fixture.error();
    // Compared as whole strings, so any change in spacing, key order or escaping fails here.
    EXPECT_EQ(*fixture, FIXTURE_TEXT);

    const auto defaults = serialize_settings(Settings{});
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(*defaults, DEFAULT_TEXT);
}

TEST(SettingsFormat, SaveWritesExactlyTheSerialisedText) {
    TempDir dir;
    ASSERT_TRUE(save_settings(dir.path(), fixture_record()).ok());
    EXPECT_EQ(read_file(dir.path() / "desktop-settings.json"), FIXTURE_TEXT);
    // A successful save must leave no temporary file behind.
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"desktop-settings.json"});
}

TEST(SettingsFormat, ReadsBackWhatItWrites) {
    std::vector<Settings> records = {Settings{}, fixture_record(), numbered_record(12, 7)};
    Settings odd = numbered_record(1, 1);
    // A version other than 1 survives serialise and parse; only load_settings resets it, as
    // OldVersionAndUnknownKeysAreGoneAfterTheNextSave shows.
    odd.version = 7;
    // Doubles that are hard to print and read back: 0.1 + 0.2 is not exactly 0.3, 1e300 is near
    // the top of the range and 5e-324 is the smallest subnormal.
    odd.window = {0.1 + 0.2, 1e300, false, 5e-324};
    records.push_back(odd);
    // A negative height is kept here; parsing does not clamp, only loading does.
    odd.window = {-0.0, -1440, true, 123456789.123456789};
    records.push_back(odd);
    for (const auto& record : records) {
        const auto text = serialize_settings(record);
        ASSERT_TRUE(text.ok());
        const auto parsed = parse_settings(*text);
        ASSERT_TRUE(parsed.has_value()) << *text;
        EXPECT_EQ(*parsed, record) << *text;
        // Parsing then serialising again must give the very same bytes, so the reader loses
        // nothing the writer puts in the file.
        EXPECT_EQ(serialize_settings(*parsed).value(), *text);
    }
}

TEST(SettingsFormat, RefusesWhatCannotBeWritten) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // A variable and not a constant, so the division happens at run time: the fixture width 1440
    // divided by 0.0 gives +infinity.
    double zero_scale = 0.0;
    struct Case {
        const char* name;
        std::function<void(Settings&)> spoil;
    };
    const Case cases[] = {
        {"width NaN", [&](Settings& s) { s.window.width = nan; }},
        {"width divided by a scale factor of 0",
         [&](Settings& s) { s.window.width /= zero_scale; }},
        {"height infinite", [&](Settings& s) { s.window.height = inf; }},
        {"zoom minus infinity", [&](Settings& s) { s.window.zoom = -inf; }},
        {"label not UTF-8", [](Settings& s) { s.servers[0].label = "caf\xC3"; }},
    };
    for (const auto& c : cases) {
        Settings settings = fixture_record();
        c.spoil(settings);
        const auto text = serialize_settings(settings);
        ASSERT_FALSE(text.ok()) << c.name;
        EXPECT_EQ(text.error(), MSG_NOT_SERIALIZABLE) << c.name;
    }
}

// ---- Reading: what a valid file may look like ---------------------------

TEST(SettingsParse, AcceptsTheFormsTheFormatAllows) {
    struct Case {
        const char* name;
        std::string_view text;
        // Each case starts from Settings{} and applies expect, so it names only the fields that
        // differ from the defaults.
        std::function<void(Settings&)> expect;  // applied to the default record
    };
    const Case cases[] = {
        {"empty object", "{}", [](Settings&) {}},
        {"white space around", " \r\n\t{}\n\n ", [](Settings&) {}},
        {"written defaults", DEFAULT_TEXT, [](Settings&) {}},
        {"no auto_open", R"({"auto_open_": false})", [](Settings&) {}},
        {"version kept as read", R"({"version": 7})", [](Settings& s) { s.version = 7; }},
        {"integers in floating-point fields",
         R"({"window": {"width": 1000, "height": -5, "zoom": 2}})",
         [](Settings& s) {
             // Integers are accepted in floating-point fields; height -5 is kept as read and
             // maximized, not given, stays false.
             s.window = {1000, -5, false, 2};
         }},
        {"exponent in a floating-point field", R"({"window": {"width": 1.5e3, "height": 7E2}})",
         [](Settings& s) {
             s.window = {1500, 700, false, 1.0};
         }},
        {"profile with only its url", R"({"servers": [{"url": "https://a.example/"}]})",
         [](Settings& s) {
             // Only url is required in a profile; label defaults to empty and the three numbers to
             // 0.
             s.servers = {{"https://a.example/", "", 0, 0, 0}};
         }},
        {"largest unsigned integers",
         R"({"version": 4294967295, "servers": [{"url": "u", "last_ok": 18446744073709551615}]})",
         [](Settings& s) {
             s.version = 4294967295u;
             s.servers = {{"u", "", std::numeric_limits<uint64_t>::max(), 0, 0}};
         }},
        {"escapes", R"({"active": "\u00e9\/\"\\\n\ud83d\ude00"})",
         [](Settings& s) { s.active = "é/\"\\\n\xF0\x9F\x98\x80"; }},
        {"unknown keys at every level",
         R"({"theme": {"a": [1, {"b": null}]}, "active": "x",
             "servers": [{"url": "u", "color": "red", "tags": []}],
             "window": {"width": 900, "height": 650, "x": 10, "y": {"z": true}}, "zz": null})",
         [](Settings& s) {
             s.active = "x";
             s.servers = {{"u", "", 0, 0, 0}};
             s.window = {900, 650, false, 1.0};
         }},
        {"same key name in different objects",
         R"({"url": 1, "servers": [{"url": "a", "label": "x"}, {"url": "b", "label": "y"}]})",
         [](Settings& s) {
             // A top-level "url" is an unknown key there and is ignored, even though the same name
             // is required inside each profile.
             s.servers = {{"a", "x", 0, 0, 0}, {"b", "y", 0, 0, 0}};
         }},
    };
    for (const auto& c : cases) {
        Settings expected;
        c.expect(expected);
        const auto parsed = parse_settings(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.name;
        EXPECT_EQ(*parsed, expected) << c.name;
    }
}

// ---- Reading: every way a file is invalid --------------------------------

constexpr std::string_view PROFILE =
    R"({"url":"https://a.example/","label":"A","last_ok":1,"last_latency_ms":2,"last_opened":3})";
// Width is written with a fraction and height without one, so both number forms appear in the
// valid file.
constexpr std::string_view WINDOW = R"({"width":1000.0,"height":700,"maximized":true,"zoom":1.5})";

// A valid file that does not load as the defaults, so a fall-back shows.
std::string valid_file() {
    // Every top-level field differs from the defaults, so a file that loads as Settings{} shows
    // that load_settings fell back rather than read it.
    return R"({"version":1,"active":"https://a.example/","auto_open":false,"servers":[)" +
           std::string(PROFILE) + R"(],"window":)" + std::string(WINDOW) + "}";
}

struct InvalidCase {
    const char* name;
    std::string text;
};

// Replaces the first `from` of the valid file with `to`.
InvalidCase spoiled(const char* name, std::string_view from, std::string_view to) {
    std::string text = valid_file();
    const auto at = text.find(from);
    // A pattern missing from the valid file throws, so a case with a typo cannot silently test the
    // unchanged valid file.
    if (at == std::string::npos)
        throw std::logic_error(std::string("no '") + std::string(from) + "' in the valid file");
    // Only the first occurrence is replaced; the patterns are chosen so that it is the intended
    // one.
    text.replace(at, from.size(), to);
    return {name, text};
}

std::vector<InvalidCase> invalid_files() {
    const std::string valid = valid_file();
    // Duplicate keys are refused at every level, even with equal values or inside unknown objects;
    // integer fields refuse fractions and exponents although double fields accept integers; where
    // a required key is removed, the pattern carries the trailing comma so the rest stays
    // well-formed.
    return {
        // A key given twice, at any level.
        spoiled("top-level key twice", R"("auto_open":false)",
                R"("auto_open":false,"auto_open":false)"),
        spoiled("active twice, second empty", R"("active":"https://a.example/")",
                R"("active":"https://a.example/","active":"")"),
        spoiled("profile key twice", R"("label":"A")", R"("label":"A","label":"B")"),
        spoiled("profile url twice", R"("url":"https://a.example/")",
                R"("url":"https://a.example/","url":"https://b.example/")"),
        spoiled("window key twice", R"("zoom":1.5)", R"("zoom":1.5,"zoom":1.0)"),
        spoiled("unknown key twice", R"("version":1)", R"("version":1,"x":1,"x":2)"),
        spoiled("key twice in an unknown nested object", R"("version":1)",
                R"("version":1,"extra":{"k":[{"a":1,"a":1}]})"),
        // A value of the wrong type.
        spoiled("version as text", R"("version":1)", R"("version":"1")"),
        spoiled("version negative", R"("version":1)", R"("version":-1)"),
        spoiled("version beyond 32 bits", R"("version":1)", R"("version":4294967296)"),
        spoiled("version with a fraction", R"("version":1)", R"("version":1.0)"),
        spoiled("version with an exponent", R"("version":1)", R"("version":1e0)"),
        spoiled("active null", R"("active":"https://a.example/")", R"("active":null)"),
        spoiled("active a number", R"("active":"https://a.example/")", R"("active":1)"),
        spoiled("auto_open as text", R"("auto_open":false)", R"("auto_open":"false")"),
        spoiled("auto_open as a number", R"("auto_open":false)", R"("auto_open":0)"),
        spoiled("servers an object", std::string("[") + std::string(PROFILE) + "]", "{}"),
        spoiled("servers null", std::string("[") + std::string(PROFILE) + "]", "null"),
        spoiled("server a number", R"("servers":[)", R"("servers":[1,)"),
        spoiled("server a list", R"("servers":[)", R"("servers":[[],)"),
        spoiled("url a number", R"("url":"https://a.example/")", R"("url":5)"),
        spoiled("label null", R"("label":"A")", R"("label":null)"),
        spoiled("last_ok negative", R"("last_ok":1)", R"("last_ok":-1)"),
        spoiled("last_ok minus zero", R"("last_ok":1)", R"("last_ok":-0)"),
        spoiled("last_ok with a fraction", R"("last_ok":1)", R"("last_ok":1.0)"),
        spoiled("last_ok beyond 64 bits", R"("last_ok":1)", R"("last_ok":18446744073709551616)"),
        spoiled("last_latency_ms as text", R"("last_latency_ms":2)", R"("last_latency_ms":"2")"),
        spoiled("last_opened a boolean", R"("last_opened":3)", R"("last_opened":true)"),
        spoiled("window a list", WINDOW, "[]"),
        spoiled("window null", WINDOW, "null"),
        spoiled("width as text", R"("width":1000.0)", R"("width":"1000")"),
        spoiled("maximized a number", R"("maximized":true)", R"("maximized":1)"),
        spoiled("zoom null", R"("zoom":1.5)", R"("zoom":null)"),
        // A missing required key.
        spoiled("profile without url", R"("url":"https://a.example/",)", ""),
        spoiled("window without width", R"("width":1000.0,)", ""),
        spoiled("window without height", R"("height":700,)", ""),
        // Numbers that are not finite.
        spoiled("width too large to be finite", R"("width":1000.0)", R"("width":1e400)"),
        spoiled("zoom minus infinity", R"("zoom":1.5)", R"("zoom":-1e999)"),
        spoiled("NaN", R"("zoom":1.5)", R"("zoom":NaN)"),
        spoiled("Infinity", R"("zoom":1.5)", R"("zoom":Infinity)"),
        // Characters after the closing brace, and other syntax faults.
        {"trailing word", valid + " x"},
        {"second object", valid + "{}"},
        {"trailing comma", valid + ","},
        {"trailing NUL", valid + std::string(1, '\0')},
        {"NUL then more text", valid + std::string(1, '\0') + "garbage"},
        {"NUL inside", "{" + std::string(1, '\0') + valid.substr(1)},
        spoiled("comma before a closing brace", R"("zoom":1.5})", R"("zoom":1.5,})"),
        spoiled("single quotes", R"("label":"A")", R"("label":'A')"),
        spoiled("raw tab in a text", R"("label":"A")", "\"label\":\"A\tB\""),
        spoiled("lone surrogate", R"("label":"A")", R"("label":"\ud800")"),
        {"comment", "// réglages\n" + valid},
        {"unclosed", valid.substr(0, valid.size() - 1)},
        // Not UTF-8.
        spoiled("invalid UTF-8 in a text", R"("label":"A")", "\"label\":\"\xC3\x28\""),
        spoiled("overlong UTF-8 in a text", R"("label":"A")", "\"label\":\"\xC0\xAF\""),
        spoiled("UTF-16 surrogate encoded in UTF-8", R"("label":"A")",
                "\"label\":\"\xED\xA0\x80\""),
        {"invalid byte in white space", valid + " \xFF"},
        {"byte-order mark", "\xEF\xBB\xBF" + valid},
        // Not an object.
        {"list", "[" + valid + "]"},
        {"null", "null"},
        {"empty", ""},
        {"only white space", " \n "},
    };
}

// Guards the invalid cases: if this file itself failed to parse, every expected rejection would
// pass for the wrong reason.
TEST(SettingsParse, TheValidFileOfTheInvalidCasesIsValid) {
    const auto parsed = parse_settings(valid_file());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->servers.size(), 1u);
    EXPECT_FALSE(parsed->auto_open);
}

TEST(SettingsParse, RejectsEveryInvalidFile) {
    for (const auto& c : invalid_files())
        EXPECT_FALSE(parse_settings(c.text).has_value()) << c.name << ": " << c.text;
}

// For every invalid file, loading gives the defaults, keeps the bytes as they were and creates no
// other file; the explicit nullopt keeps the environment variable out of the result.
TEST(SettingsLoad, AnInvalidFileGivesTheDefaultsAndStaysAsItIs) {
    for (const auto& c : invalid_files()) {
        TempDir dir;
        const auto file = dir.path() / "desktop-settings.json";
        write_file(file, c.text);
        EXPECT_EQ(load_settings(dir.path(), std::nullopt), Settings{}) << c.name;
        EXPECT_EQ(read_file(file), c.text) << c.name;
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"desktop-settings.json"}) << c.name;
    }
}

// ---- Loading: clean-up, clamping, legacy import --------------------------

Settings load_text(std::string_view text, std::optional<std::string> env = std::nullopt) {
    // Passing nullopt by default means TAVO_APP_URL from the test environment cannot add a
    // profile.
    TempDir dir;
    write_file(dir.path() / "desktop-settings.json", text);
    return load_settings(dir.path(), std::move(env));
}

TEST(SettingsLoad, ClampsTheWindowIntoItsRanges) {
    struct Case {
        double width, height, zoom;
        WindowState expected;
    };
    // Width is clamped into [860, 7680], height into [640, 4320] and zoom into [0.5, 2.0]; for
    // example 100, 920, 3 gives 860, 920, 2.0, and the bounds themselves are kept.
    const Case cases[] = {
        {100, 920, 3, {860, 920, false, 2.0}},
        {10000, 5000, 0.1, {7680, 4320, false, 0.5}},
        {-5, 100, -1, {860, 640, false, 0.5}},
        {860, 640, 0.5, {860, 640, false, 0.5}},
        {7680, 4320, 2.0, {7680, 4320, false, 2.0}},
        {1234.5, 987.25, 1.1, {1234.5, 987.25, false, 1.1}},
    };
    for (const auto& c : cases) {
        // std::to_string writes six decimals, for example "1.100000" for zoom 1.1, which reads
        // back as the double 1.1 that the expected value holds.
        const std::string text = R"({"window": {"width": )" + std::to_string(c.width) +
                                 R"(, "height": )" + std::to_string(c.height) + R"(, "zoom": )" +
                                 std::to_string(c.zoom) + "}}";
        EXPECT_EQ(load_text(text).window, c.expected) << text;
    }
}

TEST(SettingsLoad, DropsNonCanonicalAddressesAndFixesTheActiveOne) {
    struct Case {
        const char* name;
        const char* active;
        std::vector<std::string> kept;
        const char* expected_active;
    };
    // Every address but a and d is not in its normalised form (no final "/", a
    // capital, a space, the default port, a non-ASCII host, a path, not HTTPS,
    // empty); a and d stay, in order.
    const std::string servers = R"("servers": [{"url": "https://b.example"},
        {"url": "https://a.example/"}, {"url": "https://C.example/"},
        {"url": " https://e.example/"}, {"url": "https://f.example:443/"},
        {"url": "https://é.example/"}, {"url": "https://g.example/x"},
        {"url": "http://h.example/"}, {"url": ""}, {"url": "https://d.example/"}])";
    // Whatever active names, only a and d survive, in file order; active is kept only when it
    // names a surviving profile, and otherwise becomes the first survivor.
    const Case cases[] = {
        {"active dropped", "https://b.example", {}, "https://a.example/"},
        {"active kept", "https://d.example/", {}, "https://d.example/"},
        {"active unknown", "https://z.example/", {}, "https://a.example/"},
        {"active empty", "", {}, "https://a.example/"},
    };
    for (const auto& c : cases) {
        const auto loaded =
            load_text(std::string(R"({"active": ")") + c.active + R"(", )" + servers + "}");
        ASSERT_EQ(loaded.servers.size(), 2u) << c.name;
        EXPECT_EQ(loaded.servers[0].url, "https://a.example/") << c.name;
        EXPECT_EQ(loaded.servers[1].url, "https://d.example/") << c.name;
        EXPECT_EQ(loaded.active, c.expected_active) << c.name;
    }
}

TEST(SettingsLoad, ActiveIsEmptyWhenNoServerIsLeft) {
    // The only profile lacks its final "/", so it is dropped, and active then has nothing left to
    // name.
    const auto loaded =
        load_text(R"({"active": "https://a.example", "servers": [{"url": "https://a.example"}]})");
    EXPECT_TRUE(loaded.servers.empty());
    EXPECT_EQ(loaded.active, "");
}

// A legacy address is imported only when no canonical server remains; the legacy file comes before
// the variable, and a readable UTF-8 legacy file that is rejected or empty stops the fall-back,
// while an unreadable or non-UTF-8 one lets the variable be used.
TEST(SettingsLoad, ImportsALegacyAddressOnlyWhenNoServerIsKnown) {
    enum class Legacy { Absent, Text, Directory };
    struct Case {
        const char* name;
        std::optional<std::string> settings_file;
        Legacy legacy;
        std::string legacy_text;
        std::optional<std::string> env;
        std::optional<std::string> expected_url;  // the only profile, if any
        const char* expected_label;
    };
    const std::optional<std::string> none;
    // Imported addresses are normalised before use: spaces, including Unicode spaces, are trimmed,
    // the host is lower-cased, port 443 and any path are dropped, a non-ASCII host becomes its
    // xn-- form, and the label is the host plus any other port.
    const Case cases[] = {
        {"nothing anywhere", none, Legacy::Absent, "", none, none, ""},
        {"legacy file with a bare host", none, Legacy::Text, "lorvak.example\n", none,
         "https://lorvak.example/", "lorvak.example"},
        {"legacy file with spaces, a port and a path", none, Legacy::Text,
         "  https://lorvak.example:8443/lorvak/  \n", none, "https://lorvak.example:8443/",
         "lorvak.example:8443"},
        {"legacy file with capitals, a path and Unicode spaces", none, Legacy::Text,
         "\u00a0\u2003HTTPS://Lorvak.Example:443/lorvak/controle/\u3000\r\n", none,
         "https://lorvak.example/", "lorvak.example"},
        {"legacy file with an internationalised host", none, Legacy::Text, "université.example",
         none, "https://xn--universit-j4a.example/", "xn--universit-j4a.example"},
        {"legacy file wins over the variable", none, Legacy::Text, "file.example", "env.example",
         "https://file.example/", "file.example"},
        {"rejected legacy file does not fall back", none, Legacy::Text, "http://file.example",
         "env.example", none, ""},
        {"empty legacy file does not fall back", none, Legacy::Text, "", "env.example", none, ""},
        {"variable alone", none, Legacy::Absent, "", "env.example:8443",
         "https://env.example:8443/", "env.example:8443"},
        {"rejected variable", none, Legacy::Absent, "", "ftp://env.example", none, ""},
        {"unreadable legacy file falls back", none, Legacy::Directory, "", "env.example",
         "https://env.example/", "env.example"},
        {"legacy file not UTF-8 falls back", none, Legacy::Text, "caf\xE9.example", "env.example",
         "https://env.example/", "env.example"},
        {"empty servers list re-imports", std::string(R"({"servers": [], "auto_open": false})"),
         Legacy::Text, "file.example", none, "https://file.example/", "file.example"},
        {"only non-canonical servers re-import",
         std::string(R"({"servers": [{"url": "https://old.example"}]})"), Legacy::Absent, "",
         "env.example", "https://env.example/", "env.example"},
        {"invalid settings file imports", std::string("{,}"), Legacy::Text, "file.example", none,
         "https://file.example/", "file.example"},
        {"a known server blocks the import",
         std::string(R"({"servers": [{"url": "https://known.example/", "label": "K"}]})"),
         Legacy::Text, "file.example", "env.example", "https://known.example/", "K"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.settings_file)
            write_file(dir.path() / "desktop-settings.json", *c.settings_file);
        if (c.legacy == Legacy::Text)
            write_file(dir.path() / "server-url.txt", c.legacy_text);
        if (c.legacy == Legacy::Directory)
            fs::create_directory(dir.path() / "server-url.txt");
        // The listing is taken before loading and compared after, so an import that wrote a
        // settings file would fail here.
        const auto before = listing(dir.path());

        const auto loaded = load_settings(dir.path(), c.env);
        if (c.expected_url) {
            ASSERT_EQ(loaded.servers.size(), 1u) << c.name;
            // An imported profile carries no history: its three numbers are 0.
            EXPECT_EQ(loaded.servers[0],
                      (ServerProfile{*c.expected_url, c.expected_label, 0, 0, 0}))
                << c.name;
            EXPECT_EQ(loaded.active, *c.expected_url) << c.name;
        } else {
            EXPECT_TRUE(loaded.servers.empty()) << c.name;
            EXPECT_EQ(loaded.active, "") << c.name;
        }
        EXPECT_EQ(listing(dir.path()), before) << c.name << ": loading wrote something";
    }
}

// Without a second argument, load_settings reads TAVO_APP_URL itself; all three loads run before
// any assertion, so a failing ASSERT cannot leave the variable set for later tests.
TEST(SettingsLoad, ReadsTheVariableFromTheEnvironment) {
    TempDir dir;
    ::setenv("TAVO_APP_URL", "  Env.Example  ", 1);
    const auto loaded = load_settings(dir.path());
    ::setenv("TAVO_APP_URL", "env\xFF.example", 1);
    const auto not_unicode = load_settings(dir.path());
    ::unsetenv("TAVO_APP_URL");
    const auto unset = load_settings(dir.path());

    ASSERT_EQ(loaded.servers.size(), 1u);
    EXPECT_EQ(loaded.servers[0].url, "https://env.example/");
    EXPECT_EQ(loaded.active, "https://env.example/");
    // A value that is not valid UTF-8 is ignored, giving the defaults.
    EXPECT_EQ(not_unicode, Settings{});
    EXPECT_EQ(unset, Settings{});
    EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(SettingsLoad, AnUnreadableFileGivesTheDefaults) {
    TempDir dir;
    // A directory in place of the settings file cannot be read and gives the defaults.
    fs::create_directory(dir.path() / "desktop-settings.json");
    EXPECT_EQ(load_settings(dir.path(), std::nullopt), Settings{});
    // A configuration directory that does not exist also gives the defaults, and loading does not
    // create it.
    EXPECT_EQ(load_settings(dir.path() / "missing" / "deeper", std::nullopt), Settings{});
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(SettingsLoad, AFifoInPlaceOfTheFileDoesNotBlock) {
    TempDir dir;
    // Opening a FIFO for reading normally blocks until a writer appears, so this test hangs unless
    // the loader avoids that wait.
    ASSERT_EQ(::mkfifo((dir.path() / "desktop-settings.json").c_str(), 0600), 0);
    EXPECT_EQ(load_settings(dir.path(), std::nullopt), Settings{});
}

TEST(SettingsLoad, OldVersionAndUnknownKeysAreGoneAfterTheNextSave) {
    TempDir dir;
    const auto file = dir.path() / "desktop-settings.json";
    const std::string original = R"({"version": 7, "theme": "dark", "auto_open": false,
        "servers": [{"url": "https://a.example/", "pinned": true, "label": "A"}],
        "window": {"width": 1000, "height": 700, "x": 12}})";
    write_file(file, original);

    const auto loaded = load_settings(dir.path(), std::nullopt);
    // The file says version 7, but the loaded record is version 1.
    EXPECT_EQ(loaded.version, 1u);
    EXPECT_FALSE(loaded.auto_open);
    EXPECT_EQ(read_file(file), original);  // loading never writes

    ASSERT_TRUE(save_settings(dir.path(), loaded).ok());
    const std::string saved = read_file(file);
    EXPECT_EQ(saved, serialize_settings(loaded).value());
    EXPECT_TRUE(saved.starts_with("{\n  \"version\": 1,\n")) << saved;
    // Unknown keys at each level are read past but not kept, so the next save drops them.
    for (const char* gone : {"theme", "pinned", "\"x\""})
        EXPECT_EQ(saved.find(gone), std::string::npos) << gone;
    EXPECT_EQ(load_settings(dir.path(), std::nullopt), loaded);
}

TEST(SettingsLoad, AFileWithoutAutoOpenOpensAutomatically) {
    const auto loaded = load_text(R"({"servers": [{"url": "https://a.example/"}]})");
    EXPECT_TRUE(loaded.auto_open);
    EXPECT_EQ(loaded.window, WindowState{});
    EXPECT_EQ(loaded.active, "https://a.example/");
}

// ---- Saving --------------------------------------------------------------

mode_t mode_of(const fs::path& path) {
    // If stat fails, info stays zeroed and the function returns 0, which fails any comparison
    // below.
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask keeps the permission bits and the setuid, setgid and sticky bits, and drops the
    // file type.
    return info.st_mode & 07777;
}

TEST(SettingsSave, CreatesMissingDirectoriesWithTheUsualPermissions) {
    // With umask 022 the directories become 0755 and the file 0644; with 0 they become 0777 and
    // 0666; with 077 they become 0700 and 0600.
    for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
        TempDir dir;
        // Two levels, a and b, are missing above the configuration directory, so the save must
        // create each of them.
        const auto config = dir.path() / "a" / "b" / "org.tavo.lorvak.desktop";
        // The umask is process-wide; it is restored before any ASSERT can end the test early.
        const mode_t previous = ::umask(mask);
        const auto saved = save_settings(config, fixture_record());
        ::umask(previous);
        ASSERT_TRUE(saved.ok()) << saved.error();
        EXPECT_EQ(mode_of(dir.path() / "a"), 0777 & ~mask);
        EXPECT_EQ(mode_of(config), 0777 & ~mask);
        EXPECT_EQ(mode_of(config / "desktop-settings.json"), 0666 & ~mask);
        EXPECT_EQ(listing(config), std::vector<std::string>{"desktop-settings.json"});
    }
}

TEST(SettingsSave, ReplacesThePreviousFile) {
    TempDir dir;
    ASSERT_TRUE(save_settings(dir.path(), fixture_record()).ok());
    ASSERT_TRUE(save_settings(dir.path(), Settings{}).ok());
    EXPECT_EQ(read_file(dir.path() / "desktop-settings.json"), DEFAULT_TEXT);
    // A temporary file left by an earlier failure is simply replaced.
    write_file(dir.path() / "desktop-settings.json.tmp", "garbage that is longer than before");
    ASSERT_TRUE(save_settings(dir.path(), fixture_record()).ok());
    EXPECT_EQ(read_file(dir.path() / "desktop-settings.json"), FIXTURE_TEXT);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"desktop-settings.json"});
}

// Each case prepares a directory holding a previous file, then makes the save
// fail through a real mechanism (the tests run as root, which ignores
// permission bits, so none relies on a read-only directory).
TEST(SettingsSave, FailuresKeepThePreviousFile) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& root)> prepare;  // returns the config dir
        Settings record;
        std::string_view message;
        bool temporary_left;
    };
    Settings not_finite = numbered_record(2, 5);
    not_finite.window.width = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"directory below a regular file (ENOTDIR)",
         [](const fs::path& root) {
             write_file(root / "plain", "x");
             // plain is a regular file, so creating plain/config below it fails with ENOTDIR.
             return root / "plain" / "config";
         },
         numbered_record(2, 5), MSG_CONFIG_DIR_UNAVAILABLE, false},
        {"directory path is a regular file",
         [](const fs::path& root) {
             write_file(root / "plain", "x");
             return root / "plain";
         },
         numbered_record(2, 5), MSG_CONFIG_DIR_UNAVAILABLE, false},
        {"temporary file cannot be opened (it is a directory: EISDIR)",
         [](const fs::path& root) {
             // A directory at the temporary path cannot be opened for writing, and it is still
             // there afterwards.
             fs::create_directory(root / "desktop-settings.json.tmp");
             return root;
         },
         numbered_record(2, 5), MSG_NOT_SAVED, true},
        {"rename fails (the file is a non-empty directory)",
         [](const fs::path& root) {
             // The previous file is replaced by a non-empty directory, so renaming the temporary
             // file onto it fails and the temporary file stays.
             fs::remove(root / "desktop-settings.json");
             fs::create_directories(root / "desktop-settings.json" / "inside");
             return root;
         },
         numbered_record(2, 5), MSG_NOT_SAVED, true},
        {"width not finite", [](const fs::path& root) { return root; }, not_finite,
         MSG_NOT_SERIALIZABLE, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir.path() / "desktop-settings.json", "previous");
        const auto config = c.prepare(dir.path());
        // Read after prepare, because two cases replace the previous file with a directory, which
        // read_file shows as "(directory)".
        const auto before = read_file(dir.path() / "desktop-settings.json");

        const auto saved = save_settings(config, c.record);
        ASSERT_FALSE(saved.ok()) << c.name;
        EXPECT_EQ(saved.error(), c.message) << c.name;
        EXPECT_EQ(read_file(dir.path() / "desktop-settings.json"), before) << c.name;
        // A temporary file is left only by the two cases that reach or block its path.
        EXPECT_EQ(fs::exists(dir.path() / "desktop-settings.json.tmp"), c.temporary_left) << c.name;
    }
}

// A read-only directory for real: the save runs in a child process that, when
// the tests run as root (who ignores permission bits), first becomes the
// unprivileged user "nobody".
TEST(SettingsSave, AReadOnlyDirectoryIsReportedAndKeepsThePreviousFile) {
    struct Case {
        const char* name;
        const char* below;  // the configuration directory, below the read-only one
        std::string_view message;
    };
    const Case cases[] = {
        {"file cannot be created", "", MSG_NOT_SAVED},
        {"directory cannot be created", "sub/config", MSG_CONFIG_DIR_UNAVAILABLE},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto read_only = dir.path() / "read-only";
        // The first save creates read-only and writes the defaults there before the directory
        // loses its write permission.
        ASSERT_TRUE(save_settings(read_only, Settings{}).ok());
        // The parent is set to 0755 so the unprivileged child can still reach read-only.
        fs::permissions(dir.path(), fs::perms(0755));
        fs::permissions(read_only, fs::perms(0555));
        const auto config = read_only / c.below;

        // The child ends only through _exit, so it never returns into the test framework or runs
        // the parent's destructors.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // setgid comes before setuid, because once the user is no longer root the group can no
            // longer be changed; exit code 3 reports that either call failed.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(3);
            const auto saved = save_settings(config, fixture_record());
            ::_exit(saved.ok() ? 1 : saved.error() == c.message ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Write permission is restored as soon as the child ends, before any assertion can end the
        // test early.
        fs::permissions(read_only, fs::perms(0755));
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << c.name << " (1: saved anyway, 2: another message, 3: could not drop privileges)";
        EXPECT_EQ(read_file(read_only / "desktop-settings.json"), DEFAULT_TEXT) << c.name;
        EXPECT_EQ(listing(read_only), std::vector<std::string>{"desktop-settings.json"}) << c.name;
    }
}

TEST(SettingsSave, AFailedRenameLeavesTheNewRecordInTheTemporaryFile) {
    TempDir dir;
    fs::create_directories(dir.path() / "desktop-settings.json" / "inside");
    ASSERT_FALSE(save_settings(dir.path(), fixture_record()).ok());
    // Even though the rename failed, the temporary file holds the complete new record.
    EXPECT_EQ(read_file(dir.path() / "desktop-settings.json.tmp"), FIXTURE_TEXT);
}

// Injected failures of the system calls (a full disk, an I/O error).
class InjectedFaults : public ::testing::Test {
protected:
    // Clearing the hook here, and not only at the end of each test body, keeps a failed ASSERT
    // from leaving faults active in later tests.
    void TearDown() override { settings_testing::set_fault_hook({}); }
};

TEST_F(InjectedFaults, AFailedFlushKeepsThePreviousFile) {
    using settings_testing::SaveStep;
    struct Case {
        const char* name;
        SaveStep step;
        int error;
        bool temporary_left;
    };
    const Case cases[] = {
        {"disk full on open", SaveStep::OpenTemporary, ENOSPC, false},
        {"disk full on write", SaveStep::Write, ENOSPC, false},
        {"disk full on fsync", SaveStep::SyncFile, ENOSPC, false},
        {"I/O error on fsync", SaveStep::SyncFile, EIO, false},
        {"I/O error on close", SaveStep::Close, EIO, false},
        {"rename refused", SaveStep::Rename, EXDEV, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ASSERT_TRUE(save_settings(dir.path(), Settings{}).ok());
        int calls = 0;
        // The hook is called at each save step; a non-zero return makes that step fail with that
        // errno, and 0 lets it run; calls counts only the chosen step.
        settings_testing::set_fault_hook([&](SaveStep step, std::size_t&) {
            if (step != c.step)
                return 0;
            ++calls;
            return c.error;
        });
        const auto saved = save_settings(dir.path(), fixture_record());
        settings_testing::set_fault_hook({});
        // Exactly one call shows that the save stops at the first failure and does not retry these
        // errors.
        EXPECT_EQ(calls, 1) << c.name;
        ASSERT_FALSE(saved.ok()) << c.name;
        EXPECT_EQ(saved.error(), MSG_NOT_SAVED) << c.name;
        EXPECT_EQ(read_file(dir.path() / "desktop-settings.json"), DEFAULT_TEXT) << c.name;
        // Only a failed rename leaves the temporary file; failures at earlier steps remove it.
        EXPECT_EQ(fs::exists(dir.path() / "desktop-settings.json.tmp"), c.temporary_left) << c.name;
    }
}

TEST_F(InjectedFaults, ADirectoryThatCannotBeFlushed) {
    using settings_testing::SaveStep;
    for (const int error : {EIO, EINVAL}) {
        TempDir dir;
        settings_testing::set_fault_hook([&](SaveStep step, std::size_t&) {
            // EINVAL on the directory's fsync is treated as unsupported and not reported, whereas
            // EIO is reported.
            return step == SaveStep::SyncDirectory ? error : 0;
        });
        const auto saved = save_settings(dir.path(), fixture_record());
        // The file is in place either way; only a real I/O error is reported,
        // since the rename may then not survive a power cut.
        EXPECT_EQ(read_file(dir.path() / "desktop-settings.json"), FIXTURE_TEXT);
        if (error == EINVAL) {
            EXPECT_TRUE(saved.ok());
        } else {
            ASSERT_FALSE(saved.ok());
            EXPECT_EQ(saved.error(), MSG_NOT_SAVED);
        }
    }
}

TEST_F(InjectedFaults, InterruptedAndPartialWritesAreResumed) {
    using settings_testing::SaveStep;
    TempDir dir;
    int interruptions = 0;
    // On these steps the calls numbered 0, 3, 6 and so on of the shared counter return EINTR, and
    // every write that runs is cut to at most 7 bytes through the size reference, so FIXTURE_TEXT
    // needs dozens of resumed writes.
    settings_testing::set_fault_hook([&](SaveStep step, std::size_t& size) {
        if ((step == SaveStep::Write || step == SaveStep::SyncFile ||
             step == SaveStep::SyncDirectory) &&
            interruptions++ % 3 == 0)
            return EINTR;
        if (step == SaveStep::Write)
            size = std::min<std::size_t>(size, 7);  // at most 7 bytes per call
        return 0;
    });
    const auto saved = save_settings(dir.path(), fixture_record());
    ASSERT_TRUE(saved.ok()) << saved.error();
    // interruptions counts every hook call on the three steps, whether it was interrupted or not.
    EXPECT_GT(interruptions, 50);
    EXPECT_EQ(read_file(dir.path() / "desktop-settings.json"), FIXTURE_TEXT);
}

// ---- The shared record ---------------------------------------------------

TEST(SharedSettings, ModifySavesTheEditedRecord) {
    TempDir dir;
    // The config subdirectory does not exist yet; the first successful modify creates it.
    SharedSettings shared(dir.path() / "config", Settings{});
    const auto result = shared.modify([](Settings& s) -> Result<void> {
        s = fixture_record();
        return {};
    });
    ASSERT_TRUE(result.ok()) << result.error();
    // modify returns the record as it stands after the edit and the save.
    EXPECT_EQ(*result, fixture_record());
    EXPECT_EQ(shared.snapshot(), fixture_record());
    EXPECT_EQ(read_file(dir.path() / "config" / "desktop-settings.json"), FIXTURE_TEXT);
}

TEST(SharedSettings, AFailedEditChangesAndWritesNothing) {
    TempDir dir;
    SharedSettings shared(dir.path(), numbered_record(2, 1));
    const auto result = shared.modify([](Settings& s) -> Result<void> {
        s.servers.clear();  // half-way through, then the edit gives up
        return fail(std::string("Adresse de serveur invalide."));
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Adresse de serveur invalide.");
    // The half-done clear is not kept: after a failed edit the record is as it was before.
    EXPECT_EQ(shared.snapshot(), numbered_record(2, 1));
    // A failed edit triggers no save, so the directory stays empty.
    EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(SharedSettings, AFailedSaveKeepsTheChangeInMemory) {
    TempDir dir;
    write_file(dir.path() / "plain", "x");
    SharedSettings shared(dir.path() / "plain" / "config", Settings{});
    const auto result = shared.modify([](Settings& s) -> Result<void> {
        s.auto_open = false;
        return {};
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), MSG_CONFIG_DIR_UNAVAILABLE);
    // The save fails because plain is a regular file, yet the edited value stays in memory.
    EXPECT_FALSE(shared.snapshot().auto_open);
}

TEST_F(InjectedFaults, AFullDiskKeepsTheChangeInMemoryAndThePreviousFile) {
    TempDir dir;
    SharedSettings shared(dir.path(), Settings{});
    // A no-op edit still saves, which puts DEFAULT_TEXT on disk as the previous file.
    ASSERT_TRUE(shared.modify([](Settings&) -> Result<void> { return {}; }).ok());
    settings_testing::set_fault_hook([](settings_testing::SaveStep step, std::size_t&) {
        return step == settings_testing::SaveStep::Write ? ENOSPC : 0;
    });
    const auto result = shared.modify([](Settings& s) -> Result<void> {
        s = fixture_record();
        return {};
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), MSG_NOT_SAVED);
    EXPECT_EQ(shared.snapshot(), fixture_record());
    EXPECT_EQ(read_file(dir.path() / "desktop-settings.json"), DEFAULT_TEXT);
}

TEST(SharedSettings, APoisonedLockGivesDefaultsToReadersAndAnErrorToWriters) {
    TempDir dir;
    SharedSettings shared(dir.path(), fixture_record());
    shared.poison();
    // A poisoned record gives readers the defaults, not the record it held.
    EXPECT_EQ(shared.snapshot(), Settings{});
    bool edited = false;
    const auto result = shared.modify([&](Settings&) -> Result<void> {
        edited = true;
        return {};
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), MSG_SETTINGS_UNAVAILABLE);
    // modify refuses before running the edit.
    EXPECT_FALSE(edited);
    EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(SharedSettings, AnEditEndingAbnormallyPoisonsTheLock) {
    TempDir dir;
    SharedSettings shared(dir.path(), fixture_record());
    // The exception leaves modify unchanged and poisons the lock on its way out.
    EXPECT_THROW((void)shared.modify([](Settings&) -> Result<void> {
        throw std::runtime_error("edit ends abnormally");
    }),
                 std::runtime_error);
    EXPECT_EQ(shared.snapshot(), Settings{});
    const auto result = shared.modify([](Settings&) -> Result<void> { return {}; });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), MSG_SETTINGS_UNAVAILABLE);
}

// A worker task that ends abnormally inside a settings operation: the worker
// pool lives on, the lock is poisoned, and the next save says so.
TEST(SharedSettings, ATaskThrowingWhileHoldingTheLockPoisonsIt) {
    TempDir dir;
    SharedSettings shared(dir.path(), fixture_record());
    TaskPool pool(2);
    pool.post([&] {
        (void)shared.modify(
            [](Settings&) -> Result<void> { throw std::runtime_error("a task ends abnormally"); });
    });
    // wait_idle between the two posts makes the throwing task end before the second one starts.
    pool.wait_idle();
    std::optional<Result<Settings>> next;
    // next is set on a worker thread and read only after wait_idle returns.
    pool.post([&] { next = shared.modify([](Settings&) -> Result<void> { return {}; }); });
    pool.wait_idle();
    ASSERT_TRUE(next.has_value());
    ASSERT_FALSE(next->ok());
    EXPECT_EQ(next->error(), MSG_SETTINGS_UNAVAILABLE);
    EXPECT_TRUE(listing(dir.path()).empty());
}

// Once closed (the application ends), a save waits for the one in progress
// and nothing more is written.
TEST(SharedSettings, ClosedSettingsAreNeverWrittenAgain) {
    TempDir dir;
    SharedSettings shared(dir.path(), fixture_record());
    // ASSERT_TRUE uses the Result's boolean conversion, true on success.
    ASSERT_TRUE(shared.modify([](Settings& s) -> Result<void> {
        s.auto_open = false;
        return {};
    }));
    const std::string before = read_file(dir.path() / SETTINGS_FILE);
    shared.close();
    const auto result = shared.modify([](Settings& s) -> Result<void> {
        s.auto_open = true;
        return {};
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), MSG_SETTINGS_UNAVAILABLE);
    // After close, the file keeps the bytes of the last save made before it.
    EXPECT_EQ(read_file(dir.path() / SETTINGS_FILE), before);
}

TEST(SharedSettings, ConcurrentModificationsNeverMix) {
    TempDir dir;
    // Twelve profiles against three, so any torn, mixed or truncated file matches neither text.
    const Settings a = numbered_record(12, 1000);
    const Settings b = numbered_record(3, 2);
    const std::string a_text = serialize_settings(a).value();
    const std::string b_text = serialize_settings(b).value();
    SharedSettings shared(dir.path(), Settings{});
    // The file holds record a before the reader starts, so every read should find one of the two
    // texts; an empty read would count as torn.
    ASSERT_TRUE(shared
                    .modify([&](Settings& s) -> Result<void> {
                        s = a;
                        return {};
                    })
                    .ok());

    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    // A reader that keeps loading the file while both writers run.
    std::thread reader([&] {
        while (writing.load()) {
            const auto text = read_file(dir.path() / "desktop-settings.json");
            if (text != a_text && text != b_text)
                ++torn;
            ++reads;
        }
    });
    auto writer = [&](const Settings& record) {
        for (int i = 0; i < 150; ++i) {
            const auto result = shared.modify([&](Settings& s) -> Result<void> {
                // Field by field, so an unlocked interleaving would mix records.
                s.active = record.active;
                std::this_thread::yield();
                s.servers = record.servers;
                s.window = record.window;
                s.auto_open = record.auto_open;
                return {};
            });
            // ASSERT inside the lambda only returns from the lambda; the failure is still recorded
            // for the test.
            ASSERT_TRUE(result.ok());
            ASSERT_TRUE(*result == a || *result == b);
        }
    };
    std::thread first(writer, std::cref(a));
    std::thread second(writer, std::cref(b));
    first.join();
    second.join();
    // Cleared only after both writers have joined, so the reader covers their whole run.
    writing.store(false);
    reader.join();

    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    const Settings last = shared.snapshot();
    EXPECT_TRUE(last == a || last == b);
    // The file must match the last record in memory, so saves reach the disk in the same order as
    // the edits.
    EXPECT_EQ(read_file(dir.path() / "desktop-settings.json"), serialize_settings(last).value());
}

TEST(SettingsClock, NowIsTheSystemClockInWholeSeconds) {
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The value must fall between two system_clock samples truncated to whole seconds, which
    // allows a seconds boundary to pass during the call.
    const uint64_t now = now_unix_seconds();
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_GE(now, static_cast<uint64_t>(before));
    EXPECT_LE(now, static_cast<uint64_t>(after));
}

}  // namespace
}  // namespace tavo
