#pragma once

// What the web-process extension and the UI process agree on for the command
// bridge. A command message carries (name, JSON arguments, page address) as
// "(sss)"; its reply carries (ok, JSON result or error text) as "(bs)".

namespace tavo::bridge {

inline constexpr const char* COMMAND_MESSAGE = "tavo-command";
inline constexpr const char* REPLY_MESSAGE = "tavo-reply";

inline constexpr const char* UNAVAILABLE = "Commande indisponible.";
inline constexpr const char* MALFORMED_REPLY = "Réponse illisible de l’application.";
inline constexpr const char* NO_ANSWER = "Commande restée sans réponse.";

}  // namespace tavo::bridge
