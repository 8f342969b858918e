#include "shell/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/text.h"
#include "platform/url/url.h"

namespace tavo {

namespace fs = std::filesystem;

namespace {

// Beyond this many numbered names the download is refused rather than
// allowed to replace an existing file.
constexpr int MAX_NAME_ATTEMPTS = 10000;

std::string kind_name(AlertKind kind) {
    switch (kind) {
        case AlertKind::Info:
            return "info";
        case AlertKind::Success:
            return "success";
        case AlertKind::Error:
            return "error";
    }
    return "info";
}

std::string json_string(std::string_view text) {
    std::string encoded;
    try {
        encoded = nlohmann::json(std::string(text))
                      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        return "\"\"";
    }
    // U+2028 and U+2029 end a line in script source; escaped, the script
    // stays on one line whatever the text holds.
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (i + 2 < encoded.size() && encoded.compare(i, 2, "\xE2\x80") == 0 &&
            (encoded[i + 2] == '\xA8' || encoded[i + 2] == '\xA9')) {
            out += encoded[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += encoded[i];
        }
    }
    return out;
}

std::string display_name(const fs::path& destination) {
    return utf8_lossy(destination.filename().native());
}

// The last piece of the address's path, as written (escapes kept).
std::string file_name_from_url(std::string_view address) {
    auto url = Url::parse(address);
    if (!url || url->has_opaque_path())
        return std::string(DEFAULT_DOWNLOAD_NAME);
    std::string path = url->pathname();
    if (!path.starts_with('/'))
        return std::string(DEFAULT_DOWNLOAD_NAME);
    std::string piece = path.substr(path.rfind('/') + 1);
    // A page must not create hidden files (".bashrc", ".profile").
    piece.erase(0, piece.find_first_not_of('.'));
    if (piece.empty())
        return std::string(DEFAULT_DOWNLOAD_NAME);
    return piece;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code error;
    if (fs::equivalent(a, b, error))
        return true;
    auto normal = [](const fs::path& path) {
        fs::path result = path.lexically_normal();
        return result.has_filename() ? result : result.parent_path();
    };
    return normal(a) == normal(b);
}

fs::path download_folder(WindowShell& shell) {
    std::optional<fs::path> home;
    if (const char* value = std::getenv("HOME"); value != nullptr && value[0] == '/')
        home = value;
    if (auto dir = shell.download_dir()) {
        dir = usable_download_folder(*dir, home);
        std::error_code error;
        fs::create_directories(*dir, error);  // a missing folder makes the download fail otherwise
        return *dir;
    }
    std::error_code error;
    fs::path temp = fs::temp_directory_path(error);
    return error ? fs::path("/tmp") : temp;
}

// Extensions made of two pieces that name one format: numbering goes before both.
constexpr std::array<std::string_view, 7> COMPOUND_EXTENSIONS{
    ".tar.gz", ".tar.xz", ".tar.bz2", ".tar.zst", ".tar.lz", ".tar.lzma", ".tar.z",
};

bool ends_with_ascii_case_insensitive(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size())
        return false;
    std::string_view end = text.substr(text.size() - suffix.size());
    return std::equal(end.begin(), end.end(), suffix.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

// "name.ext" → "name (n).ext"; "name.tar.gz" → "name (n).tar.gz".
fs::path numbered(const fs::path& destination, int n) {
    std::string name = destination.filename().string();
    std::size_t split = std::string::npos;
    for (std::string_view extension : COMPOUND_EXTENSIONS) {
        if (name.size() > extension.size() && ends_with_ascii_case_insensitive(name, extension)) {
            split = name.size() - extension.size();
            break;
        }
    }
    if (split == std::string::npos) {
        std::string stem = destination.stem().string();
        split = stem.size();
    }
    return destination.parent_path() /
           (name.substr(0, split) + " (" + std::to_string(n) + ")" + name.substr(split));
}

struct Reservation {
    fs::path path;
    bool reserved = false;  // the file was created here, empty, to hold the name
};

// The first of "name.ext", "name (2).ext", "name (3).ext"… that neither a file
// nor a download in progress holds, created exclusively so that nothing else
// takes it meanwhile.
std::optional<Reservation> reserve_name(AppState& state, const fs::path& wanted) {
    std::set<std::string> in_progress;
    if (auto downloads = state.downloads.lock()) {
        for (const auto& [url, name] : **downloads)
            in_progress.insert(name);
    }
    for (int n = 1; n <= MAX_NAME_ATTEMPTS; ++n) {
        fs::path candidate = n == 1 ? wanted : numbered(wanted, n);
        if (in_progress.contains(display_name(candidate)))
            continue;
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return Reservation{candidate, true};
        }
        if (errno == EEXIST)
            continue;
        // The name is free but cannot be created here (folder missing or not
        // writable): the download engine meets the same error and reports it.
        return Reservation{candidate, false};
    }
    return std::nullopt;
}

std::optional<fs::path> take_reservation(AppState& state, const std::string& url,
                                         const std::string& destination) {
    auto reservations = state.reserved_downloads.lock();
    if (!reservations)
        return std::nullopt;
    auto [first, last] = (*reservations)->equal_range(url);
    auto chosen = last;
    for (auto it = first; it != last; ++it) {
        if (it->second == destination) {
            chosen = it;
            break;
        }
    }
    if (chosen == last) {
        // The engine named another path (or none): only a single download of
        // that address can be told apart.
        if (first == last || std::next(first) != last)
            return std::nullopt;
        chosen = first;
    }
    fs::path path = chosen->second;
    (*reservations)->erase(chosen);
    return path;
}

}  // namespace

fs::path usable_download_folder(const fs::path& folder, const std::optional<fs::path>& home) {
    // A download folder set to the home folder (the way the desktop's user
    // folders are switched off) would let pages write next to the user's
    // configuration files.
    if (home && same_folder(folder, *home))
        return *home / "Downloads";
    return folder;
}

std::string on_download_requested(ShellContext& ctx, const std::string& label,
                                  const DownloadRequested& request) {
    const std::string& proposed = request.proposed_destination;
    fs::path wanted;
    if (!proposed.starts_with('/'))
        wanted = download_folder(ctx.shell) / file_name_from_url(request.url);
    else if (proposed.ends_with('/'))
        wanted = fs::path(proposed) / file_name_from_url(request.url);  // a folder, not a file
    else
        wanted = proposed;

    auto reservation = reserve_name(ctx.state, wanted);
    if (!reservation) {
        // Announced here, once: the engine may report the refused download's end too.
        if (auto refused = ctx.state.refused_downloads.lock())
            (*refused)->insert(request.url);
        page_alert(ctx.shell, label, AlertKind::Error,
                   "Le téléchargement de « " + display_name(wanted) + " » a échoué.");
        return {};
    }
    std::string name = display_name(reservation->path);
    if (auto downloads = ctx.state.downloads.lock())
        (**downloads)[request.url] = name;
    if (reservation->reserved) {
        if (auto reservations = ctx.state.reserved_downloads.lock())
            (*reservations)->emplace(request.url, reservation->path);
    }
    page_alert(ctx.shell, label, AlertKind::Info,
               "Téléchargement de « " + name + " » dans votre dossier Téléchargements…");
    return reservation->path.string();
}

void on_download_finished(ShellContext& ctx, const std::string& label,
                          const DownloadFinished& event) {
    if (!event.success) {
        if (auto refused = ctx.state.refused_downloads.lock()) {
            if (auto it = (*refused)->find(event.url); it != (*refused)->end()) {
                (*refused)->erase(it);
                return;
            }
        }
    }
    std::string name(UNKNOWN_DOWNLOAD_NAME);
    if (auto downloads = ctx.state.downloads.lock()) {
        if (auto it = (*downloads)->find(event.url); it != (*downloads)->end()) {
            name = it->second;
            (*downloads)->erase(it);
        }
    }

    auto reserved = take_reservation(ctx.state, event.url, event.destination);
    if (reserved) {
        // A failed download leaves nothing partial under the final name; one
        // saved elsewhere leaves its empty placeholder behind, which goes too.
        std::error_code error;
        bool saved_elsewhere = event.success && !event.destination.empty() &&
                               fs::path(event.destination) != *reserved &&
                               fs::is_regular_file(*reserved, error) &&
                               fs::file_size(*reserved, error) == 0;
        if (!event.success || saved_elsewhere)
            fs::remove(*reserved, error);
    }

    if (event.success)
        page_alert(ctx.shell, label, AlertKind::Success,
                   "« " + name + " » est enregistré dans Téléchargements.");
    else
        page_alert(ctx.shell, label, AlertKind::Error,
                   "Le téléchargement de « " + name + " » a échoué.");
}

std::string page_alert_script(AlertKind kind, std::string_view text) {
    std::string name = kind_name(kind);
    return "window.TAVOAlerts&&typeof TAVOAlerts." + name + "==='function'&&TAVOAlerts." + name +
           "(" + json_string(text) + ");";
}

void page_alert(WindowShell& shell, const std::string& label, AlertKind kind,
                std::string_view text) {
    shell.evaluate_script(label, page_alert_script(kind, text));
}

}  // namespace tavo
