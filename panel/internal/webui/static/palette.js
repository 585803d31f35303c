// The command palette: one flat list of what can run now, rebuilt from the
// latest status and dependencies each time it opens, with fuzzy matching.
'use strict';

const PAGE_TITLES = { overview: 'Overview', projects: 'Projects', logs: 'Logs', databases: 'Databases', settings: 'Settings' };
const SETTINGS_TABS = [
  ['general', 'General', ''], ['components', 'Components', 'tools components'], ['updates', 'Updates', ''], ['php', 'PHP', ''],
  ['git', 'Git', ''], ['dock', 'Dock', ''], ['wordpress', 'WordPress', ''], ['mcp', 'MCP', 'ai agents'], ['about', 'About', ''],
];

// Installs or removes the local certificate authority.
async function setCertificateTrust(install) {
  const progress = showProgress(install ? 'Installing the certificate…' : 'Removing the certificate…');
  try {
    const answer = await send(install ? 'POST' : 'DELETE', '/api/trust');
    if (answer.error) throw Object.assign(new Error(answer.error), { steps: answer.steps });
    progress.done(install ? 'Certificate installed' : 'Certificate removed', { detail: answer.steps || [] });
  } catch (error) {
    progress.fail(install ? "Couldn't install the certificate" : "Couldn't remove the certificate", { detail: [...(error.steps || []), errorText(error)] });
  }
  await loadDeps();
}

// ---- matching ----

const WORD_BREAK = /[\s:·.\-]+/;

// How well one query word matches a text: 10 at the start of a word, 5
// anywhere, and (verbs only, words of two letters or more) 1 when its letters
// appear in order inside one word that starts with the same letter.
function scoreWord(word, text, fuzzy) {
  const lower = String(text || '').toLowerCase();
  if (!lower) return { score: 0, start: false };
  const words = lower.split(WORD_BREAK).filter(Boolean);
  if (words.some((part) => part.startsWith(word))) return { score: 10, start: true };
  if (lower.includes(word)) return { score: 5, start: false };
  if (fuzzy && word.length >= 2) {
    for (const part of words) {
      if (part[0] !== word[0]) continue;
      let at = 0;
      for (const letter of part) if (letter === word[at]) at += 1;
      if (at >= word.length) return { score: 1, start: false };
    }
  }
  return { score: 0, start: false };
}

// An entry's score for the query words, or -1 when it is rejected.
function scoreEntry(entry, words) {
  const verb = `${entry.title} ${entry.keywords || ''}`;
  let total = 0;
  let named = false;
  for (const word of words) {
    const verbHit = scoreWord(word, verb, true);
    if (verbHit.score) {
      total += verbHit.score * 2;
      continue;
    }
    const subjectHit = scoreWord(word, entry.subject || '', false);
    if (!subjectHit.score) return -1;
    total += subjectHit.score;
    if (subjectHit.start || word.length >= 3) named = true;
  }
  if (entry.scoped && !named) return -1;
  return total;
}

function recentCommands() {
  const ids = storageRead('tamberlode.recentCommands', []);
  return Array.isArray(ids) ? ids.filter((id) => typeof id === 'string') : [];
}

function rememberCommand(id) {
  storageWrite('tamberlode.recentCommands', [id, ...recentCommands().filter((other) => other !== id)].slice(0, 30));
}

// ---- the command list ----

function buildCommands() {
  const list = [];
  const add = (entry) => list.push({ tier: 0, ...entry, order: list.length });
  const status = lastStatus || {};
  const deps = lastDeps || {};
  const projects = status.projects || [];
  const installed = installedPHP();

  add({ id: 'new-project', title: 'New project', keywords: 'create add site', run: () => showPage('edit', {}) });
  if (anyRunning(status)) {
    add({ id: 'stack-stop', title: 'Stop all services', keywords: 'stack', confirm: { title: 'Stop all services?', message: 'Every service and PHP worker is stopped, so no local site responds until you start them again.', confirmLabel: 'Stop all', danger: true, icon: 'square' }, run: () => dockStartStop() });
  } else {
    add({ id: 'stack-start', title: 'Start all services', keywords: 'stack', run: () => dockStartStop() });
  }
  for (const service of SERVICES) {
    if (lastDeps && !deps[service.key]) continue;
    if (status[service.key]) {
      add({ id: `stop-${service.key}`, title: `Stop ${service.label}`, keywords: 'service', confirm: { title: `Stop ${service.label}?`, message: `Sites that depend on ${service.label} stop working until it's started again.`, confirmLabel: 'Stop', danger: true, icon: 'square' }, run: () => toggleServiceKey(service.key) });
    } else {
      add({ id: `start-${service.key}`, title: `Start ${service.label}`, keywords: 'service', run: () => toggleServiceKey(service.key) });
    }
  }
  for (const version of installed) {
    const xdebug = deps.phpXdebug && deps.phpXdebug[version];
    const scoped = { scoped: true, subject: `PHP ${version}`, subjectKind: 'version' };
    if (xdebug && xdebug.supported) {
      add({ ...scoped, id: `xdebug-${version}`, group: xdebug.enabled ? 'xdebug-off' : 'xdebug-on', title: xdebug.enabled ? 'Turn Xdebug off' : 'Turn Xdebug on', keywords: 'debugger', run: () => setXdebugFor(version, !xdebug.enabled) });
    }
    add({ ...scoped, id: `phpver-${version}`, group: 'php-settings', title: 'PHP settings', keywords: 'extensions', tier: 2, run: () => (pages.has('phpver') ? showPage('phpver', { version }) : showPage('settings', { tab: 'php' })) });
    add({ ...scoped, id: `phpini-${version}`, group: 'php-ini', title: 'Edit php.ini', keywords: 'ini', tier: 2, run: () => (pages.has('phpini') ? showPage('phpini', { version }) : showPage('settings', { tab: 'php' })) });
  }
  add({ id: 'sync', title: 'Sync', keywords: 'apply reload restart', run: ACTIONS.sync });
  add({ id: 'doctor', title: 'Run Doctor', keywords: 'diagnose check repair', run: ACTIONS.doctor });
  add({ id: 'check-updates', title: 'Check for updates', keywords: 'upgrade', run: () => showPage('settings', { tab: 'updates', check: true }) });
  if (deps.cloudflared) {
    add({ id: 'share-stop-all', title: 'Stop sharing all projects', keywords: 'tunnel disconnect', confirm: { title: 'Stop sharing all projects?', message: 'Every public URL stops working at once.', confirmLabel: 'Stop sharing', danger: true, icon: 'unplug' }, run: () => stopAllTunnels() });
  }
  if (deps.phpMyAdmin) add({ id: 'open-phpmyadmin', title: 'Open phpMyAdmin', keywords: 'database', tier: 1, run: () => openPhpMyAdmin() });
  if (deps.mailpit) add({ id: 'open-mailpit', title: 'Open Mailpit', keywords: 'mail email', tier: 1, run: () => openMailpit() });
  for (const name of status.logs || []) add({ id: `logs-${name}`, title: `Logs: ${name}`, keywords: 'log', tier: 2, run: () => showPage('logs', { source: name }) });
  if (Array.isArray(databaseNames)) {
    for (const name of databaseNames) {
      const scoped = { scoped: true, subject: name, subjectKind: 'database' };
      add({ ...scoped, id: `export-${name}`, group: 'db-export', title: 'Export database', keywords: 'dump backup', tier: 1,
        next: () => EXPORT_FORMATS.map((item, index) => ({ id: `export-${name}-${item.format}`, title: item.label, subject: name, tier: 1, order: index, run: () => exportDatabase(name, item.format) })) });
      add({ ...scoped, id: `drop-${name}`, group: 'db-drop', title: 'Drop database', keywords: 'delete remove', run: () => dropDatabase(name) });
    }
  } else {
    add({ id: 'db-export', title: 'Export database…', keywords: 'dump backup', tier: 1, run: () => showPage('databases') });
    add({ id: 'db-drop', title: 'Drop database…', keywords: 'delete remove', run: () => showPage('databases') });
  }
  add({ id: 'mcp-toggle', title: settings.mcpEnabled ? 'Turn MCP server off' : 'Turn MCP server on', keywords: 'ai agents', run: () => setMCPEnabled(!settings.mcpEnabled) });
  if (deps.caTrusted) {
    add({ id: 'trust-remove', title: 'Remove local certificate', keywords: 'https ca trust', confirm: { title: 'Remove the local certificate?', message: 'Browsers stop trusting your *.test sites over HTTPS until it is installed again.', confirmLabel: 'Remove', danger: true }, run: () => setCertificateTrust(false) });
  } else {
    add({ id: 'trust-install', title: 'Install local certificate', keywords: 'https ca trust', run: () => setCertificateTrust(true) });
  }
  add({ id: 'open-root', title: 'Open www folder', keywords: 'files', tier: 1, run: () => openTarget('root') });
  add({ id: 'open-terminal', title: 'Open terminal in root', keywords: 'shell console', tier: 1, run: () => openTarget('terminal') });
  for (const [page, title] of Object.entries(PAGE_TITLES)) add({ id: `go-${page}`, title: `Go to ${title}`, keywords: 'page', tier: 2, run: () => showPage(page) });
  for (const [tab, title, keywords] of SETTINGS_TABS) add({ id: `settings-${tab}`, title: `Settings: ${title}`, keywords, tier: 2, run: () => showPage('settings', { tab }) });

  const nodeInstalled = (deps.nodeInstalled || []).slice().sort(compareVersionsDesc);
  const majors = [...new Set(nodeInstalled.map((version) => version.split('.')[0]))];
  const sharing = new Set(tunnels.map((tunnel) => tunnel.project));
  for (const project of projects) {
    const name = project.name;
    const scoped = { scoped: true, subject: name, subjectKind: 'project' };
    add({ ...scoped, id: `php-${name}`, group: 'project-php', title: 'Change PHP version', keywords: 'switch', next: () => installed.map((version, index) => ({ id: `php-${name}-${version}`, title: `PHP ${version}`, subject: name, tier: 0, order: index, current: version === project.php, run: () => changeProject(name, { php: version }, `${name} now uses PHP ${version}`) })) });
    add({ ...scoped, id: `node-${name}`, group: 'project-node', title: 'Change Node.js version', keywords: 'switch', next: () => [
      { id: `node-${name}-newest`, title: nodeInstalled.length ? `Newest installed (${nodeInstalled[0]})` : 'Newest installed', subject: name, tier: 0, order: 0, run: () => changeProject(name, { node: '' }, `${name} now uses the newest Node.js`) },
      ...majors.map((major, index) => ({ id: `node-${name}-${major}`, title: `Node.js ${major}`, subject: name, tier: 0, order: index + 1, run: () => changeProject(name, { node: major }, `${name} now uses Node.js ${major}`) })),
    ] });
    if (!project.preset || project.preset === 'plain') {
      for (const preset of ['wordpress', 'laravel']) {
        add({ ...scoped, id: `preset-${preset}-${name}`, group: `preset-${preset}`, title: `Enable ${PRESET_LABELS[preset]} preset`, keywords: 'preset', run: () => changeProject(name, { preset }, `${name} now uses the ${PRESET_LABELS[preset]} preset`) });
      }
    } else {
      add({ ...scoped, id: `preset-off-${name}`, group: 'preset-off', title: 'Disable preset', keywords: PRESET_LABELS[project.preset] || '', run: () => changeProject(name, { preset: 'plain' }, `${name} is a plain project now`) });
    }
    const record = projectRecords.get(name);
    if (project.preset === 'wordpress' && record) {
      for (const [key, label] of [['wpRocket', 'WP Rocket rule'], ['imagifyWebP', 'Imagify WebP rule']]) {
        const onNow = Boolean(record[key]);
        add({ ...scoped, id: `${key}-${name}`, group: `${key}-${onNow ? 'off' : 'on'}`, title: `${onNow ? 'Disable' : 'Enable'} ${label}`, keywords: 'wordpress', run: () => changeProject(name, { [key]: !onNow }, `${label} ${onNow ? 'off' : 'on'} for ${name}`) });
      }
    }
    if (installOffered(project)) add({ ...scoped, id: `install-${name}`, group: `install-${project.preset}`, title: `Install ${APP_LABELS[project.preset]}`, keywords: 'app', run: () => installFromRow(name) });
    if (project.wordpress) add({ ...scoped, id: `plugins-${name}`, group: 'plugins', title: 'WordPress plugins', keywords: 'plug-ins', tier: 2, run: () => showPage('plugins', { name }) });
    if (deps.cloudflared) {
      if (sharing.has(name)) add({ ...scoped, id: `unshare-${name}`, group: 'unshare', title: 'Stop sharing', keywords: 'tunnel', confirm: { title: `Stop sharing ${name}?`, message: 'Its public URL stops working at once.', confirmLabel: 'Stop sharing', danger: true, icon: 'unplug' }, run: () => stopTunnel(name) });
      else add({ ...scoped, id: `share-${name}`, group: 'share', title: 'Share on a public URL', keywords: 'tunnel', run: () => startTunnel(name) });
    }
    if (restorable(name)) add({ ...scoped, id: `restore-${name}`, group: 'restore', title: 'Restore defaults', keywords: 'reset', run: () => restoreDefaults(name) });
    add({ ...scoped, id: `site-${name}`, group: 'open-site', title: 'Open site', keywords: 'browser', tier: 1, run: () => openProjectSite(name) });
    add({ ...scoped, id: `folder-${name}`, group: 'open-folder', title: 'Open folder', keywords: 'files', tier: 1, run: () => openProjectFolder(name) });
    add({ ...scoped, id: `terminal-${name}`, group: 'open-terminal', title: 'Open terminal', keywords: 'shell console', tier: 1, run: () => openProjectTerminal(name) });
    add({ ...scoped, id: `plogs-${name}`, group: 'project-logs', title: 'Logs', keywords: 'errors', tier: 2, run: () => showPage('logs', { project: name }) });
    add({ ...scoped, id: `edit-${name}`, group: 'edit', title: 'Edit project', keywords: 'settings', tier: 2, run: () => showPage('edit', { name }) });
  }
  return list;
}

// Scoped entries folded into one entry per command, whose next step lists
// the subjects.
function foldCommands(list) {
  const folded = [];
  const groups = new Map();
  for (const entry of list) {
    if (!entry.scoped) {
      folded.push(entry);
      continue;
    }
    if (!groups.has(entry.group)) {
      const holder = { id: entry.group, title: `${entry.title}…`, keywords: entry.keywords, tier: entry.tier, order: entry.order, members: [] };
      holder.next = () => holder.members.map((member, index) => ({ ...member, title: member.subject, subject: '', scoped: false, order: index, verb: member.title }));
      groups.set(entry.group, holder);
      folded.push(holder);
    }
    groups.get(entry.group).members.push(entry);
  }
  return folded;
}

// ---- the palette ----

let paletteSteps = []; // [{title, entries}] — the first is the full list
let paletteShown = [];
let paletteIndex = 0;

function paletteOpen() {
  const box = $('#palette');
  return Boolean(box && !box.hidden);
}

function togglePalette() {
  if (paletteOpen()) closePalette();
  else openPalette();
}

function openPalette() {
  if (databaseNames === null) {
    getJSON('/api/databases?cached=1').then((answer) => {
      if (databaseNames === null && answer && Array.isArray(answer.databases) && answer.databases.length) databaseNames = answer.databases;
    }).catch(() => {});
  }
  closeDockPopovers(true);
  paletteSteps = [{ title: '', entries: buildCommands() }];
  $('#palette').hidden = false;
  const input = $('#palette-input');
  input.value = '';
  input.focus();
  paintPalette();
}

function closePalette() {
  $('#palette').hidden = true;
  paletteSteps = [];
}

function entriesFor(query) {
  const step = paletteSteps[paletteSteps.length - 1];
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  const recent = recentCommands();
  const recency = (entry) => {
    const at = recent.indexOf(entry.id);
    return at < 0 ? Infinity : at;
  };
  if (paletteSteps.length > 1) {
    const scored = step.entries.map((entry) => ({ entry, score: words.length ? scoreEntry({ ...entry, scoped: false }, words) : 0 }))
      .filter((item) => item.score >= 0);
    scored.sort((a, b) => b.score - a.score || a.entry.order - b.entry.order);
    return scored.map((item) => item.entry);
  }
  if (!words.length) {
    const entries = foldCommands(step.entries);
    return entries.sort((a, b) => recency(a) - recency(b) || a.tier - b.tier || a.order - b.order);
  }
  // A scoped entry shows itself once the query names its subject; its
  // folded entry shows while no subject of its command is named.
  const scored = [];
  const namedGroups = new Set();
  for (const entry of step.entries) {
    const score = scoreEntry(entry, words);
    if (score < 0) continue;
    scored.push({ entry, score });
    if (entry.scoped) namedGroups.add(entry.group);
  }
  for (const holder of foldCommands(step.entries)) {
    if (!holder.members || namedGroups.has(holder.id)) continue;
    const score = scoreEntry({ ...holder, scoped: false, subject: '' }, words);
    if (score >= 0) scored.push({ entry: holder, score });
  }
  scored.sort((a, b) => b.score - a.score || a.entry.tier - b.entry.tier || recency(a.entry) - recency(b.entry) || a.entry.order - b.entry.order);
  return scored.map((item) => item.entry);
}

function paintPalette() {
  const input = $('#palette-input');
  const step = paletteSteps[paletteSteps.length - 1];
  $('#palette-step').textContent = step.title;
  $('#palette-step').hidden = !step.title;
  paletteShown = entriesFor(input.value).slice(0, 60);
  paletteIndex = Math.min(paletteIndex, Math.max(0, paletteShown.length - 1));
  const list = $('#palette-list');
  list.replaceChildren(...paletteShown.map((entry, index) => {
    const item = el('li', { class: `palette-item${index === paletteIndex ? ' selected' : ''}`, role: 'option', dataset: { command: entry.id } },
      el('span', { class: 'palette-title', text: entry.title }),
      entry.scoped && entry.subject ? el('span', { class: 'palette-subject', text: entry.subject }) : null,
      entry.current ? el('span', { class: 'pill', text: 'current' }) : null);
    item.addEventListener('mousemove', () => {
      if (paletteIndex !== index) {
        paletteIndex = index;
        highlight();
      }
    });
    item.addEventListener('click', () => runPaletteEntry(entry));
    return item;
  }));
  if (!paletteShown.length) list.append(el('li', { class: 'palette-empty muted', text: 'No command matches.' }));
}

function highlight() {
  $$('#palette-list .palette-item').forEach((item, index) => item.classList.toggle('selected', index === paletteIndex));
  const selected = $('#palette-list .palette-item.selected');
  if (selected) selected.scrollIntoView({ block: 'nearest' });
}

async function runPaletteEntry(entry) {
  if (!entry) return;
  if (entry.next) {
    rememberCommand(entry.id);
    const title = entry.verb ? `${entry.verb} · ${entry.title}` : entry.scoped && entry.subject ? `${entry.title} · ${entry.subject}` : entry.title.replace(/…$/, '');
    paletteSteps.push({ title, entries: entry.next() });
    $('#palette-input').value = '';
    paletteIndex = 0;
    paintPalette();
    return;
  }
  rememberCommand(entry.id);
  closePalette();
  if (entry.confirm && !(await confirmDialog(entry.confirm))) return;
  entry.run();
}

document.addEventListener('DOMContentLoaded', () => {
  const input = $('#palette-input');
  input.addEventListener('input', () => {
    paletteIndex = 0;
    paintPalette();
  });
  input.addEventListener('keydown', (event) => {
    if (event.key === 'ArrowDown') {
      event.preventDefault();
      paletteIndex = Math.min(paletteShown.length - 1, paletteIndex + 1);
      highlight();
    } else if (event.key === 'ArrowUp') {
      event.preventDefault();
      paletteIndex = Math.max(0, paletteIndex - 1);
      highlight();
    } else if (event.key === 'Enter') {
      event.preventDefault();
      runPaletteEntry(paletteShown[paletteIndex]);
    } else if (event.key === 'Backspace' && !input.value && paletteSteps.length > 1) {
      event.preventDefault();
      paletteSteps.pop();
      paletteIndex = 0;
      paintPalette();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      closePalette();
    }
  });
  $('#palette').addEventListener('mousedown', (event) => {
    if (event.target.id === 'palette') closePalette();
  });
});
