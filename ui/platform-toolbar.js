// Runs at the start of every document of a platform window, before the page's
// own scripts: adds the "Connexion serveur…" link that leads to the local
// screen's server drawer.
(function () {
  'use strict';

  var DEFAULT_ROUTE = '/__tavo_desktop_server_settings__';
  var LINK_ID = 'tavo-desktop-server';
  var MENU_PANEL = '.tavo-app__menu-panel';
  var FALLBACK_STYLE =
    'position:fixed;right:12px;bottom:12px;z-index:2000;border:1px solid #cbd0dd;border-radius:20px;' +
    'padding:6px 12px;color:#0b2545;background:#fff;font:600 12px system-ui;text-decoration:none';

  // Read now, before the page can replace the global.
  var shell = window.TAVODesktopShell;
  var route = shell && typeof shell.settingsRoute === 'string' && shell.settingsRoute !== ''
    ? shell.settingsRoute
    : DEFAULT_ROUTE;

  function mount() {
    if (document.getElementById(LINK_ID)) return;
    var panel = document.querySelector(MENU_PANEL);
    var link = document.createElement('a');
    link.id = LINK_ID;
    link.setAttribute('href', route);
    link.textContent = 'Connexion serveur…';
    if (panel) {
      panel.insertBefore(link, panel.lastElementChild);
      return;
    }
    if (!document.body) return;
    link.setAttribute('style', FALLBACK_STYLE);
    document.body.appendChild(link);
  }

  if (document.readyState === 'complete') {
    mount();
  } else {
    window.addEventListener('load', mount, { once: true });
  }
})();
