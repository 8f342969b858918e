/*
 * Checks the update code's version handling: which strings SemVer::parse accepts, how compare
 * orders two parsed versions, and how strip_v_prefix treats a leading letter. Each table is walked
 * in a loop that streams the input into the failure message, so a failing row names itself.
 */
#include <gtest/gtest.h>

#include "update/semver.h"

namespace tavo {
namespace {

TEST(SemVer, ParsesOnlyStrictSemanticVersions) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Only the bare form parses: a leading "v", surrounding spaces and the empty string are
    // rejected. Leading zeros are refused in core numbers and numeric pre-release identifiers, but
    // "build.007" passes because build metadata is not held to that rule. The two 20-digit majors
    // differ by one and mark where a component stops fitting.
    const Case cases[] = {
        {"1.1.0", true},
        {"0.0.0", true},
        {"1.2.3-rc.1", true},
        {"1.2.3-alpha-1.x", true},
        {"1.2.3+build.007", true},
        {"1.2.3-beta+exp.sha.5114f85", true},
        {"18446744073709551615.0.0", true},
        {"18446744073709551616.0.0", false},  // does not fit
        {"1.2", false},
        {"1.2.3.4", false},
        {"01.2.3", false},
        {"1.2.3-01", false},  // leading zero in a numeric identifier
        {"1.2.3-", false},
        {"1.2.3+", false},
        {"1.2.3-a..b", false},
        {"1.2.3-a_b", false},
        {"v1.2.3", false},
        {" 1.2.3", false},
        {"1.2.3 ", false},
        {"", false},
        {"1..3", false},
        {"1.2.-3", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SemVer::parse(c.text).has_value(), c.valid) << c.text;
    // to_string rebuilds the pre-release and build parts exactly as written, so parse and print
    // round-trip.
    EXPECT_EQ(SemVer::parse("1.2.3-beta.2+exp.7")->to_string(), "1.2.3-beta.2+exp.7");
}

TEST(SemVer, OrdersAsTheUpdaterDecides) {
    // Each row: a < b.
    const std::pair<const char*, const char*> ascending[] = {
        {"1.1.0", "1.2.0"},
        {"1.1.0", "1.1.1-rc.1"},
        {"1.1.0-beta.2", "1.1.0"},              // without pre-release ranks above
        {"1.0.0-alpha", "1.0.0-alpha.1"},       // shorter list lower
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},  // numeric below alphanumeric
        {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},  // numerically
        {"1.0.0-beta.11", "1.0.0-rc.1"},
        {"1.0.0-Z", "1.0.0-a"},  // ASCII order
        {"2.9.9", "10.0.0"},
        {"1.1.0", "1.1.0+1"},  // build metadata breaks ties
        {"1.1.0+2", "1.1.0+10"},
        {"1.1.0+a", "1.1.0+b"},
        {"1.1.0+9", "1.1.0+a"},
        {"1.1.0+a", "1.1.0+a.1"},
        {"1.1.0-rc.1+zzz", "1.1.0"},  // pre-release decides before build metadata
    };
    for (const auto& [low, high] : ascending) {
        auto a = SemVer::parse(low);
        auto b = SemVer::parse(high);
        ASSERT_TRUE(a && b) << low << " " << high;
        // Both directions are checked so that compare must return opposite signs for each row, not
        // merely a negative value.
        EXPECT_TRUE(compare(*a, *b) < 0) << low << " < " << high;
        EXPECT_TRUE(compare(*b, *a) > 0) << high << " > " << low;
    }
    // Build identifiers compare numerically, so "007" and "7" are equal and the two versions tie.
    EXPECT_TRUE(compare(*SemVer::parse("1.1.0+007"), *SemVer::parse("1.1.0+7")) == 0);
    EXPECT_TRUE(compare(*SemVer::parse("1.1.0"), *SemVer::parse("1.1.0")) == 0);
}

TEST(SemVer, StripsOneLeadingV) {
    EXPECT_EQ(strip_v_prefix("v1.2.0"), "1.2.0");
    // Only one leading "v" is removed, and an uppercase "V" is left alone.
    EXPECT_EQ(strip_v_prefix("vv1.2.0"), "v1.2.0");
    EXPECT_EQ(strip_v_prefix("1.2.0"), "1.2.0");
    EXPECT_EQ(strip_v_prefix("V1.2.0"), "V1.2.0");
}

}  // namespace
}  // namespace tavo
