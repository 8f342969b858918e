/*
 * Runs external programs and uses them to install a downloaded Debian package. run_process spawns
 * a program with standard input from /dev/null and its output and errors merged into one pipe,
 * then waits for it. install_deb calls it twice: first dpkg-deb, to compare the package's name and
 * version fields, then the elevation command with dpkg --install. The exit status becomes a
 * described error.
 */
#include "update/deb.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tavo {
namespace {

constexpr std::string_view PACKAGE_NAME = "tavo-lorvak";
constexpr std::size_t MAX_OUTPUT_BYTES = 64 * 1024;

Failure<InstallError> deb_failure(std::string description) {
    return Failure<InstallError>{{InstallError::Kind::Failed, std::move(description)}};
}

// Trailing newlines are stripped first, so "a\nb\n" gives "b"; text without a newline is returned
// whole.
std::string last_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv) {
    ProcessResult result;
    if (argv.empty())
        return result;
    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 actions give it fresh standard
    // descriptors that stay open across exec.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn, not posix_spawnp: there is no PATH search, so argv[0] must be a path.
    int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent's write end is closed before reading; if it stayed open, read would never see end
    // of file after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        result.output = std::strerror(spawned);
        return result;
    }
    std::string output;
    char buffer[4096];
    // Reads until end of file or an error other than EINTR. Trimming from the front keeps the
    // newest 64 KiB, where last_line looks.
    while (true) {
        ssize_t count = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(count));
        if (output.size() > MAX_OUTPUT_BYTES)
            output.erase(0, output.size() - MAX_OUTPUT_BYTES);
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.output = std::move(output);
    return result;
}

Result<void, InstallError> install_deb(const std::filesystem::path& package, const SemVer& version,
                                       const std::vector<std::string>& elevation) {
    // The signature says who made it; this says it is our package, of that version.
    ProcessResult fields =
        run_process({"/usr/bin/dpkg-deb", "--field", package.string(), "Package", "Version"});
    // The whole output must equal the two expected lines, so another name, another version, extra
    // output or a failure status refuses the package.
    if (fields.status != 0 || fields.output != "Package: " + std::string(PACKAGE_NAME) +
                                                   "\nVersion: " + version.to_string() + "\n")
        return deb_failure("the update package is not " + std::string(PACKAGE_NAME) + " " +
                           version.to_string());

    if (elevation.empty())
        return deb_failure("no command is known to obtain administrator rights");
    // With elevation {"/usr/bin/pkexec"}, argv becomes pkexec /usr/bin/dpkg --install <package>.
    std::vector<std::string> argv = elevation;
    argv.insert(argv.end(), {"/usr/bin/dpkg", "--install", package.string()});
    ProcessResult installed = run_process(argv);
    if (installed.status == 0)
        return {};
    // pkexec: 126 when the prompt was dismissed, 127 when not authorised.
    if (installed.status == 126 || installed.status == 127)
        return deb_failure("the administrator's authorisation was not given");
    // Negative only when run_process could not spawn the elevation command; output then holds the
    // strerror text.
    if (installed.status < 0)
        return deb_failure("the privilege prompt could not be started: " + installed.output);
    // Only the last line of the tool's output goes into the message.
    return deb_failure("the system package tool failed (status " +
                       std::to_string(installed.status) + ")" +
                       (installed.output.empty() ? "" : ": " + last_line(installed.output)));
}

}  // namespace tavo
