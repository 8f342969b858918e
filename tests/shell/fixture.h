#pragma once

// A platform-window context over the recording shell, with a fresh
// configuration directory and download folder under a temporary directory.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "attention/attention.h"
#include "platform/recording_shell.h"
#include "platform/tasks.h"
#include "settings/settings.h"
#include "shell/app_state.h"
#include "shell/context.h"

namespace tavo::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tavo-shell-XXXXXX").string();
        if (char* made = ::mkdtemp(pattern.data()))
            m_path = made;
    }
    ~TempDir() {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline constexpr const char* SERVER = "https://tavo.example/";
inline constexpr const char* OTHER_SERVER = "https://autre.example/";

// One saved server, active; another one behind it.
inline Settings settings_with_server() {
    Settings settings;
    settings.active = SERVER;
    settings.servers = {ServerProfile{SERVER, "tavo.example", 0, 0, 0},
                        ServerProfile{OTHER_SERVER, "autre.example", 0, 0, 0}};
    return settings;
}

struct ShellFixture {
    explicit ShellFixture(Settings settings = settings_with_server())
        : state(dir.path() / "config", std::move(settings)),
          pool(2),
          ctx{shell, state, pool, attention, {}} {
        shell.set_download_dir(dir.path() / "Downloads");
    }
    ~ShellFixture() { pool.wait_idle(); }

    // Runs the pop-up tasks, then the window creations they hand to the main thread.
    void settle() {
        pool.wait_idle();
        shell.run_pending();
    }

    void add_local_screen() {
        WindowBuilder local;
        local.label = "settings";
        local.url = "lorvak-ui://app/index.html";
        (void)shell.create_window(std::move(local));
    }

    TempDir dir;
    RecordingShell shell;
    AppState state;
    TaskPool pool;
    Attention attention;
    ShellContext ctx;
};

}  // namespace tavo::testing
