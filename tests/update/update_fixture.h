#pragma once

// Helpers of the update tests: temporary folders, real minisign keys and
// signatures, application folders and packages made on the spot.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::test {

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);
// Runs a shell command line; returns its exit status.
int run(const std::string& command);
// Runs a command line and returns what it printed on standard output.
std::string output_of(const std::string& command);
std::string quote(const std::filesystem::path& path);

// A minisign key pair made with the real tool, without password.
class MinisignKeys {
public:
    explicit MinisignKeys(const std::filesystem::path& folder);
    // The updater's form: base64 of the whole public-key file.
    std::string public_key_base64() const;
    const std::filesystem::path& secret_key() const { return m_secret; }
    const std::filesystem::path& public_key() const { return m_public; }
    enum class Form { Prehashed, Legacy };
    // Signs `file` and returns the .minisig text.
    std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                     Form form = Form::Prehashed) const;

private:
    std::filesystem::path m_public;
    std::filesystem::path m_secret;
};

std::string base64(std::string_view bytes);

// An application folder: bin/tavo-lorvak is a shell script that prints `marker`
// (and appends it to $TAVO_TEST_MARKER when set); plus a few other files, and
// the bundle marker naming `bundle_type` ("appdir", "deb"; none when empty).
void make_appdir(const std::filesystem::path& appdir, const std::string& marker,
                 std::size_t extra_files = 3, const std::string& bundle_type = "appdir");
// Packs `appdir` as the release packager does: one top-level folder "tavo-lorvak".
void pack_appdir(const std::filesystem::path& appdir, const std::filesystem::path& package);
// A Debian package of tavo-lorvak `version` made with dpkg-deb: an application
// folder (make_appdir, marked "deb") at usr/lib/tavo-lorvak and the command
// usr/bin/tavo-lorvak leading into it.
void make_deb(const std::filesystem::path& deb, const std::string& version,
              const std::string& marker);
// What the application folder's executable prints, or "" when it does not run.
std::string run_app(const std::filesystem::path& appdir);

// Archive entries for hand-made (possibly hostile) tar.gz files.
struct Entry {
    enum class Type { File, Directory, Symlink, Hardlink, CharDevice, Fifo };
    Type type = Type::File;
    std::string path;
    std::string content_or_target;  // file content, or link target
};
void write_archive(const std::filesystem::path& file, const std::vector<Entry>& entries);

// Every path below `root` (relative), sorted, to compare trees before and after.
std::vector<std::string> list_tree(const std::filesystem::path& root);
// Every path below `root` with its type, permissions and content (or link
// target), sorted: equal snapshots mean a byte-identical tree.
std::vector<std::string> snapshot_tree(const std::filesystem::path& root);

}  // namespace tavo::test
