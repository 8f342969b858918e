#pragma once

// The constants that give the application its identity. Every other module
// takes these values from here and never spells them again.

#include <array>
#include <optional>
#include <string_view>

namespace tavo {

inline constexpr std::string_view PRODUCT_NAME = "TAVO Lorvak";
inline constexpr std::string_view APP_ID = "org.tavo.lorvak.desktop";
extern const std::string_view PACKAGE_VERSION;  // from the build ("1.1.0")
inline constexpr std::string_view DISPLAY_VERSION = "1.0.0";
inline constexpr std::string_view USER_AGENT = "TAVO-Lorvak-Desktop/1.0.0";
inline constexpr std::string_view DEEP_LINK_SCHEME = "tavo-lorvak";
inline constexpr std::string_view TOOL_ID = "lorvak";
inline constexpr std::string_view START_PAGE_PATH = "/lorvak/";
inline constexpr std::string_view SIGNUP_PATH = "/inscription/?outil=lorvak";

// Reserved routes: paths on the platform's origin that never reach the server.
inline constexpr std::string_view SERVER_SETTINGS_ROUTE = "/__tavo_desktop_server_settings__";
inline constexpr std::string_view UPDATE_INSTALL_ROUTE = "/__tavo_update__/install";

// The local origin: the launcher page's embedded files are served under it.
inline constexpr std::string_view LOCAL_SCHEME = "lorvak-ui";
inline constexpr std::string_view LOCAL_HOST = "app";
inline constexpr std::string_view LOCAL_START_URL = "lorvak-ui://app/index.html";
inline constexpr std::string_view LOCAL_CSP =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src "
    "'self' 'unsafe-inline'";

// Platform values of this build (Linux).
inline constexpr std::string_view OS_NAME = "Linux";         // desktop state
inline constexpr std::string_view OS_SCRIPT_NAME = "linux";  // page-script prelude
inline constexpr std::string_view UPDATE_TARGET = "linux";
extern const std::string_view UPDATE_ARCH;  // the build's architecture, e.g. "x86_64"
inline constexpr std::string_view UPDATE_BUNDLE_TYPE = "appdir";

// The built-in public account server, fixed at build time; may be empty.
extern const std::string_view OPEN_SERVER;
// OPEN_SERVER with surrounding white space removed, or nullopt when nothing is left.
std::optional<std::string_view> open_server_trimmed();
// The updater public key of this build (base64 of a minisign public-key file).
extern const std::string_view UPDATER_PUBLIC_KEY;

struct MenuPage {
    std::string_view id;
    std::string_view label;
    std::string_view path;
    std::string_view shortcut;  // empty when the page has none
};

inline constexpr std::array<MenuPage, 5> MENU_PAGES{{
    {"home", "Lorvak émis", "/lorvak/", "CmdOrCtrl+Shift+H"},
    {"check", "Contrôler un fichier", "/lorvak/controle/", "CmdOrCtrl+Shift+K"},
    {"alerts", "Alertes d'intégrité", "/lorvak/alertes/", "CmdOrCtrl+Shift+A"},
    {"office", "Outils du bureau", "/bureau/app/", ""},
    {"files", "Mes fichiers (TAVO Cloud)", "/cloud/", ""},
}};

// Exact, case-sensitive lookup by identifier.
const MenuPage* find_menu_page(std::string_view id);

}  // namespace tavo
