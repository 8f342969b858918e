#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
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
        test::write_file(m_appdir / "share" / "old-only.txt", "left over from the old version");
        test::make_appdir(m_dir / "new", "new", 40);
        test::pack_appdir(m_dir / "new", m_package);
    }

    InstallOptions options(SwapMethod swap = SwapMethod::Automatic, InstallProbe probe = {}) {
        return {m_appdir / "bin" / "tavo-lorvak", m_dir / "tmp", swap, std::move(probe)};
    }

    // The one copy of the previous application left beside it.
    fs::path previous_copy() {
        for (const auto& entry : fs::directory_iterator(m_dir / "apps")) {
            if (entry.path().filename().string().starts_with(".TAVO Lorvak.previous-"))
                return entry.path();
        }
        return {};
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
        EXPECT_FALSE(fs::exists(m_appdir / "share" / "old-only.txt"));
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
    fs::path previous = previous_copy();
    EXPECT_EQ(result.error().description,
              "failed to install the update and to restore the previous app, which was left at " +
                  previous.string());
    EXPECT_EQ(test::run_app(previous), "old");
}

TEST_F(InstallTest, RefusesAPackageThatIsNotAnApplicationFolderOfOurs) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::string description;
    };
    const Case cases[] = {
        {"no executable", [](const fs::path& dir) { fs::remove(dir / "bin" / "tavo-lorvak"); },
         "holds no executable bin/tavo-lorvak"},
        {"no marker", [](const fs::path& dir) { fs::remove(dir / "tavo-lorvak.bundle"); },
         "is not marked as a TAVO Lorvak application folder"},
        {"another product's marker",
         [](const fs::path& dir) {
             test::write_file(dir / "tavo-lorvak.bundle", "product=org.other\nbundle=appdir\n");
         },
         "belongs to another product"},
        {"the system package's marker",
         [](const fs::path& dir) {
             test::write_file(dir / "tavo-lorvak.bundle",
                              "product=org.tavo.lorvak.desktop\nbundle=deb\n");
         },
         "is of the bundle type deb, not appdir"},
        {"a stranger at the root", [](const fs::path& dir) { test::write_file(dir / "x", "x"); },
         "holds x, which is not part of TAVO Lorvak"},
        {"a second command in bin",
         [](const fs::path& dir) { test::write_file(dir / "bin" / "sh", "x"); },
         "holds bin/sh, which is not part of TAVO Lorvak"},
    };
    for (const auto& c : cases) {
        fs::remove_all(m_dir / "spoiled");
        test::make_appdir(m_dir / "spoiled", "spoiled");
        c.spoil(m_dir / "spoiled");
        test::pack_appdir(m_dir / "spoiled", m_package);
        auto before = test::snapshot_tree(m_dir / "apps");
        auto result = install_package(m_package, options());
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_TRUE(result.error().description.starts_with(
            "the update package is not a TAVO Lorvak application folder: "))
            << c.name << ": " << result.error().description;
        EXPECT_NE(result.error().description.find(c.description), std::string::npos)
            << c.name << ": " << result.error().description;
        EXPECT_EQ(test::snapshot_tree(m_dir / "apps"), before) << c.name;
        expect_no_leftovers();
    }
}

// Only a folder that our packaging marked, with exactly our layout, is ever
// replaced. Everything else is refused and every file stays byte-identical:
// the executable copied into ~/.local/bin, a build folder, a /usr layout, a
// folder without the marker or with another product's, a symbolic link.
TEST(AppIdentification, RefusesEveryFolderThatIsNotPositivelyOurs) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> arrange;  // builds the tree below the root
        std::string executable;                        // relative to the root
        std::string description;
    };
    auto plain_executable = [](const fs::path& file) {
        test::write_file(file, "#!/bin/sh\necho old\n");
        fs::permissions(file, fs::perms::owner_all);
    };
    auto home_with_local = [=](const fs::path& root) {
        plain_executable(root / "home/.local/bin/tavo-lorvak");
        test::write_file(root / "home/.local/bin/other-tool", "#!/bin/sh\n");
        test::write_file(root / "home/.local/share/applications/x.desktop", "[Desktop Entry]\n");
        test::write_file(root / "home/.local/share/keyrings/login.keyring", "secret");
        test::write_file(root / "home/.local/state/history", "1\n2\n");
    };
    const Case cases[] = {
        {"executable copied into ~/.local/bin", home_with_local, "home/.local/bin/tavo-lorvak",
         "is not marked as a TAVO Lorvak application folder"},
        {"~/.local with our marker but not our layout",
         [=](const fs::path& root) {
             home_with_local(root);
             test::write_file(root / "home/.local/tavo-lorvak.bundle",
                              "product=org.tavo.lorvak.desktop\nbundle=appdir\n");
         },
         "home/.local/bin/tavo-lorvak", "which is not part of TAVO Lorvak"},
        {"a /usr/bin layout",
         [=](const fs::path& root) {
             plain_executable(root / "usr/bin/tavo-lorvak");
             test::write_file(root / "usr/lib/libc.so", "libc");
         },
         "usr/bin/tavo-lorvak", "is not marked as a TAVO Lorvak application folder"},
        {"a build folder",
         [=](const fs::path& root) {
             test::make_appdir(root / "build", "old", 1, "build");
             test::write_file(root / "build/CMakeCache.txt", "cache");
             test::write_file(root / "build/bin/tavo-standin", "tool");
         },
         "build/bin/tavo-lorvak", "runs from its build folder"},
        {"a checkout without a marker",
         [=](const fs::path& root) {
             test::make_appdir(root / "src/checkout", "old", 1, "");
             test::write_file(root / "src/checkout/README.md", "readme");
         },
         "src/checkout/bin/tavo-lorvak", "is not marked as a TAVO Lorvak application folder"},
        {"our layout without the marker",
         [=](const fs::path& root) { test::make_appdir(root / "apps/tavo", "old", 1, ""); },
         "apps/tavo/bin/tavo-lorvak", "is not marked as a TAVO Lorvak application folder"},
        {"another product's marker",
         [=](const fs::path& root) {
             test::make_appdir(root / "apps/tavo", "old", 1, "");
             test::write_file(root / "apps/tavo/tavo-lorvak.bundle",
                              "product=org.example.other\nbundle=appdir\n");
         },
         "apps/tavo/bin/tavo-lorvak", "belongs to another product"},
        {"a marker with more in it",
         [=](const fs::path& root) {
             test::make_appdir(root / "apps/tavo", "old", 1, "");
             test::write_file(root / "apps/tavo/tavo-lorvak.bundle",
                              "product=org.tavo.lorvak.desktop\nbundle=appdir\nmore\n");
         },
         "apps/tavo/bin/tavo-lorvak", "names an unknown bundle type"},
        {"a marker that is a link",
         [=](const fs::path& root) {
             test::make_appdir(root / "apps/tavo", "old", 1, "");
             test::make_appdir(root / "apps/real", "real", 1);
             fs::create_symlink(root / "apps/real/tavo-lorvak.bundle",
                                root / "apps/tavo/tavo-lorvak.bundle");
         },
         "apps/tavo/bin/tavo-lorvak", "is not marked as a TAVO Lorvak application folder"},
        {"the system package's folder",
         [=](const fs::path& root) { test::make_appdir(root / "usr/lib/tavo", "old", 1, "deb"); },
         "usr/lib/tavo/bin/tavo-lorvak", "installed by the system package tool"},
        {"an executable reached through a linked folder",
         [=](const fs::path& root) {
             test::make_appdir(root / "apps/real", "old", 1);
             fs::create_directories(root / "home/.local/lib");
             fs::create_directory_symlink(root / "apps/real", root / "home/.local/lib/tavo");
         },
         "home/.local/lib/tavo/bin/tavo-lorvak", "goes through a symbolic link"},
        {"a linked executable in a folder of ours",
         [=](const fs::path& root) {
             test::make_appdir(root / "apps/real", "old", 1);
             test::make_appdir(root / "apps/tavo", "old", 1);
             fs::remove(root / "apps/tavo/bin/tavo-lorvak");
             fs::create_symlink(root / "apps/real/bin/tavo-lorvak",
                                root / "apps/tavo/bin/tavo-lorvak");
         },
         "apps/tavo/bin/tavo-lorvak", "goes through a symbolic link"},
        {"a relative executable path",
         [=](const fs::path& root) { test::make_appdir(root / "apps/tavo", "old", 1); }, "",
         "not installed in a TAVO Lorvak folder: apps/tavo/bin/tavo-lorvak"},
    };
    for (const auto& c : cases) {
        test::ScratchDir dir;
        fs::path root = dir / "root";
        c.arrange(root);
        test::make_appdir(dir / "new", "new");
        test::pack_appdir(dir / "new", dir / "package.tar.gz");
        fs::create_directories(dir / "tmp");
        fs::path executable =
            c.executable.empty() ? fs::path("apps/tavo/bin/tavo-lorvak") : root / c.executable;
        auto before = test::snapshot_tree(dir.path());

        auto result = install_package(dir / "package.tar.gz",
                                      {executable, dir / "tmp", SwapMethod::Automatic, {}});
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().kind, InstallError::Kind::Failed) << c.name;
        EXPECT_NE(result.error().description.find(c.description), std::string::npos)
            << c.name << ": " << result.error().description;
        if (c.description.find("system package") == std::string::npos) {
            EXPECT_FALSE(identify_app(executable).ok()) << c.name;
        }
        EXPECT_EQ(test::snapshot_tree(dir.path()), before) << c.name;
    }
}

TEST(AppIdentification, AcceptsTheFoldersOurPackagingMarks) {
    test::ScratchDir dir;
    for (const char* type : {"appdir", "deb"}) {
        fs::path appdir = dir / type / "tavo-lorvak";
        test::make_appdir(appdir, "old", 2, type);
        test::write_file(appdir / "install.sh", "#!/bin/sh\n");
        auto app = identify_app(appdir / "bin" / "tavo-lorvak");
        ASSERT_TRUE(app.ok()) << app.error();
        EXPECT_EQ(app->appdir, appdir);
        EXPECT_EQ(bundle_type_name(app->bundle), type);
    }
    EXPECT_EQ(bundle_marker_text(BundleType::AppDir),
              "product=org.tavo.lorvak.desktop\nbundle=appdir\n");
    EXPECT_EQ(*parse_bundle_marker(bundle_marker_text(BundleType::Deb)), BundleType::Deb);
    const char* refused[] = {"", "product=org.tavo.lorvak.desktop\nbundle=appdir",
                             "product=org.tavo.lorvak.desktop\r\nbundle=appdir\r\n",
                             "bundle=appdir\nproduct=org.tavo.lorvak.desktop\n",
                             "product=org.tavo.lorvak.desktop\nbundle=zip\n"};
    for (const char* text : refused)
        EXPECT_FALSE(parse_bundle_marker(text).ok()) << text;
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
            m_package, {m_appdir / "bin" / "tavo-lorvak", "/dev/shm", SwapMethod::Automatic, {}});
        ASSERT_TRUE(result.ok()) << result.error().description;
        EXPECT_EQ(test::run_app(m_appdir), "new");
        expect_no_leftovers();
    }
    EXPECT_FALSE(staging_parent(m_dir / "missing", m_dir / "tmp").ok());
}

TEST(AppLocation, TheRunningExecutableIsResolved) {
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
    for (InstallStep step :
         {InstallStep::Extract, InstallStep::MoveAside, InstallStep::MoveIn, InstallStep::Touch}) {
        SetUp();
        install_in_child(SwapMethod::TwoRenames, step);
        std::string version = installed();
        fs::path previous = previous_copy();
        if (step == InstallStep::MoveIn) {
            EXPECT_EQ(version, "");
            EXPECT_EQ(test::run_app(previous), "old");
        } else {
            EXPECT_TRUE(version == "old" || version == "new");
        }
        fs::remove_all(m_appdir);
        if (!previous.empty())
            fs::remove_all(previous);
    }
}

TEST_F(InstallTest, ALeftoverBesideTheApplicationIsNeverRemoved) {
    // Whatever carries a name like ours beside the application is not ours to delete.
    test::write_file(m_dir / "apps" / ".TAVO Lorvak.previous" / "photo.jpg", "precious");
    test::write_file(m_dir / "apps" / ".TAVO Lorvak.previous-ABCDEF" / "notes.txt", "precious");
    auto result = install_package(m_package, options(SwapMethod::TwoRenames));
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(test::run_app(m_appdir), "new");
    EXPECT_EQ(test::read_file(m_dir / "apps" / ".TAVO Lorvak.previous" / "photo.jpg"), "precious");
    EXPECT_EQ(test::read_file(m_dir / "apps" / ".TAVO Lorvak.previous-ABCDEF" / "notes.txt"),
              "precious");
}

}  // namespace
}  // namespace tavo
