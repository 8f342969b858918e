#pragma once

// The server probe: one discovery request ("mobile/setup/" on the server
// address), timed and condensed into a Diagnostic. A probe never fails as an
// operation; every outcome, a machine without a usable HTTP client included,
// is a Diagnostic.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url/url.h"

namespace tavo {

inline constexpr std::string_view MSG_PROBE_UNAVAILABLE = "Test réseau indisponible sur ce poste.";
inline constexpr std::string_view MSG_PROBE_BAD_ADDRESS = "Adresse invalide.";
inline constexpr std::string_view MSG_PROBE_TIMED_OUT =
    "Le serveur n’a pas répondu à temps. Vérifiez votre connexion Internet.";
inline constexpr std::string_view MSG_PROBE_UNREACHABLE =
    "Serveur injoignable. Vérifiez l’adresse et votre connexion Internet.";
inline constexpr std::string_view MSG_PROBE_TLS_FAILED =
    "Échec de la connexion sécurisée au serveur.";
inline constexpr std::string_view MSG_PROBE_NO_DISCOVERY =
    "Ce serveur répond mais ne fournit pas la découverte TAVO. Vérifiez l’adresse.";
inline constexpr std::string_view MSG_PROBE_NOT_TAVO = "Ce serveur n’est pas un Web TAVO.";
inline constexpr std::string_view MSG_PROBE_BACKEND_DOWN =
    "Le Web TAVO répond, mais son service de données (Backend) est indisponible. Réessayez plus "
    "tard ou travaillez hors connexion.";
// "{}" stands for the latency in milliseconds.
inline constexpr std::string_view MSG_PROBE_VERIFIED = "Connexion vérifiée en {} ms.";
inline constexpr std::string_view MSG_PROBE_VERIFIED_SLOW =
    "Connexion vérifiée, mais lente ({} ms).";

// Resolved against the server address to form the discovery address.
inline constexpr std::string_view DISCOVERY_PATH = "mobile/setup/";
// A latency above this is slow; exactly this is not.
inline constexpr std::uint64_t SLOW_LATENCY_MS = 2500;
// A discovery document is a few hundred bytes; a longer body is not read
// further and counts as unreadable.
inline constexpr std::size_t MAX_DISCOVERY_BODY_BYTES = std::size_t{1024} * 1024;

struct Diagnostic {
    std::string url;  // the server address as given, never the discovery address
    bool address_ok = false;
    bool web_ok = false;
    bool backend_ok = false;
    std::uint64_t latency_ms = 0;
    std::string message;

    // All flags false, latency 0.
    static Diagnostic failure(std::string url, std::string message);
    // {"url":…,"address_ok":…,"web_ok":…,"backend_ok":…,"latency_ms":…,"message":…}, compact.
    std::string to_json() const;

    friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

struct ProbeOptions {
    // Test seam: a PEM file of extra trust anchors, added to the system store.
    std::string extra_ca_file;
    // The proxy URI, or "direct://"; unset follows the system, as the
    // application always does.
    std::optional<std::string> proxy = std::nullopt;
};

// Probes a normalised server address (validate_address) within `limit`
// overall. Synchronous: callers run it on the worker pool.
Diagnostic probe_address(const Url& address, std::chrono::seconds limit,
                         const ProbeOptions& options = {});
Diagnostic probe_address(const Url& address, std::chrono::milliseconds limit,
                         const ProbeOptions& options = {});

// How a server's answer to the discovery request classifies: `body` is
// nullopt when it could not be read in full, `latency_ms` the time to the
// response head. The result always has address_ok true.
Diagnostic classify_discovery(std::string url, long status, std::optional<std::string_view> body,
                              std::uint64_t latency_ms);

}  // namespace tavo
