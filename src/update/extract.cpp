/*
 * Unpacks a gzip-compressed tar update package into a folder and returns the single application
 * folder it holds. Each header is checked before libarchive writes it. Paths must be relative and
 * free of "..", and all entries must share one top-level component, which must be a folder. Only
 * files, folders and links are accepted, and links must stay inside that folder. Each path is then
 * rewritten to an absolute path under the canonical destination. Once everything is written,
 * check_links walks the result to catch chains of links that per-entry checks miss.
 */
#include "update/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {
namespace {

using Components = std::vector<std::string>;

// These let unique_ptr free the reader and writer on every return path of extract_package.
struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Splits an archive path into its components, dropping empty and "."
// components. Nullopt for an absolute path or a ".." component.
std::optional<Components> relative_components(std::string_view path) {
    // "./app//bin/x" gives app, bin, x; "app/../x" and "/app" give nullopt; "./" gives an empty
    // list, which the caller skips.
    if (path.empty() || path.front() == '/')
        return std::nullopt;
    Components components;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            components.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return components;
}

// True when a symbolic link at `entry` with target `target` resolves, read
// lexically, to a path inside the top-level directory (entry[0]).
bool link_stays_inside(const Components& entry, std::string_view target) {
    if (target.empty() || target.front() == '/')
        return false;
    // depth counts folders from the destination, with the top-level folder at 1; callers pass only
    // entries of two or more components. For app/bin/x, depth starts at 2. With "../lib/y", ".."
    // drops it to 1 and the rest raise it to 3, so the link passes. With "../../y", the second
    // ".." comes at depth 1 and fails.
    std::size_t depth = entry.size() - 1;  // the link's folder
    while (!target.empty()) {
        std::size_t slash = target.find('/');
        std::string_view part = target.substr(0, slash);
        if (part == "..") {
            if (depth <= 1)
                return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (slash == std::string_view::npos)
            break;
        target.remove_prefix(slash + 1);
    }
    return true;
}

// A plain string join; the components are already free of "." and "..", so the result stays below
// root.
std::string join(const std::filesystem::path& root, const Components& components) {
    std::string path = root.string();
    for (const auto& part : components)
        path += "/" + part;
    return path;
}

Failure<std::string> unsafe(std::string_view path, std::string_view why) {
    return fail("the update package holds an unsafe entry " + std::string(path) + ": " +
                std::string(why));
}

// The fallback is used when libarchive sets no error message.
std::string archive_message(archive* a, std::string_view fallback) {
    const char* text = archive_error_string(a);
    return std::string("the update package could not be extracted: ") +
           (text ? text : std::string(fallback));
}

Result<void> copy_data(archive* reader, archive* writer) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
        int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF)
            return {};
        // Statuses below ARCHIVE_WARN are failures, while warnings let the copy continue. Each
        // block's offset is passed on, so the writer places it where the reader found it.
        if (status < ARCHIVE_WARN)
            return fail(archive_message(reader, "unreadable data"));
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN)
            return fail(archive_message(writer, "unwritable data"));
    }
}

// Links are checked one by one as they arrive, but a chain of them (a link
// through another link, or a hard link to a relative symbolic link in another
// folder) can still lead elsewhere; the finished tree is checked as a whole.
Result<void> check_links(const std::filesystem::path& appdir) {
    std::error_code error;
    // The trailing slash makes this a folder prefix: a target in /d/app2 does not pass as inside
    // /d/app.
    std::string inside = appdir.string() + "/";
    for (auto it = std::filesystem::recursive_directory_iterator(appdir, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_symlink(error))
            continue;
        auto target = std::filesystem::read_symlink(it->path(), error);
        if (error)
            break;
        // weakly_canonical follows the links already on disk, so a chain of links is judged by
        // where it ends.
        auto resolved = std::filesystem::weakly_canonical(it->path().parent_path() / target, error);
        if (error)
            break;
        // Appending "/" lets the folder itself, /d/app, match the prefix too.
        std::string text = resolved.string() + "/";
        if (text.compare(0, inside.size(), inside) != 0)
            return unsafe(std::filesystem::relative(it->path(), appdir.parent_path()).string(),
                          "symbolic link leading outside the application");
    }
    // An error from the iterator, is_symlink, read_symlink or weakly_canonical ends the walk and
    // is reported here.
    if (error)
        return fail("the update package could not be checked: " + error.message());
    return {};
}

}  // namespace

Result<std::filesystem::path> extract_package(const std::filesystem::path& archive_path,
                                              const std::filesystem::path& destination) {
    std::error_code error;
    // libarchive refuses to write through symbolic links anywhere on the
    // path, so the destination is named without any.
    std::filesystem::path root = std::filesystem::canonical(destination, error);
    if (error)
        return fail("the extraction folder is unusable: " + error.message());

    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
    if (!reader || !writer)
        return fail("the update package could not be extracted: out of memory");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // NOTE: entries are rewritten to absolute paths below the destination, so
    // the library's "no absolute paths" flag cannot be used; relative_components()
    // refuses absolute paths from the archive instead.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return fail(archive_message(reader.get(), "unreadable archive"));

    // The first component of the first non-empty path; every later entry must start with the same
    // one.
    std::optional<std::string> top;
    while (true) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN)
            return fail(archive_message(reader.get(), "unreadable entry"));

        const char* raw_path = archive_entry_pathname(entry);
        std::string path = raw_path ? raw_path : "";
        auto components = relative_components(path);
        if (!components)
            return unsafe(path, "absolute path or \"..\"");
        if (components->empty())
            continue;  // "./" itself
        if (!top)
            top = components->front();
        else if (*top != components->front())
            return fail("the update package must hold exactly one top-level folder");

        mode_t type = archive_entry_filetype(entry);
        // Hard links are checked first, whatever file type the entry reports. The target must lie
        // inside the top-level folder, not be that folder, and is rewritten under root like the
        // entry's own path.
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            auto target = relative_components(hardlink);
            if (!target || target->size() < 2 || target->front() != *top)
                return unsafe(path, "hard link leading outside the application");
            archive_entry_set_hardlink(entry, join(root, *target).c_str());
        } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return unsafe(path, "device, fifo or socket");
        } else if (components->size() == 1 && type != AE_IFDIR) {
            return fail("the update package must hold exactly one top-level folder");
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            // Symbolic link targets are written unchanged; only their lexical reach is checked.
            if (!target || !link_stays_inside(*components, target))
                return unsafe(path, "symbolic link leading outside the application");
        }
        archive_entry_set_pathname(entry, join(root, *components).c_str());

        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
            return fail(archive_message(writer.get(), "unwritable entry"));
        // Regular files always get a data pass, even when empty; other entries, such as hard
        // links, get one only when the header announces data.
        if (archive_entry_size(entry) > 0 || type == AE_IFREG) {
            if (auto copied = copy_data(reader.get(), writer.get()); !copied)
                return Failure{copied.error()};
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
            return fail(archive_message(writer.get(), "unwritable entry"));
    }
    // Closing may still fail, and that failure is treated like a failed entry.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN)
        return fail(archive_message(writer.get(), "unwritable entry"));
    // An archive with no entries, or only "./" entries, leaves top unset.
    if (!top)
        return fail("the update package holds no application folder");

    std::filesystem::path appdir = root / *top;
    struct stat info {};
    // lstat is used, so a top-level link fails here instead of being followed.
    if (::lstat(appdir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return fail("the update package holds no application folder");
    // This runs only after the whole tree is written, so links whose targets arrived later in the
    // archive are resolved too.
    if (auto links = check_links(appdir); !links)
        return Failure{links.error()};
    return appdir;
}

}  // namespace tavo
