// The launcher page: decides at start whether to open the platform, shows the
// active server with a live status, retries a server that does not answer, and
// manages the saved servers. Everything it knows comes from the local commands
// of the command bridge; every value from them is written as plain text.
'use strict';

const PRODUCT_NAME = 'TAVO Lorvak';
const AUTO_FLAG = 'tavo-lorvak-desktop-auto';
// What the screen showed when it gave its memory back while hidden; taken up
// (and removed) by the next load of the page.
const KEPT_KEY = 'tavo-lorvak-desktop-screen';
const FIRST_RETRY_DELAY = 15;
const LONGEST_RETRY_DELAY = 60;
const REMOVE_CONFIRM_MS = 3000;
// The native side keeps this many Unicode characters of a label; the fields
// count the same way (maxlength would count UTF-16 units: 30 emoji, not 60).
const MAX_LABEL_CHARS = 60;
const PUBLIC_LABEL = 'TAVO Lorvak — compte personnel';

const Opening = Object.freeze({ manual: 'manual', automatic: 'automatic' });

const TEXT = Object.freeze({
  outside: 'Ouvrez cet écran dans TAVO Lorvak.',
  openedAuto: 'TAVO Lorvak ouvert automatiquement. Cette fenêtre reste disponible pour changer de serveur.',
  offlineOpened:
    'Serveur injoignable : TAVO Lorvak affiche la dernière copie gardée sur ce PC (consultation seulement).',
  autoOn: 'TAVO Lorvak s’ouvrira automatiquement au prochain démarrage.',
  autoOff: 'Cet écran s’affichera au prochain démarrage.',
  platformOpen: 'Fermez d’abord la fenêtre de la plateforme pour changer de serveur.',
  savedInDrawer: 'Serveur vérifié et enregistré sur ce PC.',
  savedFirstRun: 'Serveur vérifié et enregistré. Ouverture de TAVO Lorvak…',
  publicDown:
    'Le serveur des comptes personnels ne répond pas. Vérifiez votre connexion Internet et réessayez.',
  signupOpened: 'Inscription ouverte : adresse, code reçu par e-mail, puis mot de passe.',
  signinHint: 'Connectez-vous avec votre adresse e-mail et votre mot de passe.',
});

const DIAG_ROWS = Object.freeze([
  { label: 'Adresse valide et sécurisée (HTTPS)', value: 'address_ok', skippedUnless: null },
  { label: 'Serveur Web TAVO joignable', value: 'web_ok', skippedUnless: 'address_ok' },
  { label: 'Service de données (Backend) disponible', value: 'backend_ok', skippedUnless: 'web_ok' },
]);
const DISC = Object.freeze({ ok: '✓', bad: '✕', skip: '…', pending: '…' });
const DISC_SPOKEN = Object.freeze({ ok: 'réussi', bad: 'échec', skip: 'non testé', pending: 'en cours' });

// Read once: the shell installs the bridge before the page's scripts run.
const bridge = window.TAVOLocalBridge;

let state = null;
let autoPending = false;
let retryDelay = FIRST_RETRY_DELAY;
let retryTimer = null;
// When the pending automatic check is due (Date.now() milliseconds).
let retryAt = 0;
// Commands sent and not answered yet: the page keeps its state only between them.
let callsInFlight = 0;
// The diagnostic each list shows, to show it again after a reload.
const shownDiags = new Map();
let countdownTicker = null;
// Identifies the newest check: a result that arrives after a newer check has
// started is stale and must not touch the status, the retry or the opening.
let checkGeneration = 0;
let openInFlight = false;
let autoOpenInFlight = false;
let drawerOpen = false;
let drawerBusy = false;
let personalBusy = false;
let orgBusy = false;
let publicServer = '';
let drawerFocusTimer = null;
let backdropTimer = null;
// The control that had the focus when the drawer opened gets it back.
let drawerOpener = null;
// What the message line shows came from this source (null: a plain notice);
// an error is taken away once what caused it no longer holds.
let messageSource = null;
// The last status announced to assistive technology: a retry that ends as
// the one before is not announced again.
let lastAnnounced = '';
const armTimers = new Set();

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------- helpers

function hasBridge() {
  return bridge != null && typeof bridge.invoke === 'function';
}

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// Every command goes through here so that a rejection is always the error text.
function call(name, args) {
  callsInFlight += 1;
  return new Promise((resolve, reject) => {
    Promise.resolve()
      .then(() => bridge.invoke(name, args || {}))
      .finally(() => {
        callsInFlight -= 1;
      })
      .then(resolve, (error) => reject(errorText(error)));
  });
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Disables controls for the length of a command and gives the focus back to
// the pressed one afterwards, since a disabled control drops the focus.
function setBusy(buttons, busy) {
  for (const button of buttons) {
    if (busy) {
      button.dataset.hadFocus = document.activeElement === button ? '1' : '';
      button.disabled = true;
      button.setAttribute('aria-busy', 'true');
    } else {
      button.disabled = false;
      button.removeAttribute('aria-busy');
      if (button.dataset.hadFocus === '1' && (!document.activeElement || document.activeElement === document.body)) {
        button.focus();
      }
      delete button.dataset.hadFocus;
    }
  }
}

// ---------------------------------------------------------------- page functions

// `source` names what an error is about, so that `unsay` can take it away
// once that no longer holds.
// The drawer keeps a copy of the line in sight while it covers the page;
// only the line that is not inert is announced.
function say(text, source) {
  const line = text == null ? '' : String(text);
  $('message').textContent = line;
  $('drawer-message').textContent = line;
  messageSource = source || null;
}

function unsay(...sources) {
  if (messageSource !== null && sources.includes(messageSource)) say('');
}

function view(name) {
  document.body.dataset.view = name;
  if (name === 'first') {
    stopChecks();
    // The server that was waited for is gone; the first-run flows open by themselves.
    autoPending = false;
  }
}

function hostOf(text) {
  const value = text == null ? '' : String(text);
  try {
    return new URL(value).host || value;
  } catch {
    return value;
  }
}

function initials(label) {
  const words = String(label == null ? '' : label)
    .normalize('NFC')
    .replace(/[^\p{L}\p{N}\s]/gu, ' ')
    .trim()
    .split(/\s+/)
    .filter((word) => word !== '')
    .slice(0, 2);
  const letters = words.map((word) => String.fromCodePoint(word.codePointAt(0))).join('').toUpperCase();
  return letters || PRODUCT_NAME.charAt(0);
}

function ago(seconds) {
  const then = Number(seconds);
  if (!Number.isFinite(then) || then === 0) return 'jamais vérifié';
  const elapsed = Math.max(0, Math.floor(Date.now() / 1000) - then);
  if (elapsed < 60) return 'à l’instant';
  if (elapsed < 3600) return 'il y a ' + Math.floor(elapsed / 60 + 0.5) + ' min';
  if (elapsed < 86400) return 'il y a ' + Math.floor(elapsed / 3600 + 0.5) + ' h';
  return new Date(then * 1000).toLocaleDateString('fr-FR', { day: 'numeric', month: 'short', year: 'numeric' });
}

function active() {
  if (!state || !Array.isArray(state.servers)) return null;
  return state.servers.find((server) => server.url === state.active) || null;
}

function offlineReady() {
  const profile = active();
  return profile !== null && Boolean(profile.last_opened);
}

function nameOf(profile) {
  return profile.label || hostOf(profile.url);
}

function hasServers() {
  return Boolean(state && Array.isArray(state.servers) && state.servers.length > 0);
}

// ---------------------------------------------------------------- rendering

function renderNet() {
  const online = navigator.onLine;
  $('net').dataset.net = online ? 'online' : 'offline';
  $('net-text').textContent = online ? 'Réseau disponible' : 'Hors connexion';
}

function renderVersion() {
  $('version').textContent = 'v' + state.version + ' · ' + state.os;
  if (state.os !== 'macOS') $('open-key').textContent = 'Ctrl+O';
}

function renderHome() {
  const profile = active();
  if (!profile) return;
  const name = nameOf(profile);
  $('home-name').textContent = name;
  $('home-line').textContent = profile.url + ' · dernière connexion réussie : ' + ago(profile.last_ok);
  $('home-avatar').textContent = initials(name);
  $('auto-open').checked = Boolean(state.auto_open);
  $('open-text').textContent = state.platform_open ? 'Revenir à la plateforme' : 'Ouvrir la plateforme';
}

function setStatus(kind, title, detail) {
  $('status').dataset.kind = kind;
  $('status-title').textContent = title;
  $('status-detail').textContent = detail == null ? '' : String(detail);
  $('retry-btn').hidden = kind === 'ok';
  setBusy([$('retry-btn')], kind === 'checking');
  $('offline').hidden = kind === 'ok' || kind === 'checking';
  const ready = offlineReady();
  $('offline-btn').hidden = !ready;
  $('offline-note').hidden = ready;
  announceStatus(kind, title, detail);
}

// The status box changes at every automatic retry; assistive technology
// hears only an outcome that differs from the last one announced.
function announceStatus(kind, title, detail) {
  if (kind === 'checking') return;
  const key = kind + '\n' + title;
  if (key === lastAnnounced) return;
  lastAnnounced = key;
  $('status-live').textContent = detail ? title + ' : ' + detail : title;
}

// ---------------------------------------------------------------- checks and retries

function cancelRetry() {
  clearTimeout(retryTimer);
  clearInterval(countdownTicker);
  retryTimer = null;
  countdownTicker = null;
  $('retry-line').hidden = true;
  $('countdown').textContent = '';
}

// Stops the automatic checks and makes the result of a check in flight stale.
function stopChecks() {
  cancelRetry();
  checkGeneration += 1;
}

function showCountdown(seconds) {
  $('countdown').textContent = 'dans ' + seconds + ' s';
  $('retry-line').hidden = false;
}

function scheduleRetry() {
  startCountdown(retryDelay * 1000);
  retryDelay = Math.min(LONGEST_RETRY_DELAY, retryDelay * 2);
}

// Runs the automatic check in `ms` milliseconds, counting down the seconds.
function startCountdown(ms) {
  cancelRetry();
  const delay = Math.max(0, ms);
  retryAt = Date.now() + delay;
  let remaining = Math.max(1, Math.ceil(delay / 1000));
  showCountdown(remaining);
  countdownTicker = setInterval(() => {
    if (remaining > 1) {
      remaining -= 1;
      showCountdown(remaining);
    }
  }, 1000);
  retryTimer = setTimeout(() => {
    cancelRetry();
    checkActive();
  }, delay);
}

async function checkActive() {
  checkGeneration += 1;
  const generation = checkGeneration;
  const current = () => generation === checkGeneration;
  cancelRetry();
  setStatus('checking', 'Vérification de la connexion…', hostOf(state && state.active));

  let diagnostic;
  try {
    diagnostic = await call('check_active');
  } catch (error) {
    if (current()) setStatus('down', 'Vérification impossible', error);
    return false;
  }
  if (!current()) return false;

  const diag = diagnostic || {};
  if (diag.web_ok === true && diag.backend_ok === true) {
    retryDelay = FIRST_RETRY_DELAY;
    setStatus('ok', 'Serveur disponible', diag.message);
    if (autoPending) {
      // The platform first: the opening reads the state again afterwards.
      autoPending = false;
      await openPlatform('home', Opening.automatic);
      return true;
    }
    try {
      state = await call('desktop_state');
      unsay('state');
    } catch (error) {
      say(error, 'state');
    }
    if (!current()) return true;
    renderHome();
    return true;
  }

  const kind = diag.web_ok === true ? 'degraded' : 'down';
  let title = 'Service de données indisponible';
  if (kind === 'down') title = navigator.onLine ? 'Serveur injoignable' : 'Ce PC est hors connexion';
  setStatus(kind, title, diag.message);
  scheduleRetry();
  return false;
}

// ---------------------------------------------------------------- opening the platform

function openingControls() {
  return [$('open-btn'), $('offline-btn'), ...$('tiles').querySelectorAll('button')];
}

// Returns whether the platform window opened. A second request while one is
// running is dropped: the window is already on its way. Whatever the answer,
// the page then reads the state again: the window may be open now, or gone.
async function openPlatform(id, opening) {
  if (openInFlight) return false;
  openInFlight = true;
  const controls = openingControls();
  setBusy(controls, true);
  let opened = false;
  try {
    await call('open_platform', { target: id });
    opened = true;
    // Any opening fulfils a pending automatic one: it must not open again later.
    autoPending = false;
    say(opening === Opening.automatic ? TEXT.openedAuto : '');
  } catch (error) {
    say(error, 'open');
    view('home');
    renderHome();
  } finally {
    openInFlight = false;
    setBusy(controls, false);
  }
  await resync();
  return opened;
}

// ---------------------------------------------------------------- views

function showHome() {
  view('home');
  renderHome();
  checkActive();
}

async function refresh() {
  state = await call('desktop_state');
  forgetStaleMessages();
  renderVersion();
  if (!hasServers()) {
    view('first');
    if (drawerOpen) renderServers();
    return;
  }
  showHome();
  if (drawerOpen) renderServers();
}

function forgetStaleMessages() {
  unsay('state');
  if (state && !state.platform_open) unsay('platformOpen');
}

// Shows what the native side really holds now, without starting a check:
// after a rejected command, an opening, or when the screen comes back.
async function resync() {
  let fresh;
  try {
    fresh = await call('desktop_state');
  } catch {
    return;
  }
  state = fresh;
  forgetStaleMessages();
  renderVersion();
  if (drawerOpen) renderServers();
  if (!hasServers()) {
    view('first');
    return;
  }
  renderHome();
}

// A view change hides the control that had the focus: the keyboard goes on
// from the new view's main control instead of from the top of the page.
function keepFocusInView() {
  const focused = document.activeElement;
  if (focused && focused !== document.body && focused.getClientRects().length > 0) return;
  if (drawerOpen) return;
  if (document.body.dataset.view === 'home') $('open-btn').focus();
  else if (document.body.dataset.view === 'first') focusFirstRun();
}

function focusFirstRun() {
  if (!$('mode-org').hidden) $('org-address').focus();
  else $('tab-personal').focus();
}

// ---------------------------------------------------------------- tiles and public account

function renderTiles(info) {
  const tiles = $('tiles');
  tiles.replaceChildren();
  const pages = info && Array.isArray(info.pages) ? info.pages : [];
  for (const page of pages) {
    if (!Array.isArray(page) || page.length < 2 || page[0] === 'home') continue;
    const id = String(page[0]);
    const tile = el('button', 'tile');
    tile.type = 'button';
    const glyph = el('span', 'tile-glyph', '›');
    glyph.setAttribute('aria-hidden', 'true');
    tile.append(glyph, el('span', 'tile-label', String(page[1])));
    tile.addEventListener('click', () => openPlatform(id, Opening.manual));
    tiles.append(tile);
  }
}

// `mode`: the form shown first, the personal account's unless the page
// takes up a screen it kept.
function setUpPublicAccount(info, mode = 'personal') {
  const server = info && typeof info.open_server === 'string' ? info.open_server : '';
  if (server.trim() === '') return;
  publicServer = server;
  $('mode-tabs').hidden = false;
  $('personal-host').textContent = hostOf(server);
  const focusWasInOrgForm = $('mode-org').contains(document.activeElement);
  chooseMode(mode);
  // The organisation form just got hidden: keep the focus somewhere visible.
  if (focusWasInOrgForm && mode !== 'org') $('tab-personal').focus();
}

function chooseMode(mode) {
  for (const tab of document.querySelectorAll('#mode-tabs [role="tab"]')) {
    const selected = tab.dataset.mode === mode;
    tab.setAttribute('aria-selected', selected ? 'true' : 'false');
    tab.tabIndex = selected ? 0 : -1;
  }
  $('mode-personal').hidden = mode !== 'personal';
  $('mode-org').hidden = mode !== 'org';
}

async function usePublicServer() {
  const ok = await testAndSave(publicServer, PUBLIC_LABEL, $('personal-diag'), [$('signup-btn'), $('signin-btn')]);
  if (ok) unsay('publicDown');
  else say(TEXT.publicDown, 'publicDown');
  return ok;
}

async function signUp() {
  if (personalBusy) return;
  personalBusy = true;
  try {
    if (!(await usePublicServer())) return;
    try {
      await call('open_signup');
    } catch (error) {
      say(error, 'open');
      return;
    }
    autoPending = false;
    showHome();
    keepFocusInView();
    say(TEXT.signupOpened);
  } finally {
    personalBusy = false;
  }
}

async function signIn() {
  if (personalBusy) return;
  personalBusy = true;
  try {
    if (!(await usePublicServer())) return;
    const opened = await openPlatform('home', Opening.automatic);
    showHome();
    keepFocusInView();
    // When the opening failed its error stays on the message line.
    if (opened) say(TEXT.signinHint);
  } finally {
    personalBusy = false;
  }
}

async function submitOrgForm(event) {
  event.preventDefault();
  if (orgBusy) return;
  orgBusy = true;
  try {
    const saved = await testAndSave($('org-address').value, $('org-label').value, $('org-diag'), [$('org-submit')]);
    if (!saved) return;
    say(TEXT.savedFirstRun);
    await openPlatform('home', Opening.automatic);
    showHome();
    keepFocusInView();
  } finally {
    orgBusy = false;
  }
}

// ---------------------------------------------------------------- diagnostic lists

function diagRow(label, rowState) {
  const row = el('li', 'diag-row');
  if (rowState) row.dataset.state = rowState;
  const spoken = rowState || 'pending';
  const disc = el('span', 'diag-disc', DISC[spoken]);
  disc.setAttribute('aria-hidden', 'true');
  row.append(disc, el('span', 'diag-label', label), el('span', 'visually-hidden', ' : ' + DISC_SPOKEN[spoken]));
  return row;
}

function pendingDiag(list) {
  shownDiags.delete(list.id);
  list.hidden = false;
  list.setAttribute('aria-busy', 'true');
  list.replaceChildren(...DIAG_ROWS.map((row) => diagRow(row.label, null)));
}

function renderDiag(list, diagnostic) {
  const diag = diagnostic || {};
  shownDiags.set(list.id, diag);
  list.hidden = false;
  list.removeAttribute('aria-busy');
  const rows = DIAG_ROWS.map((row) => {
    let rowState = diag[row.value] === true ? 'ok' : 'bad';
    if (row.skippedUnless && diag[row.skippedUnless] !== true) rowState = 'skip';
    return diagRow(row.label, rowState);
  });
  const summary = el('li', 'diag-summary', diag.message == null ? '' : String(diag.message));
  list.replaceChildren(...rows, summary);
}

function failedDiagnostic(address, message) {
  return { url: address, address_ok: false, web_ok: false, backend_ok: false, latency_ms: 0, message };
}

async function testAndSave(address, label, list, buttons) {
  setBusy(buttons, true);
  pendingDiag(list);
  try {
    const result = await call('save_server', { address, label });
    const diag = result && result.diagnostic;
    renderDiag(list, diag);
    if (!diag || diag.address_ok !== true || diag.web_ok !== true || diag.backend_ok !== true) return false;
    state = result.state;
    return true;
  } catch (error) {
    renderDiag(list, failedDiagnostic(address, error));
    return false;
  } finally {
    setBusy(buttons, false);
  }
}

// ---------------------------------------------------------------- server drawer

// The splash waits for an opening that the drawer interrupts: the home view
// shows the same check, and stays true once the drawer is gone.
function leaveSplash() {
  if (document.body.dataset.view === 'splash') showHome();
}

function openDrawer() {
  leaveSplash();
  renderServers();
  if (!drawerOpen) {
    const focused = document.activeElement;
    drawerOpener = focused && focused !== document.body && !$('drawer').contains(focused) ? focused : null;
  }
  drawerOpen = true;
  clearTimeout(backdropTimer);
  const drawer = $('drawer');
  const backdrop = $('backdrop');
  backdrop.hidden = false;
  drawer.inert = false;
  // A modal dialog: the page behind can be neither reached nor read.
  $('app').inert = true;
  requestAnimationFrame(() => {
    if (!drawerOpen) return;
    backdrop.classList.add('shown');
    drawer.classList.add('open');
    drawer.setAttribute('aria-hidden', 'false');
    $('servers-btn').setAttribute('aria-expanded', 'true');
  });
  clearTimeout(drawerFocusTimer);
  drawerFocusTimer = setTimeout(() => {
    if (drawerOpen) $('drawer-address').focus();
  }, 120);
}

function closeDrawer() {
  const drawer = $('drawer');
  const hadFocus = drawer.contains(document.activeElement) || document.activeElement === document.body;
  drawerOpen = false;
  clearTimeout(drawerFocusTimer);
  drawer.classList.remove('open');
  drawer.setAttribute('aria-hidden', 'true');
  drawer.inert = true;
  $('app').inert = false;
  leaveSplash();
  $('backdrop').classList.remove('shown');
  $('servers-btn').setAttribute('aria-expanded', 'false');
  clearTimeout(backdropTimer);
  backdropTimer = setTimeout(() => {
    if (!drawerOpen) $('backdrop').hidden = true;
  }, 220);
  if (hadFocus) returnFocus(drawerOpener);
  drawerOpener = null;
}

function focusable(control) {
  return Boolean(control && control.isConnected && !control.disabled && control.getClientRects().length > 0);
}

function returnFocus(opener) {
  if (focusable(opener)) opener.focus();
  else if (focusable($('servers-btn'))) $('servers-btn').focus();
}

function drawerControls() {
  const selector = 'button, input, select, textarea, a[href], summary, [tabindex]:not([tabindex="-1"])';
  return [...$('drawer').querySelectorAll(selector)].filter(focusable);
}

// Tab and Shift+Tab go round the drawer's controls while it is open.
function keepFocusInDrawer(event) {
  const controls = drawerControls();
  if (controls.length === 0) return;
  const first = controls[0];
  const last = controls[controls.length - 1];
  const inside = $('drawer').contains(document.activeElement);
  if (event.shiftKey && (!inside || document.activeElement === first)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (!inside || document.activeElement === last)) {
    event.preventDefault();
    first.focus();
  }
}

function serverRow(profile) {
  const isActive = profile.url === state.active;
  const name = nameOf(profile);
  const row = el('li', isActive ? 'server-row is-active' : 'server-row');
  const avatar = el('span', 'avatar', initials(name));
  avatar.setAttribute('aria-hidden', 'true');

  const text = el('div', 'server-row-text');
  let check;
  if (isActive) {
    check = 'Actif · vérifié ' + ago(profile.last_ok);
  } else {
    check = 'Vérifié ' + ago(profile.last_ok);
    if (profile.last_latency_ms) check += ' · ' + profile.last_latency_ms + ' ms';
  }
  text.append(el('p', 'server-row-name', name), el('p', 'server-row-url', profile.url), el('p', 'server-row-check', check));

  const actions = el('div', 'server-row-actions');
  if (!isActive) {
    const use = el('button', 'btn btn-small', 'Utiliser');
    use.type = 'button';
    use.setAttribute('aria-label', 'Utiliser ' + name);
    use.addEventListener('click', () => useServer(profile, use));
    actions.append(use);
  }
  const edit = el('button', 'icon-btn', '✎');
  edit.type = 'button';
  edit.title = 'Modifier';
  edit.setAttribute('aria-label', 'Modifier ' + name);
  edit.addEventListener('click', () => {
    $('drawer-address').value = profile.url;
    $('drawer-label').value = profile.label || '';
    $('drawer-address').focus();
  });
  const remove = el('button', 'icon-btn icon-btn-danger', '🗑');
  remove.type = 'button';
  setRemoveIdle(remove, name);
  remove.addEventListener('click', () => pressRemove(profile, name, remove));
  actions.append(edit, remove);

  row.append(avatar, text, actions);
  return row;
}

function setRemoveIdle(button, name) {
  delete button.dataset.armed;
  button.textContent = '🗑';
  button.title = 'Retirer';
  button.setAttribute('aria-label', 'Retirer ' + name);
}

function pressRemove(profile, name, button) {
  if (button.disabled) return;
  if (button.dataset.armed !== '1') {
    button.dataset.armed = '1';
    button.textContent = '?';
    button.title = 'Cliquer de nouveau pour confirmer';
    button.setAttribute('aria-label', 'Cliquer de nouveau pour confirmer : retirer ' + name);
    const timer = setTimeout(() => {
      armTimers.delete(timer);
      setRemoveIdle(button, name);
    }, REMOVE_CONFIRM_MS);
    armTimers.add(timer);
    button.dataset.timer = String(timer);
    return;
  }
  const timer = Number(button.dataset.timer);
  clearTimeout(timer);
  armTimers.delete(timer);
  removeServer(profile, button);
}

async function removeServer(profile, button) {
  setBusy([button], true);
  try {
    state = await call('remove_server', { url: profile.url });
  } catch (error) {
    say(error, 'command');
    await resync();
    renderServers();
    return;
  }
  unsay('open', 'command');
  renderServers();
  if (hasServers()) showHome();
  else view('first');
}

async function useServer(profile, button) {
  if (state.platform_open) {
    say(TEXT.platformOpen, 'platformOpen');
    return;
  }
  if (button.disabled) return;
  setBusy([button], true);
  try {
    state = await call('select_server', { url: profile.url });
  } catch (error) {
    say(error, 'command');
    await resync();
    renderServers();
    return;
  }
  unsay('open', 'command');
  renderServers();
  showHome();
}

function renderServers() {
  for (const timer of armTimers) clearTimeout(timer);
  armTimers.clear();
  const container = $('server-list');
  container.replaceChildren();
  if (!hasServers()) {
    container.append(el('p', 'empty', 'Aucun serveur enregistré.'));
    return;
  }
  const list = el('ul', 'servers');
  for (const profile of state.servers) list.append(serverRow(profile));
  container.append(list);
}

async function testDrawerAddress() {
  if (drawerBusy) return;
  drawerBusy = true;
  const buttons = [$('drawer-test'), $('drawer-save')];
  const list = $('drawer-diag');
  const address = $('drawer-address').value;
  setBusy(buttons, true);
  pendingDiag(list);
  try {
    renderDiag(list, await call('probe_server', { address }));
  } catch (error) {
    renderDiag(list, failedDiagnostic(address, error));
  } finally {
    setBusy(buttons, false);
    drawerBusy = false;
  }
}

async function submitDrawerForm(event) {
  event.preventDefault();
  if (drawerBusy) return;
  drawerBusy = true;
  let saved = false;
  try {
    saved = await testAndSave(
      $('drawer-address').value,
      $('drawer-label').value,
      $('drawer-diag'),
      [$('drawer-test'), $('drawer-save')],
    );
  } finally {
    drawerBusy = false;
  }
  if (!saved) return;
  $('drawer-address').value = '';
  $('drawer-label').value = '';
  renderServers();
  showHome();
  say(TEXT.savedInDrawer);
  // Saving replaced the drawer's fields under the focus: stay in the form.
  if (!$('drawer').contains(document.activeElement) && drawerOpen) $('drawer-address').focus();
}

// ---------------------------------------------------------------- user actions

async function changeAutoOpen(event) {
  const input = event.currentTarget;
  const enabled = input.checked;
  autoOpenInFlight = true;
  $('auto-open-row').setAttribute('aria-busy', 'true');
  setBusy([input], true);
  try {
    state = await call('set_auto_open', { enabled });
    renderHome();
    say(enabled ? TEXT.autoOn : TEXT.autoOff);
  } catch (error) {
    input.checked = Boolean(state && state.auto_open);
    say(error, 'command');
    await resync();
  } finally {
    autoOpenInFlight = false;
    $('auto-open-row').removeAttribute('aria-busy');
    setBusy([input], false);
  }
}

function onKeyDown(event) {
  if (event.key === 'Escape' && drawerOpen) {
    event.preventDefault();
    closeDrawer();
    return;
  }
  if (event.key === 'Tab' && drawerOpen) {
    keepFocusInDrawer(event);
    return;
  }
  if ((event.ctrlKey || event.metaKey) && !event.altKey && (event.key === 'o' || event.key === 'O')) {
    if (document.body.dataset.view !== 'home') return;
    event.preventDefault();
    openPlatform('home', Opening.manual);
  }
}

function onTabKey(event) {
  const tabs = [$('tab-personal'), $('tab-org')];
  const index = tabs.indexOf(event.currentTarget);
  let next = -1;
  if (event.key === 'ArrowRight' || event.key === 'ArrowDown') next = (index + 1) % tabs.length;
  else if (event.key === 'ArrowLeft' || event.key === 'ArrowUp') next = (index + tabs.length - 1) % tabs.length;
  else if (event.key === 'Home') next = 0;
  else if (event.key === 'End') next = tabs.length - 1;
  if (next < 0) return;
  event.preventDefault();
  chooseMode(tabs[next].dataset.mode);
  tabs[next].focus();
}

function wireEvents() {
  $('servers-btn').addEventListener('click', () => (drawerOpen ? closeDrawer() : openDrawer()));
  $('drawer-close').addEventListener('click', closeDrawer);
  $('backdrop').addEventListener('click', closeDrawer);
  $('drawer-test').addEventListener('click', testDrawerAddress);
  $('drawer-form').addEventListener('submit', submitDrawerForm);
  $('org-form').addEventListener('submit', submitOrgForm);
  $('signup-btn').addEventListener('click', signUp);
  $('signin-btn').addEventListener('click', signIn);
  for (const tab of [$('tab-personal'), $('tab-org')]) {
    tab.addEventListener('click', () => chooseMode(tab.dataset.mode));
    tab.addEventListener('keydown', onTabKey);
  }
  $('open-btn').addEventListener('click', () => openPlatform('home', Opening.manual));
  $('offline-btn').addEventListener('click', () => openPlatform('home', Opening.manual));
  $('retry-btn').addEventListener('click', () => {
    // A check already running answers sooner than a new one would.
    if ($('status').dataset.kind === 'checking' || $('retry-btn').disabled) return;
    retryDelay = FIRST_RETRY_DELAY;
    checkActive();
  });
  $('stay-btn').addEventListener('click', () => {
    autoPending = false;
    showHome();
    // The pressed button went away with the splash.
    keepFocusInView();
  });
  for (const field of [$('drawer-label'), $('org-label')]) {
    field.addEventListener('input', (event) => {
      if (!event.isComposing) limitChars(field);
    });
    field.addEventListener('compositionend', () => limitChars(field));
  }
  // A focus that lands behind the open drawer (a click on the page's edge)
  // goes back into it.
  document.addEventListener('focusin', (event) => {
    if (drawerOpen && !$('drawer').contains(event.target)) {
      const controls = drawerControls();
      if (controls.length > 0) controls[0].focus();
    }
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible') return;
    // Shown again without having been reloaded: what was kept is out of date.
    forgetKeptState();
    if (state) resync();
  });
  $('auto-open').addEventListener('click', (event) => {
    if (autoOpenInFlight) event.preventDefault();
  });
  $('auto-open').addEventListener('change', changeAutoOpen);
  document.addEventListener('keydown', onKeyDown);
  window.addEventListener('online', () => {
    renderNet();
    if (document.body.dataset.view === 'home') {
      retryDelay = FIRST_RETRY_DELAY;
      checkActive();
    }
  });
  window.addEventListener('offline', renderNet);
}

// Cuts what was just typed or pasted so that the field keeps at most
// MAX_LABEL_CHARS characters, as maxlength does with UTF-16 units.
function limitChars(field) {
  const chars = Array.from(field.value);
  const excess = chars.length - MAX_LABEL_CHARS;
  if (excess <= 0) return;
  const caret = field.selectionEnd == null ? field.value.length : field.selectionEnd;
  const before = Array.from(field.value.slice(0, caret));
  const after = field.value.slice(caret);
  const kept = before.slice(0, Math.max(0, before.length - excess)).join('');
  let rest = after;
  const left = excess - (before.length - Array.from(kept).length);
  if (left > 0) rest = Array.from(after).slice(0, Math.max(0, Array.from(after).length - left)).join('');
  field.value = kept + rest;
  field.setSelectionRange(kept.length, kept.length);
}

function disableEverything() {
  for (const control of document.querySelectorAll('button, input, select, textarea')) control.disabled = true;
  // With no control left, the scrolling column itself takes the focus so that
  // a keyboard can still scroll it.
  $('panels').tabIndex = 0;
}

// ---------------------------------------------------------------- functions for native code

function showServerSettings() {
  if (!state) return;
  openDrawer();
  // The platform may have opened or closed since the page last asked.
  resync();
}

function refreshDesktopState() {
  if (state) refresh().catch((error) => say(errorText(error), 'state'));
}

// While the screen is hidden, native code asks it to keep what it shows so
// that its web process can end; the next load takes it up. Answers false
// while a command is in flight, a removal awaits its confirmation or native
// code's update banner (which the page cannot draw again) is shown: the page
// is asked again later.
function keepLauncherState() {
  if (!state || callsInFlight > 0 || armTimers.size > 0) return false;
  if (document.getElementById('tavo-update-banner')) return false;
  const fields = {};
  for (const input of document.querySelectorAll('input[id]:not([type="checkbox"])')) fields[input.id] = input.value;
  const focused = document.activeElement;
  const kept = {
    state,
    view: document.body.dataset.view,
    splash: $('splash-name').textContent,
    message: $('message').textContent,
    messageSource,
    status: { kind: $('status').dataset.kind, title: $('status-title').textContent, detail: $('status-detail').textContent },
    lastAnnounced,
    retryDelay,
    retryAt: retryTimer === null ? null : retryAt,
    autoPending,
    drawerOpen,
    mode: $('mode-org').hidden ? 'personal' : 'org',
    fields,
    diags: Object.fromEntries(shownDiags),
    focus: focused && focused.id ? focused.id : null,
  };
  try {
    window.sessionStorage.setItem(KEPT_KEY, JSON.stringify(kept));
    return true;
  } catch {
    return false;
  }
}

function forgetKeptState() {
  try {
    window.sessionStorage.removeItem(KEPT_KEY);
  } catch {
    // Nothing was kept.
  }
}

function takeKeptState() {
  try {
    const text = window.sessionStorage.getItem(KEPT_KEY);
    window.sessionStorage.removeItem(KEPT_KEY);
    const kept = text ? JSON.parse(text) : null;
    return kept && kept.state && typeof kept.view === 'string' ? kept : null;
  } catch {
    return null;
  }
}

// Shows again what the screen showed when it was kept, without a new check:
// the check already shown stands, a pending one comes when it was due.
function restoreKeptState(kept) {
  state = kept.state;
  renderVersion();
  view(kept.view);
  $('splash-name').textContent = kept.splash || '';
  renderHome();
  for (const [id, value] of Object.entries(kept.fields || {})) {
    const input = $(id);
    if (input && input.tagName === 'INPUT' && typeof value === 'string') input.value = value;
  }
  for (const [id, diag] of Object.entries(kept.diags || {})) {
    const list = $(id);
    if (list && list.classList.contains('diag')) renderDiag(list, diag);
  }
  chooseMode(kept.mode === 'personal' ? 'personal' : 'org');
  // A status is shown once a check has ended (never while one is in flight).
  if (kept.status && kept.status.kind && kept.status.title) {
    lastAnnounced = String(kept.lastAnnounced || '');
    setStatus(String(kept.status.kind), String(kept.status.title || ''), kept.status.detail);
  }
  retryDelay = Number(kept.retryDelay) || FIRST_RETRY_DELAY;
  if (kept.retryAt != null) startCountdown(Number(kept.retryAt) - Date.now());
  autoPending = Boolean(kept.autoPending);
  say(kept.message, kept.messageSource);
  const focus = kept.focus ? $(kept.focus) : null;
  if (kept.drawerOpen) {
    openDrawer();
    // On the control that had the focus, once the drawer is in sight: it
    // slides in at the page's first frame, which a page loaded anew may draw
    // well after a fixed delay.
    const target = focus && $('drawer').contains(focus) ? focus : $('drawer-address');
    clearTimeout(drawerFocusTimer);
    requestAnimationFrame(() => {
      if (drawerOpen) target.focus();
    });
  } else if (focus) {
    focus.focus();
  }
}

window.showServerSettings = showServerSettings;
window.refreshDesktopState = refreshDesktopState;
window.keepLauncherState = keepLauncherState;

// ---------------------------------------------------------------- start

function autoOpenAlreadyTried() {
  try {
    const tried = window.sessionStorage.getItem(AUTO_FLAG) === '1';
    window.sessionStorage.setItem(AUTO_FLAG, '1');
    return tried;
  } catch {
    return false;
  }
}

async function start() {
  renderNet();
  wireEvents();
  if (!hasBridge()) {
    view('first');
    say(TEXT.outside);
    disableEverything();
    return;
  }

  const kept = takeKeptState();
  call('module_info').then(
    (info) => {
      renderTiles(info);
      setUpPublicAccount(info, kept && kept.mode === 'org' ? 'org' : 'personal');
    },
    () => {},
  );
  if (kept) {
    restoreKeptState(kept);
    return;
  }

  try {
    state = await call('desktop_state');
    renderVersion();
    if (!hasServers()) {
      view('first');
      setTimeout(focusFirstRun, 50);
      return;
    }
    const tried = autoOpenAlreadyTried();
    if (state.auto_open && !state.platform_open && !tried) {
      view('splash');
      const profile = active();
      $('splash-name').textContent = profile && profile.label ? profile.label : hostOf(state.active);
      autoPending = true;
      const checking = checkActive();
      const generation = checkGeneration;
      const ok = await checking;
      // "Rester sur cet écran" or a newer check took over meanwhile.
      if (ok || generation !== checkGeneration || document.body.dataset.view !== 'splash') return;
      view('home');
      renderHome();
      if (offlineReady()) {
        autoPending = false;
        if (await openPlatform('home', Opening.automatic)) say(TEXT.offlineOpened);
      }
      return;
    }
    showHome();
  } catch (error) {
    view('first');
    say(errorText(error));
  }
}

start();
