#pragma once

// The application folder, identified positively. Our packaging (the Debian
// package, the release archive, the build tree) writes a marker file at the
// root of the application folder naming the product and how it was installed;
// an update touches a folder only when that marker and the folder's layout are
// exactly ours, never because of its shape alone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tavo {

// The marker's file name, at the root of the application folder.
inline constexpr std::string_view BUNDLE_MARKER = "tavo-lorvak.bundle";
// The executable's name, in the folder's bin/.
inline constexpr std::string_view APP_EXECUTABLE = "tavo-lorvak";

enum class BundleType {
    AppDir,  // "appdir": a per-user folder that the application replaces itself
    Deb,     // "deb": the system package, replaced through the package tool
    Build,   // "build": a build tree, never updated in place
};

std::string_view bundle_type_name(BundleType type);
std::optional<BundleType> bundle_type_from_name(std::string_view name);

// "product=org.tavo.lorvak.desktop\nbundle=appdir\n"
std::string bundle_marker_text(BundleType type);
// The bundle type a marker names; fails unless it names this product and a
// known bundle type, in exactly the form bundle_marker_text() writes.
Result<BundleType> parse_bundle_marker(std::string_view text);

// Where the running application lives and how it was installed.
struct AppLocation {
    std::filesystem::path executable;  // <appdir>/bin/tavo-lorvak
    std::filesystem::path appdir;
    BundleType bundle = BundleType::AppDir;
};

// Identifies the application folder of `executable`: an absolute path without
// symbolic links, named bin/tavo-lorvak, in a folder that carries our marker
// and whose layout is ours (see check_bundle_tree). Anything else fails with a
// description, and the caller must leave the disk alone.
Result<AppLocation> identify_app(const std::filesystem::path& executable);

// The folder holds our marker naming `expected`, a bin/ with only the regular
// executable tavo-lorvak, and at its root nothing but bin/, lib/, share/, the
// marker and the per-user install and uninstall commands; no symbolic link
// at these places.
Result<void> check_bundle_tree(const std::filesystem::path& appdir, BundleType expected);

}  // namespace tavo
