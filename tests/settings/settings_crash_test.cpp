// A process killed at any moment of a save leaves desktop-settings.json
// holding one complete record, never a torn or empty file: a child saves two
// records in turn and is killed with SIGKILL at random moments.
//
// NOTE: this exercises the write-then-rename protocol against a dying process;
// it cannot show what survives a power cut (that is what the fsync calls are for).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "settings/settings.h"
#include "settings_fixture.h"

namespace tavo {
namespace {

using test_support::read_file;
using test_support::TempDir;

Settings record(char name, int count) {
    Settings settings;
    for (int i = 0; i < count; ++i) {
        const std::string host = std::string(1, name) + std::to_string(i) + ".example";
        settings.servers.push_back({"https://" + host + "/", "Serveur « " + host + " »",
                                    1765584000u + i, 40u + i, 1765500000u + i});
    }
    settings.active = settings.servers.front().url;
    settings.auto_open = name == 'A';
    settings.window = {1000.0 + count, 700.5, name == 'B', 1.25};
    return settings;
}

TEST(SettingsCrash, AKilledSaveLeavesAWholeRecord) {
    // Records of different lengths, so a torn or mixed file cannot pass for either.
    const Settings a = record('A', 12);
    const Settings b = record('B', 2);
    TempDir dir;
    ASSERT_TRUE(save_settings(dir.path(), a).ok());

    std::mt19937 random(20261213);
    // A save takes a few milliseconds (two fsync calls): the kills land before
    // the first rename, between saves and in the middle of later ones.
    std::uniform_int_distribution<int> delay_us(0, 25000);
    bool file_holds_a = true;
    int kills = 0, seen_a = 0, seen_b = 0, mid_save = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (int round = 0; round < 400 && std::chrono::steady_clock::now() < deadline; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Bounded, so a child is never left running if the parent fails.
            const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // Starting with the record the file does not hold, so every save changes it.
            for (bool next_a = !file_holds_a; std::chrono::steady_clock::now() < stop;
                 next_a = !next_a)
                (void)save_settings(dir.path(), next_a ? a : b);
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        ++kills;
        // A temporary file still there: the kill landed between its creation and the rename.
        if (std::filesystem::exists(dir.path() / "desktop-settings.json.tmp"))
            ++mid_save;

        const std::string text = read_file(dir.path() / "desktop-settings.json");
        const auto parsed = parse_settings(text);
        ASSERT_TRUE(parsed.has_value()) << "after kill " << kills << ": \"" << text << "\"";
        ASSERT_TRUE(*parsed == a || *parsed == b) << "after kill " << kills;
        file_holds_a = *parsed == a;
        (file_holds_a ? seen_a : seen_b)++;
    }
    EXPECT_GE(kills, 200);
    // Both records must have been seen often, or the kills did not land inside saves.
    EXPECT_GT(seen_a, kills / 10);
    EXPECT_GT(seen_b, kills / 10);
    EXPECT_GT(mid_save, 0);
    std::printf("%d kills (%d in the middle of a save): record A %d times, record B %d times\n",
                kills, mid_save, seen_a, seen_b);
}

}  // namespace
}  // namespace tavo
