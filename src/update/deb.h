#pragma once

// Updating the system package: a verified .deb handed to the system package
// tool through the desktop's privilege prompt, so that the package database
// stays true.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"
#include "update/install.h"
#include "update/semver.h"

namespace tavo {

// Checks that `package` is tavo-lorvak of `version` (dpkg-deb, without
// privilege), then runs `elevation` followed by "/usr/bin/dpkg --install" on
// it. A refused or dismissed prompt, or a failure of the package tool, is an
// error; the package tool leaves the installed package as it was.
Result<void, InstallError> install_deb(const std::filesystem::path& package, const SemVer& version,
                                       const std::vector<std::string>& elevation);

// Runs a program (argv[0] is a path) with standard input closed; returns its
// exit status (128 + signal when killed, -1 when it could not start) and what
// it wrote on standard output and error (the last 64 KiB).
struct ProcessResult {
    int status = -1;
    std::string output;
};
ProcessResult run_process(const std::vector<std::string>& argv);

}  // namespace tavo
