// The dock: Start, Overview, the user's arranged items and groups, Settings
// and Quit; group popovers, badges and the Share flyout.
'use strict';

const DOCK_CATALOGUE = {
  projects: { label: 'Projects', icon: 'folder-kanban', page: 'projects' },
  phpmyadmin: { label: 'phpMyAdmin', icon: 'table-2', logo: 'phpmyadmin', run: () => openPhpMyAdmin(), shown: () => !lastDeps || lastDeps.phpMyAdmin },
  databases: { label: 'Databases', icon: 'database', page: 'databases' },
  mailpit: { label: 'Mailpit', icon: 'mail', run: () => openMailpit(), shown: () => !lastDeps || lastDeps.mailpit },
  logs: { label: 'Logs', icon: 'scroll-text', page: 'logs' },
  share: { label: 'Share', icon: 'share-2', run: () => toggleShareFlyout(), shown: () => Boolean(lastDeps && lastDeps.cloudflared) },
  root: { label: 'www folder', icon: 'folder-open', run: () => openTarget('root') },
  terminal: { label: 'Terminal', icon: 'square-terminal', run: () => openTarget('terminal') },
  customize: { label: 'Customize dock', icon: 'layout-grid', run: () => showPage('settings', { tab: 'dock' }) },
};

const DEFAULT_DOCK_LAYOUT = Object.freeze({
  items: [
    { type: 'item', id: 'projects' },
    { type: 'group', id: 'apps', label: 'Apps', icon: '', children: ['mailpit', 'logs', 'share'] },
    { type: 'item', id: 'phpmyadmin' },
    { type: 'item', id: 'databases' },
    { type: 'item', id: 'root' },
    { type: 'item', id: 'terminal' },
  ],
  hidden: ['customize'],
});

const GROUP_ID = /^[a-z0-9][a-z0-9-]{0,39}$/;

function cloneLayout(layout) {
  return JSON.parse(JSON.stringify(layout));
}

// Cuts a text to n Unicode characters.
function cutChars(text, n) {
  return Array.from(String(text)).slice(0, n).join('');
}

// Any stored layout made whole: unknown ids dropped, each id once, groups only
// at the top level, missing catalogue ids where the default puts them, empty
// groups dropped.
function normalizeDockLayout(raw) {
  if (!raw || typeof raw !== 'object' || !Array.isArray(raw.items)) return cloneLayout(DEFAULT_DOCK_LAYOUT);
  const seen = new Set();
  const items = [];
  const take = (id) => {
    if (typeof id !== 'string' || !DOCK_CATALOGUE[id] || seen.has(id)) return false;
    seen.add(id);
    return true;
  };
  for (const entry of raw.items) {
    if (!entry || typeof entry !== 'object') continue;
    if (entry.type === 'group') {
      if (typeof entry.id !== 'string' || !GROUP_ID.test(entry.id) || DOCK_CATALOGUE[entry.id] || seen.has(entry.id)) continue;
      seen.add(entry.id);
      const children = (Array.isArray(entry.children) ? entry.children : []).filter(take);
      items.push({ type: 'group', id: entry.id, label: cutChars(entry.label || 'Group', 40) || 'Group', icon: cutChars(entry.icon || '', 8), children });
    } else if (entry.type === 'item' && take(entry.id)) {
      items.push({ type: 'item', id: entry.id });
    }
  }
  const hidden = (Array.isArray(raw.hidden) ? raw.hidden : []).filter(take);
  // Catalogue ids the layout never mentions go where the default puts them.
  const defaultHidden = new Set(DEFAULT_DOCK_LAYOUT.hidden);
  for (const id of Object.keys(DOCK_CATALOGUE)) {
    if (seen.has(id)) continue;
    seen.add(id);
    if (defaultHidden.has(id)) {
      hidden.push(id);
      continue;
    }
    const group = DEFAULT_DOCK_LAYOUT.items.find((entry) => entry.type === 'group' && entry.children.includes(id));
    const target = group && items.find((entry) => entry.type === 'group' && entry.id === group.id);
    if (target) target.children.push(id);
    else items.push({ type: 'item', id });
  }
  return { items: items.filter((entry) => entry.type !== 'group' || entry.children.length), hidden };
}

function layoutsEqual(a, b) {
  return JSON.stringify(normalizeDockLayout(a)) === JSON.stringify(normalizeDockLayout(b));
}

let dockLayout = normalizeDockLayout(null);
const dockBadges = new Map(); // id → {count, tone} or {spinner: true}
let dockBusy = false;

// Stores a layout; one equal to the default is stored as null so later
// default changes reach users who never customised.
async function saveDockLayout(layout) {
  const normal = normalizeDockLayout(layout);
  const body = { layout: layoutsEqual(normal, DEFAULT_DOCK_LAYOUT) ? null : normal };
  dockLayout = normal;
  emit('dock-layout', dockLayout);
  const answer = await send('PUT', '/api/statusbar', body);
  if (answer && answer.error) throw new Error(answer.error);
  return true;
}

async function loadDockLayout() {
  try {
    const answer = await getJSON('/api/statusbar');
    if (answer && !answer.error) {
      dockLayout = normalizeDockLayout(answer.layout);
      emit('dock-layout', dockLayout);
    }
  } catch (_) {
    // the default stays
  }
}

function setDockBadge(id, badge) {
  if (badge && (badge.spinner || badge.count > 0)) dockBadges.set(id, badge);
  else dockBadges.delete(id);
  renderDock();
}

// Runs Start: stops everything when anything runs, else starts the stack.
async function dockStartStop() {
  if (dockBusy) return;
  dockBusy = true;
  renderDock(true);
  const stopping = anyRunning(lastStatus);
  const answer = stopping
    ? await runAction('Stop', '/api/stop', { quiet: true })
    : await runAction('Start', '/api/sync?hosts=1', { quiet: true });
  dockBusy = false;
  renderDock(true);
  if (!answer.error) showToast(stopping ? 'Stack stopped' : 'Stack started', { icon: stopping ? 'square' : 'play' });
}

function dockQuit() {
  const bridge = desktopAPI();
  if (bridge && typeof bridge.RequestClose === 'function') {
    Promise.resolve(bridge.RequestClose()).catch((error) => showToast(errorText(error), { error: true }));
  } else {
    showToast('Quit is only available in the desktop app.', { icon: 'info' });
  }
}

function itemShown(id) {
  const item = DOCK_CATALOGUE[id];
  return item && (!item.shown || item.shown());
}

function badgeElement(badge) {
  if (!badge) return null;
  if (badge.spinner) return el('span', { class: 'badge' }, iconElement('loader-circle', 10, 'spin'));
  return el('span', { class: `badge ${badge.tone || 'amber'}`, text: String(badge.count) });
}

function runDockItem(id) {
  const item = DOCK_CATALOGUE[id];
  if (!item) return;
  if (id !== 'share') closeDockPopovers(true);
  if (item.page) showPage(item.page);
  else item.run();
}

function dockButton(id, label, iconName, props = {}) {
  const button = el('button', { type: 'button', class: 'dock-button', dataset: { dock: id }, 'aria-label': label, ...props });
  button.append(iconElement(iconName, 20), el('span', { class: 'dock-label', text: label }));
  return button;
}

let dockKey = '';
let openGroup = '';

function renderDock(force = false) {
  const bar = $('#dock');
  if (!bar) return;
  const visible = (id) => !dockLayout.hidden.includes(id) && itemShown(id);
  const entries = dockLayout.items
    .map((entry) => (entry.type === 'group' ? { ...entry, children: entry.children.filter(visible) } : entry))
    .filter((entry) => (entry.type === 'group' ? entry.children.length : visible(entry.id)));
  const active = dockPage();
  const badgeOf = (id) => dockBadges.get(id);
  const key = JSON.stringify([entries, active, dockBusy, anyRunning(lastStatus), [...dockBadges], openGroup]);
  if (!force && key === dockKey) return;
  dockKey = key;
  const focused = document.activeElement && document.activeElement.closest && document.activeElement.closest('#dock [data-dock]');
  const focusedId = focused ? focused.dataset.dock : '';

  const running = anyRunning(lastStatus);
  const start = dockButton('start', running ? 'Stop' : 'Start', dockBusy ? 'loader-circle' : running ? 'square' : 'play',
    { class: `dock-button start${running ? ' running' : ''}`, title: running ? 'Stop all services' : 'Start all services', disabled: dockBusy });
  if (dockBusy) start.querySelector('svg').classList.add('spin');
  start.addEventListener('click', () => dockStartStop());
  const buttons = [start, el('span', { class: 'dock-divider' })];

  const overview = dockButton('overview', 'Overview', 'house', { class: `dock-button${active === 'overview' ? ' active' : ''}`, dataset: { dock: 'overview', shortcut: '1' } });
  overview.addEventListener('click', () => {
    closeDockPopovers(true);
    showPage('overview');
  });
  buttons.push(overview);

  for (const entry of entries) {
    if (entry.type === 'group') {
      const sum = entry.children.reduce((total, id) => total + ((badgeOf(id) && badgeOf(id).count) || 0), 0);
      const spinning = entry.children.some((id) => badgeOf(id) && badgeOf(id).spinner);
      const button = dockButton(entry.id, entry.label, 'layout-grid', { class: `dock-button group${openGroup === entry.id ? ' open' : ''}${entry.children.some((id) => DOCK_CATALOGUE[id].page === active) ? ' active' : ''}`, 'aria-haspopup': 'true', dataset: { dock: entry.id, shortcut: '1' } });
      if (entry.icon) button.querySelector('svg').replaceWith(el('span', { class: 'dock-emoji', text: entry.icon }));
      const badge = badgeElement(spinning ? { spinner: true } : sum ? { count: sum, tone: 'amber' } : null);
      if (badge) button.append(badge);
      button.addEventListener('click', (event) => {
        event.stopPropagation();
        toggleGroup(entry, button);
      });
      buttons.push(button);
    } else {
      const item = DOCK_CATALOGUE[entry.id];
      const button = dockButton(entry.id, item.label, item.icon, { class: `dock-button${item.page && item.page === active ? ' active' : ''}`, dataset: { dock: entry.id, shortcut: '1' } });
      const badge = badgeElement(badgeOf(entry.id));
      if (badge) button.append(badge);
      button.addEventListener('click', (event) => {
        event.stopPropagation();
        runDockItem(entry.id);
      });
      buttons.push(button);
    }
  }
  const settingsButton = dockButton('settings', 'Settings', 'settings', { class: `dock-button${active === 'settings' ? ' active' : ''}`, dataset: { dock: 'settings', shortcut: '1' } });
  const settingsBadge = badgeElement(badgeOf('settings'));
  if (settingsBadge) settingsButton.append(settingsBadge);
  settingsButton.addEventListener('click', () => {
    closeDockPopovers(true);
    showPage('settings');
  });
  buttons.push(settingsButton, el('span', { class: 'dock-divider' }));
  const quit = dockButton('quit', 'Quit', 'power', { title: 'Quit' });
  quit.addEventListener('click', dockQuit);
  buttons.push(quit);
  $('#dock-bar').replaceChildren(...buttons);
  // Tooltips name the shortcut of each button Ctrl+1 … Ctrl+9 presses.
  dockShortcutButtons().forEach((button, index) => {
    const label = button.getAttribute('aria-label');
    button.title = index < 9 ? `${label} (Ctrl+${index + 1})` : label;
  });
  if (focusedId) {
    const again = $(`#dock [data-dock="${CSS.escape(focusedId)}"]`);
    if (again) again.focus();
  }
  if (openGroup) {
    const group = entries.find((entry) => entry.type === 'group' && entry.id === openGroup);
    if (group) paintGroup(group);
    else closeGroup();
  }
}

function dockShortcutButtons() {
  return $$('#dock-bar [data-shortcut]');
}

// ---- group popovers ----

function paintGroup(entry) {
  const popover = $('#dock-popover');
  const anchor = $(`#dock-bar [data-dock="${CSS.escape(entry.id)}"]`);
  popover.replaceChildren(el('div', { class: 'popover-title', text: entry.label }),
    ...entry.children.map((id) => {
      const item = DOCK_CATALOGUE[id];
      const row = el('button', { type: 'button', class: 'popover-item', dataset: { dock: id } }, iconElement(item.icon, 16), el('span', { text: item.label }));
      const badge = badgeElement(dockBadges.get(id));
      if (badge) row.append(badge);
      row.addEventListener('click', (event) => {
        event.stopPropagation();
        if (id === 'share') {
          toggleShareFlyout(row);
        } else {
          closeDockPopovers(true);
          runDockItem(id);
        }
      });
      return row;
    }));
  popover.hidden = false;
  placeAbove(popover, anchor);
}

function toggleGroup(entry) {
  if (openGroup === entry.id) {
    closeDockPopovers(true);
    return;
  }
  closeShareFlyout();
  openGroup = entry.id;
  renderDock(true);
}

function closeGroup() {
  openGroup = '';
  const popover = $('#dock-popover');
  if (popover) popover.hidden = true;
}

function placeAbove(node, anchor) {
  if (!anchor) return;
  const rect = anchor.getBoundingClientRect();
  const width = node.offsetWidth;
  const left = Math.max(8, Math.min(window.innerWidth - width - 8, rect.left + rect.width / 2 - width / 2));
  node.style.left = `${left}px`;
  node.style.bottom = `${window.innerHeight - rect.top + 8}px`;
}

// Escape closes the Share flyout first, then the group popover. all closes
// both. Gives whether something was open.
function closeDockPopovers(all = false) {
  if (shareOpen()) {
    closeShareFlyout();
    if (!all) return true;
  }
  if (openGroup) {
    closeGroup();
    renderDock(true);
    return true;
  }
  return false;
}

document.addEventListener('click', (event) => {
  if (event.target.closest('#dock-popover, #share-flyout, #dock-bar')) return;
  if (shareOpen() || openGroup) closeDockPopovers(true);
});

// ---- sharing through quick tunnels ----

let tunnels = [];
let shareTimer = 0;
let shareQuery = '';

function shareOpen() {
  const flyout = $('#share-flyout');
  return Boolean(flyout && !flyout.hidden);
}

function setTunnels(list) {
  const next = Array.isArray(list) ? list : [];
  const changed = JSON.stringify(next) !== JSON.stringify(tunnels);
  tunnels = next;
  if (changed) {
    setDockBadge('share', tunnels.length ? { count: tunnels.length, tone: 'green' } : null);
    if (shareOpen()) paintShare();
  }
  return changed;
}

async function readTunnels() {
  try {
    const answer = await getJSON('/api/tunnels');
    if (answer && !answer.error) setTunnels(answer.tunnels);
  } catch (_) {
    // keep the last list
  }
}

function paintShare() {
  const flyout = $('#share-flyout');
  const live = $('.share-live', flyout);
  live.replaceChildren(...tunnels.map((tunnel) => el('div', { class: 'share-tunnel', dataset: { project: tunnel.project } },
    el('div', { class: 'row-main' }, el('div', { class: 'row-title', text: tunnel.project }), el('div', { class: 'muted small mono', text: tunnel.url })),
    iconButton('copy', '', { class: 'btn ghost icon-only', title: 'Copy URL', onclick: async (event) => {
      event.stopPropagation();
      showToast((await copyText(tunnel.url)) ? 'URL copied' : `Couldn't copy ${tunnel.url}`, { icon: 'copy' });
    } }),
    iconButton('unplug', '', { class: 'btn ghost icon-only', title: `Stop sharing ${tunnel.project}`, onclick: (event) => {
      event.stopPropagation();
      stopTunnel(tunnel.project);
    } }))));
  $('.share-all', flyout).hidden = tunnels.length === 0;
  $('.share-live-title', flyout).hidden = tunnels.length === 0;
  const needle = shareQuery.trim().toLowerCase();
  const shared = new Set(tunnels.map((tunnel) => tunnel.project));
  const projects = ((lastStatus && lastStatus.projects) || [])
    .filter((project) => !shared.has(project.name))
    .filter((project) => !needle || `${project.name} ${project.host}`.toLowerCase().includes(needle));
  $('.share-projects', flyout).replaceChildren(...projects.map((project) => el('button', { type: 'button', class: 'popover-item', dataset: { project: project.name },
    onclick: (event) => {
      event.stopPropagation();
      startTunnel(project.name);
    } }, iconElement('globe', 16), el('span', { class: 'one-line', text: project.name }), el('span', { class: 'muted small one-line', text: project.host }))));
  if (!projects.length) $('.share-projects', flyout).append(el('p', { class: 'muted small', text: needle ? 'No project matches.' : 'No project to share.' }));
}

function toggleShareFlyout(anchor) {
  if (shareOpen()) {
    closeShareFlyout();
    return;
  }
  const flyout = $('#share-flyout');
  shareQuery = '';
  $('.share-filter', flyout).value = '';
  flyout.hidden = false;
  paintShare();
  placeAbove(flyout, anchor || $('#dock-bar [data-dock="share"]') || $(`#dock-bar [data-dock="${CSS.escape(openGroup)}"]`));
  readTunnels();
  clearInterval(shareTimer);
  shareTimer = setInterval(() => {
    if (!pollsPaused()) readTunnels();
  }, 1500);
  $('.share-filter', flyout).focus();
}

function closeShareFlyout() {
  clearInterval(shareTimer);
  shareTimer = 0;
  const flyout = $('#share-flyout');
  if (flyout) flyout.hidden = true;
}

async function startTunnel(name) {
  closeDockPopovers(true);
  const progress = showProgress(`Starting a tunnel for ${name}…`);
  try {
    const answer = await send('POST', `/api/projects/${encodeURIComponent(name)}/tunnel`);
    if (answer.error) throw new Error(answer.error);
    if (await copyText(answer.url)) progress.done(`Sharing ${name} — URL copied`, { detail: [answer.url] });
    else progress.done(`Sharing ${name} at ${answer.url}`);
    if (answer.warning) showToast(answer.warning, { error: true });
  } catch (error) {
    progress.fail(`Couldn't share ${name}`, { detail: [errorText(error)] });
  }
  readTunnels();
}

async function stopTunnel(name) {
  try {
    const answer = await send('DELETE', `/api/projects/${encodeURIComponent(name)}/tunnel`);
    if (answer.error) throw new Error(answer.error);
    showToast(`Stopped sharing ${name}`);
    if (answer.warning) showToast(answer.warning, { error: true });
  } catch (error) {
    showToast(`Couldn't stop sharing ${name}: ${errorText(error)}`, { error: true });
  }
  readTunnels();
}

async function stopAllTunnels() {
  await readTunnels();
  const names = tunnels.map((tunnel) => tunnel.project);
  const results = await Promise.all(names.map((name) => send('DELETE', `/api/projects/${encodeURIComponent(name)}/tunnel`)
    .then((answer) => !answer.error).catch(() => false)));
  const failed = results.filter((ok) => !ok).length;
  if (failed) showToast(`Couldn't stop ${failed} of ${names.length} tunnels`, { error: true });
  else showToast(`Stopped sharing ${names.length} ${plural(names.length, 'project')}`);
  readTunnels();
}

// ---- wiring ----

for (const event of ['page', 'deps', 'status', 'settings', 'dock-layout', 'updates']) on(event, () => renderDock());
on('poll', () => {
  if (lastDeps && lastDeps.cloudflared && !shareOpen()) readTunnels();
});
on('updates', () => {
  const count = (updateResults || []).filter((row) => row && row.outdated).length;
  setDockBadge('settings', count ? { count, tone: 'amber' } : null);
});

document.addEventListener('DOMContentLoaded', () => {
  renderDock(true);
  loadDockLayout();
  $('#dock').addEventListener('contextmenu', (event) => {
    event.preventDefault();
    closeDockPopovers(true);
    showPage('settings', { tab: 'dock' });
  });
  const flyout = $('#share-flyout');
  $('.share-filter', flyout).addEventListener('input', (event) => {
    shareQuery = event.target.value;
    paintShare();
  });
  $('.share-all', flyout).addEventListener('click', (event) => {
    event.stopPropagation();
    stopAllTunnels();
  });
  window.addEventListener('resize', () => closeDockPopovers(true));
});
