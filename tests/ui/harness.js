// Test harness for the launcher page: a loopback HTTP server for ui/, headless
// Chromium through playwright-core, and a scripted stand-in for the native
// command bridge whose every call is answered from Node.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const SOURCE_DIR = process.env.TAVO_SOURCE_DIR || path.resolve(__dirname, '..', '..');
const UI_DIR = path.join(SOURCE_DIR, 'ui');
const CHROMIUM = '/usr/bin/chromium';
const NOW = Date.UTC(2026, 5, 15, 10, 0, 0); // the page's clock in every case
const NOW_S = NOW / 1000;

function missingPrerequisite() {
  if (!fs.existsSync(CHROMIUM)) return `${CHROMIUM} is not installed`;
  try {
    require.resolve('playwright-core', { paths: [SOURCE_DIR] });
  } catch {
    return 'playwright-core is not installed (run npm ci at the repository root)';
  }
  try {
    require.resolve('axe-core', { paths: [SOURCE_DIR] });
  } catch {
    return 'axe-core is not installed (run npm ci at the repository root)';
  }
  return null;
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.png': 'image/png' };

// Serves ui/ read-only, plus extra pages registered by a test.
async function startServer() {
  const extra = new Map();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (extra.has(url.pathname)) {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
      res.end(extra.get(url.pathname));
      return;
    }
    const file = path.normalize(path.join(UI_DIR, decodeURIComponent(url.pathname)));
    if (!file.startsWith(UI_DIR + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    page: (p, html) => extra.set(p, html),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

async function launchBrowser() {
  const { chromium } = require(require.resolve('playwright-core', { paths: [SOURCE_DIR] }));
  // launch() gives the browser a fresh temporary profile of its own.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  return {
    browser,
    close: () => browser.close(),
  };
}

// A promise the test settles by hand, to hold a command in flight.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function profile(url, fields = {}) {
  return { url, label: '', last_ok: 0, last_latency_ms: 0, last_opened: 0, ...fields };
}

function diagnostic(url, kind, fields = {}) {
  const flags = {
    ok: { address_ok: true, web_ok: true, backend_ok: true, latency_ms: 120, message: 'Connexion vérifiée en 120 ms.' },
    degraded: {
      address_ok: true, web_ok: true, backend_ok: false, latency_ms: 80,
      message: 'Le Web TAVO répond, mais son service de données (Backend) est indisponible. Réessayez plus tard ou travaillez hors connexion.',
    },
    down: { address_ok: true, web_ok: false, backend_ok: false, latency_ms: 0, message: 'Serveur injoignable. Vérifiez l’adresse et votre connexion Internet.' },
    invalid: { address_ok: false, web_ok: false, backend_ok: false, latency_ms: 0, message: 'Utilisez une adresse HTTPS sans identifiant, paramètre ni fragment.' },
  }[kind];
  return { url, ...flags, ...fields };
}

const PAGES = [
  ['home', 'Lorvak émis'],
  ['check', 'Contrôler un fichier'],
  ['alerts', 'Alertes d\'intégrité'],
  ['office', 'Outils du bureau'],
  ['files', 'Mes fichiers (TAVO Cloud)'],
];

// The native side as the page sees it. Every command is recorded; a test
// replaces a command's behaviour with `on(name, fn)`: fn may return a value,
// a promise, or throw a string (the rejection text).
class FakeDesktop {
  constructor({ servers = [], active, auto_open = true, platform_open = false, open_server = null, os: osName = 'Linux' } = {}) {
    this.settings = {
      active: active !== undefined ? active : (servers[0] ? servers[0].url : ''),
      auto_open,
      servers: servers.map((s) => ({ ...s })),
    };
    this.platformOpen = platform_open;
    this.osName = osName;
    this.openServer = open_server;
    this.calls = [];
    this.handlers = {};
    this.checkResult = () => diagnostic(this.settings.active, 'ok');
    this.probeResult = (address) => diagnostic(address, 'ok');
  }

  state() {
    return {
      active: this.settings.active,
      auto_open: this.settings.auto_open,
      servers: this.settings.servers.map((s) => ({ ...s })),
      version: '1.0.0',
      os: this.osName,
      platform_open: this.platformOpen,
    };
  }

  on(name, fn) {
    this.handlers[name] = fn;
    return this;
  }

  names() {
    return this.calls.map((c) => c.name);
  }

  count(name) {
    return this.calls.filter((c) => c.name === name).length;
  }

  async dispatch(name, args) {
    this.calls.push({ name, args });
    try {
      const handler = this.handlers[name] || this.defaults[name];
      if (!handler) throw `Commande inconnue : ${name}`;
      const value = await handler.call(this, args || {});
      return { ok: true, value: value === undefined ? null : value };
    } catch (error) {
      return { ok: false, error: typeof error === 'string' ? error : String(error && error.message) };
    }
  }

  get defaults() {
    return {
      desktop_state() {
        return this.state();
      },
      module_info() {
        return { name: 'TAVO Lorvak', start: '/lorvak/', pages: PAGES, open_server: this.openServer };
      },
      check_active() {
        if (!this.settings.active) throw 'Aucun serveur n’est encore configuré.';
        const diag = this.checkResult();
        if (diag.web_ok && diag.backend_ok) {
          const p = this.settings.servers.find((s) => s.url === this.settings.active);
          if (p) Object.assign(p, { last_ok: NOW_S, last_latency_ms: diag.latency_ms });
        }
        return diag;
      },
      probe_server({ address }) {
        return this.probeResult(address);
      },
      save_server({ address, label }) {
        const diag = this.probeResult(address);
        if (!(diag.address_ok && diag.web_ok && diag.backend_ok)) return { diagnostic: diag, state: this.state() };
        const url = diag.url;
        const old = this.settings.servers.find((s) => s.url === url);
        this.settings.servers = this.settings.servers.filter((s) => s.url !== url);
        const name = String(label || '').trim() || new URL(url).host;
        this.settings.servers.unshift(profile(url, { label: name, last_ok: NOW_S, last_latency_ms: diag.latency_ms, last_opened: old ? old.last_opened : 0 }));
        this.settings.active = url;
        return { diagnostic: diag, state: this.state() };
      },
      select_server({ url }) {
        if (!this.settings.servers.some((s) => s.url === url)) throw 'Serveur inconnu sur ce poste.';
        this.settings.active = url;
        return this.state();
      },
      remove_server({ url }) {
        this.settings.servers = this.settings.servers.filter((s) => s.url !== url);
        if (this.settings.active === url) this.settings.active = this.settings.servers[0] ? this.settings.servers[0].url : '';
        return this.state();
      },
      set_auto_open({ enabled }) {
        this.settings.auto_open = enabled;
        return this.state();
      },
      // As natively, an opening leaves a platform window behind: the state says so.
      open_platform({ target }) {
        if (!PAGES.some(([id]) => id === (target == null ? 'home' : target))) throw 'Destination inconnue.';
        this.platformOpen = true;
        return null;
      },
      open_signup() {
        if (!this.openServer) throw 'Inscription non proposée par cette application.';
        this.platformOpen = true;
        return null;
      },
    };
  }
}

// Opens the launcher page in a fresh context. Options: desktop (a FakeDesktop,
// or null for a page outside the application), viewport, colorScheme,
// sessionFlag (pre-set the once-per-launch flag), clock (install the fake clock,
// default true).
async function openLauncher(harness, { desktop = null, viewport = { width: 980, height: 680 }, colorScheme = 'light', sessionFlag = false, clock = true, offline = false } = {}) {
  const context = await harness.browser.newContext({ viewport, colorScheme, locale: 'fr-FR', timezoneId: 'Europe/Paris', deviceScaleFactor: 1 });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(new Error(message.text()));
  });
  if (clock) {
    await page.clock.install({ time: NOW - 1000 });
    await page.clock.pauseAt(NOW);
  }
  if (desktop) {
    await page.exposeBinding('__tavoTestBridge', (_source, name, args) => desktop.dispatch(name, args));
    await page.addInitScript(() => {
      window.TAVOLocalBridge = Object.freeze({
        invoke(name, args) {
          return window.__tavoTestBridge(name, args).then((reply) => (reply.ok ? reply.value : Promise.reject(reply.error)));
        },
      });
    });
  }
  if (sessionFlag) {
    await page.addInitScript(() => sessionStorage.setItem('tavo-lorvak-desktop-auto', '1'));
  }
  if (offline) await context.setOffline(true);
  await page.goto(`${harness.server.base}/index.html`);
  await settle(page);
  return { context, page, errors };
}

// Lets pending promise callbacks and bridge round trips run without moving the page's clock.
async function settle(page, rounds = 4) {
  for (let i = 0; i < rounds; i += 1) {
    await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  }
}

async function setUp() {
  const server = await startServer();
  const { browser, close } = await launchBrowser();
  return {
    server,
    browser,
    close: async () => {
      await close();
      await server.close();
    },
  };
}

module.exports = { setUp, openLauncher, settle, deferred, profile, diagnostic, FakeDesktop, missingPrerequisite, NOW, NOW_S, PAGES, SOURCE_DIR, UI_DIR };

// Polls the page (in real time, whatever its clock) until fn(arg) is truthy.
async function waitFor(page, fn, arg, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > end) throw new Error(`waitFor timed out: ${fn.toString()}`);
    await new Promise((resolve) => setTimeout(resolve, 15));
  }
}
module.exports.waitFor = waitFor;

// Polls a condition on the Node side (for example on the recorded commands).
async function until(condition, timeout = 15000) {
  const end = Date.now() + timeout;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`until timed out: ${condition.toString()}`);
    await new Promise((resolve) => setTimeout(resolve, 15));
  }
}
module.exports.until = until;
