#pragma once

// Downloads from platform pages: where each file goes, what it is called,
// and the messages shown in the page when it starts and ends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"
#include "shell/context.h"

namespace tavo {

inline constexpr std::string_view DEFAULT_DOWNLOAD_NAME = "telechargement-tavo";
inline constexpr std::string_view UNKNOWN_DOWNLOAD_NAME = "le fichier";

// Chooses a destination that no file and no download in progress holds,
// reserves it, and announces the download in the page. Returns the absolute
// destination; empty (the download is refused) only when no free name exists.
std::string on_download_requested(ShellContext& ctx, const std::string& label,
                                  const DownloadRequested& request);
// Announces the outcome in the page; a failed download leaves no file behind.
void on_download_finished(ShellContext& ctx, const std::string& label,
                          const DownloadFinished& event);

// The folder downloads go to: `folder`, unless it is the home folder itself,
// then the home folder's "Downloads".
std::filesystem::path usable_download_folder(const std::filesystem::path& folder,
                                             const std::optional<std::filesystem::path>& home);

enum class AlertKind { Info, Success, Error };

// One line that calls TAVOAlerts.<kind>(text) when the page offers it.
std::string page_alert_script(AlertKind kind, std::string_view text);
void page_alert(WindowShell& shell, const std::string& label, AlertKind kind,
                std::string_view text);

}  // namespace tavo
