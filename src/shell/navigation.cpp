/*
 * Turns a window origin and an address into a navigation or new-window decision, and hands
 * permitted addresses to the desktop. The string overload of decide_navigation classifies the
 * address alone; the request overload adds the frame, redirect and gesture rules and consults
 * may_open_external, which spends from an ExternalOpenBudget the caller keeps per window.
 * open_external is the last gate before launch_uri, filtering the scheme and the characters of the
 * serialised address.
 */
#include "shell/navigation.h"

#include <optional>

#include "module/identity.h"
#include "platform/text.h"

namespace tavo {

namespace {

// Only these schemes reach the desktop handler; any other is dropped, apart from the two
// microphone links handled earlier.
bool is_external_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

// Walks the text by code point: C0 controls, DEL and the C1 range 128–159 all count, and so does
// any sequence that is not valid UTF-8.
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
    // The root is allowed alone; every prefix ends with a slash, so "/lorvak" is refused while
    // "/lorvak/x" passes.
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
    // Same-origin addresses are sorted by path: reserved routes first, then the allowed pages; any
    // other path on the server, or an opaque path, goes to the desktop.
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
    // On other origins only the exact "about:blank" stays; other about: and every data: address is
    // cancelled, everything else is offered to the desktop.
    if (url->scheme() == "about")
        return url->href() == "about:blank" ? NavigationAction::Allow : NavigationAction::Cancel;
    if (url->scheme() == "data")
        return NavigationAction::Cancel;
    return NavigationAction::OpenExternal;
}

bool ExternalOpenBudget::take(Clock::time_point now) {
    // Drops timestamps at least PERIOD old, so the deque holds only the openings of the last ten
    // seconds. Example: openings at 0, 2 and 4 s refuse one at 9 s and accept one at 10 s, when
    // the first has expired.
    while (!m_taken.empty() && now - m_taken.front() >= PERIOD)
        m_taken.pop_front();
    if (m_taken.size() >= LIMIT)
        return false;
    m_taken.push_back(now);
    return true;
}

bool may_open_external(const Origin& window_origin, const NavigationRequest& request,
                       ExternalOpenBudget& budget, ExternalOpenBudget::Clock::time_point now) {
    // The user chose the address only when no server redirect replaced it.
    if (request.user_gesture && !request.redirect && request.frame != Frame::Sub)
        return true;
    // A sub-frame without a gesture may spend the budget only on its own origin's addresses; a
    // foreign address is refused outright.
    if (request.frame == Frame::Sub && !request.user_gesture) {
        auto url = Url::parse(request.url);
        if (!url || !same_origin(window_origin, *url))
            return false;
    }
    // Everything else reaching here spends the budget: a redirect, a gesture in a sub-frame, or no
    // gesture in a frame not marked Sub.
    return budget.take(now);
}

NavigationAction decide_navigation(const Origin& window_origin, const NavigationRequest& request,
                                   ExternalOpenBudget& budget,
                                   ExternalOpenBudget::Clock::time_point now) {
    // A srcdoc frame has its parent's origin, exactly as "about:blank" does.
    if (request.url == "about:srcdoc")
        return request.frame == Frame::Main ? NavigationAction::Cancel : NavigationAction::Allow;
    NavigationAction action = decide_navigation(window_origin, request.url);
    switch (action) {
        case NavigationAction::ShowServerSettings:
        case NavigationAction::InstallUpdate:
            // A redirect (server or refresh) or a frame never reaches a
            // reserved route; installing also needs the user's own click.
            if (request.frame == Frame::Sub || request.redirect)
                return NavigationAction::Cancel;
            // Sub-frames and redirects were turned away just above, so this only adds the gesture
            // rule for installing.
            if (action == NavigationAction::InstallUpdate && !request.user_gesture)
                return NavigationAction::Cancel;
            return action;
        case NavigationAction::OpenExternal:
            return may_open_external(window_origin, request, budget, now)
                       ? action
                       : NavigationAction::Cancel;
        case NavigationAction::Allow:
        case NavigationAction::Cancel:
            break;
    }
    // Allow and Cancel pass through unchanged.
    return action;
}

NewWindowAction decide_new_window(const Origin& window_origin, std::string_view address) {
    auto url = Url::parse(address);
    // A new window on an allowed page of the same origin becomes a pop-up; anything else,
    // unparsable addresses included, goes the external way, where open_external drops what it
    // cannot parse.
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
    // This link is dropped rather than launched.
    if (href == OTHER_MICROPHONE_SETTINGS_LINK)
        return;
    // The system microphone settings link goes through the shell's own call, not launch_uri.
    if (href == MICROPHONE_SETTINGS_LINK) {
        shell.open_microphone_settings();
        return;
    }
    if (!is_external_scheme(url->scheme()))
        return;
    // Checked on the serialised href, which is exactly what the handler receives.
    if (has_control_character(href))
        return;
    // The address travels as one argument to the desktop's handler, never
    // through a command line.
    shell.launch_uri(href);
}

}  // namespace tavo
