#pragma once

// Helpers shared by the settings tests: whole-file reads and writes, and the
// names in a directory.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tavo::test_support {

// A throwaway configuration directory.
class TempDir : public test::TempDir {
public:
    TempDir() : test::TempDir("tavo-settings") {}
};

// The bytes of a file; "(directory)" for a directory, "" when there is nothing.
inline std::string read_file(const std::filesystem::path& path) {
    if (std::filesystem::is_directory(path))
        return "(directory)";
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The names in `directory`, sorted.
inline std::vector<std::string> listing(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tavo::test_support
