/*
 * Builds one self-contained French demo HTML page for the local platform, with its stylesheet and
 * script inlined so it needs no other files. The script handles clicks on elements carrying
 * data-action, rewriting document.title to show unread counts or an incoming call, or opening
 * /cloud/ in a new window, and exposes window.TAVOAlerts for timed messages. It also reports
 * whether window.TAVODesktopShell is present, showing that shell's version and OS when it is. The
 * dedicated flag adds an account menu to the header.
 */
#include "pages.h"

namespace standin {
namespace {

// The stylesheet supports light and dark colour schemes and pins the alert stack to the
// bottom-left corner.
constexpr std::string_view STYLE = R"(
:root { color-scheme: light dark; --blue: #3874ff; --night: #0b2854; }
body { margin: 0; font: 15px/1.5 system-ui, sans-serif; color: #31374a; background: #f5f7fa; }
header { display: flex; gap: 18px; align-items: center; padding: 10px 20px; background: var(--night); color: #fff; }
header nav a { color: #cfe0ff; margin-right: 12px; text-decoration: none; }
header nav a:hover { text-decoration: underline; }
details { margin-left: auto; position: relative; }
summary { cursor: pointer; }
.tavo-app__menu-panel { position: absolute; right: 0; top: 28px; display: flex; flex-direction: column; gap: 6px;
  min-width: 190px; padding: 10px 12px; background: #fff; border-radius: 10px; box-shadow: 0 8px 24px rgba(0,0,0,.2); }
.tavo-app__menu-panel a { color: #0b2545; }
main { max-width: 760px; margin: 28px auto; padding: 0 20px; }
section { background: #fff; border-radius: 14px; padding: 18px 20px; margin: 16px 0; box-shadow: 0 2px 8px rgba(0,0,0,.06); }
button { font: inherit; border: 0; border-radius: 999px; padding: 7px 14px; background: var(--blue); color: #fff; cursor: pointer; margin: 4px 6px 4px 0; }
#alerts { position: fixed; left: 18px; bottom: 18px; display: flex; flex-direction: column; gap: 8px; }
.alert { padding: 10px 14px; border-radius: 10px; color: #fff; background: #3874ff; max-width: 420px; }
.alert.success { background: #25b003; } .alert.error { background: #ed2000; }
@media (prefers-color-scheme: dark) { body { background: #0f1420; color: #e3e7f0; } section { background: #1a2130; } }
)";

// The original title is captured once at load, so each action rebuilds the title from it instead
// of stacking prefixes; click handling is delegated from the document through closest, so clicks
// inside a button still find its action.
constexpr std::string_view SCRIPT = R"js(
(function () {
  "use strict";
  const base = document.title;
  function show(kind, text) {
    const box = document.getElementById("alerts");
    const item = document.createElement("div");
    item.className = "alert " + kind;
    item.textContent = text;
    box.appendChild(item);
    setTimeout(() => item.remove(), 6000);
  }
  window.TAVOAlerts = { info: (t) => show("info", t), success: (t) => show("success", t), error: (t) => show("error", t) };
  const actions = {
    unread3: () => { document.title = "(3) " + base; },
    unread5: () => { document.title = "(5) " + base; },
    call: () => { document.title = "\u{1F4DE} Camille Martin \u00B7 (5) " + base; },
    hangup: () => { document.title = base; },
    popup: () => { window.open("/cloud/", "_blank"); },
  };
  document.addEventListener("click", (event) => {
    const action = event.target.closest("[data-action]");
    if (action && actions[action.dataset.action]) actions[action.dataset.action]();
  });
  const shell = window.TAVODesktopShell;
  document.getElementById("shell").textContent = shell
    ? "Application de bureau " + shell.version + " (" + shell.os + ")"
    : "Navigateur ordinaire (pas d’application de bureau)";
})();
)js";

}  // namespace

// The title is used both in the head and as the page heading, and path is shown in the
// introductory paragraph.
std::string platform_page(std::string_view path, std::string_view title, bool dedicated) {
    std::string html = "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>";
    html += title;
    html += "</title><style>";
    html += STYLE;
    html +=
        "</style></head><body><header><strong>TAVO · Lorvak</strong><nav>"
        "<a href=\"/lorvak/\">Lorvak émis</a><a href=\"/lorvak/controle/\">Contrôler</a>"
        "<a href=\"/lorvak/alertes/\">Alertes</a><a href=\"/bureau/app/\">Bureau</a>"
        "<a href=\"/cloud/\">Fichiers</a></nav>";
    // The account menu is a details element; the stylesheet pushes it to the right of the header
    // and floats its panel below the summary.
    if (dedicated) {
        html +=
            "<details><summary>Mon compte</summary><div class=\"tavo-app__menu-panel\">"
            "<a href=\"/lorvak/\">Mon profil</a><a href=\"/logout/\">Se "
            "déconnecter</a></div></details>";
    }
    html += "</header><main><h1>";
    html += title;
    // The empty paragraph with id "shell" is filled in by the script with the desktop-shell
    // status.
    html += "</h1><p id=\"shell\"></p><p>Page de démonstration servie par la plateforme locale (";
    html += std::string(path);
    html +=
        ").</p>"
        "<section><h2>Notifications</h2>"
        "<button data-action=\"unread3\">3 non lus</button>"
        "<button data-action=\"unread5\">5 non lus</button>"
        "<button data-action=\"call\">Appel entrant</button>"
        "<button data-action=\"hangup\">Tout lu</button></section>"
        "<section><h2>Documents</h2>"
        "<p><a href=\"/lorvak/export/rapport-sceau.pdf\">Télécharger le rapport de sceau</a></p>"
        "<p><a href=\"/dashboard/\">Tableau de bord complet (s’ouvre dans le navigateur)</a></p>"
        "<p><button data-action=\"popup\">Ouvrir mes fichiers dans une fenêtre</button></p>"
        "</section></main><div id=\"alerts\"></div><script>";
    // The script sits at the end of the body, after the "shell" and "alerts" elements, so
    // getElementById finds them when the function runs immediately.
    html += SCRIPT;
    html += "</script></body></html>";
    return html;
}

}  // namespace standin
