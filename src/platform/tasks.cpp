#include "platform/tasks.h"

#include "platform/boundary.h"

namespace tavo {

TaskPool::TaskPool(std::size_t max_workers) : m_max_workers(max_workers == 0 ? 1 : max_workers) {}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& worker : m_workers)
        worker.join();
}

void TaskPool::post(std::function<void()> task) {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(task));
    // Start a worker when the idle ones cannot take every queued task.
    if (m_queue.size() > m_idle_workers && m_workers.size() < m_max_workers) {
        m_workers.emplace_back([this] { worker_loop(); });
    }
    m_wake.notify_one();
}

void TaskPool::wait_idle() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_queue.empty() && m_running == 0; });
}

void TaskPool::worker_loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle_workers;
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        --m_idle_workers;
        if (m_queue.empty())
            return;  // stopping, nothing left to do
        auto task = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_running;
        lock.unlock();
        // A task that ends abnormally ends alone: the locks it held are
        // poisoned on the way out, and the worker carries on.
        call_guarded(task);
        lock.lock();
        --m_running;
        if (m_queue.empty() && m_running == 0)
            m_idle.notify_all();
    }
}

}  // namespace tavo
