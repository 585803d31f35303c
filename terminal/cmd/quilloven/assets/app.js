// The terminal page: the tab bar, every tab's tree of split panes with one
// xterm.js terminal per pane joined to its shell over a WebSocket, the saved
// session, the settings screen, the find bar and the keyboard shortcuts.
//
// Text that comes from outside the page (titles, folders, profile and task
// names, error messages, add-on descriptions) is always set as text, never as
// markup.
import { Terminal } from './vendor/xterm/xterm.mjs';
import { FitAddon } from './vendor/addon-fit/addon-fit.mjs';
import { SearchAddon } from './vendor/addon-search/addon-search.mjs';
import { Unicode11Addon } from './vendor/addon-unicode11/addon-unicode11.mjs';
import { WebLinksAddon } from './vendor/addon-web-links/addon-web-links.mjs';
import { WebglAddon } from './vendor/addon-webgl/addon-webgl.mjs';

const isMac = (navigator.platform || '').startsWith('Mac');
const encoder = new TextEncoder();
const $ = (id) => document.getElementById(id);

// ---- page-wide state ----

const page = {
  token: '',
  settings: {},
  profiles: [],
  tasks: [],
  schemes: [],
  theme: {},
  termTheme: {},
  fontSize: 14,
  saveSession: false,
  opacity: null,         // taken once, from the first settings seen
  backgroundImage: false,
  tabs: [],              // in tab-strip order
  active: null,
  saveTimer: 0,
};

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// ---- server and window ----

function withToken(path) {
  return path + (path.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(page.token);
}

async function api(method, path, body) {
  const init = {
    method,
    headers: { 'X-Quilloven-Token': page.token, 'Content-Type': 'application/json' },
  };
  if (body !== undefined) init.body = JSON.stringify(body);
  const reply = await fetch(withToken(path), init);
  const text = await reply.text();
  if (!reply.ok) throw new Error(text.trim() || `${reply.status} ${reply.statusText}`);
  if (!text || !(reply.headers.get('Content-Type') || '').startsWith('application/json')) return null;
  return JSON.parse(text);
}

// Messages to the native window. In a plain browser, without the window's
// bridge, the page does what it can itself: the browser's clipboard and a new
// browser tab for links.
function host(message) {
  const bridge = window.chrome && window.chrome.webview;
  if (bridge && typeof bridge.postMessage === 'function') {
    bridge.postMessage(JSON.stringify(message));
    return;
  }
  switch (message.t) {
    case 'copy':
      if (navigator.clipboard) navigator.clipboard.writeText(message.text).catch(() => {});
      break;
    case 'paste':
      if (navigator.clipboard) {
        navigator.clipboard.readText().then((text) => pasteInto(message.tab, text), () => {});
      }
      break;
    case 'open':
      if (/^https?:\/\//i.test(message.url)) window.open(message.url, '_blank', 'noopener');
      break;
    case 'close':
      window.close();
      break;
    default:
      break;
  }
}

// ---- colours ----

function parseColor(text) {
  let hex = String(text || '').replace(/^#/, '');
  if (hex.length === 3) hex = hex.split('').map((digit) => digit + digit).join('');
  const channel = (at) => {
    const value = parseInt(hex.slice(at, at + 2), 16);
    return Number.isNaN(value) ? 0 : value;
  };
  return [channel(0), channel(2), channel(4)];
}

function mix(a, b, amount) {
  const from = parseColor(a);
  const to = parseColor(b);
  return '#' + from.map((value, i) => {
    const mixed = Math.round(value + (to[i] - value) * amount);
    return Math.max(0, Math.min(255, mixed)).toString(16).padStart(2, '0');
  }).join('');
}

function isLight(color) {
  const [r, g, b] = parseColor(color);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b > 140;
}

function translucent() {
  return page.opacity !== null && page.opacity < 1;
}

function withAlpha(color) {
  if (!translucent() || !/^#[0-9a-fA-F]{6}$/.test(color)) return color;
  return color + Math.round(page.opacity * 255).toString(16).padStart(2, '0');
}

function applyChrome() {
  const theme = page.theme;
  const background = theme.background || '#272822';
  const foreground = theme.foreground || '#f8f8f2';
  const light = isLight(background);
  const bar = mix(background, '#000000', light ? 0.07 : 0.25);
  const style = document.documentElement.style;
  style.setProperty('--page', background);
  style.setProperty('--text', foreground);
  style.setProperty('--bar', bar);
  style.setProperty('--muted', mix(foreground, background, 0.45));
  style.setProperty('--accent', theme.green || '#a6e22e');
  style.setProperty('--error', theme.red || '#f92672');
  style.setProperty('--page-bg', withAlpha(background));
  style.setProperty('--bar-bg', withAlpha(bar));
  style.colorScheme = light ? 'light' : 'dark';
}

function applyTranslucency() {
  document.documentElement.classList.toggle('translucent', translucent());
}

function applyTheme(theme) {
  page.theme = { ...(theme || {}) };
  page.termTheme = { ...page.theme, overviewRulerBorder: '#00000000' };
  if (page.backgroundImage || translucent()) page.termTheme.background = '#00000000';
  const transparent = page.termTheme.background !== page.theme.background;
  applyChrome();
  applyTranslucency();
  for (const pane of allPanes()) {
    pane.term.options.allowTransparency = transparent;
    pane.term.options.theme = page.termTheme;
  }
}

// ---- fonts ----

const fonts = { list: null, faces: [] };

function loadFontList() {
  if (!fonts.list) {
    fonts.list = api('GET', '/api/fonts').then((list) => {
      for (const face of Array.isArray(list) ? list : []) {
        try {
          const url = face.file ? '/fonts/' + encodeURIComponent(face.file) : String(face.url || '');
          const font = new FontFace(String(face.family), `url(${JSON.stringify(url)})`,
                                    { weight: String(face.weight || '400'), style: String(face.style || 'normal') });
          document.fonts.add(font);
          fonts.faces.push({ family: String(face.family).toLowerCase(), font });
        } catch {
          // A face the browser refuses is skipped.
        }
      }
    }, () => {});
  }
  return fonts.list;
}

function forgetFonts() {
  for (const face of fonts.faces) document.fonts.delete(face.font);
  fonts.faces = [];
  fonts.list = null;
}

async function waitForFonts(familyList) {
  await loadFontList();
  const wanted = String(familyList || '').split(',')
    .map((family) => family.trim().replace(/^(["'])(.*)\1$/, '$2').toLowerCase())
    .filter(Boolean);
  const loads = fonts.faces.filter((face) => wanted.includes(face.family))
    .map((face) => face.font.load().catch(() => {}));
  if (loads.length === 0) return;
  await Promise.race([Promise.all(loads), new Promise((resolve) => setTimeout(resolve, 3000))]);
}

function setFontSize(size) {
  page.fontSize = Math.max(6, Math.min(48, Math.round(size)));
  for (const pane of allPanes()) {
    pane.term.options.fontSize = page.fontSize;
  }
  fitAll();
}

// ---- state document ----

function settingFontSize() {
  const size = Number(page.settings.fontSize);
  return size ? size : 14;
}

function applyState(state) {
  page.settings = state.settings || {};
  page.profiles = Array.isArray(state.profiles) ? state.profiles : [];
  page.tasks = Array.isArray(state.tasks) ? state.tasks : [];
  page.schemes = Array.isArray(state.schemes) ? state.schemes : [];
  page.fontSize = settingFontSize();
  page.saveSession = Boolean(state.saveSession);
  if (page.opacity === null) {
    const opacity = Number(page.settings.opacity);
    page.opacity = Number.isFinite(opacity) && page.settings.opacity !== undefined && page.settings.opacity !== null
      ? opacity : 1;
  }
  page.backgroundImage = state.backgroundImage === true;
  document.documentElement.classList.toggle('has-background', page.backgroundImage);
  const background = $('background');
  if (page.backgroundImage) {
    background.style.backgroundImage = `url("${withToken('/api/background?v=' + Date.now())}")`;
    const opacity = page.settings.backgroundImageOpacity;
    background.style.opacity = String(opacity === undefined || opacity === null ? 0.15 : opacity);
  } else {
    background.style.backgroundImage = '';
  }
  applyTheme(state.theme);
  buildProfilesMenu();
  const settings = page.settings;
  waitForFonts(settings.fontFamily).then(() => {
    for (const pane of allPanes()) {
      const options = pane.term.options;
      options.fontFamily = settings.fontFamily || 'monospace';
      options.fontSize = page.fontSize;
      options.scrollback = Number(settings.scrollback) || 0;
      options.macOptionIsMeta = Boolean(settings.macOptionIsMeta);
    }
    fitAll();
  });
}

// ---- the profile and task menu ----

function buildProfilesMenu() {
  const menu = $('profiles-menu');
  menu.replaceChildren();
  const defaultName = String(page.settings.defaultProfile || '').toLowerCase();
  for (const name of page.profiles) {
    const item = element('div', 'item');
    item.append(element('span', 'label', name));
    if (String(name).toLowerCase() === defaultName) item.append(element('span', 'hint', 'default'));
    item.title = 'Shift+click to run as administrator';
    item.addEventListener('click', (event) => {
      closeMenu();
      newTab(name, '', event.shiftKey);
    });
    menu.append(item);
  }
  if (page.tasks.length > 0) {
    menu.append(element('div', 'separator'));
    for (const name of page.tasks) {
      const item = element('div', 'item');
      item.append(element('span', 'label', name), element('span', 'hint', 'task'));
      item.addEventListener('click', () => {
        closeMenu();
        api('POST', '/api/task', { name }).then(() => drain()).catch(() => {});
      });
      menu.append(item);
    }
  }
  menu.append(element('div', 'separator'), element('div', 'note', 'Shift+click: run as administrator'));
}

function closeMenu() {
  $('profiles-menu').hidden = true;
}

function toggleMenu() {
  const menu = $('profiles-menu');
  if (!menu.hidden) {
    closeMenu();
    return;
  }
  const button = $('profiles-button').getBoundingClientRect();
  menu.style.left = Math.max(0, Math.min(button.left, window.innerWidth - 220)) + 'px';
  menu.hidden = false;
}

// ---- tabs ----

function allPanes() {
  return page.tabs.flatMap((tab) => panesOf(tab.root));
}

function panesOf(node) {
  if (!node) return [];
  return node.kind === 'split' ? [...panesOf(node.a), ...panesOf(node.b)] : [node];
}

function firstPane(node) {
  return node.kind === 'split' ? firstPane(node.a) : node;
}

function tabTitle(tab) {
  if (tab.fixedTitle) return tab.fixedTitle;
  if (tab.focused && tab.focused.title) return tab.focused.title;
  return 'shell';
}

function updateTitles(tab) {
  if (!tab.renaming) {
    const title = tabTitle(tab);
    tab.titleEl.textContent = title;
    tab.titleEl.title = 'Double-click to rename';
    tab.strip.title = title;
  }
  tab.strip.classList.toggle('elevated', tab.elevated);
  if (tab === page.active) {
    const title = tabTitle(tab) + ' - Quilloven';
    if (document.title !== title) {
      document.title = title;
      host({ t: 'title', title });
    }
  }
}

// Something other than a terminal holds the keyboard: a rename box, the find
// bar, the settings screen or the dialog.
function keyboardTaken() {
  const focused = document.activeElement;
  if (!$('settings').hidden || !$('dialog').hidden) return true;
  if (!focused || focused === document.body) return false;
  if (focused.closest('#search') || focused.classList.contains('rename')) return true;
  return false;
}

function focusActiveTerminal() {
  const tab = page.active;
  if (tab && tab.focused && tab.focused.term) tab.focused.term.focus();
}

function openTab(description) {
  const tab = {
    strip: element('div', 'tab'),
    titleEl: element('span', 'tab-title'),
    closeEl: element('button', 'tab-close', '\u00D7'),
    content: element('div', 'tab-content'),
    root: null,
    focused: null,
    fixedTitle: description.fixed ? String(description.title || '') : '',
    elevated: false,
    renaming: false,
  };
  tab.closeEl.title = 'Close tab';
  tab.strip.draggable = true;
  tab.strip.append(tab.titleEl, tab.closeEl);
  $('tabs').append(tab.strip);
  $('panes').append(tab.content);
  page.tabs.push(tab);

  const root = description.root || {
    id: description.id, title: description.title, elevated: description.elevated,
  };
  tab.root = buildTree(tab, root, null);
  tab.content.append(tab.root.el);
  const panes = panesOf(tab.root);
  tab.content.classList.toggle('multi', panes.length > 1);
  tab.elevated = panes.some((pane) => pane.elevated);
  for (const pane of panes) startPane(pane);
  focusPane(panes.find((pane) => pane.markedFocused) || panes[0], false);

  wireTab(tab);
  activateTab(tab);
  saveSoon();
  return tab;
}

function wireTab(tab) {
  tab.strip.addEventListener('mousedown', (event) => {
    if (event.button === 1) {
      event.preventDefault();
      closeTab(tab);
      return;
    }
    if (event.button !== 0 || event.target === tab.closeEl || event.target.classList.contains('rename')) return;
    activateTab(tab);
    window.addEventListener('mouseup', () => {
      if (!keyboardTaken()) focusActiveTerminal();
    }, { once: true });
  });
  tab.strip.addEventListener('auxclick', (event) => event.preventDefault());
  tab.closeEl.addEventListener('click', () => closeTab(tab));
  tab.titleEl.addEventListener('dblclick', () => renameTab(tab));

  tab.strip.addEventListener('dragstart', (event) => {
    if (tab.renaming) {
      event.preventDefault();
      return;
    }
    page.dragging = tab;
    tab.strip.classList.add('dragging');
    event.dataTransfer.effectAllowed = 'move';
    event.dataTransfer.setData('text/plain', '');
  });
  tab.strip.addEventListener('dragover', (event) => {
    const dragged = page.dragging;
    if (!dragged || dragged === tab) return;
    event.preventDefault();
    const box = tab.strip.getBoundingClientRect();
    if (event.clientX < box.left + box.width / 2) {
      tab.strip.before(dragged.strip);
    } else {
      tab.strip.after(dragged.strip);
    }
  });
  tab.strip.addEventListener('drop', (event) => event.preventDefault());
  tab.strip.addEventListener('dragend', () => {
    tab.strip.classList.remove('dragging');
    page.dragging = null;
    const order = [...$('tabs').children];
    page.tabs.sort((a, b) => order.indexOf(a.strip) - order.indexOf(b.strip));
    saveSoon();
  });
}

function renameTab(tab) {
  if (tab.renaming) return;
  tab.renaming = true;
  const box = element('input', 'rename');
  box.type = 'text';
  box.value = tabTitle(tab);
  tab.titleEl.replaceWith(box);
  box.focus();
  box.select();
  let finished = false;
  const finish = (commit) => {
    if (finished) return;
    finished = true;
    if (commit) tab.fixedTitle = box.value.trim() ? box.value : '';
    tab.renaming = false;
    box.replaceWith(tab.titleEl);
    updateTitles(tab);
    if (commit) saveSoon();
    if (tab === page.active) focusActiveTerminal();
  };
  box.addEventListener('keydown', (event) => {
    event.stopPropagation();
    if (event.key === 'Enter') finish(true);
    if (event.key === 'Escape') finish(false);
  });
  box.addEventListener('blur', () => finish(true));
  box.addEventListener('mousedown', (event) => event.stopPropagation());
}

function activateTab(tab) {
  if (!tab) return;
  page.active = tab;
  for (const other of page.tabs) {
    const active = other === tab;
    other.strip.classList.toggle('active', active);
    other.content.classList.toggle('active', active);
  }
  for (const pane of panesOf(tab.root)) fitPane(pane);
  if (tab.focused && tab.focused.term && !keyboardTaken()) tab.focused.term.focus();
  tab.strip.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  updateTitles(tab);
  if (!$('search').hidden) runSearch('incremental');
  saveSoon();
}

async function closeTab(tab) {
  const index = page.tabs.indexOf(tab);
  if (index < 0) return;
  for (const pane of panesOf(tab.root)) endPane(pane);
  page.tabs.splice(index, 1);
  tab.strip.remove();
  tab.content.remove();
  if (page.tabs.length === 0) {
    page.active = null;
    clearTimeout(page.saveTimer);
    await saveSession();
    host({ t: 'close' });
    return;
  }
  if (page.active === tab) activateTab(page.tabs[Math.min(index, page.tabs.length - 1)]);
  saveSoon();
}

function cycleTab(step) {
  if (page.tabs.length < 2) return;
  const index = page.tabs.indexOf(page.active);
  activateTab(page.tabs[(index + step + page.tabs.length) % page.tabs.length]);
}

function activateTabNumber(number) {
  if (number === 9) {
    activateTab(page.tabs[page.tabs.length - 1]);
  } else if (number <= page.tabs.length) {
    activateTab(page.tabs[number - 1]);
  }
}

// A new pane from the page: the server registers it and answers its id.
async function requestTab(profile, dir, elevated) {
  try {
    return await api('POST', '/api/tabs', { profile: profile || '', dir: dir || '', elevated: Boolean(elevated) });
  } catch (error) {
    if (!dir) throw error;
    return api('POST', '/api/tabs', { profile: profile || '', dir: '', elevated: Boolean(elevated) });
  }
}

async function newTab(profile, dir, elevated) {
  try {
    const info = await requestTab(profile, dir, elevated);
    openTab(info);
  } catch {
    // The server refused; nothing opens.
  }
}

function duplicateTab(pane) {
  newTab(pane.profile, pane.cwd, pane.elevated);
}

async function drain() {
  const pending = await api('GET', '/api/pending');
  let active = null;
  for (const description of Array.isArray(pending) ? pending : []) {
    const tab = openTab(description);
    if (description.active) active = tab;
  }
  if (active) activateTab(active);
}

// ---- the pane tree ----

function buildTree(tab, description, parent) {
  if (Array.isArray(description.panes) && description.panes.length === 2) {
    let ratio = Number(description.ratio);
    if (!(ratio > 0 && ratio < 1)) ratio = 0.5;
    const split = makeSplit(tab, description.split === 'right' ? 'right' : 'down', ratio, parent);
    split.a = buildTree(tab, description.panes[0], split);
    split.b = buildTree(tab, description.panes[1], split);
    split.el.append(split.a.el, split.divider, split.b.el);
    applyRatio(split);
    return split;
  }
  const pane = makePane(tab, description, parent);
  pane.markedFocused = Boolean(description.focused);
  return pane;
}

function makePane(tab, description, parent) {
  const el = element('div', 'pane');
  el.dataset.id = String(description.id || '');
  return {
    kind: 'pane',
    id: String(description.id || ''),
    tab,
    parent,
    el,
    title: prettyTitle(String(description.title || '')),
    cwd: '',
    profile: '',
    command: '',
    elevated: Boolean(description.elevated),
    done: false,
    failed: false,
    closed: false,
    term: null,
    fit: null,
    search: null,
    socket: null,
    searchResults: null,
  };
}

function makeSplit(tab, direction, ratio, parent) {
  const split = {
    kind: 'split', tab, parent, direction, ratio, a: null, b: null,
    el: element('div', 'split ' + direction),
    divider: element('div', 'divider'),
  };
  wireDivider(split);
  return split;
}

function applyRatio(split) {
  const share = `calc(${(split.ratio * 100).toFixed(3)}% - 2px)`;
  split.a.el.style.flex = `0 0 ${share}`;
  split.b.el.style.flex = '1 1 0';
}

function wireDivider(split) {
  const divider = split.divider;
  divider.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    divider.setPointerCapture(event.pointerId);
    const move = (moved) => {
      const box = split.el.getBoundingClientRect();
      const ratio = split.direction === 'right'
        ? (moved.clientX - box.left) / box.width
        : (moved.clientY - box.top) / box.height;
      if (!Number.isFinite(ratio)) return;
      split.ratio = Math.max(0.1, Math.min(0.9, ratio));
      applyRatio(split);
    };
    const release = () => {
      divider.removeEventListener('pointermove', move);
      divider.removeEventListener('pointerup', release);
      divider.removeEventListener('pointercancel', release);
      if (split.tab.focused && split.tab === page.active) split.tab.focused.term.focus();
      saveSoon();
    };
    divider.addEventListener('pointermove', move);
    divider.addEventListener('pointerup', release);
    divider.addEventListener('pointercancel', release);
  });
}

function replaceNode(tab, old, replacement) {
  const parent = old.parent;
  replacement.parent = parent;
  if (!parent) {
    tab.root = replacement;
  } else if (parent.a === old) {
    parent.a = replacement;
  } else {
    parent.b = replacement;
  }
  old.el.replaceWith(replacement.el);
  if (parent) applyRatio(parent);
  else replacement.el.style.flex = '';
}

function focusPane(pane, takeKeyboard) {
  if (!pane || pane.closed) return;
  const tab = pane.tab;
  const changed = tab.focused !== pane;
  tab.focused = pane;
  for (const other of panesOf(tab.root)) other.el.classList.toggle('focused', other === pane);
  if (takeKeyboard && tab === page.active && pane.term) pane.term.focus();
  updateTitles(tab);
  if (changed) {
    if (tab === page.active && !$('search').hidden) runSearch('incremental');
    saveSoon();
  }
}

async function split(pane, direction) {
  const tab = pane.tab;
  let info;
  try {
    info = await requestTab(pane.profile, pane.cwd, pane.elevated);
  } catch {
    return;
  }
  if (!page.tabs.includes(tab) || pane.closed) return;
  const node = makeSplit(tab, direction, 0.5, null);
  const added = makePane(tab, info, node);
  replaceNode(tab, pane, node);
  pane.parent = node;
  node.a = pane;
  node.b = added;
  node.el.append(pane.el, node.divider, added.el);
  applyRatio(node);
  tab.content.classList.add('multi');
  if (added.elevated) tab.elevated = true;
  startPane(added);
  focusPane(added, true);
  fitAll();
  saveSoon();
}

function splitAuto(pane) {
  const box = pane.el.getBoundingClientRect();
  split(pane, box.width > box.height ? 'right' : 'down');
}

function endPane(pane) {
  if (pane.closed) return;
  pane.closed = true;
  pane.done = true;
  if (pane.resizeObserver) pane.resizeObserver.disconnect();
  if (pane.socket) {
    try {
      pane.socket.close();
    } catch {
      // Already closed.
    }
  }
  if (pane.term) pane.term.dispose();
}

function closePane(pane) {
  if (pane.closed) return;
  const tab = pane.tab;
  if (!pane.parent) {
    closeTab(tab);
    return;
  }
  const parent = pane.parent;
  const sibling = parent.a === pane ? parent.b : parent.a;
  endPane(pane);
  replaceNode(tab, parent, sibling);
  if (tab.focused === pane) focusPane(firstPane(sibling), tab === page.active);
  tab.content.classList.toggle('multi', panesOf(tab.root).length > 1);
  fitAll();
  saveSoon();
}

// The nearest pane of the same tab in that direction whose span across the
// direction overlaps this one's (2 pixels of overlap allowed at the edge).
function moveFocus(pane, direction) {
  const from = pane.el.getBoundingClientRect();
  let best = null;
  let bestDistance = Infinity;
  for (const other of panesOf(pane.tab.root)) {
    if (other === pane) continue;
    const box = other.el.getBoundingClientRect();
    const horizontal = direction === 'left' || direction === 'right';
    const overlaps = horizontal
      ? box.top < from.bottom && box.bottom > from.top
      : box.left < from.right && box.right > from.left;
    if (!overlaps) continue;
    let distance = null;
    if (direction === 'left' && box.right <= from.left + 2) distance = from.left - box.right;
    if (direction === 'right' && box.left >= from.right - 2) distance = box.left - from.right;
    if (direction === 'up' && box.bottom <= from.top + 2) distance = from.top - box.bottom;
    if (direction === 'down' && box.top >= from.bottom - 2) distance = box.top - from.bottom;
    if (distance === null) continue;
    if (distance < bestDistance) {
      best = other;
      bestDistance = distance;
    }
  }
  if (best) focusPane(best, true);
  return best !== null;
}

// ---- panes ----

function prettyTitle(title) {
  const program = /^\s*(?:"([^"]*\.exe)"|([^\s"]*\.exe))(?=\s|$)(.*)$/is.exec(title);
  if (!program) return title.trim();
  const path = program[1] !== undefined ? program[1] : program[2];
  const base = path.split(/[\\/]/).pop().replace(/\.exe$/i, '');
  return (base + program[3]).replace(/\s+/g, ' ').trim();
}

function fitPane(pane) {
  if (pane.closed || !pane.term) return;
  if (pane.el.clientWidth > 0 && pane.el.clientHeight > 0) {
    try {
      pane.fit.fit();
    } catch {
      // Not measurable yet.
    }
  }
}

function fitAll() {
  for (const pane of allPanes()) fitPane(pane);
}

function terminalOptions() {
  const settings = page.settings;
  return {
    fontFamily: settings.fontFamily || 'monospace',
    fontSize: page.fontSize,
    scrollback: Number(settings.scrollback) || 0,
    theme: page.termTheme,
    allowTransparency: page.termTheme.background !== page.theme.background,
    cursorBlink: true,
    drawBoldTextInBrightColors: false,
    allowProposedApi: true,
    macOptionIsMeta: Boolean(settings.macOptionIsMeta),
    macOptionClickForcesSelection: true,
    overviewRuler: { width: 10 },
  };
}

function startPane(pane) {
  const term = new Terminal(terminalOptions());
  pane.term = term;
  pane.fit = new FitAddon();
  pane.search = new SearchAddon();
  term.loadAddon(pane.fit);
  term.loadAddon(pane.search);
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  term.loadAddon(new WebLinksAddon((event, url) => {
    if (isMac ? event.metaKey : event.ctrlKey) host({ t: 'open', url });
  }));
  term.open(pane.el);
  try {
    const webgl = new WebglAddon();
    webgl.onContextLoss(() => webgl.dispose());
    term.loadAddon(webgl);
  } catch {
    // The default renderer stays.
  }
  term.parser.registerOscHandler(9, (data) => {
    if (!data.startsWith('9;')) return false;
    let dir = data.slice(2).trim();
    if (dir.length >= 2 && dir.startsWith('"') && dir.endsWith('"')) dir = dir.slice(1, -1);
    if (dir && dir !== pane.cwd) {
      pane.cwd = dir;
      saveSoon();
    }
    return true;
  });
  term.onTitleChange((title) => {
    pane.title = prettyTitle(title);
    updateTitles(pane.tab);
    saveSoon();
  });
  term.onResize(({ cols, rows }) => sendControl(pane, { t: 'resize', cols, rows }));
  term.textarea.addEventListener('focus', () => {
    if (pane.tab.focused !== pane) focusPane(pane, false);
  });
  pane.search.onDidChangeResults((results) => {
    pane.searchResults = results;
    if (pane === activePane()) showSearchCount(results);
  });
  pane.resizeObserver = new ResizeObserver(() => fitPane(pane));
  pane.resizeObserver.observe(pane.el);
  fitPane(pane);
  wireInput(pane);
  connect(pane);
}

function sendControl(pane, message) {
  const socket = pane.socket;
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

function sendBytes(pane, bytes) {
  if (pane.done) {
    closePane(pane);
    return;
  }
  const socket = pane.socket;
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(bytes);
}

function sendText(pane, text) {
  sendBytes(pane, encoder.encode(text));
}

function connect(pane) {
  const term = pane.term;
  const query = new URLSearchParams({
    token: page.token, id: pane.id, cols: String(term.cols), rows: String(term.rows),
  });
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const socket = new WebSocket(`${scheme}//${location.host}/ws?${query}`);
  socket.binaryType = 'arraybuffer';
  pane.socket = socket;
  socket.addEventListener('open', () => {
    if (pane.closed) return;
    socket.send(JSON.stringify({ t: 'resize', cols: pane.term.cols, rows: pane.term.rows }));
  });
  socket.addEventListener('message', (event) => {
    if (pane.closed) return;
    if (typeof event.data !== 'string') {
      pane.term.write(new Uint8Array(event.data));
      return;
    }
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    handleControl(pane, message);
  });
  socket.addEventListener('close', () => {
    pane.done = true;
  });
}

function handleControl(pane, message) {
  const term = pane.term;
  switch (message.t) {
    case 'started':
      pane.profile = String(message.profile || '');
      pane.command = String(message.command || '');
      if (!pane.cwd && message.dir) pane.cwd = String(message.dir);
      if (message.elevated) {
        pane.elevated = true;
        pane.tab.elevated = true;
        updateTitles(pane.tab);
      }
      saveSoon();
      break;
    case 'elevating':
      term.write('\x1b[90mWaiting for administrator approval (UAC)...\x1b[0m\r\n');
      break;
    case 'error':
      pane.failed = true;
      term.write('\r\n\x1b[1;31m' + String(message.msg || '').replace(/\n/g, '\r\n') + '\x1b[0m\r\n');
      break;
    case 'exit':
      pane.done = true;
      if (!pane.failed && !message.hold) {
        closePane(pane);
      } else {
        term.write(`\r\n\x1b[90m[process exited with code ${Number(message.code) || 0}, press any key to close]\x1b[0m`);
      }
      break;
    default:
      break;
  }
}

// ---- clipboard and paste ----

function copySelection(pane) {
  const text = pane.term.getSelection();
  if (text) host({ t: 'copy', text });
  return Boolean(text);
}

function requestPaste(pane) {
  host({ t: 'paste', tab: pane.id });
}

function countLines(text) {
  let body = text.replace(/\r\n/g, '\n');
  if (/[\r\n]$/.test(body)) body = body.slice(0, -1);
  return body.split(/[\r\n]/).length;
}

// Control characters a paste may not carry, as terminals drop them from a
// bracketed paste: an ESC in the text could end the program's bracketed paste
// early (ESC [ 201 ~) and let the rest run at once, unseen in the preview.
// TAB, CR and LF stay.
const pasteControls = /[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]/g;

async function pasteInto(id, text) {
  const pane = allPanes().find((candidate) => candidate.id === String(id));
  if (!pane || typeof text !== 'string' || text === '') return;
  let data = text.replace(pasteControls, '');
  if (page.settings.trimPaste) {
    const trimmed = data.replace(/\s+$/, '');
    if (!/[\r\n]/.test(trimmed)) data = trimmed;
  }
  if (page.settings.warnMultilinePaste && /[\r\n]/.test(data)) {
    const lines = countLines(data);
    const preview = data.length > 4000 ? data.slice(0, 4000) + '\n\u2026' : data;
    const accepted = await confirmDialog(`Paste ${lines} line${lines === 1 ? '' : 's'}? Each line may run as a command.`,
                                         preview);
    if (!pane.closed) pane.term.focus();
    if (!accepted) return;
  }
  if (!pane.closed && data) pane.term.paste(data);
}

const dialog = { resolve: null };

function confirmDialog(message, preview) {
  if (dialog.resolve) dialog.resolve(false);
  $('dialog-message').textContent = message;
  $('dialog-preview').textContent = preview;
  $('dialog').hidden = false;
  $('dialog-ok').focus();
  return new Promise((resolve) => {
    dialog.resolve = resolve;
  });
}

function finishDialog(accepted) {
  if (!dialog.resolve) return;
  const resolve = dialog.resolve;
  dialog.resolve = null;
  $('dialog').hidden = true;
  resolve(accepted);
}

function wireDialog() {
  $('dialog-ok').addEventListener('click', () => finishDialog(true));
  $('dialog-cancel').addEventListener('click', () => finishDialog(false));
  // Enter and Escape belong to the dialog before any other key handling.
  window.addEventListener('keydown', (event) => {
    if ($('dialog').hidden) return;
    if (event.key === 'Enter' || event.key === 'Escape') {
      event.preventDefault();
      event.stopImmediatePropagation();
      finishDialog(event.key === 'Enter');
    }
  }, true);
}

// ---- session ----

function describeNode(node, tab, several) {
  if (node.kind === 'split') {
    return {
      split: node.direction,
      ratio: Math.round(node.ratio * 1000) / 1000,
      panes: [describeNode(node.a, tab, several), describeNode(node.b, tab, several)],
    };
  }
  const leaf = {};
  if (node.profile) leaf.profile = node.profile;
  if (node.cwd) leaf.dir = node.cwd;
  if (node.command) leaf.command = node.command;
  if (several && tab.focused === node) leaf.focused = true;
  return leaf;
}

function describeSession() {
  return {
    active: Math.max(0, page.tabs.indexOf(page.active)),
    tabs: page.tabs.map((tab) => {
      const entry = {};
      if (tab.fixedTitle) entry.title = tab.fixedTitle;
      return Object.assign(entry, describeNode(tab.root, tab, panesOf(tab.root).length > 1));
    }),
  };
}

function saveSoon() {
  if (!page.saveSession) return;
  clearTimeout(page.saveTimer);
  page.saveTimer = setTimeout(saveSession, 500);
}

// One save at a time, each describing the tabs when it is sent: a slow
// earlier request can never land after a later one and bring back tabs that
// were closed since.
async function saveSession() {
  if (!page.saveSession) return;
  const earlier = page.saving;
  const save = (async () => {
    await earlier;
    try {
      await api('POST', '/api/session', describeSession());
    } catch {
      // The next change tries again.
    }
  })();
  page.saving = save;
  await save;
}

// ---- settings screen ----

const settingsFields = [
  { key: 'defaultProfile', label: 'Default profile', input: 'choice', options: () => page.profiles, applies: 'tabs' },
  { key: 'fontFamily', label: 'Font', input: 'text', applies: 'live' },
  { key: 'fontSize', label: 'Font size', input: 'number', min: 6, max: 48, step: 1, applies: 'live' },
  { key: 'colorScheme', label: 'Color scheme', input: 'choice', options: () => page.schemes, applies: 'live', preview: true },
  { key: 'scrollback', label: 'Scrollback lines', input: 'number', min: 0, max: 1000000, step: 1000, applies: 'live' },
  { key: 'copyOnSelect', label: 'Copy selected text', input: 'check', applies: 'live' },
  { key: 'trimPaste', label: 'Don\'t run single lines on paste', input: 'check', applies: 'live' },
  { key: 'warnMultilinePaste', label: 'Ask before pasting several lines', input: 'check', applies: 'live' },
  { key: 'promptSymbol', label: 'Prompt symbol', input: 'text', applies: 'tabs' },
  { key: 'macOptionIsMeta', label: 'Use Option as Meta', input: 'check', applies: 'live' },
  { key: 'backgroundImage', label: 'Background image', input: 'text', placeholder: 'path, absolute or relative to config\\', applies: 'live' },
  { key: 'backgroundImageOpacity', label: 'Background image opacity', input: 'slider', min: 0, max: 1, step: 0.05, applies: 'live' },
  { key: 'restoreSession', label: 'Reopen tabs at start', input: 'check', applies: 'live' },
  { key: 'startupTask', label: 'Startup task', input: 'choice', options: () => ['', ...page.tasks], applies: 'start' },
  { key: 'utf8', label: 'UTF-8 in cmd and PowerShell', input: 'check', applies: 'tabs', windows: true },
  { key: 'clink', label: 'Use clink in cmd (add-on)', input: 'check', applies: 'tabs', windows: true },
];
const liveKeys = ['theme', 'profiles', 'tasks'];

function appliesLabel(applies) {
  if (applies === 'tabs') return 'new tabs';
  if (applies === 'start') return 'next start';
  return '';
}

const form = { loaded: {}, theme: null, previewed: false };

function shownFields() {
  return settingsFields.filter((field) => !field.windows);
}

function setStatus(text, isError) {
  const status = $('settings-status');
  status.textContent = text;
  status.classList.toggle('error', Boolean(isError));
}

async function openSettings() {
  closeMenu();
  let reply = null;
  try {
    reply = await api('GET', '/api/settings');
  } catch (error) {
    reply = { error: error.message };
  }
  form.loaded = (reply && reply.settings) || { ...page.settings };
  form.theme = page.theme;
  form.previewed = false;
  renderForm();
  renderAddons();
  if (reply && reply.error) {
    setStatus('config\\settings.json has an error, fix it in a text editor: ' + reply.error, true);
  } else {
    setStatus('');
  }
  $('settings').hidden = false;
  const first = $('settings-form').querySelector('input, select');
  if (first) first.focus();
}

function renderForm() {
  const container = $('settings-form');
  container.replaceChildren();
  for (const field of shownFields()) {
    const row = element('label', 'field');
    const label = element('span', 'label', field.label);
    const hint = appliesLabel(field.applies);
    if (hint) label.append(element('span', 'applies', hint));
    row.append(label, fieldInput(field, form.loaded[field.key]));
    container.append(row);
  }
}

function fieldInput(field, value) {
  let input;
  if (field.input === 'choice') {
    input = element('select');
    const options = [...field.options()];
    const current = value === undefined || value === null ? '' : String(value);
    if (!options.includes(current)) options.push(current);
    for (const option of options) {
      const item = element('option', '', option === '' ? '(none)' : option);
      item.value = option;
      input.append(item);
    }
    input.value = current;
    if (field.preview) {
      input.addEventListener('change', () => previewScheme(input.value));
    }
  } else if (field.input === 'check') {
    input = element('input');
    input.type = 'checkbox';
    input.checked = Boolean(value);
  } else if (field.input === 'slider') {
    const wrap = element('span', 'slider');
    input = element('input');
    input.type = 'range';
    input.min = String(field.min);
    input.max = String(field.max);
    input.step = String(field.step);
    input.value = value === undefined || value === null ? '' : String(value);
    const shown = element('span', 'value', input.value);
    input.addEventListener('input', () => {
      shown.textContent = input.value;
    });
    input.dataset.key = field.key;
    wrap.append(input, shown);
    return wrap;
  } else {
    input = element('input');
    input.type = field.input === 'number' ? 'number' : 'text';
    if (field.input === 'number') {
      input.min = String(field.min);
      input.max = String(field.max);
      input.step = String(field.step);
    }
    if (field.placeholder) input.placeholder = field.placeholder;
    input.spellcheck = false;
    input.value = value === undefined || value === null ? '' : String(value);
  }
  input.dataset.key = field.key;
  return input;
}

async function previewScheme(name) {
  try {
    const theme = await api('GET', '/api/theme?scheme=' + encodeURIComponent(name));
    if ($('settings').hidden) return;
    applyTheme(theme);
    form.previewed = true;
  } catch {
    // The colours stay.
  }
}

function readForm() {
  const values = {};
  for (const input of $('settings-form').querySelectorAll('[data-key]')) {
    const key = input.dataset.key;
    if (input.type === 'checkbox') values[key] = input.checked;
    else if (input.type === 'number' || input.type === 'range') values[key] = Number(input.value);
    else values[key] = input.value;
  }
  return values;
}

async function saveSettings() {
  const values = readForm();
  const changes = {};
  for (const [key, value] of Object.entries(values)) {
    if (JSON.stringify(value) !== JSON.stringify(form.loaded[key])) changes[key] = value;
  }
  if (Object.keys(changes).length === 0) {
    closeSettings();
    return;
  }
  const before = page.settings;
  let state;
  try {
    state = await api('PUT', '/api/settings', { changes });
  } catch (error) {
    setStatus('Not saved: ' + error.message.trim(), true);
    return;
  }
  form.previewed = false;
  applyState(state || {});
  const after = page.settings;
  const newTabs = [];
  const restart = [];
  const keys = new Set([...Object.keys(before), ...Object.keys(after)]);
  for (const key of keys) {
    if (liveKeys.includes(key)) continue;
    if (JSON.stringify(before[key]) === JSON.stringify(after[key])) continue;
    const field = settingsFields.find((candidate) => candidate.key === key);
    if (field && field.applies === 'live') continue;
    if (field && field.applies === 'tabs') newTabs.push(field.label);
    else restart.push(field ? field.label : key);
  }
  if (newTabs.length === 0 && restart.length === 0) {
    closeSettings();
    return;
  }
  try {
    const reply = await api('GET', '/api/settings');
    form.loaded = (reply && reply.settings) || { ...page.settings };
  } catch {
    form.loaded = { ...page.settings };
  }
  form.theme = page.theme;
  renderForm();
  const parts = [];
  if (newTabs.length) parts.push(newTabs.join(', ') + ': applies to new tabs.');
  if (restart.length) parts.push(restart.join(', ') + ': restart Quilloven to apply.');
  setStatus('Saved. ' + parts.join(' '), false);
}

function closeSettings() {
  if (form.previewed && form.theme) applyTheme(form.theme);
  form.previewed = false;
  $('settings').hidden = true;
  focusActiveTerminal();
}

function renderAddons() {
  const section = $('addons');
  section.replaceChildren(element('h2', '', 'Add-ons'));
  api('GET', '/api/addons').then((list) => {
    for (const status of Array.isArray(list) ? list : []) section.append(addonRow(status));
  }, () => {});
}

function addonRow(status) {
  const row = element('div', 'addon');
  const name = element('div', 'addon-name', status.name);
  let hint = 'not installed';
  if (status.installed) hint = String(status.version || '') + (status.verified ? '' : ', unverified');
  name.append(element('span', 'addon-hint', hint));
  let description = String(status.description || '');
  if (status.unsupported) description += ' (Windows only: not used here)';
  const buttons = element('div', 'addon-buttons');
  const actions = status.unsupported ? ['remove'] : status.installed ? ['update', 'remove'] : ['install'];
  const labels = { install: 'Install', update: 'Update', remove: 'Remove' };
  for (const action of actions) {
    const button = element('button', '', labels[action]);
    button.type = 'button';
    button.addEventListener('click', () => addonAction(row, status.name, action));
    buttons.append(button);
  }
  row.append(name, buttons, element('div', 'addon-description', description));
  return row;
}

async function addonAction(row, name, action) {
  for (const button of row.querySelectorAll('button')) button.disabled = true;
  setStatus((action === 'remove' ? 'Removing ' : 'Downloading ') + name + '...', false);
  let reply;
  try {
    reply = await api('POST', `/api/addons/${encodeURIComponent(name)}/${action}`);
  } catch (error) {
    setStatus(error.message, true);
    for (const button of row.querySelectorAll('button')) button.disabled = false;
    return;
  }
  reply = reply || {};
  if (reply.error) {
    setStatus(String(reply.error), true);
  } else {
    const log = Array.isArray(reply.log) ? reply.log : [];
    setStatus((log.length ? String(log[log.length - 1]) : 'Done.') + ' New tabs use it.', false);
  }
  if (reply.status) {
    row.replaceWith(addonRow(reply.status));
  } else {
    for (const button of row.querySelectorAll('button')) button.disabled = false;
  }
  if (String(name).toLowerCase() === 'fonts') forgetFonts();
}

function wireSettings() {
  $('settings-close').addEventListener('click', closeSettings);
  $('settings-cancel').addEventListener('click', closeSettings);
  $('settings-save').addEventListener('click', saveSettings);
  $('settings-form').addEventListener('submit', (event) => {
    event.preventDefault();
  });
  $('settings').addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      closeSettings();
    } else if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 's') {
      event.preventDefault();
      event.stopPropagation();
      saveSettings();
    }
  });
}

// ---- find bar ----

const search = { caseSensitive: false, regex: false };

function activePane() {
  return page.active ? page.active.focused : null;
}

function searchOptions(incremental) {
  const theme = page.theme;
  const background = String(theme.background || '#000000').slice(0, 7);
  const yellow = theme.yellow || '#ffff00';
  return {
    caseSensitive: search.caseSensitive,
    regex: search.regex,
    incremental,
    decorations: {
      matchBackground: mix(background, yellow, 0.35),
      activeMatchBackground: mix(background, yellow, 0.75),
      matchOverviewRuler: yellow,
      activeMatchColorOverviewRuler: yellow,
    },
  };
}

function showSearchCount(results) {
  const count = $('search-count');
  if (!results || results.resultCount === 0) count.textContent = 'No results';
  else if (results.resultIndex < 0) count.textContent = `${results.resultCount} found`;
  else count.textContent = `${results.resultIndex + 1} of ${results.resultCount}`;
}

// mode: 'incremental' (typing), 'next' or 'previous'.
function runSearch(mode) {
  const pane = activePane();
  const text = $('search-text').value;
  if (!pane || pane.closed) return;
  if (!text) {
    pane.search.clearDecorations();
    pane.searchResults = null;
    $('search-count').textContent = '';
    return;
  }
  let found = false;
  try {
    found = mode === 'previous'
      ? pane.search.findPrevious(text, searchOptions(false))
      : pane.search.findNext(text, searchOptions(mode === 'incremental'));
  } catch {
    found = false;
  }
  if (!found) showSearchCount(null);
}

function openSearch() {
  const pane = activePane();
  if (pane && pane.term.hasSelection()) {
    const selection = pane.term.getSelection();
    if (selection && !/[\r\n]/.test(selection)) $('search-text').value = selection;
  }
  $('search').hidden = false;
  $('search-text').focus();
  $('search-text').select();
  if ($('search-text').value) runSearch('incremental');
}

function closeSearch() {
  $('search').hidden = true;
  for (const pane of allPanes()) {
    pane.search.clearDecorations();
    pane.searchResults = null;
  }
  $('search-count').textContent = '';
  focusActiveTerminal();
}

function wireSearch() {
  const text = $('search-text');
  text.addEventListener('input', () => runSearch('incremental'));
  text.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      runSearch(event.shiftKey ? 'previous' : 'next');
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      closeSearch();
    }
  });
  const toggle = (button, key) => {
    button.addEventListener('click', () => {
      search[key] = !search[key];
      button.classList.toggle('on', search[key]);
      const pane = activePane();
      if (pane) pane.search.clearDecorations();
      runSearch('incremental');
      text.focus();
    });
  };
  toggle($('search-case'), 'caseSensitive');
  toggle($('search-regex'), 'regex');
  $('search-previous').addEventListener('click', () => runSearch('previous'));
  $('search-next').addEventListener('click', () => runSearch('next'));
  $('search-close').addEventListener('click', closeSearch);
  $('search').addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      closeSearch();
    }
  });
}

// ---- mouse and keys of a pane ----

function wireInput(pane) {
  const term = pane.term;
  term.onData((data) => sendText(pane, data));
  term.onBinary((data) => {
    const bytes = new Uint8Array(data.length);
    for (let i = 0; i < data.length; i++) bytes[i] = data.charCodeAt(i) & 0xff;
    sendBytes(pane, bytes);
  });
  term.onSelectionChange(() => {
    if (page.settings.copyOnSelect && term.hasSelection()) copySelection(pane);
  });
  pane.el.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    if (term.hasSelection()) {
      copySelection(pane);
      term.clearSelection();
    } else {
      requestPaste(pane);
    }
  });
  pane.el.addEventListener('wheel', (event) => {
    if (!event.ctrlKey || event.altKey || event.metaKey) return;
    event.preventDefault();
    event.stopPropagation();
    setFontSize(page.fontSize + (event.deltaY < 0 ? 1 : -1));
  }, { capture: true, passive: false });
  pane.el.addEventListener('mousedown', () => {
    if (pane.tab.focused !== pane) focusPane(pane, false);
  });
  // A paste from the browser or the window's own editing command goes the
  // same way as the paste shortcut, never straight into the terminal.
  pane.el.addEventListener('paste', (event) => {
    event.preventDefault();
    event.stopPropagation();
    const text = event.clipboardData ? event.clipboardData.getData('text/plain') : '';
    pasteInto(pane.id, text);
  }, { capture: true });
  term.attachCustomKeyEventHandler((event) => {
    if (event.type !== 'keydown') return true;
    const action = handleKey(pane, event);
    if (!action) return true;
    if (action === leaveToWindow) return false;
    event.preventDefault();
    event.stopPropagation();
    action();
    return false;
  });
}

// A key the terminal does not see and the page does not act on.
const leaveToWindow = 'window';
const arrowDirections = { ArrowLeft: 'left', ArrowRight: 'right', ArrowUp: 'up', ArrowDown: 'down' };

// The shortcut table: the action a key-down stands for, leaveToWindow, or
// null when the key belongs to the terminal. Digits, brackets, D, minus and equals are matched
// by physical key, the rest by the character produced.
function handleKey(pane, event) {
  const key = event.key;
  const code = event.code;
  const lower = key.length === 1 ? key.toLowerCase() : key;
  const cmd = isMac && event.metaKey;
  const alt = event.altKey;
  const shift = event.shiftKey;
  const ctrl = event.ctrlKey && !alt && !event.metaKey;
  const term = pane.term;
  const digit = /^Digit[1-9]$/.test(code) ? Number(code.slice(5)) : 0;

  if (cmd && alt && !event.ctrlKey && arrowDirections[key]) return () => moveFocus(pane, arrowDirections[key]);
  if (alt && !shift && !event.ctrlKey && !event.metaKey) {
    if (key === 'ArrowLeft') return () => sendText(pane, '\x1bb');
    if (key === 'ArrowRight') return () => sendText(pane, '\x1bf');
  }
  if (key === 'Enter' && shift && !alt && !event.ctrlKey && !event.metaKey) return () => sendText(pane, '\x1b\r');

  if (cmd && !event.ctrlKey && !alt) {
    if (digit) return () => activateTabNumber(digit);
    if (!shift && lower === 't') return () => newTab('', '', false);
    if (!shift && lower === 'n') return () => host({ t: 'newWindow' });
    if (key === 'ArrowLeft') return () => sendText(pane, '\x01');
    if (key === 'ArrowRight') return () => sendText(pane, '\x05');
    if (key === 'Backspace') return () => sendText(pane, '\x15');
    if (!shift && lower === 'k') return () => term.clear();
    if (!shift && lower === 'a') return () => term.selectAll();
    if (!shift && lower === 'w') return () => closePane(pane);
    if (code === 'KeyD') return () => split(pane, shift ? 'down' : 'right');
    if (!shift && lower === 'f') return () => openSearch();
    if (key === ',') return () => openSettings();
    if (shift && code === 'BracketRight') return () => cycleTab(1);
    if (shift && code === 'BracketLeft') return () => cycleTab(-1);
    if (!shift && lower === 'c') return () => copySelection(pane);
    if (!shift && lower === 'v') return () => requestPaste(pane);
    if (code === 'Equal' || key === '+') return () => setFontSize(page.fontSize + 1);
    if (code === 'Minus') return () => setFontSize(page.fontSize - 1);
    if (code === 'Digit0') return () => setFontSize(settingFontSize());
    // Any other Command combination is left to the window's menus.
    return leaveToWindow;
  }

  if (event.ctrlKey && alt && !event.metaKey && digit) return () => activateTabNumber(digit);

  if (ctrl && shift) {
    if (lower === 't') return () => newTab('', '', false);
    if (lower === 'w') return () => closePane(pane);
    if (code === 'KeyD') return () => duplicateTab(pane);
    if (lower === 'f') return () => openSearch();
    if (key === 'Tab') return () => cycleTab(-1);
    if (lower === 'c') return () => copySelection(pane);
    // This platform's forms of Command+V and Command+N.
    if (!isMac && lower === 'v') return () => requestPaste(pane);
    if (!isMac && lower === 'n') return () => host({ t: 'newWindow' });
  }
  if (ctrl && !shift && key === ',') return () => openSettings();
  if (ctrl && key === 'Tab' && !shift) return () => cycleTab(1);
  if (ctrl && key === 'PageDown') return () => cycleTab(1);
  if (ctrl && key === 'PageUp') return () => cycleTab(-1);

  if (alt && shift && !event.ctrlKey && !event.metaKey) {
    if (code === 'KeyD') return () => splitAuto(pane);
    if (code === 'Minus' || code === 'NumpadSubtract') return () => split(pane, 'down');
    if (code === 'Equal' || code === 'NumpadAdd') return () => split(pane, 'right');
  }

  if (ctrl && !shift && lower === 'c' && term.hasSelection()) {
    return () => {
      copySelection(pane);
      term.clearSelection();
    };
  }
  // Ctrl+V goes to the program in the terminal on macOS; elsewhere it pastes.
  if (ctrl && !shift && lower === 'v' && !isMac) return () => requestPaste(pane);
  if (shift && key === 'Insert' && !event.ctrlKey && !alt && !event.metaKey) return () => requestPaste(pane);
  if (ctrl && (code === 'Equal' || key === '+' || code === 'NumpadAdd')) return () => setFontSize(page.fontSize + 1);
  if (ctrl && (code === 'Minus' || code === 'NumpadSubtract')) return () => setFontSize(page.fontSize - 1);
  if (ctrl && !shift && (code === 'Digit0' || code === 'Numpad0')) return () => setFontSize(settingFontSize());
  return null;
}

// ---- boot ----

function wirePage() {
  $('new-tab').addEventListener('click', () => newTab('', '', false));
  $('settings-button').addEventListener('click', openSettings);
  $('profiles-button').addEventListener('click', (event) => {
    event.stopPropagation();
    toggleMenu();
  });
  document.addEventListener('click', (event) => {
    if (!event.target.closest('#profiles-menu') && event.target !== $('profiles-button')) closeMenu();
  });
  window.addEventListener('focus', () => {
    if ($('settings').hidden && !keyboardTaken()) focusActiveTerminal();
  });
  window.addEventListener('resize', fitAll);
  wireDialog();
  wireSearch();
  wireSettings();
}

async function init() {
  page.token = new URLSearchParams(location.search).get('token') || '';
  applyState(await api('GET', '/api/state'));
  wirePage();
  await waitForFonts(page.settings.fontFamily);
  window.quilloven = { drain, paste: pasteInto };
  await drain();
}

init().catch((error) => {
  const message = element('div', 'boot-error', 'Quilloven failed to start: ' + (error && error.message ? error.message : String(error)));
  document.body.replaceChildren(message);
});
