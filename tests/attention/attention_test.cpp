/*
 * Checks the attention logic against a recording shell. parse_title's grammar reads an optional
 * leading call marker with a caller name and a parenthesised unread count. window_title decorates
 * the page title with the application name. on_title_changed turns successive titles into badges,
 * attention requests and notifications. The fixture feeds titles one at a time with main
 * unfocused. Expectations read the shell's recorded calls and the Attention's shared unread and
 * calling values.
 */
#include "attention/attention.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/recording_shell.h"

namespace tavo {
namespace {

const std::string PHONE = "\xF0\x9F\x93\x9E";  // U+1F4DE
const std::string DOT = "\xC2\xB7";            // U+00B7

// Counts pieces, not bytes: repeat("É", 50) is 50 characters but 100 bytes.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(ParseTitle, Grammar) {
    struct Case {
        std::string title;
        ParsedTitle parsed;
    };
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    // long_name is 90 characters, 50 two-byte plus 40 four-byte; cut_name keeps the first 80, so
    // the cut is by characters and never splits an emoji's bytes.
    const std::string long_name = repeat("É", 50) + repeat("😀", 40);
    const std::string cut_name = repeat("É", 50) + repeat("😀", 30);
    // Per these cases, the count must sit right after the opening bracket at the start, after any
    // Unicode spaces. It takes one optional sign, ASCII digits, and optional spaces before ')'.
    // Anything else, or a value outside int64, gives 0, and only the first group counts. A call
    // title names the caller up to the first DOT, trimmed. Invalid UTF-8 bytes become one
    // replacement character each.
    const Case cases[] = {
        {"", {false, "", 0}},
        {"Accueil", {false, "", 0}},
        {"(3) Accueil", {false, "", 3}},
        {"(3)", {false, "", 3}},
        {"  \t(3) Accueil", {false, "", 3}},
        {"\u00A0\u2003\u3000(4) Accueil", {false, "", 4}},
        {"( 3) Accueil", {false, "", 0}},
        {"(3 ) Accueil", {false, "", 3}},
        {"(3\u00A0) Accueil", {false, "", 3}},
        {"(+3) Accueil", {false, "", 3}},
        {"(-1) Accueil", {false, "", -1}},
        {"(-0) Accueil", {false, "", 0}},
        {"(+-3) Accueil", {false, "", 0}},
        {"(--1) Accueil", {false, "", 0}},
        {"(-) Accueil", {false, "", 0}},
        {"() Accueil", {false, "", 0}},
        {"(3 Accueil", {false, "", 0}},
        {"3) Accueil", {false, "", 0}},
        {"(99+) Accueil", {false, "", 0}},
        {"(3a) Accueil", {false, "", 0}},
        {"(0x10) Accueil", {false, "", 0}},
        {"(\u0663) Accueil", {false, "", 0}},
        {"(3)(4) Accueil", {false, "", 3}},
        {"Accueil (3)", {false, "", 0}},
        {"(007) Accueil", {false, "", 7}},
        {"(9223372036854775807) x", {false, "", max}},
        {"(9223372036854775808) x", {false, "", 0}},
        {"(-9223372036854775808) x", {false, "", min}},
        {"(-9223372036854775809) x", {false, "", 0}},
        {"(99999999999999999999999) x", {false, "", 0}},
        {"(2) " + DOT + " x", {false, "", 2}},
        // Calls.
        {PHONE + " Alice Martin " + DOT + " (2) Accueil", {true, "Alice Martin", 2}},
        {PHONE + " Alice " + DOT + " Accueil", {true, "Alice", 0}},
        {PHONE + "Alice " + DOT + "   (5) Accueil", {true, "Alice", 5}},
        {PHONE + "\u00A0 Bob " + DOT + " (1)", {true, "Bob", 1}},
        {"\u3000" + PHONE + " Bob " + DOT + " (1) x", {true, "Bob", 1}},
        {PHONE, {true, "", 0}},
        {PHONE + " Appel entrant", {true, "", 0}},
        {PHONE + " (3) Accueil", {true, "", 3}},
        {PHONE + "(2) " + DOT + " x", {true, "", 2}},
        {PHONE + " (3) Appel " + DOT + " Accueil", {true, "", 3}},
        {PHONE + " " + DOT + " (2) x", {true, "", 0}},
        {PHONE + " A " + DOT + " B " + DOT + " (2) x", {true, "A", 0}},
        {PHONE + " " + long_name + " " + DOT + " (1) x", {true, cut_name, 1}},
        {PHONE + " \xFF\xFE " + DOT + " x", {true, "\uFFFD\uFFFD", 0}},
        {"x " + PHONE + " Alice " + DOT + " (2)", {false, "", 0}},
    };
    // Each check streams the title, so a failing case can be told apart from the others.
    for (const auto& c : cases) {
        ParsedTitle parsed = parse_title(c.title);
        EXPECT_EQ(parsed.calling, c.parsed.calling) << c.title;
        EXPECT_EQ(parsed.caller, c.parsed.caller) << c.title;
        EXPECT_EQ(parsed.count, c.parsed.count) << c.title;
    }
}

// Whitespace, including a no-break space and a newline, is trimmed. An empty result gives the
// application name alone, and anything else gets " — TAVO Lorvak" appended.
TEST(WindowTitle, FollowsThePage) {
    EXPECT_EQ(window_title(""), "TAVO Lorvak");
    EXPECT_EQ(window_title(" \u00A0\n"), "TAVO Lorvak");
    EXPECT_EQ(window_title("  (2) Accueil  "), "(2) Accueil — TAVO Lorvak");
    EXPECT_EQ(window_title(PHONE + " Alice"), PHONE + " Alice — TAVO Lorvak");
}

// Expected body for a rise in the count. Both values are strings, so a test can expect an increase
// beyond int64, such as 18446744073709551615.
std::string new_items(const std::string& increase, const std::string& total) {
    return increase + " nouvel(s) élément(s) : notifications TAVO (" + total +
           " non lu(s) au total).";
}

// Two windows, main and popup-1, exist in the recording shell. title() routes text through
// on_title_changed under the given label, just as a page title change would.
class AttentionTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* label : {"main", "popup-1"}) {
            WindowBuilder builder;
            builder.label = label;
            ASSERT_TRUE(shell.create_window(builder).ok());
        }
        // With main unfocused, rises in the count are treated as happening in the background.
        set_focused(false);
    }
    void set_focused(bool focused) { shell.window("main")->focused = focused; }
    void title(const std::string& text, const std::string& label = "main") {
        on_title_changed(shell, attention, label, text);
    }

    RecordingShell shell;
    Attention attention;
};

// Traced: no count gives a nullopt badge. 0→3 gives an informational request and
// new_items("3","3"). A repeated 3 updates only the badge, and 3→5 notifies an increase of 2. The
// fall to 1 notifies nothing, and -1 clears the badge while unread keeps -1.
TEST_F(AttentionTest, CountsInTheBackground) {
    title("Accueil");
    title("(3) Accueil");
    title("(3) Accueil");
    title("(5) Accueil");
    title("(1) Accueil");
    title("(-1) Accueil");
    EXPECT_EQ(shell.badges(),
              (std::vector<std::optional<int64_t>>{std::nullopt, 3, 3, 5, 1, std::nullopt}));
    EXPECT_EQ(shell.attention_requests(),
              (std::vector<RecordedAttention>{{"main", AttentionLevel::Informational},
                                              {"main", AttentionLevel::Informational}}));
    EXPECT_EQ(shell.notifications(),
              (std::vector<RecordedNotification>{{"TAVO", new_items("3", "3")},
                                                 {"TAVO", new_items("2", "5")}}));
    EXPECT_EQ(attention.unread.load(), -1);
    EXPECT_EQ(shell.window("main")->title, "(-1) Accueil — TAVO Lorvak");
}

TEST_F(AttentionTest, FocusedOrUnknownFocusOnlyUpdatesBadgeAndTitle) {
    set_focused(true);
    title("(4) Accueil");
    set_focused(false);
    title("(4) Accueil");  // no rise since the last title
    // A failing is_focused leaves focus unknown, which behaves like focused: the rise 4→9 updates
    // only the badge and title.
    shell.fail_on("is_focused", "main");
    title("(9) Accueil");
    EXPECT_EQ(shell.badges(), (std::vector<std::optional<int64_t>>{4, 4, 9}));
    EXPECT_TRUE(shell.notifications().empty());
    EXPECT_TRUE(shell.attention_requests().empty());
    EXPECT_EQ(shell.window("main")->title, "(9) Accueil — TAVO Lorvak");
    EXPECT_EQ(attention.unread.load(), 9);
}

// A call raises a critical request only when it starts. A repeated call title and the rise 2→4
// during the call add nothing. The rise is reported as 2 new items once "(4) Accueil" ends the
// call. A call title with no name notifies with the fallback body.
TEST_F(AttentionTest, CallsNotifyOnceWhenTheyBegin) {
    title(PHONE + " Alice Martin " + DOT + " (2) Accueil");
    title(PHONE + " Alice Martin " + DOT + " (2) Accueil");
    title(PHONE + " Alice Martin " + DOT + " (4) Accueil");
    title("(4) Accueil");
    title(PHONE + " Appel entrant");
    EXPECT_EQ(shell.attention_requests(),
              (std::vector<RecordedAttention>{{"main", AttentionLevel::Critical},
                                              {"main", AttentionLevel::Informational},
                                              {"main", AttentionLevel::Critical}}));
    EXPECT_EQ(shell.notifications(),
              (std::vector<RecordedNotification>{
                  {"TAVO — Appel entrant", "Alice Martin\nOuvrez TAVO pour rejoindre ou refuser."},
                  {"TAVO", new_items("2", "4")},
                  {"TAVO — Appel entrant",
                   "Un rappel TAVO vous attend.\nOuvrez TAVO pour rejoindre ou refuser."}}));
    EXPECT_TRUE(attention.calling.load());
}

// 79 two-byte characters plus two emoji make 81 characters; the body keeps 80, dropping the second
// emoji whole.
TEST_F(AttentionTest, LongCallerNamesAreCutOnCharacters) {
    const std::string name = repeat("é", 79) + "😀😀";
    title(PHONE + " " + name + " " + DOT + " Accueil");
    ASSERT_EQ(shell.notifications().size(), 1u);
    EXPECT_EQ(shell.notifications()[0].body,
              repeat("é", 79) + "😀\nOuvrez TAVO pour rejoindre ou refuser.");
}

// max minus min is 2^64 − 1 = 18446744073709551615, which cannot fit in int64, so the expected
// increase shows the exact value.
TEST_F(AttentionTest, TheIncreaseIsExactOverTheWholeRange) {
    title("(-9223372036854775808) x");
    title("(9223372036854775807) x");
    ASSERT_EQ(shell.notifications().size(), 1u);
    EXPECT_EQ(shell.notifications()[0].body,
              new_items("18446744073709551615", "9223372036854775807"));
}

// The unread count is shared by all windows: a pop-up title with no count resets it to 0 and
// clears the badge, while each window keeps its own title.
TEST_F(AttentionTest, APopUpWithoutCountResetsTheSharedCount) {
    title("(3) Accueil");
    title("Document", "popup-1");
    EXPECT_EQ(attention.unread.load(), 0);
    EXPECT_EQ(shell.badges().back(), std::nullopt);
    EXPECT_EQ(shell.window("popup-1")->title, "Document — TAVO Lorvak");
    EXPECT_EQ(shell.window("main")->title, "(3) Accueil — TAVO Lorvak");
}

TEST_F(AttentionTest, EmptyTitle) {
    title("");
    EXPECT_EQ(shell.window("main")->title, "TAVO Lorvak");
    title("   ");
    EXPECT_EQ(shell.window("main")->title, "TAVO Lorvak");
}

TEST_F(AttentionTest, NeverTakesTheFocusAndSurvivesShellFailures) {
    // Every set_title fails, yet all three notifications are still recorded and no call ever
    // focuses, shows or unminimizes a window.
    shell.fail_on("set_title");
    title("(3) Accueil");
    title(PHONE + " Alice " + DOT + " (5) Accueil");
    title(PHONE + " Alice " + DOT + " (8) Accueil");
    EXPECT_EQ(shell.notifications().size(), 3u);
    for (const auto& call : shell.calls()) {
        EXPECT_NE(call.op, "focus");
        EXPECT_NE(call.op, "show");
        EXPECT_NE(call.op, "unminimize");
    }
    EXPECT_FALSE(shell.window("main")->focused);
}

}  // namespace
}  // namespace tavo
