#pragma once

// The command handler of the launcher page: the commands it may send through
// the command bridge, the guard that reserves them to the local screen, and
// the two JSON objects it receives (desktop state, module info).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/startup_probe.h"
#include "module/identity.h"
#include "platform/shell.h"
#include "platform/url/url.h"
#include "probe/probe.h"
#include "settings/settings.h"

namespace tavo {

struct ShellContext;

inline constexpr std::string_view MSG_LOCAL_WINDOW_UNAVAILABLE = "Fenêtre locale indisponible.";
inline constexpr std::string_view MSG_LOCAL_ONLY = "Commande réservée aux réglages locaux.";
inline constexpr std::string_view MSG_UNKNOWN_SERVER = "Serveur inconnu sur ce poste.";
inline constexpr std::string_view MSG_UNKNOWN_DESTINATION = "Destination inconnue.";
inline constexpr std::string_view MSG_NO_SIGNUP = "Inscription non proposée par cette application.";

inline constexpr std::size_t MAX_SERVER_PROFILES = 12;
inline constexpr std::size_t MAX_LABEL_LENGTH = 60;

struct CommandOptions {
    // The built-in public account server; blank means none is offered.
    std::string open_server{OPEN_SERVER};
    ProbeOptions probe;
    // The probe of the active server started with the application; the
    // first check of that server may take its answer. May be null.
    std::shared_ptr<StartupProbe> startup_probe;
};

// Answers one command of a page: at once for the settings commands, from the
// worker pool for the probe commands. Main thread only.
void handle_command(ShellContext& context, const CommandOptions& options, const CommandCall& call,
                    CommandReply reply);

// Starts the probe of the active server, if there is one, on the worker pool;
// the launcher page's first check of it may take its answer.
void start_startup_probe(ShellContext& context, const CommandOptions& options);

// The guard: the calling window must be the local screen showing a page of the local origin.
// True for the launcher's own pages: the embedded files under the local origin.
bool is_local_page(const Url& url);

Result<void> check_local_window(const CommandCall& call);

// Compact JSON, keys in the order the launcher page reads them.
std::string desktop_state_json(const Settings& settings, bool platform_open);
std::string module_info_json(std::string_view open_server);

}  // namespace tavo
