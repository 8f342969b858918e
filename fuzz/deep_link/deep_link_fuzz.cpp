// Any text handed to the application as a deep link: a path comes out only
// when it is a dedicated page, and opening it can never reach a reserved
// route or another origin.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "module/identity.h"
#include "platform/url/url.h"
#include "shell/navigation.h"
#include "shell/platform_window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavo;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto path = parse_deep_link(text);
    if (!path)
        return 0;

    if (!path->starts_with('/') || path->starts_with("//") ||
        path->find('\\') != std::string::npos) {
        std::abort();
    }
    std::string_view page = *path;
    page = page.substr(0, page.find_first_of("?#"));
    if (page == "/" || !is_allowed_page(page))
        std::abort();

    // Resolved on a real server, the path stays on it and names the same page.
    static const auto server = Url::parse("https://tavo.example:8443/");
    auto resolved = Url::parse(*path, &*server);
    if (!resolved || !resolved->origin().same_origin(server->origin()))
        std::abort();
    std::string resolved_path = resolved->pathname();
    if (resolved_path != page || resolved_path == SERVER_SETTINGS_ROUTE ||
        resolved_path == UPDATE_INSTALL_ROUTE) {
        std::abort();
    }
    if (decide_navigation(server->origin(), resolved->href()) != NavigationAction::Allow)
        std::abort();
    return 0;
}
