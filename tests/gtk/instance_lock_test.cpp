/*
 * Tests that the first acquire on a directory becomes Primary and later ones Secondary, and that a
 * secondary hands its arguments to the primary, whose listen callback answers Delivered or
 * Refused. The lock passes on once the primary releases it or is destroyed. Each hand-over runs on
 * its own thread while the test thread pumps the default GLib main context, so the primary can
 * receive meanwhile.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "platform/gtk/instance_lock.h"

namespace tavo {
namespace {

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so pattern becomes the new directory's
        // path; a null return stops the test before dir is set.
        char pattern[] = "/tmp/tavo-lock-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    // remove_all clears whatever lock and socket files each test leaves in the directory.
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(InstanceLockTest, SecondLaunchHandsItsArgumentsToTheFirst) {
    InstanceLock first(dir / "run");
    ASSERT_EQ(first.acquire().value(), InstanceRole::Primary);
    std::vector<std::vector<std::string>> received;
    // Returning true here is what the secondary sees as Delivered.
    first.listen([&](std::vector<std::string> args) {
        received.push_back(std::move(args));
        return true;
    });

    InstanceLock second(dir / "run");
    ASSERT_EQ(second.acquire().value(), InstanceRole::Secondary);
    // The empty argument and the one with a space check that arguments arrive unsplit and
    // unmerged.
    std::vector<std::string> args{"tavo-lorvak://open?path=%2Florvak%2F", "", "deux mots"};
    Result<HandOver> handed = fail("not run");
    std::thread launcher([&] { handed = second.hand_over(args); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop gives up after ten seconds, so a lost hand-over fails the asserts below.
    while (received.empty() && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
    }
    launcher.join();
    ASSERT_TRUE(handed.ok());
    EXPECT_EQ(*handed, HandOver::Delivered);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], args);
}

// An instance that is ending refuses a launch instead of swallowing it, keeps
// its lock until it lets go, and the launch then becomes the next instance.
TEST_F(InstanceLockTest, AnEndingInstanceRefusesAndTheLaunchTakesOver) {
    auto first = std::make_unique<InstanceLock>(dir / "run");
    ASSERT_EQ(first->acquire().value(), InstanceRole::Primary);
    bool ending = true;
    // While ending is true the callback returns false, which the secondary sees as Refused.
    first->listen([&](std::vector<std::string>) { return !ending; });

    InstanceLock second(dir / "run");
    ASSERT_EQ(second.acquire().value(), InstanceRole::Secondary);
    Result<HandOver> handed = fail("not run");
    std::thread launcher([&] { handed = second.hand_over({"x"}); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!handed.ok() && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
    }
    launcher.join();
    ASSERT_TRUE(handed.ok());
    EXPECT_EQ(*handed, HandOver::Refused);

    // Not listening any more, but still holding the lock.
    first->stop_listening();
    // Having stopped listening, first still holds the lock, so second stays Secondary and its
    // hand-over is refused.
    EXPECT_EQ(second.acquire().value(), InstanceRole::Secondary);
    EXPECT_EQ(second.hand_over({"x"}).value(), HandOver::Refused);
    // Destroying first frees the lock, so second's next acquire makes it Primary.
    first.reset();
    EXPECT_EQ(second.acquire().value(), InstanceRole::Primary);
}

// Without a usable socket the lock alone still keeps one instance; a second
// launch is told so in French.
TEST_F(InstanceLockTest, ALockWithoutChannelStillKeepsOneInstance) {
    InstanceLock first(dir / "config", InstanceChannel::None);
    ASSERT_EQ(first.acquire().value(), InstanceRole::Primary);
    InstanceLock second(dir / "config", InstanceChannel::None);
    ASSERT_EQ(second.acquire().value(), InstanceRole::Secondary);
    auto handed = second.hand_over({"x"});
    ASSERT_FALSE(handed.ok());
    EXPECT_EQ(handed.error(), "TAVO Lorvak est déjà ouvert.");
}

TEST_F(InstanceLockTest, LockPassesOnWhenTheFirstEnds) {
    {
        InstanceLock first(dir / "run");
        ASSERT_EQ(first.acquire().value(), InstanceRole::Primary);
    }
    // first was destroyed at the end of the block above, so this acquire finds the lock free.
    InstanceLock next(dir / "run");
    EXPECT_EQ(next.acquire().value(), InstanceRole::Primary);
    // Its folder is private to the user.
    EXPECT_EQ(std::filesystem::status(dir / "run").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST_F(InstanceLockTest, HandOverIsRefusedWhenNobodyListens) {
    InstanceLock first(dir / "run");
    ASSERT_EQ(first.acquire().value(), InstanceRole::Primary);
    first.release();
    // A stale socket file from a process that died.
    InstanceLock orphan(dir / "run");
    // orphan never acquires and nothing listens any more, yet hand_over reports Refused rather
    // than an error.
    Result<HandOver> handed = orphan.hand_over({"x"});
    ASSERT_TRUE(handed.ok());
    EXPECT_EQ(*handed, HandOver::Refused);
}

}  // namespace
}  // namespace tavo
