// A random window origin (first line) and address (the rest): a window only
// ever keeps about:blank or dedicated pages of its own origin, reserved
// routes fire only on that origin, and the desktop receives only the four
// schemes (or the microphone settings request).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "module/identity.h"
#include "platform/recording_shell.h"
#include "platform/url/url.h"
#include "shell/navigation.h"

namespace {

// True only when both origins are real (not opaque) and equal, and the URL has a hierarchical
// path; a same-origin check alone would also pass addresses with an opaque path.
bool same_origin_page(const tavo::Origin& window, const tavo::Url& url) {
    tavo::Origin origin = url.origin();
    return !window.opaque && !origin.opaque && window.same_origin(origin) && !url.has_opaque_path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavo;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Everything before the first newline is the window's origin; with no newline the whole input
    // is the origin text and the address is empty.
    auto newline = input.find('\n');
    std::string_view origin_text = input.substr(0, newline);
    std::string_view address =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    auto window_url = Url::parse(origin_text);
    // An unparsable first line gives an opaque origin, which same_origin_page always rejects, so
    // every page check below fails for such a window.
    Origin window = window_url ? window_url->origin() : Origin::opaque_origin();
    auto url = Url::parse(address);

    // The decision is made on the raw address text, so an Allow for text this harness cannot parse
    // is itself a broken property.
    switch (decide_navigation(window, address)) {
        case NavigationAction::Allow:
            if (!url)
                std::abort();
            if (url->href() != "about:blank" &&
                !(same_origin_page(window, *url) && is_allowed_page(url->pathname()))) {
                std::abort();
            }
            break;
        case NavigationAction::ShowServerSettings:
            if (!url || !same_origin_page(window, *url) || url->pathname() != SERVER_SETTINGS_ROUTE)
                std::abort();
            break;
        case NavigationAction::InstallUpdate:
            if (!url || !same_origin_page(window, *url) || url->pathname() != UPDATE_INSTALL_ROUTE)
                std::abort();
            break;
        // These two impose nothing here; what reaches the desktop is checked below through
        // open_external.
        case NavigationAction::Cancel:
        case NavigationAction::OpenExternal:
            break;
    }

    if (decide_new_window(window, address) == NewWindowAction::OpenPopup) {
        if (!url || !same_origin_page(window, *url) || !is_allowed_page(url->pathname()))
            std::abort();
    }

    // The recording shell only records launch requests, so every URI handed to the desktop can be
    // inspected.
    RecordingShell shell;
    open_external(shell, address);
    for (const std::string& launched : shell.launched_uris()) {
        auto parsed = Url::parse(launched);
        if (!parsed)
            std::abort();
        std::string_view scheme = parsed->scheme();
        if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel")
            std::abort();
        // Control bytes and DEL in a launched URI break the property, even inside a parsable URL.
        for (unsigned char c : launched) {
            if (c < 32 || c == 127)
                std::abort();
        }
    }
    // One address leads to at most one desktop action: either one launched URI or the microphone
    // settings, never both or two.
    if (shell.launched_uris().size() + shell.microphone_settings_opened() > 1)
        std::abort();
    return 0;
}
