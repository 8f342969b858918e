/*
 * Binds the identity strings supplied by the build and offers two lookups over the constants. The
 * built-in server is trimmed of white space, and a menu page is found by linear search of
 * MENU_PAGES.
 */
#include "module/identity.h"

#include "module/build_config.h"
#include "platform/text.h"

namespace tavo {

const std::string_view PACKAGE_VERSION = TAVO_BUILD_PACKAGE_VERSION;
const std::string_view UPDATE_ARCH = TAVO_BUILD_ARCH;
const std::string_view OPEN_SERVER = TAVO_BUILD_OPEN_SERVER;
const std::string_view UPDATER_PUBLIC_KEY = TAVO_BUILD_UPDATER_PUBKEY;

std::optional<std::string_view> open_server_trimmed() {
    std::string_view text = trim_white_space(OPEN_SERVER);
    // A server made only of white space counts as absent.
    if (text.empty())
        return std::nullopt;
    return text;
}

const MenuPage* find_menu_page(std::string_view id) {
    for (const auto& page : MENU_PAGES) {
        if (page.id == id)
            return &page;
    }
    return nullptr;
}

}  // namespace tavo
