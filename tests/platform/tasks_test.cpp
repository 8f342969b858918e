#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/tasks.h"

namespace tavo {
namespace {

TEST(TaskPool, SlowTasksRunSideBySide) {
    TaskPool pool(32);
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    for (int i = 0; i < 8; ++i) {
        pool.post([&] {
            int now = ++running;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            --running;
        });
    }
    pool.wait_idle();
    EXPECT_EQ(peak.load(), 8);
}

TEST(TaskPool, DestructorFinishesQueuedTasks) {
    std::atomic<int> done{0};
    {
        TaskPool pool(2);
        for (int i = 0; i < 50; ++i)
            pool.post([&] { ++done; });
    }
    EXPECT_EQ(done.load(), 50);
}

}  // namespace
}  // namespace tavo
