#include "settings/settings.h"
#include "settings/settings_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/json/strict_json.h"
#include "platform/text.h"
#include "settings/address.h"
#include "settings/settings_testing.h"

namespace tavo {
namespace {

using Json = nlohmann::ordered_json;

constexpr double MIN_ZOOM = 0.5;
constexpr double MAX_ZOOM = 2.0;
constexpr double MIN_WIDTH = 860;
constexpr double MAX_WIDTH = 7680;
constexpr double MIN_HEIGHT = 640;
constexpr double MAX_HEIGHT = 4320;

// ---- Reading the file format -------------------------------------------

enum class Presence { Optional, Required };

bool read_value(const Json& value, std::string& out) {
    if (!value.is_string())
        return false;
    out = value.get_ref<const std::string&>();
    return true;
}

bool read_value(const Json& value, bool& out) {
    if (!value.is_boolean())
        return false;
    out = value.get<bool>();
    return true;
}

// Integers must be written as non-negative integers: "-0", "1.0" and "1e3"
// are of the wrong type, as is anything beyond the field's width.
bool read_value(const Json& value, uint64_t& out) {
    if (!value.is_number_unsigned())
        return false;
    out = value.get<uint64_t>();
    return true;
}

bool read_value(const Json& value, uint32_t& out) {
    uint64_t wide = 0;
    if (!read_value(value, wide) || wide > std::numeric_limits<uint32_t>::max())
        return false;
    out = static_cast<uint32_t>(wide);
    return true;
}

// Floating-point fields also take integers. The parser already refuses
// numbers too large to be finite.
bool read_value(const Json& value, double& out) {
    if (!value.is_number())
        return false;
    out = value.get<double>();
    return std::isfinite(out);
}

// Leaves `out` unchanged when the key is absent.
template <typename T>
bool read_member(const Json& object, const char* key, T& out, Presence presence) {
    const auto found = object.find(key);
    if (found == object.end())
        return presence == Presence::Optional;
    return read_value(*found, out);
}

std::optional<ServerProfile> read_profile(const Json& object) {
    ServerProfile profile;
    if (object.is_object() && read_member(object, "url", profile.url, Presence::Required) &&
        read_member(object, "label", profile.label, Presence::Optional) &&
        read_member(object, "last_ok", profile.last_ok, Presence::Optional) &&
        read_member(object, "last_latency_ms", profile.last_latency_ms, Presence::Optional) &&
        read_member(object, "last_opened", profile.last_opened, Presence::Optional))
        return profile;
    return std::nullopt;
}

std::optional<WindowState> read_window(const Json& object) {
    WindowState window;
    if (object.is_object() && read_member(object, "width", window.width, Presence::Required) &&
        read_member(object, "height", window.height, Presence::Required) &&
        read_member(object, "maximized", window.maximized, Presence::Optional) &&
        read_member(object, "zoom", window.zoom, Presence::Optional))
        return window;
    return std::nullopt;
}

std::optional<Settings> read_settings(const Json& root) {
    Settings settings;
    if (!root.is_object() || !read_member(root, "version", settings.version, Presence::Optional) ||
        !read_member(root, "active", settings.active, Presence::Optional) ||
        !read_member(root, "auto_open", settings.auto_open, Presence::Optional))
        return std::nullopt;
    if (const auto servers = root.find("servers"); servers != root.end()) {
        if (!servers->is_array())
            return std::nullopt;
        for (const auto& element : *servers) {
            auto profile = read_profile(element);
            if (!profile)
                return std::nullopt;
            settings.servers.push_back(std::move(*profile));
        }
    }
    if (const auto window = root.find("window"); window != root.end()) {
        auto state = read_window(*window);
        if (!state)
            return std::nullopt;
        settings.window = *state;
    }
    return settings;
}

// ---- Writing the file format -------------------------------------------

Json window_json(const WindowState& window) {
    Json object = Json::object();
    object["width"] = window.width;
    object["height"] = window.height;
    object["maximized"] = window.maximized;
    object["zoom"] = window.zoom;
    return object;
}

// ---- Files -----------------------------------------------------------------

settings_testing::FaultHook& fault_hook() {
    static settings_testing::FaultHook hook;
    return hook;
}

// 0 to let the system call run, else the errno value it should fail with.
int injected_error(settings_testing::SaveStep step, std::size_t& size) {
    const auto& hook = fault_hook();
    return hook ? hook(step, size) : 0;
}

int injected_error(settings_testing::SaveStep step) {
    std::size_t unused = 0;
    return injected_error(step, unused);
}

// Only regular files are read: a pipe or a device in their place must not
// block or flood the start-up.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    std::optional<std::string> bytes;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        bytes.emplace();
        char buffer[16384];
        for (;;) {
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0) {
                bytes.reset();
                break;
            }
            if (count == 0)
                break;
            bytes->append(buffer, static_cast<std::size_t>(count));
        }
    }
    ::close(fd);
    return bytes;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto bytes = read_regular_file(path);
    if (bytes && !is_valid_utf8(*bytes))
        return std::nullopt;
    return bytes;
}

bool write_all(int fd, std::string_view bytes) {
    using settings_testing::SaveStep;
    while (!bytes.empty()) {
        std::size_t size = bytes.size();
        ssize_t written = -1;
        if (const int error = injected_error(SaveStep::Write, size))
            errno = error;
        else
            written = ::write(fd, bytes.data(), std::min(size, bytes.size()));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool sync_descriptor(int fd, settings_testing::SaveStep step) {
    for (;;) {
        int result = -1;
        if (const int error = injected_error(step))
            errno = error;
        else
            result = ::fsync(fd);
        if (result == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// Writes, flushes and closes the temporary file.
bool write_temporary(const std::filesystem::path& path, std::string_view bytes) {
    using settings_testing::SaveStep;
    int fd = -1;
    if (const int error = injected_error(SaveStep::OpenTemporary))
        errno = error;
    else
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    const bool written = write_all(fd, bytes) && sync_descriptor(fd, SaveStep::SyncFile);
    const int close_error = injected_error(SaveStep::Close);
    // Linux releases the descriptor even when close reports EINTR; only a real
    // error (a delayed write failing) counts.
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    return written && closed && close_error == 0;
}

// Makes the rename itself durable. A file system that cannot flush a
// directory (EINVAL) does not make the save fail, nor does a directory that
// cannot be opened for reading: the new file is in place either way.
bool sync_directory(const std::filesystem::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true;
    const bool synced = sync_descriptor(fd, settings_testing::SaveStep::SyncDirectory);
    const int error = errno;
    ::close(fd);
    return synced || error == EINVAL;
}

bool rename_onto(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (const int error = injected_error(settings_testing::SaveStep::Rename)) {
        errno = error;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

void import_legacy_address(const std::filesystem::path& config_dir,
                           const std::optional<std::string>& env_app_url, Settings& settings) {
    auto text = read_utf8_file(config_dir / LEGACY_SERVER_FILE);
    if (!text)
        text = env_app_url;
    if (!text)
        return;
    auto address = validate_address(*text);
    if (!address)
        return;
    ServerProfile profile;
    profile.url = address->href();
    profile.label = derive_label(*address);
    settings.active = profile.url;
    settings.servers.push_back(std::move(profile));
}

}  // namespace

Json profile_json(const ServerProfile& profile) {
    Json object = Json::object();
    object["url"] = profile.url;
    object["label"] = profile.label;
    object["last_ok"] = profile.last_ok;
    object["last_latency_ms"] = profile.last_latency_ms;
    object["last_opened"] = profile.last_opened;
    return object;
}

namespace settings_testing {

void set_fault_hook(FaultHook hook) {
    fault_hook() = std::move(hook);
}

}  // namespace settings_testing

Result<std::string> serialize_settings(const Settings& settings) {
    const WindowState& window = settings.window;
    // nlohmann would write null, and such a file never loads again.
    if (!std::isfinite(window.width) || !std::isfinite(window.height) ||
        !std::isfinite(window.zoom))
        return fail(std::string(MSG_NOT_SERIALIZABLE));

    Json root = Json::object();
    root["version"] = settings.version;
    root["active"] = settings.active;
    root["auto_open"] = settings.auto_open;
    root["servers"] = Json::array();
    for (const auto& profile : settings.servers)
        root["servers"].push_back(profile_json(profile));
    root["window"] = window_json(window);
    // NOTE: nlohmann's Grisu2 occasionally gives 17 significant digits where 16
    // would do; the number still reads back to the same value.
    try {
        return root.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return fail(std::string(MSG_NOT_SERIALIZABLE));  // text that is not UTF-8
    }
}

std::optional<Settings> parse_settings(std::string_view text) {
    const auto root = parse_strict_json(text);
    if (!root)
        return std::nullopt;
    return read_settings(*root);
}

Settings load_settings(const std::filesystem::path& config_dir,
                       std::optional<std::string> env_app_url) {
    Settings settings;
    if (const auto text = read_utf8_file(config_dir / SETTINGS_FILE)) {
        if (auto parsed = parse_settings(*text))
            settings = std::move(*parsed);
    }

    std::erase_if(settings.servers,
                  [](const ServerProfile& profile) { return !is_canonical_address(profile.url); });

    WindowState& window = settings.window;
    window.zoom = std::clamp(window.zoom, MIN_ZOOM, MAX_ZOOM);
    window.width = std::clamp(window.width, MIN_WIDTH, MAX_WIDTH);
    window.height = std::clamp(window.height, MIN_HEIGHT, MAX_HEIGHT);

    if (settings.servers.empty())
        import_legacy_address(config_dir, env_app_url, settings);

    if (settings.servers.empty()) {
        settings.active.clear();
    } else if (std::none_of(settings.servers.begin(), settings.servers.end(),
                            [&](const ServerProfile& p) { return p.url == settings.active; })) {
        settings.active = settings.servers.front().url;
    }

    settings.version = 1;
    return settings;
}

Settings load_settings(const std::filesystem::path& config_dir) {
    std::optional<std::string> env_app_url;
    if (const char* value = std::getenv(std::string(LEGACY_SERVER_ENV).c_str());
        value && is_valid_utf8(value))
        env_app_url = value;
    return load_settings(config_dir, std::move(env_app_url));
}

Result<void> save_settings(const std::filesystem::path& config_dir, const Settings& settings) {
    std::error_code error;
    std::filesystem::create_directories(config_dir, error);  // 0777 before the mask
    if (error || !std::filesystem::is_directory(config_dir, error))
        return fail(std::string(MSG_CONFIG_DIR_UNAVAILABLE));

    auto text = serialize_settings(settings);
    if (!text)
        return fail(text.error());

    // The temporary file is flushed before it replaces the old one, and the
    // directory after, so that a crash or power cut leaves either the previous
    // record or the new one, never a torn or empty file.
    const auto temporary = config_dir / SETTINGS_TMP_FILE;
    if (!write_temporary(temporary, *text)) {
        ::unlink(temporary.c_str());
        return fail(std::string(MSG_NOT_SAVED));
    }
    if (!rename_onto(temporary, config_dir / SETTINGS_FILE))
        return fail(std::string(MSG_NOT_SAVED));
    if (!sync_directory(config_dir))
        return fail(std::string(MSG_NOT_SAVED));
    return {};
}

uint64_t now_unix_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

SharedSettings::SharedSettings(std::filesystem::path config_dir, Settings initial)
    : m_config_dir(std::move(config_dir)), m_record(std::move(initial)) {}

Settings SharedSettings::snapshot() {
    auto lock = m_record.lock();
    return lock ? **lock : Settings{};
}

Result<Settings> SharedSettings::modify(const std::function<Result<void>(Settings&)>& edit) {
    auto lock = m_record.lock();
    if (!lock)
        return fail(std::string(MSG_SETTINGS_UNAVAILABLE));
    // The edit works on a copy so that an edit that fails half-way changes nothing.
    Settings changed = **lock;
    if (auto edited = edit(changed); !edited)
        return fail(edited.error());
    **lock = std::move(changed);
    // Saved under the lock so two saves never interleave; after a failed save
    // the change stays in memory.
    if (auto saved = save_settings(m_config_dir, **lock); !saved)
        return fail(saved.error());
    return **lock;
}

}  // namespace tavo
