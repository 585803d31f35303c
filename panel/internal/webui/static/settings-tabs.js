// The Settings tabs that save one control at a time: General, PHP, Git,
// WordPress, MCP and About. Every control saves the moment it changes.
'use strict';

// ---- small builders shared by the tabs ----

function settingsPanel(tab) {
  return $(`#settings-panels [data-panel="${tab}"]`);
}

// A labelled row: the text (with an optional note under it) and its control.
function settingRow(title, note, control) {
  return el('div', { class: 'row setting-row' },
    el('div', { class: 'row-main' }, el('div', { class: 'row-title', text: title }), note ? el('div', { class: 'muted small', text: note }) : null),
    control);
}

// A switch that calls onChange with the wanted state; it shows the new state
// at once and the caller's answer (false) puts it back.
function settingSwitch(on, label, onChange) {
  const node = switchElement(on, { tabindex: '0', 'aria-label': label });
  const flip = async () => {
    if (node.classList.contains('disabled')) return;
    const wanted = !node.classList.contains('on');
    node.classList.toggle('on', wanted);
    node.setAttribute('aria-checked', String(wanted));
    node.classList.add('disabled');
    let kept = true;
    try {
      kept = (await onChange(wanted)) !== false;
    } finally {
      node.classList.remove('disabled');
    }
    if (!kept) {
      node.classList.toggle('on', !wanted);
      node.setAttribute('aria-checked', String(!wanted));
    }
  };
  node.addEventListener('click', flip);
  node.addEventListener('keydown', (event) => {
    if (event.key === ' ' || event.key === 'Enter') {
      event.preventDefault();
      flip();
    }
  });
  return node;
}

// The scope names git reports, in words.
const GIT_SCOPES = { system: "Git's system config", local: "this folder's repository", worktree: 'the worktree', command: 'the environment', env: 'the environment' };

// ---- General ----

const AUTOSTART = [
  { key: 'autostartMailpit', name: 'Mailpit' },
  { key: 'autostartRedis', name: 'Redis' },
];

function renderGeneralTab() {
  const panel = settingsPanel('general');
  panel.replaceChildren();
  panel.append(el('h2', { text: 'Start with the stack' }),
    el('p', { class: 'muted small', text: 'Caddy, PHP and MariaDB always start. The others start only when switched on here.' }));
  for (const item of AUTOSTART) {
    panel.append(settingRow(`Start ${item.name} with the stack`, null, settingSwitch(Boolean(settings[item.key]), `Start ${item.name}`, async (on) => {
      const saved = await saveSettings({ [item.key]: on });
      if (saved) showToast(on ? `${item.name} will start with the stack.` : `${item.name} won't be started by Start or Sync. A running instance stays up until the next Sync.`);
      return saved;
    })));
  }
  panel.append(el('h2', { class: 'section', text: 'Mailpit' }),
    settingRow('Open Mailpit inside the window', 'Shows Mailpit in a pane over the page instead of the browser.', settingSwitch(Boolean(settings.mailpitInline), 'Open Mailpit inside the window', (on) => saveSettings({ mailpitInline: on }))));
  panel.append(el('h2', { class: 'section', text: 'Updates' }),
    settingRow('Check component updates at start', null, settingSwitch(settings.checkComponentUpdates !== false, 'Check component updates at start', (on) => saveSettings({ checkComponentUpdates: on }))),
    settingRow("Check Tamberlode's own updates at start", null, settingSwitch(settings.checkSelfUpdates !== false, "Check Tamberlode's own updates at start", (on) => saveSettings({ checkSelfUpdates: on }))),
    settingRow('Beta releases', 'Offers Tamberlode releases before they are final.', settingSwitch(settings.updateChannel === 'beta', 'Beta releases', async (on) => {
      const saved = await saveSettings({ updateChannel: on ? 'beta' : 'stable' });
      if (saved && typeof recheckComponent === 'function') recheckComponent('self');
      return saved;
    })));
  const trusted = Boolean(lastDeps && lastDeps.caTrusted);
  const caButton = trustBusy
    ? iconButton('loader-circle', trustBusy === 'install' ? 'Installing…' : 'Removing…', { id: 'ca-button', disabled: true })
    : iconButton(trusted ? 'shield-off' : 'shield-check', trusted ? 'Remove the certificate' : 'Install the certificate', { id: 'ca-button' });
  if (trustBusy) caButton.querySelector('svg').classList.add('spin');
  caButton.addEventListener('click', () => changeTrust(!trusted));
  panel.append(el('h2', { class: 'section', text: 'Local certificate authority' }),
    settingRow(trusted ? 'Installed: browsers trust the local sites' : 'Not installed: browsers warn on the local sites', 'The local sites are served over HTTPS with certificates of a certificate authority made on this computer.', caButton));
}

// The certificate change under way ('install' or 'remove'): its button stays
// disabled until it ends, re-renders included.
let trustBusy = '';

async function changeTrust(install) {
  if (trustBusy) return;
  trustBusy = install ? 'install' : 'remove';
  if (currentPage === 'settings' && settingsTab === 'general') renderGeneralTab();
  const progress = showProgress(install ? 'Installing the certificate…' : 'Removing the certificate…');
  let answer;
  try {
    answer = await send(install ? 'POST' : 'DELETE', '/api/trust');
  } catch (error) {
    answer = { error: errorText(error) };
  } finally {
    trustBusy = '';
  }
  const steps = Array.isArray(answer.steps) ? answer.steps : [];
  if (answer.error) progress.fail(install ? "Couldn't install the certificate" : "Couldn't remove the certificate", { detail: [...steps, answer.error] });
  else progress.done(install ? 'Certificate installed' : 'Certificate removed', { detail: steps });
  await loadDeps();
  if (currentPage === 'settings' && settingsTab === 'general') renderGeneralTab();
}

// ---- PHP ----

let phpWorkers = null;
let phpDefaults = null;

async function loadPHPTab() {
  try {
    const [workers, defaults] = await Promise.all([getJSON('/api/php/workers'), getJSON('/api/php/defaults')]);
    phpWorkers = workers && !workers.error ? workers : null;
    phpDefaults = defaults && !defaults.error ? defaults : null;
  } catch (_) {
    phpWorkers = null;
    phpDefaults = null;
  }
  renderPHPTab();
}

function renderPHPTab() {
  const panel = settingsPanel('php');
  panel.replaceChildren();
  const installed = installedPHP();
  const select = el('select', { id: 'php-default', 'aria-label': 'Default PHP version' });
  select.append(el('option', { value: '', text: 'Newest installed' }));
  for (const version of installed) select.append(el('option', { value: version, text: `PHP ${version}` }));
  const saved = settings.defaultPHP || '';
  const missing = saved && !resolvePHP(saved, installed);
  select.value = missing ? '' : saved;
  select.addEventListener('change', () => saveSettings({ defaultPHP: select.value }));
  panel.append(el('h2', { text: 'Default PHP version' }),
    settingRow('Used for new and detected projects', missing ? `PHP ${saved} is no longer installed: the newest installed version is used.` : null, select));

  panel.append(el('h2', { class: 'section', text: 'Installed versions' }));
  const tiles = el('div', { class: 'tiles' });
  for (const version of installed) {
    tiles.append(el('button', { type: 'button', class: 'tile', dataset: { phpVersion: version }, onclick: () => showPage('phpver', { version }) },
      el('strong', { text: `PHP ${version}` }), el('span', { class: 'muted small', text: 'Settings and extensions' })));
  }
  if (!installed.length) tiles.append(el('p', { class: 'muted', text: 'No PHP version is installed.' }));
  panel.append(tiles);

  panel.append(el('h2', { class: 'section', text: 'PHP workers' }));
  if (phpWorkers) {
    const input = el('input', { type: 'text', id: 'php-workers', inputmode: 'numeric', value: savedWorkers(), 'aria-label': 'PHP workers', class: 'narrow' });
    const machine = phpWorkers.machine || {};
    const memory = Number(machine.memoryBytes) || 0;
    const from = [machine.cpus ? `${machine.cpus} CPUs` : '', memory ? `${Math.max(1, Math.round(memory / 1073741824))} GB memory` : '', `${(phpWorkers.activeVersions || 0)} PHP ${plural(phpWorkers.activeVersions || 0, 'version')} in use`].filter(Boolean).join(', ');
    const overrides = phpWorkers.overrides && Object.keys(phpWorkers.overrides).length ? ' Some versions set their own number.' : '';
    input.addEventListener('change', () => saveWorkers(input));
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') input.blur();
    });
    panel.append(settingRow('Workers per PHP version', `Recommended: ${phpWorkers.recommended} (from ${from}).${overrides}`, input));
  }
  panel.append(el('h2', { class: 'section', text: 'Default php.ini values' }),
    el('p', { class: 'muted small', text: "Apply to every PHP version. Empty means PHP's built-in default. Saving rewrites each version's php.ini and restarts the running ones." }));
  if (phpDefaults) {
    for (const row of phpDefaults.whitelist || []) {
      const input = el('input', { type: 'text', spellcheck: 'false', placeholder: row.hint || '', value: (phpDefaults.defaults || {})[row.key] || '', dataset: { defaultKey: row.key }, 'aria-label': row.label });
      input.addEventListener('change', () => saveDefault(row.key, input));
      panel.append(settingRow(row.label, row.key, input));
    }
  }
}

// The count in effect: the stored one, or the default while none is stored.
function savedWorkers() {
  return phpWorkers ? String(phpWorkers.workers || phpWorkers.default || '') : '';
}

async function saveWorkers(input) {
  const max = (phpWorkers && phpWorkers.max) || 64;
  const text = input.value.trim();
  const count = Number(text);
  if (!/^\d+$/.test(text) || count < 1 || count > max) {
    showToast(`PHP workers must be a whole number from 1 to ${max}.`, { error: true });
    input.value = savedWorkers();
    return;
  }
  let answer;
  try {
    answer = await send('PUT', '/api/php/workers', { workers: count });
  } catch (error) {
    answer = { error: errorText(error) };
  }
  if (answer.workers) phpWorkers = answer.workers;
  const syncError = answer.error || (answer.sync && answer.sync.error);
  if (syncError && answer.workers) showToast(`Saved ${count} PHP workers, but applying it failed`, { error: true, detail: [syncError] });
  else if (syncError) showToast(`Couldn't save the setting: ${syncError}`, { error: true });
  else showToast(`PHP now runs ${count} workers per version`);
  renderPHPTab();
}

async function saveDefault(key, input) {
  const defaults = { ...((phpDefaults && phpDefaults.defaults) || {}), [key]: input.value.trim() };
  let answer;
  try {
    answer = await send('PUT', '/api/php/defaults', { defaults });
  } catch (error) {
    answer = { error: errorText(error) };
  }
  if (answer.defaults) phpDefaults = { ...phpDefaults, defaults: answer.defaults };
  if (answer.error && !answer.defaults) {
    showToast(`Couldn't save the setting: ${answer.error}`, { error: true });
    input.value = ((phpDefaults && phpDefaults.defaults) || {})[key] || '';
  } else if (answer.error) {
    showToast(`Saved ${key}, but ${answer.error}`, { error: true });
  } else {
    showToast(answer.restarted ? `Saved ${key} — restarted PHP` : `Saved ${key}`);
  }
}

// ---- Git ----

const GIT_FIELDS = [
  { group: 'Identity', key: 'user.name', label: 'Name', kind: 'text' },
  { group: 'Identity', key: 'user.email', label: 'E-mail', kind: 'text' },
  { group: 'Defaults', key: 'init.defaultbranch', label: 'Default branch', kind: 'text', placeholder: 'main' },
  { group: 'Defaults', key: 'core.editor', label: 'Editor', kind: 'text', placeholder: 'code --wait' },
  { group: 'Line endings and paths', key: 'core.autocrlf', label: 'Convert line endings', kind: 'select', options: ['true', 'input', 'false'] },
  { group: 'Line endings and paths', key: 'core.longpaths', label: 'Long paths', kind: 'switch' },
  { group: 'Merging', key: 'merge.conflictstyle', label: 'Conflict style', kind: 'select', options: ['merge', 'diff3', 'zdiff3'] },
  { group: 'Merging', key: 'rerere.enabled', label: 'Reuse recorded resolutions', kind: 'switch' },
  { group: 'Merging', key: 'diff.algorithm', label: 'Diff algorithm', kind: 'select', options: ['myers', 'minimal', 'patience', 'histogram'] },
];

let gitState = null;

async function loadGitTab() {
  try {
    gitState = await getJSON('/api/git');
  } catch (error) {
    gitState = { available: false, error: errorText(error) };
  }
  renderGitTab();
}

async function putGit(key, value) {
  let answer;
  try {
    answer = await send('PUT', '/api/git', { key, value });
  } catch (error) {
    answer = { error: errorText(error) };
  }
  if (answer.error) {
    showToast(`Couldn't change the git setting: ${answer.error}`, { error: true });
    return false;
  }
  gitState = answer;
  return true;
}

function renderGitTab() {
  const panel = settingsPanel('git');
  panel.replaceChildren();
  if (!gitState || gitState.available === false) {
    panel.append(el('p', { class: 'muted', text: `Git isn't available${gitState && gitState.error ? `: ${gitState.error}` : '.'}` }),
      el('p', { class: 'muted small', text: 'Install it with the distribution: apt install git' }));
    return;
  }
  panel.append(el('p', { class: 'muted small', id: 'git-version', text: `Your global git settings${gitState.version ? ` (git ${gitState.version})` : ''}.` }));
  let group = '';
  for (const field of GIT_FIELDS) {
    if (field.group !== group) {
      group = field.group;
      panel.append(el('h2', { class: 'section', text: group }));
    }
    const value = (gitState.values || {})[field.key] || {};
    const global = value.global === null || value.global === undefined ? '' : String(value.global);
    const effective = value.effective === null || value.effective === undefined ? '' : String(value.effective);
    const inherited = !global && effective && value.scope ? `Inherited from ${GIT_SCOPES[value.scope] || value.scope}: ${effective}` : null;
    let control;
    if (field.kind === 'switch') {
      const on = (global || effective) === 'true';
      control = settingSwitch(on, field.label, async (wanted) => {
        if (wanted) return putGit(field.key, 'true');
        if (!(await putGit(field.key, ''))) return false;
        const after = ((gitState.values || {})[field.key] || {}).effective;
        if (String(after) === 'true' && !(await putGit(field.key, 'false'))) return false;
        showToast(`Cleared ${field.key}`);
        renderGitTab();
        return true;
      });
    } else if (field.kind === 'select') {
      control = el('select', { 'aria-label': field.label, dataset: { gitKey: field.key } });
      control.append(el('option', { value: '', text: effective && !global ? `(${effective})` : 'Not set' }));
      for (const option of field.options) control.append(el('option', { value: option, text: option }));
      control.value = field.options.includes(global) ? global : '';
      control.addEventListener('change', async () => {
        if (!(await putGit(field.key, control.value))) control.value = global;
        renderGitTab();
      });
    } else {
      control = el('input', { type: 'text', spellcheck: 'false', placeholder: field.placeholder || effective || '', 'aria-label': field.label, dataset: { gitKey: field.key } });
      control.value = global;
      const commit = async () => {
        if (control.value === global) return;
        if (!(await putGit(field.key, control.value))) control.value = global;
        renderGitTab();
      };
      control.addEventListener('change', commit);
      control.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') commit();
      });
    }
    panel.append(settingRow(`${field.label}`, inherited || field.key, control));
  }
  panel.append(el('h2', { class: 'section', text: 'Projects' }),
    settingRow('Case-sensitive repositories', `Sets core.ignorecase = false in every project's repository (${gitState.reposCaseSensitive || 0} of ${gitState.repos || 0} now). Turning it off only stops enforcing.`,
      settingSwitch(Boolean(gitState.caseSensitive), 'Case-sensitive repositories', async (enabled) => {
        const progress = enabled ? showProgress('Making project repositories case-sensitive…') : null;
        let answer;
        try {
          answer = await send('PUT', '/api/git/case', { enabled });
        } catch (error) {
          answer = { error: errorText(error) };
        }
        if (answer.error) {
          if (progress) progress.fail(`Couldn't change the git setting: ${answer.error}`);
          else showToast(`Couldn't change the git setting: ${answer.error}`, { error: true });
          return false;
        }
        if (answer.state) gitState = answer.state;
        if (progress) progress.done('Project repositories are case-sensitive');
        renderGitTab();
        return true;
      })));
}

// ---- WordPress ----

function renderWordPressTab() {
  const panel = settingsPanel('wordpress');
  panel.replaceChildren();
  panel.append(
    settingRow('Catch WordPress email', 'Every WordPress site sends its mail to Mailpit instead of the world.', settingSwitch(settings.catchWordPressMail !== false, 'Catch WordPress email', async (on) => {
      const saved = await saveSettings({ catchWordPressMail: on });
      if (saved) {
        if (on) showToast('WordPress email is now caught by Mailpit');
        else showToast('Mail is no longer caught — WordPress sites can now send real email', { error: true });
      }
      return saved;
    })),
    el('p', { class: 'muted small', text: "While Mailpit isn't running, caught messages are written to the emails folder under the logs instead, so none is lost." }),
    el('p', { class: 'muted small' }, 'A single site can send real mail by defining ', el('code', { text: "define('TAMBERLODE_MAIL_PASSTHROUGH', true);" }), ' in its wp-config.php.'));
}

// ---- MCP ----

let mcpState = null;
let mcpRevealed = false;

async function loadMCPState() {
  try {
    mcpState = await getJSON('/api/mcp');
  } catch (error) {
    mcpState = { error: errorText(error) };
  }
  renderMCPTab();
  return mcpState;
}

function maskToken(token) {
  if (!token) return '';
  return `${token.slice(0, 6)}${'•'.repeat(20)}${token.slice(-4)}`;
}

// The three client set-ups. The token never sits on a command line, where a
// shell's history and the process list would keep it: the command only
// registers the server's address, and the token goes into the client's own
// configuration (a header entry, or the env entry the pinned bridge reads and
// substitutes into its header itself).
const MCP_REMOTE_VERSION = '0.1.29';

function mcpSnippets(url, token) {
  const jsonHTTP = (t) => JSON.stringify({ mcpServers: { tamberlode: { type: 'http', url, headers: { Authorization: `Bearer ${t}` } } } }, null, 2);
  const jsonBridge = (t) => JSON.stringify({ mcpServers: { tamberlode: { command: 'npx', args: ['-y', `mcp-remote@${MCP_REMOTE_VERSION}`, url, '--header', 'Authorization:${AUTH_HEADER}'], env: { AUTH_HEADER: `Bearer ${t}` } } } }, null, 2);
  const shown = mcpRevealed ? token : maskToken(token);
  const command = `claude mcp add --transport http tamberlode ${url}`;
  return [
    { title: 'Clients with a command line', note: 'Registers the server; then add the Authorization header of the JSON set-up below to the entry it made, so the token stays out of your shell.', text: command, copy: command },
    { title: 'Clients with a JSON configuration', text: jsonHTTP(shown), copy: jsonHTTP(token) },
    { title: 'Clients that only launch local commands', text: jsonBridge(shown), copy: jsonBridge(token) },
  ];
}

function renderMCPTab() {
  const panel = settingsPanel('mcp');
  if (!panel) return;
  panel.replaceChildren();
  const state = mcpState || {};
  panel.append(el('p', { class: 'muted small', text: 'AI agents on this computer can read and change the stack through the MCP server. It listens on 127.0.0.1 only and needs the token.' }));
  panel.append(settingRow('MCP server', state.running ? `Listening on ${state.url}` : state.error ? `Couldn't start: ${state.error}` : 'Stopped', settingSwitch(Boolean(settings.mcpEnabled), 'MCP server', async (on) => {
    if (typeof setMCPEnabled === 'function') await setMCPEnabled(on);
    await loadMCPState();
    return Boolean(settings.mcpEnabled) === on;
  })));
  const port = el('input', { type: 'text', id: 'mcp-port', inputmode: 'numeric', class: 'narrow', 'aria-label': 'Port', value: String(settings.mcpPort || state.port || '') });
  port.addEventListener('change', () => saveMCPPort(port));
  port.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') saveMCPPort(port);
  });
  panel.append(settingRow('Port', 'A whole number from 1024 to 65535.', port));

  // The server gives the token only while MCP is on: while it is off there
  // is no token to show, copy or renew.
  const token = state.token || '';
  if (settings.mcpEnabled || token) {
    const row = el('div', { class: 'token-row' });
    if (token) {
      const shown = el('code', { id: 'mcp-token', class: 'token', text: mcpRevealed ? token : maskToken(token) });
      const eye = iconButton(mcpRevealed ? 'eye-off' : 'eye', '', { class: 'btn ghost icon-only', id: 'mcp-reveal', 'aria-label': mcpRevealed ? 'Hide the token' : 'Show the token' });
      eye.addEventListener('click', () => {
        mcpRevealed = !mcpRevealed;
        renderMCPTab();
      });
      const copy = iconButton('copy', 'Copy', { id: 'mcp-copy' });
      copy.addEventListener('click', async () => showToast((await copyText(token)) ? 'Token copied' : "Couldn't copy the token", { error: false }));
      row.append(shown, eye, copy);
    }
    const renew = iconButton('refresh-cw', 'Regenerate', { class: 'btn ghost', id: 'mcp-renew' });
    renew.addEventListener('click', regenerateMCPToken);
    row.append(renew);
    panel.append(el('h2', { class: 'section', text: 'Access token' }), row);
  }

  if (token && state.url) {
    panel.append(el('h2', { class: 'section', text: 'Connect a client' }));
    for (const snippet of mcpSnippets(state.url, token)) {
      const copyButton = iconButton('copy', 'Copy', { class: 'btn small' });
      copyButton.addEventListener('click', async () => showToast((await copyText(snippet.copy)) ? 'Copied' : "Couldn't copy"));
      panel.append(el('div', { class: 'snippet' },
        el('div', { class: 'snippet-head' }, el('strong', { text: snippet.title }), copyButton),
        snippet.note ? el('p', { class: 'muted small', text: snippet.note }) : null,
        el('pre', { class: 'snippet-text', text: snippet.text })));
    }
  }
}

async function saveMCPPort(input) {
  const text = input.value.trim();
  const port = Number(text);
  if (String(port) === String(settings.mcpPort) && text === String(port)) return;
  if (!/^\d+$/.test(text) || port < 1024 || port > 65535) {
    showToast('Pick a port between 1024 and 65535', { error: true });
    input.value = String(settings.mcpPort || '');
    return;
  }
  const wasRunning = Boolean(mcpState && mcpState.running);
  if (!(await saveSettings({ mcpPort: port }))) {
    input.value = String(settings.mcpPort || '');
    return;
  }
  await loadMCPState();
  if (wasRunning) {
    if (mcpState && mcpState.error) showToast(`MCP server couldn't start: ${mcpState.error}`, { error: true });
    else showToast(`MCP server moved to port ${port} — update your AI clients`);
  }
  emit('mcp');
}

async function regenerateMCPToken() {
  const sure = await confirmDialog({
    title: 'Generate a new token?',
    message: 'Every AI client set up with the current token stops connecting until you give it the new one.',
    confirmLabel: 'Generate',
    danger: true,
  });
  if (!sure) return;
  try {
    const answer = await send('POST', '/api/mcp/token');
    if (answer.error && !answer.token) throw new Error(answer.error);
    mcpState = answer;
    showToast('New token generated — update your AI clients');
  } catch (error) {
    showToast(`Couldn't generate a new token: ${errorText(error)}`, { error: true });
  }
  renderMCPTab();
  emit('mcp');
}

// ---- About ----

let changelogLoaded = false;

// Escapes the text, then renders its own **bold** and `code` markup.
function markupElement(text) {
  const span = el('span');
  const pattern = /(\*\*[^*]+\*\*|`[^`]+`)/g;
  let at = 0;
  for (const match of String(text).matchAll(pattern)) {
    if (match.index > at) span.append(document.createTextNode(text.slice(at, match.index)));
    const part = match[0];
    if (part.startsWith('**')) span.append(el('strong', { text: part.slice(2, -2) }));
    else span.append(el('code', { text: part.slice(1, -1) }));
    at = match.index + part.length;
  }
  if (at < text.length) span.append(document.createTextNode(String(text).slice(at)));
  return span;
}

function releaseElement(release) {
  const box = el('div', { class: 'release' }, el('h3', { text: `${release.version}${release.date ? ` — ${release.date}` : ''}` }));
  for (const section of release.sections || []) {
    if (section.title) box.append(el('h4', { text: section.title }));
    const list = el('ul');
    for (const item of section.items || []) {
      const li = el('li', {}, markupElement(String(item.text || '')));
      if (Array.isArray(item.children) && item.children.length) li.append(el('ul', {}, item.children.map((child) => el('li', {}, markupElement(String(child))))));
      list.append(li);
    }
    box.append(list);
  }
  return box;
}

async function loadChangelog() {
  if (changelogLoaded) return;
  changelogLoaded = true;
  const box = $('#about-changelog');
  if (!box) return;
  box.replaceChildren(el('p', { class: 'muted small', text: 'Loading the changelog…' }));
  let answer;
  try {
    answer = await getJSON('/api/changelog');
    if (answer.error) throw new Error(answer.error);
  } catch (_) {
    box.replaceChildren(el('p', { class: 'muted', text: "Couldn't load the changelog." }));
    return;
  }
  const releases = Array.isArray(answer.releases) ? answer.releases : [];
  box.replaceChildren();
  if (!releases.length) {
    box.append(el('p', { class: 'muted', text: 'No changelog in this build.' }));
    return;
  }
  // The first `recent` releases are the ones newer than the version this one
  // was updated from; the rest wait behind a button.
  const count = Math.max(1, Math.min(releases.length, Number(answer.recent) || 1));
  const recent = releases.slice(0, count);
  const older = releases.slice(count);
  box.append(el('h2', { text: answer.since ? `New since ${answer.since}` : 'Changelog' }), ...recent.map(releaseElement));
  if (older.length) {
    const rest = el('div', { hidden: true }, older.map(releaseElement));
    const more = el('button', { type: 'button', class: 'btn ghost', id: 'about-older', text: `Show ${older.length} older ${plural(older.length, 'release')}` });
    more.addEventListener('click', () => {
      rest.hidden = false;
      more.remove();
    });
    box.append(more, rest);
  }
}

// ---- wiring ----

on('settings-tab', (tab) => {
  if (tab === 'general') renderGeneralTab();
  else if (tab === 'php') loadPHPTab();
  else if (tab === 'git') loadGitTab();
  else if (tab === 'wordpress') renderWordPressTab();
  else if (tab === 'mcp') loadMCPState();
  else if (tab === 'about') loadChangelog();
});
on('settings', () => {
  if (currentPage !== 'settings') return;
  if (settingsTab === 'general') renderGeneralTab();
  if (settingsTab === 'wordpress') renderWordPressTab();
});
on('deps', () => {
  if (currentPage === 'settings' && settingsTab === 'general') renderGeneralTab();
  if (currentPage === 'settings' && settingsTab === 'php') renderPHPTab();
});
on('mcp', () => {
  if (currentPage === 'settings' && settingsTab === 'mcp') loadMCPState();
});
on('ready', () => loadMCPState());

// ---- Dock ----

// The editor works on a draft of the layout and saves after every change,
// so the dock follows live.
let dockDraft = null;
let dockSaving = 0;

function dockLabel(id) {
  return (DOCK_CATALOGUE[id] && DOCK_CATALOGUE[id].label) || id;
}

async function commitDockDraft(rerender = true) {
  dockSaving += 1;
  try {
    await saveDockLayout(dockDraft);
  } catch (error) {
    showToast(`Couldn't save the dock: ${errorText(error)}`, { error: true });
  } finally {
    dockSaving -= 1;
  }
  if (rerender) renderDockTab();
}

// Moves one entry of a list by delta places.
function moveIn(list, index, delta) {
  const to = index + delta;
  if (to < 0 || to >= list.length) return false;
  const [entry] = list.splice(index, 1);
  list.splice(to, 0, entry);
  return true;
}

// Where an item or group id sits in the draft: its list, its index there and
// the group holding it (null at the top).
function dockSpot(id) {
  for (const [index, entry] of dockDraft.items.entries()) {
    if (entry.id === id) return { list: dockDraft.items, index, group: null };
    if (entry.type === 'group') {
      const at = entry.children.indexOf(id);
      if (at >= 0) return { list: entry.children, index: at, group: entry };
    }
  }
  return null;
}

// Moves the entry id next to the entry target: 'before', 'after' or, onto a
// group, 'into' it at the top. Groups never nest: a group dropped on a
// group's child or into a group lands beside that group. Gives whether the
// draft changed.
function moveDockEntry(id, target, place) {
  if (!dockDraft || id === target) return false;
  const from = dockSpot(id);
  let spot = dockSpot(target);
  if (!from || !spot) return false;
  const dragged = from.list[from.index];
  const isGroup = from.group === null && dragged.type === 'group';
  let where = place;
  if (isGroup && spot.group) spot = dockSpot(spot.group.id);
  const anchor = spot.list[spot.index];
  if (anchor === dragged) return false;
  if (where === 'into' && (isGroup || spot.group !== null || anchor.type !== 'group')) where = 'after';
  from.list.splice(from.index, 1);
  if (where === 'into') {
    anchor.children.unshift(id);
    return true;
  }
  const at = spot.list.indexOf(anchor) + (where === 'after' ? 1 : 0);
  spot.list.splice(at, 0, spot.group === null ? (isGroup ? dragged : { type: 'item', id }) : id);
  return true;
}

// Dragging a row by its grip with the pointer: the upper half of a row puts
// it before that row, the lower half after it, the lower half of a group row
// into the group at the top.
function dockDropPlace(row, clientY) {
  const rect = row.getBoundingClientRect();
  const lower = clientY >= rect.top + rect.height / 2;
  if (!lower) return 'before';
  return row.dataset.kind === 'group' ? 'into' : 'after';
}

function startDockDrag(event, row) {
  if (event.button !== 0) return;
  event.preventDefault();
  const grip = event.currentTarget;
  const panel = settingsPanel('dock');
  let target = null;
  let place = '';
  const clear = () => {
    for (const node of $$('.dock-row.drop-before, .dock-row.drop-after, .dock-row.drop-into', panel)) node.classList.remove('drop-before', 'drop-after', 'drop-into');
  };
  row.classList.add('dragging');
  try {
    grip.setPointerCapture(event.pointerId);
  } catch (_) {
    // the moves still arrive on the grip while the button is down
  }
  const move = (moved) => {
    const under = document.elementFromPoint(moved.clientX, moved.clientY);
    const over = under && under.closest ? under.closest('.dock-row') : null;
    clear();
    if (!over || over === row || !panel.contains(over)) {
      target = null;
      return;
    }
    target = over;
    place = dockDropPlace(over, moved.clientY);
    over.classList.add(`drop-${place}`);
  };
  const end = (ended) => {
    grip.removeEventListener('pointermove', move);
    grip.removeEventListener('pointerup', end);
    grip.removeEventListener('pointercancel', end);
    row.classList.remove('dragging');
    clear();
    if (ended.type !== 'pointerup' || !target) return;
    if (moveDockEntry(row.dataset.id, target.dataset.id, place)) commitDockDraft();
  };
  grip.addEventListener('pointermove', move);
  grip.addEventListener('pointerup', end);
  grip.addEventListener('pointercancel', end);
}

function dockRow(title, list, index, extra = [], { id, kind } = {}) {
  const grip = el('button', { type: 'button', class: 'btn ghost icon-only small grip', 'aria-label': `Move ${title}`, title: 'Drag, or use the arrow keys' }, iconElement('grip-vertical', 16));
  grip.addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowUp' && event.key !== 'ArrowDown') return;
    event.preventDefault();
    if (moveIn(list, index, event.key === 'ArrowUp' ? -1 : 1)) {
      commitDockDraft().then(() => {
        const again = $$('#settings-panels [data-panel="dock"] .grip').find((node) => node.getAttribute('aria-label') === `Move ${title}`);
        if (again) again.focus();
      });
    }
  });
  const row = el('div', { class: 'row dock-row', dataset: { id, kind } }, grip, el('div', { class: 'row-main' }, el('div', { class: 'row-title', text: title })), ...extra);
  grip.addEventListener('pointerdown', (event) => startDockDrag(event, row));
  return row;
}

// The draft is taken from the stored layout when the tab opens and when the
// layout changes elsewhere; groups still empty in the editor stay in it
// (the stored layout drops them) until an item is moved in.
function draftFromLayout() {
  const fresh = normalizeDockLayout(dockLayout);
  if (dockDraft) {
    dockDraft.items.forEach((entry, index) => {
      if (entry.type !== 'group' || entry.children.length || fresh.items.some((other) => other.id === entry.id)) return;
      fresh.items.splice(Math.min(index, fresh.items.length), 0, { ...entry, children: [] });
    });
  }
  return fresh;
}

function renderDockTab(fromLayout = false) {
  const panel = settingsPanel('dock');
  if (!panel) return;
  if (fromLayout || !dockDraft) dockDraft = draftFromLayout();
  const draft = dockDraft;
  panel.replaceChildren(el('p', { class: 'muted small', text: 'Start, Overview, Settings and Quit are always shown. Drag a row by its grip, or focus the grip and use the arrow keys.' }));
  const hide = (list, index) => {
    const [id] = list.splice(index, 1);
    draft.hidden.push(id);
    commitDockDraft();
  };
  draft.items.forEach((entry, index) => {
    if (entry.type === 'group') {
      const name = el('input', { type: 'text', value: entry.label, 'aria-label': 'Group name', class: 'narrow' });
      name.addEventListener('change', () => {
        entry.label = cutChars(name.value.trim() || 'Group', 40);
        commitDockDraft(false);
      });
      const remove = el('button', { type: 'button', class: 'btn ghost small', text: 'Remove group' });
      remove.addEventListener('click', () => {
        draft.items.splice(index, 1, ...entry.children.map((id) => ({ type: 'item', id })));
        commitDockDraft();
      });
      panel.append(dockRow(entry.label, draft.items, index, [name, remove], { id: entry.id, kind: 'group' }));
      const inner = el('div', { class: 'dock-children' });
      entry.children.forEach((id, childIndex) => {
        const out = el('button', { type: 'button', class: 'btn ghost small', text: 'Take out' });
        out.addEventListener('click', () => {
          entry.children.splice(childIndex, 1);
          draft.items.splice(index + 1, 0, { type: 'item', id });
          commitDockDraft();
        });
        const hideButton = el('button', { type: 'button', class: 'btn ghost small', text: 'Hide' });
        hideButton.addEventListener('click', () => hide(entry.children, childIndex));
        inner.append(dockRow(dockLabel(id), entry.children, childIndex, [out, hideButton], { id, kind: 'child' }));
      });
      if (!entry.children.length) inner.append(el('p', { class: 'muted small dock-empty-group', text: 'Empty: drag items here. It shows in the dock once it holds an item.' }));
      panel.append(inner);
    } else {
      const groups = draft.items.filter((other) => other.type === 'group');
      const into = el('select', { 'aria-label': 'Move into group', class: 'narrow' }, el('option', { value: '', text: 'Into group…' }), groups.map((group) => el('option', { value: group.id, text: group.label })));
      into.hidden = !groups.length;
      into.addEventListener('change', () => {
        const group = groups.find((other) => other.id === into.value);
        if (!group) return;
        draft.items.splice(index, 1);
        group.children.unshift(entry.id);
        commitDockDraft();
      });
      const hideButton = el('button', { type: 'button', class: 'btn ghost small', text: 'Hide' });
      hideButton.addEventListener('click', () => hide(draft.items, index));
      panel.append(dockRow(dockLabel(entry.id), draft.items, index, [into, hideButton], { id: entry.id, kind: 'item' }));
    }
  });
  if (draft.hidden.length) {
    panel.append(el('h2', { class: 'section', text: 'Hidden' }));
    draft.hidden.forEach((id, index) => {
      const show = el('button', { type: 'button', class: 'btn ghost small', text: 'Show' });
      show.addEventListener('click', () => {
        draft.hidden.splice(index, 1);
        draft.items.push({ type: 'item', id });
        commitDockDraft();
      });
      panel.append(el('div', { class: 'row' }, el('div', { class: 'row-main', text: dockLabel(id) }), show));
    });
  }
  const add = iconButton('plus', 'New group', { class: 'btn' });
  add.addEventListener('click', () => {
    let n = 1;
    while (draft.items.some((entry) => entry.id === `group-${n}`)) n += 1;
    // The group starts empty and lives in the editor only: the dock shows
    // (and the stored layout keeps) a group once it holds an item.
    draft.items.push({ type: 'group', id: `group-${n}`, label: 'New group', icon: '', children: [] });
    renderDockTab();
    showToast('New group added — drag items onto it');
  });
  const reset = el('button', { type: 'button', class: 'btn ghost', text: 'Reset to default' });
  reset.addEventListener('click', async () => {
    dockDraft = cloneLayout(DEFAULT_DOCK_LAYOUT);
    await commitDockDraft();
    showToast('Dock reset to the default');
  });
  panel.append(el('div', { class: 'toolbar section' }, add, reset));
}

on('settings-tab', (tab) => {
  if (tab === 'dock') renderDockTab(true);
});
on('dock-layout', () => {
  if (currentPage === 'settings' && settingsTab === 'dock' && !dockSaving) renderDockTab(true);
});
