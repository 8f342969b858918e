#pragma once

// The worker pool: network work (probes, update checks and installs) runs
// here, off the main thread. Idle workers are reused; when every worker is
// busy a new one starts (up to a ceiling), so many slow probes run side by
// side instead of queueing behind each other.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavo {

class TaskPool {
public:
    explicit TaskPool(std::size_t max_workers = 32);
    ~TaskPool();  // finishes the queued tasks, then joins every worker
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // An exception thrown by `task` is dropped at the task's end.
    void post(std::function<void()> task);
    // Blocks until no task is queued or running (for tests and orderly exit).
    void wait_idle();

private:
    void worker_loop();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_queue;
    std::vector<std::thread> m_workers;
    std::size_t m_max_workers;
    std::size_t m_idle_workers = 0;
    std::size_t m_running = 0;
    bool m_stopping = false;
};

}  // namespace tavo
