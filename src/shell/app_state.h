#pragma once

// The application state shared by every window handler and command: the
// configuration directory, the settings behind their lock, the downloads in
// progress and the pop-up counter.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "platform/guarded.h"
#include "settings/settings.h"
#include "shell/media_permission.h"

namespace tavo {

struct AppState {
    AppState(std::filesystem::path config_dir, Settings settings);

    std::filesystem::path config_dir;
    SharedSettings settings;
    // Full address of each download in progress → the name shown for it.
    Guarded<std::map<std::string, std::string>> downloads;
    // Files created to hold a name for a download in progress, keyed by the
    // download's address: a failed download removes its file so nothing
    // partial stays under the final name.
    Guarded<std::multimap<std::string, std::filesystem::path>> reserved_downloads;
    // Addresses of downloads refused (and already announced as failed) when
    // they were requested: their end, if the engine reports one, says nothing.
    Guarded<std::multiset<std::string>> refused_downloads;
    // Numbers the pop-ups of the run: 1, 2, 3… never reused.
    std::atomic<uint64_t> popup_counter{0};
    // The user's answers about microphone and camera, for this run only.
    // Main thread only.
    MediaPermissions media_permissions;
};

// A copy of the settings; the defaults when the settings lock is poisoned.
Settings settings_snapshot(AppState& state);

}  // namespace tavo
