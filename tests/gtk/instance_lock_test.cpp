#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/gtk/instance_lock.h"

namespace tavo {
namespace {

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavo-lock-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(InstanceLockTest, SecondLaunchHandsItsArgumentsToTheFirst) {
    InstanceLock first(dir / "run");
    ASSERT_EQ(first.acquire().value(), InstanceRole::Primary);
    std::vector<std::vector<std::string>> received;
    first.listen([&](std::vector<std::string> args) { received.push_back(std::move(args)); });

    InstanceLock second(dir / "run");
    ASSERT_EQ(second.acquire().value(), InstanceRole::Secondary);
    std::vector<std::string> args{"tavo-lorvak://open?path=%2Florvak%2F", "", "deux mots"};
    Result<void> handed = fail("not run");
    std::thread launcher([&] { handed = second.hand_over(args); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.empty() && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
    }
    launcher.join();
    EXPECT_TRUE(handed.ok());
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], args);
}

TEST_F(InstanceLockTest, LockPassesOnWhenTheFirstEnds) {
    {
        InstanceLock first(dir / "run");
        ASSERT_EQ(first.acquire().value(), InstanceRole::Primary);
    }
    InstanceLock next(dir / "run");
    EXPECT_EQ(next.acquire().value(), InstanceRole::Primary);
    // Its folder is private to the user.
    EXPECT_EQ(std::filesystem::status(dir / "run").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST_F(InstanceLockTest, HandOverFailsWhenNobodyListens) {
    InstanceLock first(dir / "run");
    ASSERT_EQ(first.acquire().value(), InstanceRole::Primary);
    first.release();
    // A stale socket file from a process that died.
    InstanceLock orphan(dir / "run");
    Result<void> handed = orphan.hand_over({"x"});
    EXPECT_FALSE(handed.ok());
}

}  // namespace
}  // namespace tavo
