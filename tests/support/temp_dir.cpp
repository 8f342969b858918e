/*
 * Creates a unique directory with mkdtemp under $TMPDIR, or /tmp when that is unset or empty, and
 * deletes it with everything in it on destruction or move-assignment. An empty m_path marks an
 * object that owns nothing. Moves clear the source, so a moved-from object removes nothing, and
 * remove() does nothing once it has run.
 */
#include "support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tavo::test {

TempDir::TempDir(std::string_view prefix) {
    const char* base = std::getenv("TMPDIR");
    std::filesystem::path parent = (base != nullptr && *base != '\0') ? base : "/tmp";
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated buffer
    // rather than the string's const data.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp(" + pattern + ") failed: " + std::strerror(errno));
    }
    m_path = buffer.data();
}

TempDir::~TempDir() {
    remove();
}

TempDir::TempDir(TempDir&& other) noexcept : m_path(std::move(other.m_path)) {
    other.m_path.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        m_path = std::move(other.m_path);
        other.m_path.clear();
    }
    return *this;
}

std::filesystem::path TempDir::subdir(std::string_view name) const {
    auto dir = m_path / name;
    std::filesystem::create_directories(dir);
    return dir;
}

void TempDir::remove() {
    if (m_path.empty())
        return;
    // Make read-only folders writable first, or remove_all stops at them.
    std::error_code error;
    // Errors land in error rather than being thrown, because remove() runs from the destructor and
    // a noexcept move; a failure just ends the walk early.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, error);
    for (auto it = std::filesystem::recursive_directory_iterator(
             m_path, std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // Symlinked directories are skipped, so permissions are only changed inside the tree
        // itself.
        if (it->is_directory(error) && !it->is_symlink(error)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, error);
        }
    }
    std::filesystem::remove_all(m_path, error);
    m_path.clear();
}

}  // namespace tavo::test
