// Screenshots of every view at the window's usual and minimum sizes, in the
// light and dark schemes, written to <build>/screenshots/ for a person to look
// at. Each one also checks that nothing spills out sideways.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const OUT = path.join(process.env.TAVO_BUILD_DIR || path.join(h.SOURCE_DIR, 'build'), 'screenshots');
const SEAT = 'https://tavo.example.org/';
const SIZES = [
  { width: 980, height: 680 },
  { width: 420, height: 560 },
];

function servers() {
  return [
    h.profile(SEAT, { label: 'Siège — production', last_ok: h.NOW_S - 5400, last_latency_ms: 95, last_opened: h.NOW_S - 86400 }),
    h.profile('https://antenne-regionale.example.org:8443/', { last_ok: h.NOW_S - 7200, last_latency_ms: 184 }),
  ];
}

const SCENES = {
  async 'home-ok'() {
    return { desktop: new h.FakeDesktop({ servers: servers() }), sessionFlag: true, ready: () => document.getElementById('status').dataset.kind === 'ok' };
  },
  async 'home-down'() {
    const desktop = new h.FakeDesktop({ servers: servers() });
    desktop.checkResult = () => h.diagnostic(SEAT, 'down');
    return { desktop, sessionFlag: true, ready: () => document.getElementById('status').dataset.kind === 'down' };
  },
  async 'home-message'() {
    const desktop = new h.FakeDesktop({ servers: servers() });
    desktop.on('open_platform', () => {
      throw 'Impossible d’ouvrir la fenêtre de la plateforme : le serveur actif n’est plus enregistré sur ce PC.';
    });
    return {
      desktop,
      sessionFlag: true,
      ready: () => document.getElementById('status').dataset.kind === 'ok',
      act: async (page) => {
        await page.click('#open-btn');
        await h.waitFor(page, () => document.getElementById('message').textContent !== '');
        await page.evaluate(() => document.activeElement.blur());
      },
    };
  },
  async splash() {
    const desktop = new h.FakeDesktop({ servers: servers() });
    desktop.on('check_active', () => new Promise(() => {}));
    return { desktop, ready: () => document.body.dataset.view === 'splash' };
  },
  async 'first-org'() {
    const desktop = new h.FakeDesktop({ servers: [] });
    desktop.probeResult = (address) => h.diagnostic(address, 'degraded');
    return {
      desktop,
      ready: () => document.body.dataset.view === 'first',
      act: async (page) => {
        await page.fill('#org-address', 'https://tavo.ministere.example');
        await page.click('#org-submit');
        await h.waitFor(page, () => document.querySelector('#org-diag .diag-summary'));
        await page.evaluate(() => document.activeElement.blur());
      },
    };
  },
  async 'first-personal'() {
    return { desktop: new h.FakeDesktop({ servers: [], open_server: 'https://comptes.tavo.example' }), ready: () => !document.getElementById('mode-tabs').hidden };
  },
  async drawer() {
    const desktop = new h.FakeDesktop({ servers: servers() });
    desktop.probeResult = (address) => h.diagnostic(address, 'invalid');
    return {
      desktop,
      sessionFlag: true,
      ready: () => document.getElementById('status').dataset.kind === 'ok',
      act: async (page) => {
        await page.click('#servers-btn');
        await page.clock.runFor(130);
        await page.fill('#drawer-address', 'http://tavo.example.org');
        await page.click('#drawer-test');
        await h.waitFor(page, () => document.querySelector('#drawer-diag .diag-summary'));
        await page.click('.server-row >> nth=1 >> .icon-btn-danger');
        await h.waitFor(page, () => getComputedStyle(document.getElementById('drawer')).transform === 'none');
      },
    };
  },
};

describe('screenshots', { skip: h.missingPrerequisite() || false }, () => {
  let harness;
  before(async () => {
    fs.mkdirSync(OUT, { recursive: true });
    harness = await h.setUp();
  });
  after(async () => {
    await harness.close();
  });

  it('breakpoints: brand strip below 760 px, one-column actions below 480 px', async () => {
    const launched = await h.openLauncher(harness, { desktop: new h.FakeDesktop({ servers: servers() }), sessionFlag: true });
    const { page } = launched;
    await h.waitFor(page, () => document.querySelectorAll('#tiles .tile').length === 4);
    const layout = () =>
      page.evaluate(() => ({
        strip: document.querySelector('.brand').getBoundingClientRect().width === window.innerWidth,
        features: getComputedStyle(document.querySelector('.features')).display !== 'none',
        tileColumns: getComputedStyle(document.getElementById('tiles')).gridTemplateColumns.split(' ').length,
        overflow: document.scrollingElement.scrollWidth - window.innerWidth,
      }));
    const cases = [
      [980, { strip: false, features: true, tileColumns: 2, overflow: 0 }],
      [760, { strip: false, features: true, tileColumns: 2, overflow: 0 }],
      [759, { strip: true, features: false, tileColumns: 2, overflow: 0 }],
      [480, { strip: true, features: false, tileColumns: 2, overflow: 0 }],
      [479, { strip: true, features: false, tileColumns: 1, overflow: 0 }],
      [420, { strip: true, features: false, tileColumns: 1, overflow: 0 }],
    ];
    for (const [width, want] of cases) {
      await page.setViewportSize({ width, height: 600 });
      assert.deepEqual(await layout(), want, `${width} px`);
    }
    await launched.context.close();
  });

  it('reduced motion stops the pulsing and the spinners', async () => {
    const desktop = new h.FakeDesktop({ servers: servers() });
    desktop.on('check_active', () => new Promise(() => {}));
    const launched = await h.openLauncher(harness, { desktop });
    const { page } = launched;
    await h.waitFor(page, () => document.body.dataset.view === 'splash');
    const motion = () =>
      page.evaluate(() => ({
        ring: parseFloat(getComputedStyle(document.querySelector('.ring-spin')).animationDuration),
        dot: getComputedStyle(document.querySelector('.status-dot')).animationName,
        drawer: parseFloat(getComputedStyle(document.getElementById('drawer')).transitionDuration),
      }));
    await page.evaluate(() => view('home'));
    const normal = await motion();
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const reduced = await motion();
    assert.equal(normal.dot, 'pulse');
    assert.equal(reduced.dot, 'none');
    assert.ok(reduced.ring > normal.ring, 'the ring turns slower');
    assert.ok(reduced.drawer < 0.001, 'the drawer no longer slides');
    await launched.context.close();
  });

  for (const colorScheme of ['light', 'dark']) {
    for (const viewport of SIZES) {
      for (const [name, make] of Object.entries(SCENES)) {
        const file = `${name}-${viewport.width}x${viewport.height}${colorScheme === 'dark' ? '-dark' : ''}.png`;
        it(file, async () => {
          const scene = await make();
          const launched = await h.openLauncher(harness, { desktop: scene.desktop, sessionFlag: scene.sessionFlag, viewport, colorScheme });
          const { page } = launched;
          await h.waitFor(page, scene.ready);
          if (scene.act) await scene.act(page);
          const overflow = await page.evaluate(() => {
            const wide = [];
            for (const node of document.querySelectorAll('body *')) {
              const box = node.getBoundingClientRect();
              if (box.width > 0 && getComputedStyle(node).visibility !== 'hidden' && node.closest('.drawer:not(.open)') === null && box.right > window.innerWidth + 0.5) {
                wide.push(`${node.tagName}#${node.id}.${node.className} right=${Math.round(box.right)}`);
              }
            }
            return { page: document.scrollingElement.scrollWidth - window.innerWidth, wide: wide.slice(0, 5) };
          });
          assert.equal(overflow.page, 0, 'no horizontal scrolling');
          assert.deepEqual(overflow.wide, [], 'no element wider than the window');
          await page.screenshot({ path: path.join(OUT, file), animations: 'disabled' });
          assert.deepEqual(launched.errors.map(String), []);
          await launched.context.close();
        });
      }
    }
  }
});
