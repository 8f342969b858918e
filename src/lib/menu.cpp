/*
 * Builds the menu bar and carries out its items. Page items are generated from menu_groups with
 * ids prefixed by PAGE_ITEM_PREFIX, and handle_menu_event strips that prefix to look the page up
 * again. A zoom change works out the new factor from the stored value inside a settings change,
 * saves it, then applies it to the platform window and its popups. Actions that need the platform
 * window fall back to the local screen when it cannot be opened or there is no active server.
 */
#include "lib/menu.h"

#include <cmath>
#include <optional>
#include <string>

#include "module/identity.h"
#include "platform/url/url.h"
#include "settings/address.h"
#include "shell/context.h"
#include "shell/downloads.h"
#include "shell/navigation.h"
#include "shell/platform_window.h"

namespace tavo {

namespace {

constexpr std::string_view DASHBOARD_PATH = "/dashboard/";

// Ids that find_menu_page does not know are skipped, so a stale id just drops its item.
void add_page_items(std::vector<MenuItem>& items, const MenuGroup& group) {
    for (std::string_view id : group.page_ids) {
        const MenuPage* page = find_menu_page(id);
        if (!page)
            continue;
        items.push_back(MenuItem::action(std::string(PAGE_ITEM_PREFIX) + std::string(page->id),
                                         std::string(page->label), std::string(page->shortcut)));
    }
}

// The active server's "/dashboard/" page, for the default browser.
std::optional<std::string> full_platform_address(ShellContext& context) {
    auto base = require_address(context.state.settings.snapshot().active);
    if (!base)
        return std::nullopt;
    auto dashboard = Url::parse(DASHBOARD_PATH, &*base);
    if (!dashboard)
        return std::nullopt;
    return dashboard->href();
}

}  // namespace

const std::vector<MenuGroup>& menu_groups() {
    // Built once, on the first call; each id must be known to find_menu_page for its item to
    // appear.
    static const std::vector<MenuGroup> groups{
        {"Lorvak", {"home", "check", "alerts"}},
        {"Outils", {"office", "files"}},
    };
    return groups;
}

std::vector<Submenu> build_menu() {
    using Item = MenuItem;
    std::vector<Submenu> bar;
    bar.push_back({std::string(PRODUCT_NAME),
                   {
                       Item::standard_item(StandardItem::About),
                       Item::action("update", "Rechercher une mise à jour…"),
                       Item::separator(),
                       Item::action("server", "Connexion serveur…", "CmdOrCtrl+,"),
                       Item::separator(),
                       Item::standard_item(StandardItem::Hide),
                       Item::standard_item(StandardItem::HideOthers),
                       Item::separator(),
                       Item::standard_item(StandardItem::Quit),
                   }});
    bar.push_back({"Édition",
                   {
                       Item::standard_item(StandardItem::Undo),
                       Item::standard_item(StandardItem::Redo),
                       Item::separator(),
                       Item::standard_item(StandardItem::Cut),
                       Item::standard_item(StandardItem::Copy),
                       Item::standard_item(StandardItem::Paste),
                       Item::standard_item(StandardItem::SelectAll),
                   }});
    bool first_group = true;
    for (const auto& group : menu_groups()) {
        Submenu submenu{std::string(group.title), {}};
        add_page_items(submenu.items, group);
        // Only the first group gets the separator and the full-platform and reload items, after
        // its pages.
        if (first_group) {
            submenu.items.push_back(Item::separator());
            submenu.items.push_back(Item::action("full", "Ouvrir la plateforme TAVO complète"));
            submenu.items.push_back(Item::action("reload", "Recharger la page", "CmdOrCtrl+R"));
            first_group = false;
        }
        bar.push_back(std::move(submenu));
    }
    bar.push_back({"Affichage",
                   {
                       Item::action("zoom-in", "Agrandir", "CmdOrCtrl+="),
                       Item::action("zoom-out", "Réduire", "CmdOrCtrl+-"),
                       Item::action("zoom-reset", "Taille réelle", "CmdOrCtrl+0"),
                       Item::separator(),
                       Item::standard_item(StandardItem::ToggleFullScreen),
                   }});
    bar.push_back({"Fenêtre",
                   {
                       Item::standard_item(StandardItem::Minimize),
                       Item::standard_item(StandardItem::Zoom),
                       Item::separator(),
                       Item::standard_item(StandardItem::CloseWindow),
                   }});
    return bar;
}

double next_zoom(double current, ZoomChange change) {
    double factor = ZOOM_DEFAULT;
    if (change != ZoomChange::Reset) {
        double step = change == ZoomChange::In ? ZOOM_STEP : -ZOOM_STEP;
        // Rounding to one decimal removes floating-point drift: 1.0 + 0.1 gives
        // 1.1000000000000001, and rounding brings it back to 1.1.
        factor = std::round((current + step) * 10.0) / 10.0;
    }
    // A NaN factor (never stored by us) falls back to the default size.
    if (std::isnan(factor))
        return ZOOM_DEFAULT;
    return std::clamp(factor, ZOOM_MIN, ZOOM_MAX);
}

std::string zoom_feedback(double factor) {
    // llround turns 1.1 into 110, not the 109 that truncating 109.99999… would give, so the text
    // reads "Zoom : 110 %".
    return "Zoom : " + std::to_string(static_cast<long long>(std::llround(factor * 100.0))) + " %";
}

void change_zoom(ShellContext& context, ZoomChange change) {
    double factor = ZOOM_DEFAULT;
    // The factor is computed from the stored zoom inside the change, so two quick presses each
    // build on the saved value rather than on a stale one.
    auto saved = context.state.settings.modify([&](Settings& record) -> Result<void> {
        factor = next_zoom(record.window.zoom, change);
        record.window.zoom = factor;
        return {};
    });
    // A refused lock or a failed save leaves every window as it was.
    if (!saved)
        return;
    // Only the platform window and its popups are zoomed; the local screen keeps its size. A
    // failed set_zoom on one window does not stop the others.
    for (const auto& label : context.shell.window_labels()) {
        if (label == PLATFORM_WINDOW_LABEL || label.starts_with(POPUP_LABEL_PREFIX))
            (void)context.shell.set_zoom(label, factor);
    }
    std::string main_label(PLATFORM_WINDOW_LABEL);
    if (context.shell.has_window(main_label))
        page_alert(context.shell, main_label, AlertKind::Info, zoom_feedback(factor));
}

void handle_menu_event(ShellContext& context, const MenuActions& actions, std::string_view id) {
    // When the platform window cannot open the page, the local screen is shown instead; an unknown
    // page id does nothing.
    if (id.starts_with(PAGE_ITEM_PREFIX)) {
        const MenuPage* page = find_menu_page(id.substr(PAGE_ITEM_PREFIX.size()));
        if (!page)
            return;
        if (!open_platform_window(context, page->path))
            show_local_screen(context, ServerSettings::Keep);
    } else if (id == "full") {
        // The dashboard opens in the default browser; without a valid active server the local
        // screen is shown.
        auto address = full_platform_address(context);
        if (address)
            open_external(context.shell, *address);
        else
            show_local_screen(context, ServerSettings::Keep);
    } else if (id == "server") {
        show_local_screen(context, ServerSettings::Open);
    } else if (id == "update") {
        // Does nothing when no update callback was given.
        if (actions.check_for_update)
            actions.check_for_update();
    } else if (id == "reload") {
        // Reloads only when the platform window exists; other ids that match no branch are
        // ignored.
        std::string main_label(PLATFORM_WINDOW_LABEL);
        if (context.shell.has_window(main_label))
            context.shell.evaluate_script(main_label, "location.reload()");
    } else if (id == "zoom-in") {
        change_zoom(context, ZoomChange::In);
    } else if (id == "zoom-out") {
        change_zoom(context, ZoomChange::Out);
    } else if (id == "zoom-reset") {
        change_zoom(context, ZoomChange::Reset);
    }
}

}  // namespace tavo
