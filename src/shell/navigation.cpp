#include "shell/navigation.h"

#include <optional>

#include "module/identity.h"
#include "platform/text.h"

namespace tavo {

namespace {

bool is_external_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

bool has_control_character(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        auto decoded = decode_utf8(text, pos);
        if (!decoded)
            return true;  // not text at all: never hand it over
        char32_t c = decoded->code_point;
        if (c < 32 || (c >= 127 && c <= 159))
            return true;
        pos += decoded->length;
    }
    return false;
}

// Scheme, host and port with the default port filled in; opaque origins never match.
bool same_origin(const Origin& window_origin, const Url& url) {
    Origin origin = url.origin();
    if (origin.opaque || window_origin.opaque)
        return false;
    return window_origin.same_origin(origin);
}

}  // namespace

bool is_allowed_page(std::string_view path) {
    if (path == "/")
        return true;
    for (std::string_view prefix : ALLOWED_PAGE_PREFIXES) {
        if (path.starts_with(prefix))
            return true;
    }
    return false;
}

NavigationAction decide_navigation(const Origin& window_origin, std::string_view address) {
    auto url = Url::parse(address);
    if (!url)
        return NavigationAction::Cancel;
    if (same_origin(window_origin, *url)) {
        std::string path = url->pathname();
        if (path == SERVER_SETTINGS_ROUTE)
            return NavigationAction::ShowServerSettings;
        if (path == UPDATE_INSTALL_ROUTE)
            return NavigationAction::InstallUpdate;
        if (!url->has_opaque_path() && is_allowed_page(path))
            return NavigationAction::Allow;
        return NavigationAction::OpenExternal;
    }
    if (url->scheme() == "about")
        return url->href() == "about:blank" ? NavigationAction::Allow : NavigationAction::Cancel;
    if (url->scheme() == "data")
        return NavigationAction::Cancel;
    return NavigationAction::OpenExternal;
}

NewWindowAction decide_new_window(const Origin& window_origin, std::string_view address) {
    auto url = Url::parse(address);
    if (url && same_origin(window_origin, *url) && !url->has_opaque_path() &&
        is_allowed_page(url->pathname())) {
        return NewWindowAction::OpenPopup;
    }
    return NewWindowAction::OpenExternal;
}

void open_external(WindowShell& shell, std::string_view address) {
    auto url = Url::parse(address);
    if (!url)
        return;
    std::string href = url->href();
    if (href == OTHER_MICROPHONE_SETTINGS_LINK)
        return;
    if (href == MICROPHONE_SETTINGS_LINK) {
        shell.open_microphone_settings();
        return;
    }
    if (!is_external_scheme(url->scheme()))
        return;
    if (has_control_character(href))
        return;
    // The address travels as one argument to the desktop's handler, never
    // through a command line.
    shell.launch_uri(href);
}

}  // namespace tavo
