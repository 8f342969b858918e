#pragma once

// The settings record, its file desktop-settings.json in the configuration
// directory, and SharedSettings, the in-memory record behind its lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guarded.h"
#include "platform/result.h"

namespace tavo {

inline constexpr std::string_view SETTINGS_FILE = "desktop-settings.json";
inline constexpr std::string_view SETTINGS_TMP_FILE = "desktop-settings.json.tmp";
inline constexpr std::string_view LEGACY_SERVER_FILE = "server-url.txt";
inline constexpr std::string_view LEGACY_SERVER_ENV = "TAVO_APP_URL";

inline constexpr std::string_view MSG_SETTINGS_UNAVAILABLE = "Réglages indisponibles.";
inline constexpr std::string_view MSG_CONFIG_DIR_UNAVAILABLE =
    "Répertoire de configuration indisponible.";
inline constexpr std::string_view MSG_NOT_SERIALIZABLE = "Réglages non sérialisables.";
inline constexpr std::string_view MSG_NOT_SAVED = "Configuration non enregistrable.";

struct ServerProfile {
    std::string url;
    std::string label;
    uint64_t last_ok = 0;
    uint64_t last_latency_ms = 0;
    uint64_t last_opened = 0;
    friend bool operator==(const ServerProfile&, const ServerProfile&) = default;
};

struct WindowState {
    double width = 1440;
    double height = 920;
    bool maximized = false;
    double zoom = 1.0;
    friend bool operator==(const WindowState&, const WindowState&) = default;
};

struct Settings {
    uint32_t version = 1;
    std::string active;
    bool auto_open = true;
    std::vector<ServerProfile> servers;
    WindowState window;
    friend bool operator==(const Settings&, const Settings&) = default;
};

// The file format: serialise (fails on a non-finite number) and parse (nullopt
// for any invalid file). Parsing does no clean-up; load_settings does.
Result<std::string> serialize_settings(const Settings& settings);
std::optional<Settings> parse_settings(std::string_view text);

// Reads the settings of `config_dir`, with defaults, clean-up, clamping and the
// legacy import. Never fails and never writes. `env_app_url` stands for the
// TAVO_APP_URL environment variable (nullopt when unset or not valid Unicode).
Settings load_settings(const std::filesystem::path& config_dir,
                       std::optional<std::string> env_app_url);
// The same, reading TAVO_APP_URL from the environment.
Settings load_settings(const std::filesystem::path& config_dir);

// Writes the record through desktop-settings.json.tmp and a rename, flushing
// the file and the directory so a power cut never leaves a torn file.
Result<void> save_settings(const std::filesystem::path& config_dir, const Settings& settings);

// Whole seconds since the Unix epoch, 0 when the clock reads earlier.
uint64_t now_unix_seconds();

// The application's record, behind its poisonable lock.
class SharedSettings {
public:
    SharedSettings(std::filesystem::path config_dir, Settings initial);

    // A copy of the record; the default record when the lock is poisoned.
    Settings snapshot();
    // The modifying pattern: take the lock ("Réglages indisponibles." when it is
    // poisoned), run `edit` on the record, and when it succeeds save while still
    // holding the lock. Returns the record as saved, or the first failure; after
    // a failed save the change stays in memory.
    Result<Settings> modify(const std::function<Result<void>(Settings&)>& edit);

    const std::filesystem::path& config_dir() const { return m_config_dir; }
    void poison() { m_record.poison(); }  // marks the lock as a failed holder would
    // The application is ending: waits for a save in progress, then refuses
    // every later change like a poisoned lock, so nothing is written once
    // another instance may own the file.
    void close();

private:
    std::filesystem::path m_config_dir;
    Guarded<Settings> m_record;
    std::atomic<bool> m_closed{false};
};

}  // namespace tavo
