#pragma once

// Server addresses: every address that enters the application goes through
// validate_address, which either rejects it with a French message for the
// user or reduces it to the server's HTTPS origin followed by "/".

#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/url/url.h"

namespace tavo {

inline constexpr std::string_view MSG_ADDRESS_EMPTY =
    "Indiquez l’adresse Web de votre institution.";
inline constexpr std::string_view MSG_ADDRESS_INVALID = "Adresse de serveur invalide.";
inline constexpr std::string_view MSG_ADDRESS_NOT_HTTPS =
    "Utilisez une adresse HTTPS sans identifiant, paramètre ni fragment.";
inline constexpr std::string_view MSG_NO_SERVER = "Aucun serveur n’est encore configuré.";

// A normalised address (its href is the server's identity everywhere), or a message.
Result<Url> validate_address(std::string_view text);
// As validate_address, but an empty text means that no server is configured yet.
Result<Url> require_address(std::string_view text);
// Host, or host + ":" + port when the address names a port; the href when there is no host.
std::string derive_label(const Url& address);
// True when validate_address accepts `text` and gives back exactly `text`.
bool is_canonical_address(std::string_view text);

}  // namespace tavo
