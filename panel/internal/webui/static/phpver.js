// The per-version PHP page (values, extensions, Xdebug), the raw php.ini
// editor, and the inline Mailpit pane.
'use strict';

// ---- the PHP version page ----

let phpverVersion = '';
let phpverData = null;

async function loadPHPVersionPage(version) {
  phpverVersion = version;
  phpverData = null;
  $('#phpver-title').textContent = `PHP ${version}`;
  const body = $('#phpver-body');
  body.replaceChildren(el('p', { class: 'muted', text: 'Loading…' }));
  $('#phpver-save').disabled = true;
  try {
    const answer = await getJSON(`/api/php/${encodeURIComponent(version)}/settings`);
    if (answer.error) throw new Error(answer.error);
    phpverData = answer;
    $('#phpver-save').disabled = false;
  } catch (error) {
    body.replaceChildren(el('p', { class: 'error-text', text: `Couldn't read the settings of PHP ${version}: ${errorText(error)}` }));
    return;
  }
  renderPHPVersionPage();
}

function renderPHPVersionPage() {
  const data = phpverData;
  const body = $('#phpver-body');
  body.replaceChildren();
  const values = el('div', { class: 'card' }, el('h2', { text: 'php.ini values' }),
    el('p', { class: 'muted small', text: "Empty fields inherit the default php.ini values of the PHP tab." }));
  for (const row of data.whitelist || []) {
    const inherited = (data.defaults || {})[row.key];
    const input = el('input', { type: 'text', spellcheck: 'false', dataset: { phpKey: row.key }, 'aria-label': row.label, placeholder: inherited ? `${inherited} (default)` : row.hint || '' });
    input.value = (data.settings || {})[row.key] || '';
    values.append(settingRow(row.label, row.key, input));
  }
  body.append(values);

  const xdebug = data.xdebug || { enabled: false };
  const xcard = el('div', { class: 'card' }, el('h2', { text: 'Xdebug' }));
  const xswitch = el('label', { class: 'check' }, el('input', { type: 'checkbox', id: 'phpver-xdebug', checked: Boolean(xdebug.enabled) }), 'Enabled');
  const modes = el('select', { id: 'phpver-xdebug-mode', 'aria-label': 'Xdebug mode' });
  for (const mode of data.xdebugModes || []) modes.append(el('option', { value: mode.key, text: mode.label || mode.key }));
  modes.value = xdebug.mode || 'debug';
  const start = el('select', { id: 'phpver-xdebug-start', 'aria-label': 'Start with request' });
  for (const value of ['yes', 'trigger', 'no']) start.append(el('option', { value, text: value }));
  start.value = xdebug.startWithRequest || 'yes';
  const port = el('input', { type: 'text', id: 'phpver-xdebug-port', class: 'narrow', inputmode: 'numeric', 'aria-label': 'Xdebug port', value: String(xdebug.port || 9003) });
  const dims = el('div', { class: 'xdebug-fields' }, settingRow('Mode', null, modes), settingRow('Start with request', null, start), settingRow('Port', null, port));
  const dim = () => dims.classList.toggle('dim', !$('input', xswitch).checked);
  $('input', xswitch).addEventListener('change', dim);
  dim();
  xcard.append(settingRow('Xdebug', 'Step debugging and profiling.', xswitch), dims);
  body.append(xcard);

  const ext = el('div', { class: 'card' }, el('h2', { text: 'Extensions' }));
  const list = el('div', { class: 'ext-grid' });
  for (const module of data.extensions || []) {
    if (module.name === 'xdebug') continue;
    list.append(el('label', { class: `check${module.available ? '' : ' missing'}`, title: module.available ? '' : 'php.ini loads it, but its library is missing' },
      el('input', { type: 'checkbox', checked: Boolean(module.enabled), dataset: { ext: module.name } }), module.name, module.available ? null : el('span', { class: 'pill red', text: 'missing' })));
  }
  if (!(data.extensions || []).length) list.append(el('p', { class: 'muted small', text: 'No extension folder found for this version.' }));
  ext.append(list);
  body.append(ext);
}

async function savePHPVersionPage() {
  if (!phpverData) return;
  const values = {};
  for (const input of $$('#phpver-body [data-php-key]')) values[input.dataset.phpKey] = input.value.trim();
  const extensions = {};
  for (const box of $$('#phpver-body [data-ext]')) extensions[box.dataset.ext] = box.checked;
  const xdebug = {
    enabled: $('#phpver-xdebug').checked,
    mode: $('#phpver-xdebug-mode').value || 'debug',
    startWithRequest: $('#phpver-xdebug-start').value,
    port: Number($('#phpver-xdebug-port').value) || 0,
  };
  const firstEnable = xdebug.enabled && !(phpverData.xdebug && phpverData.xdebug.enabled) && lastDeps && lastDeps.phpXdebug && lastDeps.phpXdebug[phpverVersion] && !lastDeps.phpXdebug[phpverVersion].installed;
  const version = phpverVersion;
  const progress = showProgress(firstEnable ? `Building Xdebug for PHP ${version}…` : `Saving PHP ${version}…`);
  const button = $('#phpver-save');
  button.disabled = true;
  let answer;
  try {
    answer = await send('PUT', `/api/php/${encodeURIComponent(version)}/settings`, { values, extensions, xdebug });
  } catch (error) {
    answer = { error: errorText(error) };
  }
  const steps = Array.isArray(answer.steps) ? answer.steps : [];
  if (answer.error && !answer.ok) {
    button.disabled = false;
    progress.fail(`Couldn't save PHP ${version}: ${answer.error}`, { detail: lastLines(steps, 6) });
    return;
  }
  if (answer.error) progress.fail(`Saved PHP ${version}, but ${answer.error}`, { detail: lastLines(steps, 6) });
  else progress.done(`Saved PHP ${version}${answer.restarted ? ' — restarted it' : ''}`, { detail: lastLines(steps, 3) });
  await loadPHPVersionPage(version);
  loadDeps();
}

async function uninstallPHPVersion() {
  const branch = phpverVersion.split('.').slice(0, 2).join('.');
  const sure = await confirmDialog({ title: `Uninstall PHP ${branch}?`, message: 'Homebrew uninstalls it and Tamberlode deletes its php.ini overrides, module choices and Xdebug setup.', confirmLabel: 'Uninstall', danger: true });
  if (!sure) return;
  const progress = showProgress(`Uninstalling PHP ${branch}…`);
  let answer;
  try {
    answer = await send('POST', `/api/php/${encodeURIComponent(phpverVersion)}/uninstall`);
  } catch (error) {
    answer = { error: errorText(error) };
  }
  let ok = !answer.error;
  let error = answer.error || '';
  let lines = answer.steps || [];
  if (ok && answer.jobId) {
    const job = await awaitJob(answer.jobId, (batch) => progress.update(`Uninstalling PHP ${branch}…`, lastLines(batch, 4)));
    ok = job.ok;
    error = job.error;
    lines = job.lines;
  }
  if (ok) progress.done(`Uninstalled PHP ${branch}`);
  else progress.fail(`Couldn't uninstall PHP ${branch}`, { detail: [...lastLines(lines, 6), error].filter(Boolean) });
  await loadDeps();
  if (ok) showPage('settings', { tab: 'components' });
}

function uninstallOffered(version) {
  const brew = brewState();
  if (!brew.brew || !brew.tapped) return false;
  const installed = installedPHP();
  return !((lastStatus && lastStatus.projects) || []).some((project) => resolvePHP(project.php, installed) === version);
}

registerPage('phpver', {
  enter(params) {
    const version = params.version || phpverVersion;
    $('#phpver-uninstall').hidden = !uninstallOffered(version);
    loadPHPVersionPage(version);
  },
});

// ---- the raw php.ini page ----

let phpiniVersion = '';
let phpiniMatches = [];
let phpiniAt = -1;

async function loadPHPIni(version) {
  phpiniVersion = version;
  $('#phpini-title').textContent = `php.ini of PHP ${version}`;
  const area = $('#phpini-text');
  area.value = '';
  area.disabled = true;
  try {
    const answer = await getJSON(`/api/php/${encodeURIComponent(version)}/ini`);
    if (answer.error) throw new Error(answer.error);
    area.value = String(answer.content || '');
    $('#phpini-path').textContent = answer.path || '';
  } catch (error) {
    showToast(`Couldn't read php.ini: ${errorText(error)}`, { error: true });
  }
  area.disabled = false;
  findInIni();
}

async function savePHPIni() {
  const version = phpiniVersion;
  let answer;
  try {
    answer = await send('PUT', `/api/php/${encodeURIComponent(version)}/ini`, { content: $('#phpini-text').value });
  } catch (error) {
    answer = { error: errorText(error) };
  }
  if (answer.error && !answer.ok) showToast(`Couldn't save php.ini: ${answer.error}`, { error: true });
  else if (answer.error) showToast(`Saved php.ini for PHP ${version}, but ${answer.error}`, { error: true });
  else showToast(`Saved php.ini for PHP ${version}${answer.restarted ? ' — restarted it' : ''}`);
}

// The marks of the matches: a layer behind the transparent text area with
// the same text, font and scroll, since a text area shows no selection while
// the search box has the focus.
function iniMarks() {
  const area = $('#phpini-text');
  let layer = $('#phpini-marks');
  if (!layer) {
    const holder = el('div', { class: 'ini-holder card' });
    area.classList.remove('card');
    area.replaceWith(holder);
    layer = el('div', { id: 'phpini-marks', class: 'ini-marks', 'aria-hidden': 'true' });
    holder.append(layer, area);
    area.addEventListener('scroll', () => {
      layer.scrollTop = area.scrollTop;
      layer.scrollLeft = area.scrollLeft;
    });
    area.addEventListener('input', () => {
      matchIni();
      paintIniMarks();
      showIniCount();
    });
    // A window resized while searching keeps the current match in view.
    new ResizeObserver(() => {
      if (phpiniAt >= 0 && document.activeElement === $('#phpini-find')) scrollToIniMatch();
    }).observe(area);
  }
  return layer;
}

function matchIni() {
  const query = $('#phpini-find').value;
  const text = $('#phpini-text').value;
  phpiniMatches = [];
  if (query) {
    const haystack = text.toLowerCase();
    const needle = query.toLowerCase();
    for (let at = haystack.indexOf(needle); at !== -1; at = haystack.indexOf(needle, at + needle.length)) phpiniMatches.push(at);
  }
  if (!phpiniMatches.length) phpiniAt = -1;
  else if (phpiniAt >= phpiniMatches.length) phpiniAt = phpiniMatches.length - 1;
}

function paintIniMarks() {
  const layer = iniMarks();
  const area = $('#phpini-text');
  const text = area.value;
  const length = $('#phpini-find').value.length;
  const parts = [];
  let at = 0;
  phpiniMatches.forEach((start, index) => {
    if (start > at) parts.push(document.createTextNode(text.slice(at, start)));
    parts.push(el('mark', { class: index === phpiniAt ? 'current' : '', text: text.slice(start, start + length) }));
    at = start + length;
  });
  if (phpiniMatches.length) parts.push(document.createTextNode(`${text.slice(at)}\n`));
  layer.replaceChildren(...parts);
  layer.scrollTop = area.scrollTop;
  layer.scrollLeft = area.scrollLeft;
}

function showIniCount() {
  const query = $('#phpini-find').value;
  $('#phpini-count').textContent = query ? (phpiniMatches.length ? `${phpiniAt + 1} of ${phpiniMatches.length}` : 'No matches') : '';
}

// Keeps the list of match offsets, marks them all and the current one
// brighter, and selects the current one without taking the focus from the
// search box.
function findInIni(step = 0) {
  matchIni();
  if (phpiniMatches.length) phpiniAt = ((phpiniAt < 0 ? 0 : phpiniAt + step) + phpiniMatches.length) % phpiniMatches.length;
  showIniCount();
  const area = $('#phpini-text');
  if (phpiniAt >= 0) {
    const start = phpiniMatches[phpiniAt];
    area.setSelectionRange(start, start + $('#phpini-find').value.length);
    scrollToIniMatch();
  }
  paintIniMarks();
}

// The current match five lines below the top of the text, as far as the
// text scrolls.
function scrollToIniMatch() {
  const area = $('#phpini-text');
  const line = area.value.slice(0, phpiniMatches[phpiniAt]).split('\n').length;
  area.scrollTop = Math.max(0, (line - 5) * parseFloat(getComputedStyle(area).lineHeight || '18'));
  const layer = $('#phpini-marks');
  if (layer) layer.scrollTop = area.scrollTop;
}

registerPage('phpini', {
  enter(params) {
    loadPHPIni(params.version || phpiniVersion || phpverVersion);
  },
});

// ---- the inline Mailpit pane: closed, open or minimised ----

let mailpitPaneState = 'closed';
let mailpitPending = null;

function mailpitBase() {
  return (lastStatus && lastStatus.mailpitURL) || '';
}

// While Mailpit isn't running the pane says so in place of a blank frame,
// and loads Mailpit once a poll finds it up.
function mailpitIdleNote(pane) {
  let note = $('.mailpit-idle', pane);
  if (!note) {
    const start = iconButton('play', 'Start Mailpit', { class: 'btn small', id: 'mailpit-start' });
    start.addEventListener('click', () => {
      start.disabled = true;
      toggleServiceKey('mailpit');
    });
    note = el('div', { class: 'mailpit-idle', role: 'status' },
      el('p', { text: "Mailpit isn't running, so there is no mail to show." }),
      el('p', { class: 'muted small', text: 'Meanwhile mail your sites send is kept in the logs\' emails folder.' }), start);
    pane.append(note);
  }
  return note;
}

function paintMailpitPane(path = '') {
  const pane = $('#mailpit-pane');
  const frame = $('#mailpit-frame');
  const running = Boolean(lastStatus && lastStatus.mailpit);
  const note = mailpitIdleNote(pane);
  note.hidden = running;
  frame.hidden = !running;
  if (!running) {
    const start = $('#mailpit-start', note);
    if (start) start.disabled = false;
    if (frame.hasAttribute('src')) frame.removeAttribute('src');
    return;
  }
  if (!frame.hasAttribute('src') || path) frame.src = new URL(path, mailpitBase()).href;
}

function setMailpitPane(state, path = '') {
  const pane = $('#mailpit-pane');
  const frame = $('#mailpit-frame');
  if (state === 'closed') {
    frame.removeAttribute('src');
    pane.hidden = true;
  } else {
    const base = mailpitBase();
    if (!base) {
      mailpitPending = path;
      return;
    }
    if (state === 'open' && (mailpitPaneState === 'closed' || path || !frame.hasAttribute('src'))) paintMailpitPane(path);
    pane.hidden = state !== 'open';
  }
  mailpitPaneState = state;
}

function toggleMailpitPane() {
  if (mailpitPaneState === 'open') setMailpitPane('minimised');
  else setMailpitPane('open');
}

document.addEventListener('DOMContentLoaded', () => {
  $('#phpver-save').addEventListener('click', savePHPVersionPage);
  $('#phpver-uninstall').addEventListener('click', uninstallPHPVersion);
  $('#phpver-ini').addEventListener('click', () => showPage('phpini', { version: phpverVersion }));
  $('#phpver-back').addEventListener('click', (event) => {
    event.preventDefault();
    showPage('settings', { tab: 'php' });
  });
  $('#phpini-back').addEventListener('click', (event) => {
    event.preventDefault();
    showPage('phpver', { version: phpiniVersion });
  });
  $('#phpini-save').addEventListener('click', savePHPIni);
  $('#phpini-find').addEventListener('input', () => {
    phpiniAt = -1;
    findInIni();
  });
  $('#phpini-find').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      findInIni(event.shiftKey ? -1 : 1);
    }
  });
  document.addEventListener('keydown', (event) => {
    if (currentPage !== 'phpini') return;
    if ((event.ctrlKey || event.metaKey) && !event.shiftKey && event.key.toLowerCase() === 's') {
      event.preventDefault();
      event.stopPropagation();
      savePHPIni();
    }
  }, true);
  $('#mailpit-minimise').addEventListener('click', () => setMailpitPane('minimised'));
  $('#mailpit-close').addEventListener('click', () => setMailpitPane('closed'));
  $('#mailpit-popout').addEventListener('click', () => {
    const base = mailpitBase();
    if (base) openExternal(base);
  });
});

on('page', () => {
  if (mailpitPaneState === 'open') setMailpitPane('minimised');
});
on('settings', () => {
  if (!settings.mailpitInline && mailpitPaneState !== 'closed') setMailpitPane('closed');
});
on('status', () => {
  if (mailpitPaneState !== 'closed') {
    const running = Boolean(lastStatus && lastStatus.mailpit);
    const frame = $('#mailpit-frame');
    if (running === frame.hidden) paintMailpitPane();
  }
  if (mailpitPending !== null && mailpitBase()) {
    const path = mailpitPending;
    mailpitPending = null;
    setMailpitPane('open', path);
  }
});
onShellEventLater('mailpit:open', (id) => {
  const path = id ? `view/${encodeURIComponent(String(id))}` : '';
  if (!mailpitBase()) {
    mailpitPending = path;
    return;
  }
  setMailpitPane('open', path);
});

// Shell events subscribe once the page has loaded.
function onShellEventLater(name, fn) {
  document.addEventListener('DOMContentLoaded', () => onShellEvent(name, fn));
}
