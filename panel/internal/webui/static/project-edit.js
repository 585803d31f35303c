// The project form (new and existing projects) and the app install page.
'use strict';

// A new project's name: lower-case letters, digits, dashes and underscores.
function sanitizeProjectName(text) {
  return String(text).toLowerCase().replace(/[^a-z0-9_-]/g, '');
}

// Newest first by numeric parts.
function compareVersionsDesc(a, b) {
  return String(b).localeCompare(String(a), undefined, { numeric: true });
}

(() => {
  let editing = null; // the full record of an existing project, or null for a new one
  let aliases = [];
  let originalAliases = [];

  const field = (name) => $(`#edit-form [name="${name}"]`);

  function renderChips() {
    const holder = $('#edit-aliases-chips');
    holder.replaceChildren(...aliases.map((alias, index) => el('span', { class: 'chip' }, el('span', { text: alias }),
      el('button', { type: 'button', class: 'chip-remove', title: `Remove ${alias}`, 'aria-label': `Remove ${alias}`, text: '×',
        onclick: () => {
          aliases.splice(index, 1);
          renderChips();
        } }))));
  }

  // Moves what the entry box holds into chips (commas and spaces separate).
  function takeAliasText() {
    const entry = $('#edit-alias-entry');
    const words = entry.value.split(/[\s,]+/).map((word) => word.trim()).filter(Boolean);
    for (const word of words) if (!aliases.includes(word)) aliases.push(word);
    entry.value = '';
    renderChips();
  }

  function fillPHP(current) {
    const installed = installedPHP();
    const options = [...installed];
    if (current && !options.includes(current)) options.push(current);
    const select = field('php');
    select.replaceChildren(...options.map((version) => el('option', { value: version,
      text: installed.includes(version) ? `PHP ${version}` : `PHP ${version} (not installed)` })));
    if (!options.length) select.append(el('option', { value: '', text: 'No PHP installed' }));
    const fallback = settings.defaultPHP && resolvePHP(settings.defaultPHP, installed) ? settings.defaultPHP : installed[0] || '';
    select.value = current || (options.includes(fallback) ? fallback : options[0] || '');
  }

  function fillNode(current) {
    const installed = ((lastDeps && lastDeps.nodeInstalled) || []).slice().sort(compareVersionsDesc);
    const majors = new Map();
    for (const version of installed) {
      const major = version.split('.')[0];
      if (!majors.has(major)) majors.set(major, version);
    }
    const select = field('node');
    const options = [el('option', { value: '', text: installed.length ? `Newest installed (${installed[0]})` : 'None installed — install one in Settings → Components' })];
    for (const [major, newest] of majors) options.push(el('option', { value: major, text: `Node.js ${major} (${newest})` }));
    if (current && !majors.has(current)) {
      options.push(el('option', { value: current, text: `Node.js ${current} (${installed.includes(current) ? 'exact' : 'not installed'})` }));
    }
    select.replaceChildren(...options);
    select.value = current || '';
  }

  function updateVisibility() {
    const preset = field('preset').value;
    $('#edit-wp-rules').hidden = preset !== 'wordpress';
    const app = APP_LABELS[preset];
    const block = $('#edit-install');
    block.hidden = editing !== null || !app;
    if (!block.hidden) {
      $('#edit-install-label').textContent = `Install ${app} right away`;
      $('#edit-install-fields').hidden = !field('installApp').checked;
      $('#edit-install-wp').hidden = preset !== 'wordpress';
      appVersions(preset).then((versions) => {
        if (field('preset').value !== preset) return;
        const select = field('installVersion');
        select.replaceChildren(el('option', { value: '', text: versions.length ? `Newest (${versions[0]})` : 'The newest release' }),
          ...versions.map((version) => el('option', { value: version, text: version })));
      });
    }
  }

  function updateDerived() {
    if (editing) return;
    const entry = field('name');
    const clean = sanitizeProjectName(entry.value);
    if (clean !== entry.value) entry.value = clean;
    $('#edit-root').textContent = clean ? `www/${clean}` : 'www/<name>';
    $('#edit-host').textContent = clean ? `${clean}.test` : '<name>.test';
    const db = field('db');
    if (!db.dataset.touched) db.value = clean ? deriveDBName(clean) : '';
    const installDB = field('installDB');
    if (!installDB.dataset.touched) installDB.value = clean ? deriveDBName(clean) : '';
    const title = field('siteTitle');
    if (!title.dataset.touched) title.value = clean;
  }

  async function enter(params) {
    const form = $('#edit-form');
    form.reset();
    for (const input of $$('[data-touched]', form)) delete input.dataset.touched;
    editing = null;
    aliases = [];
    if (params.name) {
      await loadProjectRecords();
      editing = projectRecords.get(params.name) || null;
      if (!editing) {
        showToast(`There is no project named ${params.name}`, { error: true });
        showPage('projects');
        return;
      }
    }
    aliases = editing ? [...(editing.aliases || [])] : [];
    originalAliases = [...aliases];
    $('#edit-title').textContent = editing ? `Edit ${editing.name}` : 'New project';
    field('name').value = editing ? editing.name : '';
    field('name').readOnly = Boolean(editing);
    $('#edit-root').textContent = editing ? editing.root || `www/${editing.name}` : 'www/<name>';
    $('#edit-host').textContent = editing ? editing.host : '<name>.test';
    fillPHP(editing ? editing.php : '');
    fillNode(editing ? editing.node : '');
    field('preset').value = editing ? editing.preset || 'plain' : 'plain';
    field('db').value = editing ? editing.db || '' : '';
    field('wpRocket').checked = Boolean(editing && editing.wpRocket);
    field('imagifyWebP').checked = Boolean(editing && editing.imagifyWebP);
    field('uploadsProxy').value = editing ? editing.uploadsProxy || '' : '';
    field('uploadsProxyUser').value = editing ? editing.uploadsProxyUser || '' : '';
    field('uploadsProxyPassword').value = editing ? editing.uploadsProxyPassword || '' : '';
    field('installApp').checked = true;
    $('#edit-save').textContent = editing ? 'Save' : 'Create project';
    renderChips();
    updateVisibility();
    if (!editing) field('name').focus();
  }

  async function save(event) {
    event.preventDefault();
    takeAliasText();
    const name = editing ? editing.name : sanitizeProjectName(field('name').value);
    if (!name) {
      showToast('Enter a project name', { error: true });
      return;
    }
    const body = {
      name,
      root: editing ? editing.root : `www/${name}`,
      host: editing ? editing.host : `${name}.test`,
      aliases: aliases.length ? [...aliases] : null,
      php: field('php').value,
      node: field('node').value,
      preset: field('preset').value,
      db: field('db').value.trim(),
      wpRocket: field('wpRocket').checked,
      imagifyWebP: field('imagifyWebP').checked,
      uploadsProxy: field('uploadsProxy').value.trim(),
      uploadsProxyUser: field('uploadsProxyUser').value.trim(),
      uploadsProxyPassword: field('uploadsProxyPassword').value,
    };
    if (editing) body.python = editing.python || '';
    const install = !editing && APP_LABELS[body.preset] && field('installApp').checked ? {
      app: body.preset,
      version: field('installVersion').value,
      db: field('installDB').value.trim() || deriveDBName(name),
      siteTitle: field('siteTitle').value.trim() || name,
      adminUser: body.preset === 'wordpress' ? field('adminUser').value.trim() : '',
      adminPassword: body.preset === 'wordpress' ? field('adminPassword').value : '',
      adminEmail: body.preset === 'wordpress' ? field('adminEmail').value.trim() : '',
    } : null;
    const button = $('#edit-save');
    button.disabled = true;
    try {
      const answer = editing
        ? await send('PUT', `/api/projects/${encodeURIComponent(name)}`, body)
        : await send('POST', '/api/projects', body);
      if (answer.error) throw new Error(answer.error);
      const host = (answer.project && answer.project.Host) || body.host;
      const hostsChanged = JSON.stringify(aliases) !== JSON.stringify(originalAliases);
      const sync = answer.sync || {};
      const title = `${editing ? 'Saved' : 'Created'} ${host}${hostsChanged ? ' — run Sync to update the hosts file' : ''}`;
      if (sync.error) {
        showToast('Sync after the change failed', { error: true, detail: [...(sync.steps || []), sync.error] });
      } else {
        showToast(title, { detail: sync.steps && sync.steps.length ? ['Applied', ...sync.steps] : [], folded: true,
          action: hostsChanged ? { label: 'Sync', run: ACTIONS.sync } : undefined });
      }
      rememberProject(name);
      await Promise.all([refreshStatus(), loadProjectRecords(), loadDeps()]);
      if (install) {
        if (!(await startAppInstall(name, install))) showPage('projects');
      } else {
        showPage('projects');
      }
    } catch (error) {
      showToast(`Couldn't ${editing ? 'save' : 'create'} the project: ${errorText(error)}`, { error: true });
    } finally {
      button.disabled = false;
    }
  }

  registerPage('edit', { enter: (params) => { enter(params); } });

  document.addEventListener('DOMContentLoaded', () => {
    const form = $('#edit-form');
    form.addEventListener('submit', save);
    field('name').addEventListener('input', updateDerived);
    field('preset').addEventListener('change', updateVisibility);
    field('installApp').addEventListener('change', updateVisibility);
    for (const name of ['db', 'installDB', 'siteTitle']) field(name).addEventListener('input', (event) => { event.target.dataset.touched = '1'; });
    const entry = $('#edit-alias-entry');
    entry.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ',' || event.key === ' ') {
        if (entry.value.trim()) {
          event.preventDefault();
          takeAliasText();
        } else if (event.key === 'Enter') {
          event.preventDefault();
        }
      } else if (event.key === 'Backspace' && !entry.value && aliases.length) {
        aliases.pop();
        renderChips();
      }
    });
    // Text pasted with separators turns into chips when the box loses the
    // focus, but not while a button of the form is being pressed: the chips
    // would grow the box and move the button away from under the pointer,
    // losing the click. Saving takes the text anyway.
    let pressingButton = false;
    form.addEventListener('pointerdown', (event) => {
      pressingButton = Boolean(event.target.closest('button, .btn'));
    }, true);
    document.addEventListener('pointerup', () => setTimeout(() => { pressingButton = false; }), true);
    entry.addEventListener('blur', (event) => {
      const to = event.relatedTarget;
      if (pressingButton || (to && to.closest && to.closest('#edit-form button'))) return;
      if (entry.value.includes(',') || entry.value.includes(' ')) takeAliasText();
    });
    $('#edit-cancel').addEventListener('click', () => showPage('projects'));
  });
})();

// ---- the app install page ----

(() => {
  const jobs = new Map(); // job id → {name, app, lines, done, ok, error}
  let shownJob = '';
  let pinned = true;

  function renderLog() {
    const job = jobs.get(shownJob);
    if (!job) return;
    const log = $('#install-log');
    log.textContent = job.lines.join('\n');
    if (pinned) log.scrollTop = log.scrollHeight;
    const state = $('#install-state');
    state.className = `install-state${job.done ? (job.ok ? ' ok' : ' failed') : ''}`;
    state.textContent = job.done ? (job.ok ? 'Finished' : `Failed: ${job.error}`) : 'Running…';
  }

  function follow(id) {
    const job = jobs.get(id);
    awaitJob(id, (lines) => {
      job.lines.push(...lines);
      if (shownJob === id && currentPage === 'install') renderLog();
    }).then((result) => {
      job.done = true;
      job.ok = result.ok;
      job.error = result.error;
      if (shownJob === id && currentPage === 'install') renderLog();
      const label = APP_LABELS[job.app] || 'The app';
      const view = { label: 'View log', run: () => showPage('install', { jobId: id }) };
      if (result.ok) showToast(`${label} installed in ${job.name}`, { action: view });
      else showToast(`${label} install in ${job.name} failed`, { error: true, detail: [result.error], action: view });
      refreshStatus();
      loadProjectRecords();
    });
  }

  registerPage('install', {
    enter(params) {
      if (params.jobId && !jobs.has(params.jobId)) {
        jobs.set(params.jobId, { name: params.name || '', app: params.app || '', lines: [], done: false, ok: false, error: '' });
        follow(params.jobId);
      }
      shownJob = params.jobId || shownJob;
      const job = jobs.get(shownJob);
      if (!job) {
        showPage('projects');
        return;
      }
      $('#install-title').textContent = `Installing ${APP_LABELS[job.app] || 'the app'} into ${job.name}`;
      const secret = $('#install-password');
      secret.hidden = !params.adminPassword;
      if (params.adminPassword) {
        $('#install-password-value').textContent = params.adminPassword;
        $('#install-password-copy').onclick = async () => {
          showToast((await copyText(params.adminPassword)) ? 'Password copied' : "Couldn't copy the password", { icon: 'copy' });
        };
      } else {
        $('#install-password-value').textContent = '';
      }
      pinned = true;
      renderLog();
    },
    leave() {
      // the password is shown once
      $('#install-password-value').textContent = '';
      $('#install-password').hidden = true;
    },
  });

  document.addEventListener('DOMContentLoaded', () => {
    const log = $('#install-log');
    log.addEventListener('scroll', () => {
      pinned = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    });
  });
})();
