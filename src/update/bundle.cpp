/*
 * Decides whether a folder is an application folder of this product by reading a small marker file
 * at its root and checking that the folder holds only the expected entries. kind_of inspects each
 * path with lstat, so a symbolic link is never followed and counts as neither file nor folder,
 * which makes it fail every check that wants one. read_marker and parse_bundle_marker turn the
 * marker into a bundle type, and check_bundle_tree adds the layout check. identify_app runs them
 * in that order on the folder two levels above a running executable.
 */
#include "update/bundle.h"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <iterator>

#include "module/identity.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;

// A larger marker is refused before it is read, so a big file at the marker's place is never
// loaded.
constexpr std::size_t MAX_MARKER_BYTES = 4096;
// What the root of an application folder may hold besides the marker.
constexpr std::array<std::string_view, 5> ROOT_ENTRIES = {"bin", "lib", "share", "install.sh",
                                                          "uninstall.sh"};

enum class Kind { Missing, File, Directory, Other };

Kind kind_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return Kind::Missing;
    if (S_ISREG(info.st_mode))
        return Kind::File;
    if (S_ISDIR(info.st_mode))
        return Kind::Directory;
    return Kind::Other;
}

Result<std::string> read_marker(const fs::path& appdir) {
    fs::path marker = appdir / BUNDLE_MARKER;
    std::error_code error;
    // The lstat check comes first, so file_size only measures a regular file and never follows a
    // link; a size error also refuses.
    if (kind_of(marker) != Kind::File || fs::file_size(marker, error) > MAX_MARKER_BYTES || error)
        return fail("the folder " + appdir.string() +
                    " is not marked as a TAVO Lorvak application folder");
    std::ifstream in(marker, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A stream that is neither good nor at end of file failed to open or to read.
    if (!in.good() && !in.eof())
        return fail("the marker of the folder " + appdir.string() + " cannot be read");
    return text;
}

}  // namespace

std::string_view bundle_type_name(BundleType type) {
    switch (type) {
        case BundleType::AppDir:
            return "appdir";
        case BundleType::Deb:
            return "deb";
        case BundleType::Build:
            return "build";
    }
    // Reached only for a value outside the three enumerators.
    return "appdir";
}

std::optional<BundleType> bundle_type_from_name(std::string_view name) {
    for (BundleType type : {BundleType::AppDir, BundleType::Deb, BundleType::Build}) {
        if (bundle_type_name(type) == name)
            return type;
    }
    return std::nullopt;
}

std::string bundle_marker_text(BundleType type) {
    return "product=" + std::string(APP_ID) + "\nbundle=" + std::string(bundle_type_name(type)) +
           "\n";
}

// The match is exact. For "product=<id>\nbundle=deb\n", removing both prefixes and the final
// newline leaves "deb". A CRLF line end or an extra line leaves text such as "deb\nx", which names
// no type.
Result<BundleType> parse_bundle_marker(std::string_view text) {
    const std::string product_line = "product=" + std::string(APP_ID) + "\n";
    constexpr std::string_view bundle_prefix = "bundle=";
    if (!text.starts_with(product_line))
        return fail("the application folder belongs to another product");
    text.remove_prefix(product_line.size());
    if (!text.starts_with(bundle_prefix) || !text.ends_with('\n'))
        return fail("the application folder's marker names no bundle type");
    text.remove_prefix(bundle_prefix.size());
    text.remove_suffix(1);
    auto type = bundle_type_from_name(text);
    if (!type)
        return fail("the application folder's marker names an unknown bundle type");
    return *type;
}

Result<void> check_bundle_tree(const fs::path& appdir, BundleType expected) {
    if (kind_of(appdir) != Kind::Directory)
        return fail("the application folder " + appdir.string() + " is not a folder");
    auto marker = read_marker(appdir);
    if (!marker)
        return Failure{marker.error()};
    auto type = parse_bundle_marker(*marker);
    if (!type)
        return Failure{type.error()};
    if (*type != expected)
        return fail("the application folder " + appdir.string() + " is of the bundle type " +
                    std::string(bundle_type_name(*type)) + ", not " +
                    std::string(bundle_type_name(expected)));

    // Names the offending entry relative to the folder, for example bin/extra.
    auto unexpected = [&appdir](const fs::path& path) {
        return fail("the application folder " + appdir.string() + " holds " +
                    path.lexically_relative(appdir).string() +
                    ", which is not part of TAVO Lorvak");
    };
    std::error_code error;
    // Each root entry must be in ROOT_ENTRIES and of the right kind: names ending in ".sh" must be
    // regular files, the others folders. lib/ and share/ may be absent. read_marker has already
    // found the marker to be a regular file.
    for (const auto& entry : fs::directory_iterator(appdir, error)) {
        std::string name = entry.path().filename().string();
        if (name == BUNDLE_MARKER)
            continue;
        bool known = false;
        for (std::string_view allowed : ROOT_ENTRIES)
            known = known || name == allowed;
        Kind kind = kind_of(entry.path());
        bool is_script = name.ends_with(".sh");
        if (!known || kind != (is_script ? Kind::File : Kind::Directory))
            return unexpected(entry.path());
    }
    // With an error code, the iteration stops on failure, so a listing that ended part way is
    // reported here and not taken as complete.
    if (error)
        return fail("the application folder " + appdir.string() + " cannot be read");

    fs::path bin = appdir / "bin";
    if (kind_of(bin) != Kind::Directory)
        return fail("the application folder " + appdir.string() + " has no bin/ folder");
    // bin/ may hold no other entry; the executable's presence and kind are checked afterwards.
    for (const auto& entry : fs::directory_iterator(bin, error)) {
        if (entry.path().filename() != APP_EXECUTABLE)
            return unexpected(entry.path());
    }
    if (error)
        return fail("the application folder " + appdir.string() + " cannot be read");
    fs::path executable = bin / APP_EXECUTABLE;
    struct stat info {};
    // lstat is used, so a link named tavo-lorvak fails; only the owner's execute bit is tested.
    if (::lstat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_mode & S_IXUSR) == 0)
        return fail("the application folder " + appdir.string() + " holds no executable bin/" +
                    std::string(APP_EXECUTABLE));
    return {};
}

Result<AppLocation> identify_app(const fs::path& executable) {
    const std::string refused = "the application is not installed in a TAVO Lorvak folder: ";
    fs::path bin = executable.parent_path();
    // For /opt/x/bin/tavo-lorvak, bin is /opt/x/bin and the folder is /opt/x. /bin/tavo-lorvak is
    // refused because its folder would be the root. A path with "." or ".." fails the
    // lexically_normal comparison.
    if (!executable.is_absolute() || executable != executable.lexically_normal() ||
        executable.filename() != APP_EXECUTABLE || bin.filename() != "bin" ||
        bin.parent_path() == bin.root_path())
        return fail(refused + executable.string());
    // No symbolic link anywhere on the way: what is swapped must be the folder itself.
    std::error_code error;
    fs::path real = fs::canonical(executable, error);
    // canonical resolves every link on the path, so any difference from the normal absolute path
    // means a link was crossed.
    if (error || real != executable)
        return fail(refused + executable.string() + " goes through a symbolic link");
    fs::path appdir = bin.parent_path();
    auto marker = read_marker(appdir);
    if (!marker)
        return fail(refused + marker.error());
    auto type = parse_bundle_marker(*marker);
    if (!type)
        return fail(refused + type.error());
    if (*type == BundleType::Build)
        return fail("this copy of TAVO Lorvak runs from its build folder " + appdir.string() +
                    ", which is never updated; install the application to update it");
    // The type just parsed is passed as expected; check_bundle_tree reads the marker again along
    // with the layout.
    if (auto tree = check_bundle_tree(appdir, *type); !tree)
        return fail(refused + tree.error());
    return AppLocation{executable, appdir, *type};
}

}  // namespace tavo
