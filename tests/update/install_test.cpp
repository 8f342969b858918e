#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "update/install.h"
#include "update_fixture.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_dir / "apps");
        fs::create_directories(m_dir / "tmp");
        test::make_appdir(m_appdir, "old");
        test::write_file(m_appdir / "old-only.txt", "left over from the old version");
        test::make_appdir(m_dir / "new", "new", 40);
        test::pack_appdir(m_dir / "new", m_package);
    }

    InstallOptions options(SwapMethod swap = SwapMethod::Automatic, InstallProbe probe = {}) {
        return {*locate_app(m_appdir / "bin" / "tavo-lorvak"), m_dir / "tmp", swap,
                std::move(probe)};
    }

    // Nothing is left in the temporary folder or beside the application.
    void expect_no_leftovers() {
        EXPECT_TRUE(fs::is_empty(m_dir / "tmp"));
        EXPECT_EQ(test::list_tree(m_dir / "apps").front(), "TAVO Lorvak");
        for (const auto& entry : fs::directory_iterator(m_dir / "apps"))
            EXPECT_EQ(entry.path().filename(), "TAVO Lorvak");
    }

    test::ScratchDir m_dir;
    fs::path m_appdir = m_dir / "apps" / "TAVO Lorvak";
    fs::path m_package = m_dir / "package.tar.gz";
};

TEST_F(InstallTest, ReplacesTheApplicationFolderAsAWhole) {
    for (SwapMethod swap : {SwapMethod::Automatic, SwapMethod::TwoRenames}) {
        SetUp();
        struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, m_appdir.c_str(), old_times, 0), 0);

        auto result = install_package(m_package, options(swap));
        ASSERT_TRUE(result.ok()) << result.error().description;
        EXPECT_EQ(test::run_app(m_appdir), "new");
        EXPECT_EQ(test::list_tree(m_appdir), test::list_tree(m_dir / "new"));
        EXPECT_FALSE(fs::exists(m_appdir / "old-only.txt"));
        struct stat info {};
        ASSERT_EQ(::stat(m_appdir.c_str(), &info), 0);
        EXPECT_GT(info.st_mtim.tv_sec, 1000);
        expect_no_leftovers();
        fs::remove_all(m_appdir);
    }
}

TEST_F(InstallTest, AFailedReplacementLeavesThePreviousApplicationInPlace) {
    struct Case {
        const char* name;
        SwapMethod swap;
        InstallStep failing;
    };
    const Case cases[] = {
        {"exchange", SwapMethod::Automatic, InstallStep::Exchange},
        {"move aside", SwapMethod::TwoRenames, InstallStep::MoveAside},
        {"move in, then put back", SwapMethod::TwoRenames, InstallStep::MoveIn},
        {"extraction", SwapMethod::Automatic, InstallStep::Extract},
    };
    for (const auto& c : cases) {
        auto before = test::list_tree(m_appdir);
        auto result = install_package(
            m_package, options(c.swap, [&](InstallStep step) { return step != c.failing; }));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().kind, InstallError::Kind::Failed) << c.name;
        EXPECT_EQ(test::run_app(m_appdir), "old") << c.name;
        EXPECT_EQ(test::list_tree(m_appdir), before) << c.name;
        expect_no_leftovers();
    }
}

TEST_F(InstallTest, WhenThePreviousApplicationCannotBePutBackItsPlaceIsReported) {
    auto result =
        install_package(m_package, options(SwapMethod::TwoRenames, [](InstallStep step) {
                            return step != InstallStep::MoveIn && step != InstallStep::Restore;
                        }));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, InstallError::Kind::NotRestored);
    fs::path previous = m_dir / "apps" / ".TAVO Lorvak.previous";
    EXPECT_EQ(result.error().description,
              "failed to install the update and to restore the previous app, which was left at " +
                  previous.string());
    EXPECT_EQ(test::run_app(previous), "old");
}

TEST_F(InstallTest, RefusesAPackageWithoutTheExecutable) {
    fs::remove(m_dir / "new" / "bin" / "tavo-lorvak");
    test::pack_appdir(m_dir / "new", m_package);
    auto result = install_package(m_package, options());
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().description.find("bin/tavo-lorvak"), std::string::npos);
    EXPECT_EQ(test::run_app(m_appdir), "old");
    expect_no_leftovers();
}

TEST_F(InstallTest, StagesOnTheApplicationsFileSystem) {
    auto same = staging_parent(m_appdir, m_dir / "tmp");
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, m_dir / "tmp");
    // /dev/shm is a separate file system: the application's parent folder is used.
    if (fs::is_directory("/dev/shm")) {
        auto other = staging_parent(m_appdir, "/dev/shm");
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(*other, m_dir / "apps");
        auto result = install_package(
            m_package,
            {*locate_app(m_appdir / "bin" / "tavo-lorvak"), "/dev/shm", SwapMethod::Automatic, {}});
        ASSERT_TRUE(result.ok()) << result.error().description;
        EXPECT_EQ(test::run_app(m_appdir), "new");
        expect_no_leftovers();
    }
    EXPECT_FALSE(staging_parent(m_dir / "missing", m_dir / "tmp").ok());
}

TEST(AppLocation, TheApplicationFolderHoldsBinWithTheExecutable) {
    auto app = locate_app("/opt/TAVO Lorvak/bin/tavo-lorvak");
    ASSERT_TRUE(app.ok());
    EXPECT_EQ(app->appdir, "/opt/TAVO Lorvak");
    EXPECT_FALSE(locate_app("/usr/local/tavo-lorvak").ok());
    EXPECT_FALSE(locate_app("bin/tavo-lorvak").ok());
    EXPECT_FALSE(locate_app("/bin/tavo-lorvak").ok());
    auto self = running_executable();
    ASSERT_TRUE(self.ok());
    EXPECT_EQ(self->filename(), "update_install_test");
}

// The installing process is killed at each step, or at random moments: the
// application folder then holds the old or the new version, never neither.
class InstallCrashTest : public InstallTest {
protected:
    // Runs the install in a child process that dies at `step` (or is killed
    // after `delay`); returns when the child is gone.
    void install_in_child(SwapMethod swap, std::optional<InstallStep> step,
                          std::chrono::microseconds delay = {}) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto result = install_package(m_package, options(swap, [step](InstallStep current) {
                                              if (step && current == *step)
                                                  ::raise(SIGKILL);
                                              return true;
                                          }));
            ::_exit(result.ok() ? 0 : 1);
        }
        if (!step) {
            std::this_thread::sleep_for(delay);
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
    }

    std::string installed() { return test::run_app(m_appdir); }
};

TEST_F(InstallCrashTest, AnAtomicSwapNeverLeavesTheApplicationMissing) {
    for (InstallStep step :
         {InstallStep::Extract, InstallStep::Exchange, InstallStep::Touch, InstallStep::Cleanup}) {
        SetUp();
        install_in_child(SwapMethod::Automatic, step);
        std::string version = installed();
        EXPECT_TRUE(version == "old" || version == "new") << static_cast<int>(step);
        if (step == InstallStep::Extract || step == InstallStep::Exchange)
            EXPECT_EQ(version, "old");
        else
            EXPECT_EQ(version, "new");
        fs::remove_all(m_appdir);
    }
}

TEST_F(InstallCrashTest, KilledAtRandomMomentsTheApplicationIsAlwaysOldOrNew) {
    std::mt19937 random(20261213);
    int olds = 0, news = 0;
    for (int round = 0; round < 30; ++round) {
        if (fs::exists(m_appdir))
            fs::remove_all(m_appdir);
        test::make_appdir(m_appdir, "old");
        std::uniform_int_distribution<int> delay_us(0, 30'000);
        install_in_child(SwapMethod::Automatic, std::nullopt,
                         std::chrono::microseconds(delay_us(random)));
        std::string version = installed();
        ASSERT_TRUE(version == "old" || version == "new") << "round " << round;
        (version == "old" ? olds : news)++;
    }
    RecordProperty("old", olds);
    RecordProperty("new", news);
}

TEST_F(InstallCrashTest, WithoutAnAtomicSwapThePreviousCopyStaysBesideTheApplication) {
    // Two renames leave a moment when the application folder is missing; a
    // crash there leaves the previous version, whole, at a fixed place beside it.
    fs::path previous = m_dir / "apps" / ".TAVO Lorvak.previous";
    for (InstallStep step :
         {InstallStep::Extract, InstallStep::MoveAside, InstallStep::MoveIn, InstallStep::Touch}) {
        SetUp();
        install_in_child(SwapMethod::TwoRenames, step);
        std::string version = installed();
        if (step == InstallStep::MoveIn) {
            EXPECT_EQ(version, "");
            EXPECT_EQ(test::run_app(previous), "old");
        } else {
            EXPECT_TRUE(version == "old" || version == "new");
        }
        fs::remove_all(m_appdir);
        fs::remove_all(previous);
    }
}

}  // namespace
}  // namespace tavo
