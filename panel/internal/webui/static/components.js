// The Components and Updates tabs: what the control panel can put on disk,
// installs and updates, the update check walked one component at a time, and
// Update all.
'use strict';

// Components with an installer of the control panel.
const INSTALLABLE = [
  { target: 'phpmyadmin', label: 'phpMyAdmin', present: 'phpMyAdmin', version: 'phpMyAdminVersion', note: 'Database admin in the browser.' },
  { target: 'mailpit', label: 'Mailpit', present: 'mailpit', version: 'mailpitVersion', note: 'Catches the mail your sites send.' },
  { target: 'wp-cli', label: 'WP-CLI', present: 'wpCli', note: 'WordPress on the command line.' },
  { target: 'composer', label: 'Composer', present: 'composer', note: "PHP's package manager." },
  { target: 'cloudflared', label: 'cloudflared', present: 'cloudflared', version: 'cloudflaredVersion', note: 'Shares a project on a public address.' },
  { target: 'quilloven', label: 'Quilloven', present: 'quilloven', version: 'quillovenVersion', note: 'The terminal.' },
];

// Components this platform installs through its package manager: Homebrew
// where it exists, else the distribution.
const GUIDED = [
  { key: 'caddy', label: 'Caddy', present: 'caddy', version: 'caddyVersion', brew: 'brew install caddy', apt: 'apt install caddy' },
  { key: 'mariadb', label: 'MariaDB', present: 'mariadb', version: 'mariadbVersion', brew: 'brew install mariadb', apt: 'apt install mariadb-server', service: true },
  { key: 'redis', label: 'Redis', present: 'redis', version: 'redisVersion', brew: 'brew install redis', apt: 'apt install redis-server', service: true },
  { key: 'python', label: 'Python', present: 'pythonInstalled', brew: 'brew install python@3.13', apt: 'apt install python3' },
];

function brewState() {
  const brew = lastDeps && lastDeps.brew;
  return brew && typeof brew === 'object' ? brew : { brew: false, tapped: false };
}

function lastLines(lines, n) {
  return (lines || []).slice(-n);
}

// Installs one component by its target. Resolves true when it worked.
async function installComponent(target, label = target) {
  const progress = showProgress(`Installing ${label}…`);
  let answer;
  try {
    answer = await send('POST', `/api/install?${new URLSearchParams({ target })}`);
  } catch (error) {
    answer = { error: errorText(error) };
  }
  let ok = !answer.error;
  let lines = Array.isArray(answer.steps) ? answer.steps : [];
  let error = answer.error || '';
  if (ok && answer.jobId) {
    const seen = [];
    const job = await awaitJob(answer.jobId, (batch) => {
      seen.push(...batch);
      progress.update(`Installing ${label}…`, lastLines(seen, 4));
    });
    ok = job.ok;
    lines = job.lines;
    error = job.error;
  }
  if (ok) progress.done(`Installed ${label}`, { detail: lastLines(lines, 3) });
  else progress.fail(`Couldn't install ${label}`, { detail: [...lastLines(lines, 6), error].filter(Boolean) });
  await loadDeps();
  return ok;
}

// ---- Components ----

let nodeAvailable = null;
let showEndOfLife = false;

function componentCard(title, state, action, note) {
  return el('div', { class: 'row component', dataset: { component: title } },
    el('div', { class: 'row-main' },
      el('div', { class: 'row-title' }, title, state ? el('span', { class: `pill${state.tone ? ` ${state.tone}` : ''}`, text: state.text }) : null),
      note ? (note instanceof Node ? note : el('div', { class: 'muted small', text: note })) : null),
    action || null);
}

function installAction(target, label, present) {
  if (present && !hasUpdate(target)) return el('span', { class: 'muted small', text: 'Installed' });
  const button = iconButton(present ? 'arrow-up-circle' : 'download', present ? 'Update' : 'Install', { class: 'btn small', dataset: { install: target } });
  button.addEventListener('click', async () => {
    button.disabled = true;
    if (await installComponent(target, label)) await recheckComponent(target);
    button.disabled = false;
  });
  return button;
}

function renderComponentsTab() {
  const panel = settingsPanel('components');
  if (!panel) return;
  panel.replaceChildren();
  const deps = lastDeps || {};
  const brew = brewState();
  const hasBrew = Boolean(brew.brew);

  panel.append(el('h2', { text: 'Services' }));
  for (const item of GUIDED) {
    const present = Array.isArray(deps[item.present]) ? deps[item.present].length > 0 : Boolean(deps[item.present]);
    const version = item.version && deps[item.version] ? ` ${deps[item.version]}` : '';
    const how = hasBrew ? item.brew : item.apt;
    const note = el('div', { class: 'muted small' }, present ? 'Found on this computer.' : 'Install it with ', present ? null : el('code', { text: how }), present ? null : '; it is found automatically.',
      item.service && hasBrew ? ' Do not start it with Homebrew\'s service manager: Tamberlode runs it.' : null);
    panel.append(componentCard(item.label, present ? { text: `Installed${version}` } : { text: 'Missing', tone: 'amber' }, null, note));
  }

  panel.append(el('h2', { class: 'section', text: 'PHP' }));
  const installed = installedPHP();
  const phpNote = el('div', { class: 'small muted' });
  let phpAction = null;
  if (!hasBrew) {
    phpNote.append(installed.length ? "The distribution's PHP is linked in and runs your projects. " : 'No PHP found. ', 'Other versions come from the distribution: ', el('code', { text: 'apt install php8.2-fpm' }), '.');
  } else if (!brew.tapped) {
    phpNote.append('More PHP versions come from a third-party Homebrew tap.');
    phpAction = iconButton('plus', 'Add tap', { class: 'btn small', id: 'php-add-tap' });
    phpAction.addEventListener('click', addPHPTap);
  } else {
    phpNote.append('Pick a release to install.');
    phpAction = el('span', { class: 'toolbar' });
    loadPHPPicker(phpAction);
  }
  panel.append(componentCard('PHP', installed.length ? { text: `${installed.length} installed` } : { text: 'Missing', tone: 'amber' }, phpAction, phpNote));
  const tiles = el('div', { class: 'tiles' });
  const projects = (lastStatus && lastStatus.projects) || [];
  for (const version of installed) {
    const count = projects.filter((project) => resolvePHP(project.php, installed) === version).length;
    const tile = el('div', { class: 'tile' },
      el('button', { type: 'button', class: 'link tile-title', text: `PHP ${version}`, onclick: () => showPage('phpver', { version }) }),
      el('button', { type: 'button', class: 'link small', text: `${count} ${plural(count, 'project')}`, onclick: () => showPage('projects', { php: version }) }));
    tiles.append(tile);
  }
  panel.append(tiles);

  panel.append(el('h2', { class: 'section', text: 'Node.js' }));
  const nodeTiles = el('div', { class: 'tiles' });
  for (const version of deps.nodeInstalled || []) {
    const remove = iconButton('trash-2', '', { class: 'btn ghost icon-only small', 'aria-label': `Remove Node.js ${version}` });
    remove.addEventListener('click', () => removeNode(version));
    const update = iconButton('arrow-up-circle', '', { class: 'btn ghost icon-only small', 'aria-label': `Update Node.js ${version}` });
    update.addEventListener('click', () => installComponent(`node-${String(version).split('.')[0]}`, `Node.js ${String(version).split('.')[0]}`));
    nodeTiles.append(el('div', { class: 'tile' }, el('strong', { text: `Node.js ${version}` }), el('span', { class: 'row-actions' }, update, remove)));
  }
  if (!(deps.nodeInstalled || []).length) nodeTiles.append(el('p', { class: 'muted small', text: 'No Node.js version is installed.' }));
  panel.append(nodeTiles, nodePicker());

  panel.append(el('h2', { class: 'section', text: 'Tools' }));
  for (const item of INSTALLABLE) {
    const present = Boolean(deps[item.present]);
    const version = item.version && deps[item.version] ? ` ${deps[item.version]}` : '';
    panel.append(componentCard(item.label, present ? { text: `Installed${version}` } : { text: 'Not installed' }, installAction(item.target, item.label, present), item.note));
  }

  const checks = (lastChecks && lastChecks.length ? lastChecks : deps.checks) || [];
  const failed = checks.filter((check) => check && check.ok === false);
  if (failed.length) {
    panel.append(el('h2', { class: 'section', text: 'Diagnostics' }));
    for (const check of failed) {
      const fix = check.target ? installAction(check.target, check.target, false) : null;
      panel.append(componentCard(check.name || 'Check', { text: 'Failed', tone: 'red' }, fix, String(check.detail || '')));
    }
  }
}

async function addPHPTap() {
  const brew = brewState();
  const tap = brew.tap || 'shivammathur/php';
  const sure = await confirmDialog({ title: `Add the Homebrew tap ${tap}?`, message: 'Tapping adds a third-party repository to Homebrew.', confirmLabel: 'Add tap' });
  if (!sure) return;
  const progress = showProgress(`Adding ${tap}…`);
  try {
    const answer = await send('POST', '/api/brew/tap');
    if (answer.error) throw new Error(answer.error);
    progress.done(`Added ${tap}`);
  } catch (error) {
    progress.fail(`Couldn't add ${tap}`, { detail: [errorText(error)] });
  }
  await loadDeps();
}

async function loadPHPPicker(host) {
  let rows = [];
  try {
    const answer = await getJSON('/api/php/available');
    rows = Array.isArray(answer) ? answer : answer.versions || answer.rows || [];
  } catch (_) {
    rows = [];
  }
  rows = rows.slice().sort((a, b) => String(b.branch).localeCompare(String(a.branch), undefined, { numeric: true }));
  const select = el('select', { 'aria-label': 'PHP release' });
  for (const row of rows) select.append(el('option', { value: row.branch, text: `PHP ${row.branch}${row.installed ? ' (installed)' : ''}` }));
  const preferred = rows.find((row) => row.outdated) || rows.find((row) => !row.installed) || rows[0];
  if (preferred) select.value = preferred.branch;
  const button = iconButton('download', 'Install', { class: 'btn small' });
  button.addEventListener('click', () => installComponent(`php-${select.value}`, `PHP ${select.value}`));
  host.replaceChildren(select, button);
}

// Dotted versions compared part by part as numbers: positive when a is newer.
function compareDotted(a, b) {
  const left = String(a).split('.').map((part) => parseInt(part, 10) || 0);
  const right = String(b).split('.').map((part) => parseInt(part, 10) || 0);
  for (let i = 0; i < Math.max(left.length, right.length); i += 1) {
    const diff = (left[i] || 0) - (right[i] || 0);
    if (diff) return diff;
  }
  return 0;
}

// Where a release stands against what is installed: 'update' when its major
// is installed but older than the release, 'new' when the major is not
// installed, 'current' when an install of the major is at the release.
function nodeReleaseState(row, installed) {
  const major = String(row.major);
  const mine = installed.filter((version) => String(version).split('.')[0] === major);
  if (!mine.length) return { state: 'new' };
  const newest = mine.reduce((best, version) => (compareDotted(version, best) > 0 ? version : best));
  return compareDotted(newest, row.version) >= 0 ? { state: 'current' } : { state: 'update', from: newest };
}

const NODE_STATE_ORDER = { update: 0, new: 1, current: 2 };

// The releases of one group, updates first, then new majors, then those up
// to date; newest major first within each.
function orderNodeGroup(rows, installed) {
  return rows
    .map((row) => ({ row, ...nodeReleaseState(row, installed) }))
    .sort((a, b) => NODE_STATE_ORDER[a.state] - NODE_STATE_ORDER[b.state] || Number(b.row.major) - Number(a.row.major));
}

function nodeOptionText({ row, state, from }) {
  let text = `Node.js ${row.version || row.major}`;
  if (state === 'update') text += ` (update from ${from})`;
  else if (state === 'current') text += ' (installed)';
  if (row.emulated) text += ' (Rosetta)';
  return text;
}

function nodePicker() {
  const box = el('div', { class: 'toolbar' });
  const select = el('select', { 'aria-label': 'Node.js version', id: 'node-picker' });
  const button = iconButton('download', 'Install', { class: 'btn small', disabled: true });
  const eol = el('label', { class: 'check small' }, el('input', { type: 'checkbox', checked: showEndOfLife }), 'Show end-of-life');
  eol.querySelector('input').addEventListener('change', (event) => {
    showEndOfLife = event.target.checked;
    renderComponentsTab();
  });
  const fill = () => {
    select.replaceChildren();
    const installed = ((lastDeps && lastDeps.nodeInstalled) || []).map(String);
    const rows = (nodeAvailable || []).filter((row) => row && row.version);
    const groups = [{ label: 'Supported', rows: rows.filter((row) => !row.eol) }];
    if (showEndOfLife) groups.push({ label: 'End-of-life', rows: rows.filter((row) => row.eol) });
    for (const group of groups) {
      if (!group.rows.length) continue;
      const holder = el('optgroup', { label: group.label });
      for (const item of orderNodeGroup(group.rows, installed)) {
        const option = el('option', { value: String(item.row.major), text: nodeOptionText(item), dataset: { state: item.state } });
        if (item.row.blocked) {
          option.disabled = true;
          option.title = String(item.row.blocked);
        }
        holder.append(option);
      }
      select.append(holder);
    }
    const first = $$('option', select).find((option) => !option.disabled);
    if (first) select.value = first.value;
    button.disabled = !first;
  };
  if (nodeAvailable === null) {
    nodeAvailable = [];
    setTimeout(loadNodeReleases);
  }
  fill();
  button.addEventListener('click', () => installComponent(`node-${select.value}`, `Node.js ${select.value}`));
  if (nodeListState === 'loading') {
    box.append(el('span', { class: 'muted small', id: 'node-picker-state', text: 'Loading the Node.js releases…' }));
    return box;
  }
  if (nodeListState !== 'ok' || !select.options.length) {
    // Without the release list there is nothing to pick: say why and offer
    // to ask again.
    const retry = iconButton('refresh-cw', 'Try again', { class: 'btn small', id: 'node-picker-retry' });
    retry.addEventListener('click', () => loadNodeReleases());
    const why = nodeListState === 'ok' ? 'No Node.js release is offered for this computer.' : `Couldn't load the Node.js releases${nodeListError ? `: ${nodeListError}` : '.'}`;
    box.append(el('span', { class: 'muted small', id: 'node-picker-state', text: why }), retry);
    return box;
  }
  box.append(select, button, eol);
  return box;
}

let nodeListState = 'loading';
let nodeListError = '';

async function loadNodeReleases() {
  nodeAvailable = [];
  nodeListState = 'loading';
  nodeListError = '';
  if (currentPage === 'settings' && settingsTab === 'components') renderComponentsTab();
  try {
    const answer = await getJSON('/api/node/available');
    if (!Array.isArray(answer)) throw new Error((answer && answer.error) || 'no answer');
    nodeAvailable = answer;
    nodeListState = 'ok';
  } catch (error) {
    nodeListState = 'failed';
    nodeListError = errorText(error);
  }
  if (currentPage === 'settings' && settingsTab === 'components') renderComponentsTab();
}

async function removeNode(version) {
  const sure = await confirmDialog({ title: `Remove Node.js ${version}?`, message: 'Its folder is deleted, along with any global npm packages installed with it.', confirmLabel: 'Remove', danger: true });
  if (!sure) return;
  try {
    const answer = await send('DELETE', `/api/node/${encodeURIComponent(version)}`);
    if (answer.error) throw new Error(answer.error);
    showToast(`Removed Node.js ${version}`);
  } catch (error) {
    showToast(`Couldn't remove Node.js ${version}: ${errorText(error)}`, { error: true });
  }
  await loadDeps();
}

// ---- Updates ----

const FRESH_MS = 10 * 60 * 1000;
let updateState = { components: [], results: [], due: [], checkedAt: '', nextCheckAt: '' };
let updateChecking = '';
let autoCheckDone = false;

function setUpdateResults(rows) {
  updateResults = rows;
  emit('updates');
}

async function loadSavedUpdates() {
  try {
    const answer = await getJSON('/api/updates');
    if (answer && !answer.error) {
      updateState = { components: answer.components || [], results: answer.results || [], due: answer.due || [], checkedAt: answer.checkedAt || '', nextCheckAt: answer.nextCheckAt || '' };
      setUpdateResults(updateState.results);
    }
  } catch (_) {
    // no saved results
  }
}

function mergeRow(row) {
  const rows = updateState.results.filter((other) => other.name !== row.name);
  rows.push(row);
  const order = updateState.components;
  rows.sort((a, b) => order.indexOf(a.name) - order.indexOf(b.name));
  updateState.results = rows;
  updateState.due = updateState.due.filter((name) => name !== row.name);
  setUpdateResults(rows);
}

// Checks one component again and puts its row in place.
async function recheckComponent(name) {
  try {
    const row = await getJSON(`/api/updates?${new URLSearchParams({ target: name, refresh: '1' })}`);
    if (row && !row.error && row.name) mergeRow(row);
  } catch (_) {
    // the old row stays
  }
  renderUpdatesTab();
}

// Walks the due components one request at a time. kinds limits the walk
// ('components', 'self' or both).
async function checkUpdates(kinds = { components: true, self: true }) {
  if (updateChecking) return;
  await loadSavedUpdates();
  const due = updateState.due.filter((name) => (name === 'self' ? kinds.self : kinds.components));
  if (!due.length) {
    renderUpdatesTab();
    return;
  }
  setDockBadge('settings', { spinner: true });
  const fresh = [];
  let resolved = 0;
  const brew = brewState();
  let brewUpdated = false;
  for (const name of due) {
    updateChecking = name;
    renderUpdatesTab();
    if (name.startsWith('php-') && brew.brew && !brewUpdated) {
      brewUpdated = true;
      await send('POST', '/api/brew/update').catch(() => null);
    }
    try {
      const row = await getJSON(`/api/updates?${new URLSearchParams({ target: name, refresh: '1' })}`);
      if (row && !row.error && row.name) {
        fresh.push(row);
        if (!row.error) resolved += 1;
      } else {
        fresh.push({ name, label: name, error: (row && row.error) || 'no answer' });
      }
    } catch (error) {
      fresh.push({ name, label: name, error: errorText(error) });
    }
  }
  updateChecking = '';
  if (!resolved) {
    showToast("Couldn't check for updates", { error: true, detail: fresh.map((row) => `${row.label}: ${row.error}`).slice(0, 6) });
    setUpdateResults(updateState.results);
  } else {
    for (const row of fresh) mergeRow(row);
    await loadSavedUpdates();
  }
  renderUpdatesTab();
}

function updateLabel(row) {
  return row.label || row.name;
}

function phpBranchOf(row) {
  return row.name.startsWith('php-') ? row.name.slice(4) : '';
}

async function updateOne(row) {
  if (row.name === 'self') return updateSelf(row);
  const branch = phpBranchOf(row);
  if (branch) return upgradePHP([branch]);
  const ok = await installComponent(row.target || row.name, updateLabel(row));
  await recheckComponent(row.name);
  return ok;
}

async function updateSelf(row, progress = showProgress(`Downloading Tamberlode ${row.latest || ''}…`.replace(' …', '…'))) {
  let answer;
  try {
    answer = await send('POST', '/api/self-update');
  } catch (error) {
    answer = { error: errorText(error) };
  }
  if (answer.error) {
    progress.fail("Couldn't update Tamberlode", { detail: [...lastLines(answer.steps, 6), answer.error] });
    return false;
  }
  progress.done('Update installed. Quit and reopen Tamberlode to finish.', { detail: lastLines(answer.steps, 3) });
  return true;
}

// PHP branches update in one request, so a running stack restarts once.
async function upgradePHP(branches, progress = showProgress(`Updating PHP ${branches.join(', ')}…`)) {
  let answer;
  try {
    answer = await send('POST', `/api/php/upgrade?${new URLSearchParams({ branches: branches.join(',') })}`);
  } catch (error) {
    answer = { error: errorText(error) };
  }
  let ok = !answer.error;
  let lines = answer.steps || [];
  let error = answer.error || '';
  if (ok && answer.jobId) {
    const job = await awaitJob(answer.jobId, (batch) => progress.update(`Updating PHP ${branches.join(', ')}…`, lastLines(batch, 4)));
    ok = job.ok;
    lines = job.lines;
    error = job.error;
  }
  if (ok) progress.done(`Updated PHP ${branches.join(', ')}`, { detail: lastLines(lines, 3) });
  else progress.fail(`Couldn't update PHP ${branches.join(', ')}`, { detail: [...lastLines(lines, 6), error].filter(Boolean) });
  for (const branch of branches) await recheckComponent(`php-${branch}`);
  await loadDeps();
  return ok;
}

// Update all: the other components one by one, the PHP branches as one
// batch, the control panel itself last, under one counting toast.
async function updateAll() {
  const outdated = updateState.results.filter((row) => row.outdated && row.updatable !== false);
  const others = outdated.filter((row) => row.name !== 'self' && !phpBranchOf(row));
  const branches = outdated.filter((row) => phpBranchOf(row)).map(phpBranchOf);
  const self = outdated.find((row) => row.name === 'self');
  const steps = [...others.map((row) => ({ label: updateLabel(row), run: () => installComponent(row.target || row.name, updateLabel(row)).then((ok) => recheckComponent(row.name).then(() => ok)) }))];
  if (branches.length) steps.push({ label: `PHP ${branches.join(', ')}`, run: () => upgradePHP(branches) });
  if (self) steps.push({ label: 'Tamberlode', run: () => updateSelf(self) });
  if (!steps.length) return;
  const progress = showProgress('Updating…');
  const failed = [];
  for (const [index, step] of steps.entries()) {
    progress.update(`Updating ${index + 1} of ${steps.length}: ${step.label}`);
    if (!(await step.run())) failed.push(step.label);
  }
  if (failed.length) progress.fail(`${failed.length} of ${steps.length} ${plural(steps.length, 'update')} failed`, { detail: failed });
  else progress.done(`Updated ${steps.length} ${plural(steps.length, 'component')}`);
  renderUpdatesTab();
}

function minutesUntil(stamp) {
  const at = Date.parse(stamp);
  if (!Number.isFinite(at)) return 0;
  return Math.max(1, Math.ceil((at - Date.now()) / 60000));
}

function versionArrow(row) {
  return el('span', { class: 'versions' },
    row.versionUnknown || !row.installed ? el('span', { class: 'muted', text: 'version unknown' }) : el('code', { text: String(row.installed) }),
    ' → ', el('code', { text: String(row.latest || '') }));
}

function renderUpdatesTab() {
  const panel = settingsPanel('updates');
  if (!panel) return;
  panel.replaceChildren();
  const results = updateState.results || [];
  const fresh = !updateState.due.length && updateState.nextCheckAt;
  const check = iconButton(updateChecking ? 'loader-circle' : 'refresh-cw', updateChecking ? 'Checking…' : fresh ? `Check again in ${minutesUntil(updateState.nextCheckAt)} min` : 'Check for updates', { class: 'btn', id: 'updates-check', disabled: Boolean(updateChecking) });
  check.addEventListener('click', () => checkUpdates());
  // Only a row with an answer (a latest version) is up to date; a failed
  // check and a check that gave no version (not configured, a development
  // build, a foreign install) are shown as not checked, components that
  // aren't installed apart.
  const available = results.filter((row) => row.outdated);
  const absent = results.filter((row) => !row.outdated && !row.error && row.present === false);
  const failed = results.filter((row) => !row.outdated && !absent.includes(row) && (row.error || !row.latest));
  const current = results.filter((row) => !row.outdated && !absent.includes(row) && !failed.includes(row));
  const head = el('div', { class: 'toolbar' }, check);
  if (available.length > 1) {
    const all = iconButton('arrow-up-circle', 'Update all', { class: 'btn primary', id: 'updates-all' });
    all.addEventListener('click', updateAll);
    head.append(all);
  }
  if (updateChecking) head.append(el('span', { class: 'muted small', text: `Checking ${updateChecking}…` }));
  else if (updateState.checkedAt) head.append(el('span', { class: 'muted small', text: `Last checked ${new Date(updateState.checkedAt).toLocaleString()}` }));
  panel.append(head);
  if (!results.length) {
    panel.append(el('p', { class: 'muted', text: 'Not checked yet.' }));
    return;
  }
  if (!available.length) {
    if (current.length && !failed.length) panel.append(el('p', { class: 'ok-line', text: 'Everything is up to date' }));
    else if (current.length) panel.append(el('p', { class: 'muted', id: 'updates-summary', text: `No update found for the ${current.length} checked ${plural(current.length, 'component')}; ${failed.length} couldn't be checked.` }));
    else panel.append(el('p', { class: 'muted', id: 'updates-summary', text: "Nothing could be checked: no component gave an answer." }));
  } else {
    panel.append(el('h2', { class: 'section', text: 'Available' }));
    for (const row of available) {
      const button = iconButton('arrow-up-circle', 'Update', { class: 'btn small', dataset: { update: row.name } });
      button.addEventListener('click', async () => {
        button.disabled = true;
        await updateOne(row);
        renderUpdatesTab();
      });
      const notes = el('div', { class: 'small' });
      if (row.note) notes.append(el('div', { class: 'muted', text: String(row.note) }));
      if (Array.isArray(row.notes)) for (const release of row.notes) notes.append(releaseElement(release));
      panel.append(el('div', { class: 'row', dataset: { updateRow: row.name } },
        el('div', { class: 'row-main' }, el('div', { class: 'row-title' }, updateLabel(row), versionArrow(row)), notes),
        row.updatable === false ? null : button));
    }
  }
  const section = (id, title, rows, describe) => {
    if (!rows.length) return;
    const holder = el('div', { dataset: { updateSection: id } }, el('h2', { class: 'section', text: title }));
    for (const row of rows) {
      const version = describe === 'version' ? String(row.installed || row.latest || '') : '';
      const why = describe === 'version' ? row.note : describe === 'reason' ? row.error || row.note || 'No answer about a newer version.' : row.note;
      holder.append(el('div', { class: 'row', dataset: { updateRow: row.name } }, el('div', { class: 'row-main' },
        el('div', { class: 'row-title' }, updateLabel(row), version ? el('code', { class: 'muted', text: version }) : null),
        why ? el('div', { class: 'muted small', text: String(why) }) : null)));
    }
    panel.append(holder);
  };
  section('unchecked', "Couldn't check", failed, 'reason');
  section('current', 'Up to date', current, 'version');
  section('absent', 'Not installed', absent, 'note');
}

// The tab shows the count of available updates.
function paintUpdatesBadge() {
  const tab = $('#settings-tabs [data-tab-id="updates"]');
  if (!tab) return;
  const old = $('.badge', tab);
  if (old) old.remove();
  const count = (updateResults || []).filter((row) => row && row.outdated).length;
  if (updateChecking) tab.append(el('span', { class: 'badge' }, iconElement('loader-circle', 10, 'spin')));
  else if (count) tab.append(el('span', { class: 'badge amber', text: String(count) }));
}

on('updates', paintUpdatesBadge);
on('settings-tab', (tab) => {
  if (tab === 'components') renderComponentsTab();
  else if (tab === 'updates') renderUpdatesTab();
});
on('deps', () => {
  if (currentPage === 'settings' && settingsTab === 'components') renderComponentsTab();
});
on('updates', () => {
  if (currentPage === 'settings' && settingsTab === 'updates') renderUpdatesTab();
});
on('ready', async () => {
  await loadSavedUpdates();
  // First run: send the user to the missing pieces.
  const deps = lastDeps || {};
  if (lastDeps && currentPage === 'overview' && (!deps.caddy || !deps.mariadb || !(deps.phpInstalled || []).length)) {
    showPage('settings', { tab: 'components' });
    showToast('Install Caddy, MariaDB and a PHP version to get started', { icon: 'package' });
  }
  if (autoCheckDone) return;
  autoCheckDone = true;
  const kinds = { components: settings.checkComponentUpdates !== false, self: settings.checkSelfUpdates !== false };
  const last = Date.parse(updateState.checkedAt || '');
  if ((kinds.components || kinds.self) && !(Number.isFinite(last) && Date.now() - last < FRESH_MS)) checkUpdates(kinds);
});
