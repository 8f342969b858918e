/*
 * Decides whether a server check may reuse the start-up probe's answer, and hands that answer over
 * once between the probe's thread and the checking thread. started resets the record, finished
 * gives the diagnostic to a waiting check or stores it, and take claims it. Deliver callbacks run
 * outside the mutex.
 */
#include "lib/startup_probe.h"

#include <utility>

namespace tavo {

CheckSource choose_check_source(const StartupProbeFacts& probe, std::string_view address,
                                ProbeClock::time_point now) {
    if (!probe.started || probe.taken || probe.address != address)
        return CheckSource::NewProbe;
    // A clock that went backwards says nothing about age: probe again.
    if (now < probe.started_at || now - probe.started_at > STARTUP_PROBE_FRESHNESS)
        return CheckSource::NewProbe;
    return CheckSource::StartupProbe;
}

void StartupProbe::started(std::string address, ProbeClock::time_point now) {
    std::lock_guard lock(m_mutex);
    m_facts = StartupProbeFacts{true, std::move(address), now, false};
    m_result.reset();
    m_waiting = nullptr;
}

void StartupProbe::finished(Diagnostic diagnostic) {
    Deliver waiting;
    {
        std::lock_guard lock(m_mutex);
        // A waiting check gets the diagnostic; if a check came and declined it, nothing is kept.
        if (m_waiting)
            waiting = std::exchange(m_waiting, nullptr);
        else if (!m_facts.taken)
            m_result = diagnostic;
    }
    if (waiting)
        waiting(std::move(diagnostic));
}

bool StartupProbe::take(std::string_view address, ProbeClock::time_point now, Deliver deliver) {
    std::optional<Diagnostic> ready;
    {
        std::lock_guard lock(m_mutex);
        CheckSource source = choose_check_source(m_facts, address, now);
        // Set whatever the source, so every later take gets NewProbe. Example: probe started at t,
        // check at t+11 s: NewProbe, and the stored result is dropped.
        m_facts.taken = true;
        if (source != CheckSource::StartupProbe) {
            // Nobody will take the answer any more.
            m_result.reset();
            return false;
        }
        if (!m_result) {
            m_waiting = std::move(deliver);
            return true;
        }
        ready = std::exchange(m_result, std::nullopt);
    }
    deliver(std::move(*ready));
    return true;
}

}  // namespace tavo
