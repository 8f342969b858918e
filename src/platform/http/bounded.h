#pragma once

// Waits for blocking work that cannot be interrupted (the system's name
// resolver, a proxy auto-configuration script) no longer than a deadline.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace tavo {

// Runs `work` on a thread of its own and returns its result, or nullopt when
// `deadline` passes first. The thread is then left to end by itself and its
// result is dropped: callers must give it only what it owns.
template <typename T>
std::optional<T> run_until(std::chrono::steady_clock::time_point deadline,
                           std::function<T()> work) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
    auto result = task->get_future();
    try {
        std::thread([task] { (*task)(); }).detach();
    } catch (const std::system_error&) {
        (*task)();  // no thread to spare: the work runs here, within its own limits
    }
    if (result.wait_until(deadline) != std::future_status::ready)
        return std::nullopt;
    return result.get();
}

}  // namespace tavo
