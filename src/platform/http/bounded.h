#pragma once

// Waits for blocking work that cannot be interrupted (the system's name
// resolver, a proxy auto-configuration script) no longer than a deadline.

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace tavo {

// Runs `work` on a thread of its own and returns its result, or nullopt when
// `deadline` passes first or `abandon` answers true (it is asked every few
// milliseconds, so a quitting application need not wait for the deadline).
// The thread is then left to end by itself and its result is dropped:
// callers must give it only what it owns.
template <typename T>
std::optional<T> run_until(std::chrono::steady_clock::time_point deadline, std::function<T()> work,
                           const std::function<bool()>& abandon = {}) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
    auto result = task->get_future();
    try {
        std::thread([task] { (*task)(); }).detach();
    } catch (const std::system_error&) {
        (*task)();  // no thread to spare: the work runs here, within its own limits
    }
    constexpr auto slice = std::chrono::milliseconds(20);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (abandon && abandon()))
            return std::nullopt;
        const auto until = abandon ? std::min(deadline, now + slice) : deadline;
        if (result.wait_until(until) == std::future_status::ready)
            return result.get();
    }
}

}  // namespace tavo
