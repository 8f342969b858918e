// The server drawer and the first-run screen in headless Chromium.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const SEAT = 'https://tavo.example.org/';
const BRANCH = 'https://antenne.example.org:8443/';
const SPARE = 'https://secours.example.org/';
const PUBLIC = 'https://comptes.tavo.example';
const HTTPS_MESSAGE = 'Utilisez une adresse HTTPS sans identifiant, paramètre ni fragment.';

function servers() {
  return [
    h.profile(SEAT, { label: 'Siège — production', last_ok: h.NOW_S - 30, last_latency_ms: 95 }),
    h.profile(BRANCH, { label: '', last_ok: h.NOW_S - 7200, last_latency_ms: 184 }),
    h.profile(SPARE, { label: 'Secours', last_ok: 0, last_latency_ms: 0 }),
  ];
}

function rows(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#server-list .server-row')].map((row) => ({
      active: row.classList.contains('is-active'),
      avatar: row.querySelector('.avatar').textContent,
      name: row.querySelector('.server-row-name').textContent,
      url: row.querySelector('.server-row-url').textContent,
      check: row.querySelector('.server-row-check').textContent,
      buttons: [...row.querySelectorAll('button')].map((b) => [b.textContent, b.title, b.getAttribute('aria-label')]),
    })),
  );
}

function diag(page, id) {
  return page.evaluate((listId) => {
    const list = document.getElementById(listId);
    return {
      hidden: list.hidden,
      rows: [...list.querySelectorAll('.diag-row')].map((r) => [r.querySelector('.diag-label').textContent, r.dataset.state || 'pending', r.querySelector('.diag-disc').textContent]),
      summary: list.querySelector('.diag-summary') ? list.querySelector('.diag-summary').textContent : null,
    };
  }, id);
}

const message = (page) => page.evaluate(() => document.getElementById('message').textContent);
const view = (page) => page.evaluate(() => document.body.dataset.view);

describe('server drawer and first-run screen', { skip: h.missingPrerequisite() || false }, () => {
  let harness;
  before(async () => {
    harness = await h.setUp();
  });
  after(async () => {
    await harness.close();
  });

  async function home(desktop) {
    const launched = await h.openLauncher(harness, { desktop, sessionFlag: true });
    await h.waitFor(launched.page, () => document.getElementById('status').dataset.kind === 'ok');
    return launched;
  }

  async function openDrawer(page) {
    await page.click('#servers-btn');
    await page.clock.runFor(130);
  }

  async function done(launched) {
    assert.deepEqual(launched.errors.map(String), [], 'no script error in the page');
    await launched.context.close();
  }

  describe('drawer', () => {
    it('opens and closes by the button, the close button, the backdrop, Escape and showServerSettings', async () => {
      const launched = await home(new h.FakeDesktop({ servers: servers() }));
      const { page } = launched;
      const drawerState = () =>
        page.evaluate(() => ({
          hidden: document.getElementById('drawer').getAttribute('aria-hidden'),
          expanded: document.getElementById('servers-btn').getAttribute('aria-expanded'),
          backdrop: !document.getElementById('backdrop').hidden,
          visible: getComputedStyle(document.getElementById('drawer')).visibility,
          focus: document.activeElement.id,
        }));
      const closers = [
        async () => page.click('#drawer-close'),
        async () => page.mouse.click(40, 300),
        async () => page.keyboard.press('Escape'),
        async () => page.$eval('#servers-btn', (button) => button.click()), // the drawer covers the button: keyboard or script only
      ];
      for (const close of closers) {
        await openDrawer(page);
        assert.deepEqual(await drawerState(), { hidden: 'false', expanded: 'true', backdrop: true, visible: 'visible', focus: 'drawer-address' });
        await close();
        await page.clock.runFor(230);
        await h.waitFor(page, () => getComputedStyle(document.getElementById('drawer')).visibility === 'hidden');
        const closed = await drawerState();
        assert.deepEqual({ ...closed, focus: undefined }, { hidden: 'true', expanded: 'false', backdrop: false, visible: 'hidden', focus: undefined });
      }
      await page.evaluate('window.showServerSettings&&window.showServerSettings()');
      await page.clock.runFor(130);
      assert.equal((await drawerState()).hidden, 'false');
      await done(launched);
    });

    it('lists the servers: active one highlighted, check times, latency only on the others', async () => {
      const launched = await home(new h.FakeDesktop({ servers: servers() }));
      const { page } = launched;
      await openDrawer(page);
      assert.deepEqual(await rows(page), [
        {
          active: true, avatar: 'SP', name: 'Siège — production', url: SEAT, check: 'Actif · vérifié à l’instant',
          buttons: [['✎', 'Modifier', 'Modifier Siège — production'], ['🗑', 'Retirer', 'Retirer Siège — production']],
        },
        {
          active: false, avatar: 'AE', name: 'antenne.example.org:8443', url: BRANCH, check: 'Vérifié il y a 2 h · 184 ms',
          buttons: [['Utiliser', '', 'Utiliser antenne.example.org:8443'], ['✎', 'Modifier', 'Modifier antenne.example.org:8443'], ['🗑', 'Retirer', 'Retirer antenne.example.org:8443']],
        },
        {
          active: false, avatar: 'S', name: 'Secours', url: SPARE, check: 'Vérifié jamais vérifié',
          buttons: [['Utiliser', '', 'Utiliser Secours'], ['✎', 'Modifier', 'Modifier Secours'], ['🗑', 'Retirer', 'Retirer Secours']],
        },
      ]);
      await done(launched);
    });

    it('"Tester" renders each kind of diagnostic and saves nothing', async () => {
      const desktop = new h.FakeDesktop({ servers: servers() });
      const launched = await home(desktop);
      const { page } = launched;
      await openDrawer(page);
      const cases = [
        { address: 'http://tavo.example.org', result: h.diagnostic('http://tavo.example.org', 'invalid'), states: ['bad', 'skip', 'skip'] },
        { address: 'https://web.example.org', result: h.diagnostic('https://web.example.org/', 'degraded'), states: ['ok', 'ok', 'bad'] },
        { address: 'https://loin.example.org', result: h.diagnostic('https://loin.example.org/', 'down'), states: ['ok', 'bad', 'skip'] },
        { address: 'https://bon.example.org', result: h.diagnostic('https://bon.example.org/', 'ok'), states: ['ok', 'ok', 'ok'] },
      ];
      for (const c of cases) {
        const pending = h.deferred();
        desktop.on('probe_server', () => pending.promise);
        await page.fill('#drawer-address', c.address);
        await page.fill('#drawer-label', 'Essai');
        await page.click('#drawer-test');
        let d = await diag(page, 'drawer-diag');
        assert.deepEqual(d.rows.map((r) => r[1]), ['pending', 'pending', 'pending']);
        assert.equal(d.summary, null);
        assert.equal(await page.isDisabled('#drawer-test'), true);
        assert.equal(await page.isDisabled('#drawer-save'), true, 'no save while the same address is being tested');
        pending.resolve(c.result);
        await h.waitFor(page, () => !document.getElementById('drawer-test').disabled);
        d = await diag(page, 'drawer-diag');
        assert.deepEqual(d.rows.map((r) => r[1]), c.states, c.address);
        assert.deepEqual(d.rows.map((r) => r[0]), ['Adresse valide et sécurisée (HTTPS)', 'Serveur Web TAVO joignable', 'Service de données (Backend) disponible']);
        assert.deepEqual(d.rows.map((r) => r[2]), c.states.map((s) => ({ ok: '✓', bad: '✕', skip: '…' })[s]));
        assert.equal(d.summary, c.result.message);
        assert.equal(await page.inputValue('#drawer-address'), c.address, 'the fields keep their text');
      }
      assert.deepEqual(desktop.calls.filter((c) => c.name === 'probe_server').map((c) => c.args), cases.map((c) => ({ address: c.address })));
      assert.equal(desktop.count('save_server'), 0);
      await done(launched);
    });

    it('a second test of the address while one runs is not started', async () => {
      const desktop = new h.FakeDesktop({ servers: servers() });
      const pending = h.deferred();
      desktop.on('probe_server', () => pending.promise);
      const launched = await home(desktop);
      const { page } = launched;
      await openDrawer(page);
      await page.fill('#drawer-address', 'https://bon.example.org');
      await page.click('#drawer-test');
      await page.click('#drawer-test', { force: true });
      await page.press('#drawer-address', 'Enter');
      assert.equal(await page.getAttribute('#drawer-test', 'aria-busy'), 'true');
      assert.equal(desktop.count('probe_server') + desktop.count('save_server'), 1);
      pending.resolve(h.diagnostic('https://bon.example.org/', 'ok'));
      await h.waitFor(page, () => !document.getElementById('drawer-test').disabled);
      await done(launched);
    });

    it('"Tester et enregistrer" adds the server on top as active, empties the form, stays open', async () => {
      const desktop = new h.FakeDesktop({ servers: servers() });
      const launched = await home(desktop);
      const { page } = launched;
      await openDrawer(page);
      await page.fill('#drawer-address', 'https://nouveau.example.org');
      await page.fill('#drawer-label', 'Nouveau site');
      await page.press('#drawer-label', 'Enter');
      await h.waitFor(page, () => document.getElementById('message').textContent !== '');
      assert.equal(await message(page), 'Serveur vérifié et enregistré sur ce PC.');
      assert.deepEqual(desktop.calls.find((c) => c.name === 'save_server').args, { address: 'https://nouveau.example.org', label: 'Nouveau site' });
      assert.equal(await page.inputValue('#drawer-address'), '');
      assert.equal(await page.inputValue('#drawer-label'), '');
      const list = await rows(page);
      assert.equal(list.length, 4);
      assert.deepEqual([list[0].name, list[0].active, list[0].buttons.length], ['Nouveau site', true, 2]);
      assert.equal(await page.getAttribute('#drawer', 'aria-hidden'), 'false');
      await h.waitFor(page, () => document.getElementById('home-name').textContent === 'Nouveau site');
      assert.equal(await view(page), 'home');
      await done(launched);
    });

    it('a failed save keeps the fields and the list: incomplete test and rejection', async () => {
      const desktop = new h.FakeDesktop({ servers: servers() });
      desktop.probeResult = (address) => h.diagnostic(address, 'degraded');
      const launched = await home(desktop);
      const { page } = launched;
      await openDrawer(page);
      await page.fill('#drawer-address', 'https://web.example.org');
      await page.click('#drawer-save');
      await h.waitFor(page, () => !document.getElementById('drawer-save').disabled);
      let d = await diag(page, 'drawer-diag');
      assert.deepEqual(d.rows.map((r) => r[1]), ['ok', 'ok', 'bad']);
      assert.equal(await page.inputValue('#drawer-address'), 'https://web.example.org');
      assert.equal((await rows(page)).length, 3);

      desktop.on('save_server', () => {
        throw HTTPS_MESSAGE;
      });
      await page.fill('#drawer-address', 'http://tavo.example.org');
      await page.click('#drawer-save');
      await h.waitFor(page, () => !document.getElementById('drawer-save').disabled);
      d = await diag(page, 'drawer-diag');
      assert.deepEqual(d.rows.map((r) => r[1]), ['bad', 'skip', 'skip']);
      assert.equal(d.summary, HTTPS_MESSAGE);
      assert.equal(await page.inputValue('#drawer-address'), 'http://tavo.example.org');
      assert.equal((await rows(page)).length, 3);
      assert.equal(await message(page), '');
      await done(launched);
    });

    it('a rejected test shows its error instead of staying pending', async () => {
      const desktop = new h.FakeDesktop({ servers: servers() });
      desktop.on('probe_server', () => {
        throw 'Commande réservée aux réglages locaux.';
      });
      const launched = await home(desktop);
      const { page } = launched;
      await openDrawer(page);
      await page.fill('#drawer-address', 'https://bon.example.org');
      await page.click('#drawer-test');
      await h.waitFor(page, () => !document.getElementById('drawer-test').disabled);
      const d = await diag(page, 'drawer-diag');
      assert.deepEqual(d.rows.map((r) => r[1]), ['bad', 'skip', 'skip']);
      assert.equal(d.summary, 'Commande réservée aux réglages locaux.');
      await done(launched);
    });

    it('edit fills the form with the row', async () => {
      const launched = await home(new h.FakeDesktop({ servers: servers() }));
      const { page } = launched;
      await openDrawer(page);
      await page.click('[aria-label="Modifier Siège — production"]');
      assert.equal(await page.inputValue('#drawer-address'), SEAT);
      assert.equal(await page.inputValue('#drawer-label'), 'Siège — production');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'drawer-address');
      await page.click('[aria-label="Modifier antenne.example.org:8443"]');
      assert.equal(await page.inputValue('#drawer-label'), '');
      await done(launched);
    });

    it('"Utiliser" switches the active server and checks it; refused while the platform is open', async () => {
      const desktop = new h.FakeDesktop({ servers: servers() });
      const launched = await home(desktop);
      const { page } = launched;
      await openDrawer(page);
      await page.click('.server-row >> nth=1 >> text=Utiliser');
      await h.waitFor(page, () => document.getElementById('home-name').textContent === 'antenne.example.org:8443');
      assert.deepEqual(desktop.calls.find((c) => c.name === 'select_server').args, { url: BRANCH });
      assert.equal((await rows(page))[1].active, true);
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      assert.equal(desktop.calls.filter((c) => c.name === 'check_active').length, 2);

      desktop.platformOpen = true;
      await page.evaluate('window.refreshDesktopState&&window.refreshDesktopState()');
      await h.waitFor(page, () => document.getElementById('open-text').textContent === 'Revenir à la plateforme');
      await page.click('.server-row >> nth=0 >> text=Utiliser');
      assert.equal(await message(page), 'Fermez d’abord la fenêtre de la plateforme pour changer de serveur.');
      assert.equal(desktop.count('select_server'), 1);
      await done(launched);
    });

    it('a rejected "Utiliser" shows the error and the list the native side really holds', async () => {
      const desktop = new h.FakeDesktop({ servers: servers() });
      desktop.on('select_server', function () {
        this.settings.servers = this.settings.servers.slice(0, 2); // changed meanwhile elsewhere
        throw 'Serveur inconnu sur ce poste.';
      });
      const launched = await home(desktop);
      const { page } = launched;
      await openDrawer(page);
      await page.click('.server-row >> nth=2 >> text=Utiliser');
      await h.waitFor(page, () => document.querySelectorAll('.server-row').length === 2);
      assert.equal(await message(page), 'Serveur inconnu sur ce poste.');
      assert.equal(await page.evaluate(() => state.servers.length), 2);
      await done(launched);
    });

    it('remove takes two presses; the first press returns to idle after 3 s', async () => {
      const desktop = new h.FakeDesktop({ servers: servers() });
      const launched = await home(desktop);
      const { page } = launched;
      await openDrawer(page);
      const button = '.server-row >> nth=1 >> .icon-btn-danger';
      await page.click(button);
      assert.deepEqual(await page.$eval(button, (b) => [b.textContent, b.title]), ['?', 'Cliquer de nouveau pour confirmer']);
      await page.clock.runFor(2999);
      assert.equal(await page.$eval(button, (b) => b.textContent), '?');
      await page.clock.runFor(1);
      assert.deepEqual(await page.$eval(button, (b) => [b.textContent, b.title]), ['🗑', 'Retirer']);
      assert.equal(desktop.count('remove_server'), 0);
      await page.click(button);
      await page.clock.runFor(2000);
      await page.click(button);
      await h.waitFor(page, () => document.querySelectorAll('.server-row').length === 2);
      assert.deepEqual(desktop.calls.find((c) => c.name === 'remove_server').args, { url: BRANCH });
      assert.equal(await view(page), 'home');
      await done(launched);
    });

    it('removing the last server switches to the first-run screen and stops the checks', async () => {
      const desktop = new h.FakeDesktop({ servers: [h.profile(SEAT)] });
      desktop.checkResult = () => h.diagnostic(SEAT, 'down');
      const launched = await h.openLauncher(harness, { desktop, sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'down');
      await openDrawer(page);
      await page.click('.icon-btn-danger');
      await page.click('.icon-btn-danger');
      await h.waitFor(page, () => document.body.dataset.view === 'first');
      assert.equal(await page.$eval('#server-list', (l) => l.textContent), 'Aucun serveur enregistré.');
      const checks = desktop.count('check_active');
      await page.clock.runFor(120000);
      assert.equal(desktop.count('check_active'), checks, 'no retry of a removed server');
      await done(launched);
    });

    it('a rejected remove shows the error and re-reads the state', async () => {
      const desktop = new h.FakeDesktop({ servers: servers() });
      desktop.on('remove_server', () => {
        throw 'Réglages indisponibles.';
      });
      const launched = await home(desktop);
      const { page } = launched;
      await openDrawer(page);
      const before = desktop.count('desktop_state');
      await page.click('.server-row >> nth=2 >> .icon-btn-danger');
      await page.click('.server-row >> nth=2 >> .icon-btn-danger');
      await h.waitFor(page, () => document.getElementById('message').textContent !== '');
      await h.waitFor(page, () => document.querySelector('.server-row:nth-child(3) .icon-btn-danger').textContent === '🗑');
      assert.equal(await message(page), 'Réglages indisponibles.');
      assert.equal(desktop.count('desktop_state'), before + 1);
      assert.equal((await rows(page)).length, 3);
      await done(launched);
    });
  });

  describe('first-run screen', () => {
    async function first(desktop) {
      const launched = await h.openLauncher(harness, { desktop });
      await h.waitFor(launched.page, () => document.body.dataset.view === 'first');
      return launched;
    }

    it('without a public server: organisation form only', async () => {
      const launched = await first(new h.FakeDesktop({ servers: [], open_server: '   ' }));
      const { page } = launched;
      await page.clock.runFor(60);
      assert.equal(await page.isHidden('#mode-tabs'), true);
      assert.equal(await page.isVisible('#org-form'), true);
      assert.equal(await page.isHidden('#mode-personal'), true);
      await done(launched);
    });

    it('organisation form hands a bare host name to the native validation', async () => {
      const desktop = new h.FakeDesktop({ servers: [] });
      desktop.on('save_server', ({ address }) => {
        if (!address.startsWith('https://')) throw 'Indiquez l’adresse Web de votre institution.';
        return desktop.defaults.save_server.call(desktop, { address });
      });
      const launched = await first(desktop);
      const { page } = launched;
      assert.equal(await page.$eval('#org-form', (f) => f.noValidate), true);
      await page.fill('#org-address', 'tavo.example.org');
      await page.click('#org-submit');
      await h.waitFor(page, () => document.querySelector('#org-diag .diag-summary'));
      assert.deepEqual(desktop.calls.find((c) => c.name === 'save_server').args, { address: 'tavo.example.org', label: '' });
      const d = await diag(page, 'org-diag');
      assert.deepEqual(d.rows.map((r) => r[1]), ['bad', 'skip', 'skip']);
      assert.equal(d.summary, 'Indiquez l’adresse Web de votre institution.');
      assert.equal(await view(page), 'first');
      await done(launched);
    });

    it('organisation form saved: opens the platform and shows the home view', async () => {
      const desktop = new h.FakeDesktop({ servers: [] });
      desktop.probeResult = (address) => h.diagnostic(new URL(address).origin + '/', 'ok');
      const launched = await first(desktop);
      const { page } = launched;
      await page.fill('#org-address', 'https://tavo.ministere.example');
      await page.fill('#org-label', 'Ministère — production');
      await page.click('#org-submit');
      await h.waitFor(page, () => document.body.dataset.view === 'home');
      assert.equal(await message(page), 'TAVO Lorvak ouvert automatiquement. Cette fenêtre reste disponible pour changer de serveur.');
      assert.deepEqual(desktop.names().filter((n) => ['save_server', 'open_platform', 'check_active'].includes(n)), ['save_server', 'open_platform', 'check_active']);
      assert.equal(await page.textContent('#home-name'), 'Ministère — production');
      await done(launched);
    });

    it('personal account: tabs, sign-up after a successful test', async () => {
      const desktop = new h.FakeDesktop({ servers: [], open_server: PUBLIC });
      const launched = await first(desktop);
      const { page } = launched;
      await h.waitFor(page, () => !document.getElementById('mode-tabs').hidden);
      assert.equal(await page.getAttribute('#tab-personal', 'aria-selected'), 'true');
      assert.equal(await page.isVisible('#mode-personal'), true);
      assert.equal(await page.isHidden('#mode-org'), true);
      assert.equal(await page.textContent('#personal-host'), 'comptes.tavo.example');
      await page.clock.runFor(60);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-personal', 'the focus stays on something visible');
      await page.click('#tab-org');
      assert.equal(await page.isVisible('#mode-org'), true);
      await page.keyboard.press('ArrowLeft');
      assert.equal(await page.isVisible('#mode-personal'), true);
      await page.click('#signup-btn');
      await h.waitFor(page, () => document.body.dataset.view === 'home');
      assert.equal(await message(page), 'Inscription ouverte : adresse, code reçu par e-mail, puis mot de passe.');
      assert.deepEqual(desktop.calls.find((c) => c.name === 'save_server').args, { address: PUBLIC, label: 'TAVO Lorvak — compte personnel' });
      assert.ok(desktop.names().indexOf('open_signup') > desktop.names().indexOf('save_server'));
      await done(launched);
    });

    it('personal account: sign-in opens the platform', async () => {
      const desktop = new h.FakeDesktop({ servers: [], open_server: PUBLIC });
      const launched = await first(desktop);
      const { page } = launched;
      await h.waitFor(page, () => !document.getElementById('mode-tabs').hidden);
      await page.click('#signin-btn');
      await h.waitFor(page, () => document.getElementById('message').textContent.startsWith('Connectez'));
      assert.equal(await message(page), 'Connectez-vous avec votre adresse e-mail et votre mot de passe.');
      assert.deepEqual(desktop.calls.find((c) => c.name === 'open_platform').args, { target: 'home' });
      assert.equal(await view(page), 'home');
      await done(launched);
    });

    it('personal account with the public server down: diagnostic, message, no sign-up', async () => {
      const desktop = new h.FakeDesktop({ servers: [], open_server: PUBLIC });
      desktop.probeResult = (address) => h.diagnostic(address, 'down');
      const launched = await first(desktop);
      const { page } = launched;
      await h.waitFor(page, () => !document.getElementById('mode-tabs').hidden);
      await page.click('#signup-btn');
      await h.waitFor(page, () => document.getElementById('message').textContent !== '');
      assert.equal(await message(page), 'Le serveur des comptes personnels ne répond pas. Vérifiez votre connexion Internet et réessayez.');
      const d = await diag(page, 'personal-diag');
      assert.deepEqual(d.rows.map((r) => r[1]), ['ok', 'bad', 'skip']);
      assert.equal(desktop.count('open_signup'), 0);
      assert.equal(await view(page), 'first');
      assert.equal(await page.isDisabled('#signup-btn'), false);
      await done(launched);
    });

    it('personal account: rejected sign-up and sign-in show their errors unchanged', async () => {
      const desktop = new h.FakeDesktop({ servers: [], open_server: PUBLIC });
      desktop.on('open_signup', () => {
        throw 'Inscription non proposée par cette application.';
      });
      desktop.on('open_platform', () => {
        throw 'Aucun serveur n’est encore configuré.';
      });
      const launched = await first(desktop);
      const { page } = launched;
      await h.waitFor(page, () => !document.getElementById('mode-tabs').hidden);
      await page.click('#signup-btn');
      await h.waitFor(page, () => document.getElementById('message').textContent !== '');
      assert.equal(await message(page), 'Inscription non proposée par cette application.');
      await page.click('#signin-btn');
      await h.waitFor(page, () => document.getElementById('message').textContent.startsWith('Aucun'));
      await new Promise((r) => setTimeout(r, 100));
      assert.equal(await message(page), 'Aucun serveur n’est encore configuré.');
      await done(launched);
    });
  });
});
