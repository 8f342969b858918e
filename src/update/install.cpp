/*
 * Installs a downloaded update package in place of the application folder. install_package
 * identifies the running application and picks a staging folder on the same file system
 * (staging_parent). It extracts and checks the package there, flushes it, then swaps it with the
 * application folder: first through exchange (one renameat2 call), else through swap_by_renames
 * (move aside, move in, restore on failure). StagingDir owns the staging folder and removes it on
 * every return once created, which also disposes of the old application after an exchange. Each
 * step first asks options.probe through step, so tests can make any step fail with EIO.
 */
#include "update/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "update/extract.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;

// Wraps a description as an InstallError of kind Failed, the kind that means the previous
// application is still in place; in this file only swap_by_renames builds NotRestored.
Failure<InstallError> install_failure(std::string description) {
    return Failure<InstallError>{{InstallError::Kind::Failed, std::move(description)}};
}

// Returns false with errno set to EIO when the probe refuses the step, so callers report it
// through system_error like a refused system call; without a probe every step proceeds.
bool step(const InstallOptions& options, InstallStep step) {
    if (options.probe && !options.probe(step)) {
        errno = EIO;
        return false;
    }
    return true;
}

// Appends the text of the current errno, so it must run before anything else can overwrite errno,
// which is why swap_by_renames builds its reason before calling rmdir.
std::string system_error(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// mkdtemp replaces the XXXXXX in place with random characters and creates the directory, e.g.
// parent /opt and prefix ".app.update-" give a path like /opt/.app.update-a1B2c3; on failure the
// empty path is returned and errno is left for system_error.
fs::path make_temp_dir(const fs::path& parent, const std::string& prefix) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

// Removes a folder tree, ignoring errors: it only holds leftovers.
void remove_tree(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Flushes the extracted files so that a power cut after the swap cannot leave
// an application with empty files.
void flush_file_system(const fs::path& path) {
    // syncfs flushes the whole file system holding path, not only this folder; failure to open or
    // to sync is ignored and the installation goes on.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

// fsync on a directory makes its entries durable, here the renames done in the application's
// parent; failures are ignored.
void flush_directory(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The destructor removes the whole tree unless the path is empty (make_temp_dir failed), so every
// early return in install_package cleans up; copying is deleted so the tree has a single owner.
class StagingDir {
public:
    explicit StagingDir(fs::path path) : m_path(std::move(path)) {}
    ~StagingDir() {
        if (!m_path.empty())
            remove_tree(m_path);
    }
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Done: the two names were swapped; Unsupported: the caller falls back to two renames; Failed: the
// probe or the system call refused and nothing moved.
enum class Exchange { Done, Unsupported, Failed };

// EINVAL, ENOSYS and EOPNOTSUPP are taken as the kernel or file system lacking the exchange and
// select the fallback; any other errno is a real failure and stays set for the caller's message.
// With SwapMethod::TwoRenames the Exchange probe step is never asked.
Exchange exchange(const InstallOptions& options, const fs::path& a, const fs::path& b) {
    if (options.swap == SwapMethod::TwoRenames)
        return Exchange::Unsupported;
    if (!step(options, InstallStep::Exchange))
        return Exchange::Failed;
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        return Exchange::Done;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
        return Exchange::Unsupported;
    return Exchange::Failed;
}

// The old directory waits next to the application, on its file system and
// under a name a person can find, never in a temporary folder that the system
// may empty. The name is a fresh one: whatever lies beside the application
// (an earlier update's leftover included) is not ours to remove.
Result<void, InstallError> swap_by_renames(const InstallOptions& options, const fs::path& appdir,
                                           const fs::path& fresh) {
    // The hidden name, e.g. ".app.previous-Xy12Zq" beside /opt/app, is created as an empty
    // directory only to reserve a name no one else holds.
    fs::path previous =
        make_temp_dir(appdir.parent_path(), "." + appdir.filename().string() + ".previous-");
    if (previous.empty())
        return install_failure(system_error("failed to make room for the current app"));
    // rename() replaces the empty folder just made.
    if (!step(options, InstallStep::MoveAside) || ::rename(appdir.c_str(), previous.c_str()) != 0) {
        // The reason is taken before rmdir can change errno; removing the reserved empty folder
        // leaves the application untouched, hence kind Failed.
        std::string reason = system_error("failed to move the current app aside");
        ::rmdir(previous.c_str());
        return install_failure(reason);
    }
    // On success the old application sits at previous and is removed; if that removal fails it
    // stays under the hidden name and the install still succeeds.
    if (step(options, InstallStep::MoveIn) && ::rename(fresh.c_str(), appdir.c_str()) == 0) {
        remove_tree(previous);  // the identified application folder, moved aside
        return {};
    }
    // fresh is left in the staging folder and goes with it; the old application is moved back
    // under its own name if possible.
    std::string reason = system_error("failed to move the update into place");
    // When the restore works the application is in place again, so this is a Failed error carrying
    // the move-in reason; otherwise NotRestored tells where the old application was left.
    if (step(options, InstallStep::Restore) && ::rename(previous.c_str(), appdir.c_str()) == 0)
        return install_failure(reason);
    return Failure<InstallError>{
        {InstallError::Kind::NotRestored,
         "failed to install the update and to restore the previous app, which was left at " +
             previous.string()}};
}

}  // namespace

// The /proc/self/exe link names the file being run at the moment of the call; on error the message
// comes from the error_code.
Result<fs::path> running_executable() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return fail("the running executable could not be found: " + error.message());
    return path;
}

// rename and renameat2 only work within one file system, so the st_dev of the application folder
// is compared with the temp folder's, then with its parent's. The temp folder wins when both
// match; a temp folder that cannot be stat'ed counts as elsewhere, while an application folder
// that cannot be stat'ed is an error.
Result<fs::path> staging_parent(const fs::path& appdir, const fs::path& temp_dir) {
    struct stat app {};
    if (::stat(appdir.c_str(), &app) != 0)
        return fail(system_error("the app folder " + appdir.string() + " is unusable"));
    struct stat temp {};
    if (::stat(temp_dir.c_str(), &temp) == 0 && temp.st_dev == app.st_dev)
        return temp_dir;
    fs::path parent = appdir.parent_path();
    struct stat up {};
    if (::stat(parent.c_str(), &up) == 0 && up.st_dev == app.st_dev)
        return parent;
    return fail("temp directory is not on the same mount point as the app");
}

// Order matters: identify the application and its bundle type before writing anything, extract
// into a fresh folder, check the extracted tree, flush it, and only then swap.
Result<void, InstallError> install_package(const fs::path& package, const InstallOptions& options) {
    auto app = identify_app(options.executable);
    if (!app)
        return install_failure(app.error());
    if (app->bundle != BundleType::AppDir)
        return install_failure("the application folder " + app->appdir.string() +
                               " is installed by the system package tool, not replaced in place");
    const fs::path& appdir = app->appdir;
    std::error_code error;
    // If the system's temporary folder cannot be found, temp_directory_path returns an empty path,
    // stat fails on it in staging_parent and the application's parent is used.
    fs::path temp_dir =
        options.temp_dir.empty() ? fs::temp_directory_path(error) : options.temp_dir;
    auto parent = staging_parent(appdir, temp_dir);
    if (!parent)
        return install_failure(parent.error());
    // In the shared temp folder the name carries a fixed product prefix; beside the application it
    // is hidden and tied to the folder name, e.g. ".app.update-" for /opt/app.
    std::string prefix =
        *parent == temp_dir ? "tavo-lorvak-update-" : "." + appdir.filename().string() + ".update-";
    StagingDir staging(make_temp_dir(*parent, prefix));
    if (staging.path().empty())
        return install_failure(system_error("failed to create a folder for the update"));

    if (!step(options, InstallStep::Extract))
        return install_failure(system_error("failed to extract the update"));
    // The returned path is the package's single top-level directory inside the staging folder.
    auto fresh = extract_package(package, staging.path());
    if (!fresh)
        return install_failure(fresh.error());
    // The new folder must be ours too, and of the same kind, before it takes the place.
    if (auto layout = check_bundle_tree(*fresh, BundleType::AppDir); !layout)
        return install_failure("the update package is not a TAVO Lorvak application folder: " +
                               layout.error());
    flush_file_system(*fresh);

    // After Done the old application lives at *fresh and is removed with the staging folder. After
    // Unsupported the result of swap_by_renames is returned unchanged, so a NotRestored kind
    // reaches the caller.
    switch (exchange(options, *fresh, appdir)) {
        case Exchange::Done:
            break;  // the old application is now at *fresh and goes with the staging folder
        case Exchange::Failed:
            return install_failure(system_error("failed to move the update into place"));
        case Exchange::Unsupported:
            if (auto swapped = swap_by_renames(options, appdir, *fresh); !swapped)
                return swapped;
            break;
    }
    // Makes the renames in the application's parent folder durable.
    flush_directory(appdir.parent_path());

    // A null times argument makes utimensat set both times to now; its failure is ignored, as is a
    // refused Touch step.
    if (step(options, InstallStep::Touch))
        ::utimensat(AT_FDCWD, appdir.c_str(), nullptr, 0);
    // The Cleanup probe's answer has no effect: the staging folder is removed by StagingDir's
    // destructor as the function returns.
    step(options, InstallStep::Cleanup);
    return {};
}

}  // namespace tavo
