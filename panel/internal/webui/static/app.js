// The page's frame: request helpers, the event bus, the router, the status
// poll, stack actions, opening things outside the page, settings and the
// browser-storage memory. The area files wire themselves on load; this file
// names none of them.
'use strict';

// ---- page state ----

const SETTINGS_DEFAULTS = Object.freeze({
  checkComponentUpdates: true,
  checkSelfUpdates: true,
  updateChannel: 'stable',
  defaultPHP: '',
  autostartMailpit: true,
  autostartRedis: true,
  catchWordPressMail: true,
  mcpEnabled: false,
  mcpPort: 47800,
});

let lastStatus = null;
let lastDeps = null;
let settings = { ...SETTINGS_DEFAULTS };
let updateResults = [];
let lastChecks = [];
let currentPage = '';

// The status poll's period; a test or benchmark may shorten it with ?poll=ms.
const STATUS_POLL_MS = (() => {
  const asked = Number(new URLSearchParams(location.search).get('poll'));
  return Number.isFinite(asked) && asked >= 10 ? asked : 4000;
})();

// ---- small DOM helpers ----

const $ = (selector, root = document) => root.querySelector(selector);
const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));

// An element with properties, attributes and children. Text always goes in as
// text: strings among the children become text nodes.
function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (key in node && typeof value !== 'string') node[key] = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// A button with an icon and a label.
function iconButton(name, label, props = {}) {
  const button = el('button', { type: 'button', class: 'btn', ...props });
  button.append(iconElement(name, 16));
  if (label) button.append(el('span', { text: label }));
  return button;
}

// Sets a node's text only when it differs, so an unchanged render records
// no mutation.
function setText(node, text) {
  if (node && node.textContent !== text) node.textContent = text;
}

function setHidden(node, hidden) {
  if (node && node.hidden !== hidden) node.hidden = hidden;
}

// Brings a container's children in line with items, keyed: a child whose key
// and signature are unchanged stays as it is (focus, open menus and all), a
// changed one is built anew and takes over the focus and the open menus of
// the one it replaces, and only misplaced children move. build(item) makes
// the node of one item.
function syncKeyed(container, items, { key, signature, build }) {
  const existing = new Map();
  for (const child of container.children) if (child.dataset.key !== undefined) existing.set(child.dataset.key, child);
  let cursor = container.firstChild;
  for (const item of items) {
    const id = String(key(item));
    const sig = signature(item);
    let node = existing.get(id);
    existing.delete(id);
    if (!node || node.dataset.sig !== sig) {
      const fresh = build(item);
      fresh.dataset.key = id;
      fresh.dataset.sig = sig;
      let focused = null;
      if (node) {
        focused = document.activeElement;
        if (node === cursor) cursor = cursor.nextSibling;
        carryState(node, fresh);
        node.remove();
      }
      container.insertBefore(fresh, cursor);
      if (focused) restoreFocus(focused, node, fresh);
      continue;
    }
    if (node === cursor) cursor = cursor.nextSibling;
    else container.insertBefore(node, cursor);
  }
  while (cursor) {
    const next = cursor.nextSibling;
    cursor.remove();
    cursor = next;
  }
}

// What names a control within its row: its label.
function controlName(node) {
  return node.getAttribute('aria-label') || node.getAttribute('title') || node.textContent;
}

function carryState(from, to) {
  for (const menu of from.querySelectorAll('details[open]')) {
    const summary = menu.querySelector('summary');
    const twin = summary && Array.from(to.querySelectorAll('details > summary')).find((other) => controlName(other) === controlName(summary));
    if (twin) twin.parentElement.open = true;
  }
}

function restoreFocus(focused, from, to) {
  if (!focused || focused === document.body || !from.contains(focused)) return;
  const name = controlName(focused);
  const twin = Array.from(to.querySelectorAll(focused.tagName)).find((other) => controlName(other) === name);
  if (twin) twin.focus({ preventScroll: true });
}

// ---- menus ----

// A menu button: a details element whose list opens below the button, or
// above it when the space below (down to the dock) is short, over every card
// and scroll box.
function menuElement(summaryChildren, label, items, { summaryClass = 'btn ghost small', ...props } = {}) {
  return el('details', { class: 'menu', ...props },
    el('summary', { class: summaryClass, 'aria-label': label, title: label, role: 'button' }, ...summaryChildren),
    el('div', { class: 'menu-list', role: 'menu' }, ...items));
}

function placeMenu(menu) {
  const list = menu.querySelector('.menu-list');
  const summary = menu.querySelector('summary');
  if (!list || !summary) return;
  const anchor = summary.getBoundingClientRect();
  const dock = document.getElementById('dock-bar');
  const floor = Math.min(window.innerHeight, dock && dock.offsetParent !== null ? dock.getBoundingClientRect().top : window.innerHeight) - 6;
  const height = list.offsetHeight;
  const width = list.offsetWidth;
  const below = anchor.bottom + 4;
  const top = below + height <= floor || anchor.top - 4 - height < 6 ? below : anchor.top - 4 - height;
  const left = Math.max(6, Math.min(window.innerWidth - width - 6, anchor.right - width));
  list.style.top = `${Math.round(top)}px`;
  list.style.left = `${Math.round(left)}px`;
}

function openMenus() {
  return $$('details.menu[open]');
}

document.addEventListener('toggle', (event) => {
  const menu = event.target;
  if (!(menu instanceof HTMLDetailsElement) || !menu.classList.contains('menu') || !menu.open) return;
  for (const other of openMenus()) if (other !== menu) other.open = false;
  placeMenu(menu);
}, true);
document.addEventListener('click', (event) => {
  for (const menu of openMenus()) {
    if (!menu.contains(event.target) || event.target.closest('.menu-item')) menu.open = false;
  }
});
document.addEventListener('scroll', () => openMenus().forEach(placeMenu), true);
window.addEventListener('resize', () => openMenus().forEach(placeMenu));

function plural(count, one, many) {
  return count === 1 ? one : many || one + 's';
}

// ---- requests ----

async function parseReply(response) {
  const text = await response.text();
  try {
    return JSON.parse(text);
  } catch (_) {
    const line = text.trim().split('\n')[0];
    throw new Error(line || `HTTP ${response.status}`);
  }
}

async function getJSON(url) {
  return parseReply(await fetch(url, { cache: 'no-store' }));
}

async function send(method, url, body) {
  const init = { method, cache: 'no-store' };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  return parseReply(await fetch(url, init));
}

// The message of a failed call: the server's error text or the exception's.
function errorText(error) {
  if (!error) return 'unknown error';
  if (typeof error === 'string') return error;
  return error.message || String(error);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Follows a background job until it ends. onLines gets each batch of new
// lines. Resolves to {ok, error, lines}.
async function awaitJob(id, onLines) {
  let since = 0;
  const lines = [];
  for (;;) {
    let answer;
    try {
      answer = await getJSON(`/api/jobs/${encodeURIComponent(id)}?since=${since}`);
    } catch (_) {
      await sleep(700);
      continue;
    }
    if (answer.error && answer.next === undefined) return { ok: false, error: answer.error, lines };
    if (Array.isArray(answer.lines) && answer.lines.length) {
      lines.push(...answer.lines);
      if (onLines) {
        try {
          onLines(answer.lines);
        } catch (error) {
          console.error(error);
        }
      }
    }
    if (typeof answer.next === 'number') since = answer.next;
    if (answer.done) return { ok: !answer.error, error: answer.error || '', lines };
    await sleep(700);
  }
}

// ---- the desktop bridge (absent in a plain browser) ----

function desktopAPI() {
  try {
    const bridge = window.go;
    return (bridge && bridge.desktop && bridge.desktop.DesktopAPI) || null;
  } catch (_) {
    return null;
  }
}

function shellBridge() {
  try {
    return (window.go && window.go.shell) || null;
  } catch (_) {
    return null;
  }
}

// Opens an address in the user's browser: through the window shell when
// there is one, else as a new tab.
function openExternal(url) {
  const shell = shellBridge();
  if (shell && typeof shell.openURL === 'function') {
    Promise.resolve(shell.openURL(url)).catch((error) => showToast(`Couldn't open ${url}: ${errorText(error)}`, { error: true }));
    return;
  }
  window.open(url, '_blank', 'noopener');
}

// Subscribes to an event of the window shell; nothing in a plain browser.
function onShellEvent(name, fn) {
  const shell = shellBridge();
  if (shell && typeof shell.on === 'function') shell.on(name, fn);
}

// ---- the event bus ----

const listeners = new Map();

function on(event, fn) {
  if (!listeners.has(event)) listeners.set(event, []);
  listeners.get(event).push(fn);
}

function emit(event, ...args) {
  for (const fn of listeners.get(event) || []) {
    try {
      fn(...args);
    } catch (error) {
      console.error(`"${event}" subscriber failed:`, error);
    }
  }
}

// ---- the router ----

const pages = new Map();
// Sub-pages light their parent's dock item.
const PARENT_PAGE = { edit: 'projects', plugins: 'projects', install: 'projects', phpver: 'settings', phpini: 'settings' };

function registerPage(name, handlers) {
  pages.set(name, handlers || {});
}

function dockPage(name = currentPage) {
  return PARENT_PAGE[name] || name;
}

function showPage(name, params = {}) {
  const target = pages.has(name) || $(`section.page[data-page="${name}"]`) ? name : 'overview';
  const previous = currentPage;
  if (previous && previous !== target) {
    const leave = pages.get(previous) && pages.get(previous).leave;
    if (leave) {
      try {
        leave();
      } catch (error) {
        console.error(error);
      }
    }
  }
  for (const section of $$('section.page')) section.hidden = section.dataset.page !== target;
  const scroller = $('#scroller');
  if (scroller) scroller.scrollTop = 0;
  currentPage = target;
  document.body.dataset.page = target;
  const enter = pages.get(target) && pages.get(target).enter;
  if (enter) {
    try {
      enter(params || {});
    } catch (error) {
      console.error(error);
    }
  }
  emit('page', target, params || {});
}

// ---- the status poll ----

let pollTimer = 0;
let lastPollError = '';

// Background polls wait while the window is hidden or minimised.
function pollsPaused() {
  return document.visibilityState === 'hidden';
}

// The text of the last status answer and the document parsed from it: an
// answer with the same text leaves the page alone ("poll" only), so a poll
// that changes nothing touches no element.
let lastStatusText = '';
let lastStatusParsed = null;

async function refreshStatus() {
  let text;
  let answer;
  try {
    const response = await fetch('/api/status', { cache: 'no-store' });
    text = await response.text();
    answer = JSON.parse(text);
  } catch (_) {
    return lastStatus; // keep the last picture
  }
  if (!answer || typeof answer !== 'object') return lastStatus;
  if (answer.error) {
    if (answer.error !== lastPollError) showToast(answer.error, { error: true });
    lastPollError = answer.error;
    return lastStatus;
  }
  lastPollError = '';
  if (text === lastStatusText && lastStatus === lastStatusParsed) {
    emit('poll', lastStatus);
    return lastStatus;
  }
  lastStatusText = text;
  lastStatus = lastStatusParsed = answer;
  emit('status', answer);
  emit('poll', answer);
  return answer;
}

function schedulePoll() {
  clearTimeout(pollTimer);
  pollTimer = setTimeout(async () => {
    if (!pollsPaused()) await refreshStatus();
    schedulePoll();
  }, STATUS_POLL_MS);
}

document.addEventListener('visibilitychange', () => {
  if (!pollTimer) return;
  if (pollsPaused()) {
    clearTimeout(pollTimer);
  } else {
    refreshStatus().finally(schedulePoll);
  }
});

async function loadDeps() {
  try {
    const answer = await getJSON('/api/dependencies');
    if (!answer || answer.error) throw new Error((answer && answer.error) || 'no answer');
    lastDeps = answer;
    emit('deps', answer);
  } catch (error) {
    emit('deps-error', error);
  }
  return lastDeps;
}

function anyRunning(status) {
  if (!status) return false;
  if (status.caddy || status.mariadb || status.mailpit || status.redis) return true;
  if ((status.php || []).some((php) => php.running)) return true;
  return (status.projects || []).some((project) => project.running);
}

// ---- stack actions ----

const ACTIONS = {
  sync: () => runAction('Sync', '/api/sync?hosts=1', { done: 'Sync done' }),
  doctor: () => runAction('Doctor', '/api/doctor?hosts=1', { done: 'Doctor: all checks passed' }),
};

async function runAction(label, endpoint, opts = {}) {
  const progress = opts.quiet ? null : showProgress(`${label}…`);
  let answer;
  try {
    answer = await send('POST', endpoint);
  } catch (error) {
    answer = { error: errorText(error) };
  }
  if (Array.isArray(answer.checks)) {
    lastChecks = answer.checks;
    emit('checks', lastChecks);
  }
  const steps = Array.isArray(answer.steps) ? answer.steps : [];
  const warnings = steps.filter((step) => step.startsWith('Warning:'));
  const added = steps.filter((step) => step.startsWith('Added:'));
  const failed = (answer.checks || []).filter((check) => check && check.ok === false);
  if (opts.quiet) {
    const lines = [...warnings, ...added];
    if (answer.error) lines.push(`Error: ${answer.error}`);
    if (lines.length) showToast(lines[0], { error: Boolean(answer.error), icon: answer.error || warnings.length ? 'triangle-alert' : 'info', detail: lines.slice(1) });
  } else if (answer.error) {
    progress.fail(`${label} failed`, { detail: [...warnings, answer.error] });
  } else if (failed.length) {
    progress.fail(`${label}: ${failed.length} ${plural(failed.length, 'check')} failed`, {
      detail: failed.map((check) => `${check.name}: ${check.detail}`),
      action: { label: 'View', run: () => showPage('settings', { tab: 'components' }) },
    });
  } else if (warnings.length) {
    progress.done(`${label} finished with warnings`, { detail: warnings, icon: 'triangle-alert' });
  } else {
    progress.done(opts.done || `${label} done`, { detail: steps });
    if (progress.collapsible) progress.collapsible();
  }
  await refreshStatus();
  return answer;
}

// ---- opening things outside the page ----

function terminalName() {
  return lastDeps && lastDeps.goos === 'darwin' && lastDeps.quilloven ? 'Quilloven' : 'a terminal';
}

const TERMINAL_TARGETS = new Set(['terminal', 'project-terminal']);
const FOLDER_TARGETS = { root: 'the www folder', project: 'the project folder' };

// A failed open in words: a program that could not be started becomes what
// is missing and where to get it, with the raw message as the detail.
function showOpenFailure(target, message, extra) {
  const missing = /exec: "([^"]*)": (?:no such file or directory|executable file not found)/i.exec(message);
  if (TERMINAL_TARGETS.has(target)) {
    showToast(missing ? 'No terminal program is installed' : "Couldn't open a terminal", {
      error: true,
      detail: [missing ? 'Install Quilloven in Settings › Components, or a terminal the system knows as x-terminal-emulator.' : '', message],
      action: { label: 'Components', run: () => showPage('settings', { tab: 'components' }) },
    });
    return;
  }
  if (FOLDER_TARGETS[target]) {
    const folder = target === 'root' ? (lastStatus && lastStatus.wwwDir) || '' : '';
    showToast(`Couldn't open ${FOLDER_TARGETS[target]}${extra.name ? ` of ${extra.name}` : ''}`, {
      error: true,
      detail: [missing ? 'No program on this computer opens folders (xdg-open is missing).' : '', message, folder ? `The folder: ${folder}` : ''],
      action: folder ? { label: 'Copy path', run: async () => showToast((await copyText(folder)) ? 'Path copied' : `Couldn't copy ${folder}`, { icon: 'copy' }) } : undefined,
    });
    return;
  }
  showToast(message, { error: true });
}

async function openTarget(target, extra = {}) {
  const query = new URLSearchParams({ target, ...extra });
  let message = '';
  try {
    const answer = await send('POST', `/api/open?${query}`);
    message = (answer && answer.error) || '';
  } catch (error) {
    message = errorText(error);
  }
  if (message) showOpenFailure(target, message, extra);
  return !message;
}

function needsComponent(message) {
  showToast(message, { error: true, icon: 'package', action: { label: 'Components', run: () => showPage('settings', { tab: 'components' }) } });
}

function openPhpMyAdmin() {
  if (lastDeps && !lastDeps.phpMyAdmin) return needsComponent("phpMyAdmin isn't installed yet.");
  if (lastDeps && !(lastDeps.phpInstalled || []).length) return needsComponent('phpMyAdmin needs a PHP version installed.');
  return openTarget('phpmyadmin');
}

function openMailpit() {
  if (lastDeps && !lastDeps.mailpit) return needsComponent("Mailpit isn't installed yet.");
  if (settings.mailpitInline && typeof toggleMailpitPane === 'function') return toggleMailpitPane();
  return openTarget('mailpit');
}

function openProjectSite(name) {
  const project = ((lastStatus && lastStatus.projects) || []).find((item) => item.name === name);
  if (!project) return;
  rememberProject(name);
  openExternal(project.url);
}

function openProjectFolder(name) {
  rememberProject(name);
  return openTarget('project', { name });
}

function openProjectTerminal(name) {
  rememberProject(name);
  return openTarget('project-terminal', { name });
}

// ---- settings ----

async function loadSettings() {
  try {
    const answer = await getJSON('/api/settings');
    if (answer && typeof answer === 'object' && !answer.error) settings = { ...SETTINGS_DEFAULTS, ...answer };
  } catch (_) {
    // keep the seed
  }
  emit('settings', settings);
  return settings;
}

async function saveSettings(patch) {
  const previous = settings;
  settings = { ...settings, ...patch };
  emit('settings', settings);
  try {
    const answer = await send('PUT', '/api/settings', settings);
    if (!answer || answer.error) throw new Error((answer && answer.error) || 'no answer');
    settings = { ...SETTINGS_DEFAULTS, ...answer };
    emit('settings', settings);
    return true;
  } catch (error) {
    settings = previous;
    emit('settings', settings);
    showToast(`Couldn't save the setting: ${errorText(error)}`, { error: true });
    return false;
  }
}

// ---- browser storage (lost without complaint when unavailable) ----

function storageRead(key, fallback) {
  try {
    const text = localStorage.getItem(key);
    return text === null ? fallback : JSON.parse(text);
  } catch (_) {
    return fallback;
  }
}

function storageWrite(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch (_) {
    // no memory then
  }
}

function recentProjects() {
  const names = storageRead('tamberlode.recentProjects', []);
  return Array.isArray(names) ? names.filter((name) => typeof name === 'string') : [];
}

function rememberProject(name) {
  const names = [name, ...recentProjects().filter((other) => other !== name)].slice(0, 20);
  storageWrite('tamberlode.recentProjects', names);
  emit('recent');
}

// ---- clicks on data-act and data-go ----

document.addEventListener('click', (event) => {
  const act = event.target.closest('[data-act]');
  if (act && ACTIONS[act.dataset.act]) {
    event.preventDefault();
    ACTIONS[act.dataset.act]();
    return;
  }
  const go = event.target.closest('[data-go]');
  if (go) {
    event.preventDefault();
    const params = {};
    if (go.dataset.tab) params.tab = go.dataset.tab;
    showPage(go.dataset.go, params);
  }
});

// Files dropped anywhere but a drop zone are ignored rather than opened.
for (const type of ['dragover', 'drop']) {
  window.addEventListener(type, (event) => {
    if (!event.defaultPrevented) event.preventDefault();
  });
}

// ---- boot ----

document.addEventListener('DOMContentLoaded', () => {
  performance.mark('tamberlode-dom');
  hydrateIcons();
  showPage('overview');
  refreshStatus();
  send('POST', '/api/detect?hosts=1')
    .then((answer) => {
      const added = (answer && answer.added) || [];
      if (added.length) {
        showToast(`Added new ${plural(added.length, 'project')}: ${added.join(', ')}`);
        refreshStatus();
      }
    })
    .catch(() => {});
  Promise.all([loadSettings(), loadDeps()]).then(() => {
    performance.mark('tamberlode-ready');
    document.documentElement.dataset.ready = '1';
    emit('ready');
  });
  schedulePoll();
  onShellEvent('mcp:activity', (text) => {
    showToast(`AI agent: ${text}`, { icon: 'bot' });
    refreshStatus();
  });
});

// Puts text on the clipboard; resolves false when neither way works.
async function copyText(text) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (_) {
    // try the older way
  }
  const area = el('textarea', { class: 'offscreen', readonly: true });
  area.value = text;
  document.body.append(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch (_) {
    copied = false;
  }
  area.remove();
  return copied;
}
