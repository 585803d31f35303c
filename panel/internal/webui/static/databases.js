// Databases: the list (saved copy first, then live names and sizes), drop,
// export and the chunked import.
'use strict';

const IMPORT_CHUNK_BYTES = 4 * 1024 * 1024;
const EXPORT_FORMATS = [
  { format: 'sql', ext: '.sql', label: 'SQL (.sql)' },
  { format: 'gz', ext: '.sql.gz', label: 'gzip (.sql.gz)' },
  { format: 'zip', ext: '.sql.zip', label: 'zip (.sql.zip)' },
];

function formatSize(bytes) {
  const value = Number(bytes) || 0;
  if (value < 1048576) return `${Math.max(1, Math.round(value / 1024))} KB`;
  if (value < 1073741824) return `${(value / 1048576).toFixed(1)} MB`;
  return `${(value / 1073741824).toFixed(1)} GB`;
}

// The database name a dump file suggests.
function guessDatabaseName(filename) {
  let base = String(filename).replace(/^.*[\\/]/, '');
  base = base.replace(/(\.sql)?(\.gz|\.zip)?$/i, '').replace(/\.sql$/i, '');
  return base.replace(/[^A-Za-z0-9_]/g, '_').replace(/^_+|_+$/g, '');
}

function randomUploadId() {
  const bytes = new Uint8Array(12);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

// Set by the page below for the palette: the names last listed (null while
// unknown), and export and drop of one database.
let databaseNames = null;
let exportDatabase = () => {};
let dropDatabase = () => {};

(() => {
  let names = null; // null: nothing on screen yet
  let stats = {};
  let statsKnown = false;
  let cached = false;
  let error = '';
  let unreachableSince = 0;
  let retryTimer = 0;
  let loading = false;
  let importing = false;
  let chosenFile = null;

  function render() {
    databaseNames = names;
    if (currentPage !== 'databases') return;
    const mariadbUp = Boolean(lastStatus && lastStatus.mariadb);
    const state = $('#db-state');
    let text = '';
    let tone = '';
    if (!mariadbUp && lastStatus) {
      text = 'MariaDB is stopped. Start it to see live sizes and to import.';
    } else if (error) {
      text = error;
      tone = 'error';
    } else if (cached) {
      text = 'Cached list: asking MariaDB…';
      tone = 'cached';
    }
    const stateClass = `db-state${tone ? ` ${tone}` : ''}`;
    if (state.className !== stateClass) state.className = stateClass;
    setText(state, text);
    setHidden(state, !text);
    const list = names || [];
    const exportsToFile = Boolean(desktopAPI() && typeof desktopAPI().SaveFile === 'function');
    syncKeyed($('#db-body'), list, {
      key: (name) => name,
      signature: (name) => JSON.stringify([stats[name] || null, statsKnown, exportsToFile]),
      build: (name) => {
        const stat = stats[name];
        const known = stat || statsKnown;
        const tables = stat ? stat.tables : 0;
        const exportMenu = menuElement([iconElement('download', 14), el('span', { text: 'Export' })], `Export ${name}`,
          EXPORT_FORMATS.map((item) => exportItem(name, item)));
        return el('tr', { dataset: { database: name } },
          el('td', { class: 'mono', text: name }),
          el('td', { text: known ? String(tables) : '…' }),
          el('td', { text: stat ? formatSize(stat.bytes) : known ? '—' : '…' }),
          el('td', {}, el('div', { class: 'row-actions one-line' }, exportMenu,
            iconButton('trash-2', '', { class: 'btn ghost icon-only danger', title: `Drop ${name}`, 'aria-label': `Drop ${name}`, onclick: () => drop(name) }))));
      },
    });
    setHidden($('#db-empty'), list.length > 0 || names === null);
    setText($('#db-count'), names === null ? '' : `${list.length} ${plural(list.length, 'database')}`);
  }

  function exportItem(name, item) {
    const bridge = desktopAPI();
    if (bridge && typeof bridge.SaveFile === 'function') {
      return el('button', { type: 'button', class: 'menu-item', role: 'menuitem', text: item.label, onclick: () => exportToFile(name, item) });
    }
    // A plain browser downloads.
    return el('a', { class: 'menu-item', role: 'menuitem', href: `/api/databases/${encodeURIComponent(name)}/export?format=${item.format}`, download: `${name}${item.ext}`, text: item.label });
  }

  async function exportToFile(name, item) {
    let path = '';
    try {
      path = await desktopAPI().SaveFile(`${name}${item.ext}`, item.label, `*${item.ext}`);
    } catch (failure) {
      showToast(`Couldn't export ${name}: ${errorText(failure)}`, { error: true });
      return;
    }
    if (!path) return;
    const progress = showProgress(`Exporting ${name}…`);
    try {
      const answer = await send('POST', `/api/databases/${encodeURIComponent(name)}/export-to-file`, { format: item.format, path });
      if (answer.error) throw new Error(answer.error);
      progress.done(`Exported ${name}`, { detail: [`${answer.path} (${formatSize(answer.bytes)})`] });
    } catch (failure) {
      progress.fail(`Couldn't export ${name}`, { detail: [errorText(failure)] });
    }
  }

  async function drop(name) {
    const yes = await confirmDialog({
      title: `Drop ${name}?`,
      message: `Permanently deletes the database “${name}” and all its data. This can't be undone.`,
      confirmLabel: 'Drop',
      danger: true,
    });
    if (!yes) return;
    try {
      const answer = await send('DELETE', `/api/databases/${encodeURIComponent(name)}`);
      if (answer.error) throw new Error(answer.error);
      showToast(`Dropped ${name}`);
    } catch (failure) {
      showToast(`Couldn't drop ${name}: ${errorText(failure)}`, { error: true });
    }
    load();
  }

  function scheduleRetry() {
    clearTimeout(retryTimer);
    retryTimer = setTimeout(() => {
      if (currentPage === 'databases' && !pollsPaused()) load();
    }, 1500);
  }

  // An unreachable answer keeps the list and asks again while MariaDB is
  // reported running, for at most 60 s; then the error shows.
  function unreachable(answerError) {
    if (!unreachableSince) unreachableSince = Date.now();
    if (Date.now() - unreachableSince >= 60000) {
      error = answerError || "MariaDB isn't accepting connections.";
      unreachableSince = 0;
      render();
      return;
    }
    render();
    if (lastStatus && lastStatus.mariadb) scheduleRetry();
  }

  async function loadStats() {
    try {
      const answer = await getJSON('/api/databases/stats');
      if (answer.unreachable) return unreachable(answer.error);
      if (answer.error) return;
      stats = answer.stats || {};
      statsKnown = true;
      render();
    } catch (_) {
      // keep the saved sizes
    }
    return undefined;
  }

  async function load() {
    if (loading) return;
    loading = true;
    try {
      if (names === null) {
        const saved = await getJSON('/api/databases?cached=1').catch(() => null);
        if (saved && Array.isArray(saved.databases) && names === null) {
          names = saved.databases;
          stats = saved.stats || {};
          statsKnown = Boolean(saved.statsKnown);
          cached = true;
          render();
        }
      }
      const answer = await getJSON('/api/databases');
      if (answer.unreachable) {
        if (names === null) {
          names = answer.databases || [];
          stats = answer.stats || {};
          statsKnown = Boolean(answer.statsKnown);
        }
        cached = true;
        unreachable(answer.error);
        return;
      }
      if (answer.error) {
        error = answer.error;
        render();
        return;
      }
      unreachableSince = 0;
      error = '';
      cached = false;
      names = answer.databases || [];
      stats = answer.stats || {};
      statsKnown = Boolean(answer.statsKnown);
      render();
      await loadStats();
    } catch (failure) {
      if (names === null) {
        error = errorText(failure);
        render();
      }
    } finally {
      loading = false;
    }
  }

  // ---- import ----

  function chooseFile(file) {
    if (!file) return;
    if (!/\.(sql|gz|zip)$/i.test(file.name)) {
      showToast('Choose a .sql, .sql.gz or .sql.zip file', { error: true });
      return;
    }
    chosenFile = file;
    const nameField = $('#db-import-name');
    if (!nameField.dataset.touched) nameField.value = guessDatabaseName(file.name);
    $('#db-import-file').textContent = `${file.name} (${formatSize(file.size)})`;
    $('#db-import-start').disabled = false;
  }

  async function postChunk(url, bytes) {
    const response = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: bytes, cache: 'no-store' });
    const answer = await parseReply(response);
    if (answer.error) throw new Error(answer.error);
    return answer;
  }

  async function runImport() {
    if (importing || !chosenFile) return;
    const name = $('#db-import-name').value.trim();
    if (!name) {
      showToast('Enter a database name', { error: true });
      return;
    }
    const file = chosenFile;
    importing = true;
    $('#db-import-start').disabled = true;
    const progressText = $('#db-import-progress');
    const progress = showProgress(`Importing ${file.name} into ${name}…`);
    const uploadId = randomUploadId();
    const base = `/api/databases/${encodeURIComponent(name)}/import`;
    try {
      for (let offset = 0; offset < file.size || (offset === 0 && file.size === 0); offset += IMPORT_CHUNK_BYTES) {
        const bytes = await file.slice(offset, offset + IMPORT_CHUNK_BYTES).arrayBuffer();
        let lastError = null;
        for (let attempt = 1; attempt <= 3; attempt += 1) {
          try {
            await postChunk(`${base}/chunk?uploadId=${uploadId}&offset=${offset}&size=${bytes.byteLength}`, bytes);
            lastError = null;
            break;
          } catch (failure) {
            lastError = failure;
          }
        }
        if (lastError) throw lastError;
        const percent = file.size ? Math.min(100, Math.round(((offset + bytes.byteLength) / file.size) * 100)) : 100;
        progressText.textContent = `${percent}%`;
        progress.update(`Importing ${file.name} into ${name}… ${percent}%`);
        if (file.size === 0) break;
      }
      const answer = await send('POST', `${base}/finish?uploadId=${uploadId}`, { filename: file.name, size: file.size });
      if (answer.error) throw new Error(answer.error);
      progress.done(`Imported ${file.name} into ${name}`);
      progressText.textContent = '';
      chosenFile = null;
      $('#db-import-file').textContent = 'No file chosen';
      $('#db-import-name').value = '';
      delete $('#db-import-name').dataset.touched;
    } catch (failure) {
      progress.fail(`Couldn't import ${file.name}`, { detail: [errorText(failure)] });
      progressText.textContent = '';
      $('#db-import-start').disabled = false;
    } finally {
      importing = false;
    }
    load();
  }

  exportDatabase = (name, format) => {
    const item = EXPORT_FORMATS.find((entry) => entry.format === format) || EXPORT_FORMATS[0];
    const bridge = desktopAPI();
    if (bridge && typeof bridge.SaveFile === 'function') {
      exportToFile(name, item);
    } else {
      const link = el('a', { href: `/api/databases/${encodeURIComponent(name)}/export?format=${item.format}`, download: `${name}${item.ext}` });
      document.body.append(link);
      link.click();
      link.remove();
    }
  };
  dropDatabase = (name) => drop(name);

  registerPage('databases', {
    enter() {
      error = '';
      unreachableSince = 0;
      render();
      load();
    },
    leave() {
      clearTimeout(retryTimer);
    },
  });

  let mariadbWasUp = null;
  on('status', (status) => {
    const up = Boolean(status && status.mariadb);
    if (currentPage === 'databases') {
      if (up && mariadbWasUp === false) {
        error = ''; // a stale error goes when MariaDB comes up
        unreachableSince = 0;
        load();
      }
      render();
    }
    mariadbWasUp = up;
  });

  document.addEventListener('DOMContentLoaded', () => {
    const zone = $('#db-import');
    zone.addEventListener('dragover', (event) => {
      event.preventDefault();
      zone.classList.add('dragging');
    });
    zone.addEventListener('dragleave', () => zone.classList.remove('dragging'));
    zone.addEventListener('drop', (event) => {
      event.preventDefault();
      zone.classList.remove('dragging');
      chooseFile(event.dataTransfer && event.dataTransfer.files && event.dataTransfer.files[0]);
    });
    $('#db-import-input').addEventListener('change', (event) => {
      chooseFile(event.target.files[0]);
      event.target.value = '';
    });
    $('#db-import-name').addEventListener('input', (event) => { event.target.dataset.touched = '1'; });
    $('#db-import-start').addEventListener('click', runImport);
  });
})();
