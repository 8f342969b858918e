// Accessibility of the launcher page: axe-core on every view and state, in
// both colour schemes and at the usual and the smallest window size, the
// server drawer as a modal dialog, the status announcements, and keyboard-only
// walks through the drawer and the first-run screen.
'use strict';

const fs = require('node:fs');
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const AXE_SOURCE = (() => {
  try {
    return fs.readFileSync(require.resolve('axe-core/axe.min.js', { paths: [h.SOURCE_DIR] }), 'utf8');
  } catch {
    return null;
  }
})();

const SEAT = 'https://tavo.example.org/';
const OTHER = 'https://antenne.example.org:8443/';
const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa'];
const SIZES = [
  { width: 980, height: 680 },
  { width: 420, height: 560 },
];

function servers(fields = {}) {
  return [
    h.profile(SEAT, { label: 'Siège — production', last_ok: h.NOW_S - 5400, last_latency_ms: 95, ...fields }),
    h.profile(OTHER, { last_ok: h.NOW_S - 7200, last_latency_ms: 184 }),
  ];
}

const statusIs = (kind) => `document.getElementById('status').dataset.kind === '${kind}'`;

async function openDrawer(page) {
  await page.evaluate('window.showServerSettings&&window.showServerSettings()');
  await page.clock.runFor(130);
  await h.waitFor(page, () => getComputedStyle(document.getElementById('drawer')).visibility === 'visible');
}

// Every state the page can show. `ready` is a condition on the page; `act`
// brings the page into the state from there.
const STATES = {
  splash: () => {
    const desktop = new h.FakeDesktop({ servers: servers() });
    desktop.on('check_active', () => new Promise(() => {}));
    return { desktop, ready: "document.body.dataset.view === 'splash'" };
  },
  'home checking': () => {
    const desktop = new h.FakeDesktop({ servers: servers() });
    desktop.on('check_active', () => new Promise(() => {}));
    return { desktop, sessionFlag: true, ready: statusIs('checking') };
  },
  'home ok': () => ({ desktop: new h.FakeDesktop({ servers: servers() }), sessionFlag: true, ready: statusIs('ok') }),
  'home degraded': () => {
    const desktop = new h.FakeDesktop({ servers: servers() });
    desktop.checkResult = () => h.diagnostic(SEAT, 'degraded');
    return { desktop, sessionFlag: true, ready: statusIs('degraded') };
  },
  'home down, offline copy ready': () => {
    const desktop = new h.FakeDesktop({ servers: servers({ last_opened: h.NOW_S - 60 }) });
    desktop.checkResult = () => h.diagnostic(SEAT, 'down');
    return { desktop, sessionFlag: true, ready: statusIs('down') };
  },
  'home, check impossible, with a message': () => {
    const desktop = new h.FakeDesktop({ servers: servers() });
    desktop.on('check_active', () => {
      throw 'Aucun serveur n’est encore configuré.';
    });
    desktop.on('open_platform', () => {
      throw 'Aucun serveur n’est encore configuré.';
    });
    return {
      desktop,
      sessionFlag: true,
      ready: statusIs('down'),
      act: async (page) => {
        await page.click('#open-btn');
        await h.waitFor(page, () => document.getElementById('message').textContent !== '');
      },
    };
  },
  'computer offline': () => {
    const desktop = new h.FakeDesktop({ servers: servers() });
    desktop.checkResult = () => h.diagnostic(SEAT, 'down');
    return {
      desktop,
      sessionFlag: true,
      ready: statusIs('down'),
      act: async (page) => {
        await page.context().setOffline(true);
        await h.waitFor(page, () => document.getElementById('net-text').textContent === 'Hors connexion');
        await page.click('#retry-btn');
        await h.waitFor(page, () => document.getElementById('status-title').textContent === 'Ce PC est hors connexion');
      },
    };
  },
  'drawer filled, with a diagnostic': () => {
    const desktop = new h.FakeDesktop({ servers: servers(), platform_open: true });
    desktop.probeResult = (address) => h.diagnostic(address, 'degraded');
    return {
      desktop,
      sessionFlag: true,
      ready: statusIs('ok'),
      act: async (page) => {
        await openDrawer(page);
        await page.fill('#drawer-address', 'https://web.example.org');
        await page.click('#drawer-test');
        await h.waitFor(page, () => document.querySelector('#drawer-diag .diag-summary'));
        await page.click('[aria-label="Utiliser antenne.example.org:8443"]');
        await h.waitFor(page, () => document.getElementById('drawer-message').textContent !== '');
      },
    };
  },
  'drawer armed': () => ({
    desktop: new h.FakeDesktop({ servers: servers() }),
    sessionFlag: true,
    ready: statusIs('ok'),
    act: async (page) => {
      await openDrawer(page);
      await page.click('.server-row >> nth=1 >> .icon-btn-danger');
    },
  }),
  'drawer empty': () => ({
    desktop: new h.FakeDesktop({ servers: [] }),
    ready: "document.body.dataset.view === 'first'",
    act: openDrawer,
  }),
  'first run, organisation': () => {
    const desktop = new h.FakeDesktop({ servers: [] });
    desktop.probeResult = (address) => h.diagnostic(address, 'down');
    return {
      desktop,
      ready: "document.body.dataset.view === 'first'",
      act: async (page) => {
        await page.fill('#org-address', 'https://tavo.ministere.example');
        await page.click('#org-submit');
        await h.waitFor(page, () => document.querySelector('#org-diag .diag-summary'));
      },
    };
  },
  'first run, personal account': () => {
    const desktop = new h.FakeDesktop({ servers: [], open_server: 'https://comptes.tavo.example' });
    desktop.probeResult = (address) => h.diagnostic(address, 'down');
    return {
      desktop,
      ready: "!document.getElementById('mode-tabs').hidden",
      act: async (page) => {
        await page.click('#signup-btn');
        await h.waitFor(page, () => document.getElementById('message').textContent !== '');
      },
    };
  },
  'outside the application': () => ({ desktop: null, ready: "document.body.dataset.view === 'first'" }),
};

async function axeViolations(page) {
  // axe-core waits on timers of its own: let the page's clock run again.
  await page.clock.resume();
  await page.evaluate(AXE_SOURCE);
  return page.evaluate(async (tags) => {
    const result = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    return result.violations.map((v) => ({ id: v.id, nodes: v.nodes.slice(0, 3).map((n) => `${n.target.join(' ')}: ${n.failureSummary}`) }));
  }, WCAG_TAGS);
}

describe('accessibility', { skip: h.missingPrerequisite() || (AXE_SOURCE ? false : 'axe-core is not installed (run npm ci)') }, () => {
  let harness;
  before(async () => {
    harness = await h.setUp();
  });
  after(async () => {
    await harness.close();
  });

  async function done(launched) {
    assert.deepEqual(launched.errors.map(String), [], 'no script error in the page');
    await launched.context.close();
  }

  describe('axe-core finds no WCAG 2.2 A or AA violation', () => {
    for (const colorScheme of ['light', 'dark']) {
      for (const viewport of SIZES) {
        it(`${colorScheme}, ${viewport.width}×${viewport.height}: every view and state`, async () => {
          const found = {};
          for (const [name, make] of Object.entries(STATES)) {
            const scene = make();
            const launched = await h.openLauncher(harness, { desktop: scene.desktop, sessionFlag: scene.sessionFlag, viewport, colorScheme });
            const { page } = launched;
            try {
              await h.waitFor(page, scene.ready);
              if (scene.act) await scene.act(page);
            } catch (error) {
              throw new Error(`${name}: ${error.message}`);
            }
            // Let transitions end: contrast is measured on the final colours.
            await page.emulateMedia({ reducedMotion: 'reduce' });
            await page.clock.runFor(300);
            const violations = await axeViolations(page);
            if (violations.length > 0) found[name] = violations;
            await done(launched);
          }
          assert.deepEqual(found, {});
        });
      }
    }
  });

  describe('the server drawer is a modal dialog', () => {
    it('marked modal; the page behind is inert; Tab stays inside; Escape gives the focus back to the opener', async () => {
      const launched = await h.openLauncher(harness, { desktop: new h.FakeDesktop({ servers: servers() }), sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      await page.focus('#servers-btn');
      await page.keyboard.press('Enter');
      await page.clock.runFor(130);
      assert.equal(await page.getAttribute('#drawer', 'aria-modal'), 'true');
      assert.equal(await page.evaluate(() => document.getElementById('app').inert), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'drawer-address');
      const seen = new Set();
      for (let i = 0; i < 40; i += 1) {
        await page.keyboard.press('Tab');
        const where = await page.evaluate(() => ({ inside: document.getElementById('drawer').contains(document.activeElement), id: document.activeElement.id || document.activeElement.getAttribute('aria-label') }));
        assert.equal(where.inside, true, `Tab left the drawer at ${where.id}`);
        seen.add(where.id);
      }
      for (let i = 0; i < 15; i += 1) {
        await page.keyboard.press('Shift+Tab');
        assert.equal(await page.evaluate(() => document.getElementById('drawer').contains(document.activeElement)), true, 'Shift+Tab left the drawer');
      }
      assert.ok(seen.has('drawer-close') && seen.has('drawer-save') && seen.has('Utiliser antenne.example.org:8443'), [...seen].join(', '));
      // A click on the backdrop is the only way out by pointer; a focus moved behind comes back.
      await page.evaluate(() => document.getElementById('open-btn').focus());
      assert.equal(await page.evaluate(() => document.getElementById('drawer').contains(document.activeElement)), true);
      await page.keyboard.press('Escape');
      await page.clock.runFor(230);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'servers-btn');
      assert.equal(await page.evaluate(() => document.getElementById('app').inert), false);

      // Opened by native code while the focus was on the open button: back there.
      await page.focus('#open-btn');
      await openDrawer(page);
      await page.click('#drawer-close');
      await page.clock.runFor(230);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'open-btn');
      await done(launched);
    });
  });

  describe('names', () => {
    it('every control of the home view and the drawer has a name that stands on its own', async () => {
      const launched = await h.openLauncher(harness, { desktop: new h.FakeDesktop({ servers: servers() }), sessionFlag: true });
      const { page } = launched;
      await h.waitFor(page, () => document.querySelectorAll('#tiles .tile').length === 4);
      await openDrawer(page);
      const snapshot = await page.locator('body').ariaSnapshot();
      for (const line of [
        'button "Contrôler un fichier"',
        'button "Utiliser antenne.example.org:8443"',
        'button "Modifier antenne.example.org:8443"',
        'button "Retirer antenne.example.org:8443"',
        'button "Fermer"',
      ]) {
        assert.ok(snapshot.includes(line), `${line} in\n${snapshot}`);
      }
      await done(launched);
    });
  });

  describe('announcements', () => {
    it('a retry that ends as the one before is not announced again', async () => {
      const desktop = new h.FakeDesktop({ servers: servers() });
      desktop.checkResult = () => h.diagnostic(SEAT, 'down');
      const first = h.deferred();
      desktop.on('check_active', () => first.promise);
      const launched = await h.openLauncher(harness, { desktop, sessionFlag: true });
      const { page } = launched;
      await page.evaluate(() => {
        window.__spoken = [];
        for (const region of document.querySelectorAll('[aria-live]')) {
          new MutationObserver(() => {
            if (region.textContent !== '' && region.closest('[inert]') === null) window.__spoken.push(region.textContent);
          }).observe(region, { childList: true, characterData: true, subtree: true });
        }
      });
      delete desktop.handlers.check_active;
      first.resolve(h.diagnostic(SEAT, 'down'));
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'down');
      for (let i = 0; i < 3; i += 1) {
        const checks = desktop.count('check_active');
        await page.clock.runFor(60000);
        await h.until(() => desktop.count('check_active') > checks);
        await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'down');
      }
      desktop.checkResult = () => h.diagnostic(SEAT, 'ok');
      await page.click('#retry-btn');
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      const spoken = await page.evaluate(() => window.__spoken);
      assert.deepEqual(spoken, [
        'Serveur injoignable : Serveur injoignable. Vérifiez l’adresse et votre connexion Internet.',
        'Serveur disponible : Connexion vérifiée en 120 ms.',
      ]);
      assert.equal(await page.evaluate(() => document.querySelector('.status-text').hasAttribute('aria-live')), false);
      await done(launched);
    });
  });

  describe('keyboard only', () => {
    it('adds, tests, selects and removes a server', async () => {
      const desktop = new h.FakeDesktop({ servers: [h.profile(SEAT, { label: 'Siège' })] });
      desktop.probeResult = (address) => h.diagnostic(new URL(address).origin + '/', 'ok');
      const launched = await h.openLauncher(harness, { desktop, sessionFlag: true });
      const { page } = launched;
      const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.getAttribute('aria-label') || document.activeElement.textContent);
      const tabTo = async (name, key = 'Tab') => {
        for (let i = 0; i < 30; i += 1) {
          if ((await focused()) === name) return;
          await page.keyboard.press(key);
        }
        throw new Error(`${name} not reached by ${key}; at ${await focused()}`);
      };
      await h.waitFor(page, () => document.getElementById('status').dataset.kind === 'ok');
      await tabTo('servers-btn');
      await page.keyboard.press('Enter');
      await page.clock.runFor(130);
      assert.equal(await focused(), 'drawer-address');
      await page.keyboard.type('https://nouveau.example.org');
      await page.keyboard.press('Tab');
      await page.keyboard.type('Nouveau');
      await tabTo('drawer-test');
      await page.keyboard.press('Enter');
      await h.until(() => desktop.count('probe_server') === 1);
      await h.waitFor(page, () => document.querySelector('#drawer-diag .diag-summary'));
      assert.equal(await focused(), 'drawer-test', 'the focus stays on the pressed button');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Space');
      await h.until(() => desktop.count('save_server') === 1);
      await h.waitFor(page, () => document.querySelectorAll('.server-row').length === 2);
      assert.equal(desktop.settings.active, 'https://nouveau.example.org/');

      await tabTo('Utiliser Siège', 'Shift+Tab');
      await page.keyboard.press('Enter');
      await h.until(() => desktop.settings.active === SEAT);
      await h.waitFor(page, () => document.getElementById('home-name').textContent === 'Siège');
      await page.keyboard.press('Tab'); // the row was drawn again: Tab lands in the drawer
      await tabTo('Retirer Nouveau');
      await page.keyboard.press('Enter');
      assert.equal(await focused(), 'Cliquer de nouveau pour confirmer : retirer Nouveau');
      await page.keyboard.press('Enter');
      await h.until(() => desktop.count('remove_server') === 1);
      await h.waitFor(page, () => document.querySelectorAll('.server-row').length === 1);
      assert.equal(await page.evaluate(() => document.getElementById('drawer').contains(document.activeElement) || document.activeElement === document.body), true);
      await page.keyboard.press('Escape');
      await page.clock.runFor(230);
      assert.equal(await focused(), 'servers-btn');
      await done(launched);
    });

    it('goes through the first-run screen: tabs by arrows, organisation form by Enter', async () => {
      const desktop = new h.FakeDesktop({ servers: [], open_server: 'https://comptes.tavo.example' });
      desktop.probeResult = (address) => h.diagnostic(new URL(address).origin + '/', 'ok');
      const launched = await h.openLauncher(harness, { desktop });
      const { page } = launched;
      await h.waitFor(page, () => !document.getElementById('mode-tabs').hidden);
      await page.clock.runFor(60);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-personal');
      await page.keyboard.press('ArrowRight');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-org');
      assert.equal(await page.isVisible('#org-form'), true);
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'org-address');
      await page.keyboard.type('https://tavo.ministere.example');
      await page.keyboard.press('Tab');
      await page.keyboard.type('Ministère');
      await page.keyboard.press('Enter');
      await h.until(() => desktop.count('open_platform') === 1);
      await h.waitFor(page, () => document.body.dataset.view === 'home');
      assert.deepEqual(desktop.calls.find((c) => c.name === 'save_server').args, { address: 'https://tavo.ministere.example', label: 'Ministère' });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'open-btn', 'the focus goes on in the home view, not from the top');
      await done(launched);
    });
  });
});
