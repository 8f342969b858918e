#pragma once

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away. Tests point HOME, configuration and download
// directories here so they never touch the real user's files.

#include <filesystem>
#include <string_view>

namespace tavo::test {

class TempDir {
public:
    // `prefix` names the directory ("<prefix>-XXXXXX"), which helps when one is left behind.
    explicit TempDir(std::string_view prefix = "tavo-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;

    const std::filesystem::path& path() const { return m_path; }
    // path() / name, created as a directory when it does not exist yet.
    std::filesystem::path subdir(std::string_view name) const;

private:
    void remove();

    std::filesystem::path m_path;
};

}  // namespace tavo::test
