/*
 * Tests for deciding whether a check may reuse the diagnostic probe run at start-up.
 * choose_check_source is tested as a pure decision over the probe's facts, the active address and
 * the current time. StartupProbe is then driven through started, finished and take. take returns
 * true when the caller will receive the start-up result, which is delivered at once if the probe
 * has already finished or later from finished; it returns false when the caller must run a new
 * probe.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/startup_probe.h"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view ADDRESS = "https://a.example/";

TEST(StartupProbe, OnlyTheFirstFreshCheckOfTheSameAddressTakesIt) {
    const ProbeClock::time_point start = ProbeClock::now();
    // Facts for a probe that ran for ADDRESS at start and has not been handed out; the copy with
    // taken set below stands for a result already used.
    const StartupProbeFacts fresh{true, std::string(ADDRESS), start, false};
    struct Case {
        const char* name;
        StartupProbeFacts probe;
        std::string address;
        ProbeClock::time_point now;
        CheckSource expected;
    };
    StartupProbeFacts taken = fresh;
    taken.taken = true;
    // The freshness bound is inclusive: exactly STARTUP_PROBE_FRESHNESS after start still reuses
    // the result, and one millisecond later does not. Addresses must match as whole strings, so
    // the same host on another port counts as another server. A current time before the start
    // never reuses.
    const std::vector<Case> cases = {
        {"first check, same address, at once", fresh, std::string(ADDRESS), start,
         CheckSource::StartupProbe},
        {"first check at the edge of freshness", fresh, std::string(ADDRESS),
         start + STARTUP_PROBE_FRESHNESS, CheckSource::StartupProbe},
        {"an older result", fresh, std::string(ADDRESS), start + STARTUP_PROBE_FRESHNESS + 1ms,
         CheckSource::NewProbe},
        {"a second check", taken, std::string(ADDRESS), start + 1s, CheckSource::NewProbe},
        {"another active server", fresh, "https://b.example/", start + 1s, CheckSource::NewProbe},
        {"same host, other port", fresh, "https://a.example:8443/", start, CheckSource::NewProbe},
        {"no probe at start", StartupProbeFacts{}, std::string(ADDRESS), start,
         CheckSource::NewProbe},
        {"a clock that went back", fresh, std::string(ADDRESS), start - 1s, CheckSource::NewProbe},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_check_source(c.probe, c.address, c.now), c.expected) << c.name;
}

Diagnostic reached(std::string message) {
    // Every field except the message is fixed, so an equality check shows which finished result
    // reached the callback.
    return Diagnostic{std::string(ADDRESS), true, true, true, 12, std::move(message)};
}

TEST(StartupProbe, AnEndedProbeAnswersTheFirstCheckAtOnceAndNoOther) {
    StartupProbe probe;
    const auto start = ProbeClock::now();
    probe.started(std::string(ADDRESS), start);
    probe.finished(reached("vu"));
    std::vector<Diagnostic> delivered;
    auto keep = [&](Diagnostic d) { delivered.push_back(std::move(d)); };
    // Because the probe has already finished, take calls the callback before it returns true.
    EXPECT_TRUE(probe.take(ADDRESS, start + 1s, keep));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], reached("vu"));
    // The result is handed out once; the second take returns false and does not call back.
    EXPECT_FALSE(probe.take(ADDRESS, start + 2s, keep));
    EXPECT_EQ(delivered.size(), 1u);
}

TEST(StartupProbe, ACheckBeforeTheEndWaitsForTheAnswer) {
    StartupProbe probe;
    const auto start = ProbeClock::now();
    probe.started(std::string(ADDRESS), start);
    std::optional<Diagnostic> delivered;
    // Before finished, take returns true but keeps the callback; finished then delivers the result
    // to it.
    EXPECT_TRUE(probe.take(ADDRESS, start + 100ms, [&](Diagnostic d) { delivered = d; }));
    EXPECT_FALSE(delivered);
    probe.finished(reached("plus tard"));
    ASSERT_TRUE(delivered);
    EXPECT_EQ(*delivered, reached("plus tard"));
}

TEST(StartupProbe, AFirstCheckOfAnotherServerUsesUpTheChance) {
    StartupProbe probe;
    const auto start = ProbeClock::now();
    probe.started(std::string(ADDRESS), start);
    probe.finished(reached("vu"));
    int calls = 0;
    // A take for another address refuses and also uses up the start-up result.
    EXPECT_FALSE(probe.take("https://b.example/", start + 1s, [&](Diagnostic) { ++calls; }));
    // Back on the first server within the freshness: still a new probe.
    EXPECT_FALSE(probe.take(ADDRESS, start + 2s, [&](Diagnostic) { ++calls; }));
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tavo::test
