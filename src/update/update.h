#pragma once

// Self-updates: when to ask the update server, how offers and failures are
// announced (one in-page banner), and installing the offer the user accepted.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "module/identity.h"
#include "platform/guarded.h"
#include "platform/shell.h"
#include "platform/tasks.h"
#include "settings/settings.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/updater.h"

namespace tavo {

inline constexpr std::string_view UPDATE_BANNER_ID = "tavo-update-banner";
inline constexpr std::string_view UPDATE_ACCEPT_LABEL = "Mettre à jour";
inline constexpr std::string_view MSG_UPDATE_NO_SERVER =
    "Aucun serveur de mises à jour n'est connu de cette application. Connectez-vous à un serveur "
    "TAVO en https (menu de l'application), puis recommencez.";
inline constexpr std::string_view MSG_UPDATE_INSTALLING =
    "Téléchargement et vérification en cours… L'application redémarrera toute seule.";

// The update offer slot: at most one offer, swapped in and out under its lock.
class Pending {
public:
    // Stores `offer`, dropping any previous one; false when the slot is unavailable.
    bool store(UpdateOffer offer);
    // Takes the offer out, leaving the slot empty.
    std::optional<UpdateOffer> take();
    void poison() { m_slot.poison(); }

private:
    Guarded<std::optional<UpdateOffer>> m_slot;
};

enum class CheckMode { Silent, Interactive };

struct UpdaterConfig {
    std::string public_key = std::string(UPDATER_PUBLIC_KEY);
    std::string current_version = std::string(PACKAGE_VERSION);
    // The running executable, resolved once at start (running_executable()).
    std::filesystem::path executable;
    // Test seams, never set by the application: extra trust anchors (PEM), an
    // update server used instead of the chosen one, the temporary folder, and
    // the installation's swap method and fault injection.
    std::string extra_ca_file;
    std::optional<std::string> server_override;
    std::filesystem::path temp_dir;
    std::filesystem::path download_dir;  // empty: the user's cache folder
    std::uint64_t max_package_bytes = MAX_PACKAGE_BYTES;
    SwapMethod swap = SwapMethod::Automatic;
    InstallProbe install_probe;
    // The privilege prompt for the system package tool ("deb" bundle type).
    std::vector<std::string> elevation = InstallOptions{}.elevation;
};

// The configuration of this build and process: its public key, its version
// and the running executable, resolved now (call it at start, before an update
// can replace the file). An unresolvable executable stays empty; installing
// then fails with a description.
UpdaterConfig this_process_updater_config();

// What the update flow needs from the application. It must outlive every task
// it posts to `pool`.
struct UpdateContext {
    WindowShell& shell;
    TaskPool& pool;
    std::function<Settings()> settings_snapshot;
    Pending& pending;
    UpdaterConfig config;
};

// Starts one check on the worker pool and returns at once. A silent check
// announces only an available update; an interactive one announces every outcome.
void check_for_update(const UpdateContext& context, CheckMode mode);

// Starts installing the pending offer on the worker pool and returns at once;
// on success the application restarts through the window shell.
void install_pending_update(const UpdateContext& context);

// Shows the banner in the first focused window, else the first visible one.
// Main thread only.
void show_update_banner(WindowShell& shell, const std::string& title, const std::string& text,
                        const std::optional<std::string>& accept);

// The pieces the flow is made of.
struct Banner {
    std::string title;
    std::string text;
    std::optional<std::string> accept;
};

// The update endpoint (placeholders still in it) for the built-in public
// server when there is one, else for the active server; nullopt when neither
// gives an https address.
std::optional<std::string> update_endpoint(std::optional<std::string_view> open_server,
                                           std::string_view active_address);

std::string update_banner_script(const std::string& title, const std::string& text,
                                 const std::optional<std::string>& accept);
Banner update_available_banner(const UpdateOffer& offer);
Banner install_failed_banner(const InstallError& error);

}  // namespace tavo
