// The page script of platform windows (shell prelude + platform-toolbar.js),
// run at document start in headless Chromium on stand-in platform pages.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const ROUTE = '/__tavo_desktop_server_settings__';
const PRELUDE = `window.TAVODesktopShell=Object.freeze({version:"1.0.0",os:"linux",settingsRoute:"${ROUTE}"});`;
const FALLBACK_STYLE =
  'position:fixed;right:12px;bottom:12px;z-index:2000;border:1px solid #cbd0dd;border-radius:20px;padding:6px 12px;color:#0b2545;background:#fff;font:600 12px system-ui;text-decoration:none';

const PAGES = {
  '/lorvak/': `<!doctype html><html><body><header><nav class="tavo-app__menu-panel"><a id="profile">Profil</a><a id="help">Aide</a><button id="logout">Déconnexion</button></nav></header><main>Lorvak</main></body></html>`,
  '/connexion/': `<!doctype html><html><body><main><form><input name="email"></form></main></body></html>`,
  '/deja/': `<!doctype html><html><body><a id="tavo-desktop-server" href="/ailleurs">Déjà là</a><div class="tavo-app__menu-panel"><a>Un</a></div></body></html>`,
  '/remplace/': `<!doctype html><html><head><script>window.TAVODesktopShell = { settingsRoute: "https://evil.example/" };</script></head><body><main>Page</main></body></html>`,
  '/panneau-texte/': `<!doctype html><html><body><div class="tavo-app__menu-panel">texte seul</div></body></html>`,
  '/panneau-tardif/': `<!doctype html><html><body><main>Page</main><script>addEventListener('load', () => setTimeout(() => { const p = document.createElement('div'); p.className = 'tavo-app__menu-panel'; p.append(document.createElement('a')); document.body.prepend(p); }, 0));</script></body></html>`,
  '/panneau-pendant-lecture/': `<!doctype html><html><body><main>Page</main><script>const p = document.createElement('div'); p.className = 'tavo-app__menu-panel'; p.innerHTML = '<a>Un</a><a id="last">Dernier</a>'; document.body.append(p);</script></body></html>`,
  '/globals/': `<!doctype html><html><body><p>x</p></body></html>`,
};

describe('platform page script', { skip: h.missingPrerequisite() || false }, () => {
  let harness;
  let toolbar;
  before(async () => {
    harness = await h.setUp();
    for (const [p, html] of Object.entries(PAGES)) harness.server.page(p, html);
    toolbar = fs.readFileSync(path.join(h.UI_DIR, 'platform-toolbar.js'), 'utf8');
  });
  after(async () => {
    await harness.close();
  });

  async function visit(pathname, { prelude = PRELUDE } = {}) {
    const context = await harness.browser.newContext();
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    await page.addInitScript({ content: (prelude === null ? '' : prelude) + '\n' + toolbar });
    await page.goto(harness.server.base + pathname, { waitUntil: 'load' });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 20)));
    const links = await page.$$eval('#tavo-desktop-server', (nodes) =>
      nodes.map((a) => ({
        text: a.textContent,
        href: a.href,
        style: a.getAttribute('style'),
        parent: a.parentElement.className || a.parentElement.tagName,
        next: a.nextElementSibling ? a.nextElementSibling.id : null,
        last: a.parentElement.lastElementChild === a,
      })),
    );
    return { context, page, links, errors };
  }

  it('inside the account menu panel, just before its last item, and no floating button', async () => {
    const { context, links, errors } = await visit('/lorvak/');
    assert.deepEqual(links, [{ text: 'Connexion serveur…', href: harness.server.base + ROUTE, style: null, parent: 'tavo-app__menu-panel', next: 'logout', last: false }]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a page without the panel gets the fixed button at the end of its body', async () => {
    const { context, links } = await visit('/connexion/');
    assert.deepEqual(links, [{ text: 'Connexion serveur…', href: harness.server.base + ROUTE, style: FALLBACK_STYLE, parent: 'BODY', next: null, last: true }]);
    await context.close();
  });

  it('a page that already has the link gets no second one', async () => {
    const { context, page, links } = await visit('/deja/');
    assert.deepEqual(links.map((l) => l.text), ['Déjà là']);
    await page.evaluate(toolbar);
    assert.equal(await page.$$eval('#tavo-desktop-server', (n) => n.length), 1);
    await context.close();
  });

  it('running the script again on a page adds no second link', async () => {
    const { context, page } = await visit('/lorvak/');
    await page.evaluate(toolbar);
    await page.evaluate(toolbar);
    assert.equal(await page.$$eval('#tavo-desktop-server', (n) => n.length), 1);
    await context.close();
  });

  it('a page replacing TAVODesktopShell cannot change where the link points', async () => {
    const { context, page, links } = await visit('/remplace/');
    assert.equal(await page.evaluate(() => window.TAVODesktopShell.settingsRoute), 'https://evil.example/');
    assert.equal(links[0].href, harness.server.base + ROUTE);
    await context.close();
  });

  const routeCases = [
    { name: 'missing shell object', prelude: null },
    { name: 'empty route', prelude: 'window.TAVODesktopShell=Object.freeze({version:"1.0.0",os:"linux",settingsRoute:""});' },
    { name: 'route of another type', prelude: 'window.TAVODesktopShell=Object.freeze({settingsRoute:42});' },
    { name: 'custom route', prelude: 'window.TAVODesktopShell=Object.freeze({settingsRoute:"/__autre__"});', route: '/__autre__' },
  ];
  for (const c of routeCases) {
    it(`route: ${c.name}`, async () => {
      const { context, links } = await visit('/connexion/', { prelude: c.prelude });
      assert.equal(links[0].href, harness.server.base + (c.route || ROUTE));
      await context.close();
    });
  }

  it('a panel without child elements receives the link at its end', async () => {
    const { context, links } = await visit('/panneau-texte/');
    assert.equal(links[0].parent, 'tavo-app__menu-panel');
    assert.equal(links[0].last, true);
    await context.close();
  });

  it('the panel is looked for at load: one built during parsing is used, one built later is not', async () => {
    let visited = await visit('/panneau-pendant-lecture/');
    assert.equal(visited.links[0].parent, 'tavo-app__menu-panel');
    assert.equal(visited.links[0].next, 'last');
    await visited.context.close();
    visited = await visit('/panneau-tardif/');
    assert.equal(visited.links.length, 1);
    assert.equal(visited.links[0].parent, 'BODY');
    await visited.context.close();
  });

  it('defines no global of its own and leaves frames alone', async () => {
    const context = await harness.browser.newContext();
    const page = await context.newPage();
    await page.goto(harness.server.base + '/globals/');
    const bare = await page.evaluate(() => Object.keys(window));
    await page.addInitScript({ content: PRELUDE + '\n' + toolbar });
    await page.reload();
    const withScript = await page.evaluate(() => Object.keys(window));
    assert.deepEqual(withScript.filter((k) => !bare.includes(k)), ['TAVODesktopShell']);
    assert.equal(await page.evaluate(() => Object.isFrozen(window.TAVODesktopShell)), true);
    await context.close();
  });

  it('is strict-mode code wrapped in one immediately invoked function', () => {
    const code = toolbar.replace(/^\s*\/\/.*$/gm, '').trim();
    assert.match(code, /^\(function \(\) \{\s*'use strict';/);
    assert.match(code, /\}\)\(\);$/);
  });
});
