// The launcher page in headless Chromium: start-up decisions, status and
// retries, opening the platform, the page helpers, and plain-text rendering.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const SEAT = 'https://tavo.example.org/';
const BRANCH = 'https://antenne.example.org:8443/';
const HOSTILE = '<img src=x onerror="window.__ran=1">';

function snapshot(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      view: document.body.dataset.view,
      message: $('message').textContent,
      kind: $('status').dataset.kind,
      title: $('status-title').textContent,
      detail: $('status-detail').textContent,
      retryHidden: $('retry-btn').hidden,
      offlineHidden: $('offline').hidden,
      offlineButtonHidden: $('offline-btn').hidden,
      offlineNoteHidden: $('offline-note').hidden,
      countdown: $('retry-line').hidden ? '' : $('countdown').textContent,
      openText: $('open-text').textContent,
      keyHint: $('open-key').textContent,
      version: $('version').textContent,
      net: $('net-text').textContent,
      home: $('home-name').textContent,
      line: $('home-line').textContent,
      avatar: $('home-avatar').textContent,
      autoOpen: $('auto-open').checked,
      splash: $('splash-name').textContent,
      tiles: [...document.querySelectorAll('#tiles .tile')].map((t) => t.textContent),
    };
  });
}

function seat(fields = {}) {
  return h.profile(SEAT, { label: 'Siège — production', last_ok: h.NOW_S - 5400, ...fields });
}

describe('launcher page', { skip: h.missingPrerequisite() || false }, () => {
  let harness;
  const opened = [];
  before(async () => {
    harness = await h.setUp();
  });
  after(async () => {
    await harness.close();
  });

  async function open(options) {
    const launched = await h.openLauncher(harness, options);
    opened.push(launched.context);
    return launched;
  }

  async function done(launched) {
    assert.deepEqual(launched.errors.map(String), [], 'no script error in the page');
    await launched.context.close();
  }

  describe('start-up decision', () => {
    it('outside the application: first-run view, every control disabled, no command', async () => {
      const launched = await open({ desktop: null });
      const { page } = launched;
      const s = await snapshot(page);
      assert.equal(s.view, 'first');
      assert.equal(s.message, 'Ouvrez cet écran dans TAVO Lorvak.');
      const enabled = await page.evaluate(() => [...document.querySelectorAll('button, input')].filter((c) => !c.disabled).map((c) => c.id || c.className));
      assert.deepEqual(enabled, []);
      // Disabled controls look disabled, not merely refuse input.
      const looks = await page.evaluate(() => {
        const field = getComputedStyle(document.getElementById('org-address'));
        return { border: field.borderStyle, cursor: field.cursor, button: getComputedStyle(document.getElementById('org-submit')).opacity };
      });
      assert.deepEqual(looks, { border: 'dashed', cursor: 'not-allowed', button: '0.55' });
      assert.equal(await page.evaluate(() => window.refreshDesktopState()), undefined);
      assert.equal(await page.evaluate(() => document.getElementById('drawer').getAttribute('aria-hidden')), 'true', 'showServerSettings is ignored');
      await page.evaluate(() => window.showServerSettings());
      assert.equal(await page.evaluate(() => document.getElementById('drawer').getAttribute('aria-hidden')), 'true');
      await done(launched);
    });

    it('no saved server: first-run view with the organisation address focused', async () => {
      const desktop = new h.FakeDesktop({ servers: [] });
      const launched = await open({ desktop });
      const { page } = launched;
      await h.waitFor(page, () => document.body.dataset.view === 'first');
      await page.clock.runFor(60);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'org-address');
      assert.equal(desktop.count('check_active'), 0);
      assert.equal(desktop.count('open_platform'), 0);
      assert.equal((await snapshot(page)).version, 'v1.0.0 · Linux');
      await done(launched);
    });

    it('saved server with automatic opening, first load: splash, check, then opening; a reload does not reopen', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat(), h.profile(BRANCH)] });
      const check = h.deferred();
      desktop.on('check_active', () => check.promise);
      const launched = await open({ desktop });
      const { page } = launched;
      await h.waitFor(page, () => document.body.dataset.view === 'splash');
      let s = await snapshot(page);
      assert.equal(s.splash, 'Siège — production');
      assert.equal(await page.evaluate(() => sessionStorage.getItem('tavo-lorvak-desktop-auto')), '1');
      assert.equal(desktop.count('open_platform'), 0, 'nothing opens before the check answers');
      check.resolve(h.diagnostic(SEAT, 'ok'));
      await h.waitFor(page, () => document.getElementById('message').textContent !== '');
      s = await snapshot(page);
      assert.equal(s.view, 'splash');
      assert.equal(s.message, 'TAVO Lorvak ouvert automatiquement. Cette fenêtre reste disponible pour changer de serveur.');
      // After the opening the page reads the state again: the platform is open now.
      assert.deepEqual(desktop.names().filter((n) => n !== 'module_info'), ['desktop_state', 'check_active', 'open_platform', 'desktop_state']);
      assert.deepEqual(desktop.calls.find((c) => c.name === 'open_platform').args, { target: 'home' });

      desktop.on('check_active', () => h.diagnostic(SEAT, 'ok'));
      await page.reload();
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      assert.equal((await snapshot(page)).view, 'home');
      assert.equal(desktop.count('open_platform'), 1, 'the reload in the same launch does not open again');
      await done(launched);
    });

    const homeCases = [
      { name: 'flag already set', options: { sessionFlag: true }, settings: {} },
      { name: 'automatic opening switched off', options: {}, settings: { auto_open: false } },
      { name: 'platform already open', options: {}, settings: { platform_open: true } },
    ];
    for (const c of homeCases) {
      it(`home view without opening: ${c.name}`, async () => {
        const desktop = new h.FakeDesktop({ servers: [seat()], ...c.settings });
        const launched = await open({ desktop, ...c.options });
        const { page } = launched;
        await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
        const s = await snapshot(page);
        assert.equal(s.view, 'home');
        assert.equal(desktop.count('open_platform'), 0);
        assert.equal(s.openText, c.settings.platform_open ? 'Revenir à la plateforme' : 'Ouvrir la plateforme');
        assert.equal(s.autoOpen, c.settings.auto_open !== false);
        await done(launched);
      });
    }

    it('a failing start shows the first-run view with the error text unchanged', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()] });
      desktop.on('desktop_state', () => {
        throw 'Fenêtre locale indisponible.';
      });
      const launched = await open({ desktop });
      await h.waitFor(launched.page, () => document.body.dataset.view === 'first');
      assert.equal((await snapshot(launched.page)).message, 'Fenêtre locale indisponible.');
      await done(launched);
    });

    it('splash without a label names the host with its port; "Rester sur cet écran" cancels the opening', async () => {
      const desktop = new h.FakeDesktop({ servers: [h.profile(BRANCH)] });
      const first = h.deferred();
      desktop.on('check_active', () => first.promise);
      const launched = await open({ desktop });
      const { page } = launched;
      await h.waitFor(page, () => document.body.dataset.view === 'splash');
      assert.equal((await snapshot(page)).splash, 'antenne.example.org:8443');
      desktop.on('check_active', () => h.diagnostic(BRANCH, 'ok'));
      await page.click('#stay-btn');
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      first.resolve(h.diagnostic(BRANCH, 'ok'));
      await h.settle(page);
      await new Promise((r) => setTimeout(r, 100));
      const s = await snapshot(page);
      assert.equal(s.view, 'home');
      assert.equal(desktop.count('open_platform'), 0, 'neither the old nor the new check opens the platform');
      await done(launched);
    });
  });

  describe('status of the active server', () => {
    const cases = [
      { kind: 'ok', diag: h.diagnostic(SEAT, 'ok'), title: 'Serveur disponible', retry: false },
      { kind: 'degraded', diag: h.diagnostic(SEAT, 'degraded'), title: 'Service de données indisponible', retry: true },
      { kind: 'down', diag: h.diagnostic(SEAT, 'down'), title: 'Serveur injoignable', retry: true },
      { kind: 'down', diag: h.diagnostic(SEAT, 'down'), title: 'Ce PC est hors connexion', retry: true, offline: true },
    ];
    for (const c of cases) {
      it(`${c.kind}: "${c.title}"`, async () => {
        const desktop = new h.FakeDesktop({ servers: [seat()] });
        const launched = await open({ desktop, sessionFlag: true });
        const { page } = launched;
        await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
        if (c.offline) {
          await launched.context.setOffline(true);
          await h.waitFor(page, () => document.getElementById('net-text').textContent === 'Hors connexion');
        }
        const check = h.deferred();
        desktop.on('check_active', () => check.promise);
        await page.evaluate(() => {
          retryDelay = 15;
          checkActive();
        });
        let s = await snapshot(page);
        assert.equal(s.kind, 'checking');
        assert.equal(s.title, 'Vérification de la connexion…');
        assert.equal(s.detail, 'tavo.example.org');
        assert.equal(s.offlineHidden, true);
        check.resolve(c.diag);
        await h.waitFor(page, () => document.getElementById('status').dataset.kind !== 'checking');
        s = await snapshot(page);
        assert.equal(s.kind, c.kind);
        assert.equal(s.title, c.title);
        assert.equal(s.detail, c.diag.message);
        assert.equal(s.retryHidden, c.kind === 'ok');
        assert.equal(s.offlineHidden, !c.retry);
        assert.equal(s.countdown, c.retry ? 'dans 15 s' : '');
        if (c.offline) await launched.context.setOffline(false);
        await done(launched);
      });
    }

    it('a rejected check shows "Vérification impossible" with the error and schedules nothing', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()] });
      desktop.on('check_active', () => {
        throw 'Aucun serveur n’est encore configuré.';
      });
      const launched = await open({ desktop, sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'down');
      const s = await snapshot(page);
      assert.equal(s.title, 'Vérification impossible');
      assert.equal(s.detail, 'Aucun serveur n’est encore configuré.');
      assert.equal(s.countdown, '');
      await page.clock.runFor(120000);
      assert.equal(desktop.count('check_active'), 1);
      await done(launched);
    });

    it('network pill follows the browser and coming back online checks again from 15 s', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()] });
      desktop.checkResult = () => h.diagnostic(SEAT, 'down');
      const launched = await open({ desktop, sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'down');
      assert.equal((await snapshot(page)).net, 'Réseau disponible');
      await page.clock.runFor(15000); // second failure: the next wait would be 30 s
      await h.waitFor(page, () => document.getElementById('countdown').textContent === 'dans 30 s');
      await launched.context.setOffline(true);
      await h.waitFor(page, () => document.getElementById('net-text').textContent === 'Hors connexion');
      assert.equal(await page.evaluate(() => document.getElementById('net').dataset.net), 'offline');
      const before = desktop.count('check_active');
      await launched.context.setOffline(false);
      await h.waitFor(page, () => document.getElementById('net-text').textContent === 'Réseau disponible');
      await h.waitFor(page, () => document.getElementById('countdown').textContent === 'dans 15 s');
      assert.equal(desktop.count('check_active'), before + 1);
      await done(launched);
    });
  });

  describe('retries', () => {
    it('countdown ticks each second and retries come 15, 30, 60, 60 s apart', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()] });
      desktop.checkResult = () => h.diagnostic(SEAT, 'down');
      const launched = await open({ desktop, sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'down');
      assert.equal((await snapshot(page)).countdown, 'dans 15 s');
      await page.clock.runFor(1000);
      assert.equal((await snapshot(page)).countdown, 'dans 14 s');
      await page.clock.runFor(13000);
      assert.equal((await snapshot(page)).countdown, 'dans 1 s');
      assert.equal(desktop.count('check_active'), 1);
      // Attempt n comes `wait` seconds after the failure before it (14 s of the first wait are gone).
      for (const [n, wait] of [[2, 15], [3, 30], [4, 60], [5, 60]]) {
        await page.clock.runFor(n === 2 ? 999 : wait * 1000 - 1);
        assert.equal(desktop.count('check_active'), n - 1, `attempt ${n} not before ${wait} s`);
        await page.clock.runFor(1);
        await h.until(() => desktop.count('check_active') === n);
        await h.waitFor(page, (text) => document.getElementById('countdown').textContent === text, `dans ${Math.min(60, wait * 2)} s`);
      }
      await done(launched);
    });

    it('a success ends the retries and the next failure starts again at 15 s', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()] });
      desktop.checkResult = () => h.diagnostic(SEAT, 'down');
      const launched = await open({ desktop, sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'down');
      await page.clock.runFor(15000);
      await h.waitFor(page, () => document.getElementById('countdown').textContent === 'dans 30 s');
      desktop.checkResult = () => h.diagnostic(SEAT, 'ok');
      await page.clock.runFor(30000);
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      let s = await snapshot(page);
      assert.equal(s.countdown, '');
      assert.equal(s.line, `${SEAT} · dernière connexion réussie : à l’instant`);
      const count = desktop.count('check_active');
      await page.clock.runFor(300000);
      assert.equal(desktop.count('check_active'), count, 'nothing is polled while the server answers');
      desktop.checkResult = () => h.diagnostic(SEAT, 'down');
      await page.evaluate(() => window.dispatchEvent(new Event('online')));
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'down');
      s = await snapshot(page);
      assert.equal(s.countdown, 'dans 15 s');
      await done(launched);
    });

    it('automatic opening waits for the server: down at start, opens when a retry succeeds', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()] });
      desktop.checkResult = () => h.diagnostic(SEAT, 'down');
      const launched = await open({ desktop });
      const { page } = launched;
      await h.waitFor(page, () => document.body.dataset.view === 'home' && document.getElementById('status').dataset.kind === 'down');
      let s = await snapshot(page);
      assert.equal(s.countdown, 'dans 15 s');
      assert.equal(s.offlineButtonHidden, true, 'no offline copy without a first opening');
      assert.equal(s.offlineNoteHidden, false);
      assert.equal(desktop.count('open_platform'), 0);
      desktop.checkResult = () => h.diagnostic(SEAT, 'ok');
      await page.clock.runFor(15000);
      await h.waitFor(page, () => document.getElementById('message').textContent !== '');
      s = await snapshot(page);
      assert.equal(desktop.count('open_platform'), 1);
      assert.equal(s.message, 'TAVO Lorvak ouvert automatiquement. Cette fenêtre reste disponible pour changer de serveur.');
      await done(launched);
    });

    it('offline opening at start only when the platform was opened on this server before', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat({ last_opened: h.NOW_S - 86400 })] });
      desktop.checkResult = () => h.diagnostic(SEAT, 'down');
      const launched = await open({ desktop });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('message').textContent.startsWith('Serveur injoignable'));
      const s = await snapshot(page);
      assert.equal(s.view, 'home');
      assert.equal(s.message, 'Serveur injoignable : TAVO Lorvak affiche la dernière copie gardée sur ce PC (consultation seulement).');
      assert.equal(desktop.count('open_platform'), 1);
      assert.equal(s.offlineButtonHidden, false);
      assert.equal(s.offlineNoteHidden, true);
      desktop.checkResult = () => h.diagnostic(SEAT, 'ok');
      await page.clock.runFor(15000);
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      assert.equal(desktop.count('open_platform'), 1, 'the automatic opening was used up by the offline opening');
      await page.evaluate(() => {
        setStatus('down', 'Serveur injoignable', '');
      });
      await page.click('#offline-btn');
      await h.until(() => desktop.count('open_platform') === 2);
      await done(launched);
    });

    it('an offline opening that fails keeps its error instead of claiming success', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat({ last_opened: h.NOW_S - 60 })] });
      desktop.checkResult = () => h.diagnostic(SEAT, 'down');
      desktop.on('open_platform', () => {
        throw 'Impossible d’ouvrir la fenêtre de la plateforme.';
      });
      const launched = await open({ desktop });
      await h.waitFor(launched.page, () => document.getElementById('message').textContent !== '');
      assert.equal((await snapshot(launched.page)).message, 'Impossible d’ouvrir la fenêtre de la plateforme.');
      await done(launched);
    });
  });

  describe('overlapping checks', () => {
    it('only the newest check decides; a stale failure neither schedules nor doubles the wait', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()] });
      desktop.checkResult = () => h.diagnostic(SEAT, 'down');
      const launched = await open({ desktop, sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('countdown').textContent === 'dans 15 s');
      const older = h.deferred();
      const newer = h.deferred();
      desktop.on('check_active', () => older.promise);
      await page.click('#retry-btn');
      desktop.on('check_active', () => newer.promise);
      await page.evaluate(() => window.dispatchEvent(new Event('online')));
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'checking');
      newer.resolve(h.diagnostic(SEAT, 'down'));
      await h.waitFor(page, () => document.getElementById('countdown').textContent === 'dans 15 s');
      older.resolve(h.diagnostic(SEAT, 'down'));
      await h.settle(page);
      await new Promise((r) => setTimeout(r, 100));
      assert.equal((await snapshot(page)).countdown, 'dans 15 s');
      const count = desktop.count('check_active');
      desktop.on('check_active', () => h.diagnostic(SEAT, 'down'));
      await page.clock.runFor(15000);
      await h.waitFor(page, () => document.getElementById('countdown').textContent === 'dans 30 s');
      assert.equal(desktop.count('check_active'), count + 1, 'one retry, not one per finished check');
      for (let i = 0; i < 29; i += 1) {
        await page.clock.runFor(1000);
        const text = (await snapshot(page)).countdown;
        assert.match(text, /^dans [1-9]\d* s$/);
      }
      await done(launched);
    });

    it('a stale failure after a newer success leaves the status ok with nothing pending', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()] });
      desktop.checkResult = () => h.diagnostic(SEAT, 'down');
      const launched = await open({ desktop, sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'down');
      const older = h.deferred();
      desktop.on('check_active', () => older.promise);
      await page.click('#retry-btn');
      desktop.on('check_active', () => h.diagnostic(SEAT, 'ok'));
      await page.evaluate(() => window.dispatchEvent(new Event('online')));
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      older.resolve(h.diagnostic(SEAT, 'down'));
      await new Promise((r) => setTimeout(r, 100));
      const s = await snapshot(page);
      assert.equal(s.kind, 'ok');
      assert.equal(s.countdown, '');
      const count = desktop.count('check_active');
      await page.clock.runFor(300000);
      assert.equal(desktop.count('check_active'), count, 'no retry pending after a success');
      await done(launched);
    });

    it('"Réessayer" while a check runs does not start a second one', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()] });
      desktop.checkResult = () => h.diagnostic(SEAT, 'down');
      const launched = await open({ desktop, sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'down');
      const pending = h.deferred();
      desktop.on('check_active', () => pending.promise);
      await page.click('#retry-btn');
      assert.equal(await page.isDisabled('#retry-btn'), true, 'visibly and really disabled during the check');
      await page.click('#retry-btn', { force: true });
      await page.$eval('#retry-btn', (button) => button.click());
      assert.equal(desktop.count('check_active'), 2);
      assert.equal(await page.getAttribute('#retry-btn', 'aria-busy'), 'true');
      pending.resolve(h.diagnostic(SEAT, 'ok'));
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      await done(launched);
    });
  });

  describe('opening the platform', () => {
    it('open button, tiles, Ctrl+O in home; Ctrl+O does nothing in the first-run view', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()] });
      const launched = await open({ desktop, sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.querySelectorAll('#tiles .tile').length === 4);
      const s = await snapshot(page);
      assert.deepEqual(s.tiles, ['›Contrôler un fichier', '›Alertes d\'intégrité', '›Outils du bureau', '›Mes fichiers (TAVO Cloud)']);
      assert.equal(s.keyHint, 'Ctrl+O');
      const openings = [
        () => page.click('#open-btn'),
        () => page.click('#tiles .tile >> nth=2'),
        () => page.keyboard.press('Control+o'),
        () => page.keyboard.press('Control+Shift+O'),
      ];
      for (const [n, press] of openings.entries()) {
        await press();
        await h.until(() => desktop.count('open_platform') === n + 1);
        await h.waitFor(page, () => !document.getElementById('open-btn').disabled);
      }
      const targets = desktop.calls.filter((c) => c.name === 'open_platform').map((c) => c.args.target);
      assert.deepEqual(targets, ['home', 'office', 'home', 'home']);
      assert.equal((await snapshot(page)).message, '', 'a manual opening empties the message line');
      await page.evaluate(() => view('first'));
      await page.keyboard.press('Control+o');
      await new Promise((r) => setTimeout(r, 100));
      assert.equal(desktop.count('open_platform'), 4);
      await done(launched);
    });

    it('a double click on the open button opens once and shows the work in progress', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()] });
      const pending = h.deferred();
      desktop.on('open_platform', () => pending.promise);
      const launched = await open({ desktop, sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      await page.dblclick('#open-btn');
      await page.click('#open-btn', { force: true });
      await page.keyboard.press('Control+o');
      assert.equal(await page.getAttribute('#open-btn', 'aria-busy'), 'true');
      assert.deepEqual(await page.$$eval('#open-btn, #tiles .tile', (all) => all.map((b) => b.disabled)), [true, true, true, true, true]);
      assert.equal(desktop.count('open_platform'), 1);
      pending.resolve(null);
      await h.waitFor(page, () => !document.getElementById('open-btn').hasAttribute('aria-busy'));
      await done(launched);
    });

    it('macOS keeps the ⌘O hint', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()], os: 'macOS' });
      const launched = await open({ desktop, sessionFlag: true });
      await h.waitFor(launched.page, () => document.getElementById('status').dataset.kind === 'ok');
      const s = await snapshot(launched.page);
      assert.equal(s.keyHint, '⌘O');
      assert.equal(s.version, 'v1.0.0 · macOS');
      await done(launched);
    });
  });

  describe('automatic-opening switch', () => {
    it('says what happens at the next start', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()] });
      const launched = await open({ desktop, sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      await page.click('#auto-open-row');
      await h.waitFor(page, () => document.getElementById('message').textContent !== '');
      assert.equal((await snapshot(page)).message, 'Cet écran s’affichera au prochain démarrage.');
      assert.equal(desktop.settings.auto_open, false);
      await page.click('#auto-open-row');
      await h.waitFor(page, () => document.getElementById('message').textContent.startsWith('TAVO'));
      assert.equal((await snapshot(page)).message, 'TAVO Lorvak s’ouvrira automatiquement au prochain démarrage.');
      assert.deepEqual(desktop.calls.filter((c) => c.name === 'set_auto_open').map((c) => c.args), [{ enabled: false }, { enabled: true }]);
      await done(launched);
    });

    it('a rejected change shows the error and puts the switch back to the saved setting', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()] });
      desktop.on('set_auto_open', () => {
        throw 'Réglages indisponibles.';
      });
      const launched = await open({ desktop, sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      const before = desktop.count('desktop_state');
      await page.click('#auto-open-row');
      await h.waitFor(page, () => document.getElementById('message').textContent !== '');
      await h.until(() => desktop.count('desktop_state') === before + 1);
      await h.waitFor(page, () => !document.getElementById('auto-open-row').hasAttribute('aria-busy'));
      const s = await snapshot(page);
      assert.equal(s.message, 'Réglages indisponibles.');
      assert.equal(s.autoOpen, true, 'the switch shows the setting that is really saved');
      assert.equal(desktop.count('desktop_state'), before + 1, 'the state is read again');
      await done(launched);
    });
  });

  describe('native entry points', () => {
    it('refreshDesktopState re-reads the state and switches to first-run when no server is left', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()] });
      const launched = await open({ desktop, sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      desktop.platformOpen = true;
      await page.evaluate('window.refreshDesktopState&&window.refreshDesktopState()');
      await h.waitFor(page, () => document.getElementById('open-text').textContent === 'Revenir à la plateforme');
      desktop.settings.servers = [];
      desktop.settings.active = '';
      await page.evaluate('window.refreshDesktopState&&window.refreshDesktopState()');
      await h.waitFor(page, () => document.body.dataset.view === 'first');
      desktop.on('desktop_state', () => {
        throw 'Commande réservée aux réglages locaux.';
      });
      await page.evaluate('window.refreshDesktopState&&window.refreshDesktopState()');
      await h.waitFor(page, () => document.getElementById('message').textContent !== '');
      assert.equal((await snapshot(page)).message, 'Commande réservée aux réglages locaux.');
      await done(launched);
    });
  });

  describe('the page keeps a true picture of the application', () => {
    const OTHER = 'https://autre.example.org/';
    const REFUSED = 'Fermez d’abord la fenêtre de la plateforme pour changer de serveur.';
    const both = () => [seat(), h.profile(OTHER, { label: 'Autre' })];
    const lines = (page) => page.evaluate(() => [document.getElementById('message').textContent, document.getElementById('drawer-message').textContent]);

    async function useOther(page) {
      await page.evaluate('window.showServerSettings&&window.showServerSettings()');
      await page.clock.runFor(130);
      await h.waitFor(page, () => document.querySelector('[aria-label="Utiliser Autre"]'));
      await page.click('[aria-label="Utiliser Autre"]');
    }

    it('after opening the platform from the page, "Utiliser" in the server settings is refused', async () => {
      const desktop = new h.FakeDesktop({ servers: both() });
      const launched = await open({ desktop, sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      await page.click('#open-btn');
      await h.waitFor(page, () => document.getElementById('open-text').textContent === 'Revenir à la plateforme');
      await useOther(page);
      await h.waitFor(page, () => document.getElementById('message').textContent !== '');
      assert.deepEqual(await lines(page), [REFUSED, REFUSED], 'said where the user looks: in the drawer too');
      assert.equal(desktop.count('select_server'), 0);
      assert.equal(desktop.settings.active, SEAT);

      // The user closes the platform: the screen comes back, the refusal no longer holds.
      desktop.platformOpen = false;
      await page.evaluate('window.refreshDesktopState&&window.refreshDesktopState()');
      await h.waitFor(page, () => document.getElementById('open-text').textContent === 'Ouvrir la plateforme');
      assert.deepEqual(await lines(page), ['', '']);
      await page.click('[aria-label="Utiliser Autre"]');
      await h.until(() => desktop.settings.active === OTHER);
      await done(launched);
    });

    it('after an automatic opening, the server settings leave the splash and refuse "Utiliser"', async () => {
      const desktop = new h.FakeDesktop({ servers: both() });
      const launched = await open({ desktop });
      const { page } = launched;
      await h.until(() => desktop.count('open_platform') === 1);
      await h.waitFor(page, () => document.getElementById('message').textContent !== '');
      assert.equal((await snapshot(page)).view, 'splash');
      await useOther(page);
      await h.waitFor(page, () => document.getElementById('message').textContent === 'Fermez d’abord la fenêtre de la plateforme pour changer de serveur.');
      assert.equal(desktop.count('select_server'), 0);
      assert.equal((await snapshot(page)).view, 'home', 'no splash left behind the drawer');
      await page.keyboard.press('Escape');
      await page.clock.runFor(230);
      const s = await snapshot(page);
      assert.equal(s.view, 'home');
      assert.equal(s.openText, 'Revenir à la plateforme');
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      assert.equal(desktop.count('open_platform'), 1, 'leaving the splash does not open again');
      await done(launched);
    });

    it('the drawer opened over the splash, then closed, leaves the home view', async () => {
      const desktop = new h.FakeDesktop({ servers: both() });
      const check = h.deferred();
      desktop.on('check_active', () => check.promise);
      const launched = await open({ desktop });
      const { page } = launched;
      await h.waitFor(page, () => document.body.dataset.view === 'splash');
      await page.click('#servers-btn');
      await page.clock.runFor(130);
      await page.keyboard.press('Escape');
      await page.clock.runFor(230);
      assert.equal((await snapshot(page)).view, 'home');
      await done(launched);
    });

    it('a failed opening also re-reads the state', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()] });
      desktop.on('open_platform', function () {
        this.platformOpen = true; // a window was left behind, then the opening failed
        throw 'Impossible d’ouvrir la fenêtre de la plateforme.';
      });
      const launched = await open({ desktop, sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      await page.click('#open-btn');
      await h.waitFor(page, () => document.getElementById('open-text').textContent === 'Revenir à la plateforme');
      assert.equal((await snapshot(page)).message, 'Impossible d’ouvrir la fenêtre de la plateforme.');
      await done(launched);
    });

    it('the screen shown again re-reads the state', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()] });
      const launched = await open({ desktop, sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      desktop.platformOpen = true;
      const before = desktop.count('desktop_state');
      await page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      });
      await h.waitFor(page, () => document.getElementById('open-text').textContent === 'Revenir à la plateforme');
      assert.equal(desktop.count('desktop_state'), before + 1);
      assert.equal(desktop.count('check_active'), 1, 'reading the state starts no check');
      await done(launched);
    });
  });

  describe('a waiting automatic opening ends with any opening', () => {
    const ways = [
      { name: 'open button', press: (page) => page.click('#open-btn') },
      { name: 'tile', press: (page) => page.click('#tiles .tile >> nth=0') },
      { name: 'Ctrl+O', press: (page) => page.keyboard.press('Control+o') },
      { name: '"Consulter hors connexion"', press: (page) => page.click('#offline-btn'), lastOpened: true },
    ];
    for (const way of ways) {
      it(`opened by hand (${way.name}) while the server was down: neither a later success nor closing reopens it`, async () => {
        const desktop = new h.FakeDesktop({ servers: [seat({ last_opened: way.lastOpened ? h.NOW_S - 60 : 0 })] });
        desktop.checkResult = () => h.diagnostic(SEAT, 'down');
        if (way.lastOpened) {
          // The offline opening at start fails, so the automatic opening still waits.
          let first = true;
          desktop.on('open_platform', function () {
            if (first) {
              first = false;
              throw 'Impossible d’ouvrir la fenêtre de la plateforme.';
            }
            this.platformOpen = true;
            return null;
          });
        }
        const launched = await open({ desktop });
        const { page } = launched;
        await h.waitFor(page, () => document.body.dataset.view === 'home' && document.getElementById('status').dataset.kind === 'down');
        await h.waitFor(page, () => document.querySelectorAll('#tiles .tile').length === 4);
        const before = desktop.count('open_platform');
        await way.press(page);
        await h.until(() => desktop.count('open_platform') === before + 1);
        await h.waitFor(page, () => document.getElementById('open-text').textContent === 'Revenir à la plateforme');

        desktop.checkResult = () => h.diagnostic(SEAT, 'ok');
        await page.clock.runFor(15000);
        await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
        desktop.platformOpen = false; // the user closes the platform window
        await page.evaluate('window.refreshDesktopState&&window.refreshDesktopState()');
        await h.waitFor(page, () => document.getElementById('open-text').textContent === 'Ouvrir la plateforme');
        await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
        await page.clock.runFor(60000);
        await h.settle(page);
        assert.equal(desktop.count('open_platform'), before + 1, 'the window is not re-targeted, nor reopened');
        await done(launched);
      });
    }

    it('all servers removed, then one added in the first-run form: one opening', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()] });
      desktop.checkResult = () => h.diagnostic(SEAT, 'down');
      desktop.probeResult = (address) => h.diagnostic(new URL(address).origin + '/', 'ok');
      desktop.on('open_platform', () => {
        throw 'Impossible d’ouvrir la fenêtre de la plateforme.';
      });
      const launched = await open({ desktop });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'down');
      await page.click('#servers-btn');
      await page.clock.runFor(130);
      await page.click('.icon-btn-danger');
      await page.click('.icon-btn-danger');
      await h.waitFor(page, () => document.body.dataset.view === 'first');
      await page.keyboard.press('Escape');
      await page.clock.runFor(230);
      desktop.checkResult = () => h.diagnostic(desktop.settings.active, 'ok');
      await page.fill('#org-address', 'https://tavo.ministere.example');
      await page.click('#org-submit');
      await h.until(() => desktop.count('open_platform') === 1);
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      await page.clock.runFor(60000);
      await h.settle(page);
      assert.equal(desktop.count('open_platform'), 1, 'the first-run opening is the only one, even when it failed');
      await done(launched);
    });
  });

  describe('label fields count characters as the native side does', () => {
    const EMOJI = '🏛️'.slice(0, 2); // one character outside the BMP: two UTF-16 units
    it('45 emoji fit; the 61st character is cut, also when typed in the middle', async () => {
      const desktop = new h.FakeDesktop({ servers: [] });
      desktop.probeResult = (address) => h.diagnostic(new URL(address).origin + '/', 'ok');
      const launched = await open({ desktop });
      const { page } = launched;
      await h.waitFor(page, () => document.body.dataset.view === 'first');
      const chars = (text) => Array.from(text).length;
      const cases = [
        { typed: EMOJI.repeat(45), kept: EMOJI.repeat(45) },
        { typed: EMOJI.repeat(61), kept: EMOJI.repeat(60) },
        { typed: 'é'.repeat(70), kept: 'é'.repeat(60) },
      ];
      for (const c of cases) {
        await page.fill('#org-label', c.typed);
        assert.equal(chars(await page.inputValue('#org-label')), chars(c.kept));
        assert.equal(await page.inputValue('#org-label'), c.kept);
      }
      await page.fill('#org-label', 'a'.repeat(30) + EMOJI.repeat(30));
      await page.focus('#org-label');
      await page.evaluate(() => document.getElementById('org-label').setSelectionRange(10, 10));
      await page.keyboard.type('Z');
      assert.equal(await page.inputValue('#org-label'), 'a'.repeat(30) + EMOJI.repeat(30), 'nothing added past the limit, nothing lost');
      await page.fill('#org-label', EMOJI.repeat(45));
      await page.fill('#org-address', 'https://tavo.ministere.example');
      await page.click('#org-submit');
      await h.until(() => desktop.count('save_server') === 1);
      assert.equal(desktop.calls.find((c) => c.name === 'save_server').args.label, EMOJI.repeat(45));
      await done(launched);
    });
  });

  describe('message line', () => {
    it('at 420×560 it never covers a tile or the open button, at any scroll position', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat({ last_opened: h.NOW_S - 60 })] });
      desktop.checkResult = () => h.diagnostic(SEAT, 'down');
      desktop.on('open_platform', () => {
        throw 'Impossible d’ouvrir la fenêtre de la plateforme : le serveur actif n’est plus enregistré sur ce PC.';
      });
      const launched = await open({ desktop, sessionFlag: true, viewport: { width: 420, height: 560 } });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'down' && document.querySelectorAll('#tiles .tile').length === 4);
      await page.click('#open-btn');
      await h.waitFor(page, () => document.getElementById('message').textContent !== '');
      const covered = await page.evaluate(() => {
        let scroller = document.getElementById('open-btn').parentElement;
        while (scroller && scroller.scrollHeight <= scroller.clientHeight) scroller = scroller.parentElement;
        if (!scroller) return { found: [], reached: 0, scrolls: false };
        const controls = [document.getElementById('open-btn'), ...document.querySelectorAll('#tiles .tile')];
        const found = [];
        let reached = 0;
        for (let top = 0; top <= scroller.scrollHeight; top += 10) {
          scroller.scrollTop = top;
          const message = document.getElementById('message').getBoundingClientRect();
          const view = scroller.getBoundingClientRect();
          for (const control of controls) {
            const box = control.getBoundingClientRect();
            const visibleTop = Math.max(box.top, view.top);
            const visibleBottom = Math.min(box.bottom, view.bottom);
            if (visibleBottom - visibleTop < 1) continue;
            reached += 1;
            if (visibleBottom > message.top && visibleTop < message.bottom) found.push(`${control.textContent} at ${top}: under the message`);
            for (const y of [visibleTop + 0.5, (visibleTop + visibleBottom) / 2, visibleBottom - 0.5]) {
              const hit = document.elementFromPoint(box.left + box.width / 2, y);
              if (!control.contains(hit)) found.push(`${control.textContent} at ${top}: ${hit && hit.id}`);
            }
          }
        }
        return { found: found.slice(0, 5), reached, scrolls: scroller.scrollHeight > scroller.clientHeight };
      });
      assert.equal(covered.scrolls, true, 'the panel is taller than the window at this size');
      assert.ok(covered.reached > 10);
      assert.deepEqual(covered.found, []);
      await done(launched);
    });

    it('an error is taken away once it no longer applies', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat(), h.profile(BRANCH)] });
      desktop.on('open_platform', () => {
        throw 'Impossible d’ouvrir la fenêtre de la plateforme.';
      });
      const launched = await open({ desktop, sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      await page.click('#open-btn');
      await h.waitFor(page, () => document.getElementById('message').textContent !== '');
      // Another server chosen: the failure to open the former one is gone.
      await page.click('#servers-btn');
      await page.clock.runFor(130);
      await page.click('[aria-label="Utiliser antenne.example.org:8443"]');
      await h.until(() => desktop.settings.active === BRANCH);
      await h.waitFor(page, () => document.getElementById('message').textContent === '');

      // A state that could not be read, then read again.
      desktop.on('desktop_state', () => {
        throw 'Fenêtre locale indisponible.';
      });
      await page.evaluate('window.refreshDesktopState&&window.refreshDesktopState()');
      await h.waitFor(page, () => document.getElementById('message').textContent !== '');
      delete desktop.handlers.desktop_state;
      await page.evaluate('window.refreshDesktopState&&window.refreshDesktopState()');
      await h.waitFor(page, () => document.getElementById('message').textContent === '');
      await done(launched);
    });
  });

  describe('page helpers', () => {
    let launched;
    before(async () => {
      launched = await open({ desktop: new h.FakeDesktop({ servers: [seat()] }), sessionFlag: true });
    });
    after(async () => done(launched));

    it('ago', async () => {
      const cases = [
        [0, 'jamais vérifié'],
        [undefined, 'jamais vérifié'],
        [null, 'jamais vérifié'],
        [h.NOW_S + 300, 'à l’instant'], // in the future: counts as no time elapsed
        [h.NOW_S - 59, 'à l’instant'],
        [h.NOW_S - 60, 'il y a 1 min'],
        [h.NOW_S - 89, 'il y a 1 min'],
        [h.NOW_S - 90, 'il y a 2 min'],
        [h.NOW_S - 3599, 'il y a 60 min'],
        [h.NOW_S - 3590, 'il y a 60 min'],
        [h.NOW_S - 3600, 'il y a 1 h'],
        [h.NOW_S - 5400, 'il y a 2 h'],
        [h.NOW_S - 86399, 'il y a 24 h'],
        [h.NOW_S - 86400, '14 juin 2026'],
        [Date.UTC(2025, 0, 3, 12) / 1000, '3 janv. 2025'],
      ];
      const results = await launched.page.evaluate((list) => list.map(([t]) => ago(t === null ? undefined : t)), cases.map(([t]) => [t === undefined ? null : t]));
      assert.deepEqual(results.map((r, i) => [cases[i][0], r]), cases.map(([t, want]) => [t, want]));
    });

    it('initials', async () => {
      const cases = [
        ['Siège — production', 'SP'],
        ['élodie martin', 'ÉM'],
        ['e\u0301cole normale', 'ÉN'],
        ['Ærø Øst', 'ÆØ'],
        ['🏛️ Ministère des Finances', 'MD'],
        ['2024 archives', '2A'],
        ['tavo.example.org', 'TE'],
        ['antenne.example.org:8443', 'AE'],
        ['localhost:8443', 'L8'],
        ['  --- !!! ', 'T'],
        ['', 'T'],
        [null, 'T'],
        ['東京 支社', '東支'],
        ['x', 'X'],
      ];
      const results = await launched.page.evaluate((list) => list.map((label) => initials(label)), cases.map(([label]) => label));
      assert.deepEqual(results.map((r, i) => [cases[i][0], r]), cases);
    });

    it('hostOf', async () => {
      const cases = [
        ['https://tavo.example.org/', 'tavo.example.org'],
        ['https://tavo.example.org:443/', 'tavo.example.org'],
        ['https://tavo.example.org:8443/', 'tavo.example.org:8443'],
        ['https://[2001:db8::1]:8443/', '[2001:db8::1]:8443'],
        ['https://[2001:db8::1]/', '[2001:db8::1]'],
        ['https://TAVO.Example.ORG/chemin', 'tavo.example.org'],
        ['pas une adresse', 'pas une adresse'],
        ['tavo.example.org', 'tavo.example.org'],
        ['', ''],
      ];
      const results = await launched.page.evaluate((list) => list.map((url) => hostOf(url)), cases.map(([url]) => url));
      assert.deepEqual(results.map((r, i) => [cases[i][0], r]), cases);
    });
  });

  describe('data is text, never markup', () => {
    it('labels, messages and page names carrying markup show as text and run nothing', async () => {
      const desktop = new h.FakeDesktop({ servers: [h.profile(SEAT, { label: HOSTILE }), h.profile(BRANCH, { label: HOSTILE })] });
      const original = desktop.defaults.module_info;
      desktop.on('module_info', function () {
        const info = original.call(this);
        info.pages = [...info.pages, ['x', HOSTILE]];
        return info;
      });
      desktop.checkResult = () => h.diagnostic(SEAT, 'down', { message: HOSTILE });
      desktop.on('open_platform', () => {
        throw HOSTILE;
      });
      const launched = await open({ desktop, sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'down');
      await page.click('#open-btn');
      await h.waitFor(page, () => document.getElementById('message').textContent !== '');
      await page.click('#servers-btn');
      await page.clock.runFor(300);
      const s = await snapshot(page);
      assert.equal(s.home, HOSTILE);
      assert.equal(s.detail, HOSTILE);
      assert.equal(s.message, HOSTILE);
      assert.ok(s.tiles.includes('›' + HOSTILE));
      const names = await page.evaluate(() => [...document.querySelectorAll('.server-row-name')].map((n) => n.textContent));
      assert.deepEqual(names, [HOSTILE, HOSTILE]);
      const images = await page.evaluate(() => [...document.images].map((img) => img.getAttribute('src')));
      assert.ok(images.every((src) => src.startsWith('assets/')), `only the page's own images: ${images}`);
      assert.equal(await page.evaluate(() => window.__ran), undefined);
      await done(launched);
    });
  });
  // Hidden behind the platform window, the page keeps what it shows when asked
  // (keepLauncherState), its web process ends, and the next load shows it again.
  describe('screen kept while hidden', () => {
    function kept(page) {
      return page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        const list = (id) => ($(id).hidden ? '' : $(id).textContent);
        return {
          drawer: $('drawer').getAttribute('aria-hidden'),
          fields: ['drawer-address', 'drawer-label', 'org-address', 'org-label'].map((id) => $(id).value),
          diags: [list('drawer-diag'), list('org-diag')],
          focus: document.activeElement.id,
          kept: sessionStorage.getItem('tavo-lorvak-desktop-screen'),
        };
      });
    }

    const cases = [
      {
        name: 'home, server down with its countdown, drawer open with a tested address typed',
        settings: { servers: [seat({ last_opened: h.NOW_S - 60 })] },
        arrange: async (page, desktop) => {
          desktop.checkResult = () => h.diagnostic(SEAT, 'down');
          await page.evaluate(() => checkActive());
          await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'down');
          await page.click('#servers-btn');
          await page.clock.runFor(130);
          await page.fill('#drawer-address', 'https://nouveau.example.org');
          await page.fill('#drawer-label', 'Nouveau');
          await page.click('#drawer-test');
          await h.waitFor(page, () => document.getElementById('drawer-diag').getAttribute('aria-busy') === null);
          await page.focus('#drawer-label');
          await page.clock.runFor(3000);
        },
      },
      {
        name: 'splash left by the automatic opening, with its message',
        settings: { servers: [seat()] },
        sessionFlag: false,
        arrange: async (page) => {
          await h.waitFor(page, () => document.getElementById('message').textContent !== '');
        },
      },
      {
        name: 'first-run screen with the organisation form half typed',
        settings: { servers: [] },
        arrange: async (page) => {
          await page.fill('#org-address', 'tavo.mon-institut.fr');
          await page.fill('#org-label', 'Mon institut');
        },
      },
    ];
    for (const c of cases) {
      it(`shown again as it was: ${c.name}`, async () => {
        const desktop = new h.FakeDesktop(c.settings);
        const launched = await open({ desktop, sessionFlag: c.sessionFlag !== false });
        const { page } = launched;
        await h.waitFor(page, () => document.body.dataset.view !== 'loading');
        await c.arrange(page, desktop);
        await h.settle(page);
        const before = { ...(await snapshot(page)), ...(await kept(page)) };
        assert.equal(await page.evaluate(() => window.keepLauncherState()), true);
        const checks = desktop.count('check_active');
        const openings = desktop.count('open_platform');

        await page.reload();
        await h.waitFor(page, () => document.body.dataset.view !== 'loading');
        await page.clock.runFor(130);
        await h.settle(page);
        const after = { ...(await snapshot(page)), ...(await kept(page)) };
        assert.deepEqual(after, { ...before, kept: null });
        assert.equal(desktop.count('check_active'), checks, 'the status shown stands: no new check');
        assert.equal(desktop.count('open_platform'), openings, 'nothing opens again');
        if (before.countdown) {
          // The pending automatic check still comes when it was due.
          await page.clock.runFor(12000);
          await h.until(() => desktop.count('check_active') === checks + 1);
        }
        await done(launched);
      });
    }

    it('keeps nothing while a command is in flight or the update banner is shown, and forgets what it kept once shown again', async () => {
      const desktop = new h.FakeDesktop({ servers: [seat()] });
      const check = h.deferred();
      desktop.on('check_active', () => check.promise);
      const launched = await open({ desktop, sessionFlag: true });
      const { page } = launched;
      await h.until(() => desktop.count('check_active') === 1);
      assert.equal(await page.evaluate(() => window.keepLauncherState()), false);
      check.resolve(h.diagnostic(SEAT, 'ok'));
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      await h.settle(page);
      // Nor while native code's update banner is shown: a reload would lose it.
      await page.evaluate(() => {
        const banner = document.createElement('div');
        banner.id = 'tavo-update-banner';
        document.body.append(banner);
      });
      assert.equal(await page.evaluate(() => window.keepLauncherState()), false);
      await page.evaluate(() => document.getElementById('tavo-update-banner').remove());
      assert.equal(await page.evaluate(() => window.keepLauncherState()), true);
      // The window came back before its process ended: the page goes on as it is.
      await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      assert.equal(await page.evaluate(() => sessionStorage.getItem('tavo-lorvak-desktop-screen')), null);
      desktop.on('check_active', () => h.diagnostic(SEAT, 'ok'));
      await page.reload();
      await h.until(() => desktop.count('check_active') === 2);
      await done(launched);
    });
  });
});
