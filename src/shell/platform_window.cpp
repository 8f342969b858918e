/*
 * Opens, reuses, preloads and closes the platform window and its pop-ups, and checks deep links.
 * open_platform_window resolves a page path against the active server's address, then either
 * creates the window with the saved geometry or, when one exists on the same origin, navigates it
 * and brings it forward. build_platform_window wires each window's handlers to the navigation
 * policy, downloads, media permissions and title tracking, with one external-open budget per
 * window; preloading swaps those handlers for a quiet allow-or-cancel policy. Closing the main
 * window saves its geometry and shows the local screen again.
 */
#include "shell/platform_window.h"

#include <cmath>
#include <memory>
#include <utility>

#include "module/identity.h"
#include "settings/address.h"
#include "shell/downloads.h"
#include "shell/media_permission.h"
#include "shell/navigation.h"
#include "shell/page_script.h"

namespace tavo {

namespace {

// Both scripts check that the local screen defines the function before calling it, so a page
// without it is left alone.
constexpr std::string_view REFRESH_SCRIPT =
    "window.refreshDesktopState&&window.refreshDesktopState()";
constexpr std::string_view SERVER_SETTINGS_SCRIPT =
    "window.showServerSettings&&window.showServerSettings()";

// The placeholder server that deep links are checked against: a link is
// parsed before anyone knows which server it will open on.
constexpr std::string_view PLACEHOLDER_SERVER = "https://placeholder.invalid/";

// Reserved routes trigger actions in the navigation policy; resolve_page_path refuses them so no
// page path handed in from outside can reach them.
bool is_reserved_route(std::string_view path) {
    return path == SERVER_SETTINGS_ROUTE || path == UPDATE_INSTALL_ROUTE;
}

// Byte scan: C0 controls and DEL anywhere, then the two-byte UTF-8 forms of the C1 controls;
// unlike the navigation check, invalid UTF-8 is not refused here.
bool has_control_character(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 32 || c == 127)
            return true;
    }
    // U+0080 to U+009F: C2 80 to C2 9F in UTF-8.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xC2 &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            return true;
        }
    }
    return false;
}

// A page path resolved against a server address. The parser normalises the
// path (dot segments, percent-encoded dots, backslashes), so every check runs
// on the result: it must stay on the server's origin, carry no credentials and
// never name a reserved route, which only the pages themselves may reach.
std::optional<Url> resolve_page_path(const Url& server, std::string_view page_path) {
    // Only absolute paths pass: "" and "x" lack the leading slash, and "//host" would be read by
    // the parser as a new host.
    if (page_path.empty() || !page_path.starts_with('/') || page_path.starts_with("//"))
        return std::nullopt;
    auto resolved = Url::parse(page_path, &server);
    if (!resolved)
        return std::nullopt;
    Origin origin = resolved->origin();
    if (origin.opaque || !origin.same_origin(server.origin()))
        return std::nullopt;
    if (resolved->includes_credentials() || resolved->has_opaque_path())
        return std::nullopt;
    // Checking after parsing catches a reserved route reached through dot segments, such as
    // "/x/../" followed by the route.
    if (is_reserved_route(resolved->pathname()))
        return std::nullopt;
    return resolved;
}

// Rebuilds path, query and fragment without the origin; for "/v/a?b=1#c" it returns that same
// text.
std::string page_path_of(const Url& url) {
    std::string path = url.pathname();
    if (url.query())
        path += "?" + *url.query();
    if (url.fragment())
        path += "#" + *url.fragment();
    return path;
}

void add_marker(Url& url) {
    // Name and value are form-encoded and appended, so existing parameters are kept: "?a=1"
    // becomes "?a=1&tavo_app=" followed by the encoded id.
    std::string marker = form_urlencode("tavo_app") + "=" + form_urlencode(TOOL_ID);
    const auto& query = url.query();
    if (!query || query->empty())
        url.set_query(marker);
    else
        url.set_query(*query + "&" + marker);
}

CloseDecision close_platform_window(ShellContext& ctx) {
    const std::string label(PLATFORM_WINDOW_LABEL);
    auto maximized_read = ctx.shell.is_maximized(label);
    // A failed read counts as not maximized; a failed, zero, negative or non-finite scale falls
    // back to 1.
    bool maximized = maximized_read.ok() && maximized_read.value();
    auto scale_read = ctx.shell.scale_factor(label);
    double scale = scale_read.ok() ? scale_read.value() : 1.0;
    if (!std::isfinite(scale) || scale <= 0)
        scale = 1.0;
    auto size = ctx.shell.inner_size(label);
    // A window that only took the size it was given (perhaps shrunk to fit a
    // small screen) keeps the saved size for the next, larger, screen.
    auto resized = ctx.shell.was_resized(label);
    bool keep_saved_size = resized.ok() && !resized.value();

    (void)ctx.state.settings.modify([&](Settings& settings) -> Result<void> {
        settings.window.maximized = maximized;
        if (size.ok() && !maximized && !keep_saved_size) {
            // Physical pixels divided by the scale give the logical size the builder takes back.
            // Example: 2400×1600 at scale 2 saves 1200×800.
            settings.window.width = static_cast<double>(size->width) / scale;
            settings.window.height = static_cast<double>(size->height) / scale;
        }
        return {};
    });
    // Keep only refreshes the local screen and leaves its server drawer as it was.
    show_local_screen(ctx, ServerSettings::Keep);
    return CloseDecision::Proceed;
}

// Stamps last_opened on the profile whose url equals the active address.
void record_opening(ShellContext& ctx) {
    (void)ctx.state.settings.modify([](Settings& settings) -> Result<void> {
        for (auto& profile : settings.servers) {
            if (profile.url == settings.active) {
                profile.last_opened = now_unix_seconds();
                return {};
            }
        }
        return fail("no active profile");  // nothing changed, nothing to save
    });
}

// The platform window's builder on `url`, before its geometry.
WindowBuilder main_window_builder(ShellContext& ctx, Url url) {
    // The origin is taken before the marker is added; the policy compares origins only, so the
    // query never affects it.
    Origin window_origin = url.origin();
    add_marker(url);
    return build_platform_window(ctx, std::string(PLATFORM_WINDOW_LABEL), url.href(),
                                 window_origin);
}

Result<void> create_platform_window(ShellContext& ctx, const Settings& snapshot, Url url) {
    const std::string label(PLATFORM_WINDOW_LABEL);
    WindowBuilder builder = main_window_builder(ctx, std::move(url));
    builder.inner_size = {snapshot.window.width, snapshot.window.height};
    builder.min_inner_size = PLATFORM_MIN_SIZE;
    builder.maximized = snapshot.window.maximized;
    if (auto created = ctx.shell.create_window(std::move(builder)); !created)
        return fail(created.error());
    (void)ctx.shell.set_zoom(label, snapshot.window.zoom);
    // The opening is recorded and the local screen hidden only once the window exists; a failed
    // zoom does not stop either.
    record_opening(ctx);
    const std::string local(LOCAL_SCREEN_LABEL);
    if (ctx.shell.has_window(local))
        (void)ctx.shell.hide(local);
    return {};
}

Result<void> retarget_platform_window(ShellContext& ctx, const Url& url,
                                      std::optional<std::string_view> page_path) {
    const std::string label(PLATFORM_WINDOW_LABEL);
    auto current = ctx.shell.current_url(label);
    if (!current)
        return fail(current.error());
    auto shown = Url::parse(current.value());
    // An unparsable current address counts as an opaque origin, which never matches.
    Origin shown_origin = shown ? shown->origin() : Origin::opaque_origin();
    Origin target_origin = url.origin();
    // A window showing another server is refused rather than replaced.
    if (shown_origin.opaque || !shown_origin.same_origin(target_origin))
        return fail(std::string(MSG_OTHER_SERVER_OPEN));
    // Without a page path the shown page is kept and the window only comes forward; with one, it
    // navigates to the resolved address, without the marker query added at creation.
    if (page_path) {
        if (auto navigated = ctx.shell.navigate(label, url.href()); !navigated)
            return fail(navigated.error());
    }
    return bring_forward(ctx.shell, label);
}

}  // namespace

Result<void> open_platform_window(ShellContext& ctx, std::optional<std::string_view> page_path) {
    Settings snapshot = settings_snapshot(ctx.state);
    auto server = require_address(snapshot.active);
    if (!server)
        return fail(server.error());
    // With no page path the start page is used; MSG_INVALID_PAGE covers both malformed paths and
    // reserved routes.
    auto url = resolve_page_path(server.value(), page_path.value_or(START_PAGE_PATH));
    if (!url)
        return fail(std::string(MSG_INVALID_PAGE));
    if (!ctx.shell.has_window(std::string(PLATFORM_WINDOW_LABEL)))
        return create_platform_window(ctx, snapshot, std::move(*url));
    return retarget_platform_window(ctx, *url, page_path);
}

bool preload_platform_window(ShellContext& ctx, std::string_view checked_address) {
    Settings snapshot = settings_snapshot(ctx.state);
    auto server = require_address(snapshot.active);
    // Preloads only when auto-opening is on, the address just checked is still the active one, and
    // no platform window exists yet.
    if (!snapshot.auto_open || !server || server->href() != checked_address ||
        ctx.shell.has_window(std::string(PLATFORM_WINDOW_LABEL)))
        return false;
    auto url = resolve_page_path(server.value(), START_PAGE_PATH);
    if (!url)
        return false;
    Origin window_origin = url->origin();
    WindowBuilder builder = main_window_builder(ctx, std::move(*url));
    // Out of sight, a navigation is only allowed or refused: whatever else
    // the policy would do (open the browser, the settings, an update) waits
    // for the page to be shown and loaded anew.
    WindowHandlers quiet;
    quiet.navigation = [window_origin](const NavigationRequest& request) {
        // A fresh budget per call is enough: the result is only compared with Allow, and
        // OpenExternal and Cancel both become Cancel.
        ExternalOpenBudget unused;
        return decide_navigation(window_origin, request, unused,
                                 ExternalOpenBudget::Clock::now()) == NavigationAction::Allow
                   ? NavigationDecision::Allow
                   : NavigationDecision::Cancel;
    };
    builder.handlers = std::move(quiet);
    ctx.shell.preload_window(std::move(builder));
    return true;
}

void show_local_screen(ShellContext& ctx, ServerSettings which) {
    const std::string label(LOCAL_SCREEN_LABEL);
    if (!ctx.shell.has_window(label))
        return;
    (void)bring_forward(ctx.shell, label);
    // Open runs the settings script, Keep the refresh script.
    ctx.shell.evaluate_script(
        label,
        std::string(which == ServerSettings::Open ? SERVER_SETTINGS_SCRIPT : REFRESH_SCRIPT));
}

Result<void> bring_forward(WindowShell& shell, const std::string& label) {
    (void)shell.unminimize(label);
    if (auto shown = shell.show(label); !shown)
        return shown;
    return shell.focus(label);
}

std::optional<std::string> parse_deep_link(std::string_view text) {
    auto link = Url::parse(text);
    // Accepts only links of the deep-link scheme whose host is exactly "open" and whose query
    // holds a path parameter; the first path parameter wins.
    if (!link || link->scheme() != DEEP_LINK_SCHEME)
        return std::nullopt;
    if (!link->has_host() || link->hostname() != "open")
        return std::nullopt;
    if (!link->query())
        return std::nullopt;
    std::optional<std::string> value;
    for (auto& [name, pair_value] : parse_form_urlencoded(*link->query())) {
        if (name == "path") {
            value = std::move(pair_value);
            break;
        }
    }
    // Backslashes and control characters are refused in the raw value, before the parser can
    // normalise them into something else.
    if (!value || value->find('\\') != std::string::npos || has_control_character(*value))
        return std::nullopt;

    // Parsed once, on first use; it lets the path be resolved and normalised before any server is
    // known.
    static const std::optional<Url> placeholder = Url::parse(PLACEHOLDER_SERVER);
    if (!placeholder)
        return std::nullopt;
    auto resolved = resolve_page_path(*placeholder, *value);
    if (!resolved)
        return std::nullopt;
    std::string path = resolved->pathname();
    // A deep link must name a page below one of the prefixes; the root alone is refused.
    if (path == "/" || !is_allowed_page(path))
        return std::nullopt;
    return page_path_of(*resolved);
}

WindowBuilder build_platform_window(ShellContext& ctx, std::string label, std::string url,
                                    Origin window_origin) {
    WindowBuilder builder;
    builder.label = label;
    builder.url = std::move(url);
    builder.title = WINDOW_TITLE;
    builder.main_frame_script = page_script();

    auto& handlers = builder.handlers;
    // One budget per window, shared by its navigations and new-window requests.
    auto budget = std::make_shared<ExternalOpenBudget>();
    handlers.navigation = [&ctx, window_origin, budget](const NavigationRequest& request) {
        auto now = ExternalOpenBudget::Clock::now();
        switch (decide_navigation(window_origin, request, *budget, now)) {
            case NavigationAction::Allow:
                return NavigationDecision::Allow;
            case NavigationAction::Cancel:
                break;
            case NavigationAction::ShowServerSettings:
                show_local_screen(ctx, ServerSettings::Open);
                break;
            case NavigationAction::InstallUpdate:
                if (ctx.install_pending_update)
                    ctx.install_pending_update();
                break;
            case NavigationAction::OpenExternal:
                open_external(ctx.shell, request.url);
                break;
        }
        // Every action but Allow cancels the navigation in the web view; the other cases do their
        // work first.
        return NavigationDecision::Cancel;
    };
    handlers.new_window = [&ctx, window_origin, budget](const NavigationRequest& request) {
        // Pop-ups receive the opener's origin, so their own policy is checked against the same
        // server.
        if (decide_new_window(window_origin, request.url) == NewWindowAction::OpenPopup)
            open_popup_window(ctx, request.url, window_origin);
        else if (may_open_external(window_origin, request, *budget,
                                   ExternalOpenBudget::Clock::now()))
            open_external(ctx.shell, request.url);
    };
    handlers.title_changed = [&ctx, label](const std::string& title) {
        on_title_changed(ctx.shell, ctx.attention, label, title);
    };
    handlers.download_requested = [&ctx, label](const DownloadRequested& request) {
        return on_download_requested(ctx, label, request);
    };
    handlers.download_finished = [&ctx, label](const DownloadFinished& event) {
        on_download_finished(ctx, label, event);
    };
    handlers.media_requested = [&ctx, label](const MediaRequest& request,
                                             std::function<void(bool)> answer) {
        on_media_requested(ctx, label, request, std::move(answer));
    };
    // Only the main window saves its geometry on close; pop-ups get no close handler.
    if (label == PLATFORM_WINDOW_LABEL)
        handlers.close_requested = [&ctx] { return close_platform_window(ctx); };
    return builder;
}

void open_popup_window(ShellContext& ctx, std::string url, Origin window_origin) {
    ctx.pool.post([&ctx, url = std::move(url), window_origin = std::move(window_origin)] {
        // fetch_add returns the previous value, so labels count from 1 across all pop-ups: the
        // first is the prefix followed by 1.
        uint64_t number = ctx.state.popup_counter.fetch_add(1) + 1;
        std::string label = std::string(POPUP_LABEL_PREFIX) + std::to_string(number);
        // The zoom is read on the pool thread and applied on the main thread after creation.
        double zoom = settings_snapshot(ctx.state).window.zoom;
        WindowBuilder builder = build_platform_window(ctx, label, url, window_origin);
        builder.title = WINDOW_TITLE;
        builder.inner_size = POPUP_SIZE;
        builder.min_inner_size = POPUP_MIN_SIZE;
        // Windows belong to the main thread; the task hands the creation over
        // and does not wait, so nothing blocks if the main loop is busy or ending.
        ctx.shell.run_on_main([&ctx, builder = std::move(builder), label, zoom]() mutable {
            // A failed creation skips the zoom and is not reported.
            if (ctx.shell.create_window(std::move(builder)))
                (void)ctx.shell.set_zoom(label, zoom);
        });
    });
}

}  // namespace tavo
