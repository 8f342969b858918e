/*
 * Helpers for the update tests that build real inputs on disk: a temporary folder removed on
 * destruction, minisign key pairs and signatures made by the minisign tool, application folders,
 * tar.gz and Debian packages, and hand-made archives written through libarchive. Most helpers
 * shell out through run or output_of with paths wrapped by quote, and throw std::runtime_error
 * when a tool exits non-zero. list_tree and snapshot_tree read a tree back as sorted lines so a
 * test can compare it before and after an update.
 */
#include "update_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace tavo::test {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern is built in a writable
    // std::string and read back afterwards as the created folder's path.
    std::string pattern = (fs::temp_directory_path() / "tavo-update-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // Folders left read-only by a test would stop the removal.
    run("chmod -R u+rwx " + quote(m_path) + " 2>/dev/null");
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(m_path, ignored);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    // The whole file is read in binary; if it cannot be opened nothing is copied and the result is
    // "".
    buffer << in.rdbuf();
    return buffer.str();
}

void write_file(const fs::path& path, std::string_view content) {
    // Parent folders are created first and any existing file is truncated.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

int run(const std::string& command) {
    int status = std::system(command.c_str());
    // std::system returns a wait status; only a normal exit gives its exit code, and a signal or
    // other abnormal end gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string output_of(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    // When the pipe cannot be opened the result is "", the same as a command that printed nothing.
    if (!pipe)
        return text;
    std::array<char, 4096> buffer{};
    std::size_t count = 0;
    // Standard output is read in 4096-byte chunks until end of file; the exit status from pclose
    // is not used.
    while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        text.append(buffer.data(), count);
    ::pclose(pipe);
    return text;
}

std::string quote(const fs::path& path) {
    std::string text = "'";
    for (char c : path.string())
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

MinisignKeys::MinisignKeys(const fs::path& folder)
    : m_public(folder / "test.pub"), m_secret(folder / "test.key") {
    fs::create_directories(folder);
    // -G generates a key pair, -W skips the password, -f overwrites existing key files; output is
    // discarded and a non-zero exit throws.
    if (run("minisign -G -W -f -p " + quote(m_public) + " -s " + quote(m_secret) + " >/dev/null") !=
        0)
        throw std::runtime_error("minisign -G failed");
}

std::string MinisignKeys::public_key_base64() const {
    // The whole public-key file is encoded, its comment line included, not just the key line.
    return base64(read_file(m_public));
}

std::string MinisignKeys::sign(const fs::path& file, const std::string& trusted_comment,
                               Form form) const {
    // The signature lands beside the file with a ".minisig" suffix; -l selects the legacy form and
    // -t sets the trusted comment.
    fs::path signature = file.string() + ".minisig";
    std::string command = "minisign -S " + std::string(form == Form::Legacy ? "-l " : "") + "-s " +
                          quote(m_secret) + " -m " + quote(file) + " -x " + quote(signature) +
                          " -t " + quote(trusted_comment) + " >/dev/null";
    if (run(command) != 0)
        throw std::runtime_error("minisign -S failed");
    return read_file(signature);
}

std::string base64(std::string_view bytes) {
    // The encoded length reported by libsodium counts the terminating NUL, so pop_back trims it: 3
    // bytes give 4 characters plus 1, leaving 4.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

void make_appdir(const fs::path& appdir, const std::string& marker, std::size_t extra_files,
                 const std::string& bundle_type) {
    fs::create_directories(appdir / "bin");
    fs::path executable = appdir / "bin" / "tavo-lorvak";
    // The script writes the marker to the file named by TAVO_TEST_MARKER only when that variable
    // is set, and always prints it.
    write_file(executable, "#!/bin/sh\n[ -n \"$TAVO_TEST_MARKER\" ] && echo " + marker +
                               " >> \"$TAVO_TEST_MARKER\"\necho " + marker + "\n");
    fs::permissions(executable, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    for (std::size_t i = 0; i < extra_files; ++i)
        write_file(
            appdir / "lib" / "tavo-lorvak" / "web-extensions" / ("ext" + std::to_string(i) + ".so"),
            marker + " extension " + std::to_string(i));
    write_file(appdir / "share" / "tavo-lorvak" / "version.txt", marker);
    // The bundle marker file is written only when a bundle type is given.
    if (!bundle_type.empty())
        write_file(appdir / "tavo-lorvak.bundle",
                   "product=org.tavo.lorvak.desktop\nbundle=" + bundle_type + "\n");
}

void pack_appdir(const fs::path& appdir, const fs::path& package) {
    // --transform renames the leading "." to "tavo-lorvak" so every entry sits under one top
    // folder; root ownership and sorted names keep the archive independent of the user and
    // directory order.
    std::string command = "tar -C " + quote(appdir) +
                          " --transform 's,^\\.,tavo-lorvak,S' --owner=0 --group=0 "
                          "--numeric-owner --sort=name -czf " +
                          quote(package) + " .";
    if (run(command) != 0)
        throw std::runtime_error("tar failed");
}

void make_deb(const fs::path& deb, const std::string& version, const std::string& marker) {
    // The package is staged in a sibling folder named after the .deb with ".root" appended,
    // cleared before building and removed afterwards.
    fs::path root = deb.parent_path() / (deb.filename().string() + ".root");
    fs::remove_all(root);
    make_appdir(root / "usr/lib/tavo-lorvak", marker, 2, "deb");
    fs::create_directories(root / "usr/bin");
    // A relative symlink lets usr/bin/tavo-lorvak resolve into the application folder wherever the
    // root is unpacked.
    fs::create_symlink("../lib/tavo-lorvak/bin/tavo-lorvak", root / "usr/bin/tavo-lorvak");
    std::string arch = output_of("dpkg --print-architecture");
    // The architecture string drops its trailing newline before it goes into the control file.
    while (!arch.empty() && arch.back() == '\n')
        arch.pop_back();
    write_file(root / "DEBIAN/control", "Package: tavo-lorvak\nVersion: " + version +
                                            "\nArchitecture: " + arch +
                                            "\nMaintainer: TAVO <support@tavo.example.org>\n"
                                            "Description: test package\n");
    if (run("dpkg-deb --root-owner-group --build " + quote(root) + " " + quote(deb) +
            " >/dev/null") != 0)
        throw std::runtime_error("dpkg-deb failed");
    fs::remove_all(root);
}

std::string run_app(const fs::path& appdir) {
    fs::path executable = appdir / "bin" / "tavo-lorvak";
    if (!fs::exists(executable))
        return "";
    // TAVO_TEST_MARKER is unset so running the app here leaves the marker file untouched; stderr
    // is discarded.
    std::string out = output_of("env -u TAVO_TEST_MARKER " + quote(executable) + " 2>/dev/null");
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

void write_archive(const fs::path& file, const std::vector<Entry>& entries) {
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                   archive_write_free);
    archive_write_add_filter_gzip(writer.get());
    // The archive is gzip-compressed in restricted pax format; the unique_ptr frees the writer on
    // every path, including the throw.
    archive_write_set_format_pax_restricted(writer.get());
    if (archive_write_open_filename(writer.get(), file.c_str()) != ARCHIVE_OK)
        throw std::runtime_error("cannot write archive");
    for (const auto& item : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.path.c_str());
        // Every entry gets mode 0755 regardless of type.
        archive_entry_set_perm(entry.get(), 0755);
        switch (item.type) {
            case Entry::Type::File:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // Only regular files declare a size, and data follows the header only for a
                // non-empty file.
                archive_entry_set_size(entry.get(),
                                       static_cast<la_int64_t>(item.content_or_target.size()));
                break;
            case Entry::Type::Directory:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case Entry::Type::Symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), item.content_or_target.c_str());
                break;
            case Entry::Type::Hardlink:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // A hard link is typed as a regular file carrying a link target and no size, so no
                // data is written for it.
                archive_entry_set_hardlink(entry.get(), item.content_or_target.c_str());
                break;
            case Entry::Type::CharDevice:
                archive_entry_set_filetype(entry.get(), AE_IFCHR);
                // The character device gets a fixed device number.
                archive_entry_set_rdev(entry.get(), makedev(1, 3));
                break;
            case Entry::Type::Fifo:
                archive_entry_set_filetype(entry.get(), AE_IFIFO);
                break;
        }
        archive_write_header(writer.get(), entry.get());
        if (item.type == Entry::Type::File && !item.content_or_target.empty())
            archive_write_data(writer.get(), item.content_or_target.data(),
                               item.content_or_target.size());
    }
    // Closing flushes the last blocks and the gzip trailer before the writer is freed.
    archive_write_close(writer.get());
}

std::vector<std::string> list_tree(const fs::path& root) {
    std::vector<std::string> paths;
    std::error_code error;
    // The error_code overloads stop the walk silently at the first error, so an unreadable or
    // missing root yields a partial or empty list instead of an exception.
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        paths.push_back(it->path().lexically_relative(root).string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace tavo::test

namespace tavo::test {

std::vector<std::string> snapshot_tree(const fs::path& root) {
    std::vector<std::string> entries;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // lstat describes a symlink itself rather than its target, so links are recorded as links.
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0)
            continue;
        std::string line = it->path().lexically_relative(root).string() + " mode " +
                           std::to_string(info.st_mode) + " ";
        if (S_ISLNK(info.st_mode))
            line += "-> " + fs::read_symlink(it->path()).string();
        else if (S_ISREG(info.st_mode))
            line += read_file(it->path());
        entries.push_back(std::move(line));
    }
    // Sorting removes any dependence on directory iteration order.
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace tavo::test
