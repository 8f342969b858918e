/*
 * Runs the self-update flow on the worker pool and reports each outcome through one in-page
 * banner. check_for_update posts run_check. That task picks the server (override, then the open
 * server, then the active address from settings), builds the endpoint, configures an Updater and
 * asks for an offer; a found offer goes into the shared Pending slot and is announced.
 * install_pending_update posts run_install, which takes that offer out of the slot, identifies
 * this installation, downloads, verifies and installs, then restarts through the shell. Banners
 * are built here as data and turned into a script that show_update_banner runs in one window on
 * the main thread.
 */
#include "update/update.h"

#include <nlohmann/json.hpp>

#include "platform/text.h"
#include "platform/url/url.h"
#include "settings/address.h"
#include "update/updater.h"

namespace tavo {
namespace {

std::string display_name() {
    return std::string(PRODUCT_NAME);
}

std::string update_title() {
    return "Mise à jour de " + display_name();
}

// With no accept label, the page script shows only a close button and removes the banner by itself
// after 20 seconds.
Banner plain_banner(std::string text) {
    return {display_name(), std::move(text), std::nullopt};
}

// Banners go to the windows on the main thread.
void post_banner(const UpdateContext& context, Banner banner) {
    // The lambda holds only the shell reference and its own moved banner, so the banner stays
    // valid after this worker task has returned.
    WindowShell& shell = context.shell;
    shell.run_on_main([&shell, banner = std::move(banner)] {
        show_update_banner(shell, banner.title, banner.text, banner.accept);
    });
}

// The package offered is the one for the way this copy was installed; a copy
// that is not positively identified asks for the per-user folder's package,
// which its installation then refuses.
UpdaterOptions updater_options(const UpdaterConfig& config, std::string endpoint) {
    UpdaterOptions options;
    options.public_key = config.public_key;
    options.endpoint = std::move(endpoint);
    options.current_version = config.current_version;
    options.extra_ca_file = config.extra_ca_file;
    options.download_dir = config.download_dir;
    options.max_package_bytes = config.max_package_bytes;
    // Only a positively identified deb installation asks for the deb package. A failed
    // identification, or any other bundle, keeps the bundle value that UpdaterOptions starts with.
    if (auto app = identify_app(config.executable); app && app->bundle == BundleType::Deb)
        options.bundle = BundleType::Deb;
    return options;
}

void run_check(const UpdateContext& context, CheckMode mode) {
    const UpdaterConfig& config = context.config;
    bool interactive = mode == CheckMode::Interactive;
    // An override replaces the open server. The settings are read only when neither gives a
    // server, and only if a snapshot function was supplied; otherwise the active address stays
    // empty.
    std::optional<std::string_view> server = open_server_trimmed();
    if (config.server_override)
        server = *config.server_override;
    std::string active;
    if (!server && context.settings_snapshot)
        active = context.settings_snapshot().active;
    auto endpoint = update_endpoint(server, active);
    // In silent mode this and every later failure return without any banner.
    if (!endpoint) {
        if (interactive)
            post_banner(context, plain_banner(std::string(MSG_UPDATE_NO_SERVER)));
        return;
    }
    auto updater = Updater::configure(updater_options(config, *endpoint));
    if (!updater) {
        if (interactive)
            post_banner(context, plain_banner("La recherche de mise à jour n'a pas pu démarrer : " +
                                              updater.error()));
        return;
    }
    auto offer = updater->check();
    if (!offer) {
        if (interactive)
            post_banner(context, plain_banner("Le serveur des mises à jour ne répond pas : " +
                                              offer.error()));
        return;
    }
    // The check succeeded but returned no offer, which means the server had no newer version.
    if (!*offer) {
        if (interactive)
            post_banner(context, plain_banner(display_name() + " est à jour."));
        return;
    }
    // The banner is built before the offer is moved into the slot, because store consumes it.
    Banner banner = update_available_banner(**offer);
    // The banner is shown even when the slot is unavailable; the offer is then lost.
    context.pending.store(std::move(**offer));
    post_banner(context, std::move(banner));
}

void run_install(const UpdateContext& context) {
    // take empties the slot, so a second accept after the first finds nothing and returns without
    // a banner.
    auto offer = context.pending.take();
    if (!offer)
        return;
    // The page script removes any existing update banner first, so this one replaces the offer
    // banner.
    post_banner(context, {update_title(), std::string(MSG_UPDATE_INSTALLING), std::nullopt});

    const UpdaterConfig& config = context.config;
    // Captures the context by reference; it is only called inside this task.
    auto fail_with = [&context](const InstallError& error) {
        post_banner(context, install_failed_banner(error));
    };
    // Before anything is fetched: a folder that is not positively ours is never touched.
    auto app = identify_app(config.executable);
    if (!app)
        return fail_with({InstallError::Kind::Failed, app.error()});
    // The offer carries its package address; no endpoint is needed.
    auto updater = Updater::configure(updater_options(config, ""));
    if (!updater)
        return fail_with({InstallError::Kind::Failed, updater.error()});
    // The executable passed on is the one identify_app resolved, not the raw configured path.
    InstallOptions install{app->executable, config.temp_dir, config.swap, config.install_probe,
                           config.elevation};
    auto installed = updater->download_and_install(*offer, install);
    if (!installed)
        return fail_with(installed.error());
    WindowShell& shell = context.shell;
    // The restart is posted only after a successful install, and it runs on the main thread.
    shell.run_on_main([&shell] { shell.restart(); });
}

}  // namespace

// The first dereference goes through the lock handle and the second into the optional. Assigning
// replaces any earlier offer.
bool Pending::store(UpdateOffer offer) {
    auto slot = m_slot.lock();
    if (!slot)
        return false;
    **slot = std::move(offer);
    return true;
}

std::optional<UpdateOffer> Pending::take() {
    auto slot = m_slot.lock();
    if (!slot)
        return std::nullopt;
    // exchange hands back the stored offer and leaves nullopt behind in a single step under the
    // lock.
    return std::exchange(**slot, std::nullopt);
}

// Only the executable is resolved here; every other field keeps the build's defaults. A failed
// resolution leaves the path empty.
UpdaterConfig this_process_updater_config() {
    UpdaterConfig config;
    if (auto executable = running_executable())
        config.executable = std::move(*executable);
    return config;
}

// A whitespace-only open server counts as absent. An open server that is given but does not parse
// does not fall back to the active address; the result is then nullopt.
std::optional<std::string> update_endpoint(std::optional<std::string_view> open_server,
                                           std::string_view active_address) {
    std::optional<Url> server;
    std::string_view open = open_server ? trim_white_space(*open_server) : std::string_view{};
    if (!open.empty()) {
        server = Url::parse(open);
    } else if (!active_address.empty()) {
        auto address = require_address(active_address);
        if (address)
            server = std::move(*address);
    }
    if (!server || server->scheme() != "https")
        return std::nullopt;
    // Only the origin is kept, so any path on the server address is dropped. The braced
    // placeholders stay literal and are filled in later by the Updater's check. The text is parsed
    // again to return its normalized href.
    std::string endpoint = server->origin().serialize() + "/api/v1/apps/updates/" +
                           std::string(TOOL_ID) + "/{{target}}/{{arch}}/{{current_version}}/";
    auto url = Url::parse(endpoint);
    if (!url)
        return std::nullopt;
    return url->href();
}

Banner update_available_banner(const UpdateOffer& offer) {
    // Notes are trimmed, and blank notes add no empty line between the version line and the
    // closing sentence.
    std::string_view notes = offer.notes ? trim_white_space(*offer.notes) : std::string_view{};
    std::string text = "Version " + offer.version.to_string() + " disponible (vous utilisez la " +
                       offer.current_version.to_string() + ").\n" + std::string(notes) +
                       (notes.empty() ? "" : "\n") +
                       "Vos documents et vos réglages sont conservés.";
    return {update_title(), std::move(text), std::string(UPDATE_ACCEPT_LABEL)};
}

Banner install_failed_banner(const InstallError& error) {
    // When the previous application could not be put back, saying it is still
    // in place would be false; the description says where it was left.
    std::string second_line =
        error.kind == InstallError::Kind::NotRestored
            ? "L'application actuelle n'a pas pu être remise en place : sa copie a été laissée à "
              "l'emplacement indiqué. Réinstallez l'application."
            : "L'application actuelle reste en place.";
    return plain_banner("La mise à jour n'a pas pu être installée : " + error.description + "\n" +
                        second_line);
}

std::string update_banner_script(const std::string& title, const std::string& text,
                                 const std::optional<std::string>& accept) {
    // The strings reach the page only as one JSON argument whose fields are set through
    // textContent, never as markup. ordered_json keeps the keys in insertion order.
    nlohmann::ordered_json payload;
    payload["title"] = title;
    payload["text"] = text;
    payload["accept"] = accept ? nlohmann::ordered_json(*accept) : nlohmann::ordered_json(nullptr);
    payload["route"] = std::string(UPDATE_INSTALL_ROUTE);
    // Invalid UTF-8 (release notes come from the network) becomes U+FFFD.
    std::string data = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The script removes every element with the banner id first, so at most one banner is shown.
    // With an accept label it shows "later" and accept buttons; the accept button disables itself
    // and navigates to the install route. Without a label it shows a close button and removes the
    // banner after 20000 ms if it is still attached. The banner goes to body, or to the root
    // element when there is no body yet.
    return "(function(d){"
           "document.querySelectorAll('[id=\"tavo-update-banner\"]').forEach(function(e){e.remove()"
           ";});"
           "var b=document.createElement('div');"
           "b.id='tavo-update-banner';"
           "b.setAttribute('role','alertdialog');"
           "b.setAttribute('aria-live','assertive');"
           "b.style.cssText='position:fixed;right:18px;bottom:18px;z-index:2147483000;max-width:"
           "400px;padding:16px "
           "18px;border-radius:14px;background:#0b2854;color:#fff;font:14px/1.45 "
           "system-ui,-apple-system,Segoe UI,sans-serif;box-shadow:0 14px 40px "
           "rgba(0,0,0,.35);border-left:5px solid #d96a32';"
           "var t=document.createElement('strong');"
           "t.textContent=d.title;"
           "t.style.cssText='display:block;font-size:15px;margin-bottom:4px';"
           "b.appendChild(t);"
           "var x=document.createElement('div');"
           "x.textContent=d.text;"
           "x.style.cssText='white-space:pre-wrap;opacity:.92;max-height:180px;overflow:auto';"
           "b.appendChild(x);"
           "var r=document.createElement('div');"
           "r.style.cssText='display:flex;gap:8px;justify-content:flex-end;margin-top:12px';"
           "b.appendChild(r);"
           "var k='border:0;border-radius:999px;padding:8px 16px;font:inherit;font-weight:700;"
           "cursor:pointer;';"
           "var s=document.createElement('button');"
           "s.type='button';"
           "s.textContent=d.accept!=null?'Plus tard':'Fermer';"
           "s.style.cssText=k+'background:rgba(255,255,255,.14);color:#fff';"
           "s.addEventListener('click',function(){b.remove();});"
           "r.appendChild(s);"
           "if(d.accept!=null){"
           "var p=document.createElement('button');"
           "p.type='button';"
           "p.textContent=d.accept;"
           "p.style.cssText=k+'background:#d96a32;color:#fff';"
           "p.addEventListener('click',function(){p.disabled=true;p.textContent='Préparation…';"
           "window.location.href=d.route;});"
           "r.appendChild(p);"
           "}else{"
           "setTimeout(function(){if(b.isConnected)b.remove();},20000);"
           "}"
           "(document.body||document.documentElement).appendChild(b);"
           "})(" +
           data + ");";
}

// A window whose focus or visibility query returns nothing counts as not focused or not visible.
// When no window qualifies, the banner is dropped without notice.
void show_update_banner(WindowShell& shell, const std::string& title, const std::string& text,
                        const std::optional<std::string>& accept) {
    std::vector<std::string> labels = shell.window_labels();
    std::optional<std::string> chosen;
    for (const auto& label : labels) {
        auto focused = shell.is_focused(label);
        if (focused && *focused) {
            chosen = label;
            break;
        }
    }
    if (!chosen) {
        for (const auto& label : labels) {
            auto visible = shell.is_visible(label);
            if (visible && *visible) {
                chosen = label;
                break;
            }
        }
    }
    if (chosen)
        shell.evaluate_script(*chosen, update_banner_script(title, text, accept));
}

// The mode is copied and the context is captured by reference; the call returns before the check
// runs.
void check_for_update(const UpdateContext& context, CheckMode mode) {
    context.pool.post([&context, mode] { run_check(context, mode); });
}

// Whether an offer is pending is only known inside the task; an empty slot ends it quietly.
void install_pending_update(const UpdateContext& context) {
    context.pool.post([&context] { run_install(context); });
}

}  // namespace tavo
