#pragma once

// Replacing the installed application directory with the one of a verified
// package. The swap is atomic where the file system can exchange two names
// (renameat2 RENAME_EXCHANGE): a crash at any moment leaves either the old or
// the new application in place. Elsewhere the old directory is moved aside
// next to the application and put back if the new one cannot be moved in.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "update/bundle.h"

namespace tavo {

// The running executable, resolved through /proc/self/exe. Resolve it once at
// start: after an update the link names the replaced file.
Result<std::filesystem::path> running_executable();

enum class InstallStep { Extract, Exchange, MoveAside, MoveIn, Restore, Touch, Cleanup };
enum class SwapMethod { Automatic, TwoRenames };

// Test seam: called before each step; returning false makes that step fail
// as if the system had refused it.
using InstallProbe = std::function<bool(InstallStep)>;

struct InstallOptions {
    // The running executable; its folder is identified again (identify_app)
    // before anything is written, and must be of the "appdir" bundle type.
    std::filesystem::path executable;
    std::filesystem::path temp_dir;  // empty: the system's temporary folder
    SwapMethod swap = SwapMethod::Automatic;
    InstallProbe probe;
    // For the "deb" bundle type: the command that obtains administrator
    // rights for the system package tool (polkit's prompt; tests replace it).
    std::vector<std::string> elevation = {"/usr/bin/pkexec"};
};

struct InstallError {
    enum class Kind {
        Failed,       // the previous application is still in place
        NotRestored,  // the previous application was left elsewhere (see description)
    };
    Kind kind = Kind::Failed;
    std::string description;
};

// Extracts the verified package next to the application, checks that it is an
// application folder of ours of the same bundle type, and swaps it in, then
// updates the application directory's modification time. Nothing that the
// installation did not create, other than the identified application folder,
// is ever removed.
Result<void, InstallError> install_package(const std::filesystem::path& package,
                                           const InstallOptions& options);

// The folder that receives the extracted package: the temporary folder when it
// is on the application's file system, else the application's parent folder.
Result<std::filesystem::path> staging_parent(const std::filesystem::path& appdir,
                                             const std::filesystem::path& temp_dir);

}  // namespace tavo
