#pragma once

// The probe of the active server that start-up launches at once, side by
// side with the windows, so that the launcher page's first check of the
// active server finds the answer ready (or on its way) instead of starting
// the network only once the page has loaded. Only the run's first check may
// take it, for that same address and while it is fresh; every other check
// probes again.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/probe.h"

namespace tavo {

using ProbeClock = std::chrono::steady_clock;

// Past this age (counted from its start) the start-up probe no longer
// answers a check: the server may have changed its mind since.
inline constexpr std::chrono::seconds STARTUP_PROBE_FRESHNESS{10};

// What a check needs to know of the start-up probe to decide.
struct StartupProbeFacts {
    bool started = false;
    std::string address;  // normalised address probed
    ProbeClock::time_point started_at{};
    bool taken = false;  // an earlier check came (whether it took the answer or not)
};

enum class CheckSource { StartupProbe, NewProbe };

// The start-up probe answers a check only once, only for the address it
// probed, and only while fresh; a check arriving before it ends waits for it.
CheckSource choose_check_source(const StartupProbeFacts& probe, std::string_view address,
                                ProbeClock::time_point now);

// The start-up probe's record, shared by the task that runs it and the
// checks that may take its answer. Thread-safe.
class StartupProbe {
public:
    using Deliver = std::function<void(Diagnostic)>;

    // Records the probe's start (before its task is posted).
    void started(std::string address, ProbeClock::time_point now);
    // The probe's outcome; hands it to a check waiting for it.
    void finished(Diagnostic diagnostic);
    // Whether a check of `address` at `now` takes the start-up probe's
    // answer; after the first call, never. When it does, `deliver` runs once with it: here when the
    // probe has ended, otherwise on the probe's thread when it ends.
    bool take(std::string_view address, ProbeClock::time_point now, Deliver deliver);

private:
    std::mutex m_mutex;
    StartupProbeFacts m_facts;
    std::optional<Diagnostic> m_result;
    Deliver m_waiting;
};

}  // namespace tavo
