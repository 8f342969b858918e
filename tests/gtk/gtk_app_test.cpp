// The application runner, run as real processes: set-up, hand-over of a later
// launch's arguments (over D-Bus and, without a bus, over the lock-file
// fallback), end with the last window, restart, and a failing set-up.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "gui_session.h"

namespace tavo::test {
namespace {

// Holds what a launched probe ended with. exited is true only for a normal exit, and status is its
// exit code, or -1 when it was killed or never reaped. stderr_text is the whole shared error file,
// read after the wait.
struct Exit {
    bool exited = false;
    int status = -1;
    std::string stderr_text;
};

class AppProcessTest : public ::testing::Test {
protected:
    // The probe binary is looked up under TAVO_BUILD_DIR, or the current directory when that is
    // unset. The counter gives each test its own log and error file, so one test never reads
    // another's lines.
    void SetUp() override {
        TAVO_REQUIRE_GUI();
        probe = std::filesystem::path(std::getenv("TAVO_BUILD_DIR") != nullptr
                                          ? std::getenv("TAVO_BUILD_DIR")
                                          : ".") /
                "tests" / "gtk_app_probe";
        ASSERT_TRUE(std::filesystem::exists(probe)) << probe;
        log = gui_session().root() / ("probe-" + std::to_string(++counter) + ".log");
        err = gui_session().root() / ("probe-" + std::to_string(counter) + ".err");
    }
    // A probe still running (waitpid with WNOHANG returns 0) is killed and reaped, so a failed
    // test does not leave an instance that later launches would hand their arguments to.
    void TearDown() override {
        for (pid_t pid : started) {
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }

    // In the child, this sets the variables the probe reads and redirects stderr to the error
    // file. The file is opened for append because several launches of one test share it. It then
    // execs the probe with argv[0] set to its path; _exit(127) reports a failed exec. The parent
    // records every pid for TearDown.
    pid_t launch(std::vector<std::string> args, bool with_bus = true, bool failing = false) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("PROBE_LOG", log.c_str(), 1);
            if (!with_bus) {
                // A bus address that cannot be reached, so the runner has to use the lock-file
                // hand-over instead of D-Bus.
                setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
            }
            if (failing) {
                setenv("PROBE_FAIL", "1", 1);
            }
            FILE* errors = std::fopen(err.c_str(), "a");
            if (errors != nullptr) {
                dup2(fileno(errors), 2);
            }
            std::vector<char*> argv{const_cast<char*>(probe.c_str())};
            for (std::string& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            execv(probe.c_str(), argv.data());
            _exit(127);
        }
        started.push_back(pid);
        return pid;
    }

    // Polls every 20 ms until the child is reaped or the timeout passes. On timeout, exited stays
    // false and status stays -1. The error file is read in either case, so its text explains a
    // failure.
    Exit wait_exit(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        Exit exit;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exit.exited = WIFEXITED(status);
                exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream in(err);
        exit.stderr_text.assign(std::istreambuf_iterator<char>(in), {});
        return exit;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }

    // Polls the log every 20 ms for up to 60 s until it holds at least count lines; returns false
    // on timeout.
    bool wait_for_lines(size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (lines().size() < count) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // The log must show exactly three lines in launch order: one setup and two hand-overs. The
    // second launch must exit 0 without logging a setup of its own, and its argument with a space
    // must arrive as one argument. The "quit" launch makes the first instance close all its
    // windows, which must end it with status 0.
    void second_launch_hands_over(bool with_bus) {
        pid_t first = launch({"tavo-lorvak://open?path=%2Florvak%2F"}, with_bus);
        ASSERT_TRUE(wait_for_lines(1));
        // The first instance's guard is in place once its set-up has run.
        pid_t second = launch({"tavo-lorvak://open?path=%2Fcloud%2F", "deux mots"}, with_bus);
        Exit second_exit = wait_exit(second);
        EXPECT_TRUE(second_exit.exited);
        EXPECT_EQ(second_exit.status, 0) << second_exit.stderr_text;
        ASSERT_TRUE(wait_for_lines(2));
        pid_t third = launch({"quit"}, with_bus);
        EXPECT_EQ(wait_exit(third).status, 0);
        Exit first_exit = wait_exit(first);
        EXPECT_TRUE(first_exit.exited);
        EXPECT_EQ(first_exit.status, 0) << first_exit.stderr_text;
        EXPECT_EQ(lines(),
                  (std::vector<std::string>{"setup|tavo-lorvak://open?path=%2Florvak%2F",
                                            "second|tavo-lorvak://open?path=%2Fcloud%2F|deux mots",
                                            "second|quit"}));
    }

    std::filesystem::path probe;
    std::filesystem::path log;
    std::filesystem::path err;
    std::vector<pid_t> started;
    // Inline static, so the numbering runs across every test of the program and file names never
    // repeat within a run.
    static inline int counter = 0;
};

// Same scenario as the next test, with the session bus reachable.
TEST_F(AppProcessTest, SecondLaunchHandsItsArgumentsOverTheBus) {
    second_launch_hands_over(true);
}

TEST_F(AppProcessTest, SecondLaunchHandsItsArgumentsOverTheFallbackWithoutABus) {
    second_launch_hands_over(false);
}

// No arguments, a reachable bus and PROBE_FAIL set: the probe must exit non-zero and print the
// runner's prefix followed by set-up's own message.
TEST_F(AppProcessTest, FailingSetUpEndsWithTheMessage) {
    pid_t pid = launch({}, true, true);
    Exit exit = wait_exit(pid);
    EXPECT_TRUE(exit.exited);
    EXPECT_NE(exit.status, 0);
    EXPECT_NE(exit.stderr_text.find(
                  "Erreur pendant l’exécution de l’application TAVO dédiée: Échec voulu."),
              std::string::npos)
        << exit.stderr_text;
}

// After "restart", the log must show a second setup with the original argument. This proves the
// restarted program got the first launch's arguments rather than "restart".
TEST_F(AppProcessTest, RestartRunsTheSameProgramWithTheSameArguments) {
    pid_t first = launch({"tavo-lorvak://open?path=%2F"});
    ASSERT_TRUE(wait_for_lines(1));
    EXPECT_EQ(wait_exit(launch({"restart"})).status, 0);
    ASSERT_TRUE(wait_for_lines(3));
    // The restarted process is the same one (execv) and owns the name again.
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0);
    // The restarted instance must still take hand-overs: "quit" reaches it, and the first pid then
    // exits 0.
    EXPECT_EQ(wait_exit(launch({"quit"})).status, 0);
    EXPECT_EQ(wait_exit(first).status, 0);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"setup|tavo-lorvak://open?path=%2F", "second|restart",
                                        "setup|tavo-lorvak://open?path=%2F", "second|quit"}));
}

}  // namespace
}  // namespace tavo::test
