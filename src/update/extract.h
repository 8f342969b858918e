#pragma once

// Safe extraction of an update package (a gzip-compressed tar archive holding
// exactly one top-level directory, the new application directory).

#include <filesystem>

#include "platform/result.h"

namespace tavo {

// Extracts `archive` into the existing directory `destination` and returns
// the path of the archive's single top-level directory inside it. Refuses
// (stopping at the first one) absolute paths, ".." components, symbolic and
// hard links that lead outside that directory, device, fifo and socket
// entries, and more than one top-level entry. Nothing is written outside
// `destination`, even for a refused archive.
Result<std::filesystem::path> extract_package(const std::filesystem::path& archive,
                                              const std::filesystem::path& destination);

}  // namespace tavo
