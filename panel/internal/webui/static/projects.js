// Projects: the table with its filters and row actions, quick changes of one
// project, the app install from a row, and the WordPress plug-ins page.
'use strict';

const PRESET_LABELS = { plain: 'Plain', wordpress: 'WordPress', laravel: 'Laravel' };
const APP_LABELS = { wordpress: 'WordPress', laravel: 'Laravel' };

let projectRecords = new Map(); // name → full record of GET /api/projects
const projectFilter = { query: '', php: '', type: '' };

async function loadProjectRecords() {
  try {
    const list = await getJSON('/api/projects');
    if (Array.isArray(list) || list === null) {
      projectRecords = new Map((list || []).map((record) => [record.name, record]));
      emit('projects', projectRecords);
    }
  } catch (_) {
    // keep what we had
  }
  return projectRecords;
}

// The database name the server derives from a project name.
function deriveDBName(name) {
  let db = String(name).toLowerCase().replace(/[^a-z0-9]/g, '_');
  if (/^_*$/.test(db)) return 'tamberlode_db';
  if (/^[0-9]/.test(db)) db = `db_${db}`;
  return db;
}

// Reports the light sync that followed a project change.
function reportProjectChange(title, answer) {
  const sync = (answer && answer.sync) || {};
  if (sync.error) {
    showToast('Sync after the change failed', { error: true, detail: [...(sync.steps || []), sync.error] });
    return false;
  }
  showToast(title, { detail: sync.steps && sync.steps.length ? ['Applied', ...sync.steps] : [], folded: true });
  return true;
}

// Re-reads the full record and sends it back whole with the patch applied,
// since an update replaces the project.
async function changeProject(name, patch, title) {
  try {
    await loadProjectRecords();
    const record = projectRecords.get(name);
    if (!record) throw new Error(`project "${name}" not found`);
    const answer = await send('PUT', `/api/projects/${encodeURIComponent(name)}`, { ...record, ...patch });
    if (answer.error) throw new Error(answer.error);
    reportProjectChange(title || `Saved ${record.host}`, answer);
  } catch (error) {
    showToast(`Couldn't change ${name}: ${errorText(error)}`, { error: true });
  }
  await Promise.all([refreshStatus(), loadProjectRecords(), loadDeps()]);
}

// Whether the folder scan brings a project back after its entry is removed:
// only a project in its own folder www/<name>.
function restorable(name) {
  const record = projectRecords.get(name);
  if (!record) return false;
  const root = String(record.root || '');
  const www = lastStatus && lastStatus.wwwDir ? String(lastStatus.wwwDir).replace(/\/+$/, '') : '';
  return root === '' || root === `www/${name}` || (www !== '' && root === `${www}/${name}`);
}

async function restoreDefaults(name) {
  if (!restorable(name)) return;
  const yes = await confirmDialog({
    title: `Restore defaults for ${name}?`,
    message: 'Its PHP version, preset, extra hostnames and WordPress rules go back to the defaults. Files and database are left untouched. To remove the project completely, delete its folder first.',
    confirmLabel: 'Restore defaults',
    icon: 'rotate-ccw',
  });
  if (!yes) return;
  try {
    const answer = await send('DELETE', `/api/projects/${encodeURIComponent(name)}`);
    if (answer.error) throw new Error(answer.error);
    const detect = await send('POST', '/api/detect?hosts=1').catch(() => null);
    reportProjectChange(`Restored defaults for ${name}`, answer);
    if (detect && detect.error) showToast(detect.error, { error: true });
  } catch (error) {
    showToast(`Couldn't restore ${name}: ${errorText(error)}`, { error: true });
  }
  await Promise.all([refreshStatus(), loadProjectRecords(), loadDeps()]);
}

// The newest release of an app, asked once per page life.
const appVersionCache = new Map();
function appVersions(app) {
  if (!appVersionCache.has(app)) {
    appVersionCache.set(app, getJSON(`/api/apps/${encodeURIComponent(app)}/versions`)
      .then((answer) => (Array.isArray(answer && answer.versions) ? answer.versions : []))
      .catch(() => []));
  }
  return appVersionCache.get(app);
}

function installOffered(project) {
  return Boolean(project && APP_LABELS[project.preset] && project.empty);
}

// Installs the project's app with the server's defaults, after asking.
async function installFromRow(name) {
  const project = ((lastStatus && lastStatus.projects) || []).find((item) => item.name === name);
  if (!installOffered(project)) return;
  const app = project.preset;
  const versions = await appVersions(app);
  const newest = versions.length ? versions[0] : 'the newest release';
  const yes = await confirmDialog({
    title: `Install ${APP_LABELS[app]}?`,
    message: `Install ${APP_LABELS[app]} ${newest} into “${name}” and create its database.`,
    confirmLabel: 'Install',
    icon: 'download',
  });
  if (!yes) return;
  await startAppInstall(name, { app, version: '', db: deriveDBName(name), siteTitle: name });
}

// Starts an install job and shows the install page following it.
async function startAppInstall(name, body) {
  try {
    const answer = await send('POST', `/api/projects/${encodeURIComponent(name)}/install`, body);
    if (answer.error || !answer.jobId) throw new Error(answer.error || 'no job was started');
    showPage('install', { name, app: body.app, jobId: answer.jobId, adminPassword: answer.adminPassword || '' });
    return true;
  } catch (error) {
    showToast(`Couldn't start the install: ${errorText(error)}`, { error: true });
    return false;
  }
}

(() => {
  let phpOptionsKey = '';

  function projectType(project) {
    return project.preset && PRESET_LABELS[project.preset] ? project.preset : 'plain';
  }

  function matches(project) {
    const query = projectFilter.query.trim().toLowerCase();
    if (query) {
      const hosts = [project.name, project.host, ...(project.aliases || []).map((alias) => alias.host)];
      if (!hosts.some((text) => String(text || '').toLowerCase().includes(query))) return false;
    }
    if (projectFilter.php && project.php !== projectFilter.php && !String(project.php).startsWith(`${projectFilter.php}.`) &&
      resolvePHP(project.php, installedPHP()) !== projectFilter.php) return false;
    if (projectFilter.type && projectType(project) !== projectFilter.type) return false;
    return true;
  }

  // The PHP picker: versions in use, newest first, with their counts.
  function renderPHPOptions(projects) {
    const counts = new Map();
    for (const project of projects) if (project.php) counts.set(project.php, (counts.get(project.php) || 0) + 1);
    if (projectFilter.php && !counts.has(projectFilter.php)) {
      const installed = installedPHP();
      counts.set(projectFilter.php, projects.filter((project) => resolvePHP(project.php, installed) === projectFilter.php).length);
    }
    const versions = [...counts.keys()].sort((a, b) => b.localeCompare(a, undefined, { numeric: true }));
    const key = versions.map((version) => `${version}:${counts.get(version)}`).join(',');
    const select = $('#projects-php');
    if (key !== phpOptionsKey) {
      phpOptionsKey = key;
      select.replaceChildren(el('option', { value: '', text: 'All PHP versions' }),
        ...versions.map((version) => el('option', { value: version, text: `PHP ${version} (${counts.get(version)})` })));
    }
    if (select.value !== projectFilter.php) select.value = projectFilter.php;
  }

  function actionButton(iconName, title, run, extra = {}) {
    return iconButton(iconName, '', { class: 'btn ghost icon-only', title, 'aria-label': title, onclick: run, ...extra });
  }

  function menuAction(iconName, title, run) {
    const item = el('button', { type: 'button', class: 'menu-item', role: 'menuitem', onclick: run }, iconElement(iconName, 14), el('span', { text: title }));
    return item;
  }

  // Everything a row shows, so an unchanged row is left alone.
  function rowSignature(project) {
    const record = projectRecords.get(project.name);
    return JSON.stringify([project, record ? record.root || '' : null, restorable(project.name), terminalName()]);
  }

  function row(project) {
    const record = projectRecords.get(project.name);
    const root = record ? record.root || `www/${project.name}` : `www/${project.name}`;
    const type = projectType(project);
    const typeText = project.wordpress ? `WordPress${project.wordpressVersion ? ` ${project.wordpressVersion}` : ''}` : PRESET_LABELS[type];
    const hosts = el('div', { class: 'muted small one-line' },
      el('a', { href: '#', class: 'link', text: project.host, onclick: (event) => {
        event.preventDefault();
        openProjectSite(project.name);
      } }));
    for (const alias of project.aliases || []) hosts.append(' · ', el('span', { text: alias.host }));
    // The everyday actions stay in the row; the rest wait in its menu, so a
    // row keeps to one line.
    const actions = el('div', { class: 'row-actions one-line' });
    if (installOffered(project)) actions.append(actionButton('download', `Install ${APP_LABELS[project.preset]}`, () => installFromRow(project.name)));
    actions.append(
      actionButton('globe', 'Open in browser', () => openProjectSite(project.name)),
      actionButton('folder-open', 'Open folder', () => openProjectFolder(project.name)),
      actionButton('pencil', 'Edit', () => showPage('edit', { name: project.name })));
    const more = [];
    if (project.wordpress) more.push(menuAction('plug', 'WordPress plug-ins', () => showPage('plugins', { name: project.name })));
    more.push(
      menuAction('square-terminal', `Open in ${terminalName()}`, () => openProjectTerminal(project.name)),
      menuAction('scroll-text', 'Logs', () => showPage('logs', { project: project.name })));
    if (restorable(project.name)) more.push(menuAction('rotate-ccw', 'Restore defaults', () => restoreDefaults(project.name)));
    actions.append(menuElement([iconElement('ellipsis', 16)], `More actions for ${project.name}`, more, { summaryClass: 'btn ghost icon-only', dataset: { more: project.name } }));
    return el('tr', { dataset: { project: project.name } },
      el('td', { class: 'project-cell' }, el('div', { class: 'row-title one-line', text: project.name }), hosts, el('div', { class: 'muted small mono one-line', text: root, title: root })),
      el('td', { class: 'nowrap', text: project.php ? `PHP ${project.php}` : '' }, project.node ? el('div', { class: 'muted small', text: `Node ${project.node}` }) : null),
      el('td', { class: 'nowrap', text: typeText }),
      el('td', {}, el('span', { class: `dot${project.running ? ' on' : ''}`, title: project.running ? 'Running' : 'Stopped' })),
      el('td', { class: 'actions-cell' }, actions));
  }

  function render() {
    if (currentPage !== 'projects') return;
    const projects = (lastStatus && lastStatus.projects) || [];
    renderPHPOptions(projects);
    if ($('#projects-type').value !== projectFilter.type) $('#projects-type').value = projectFilter.type;
    if ($('#projects-search').value !== projectFilter.query) $('#projects-search').value = projectFilter.query;
    const shown = projects.filter(matches);
    syncKeyed($('#projects-body'), shown, { key: (project) => project.name, signature: rowSignature, build: row });
    const empty = $('#projects-empty');
    setHidden(empty, shown.length > 0);
    setText(empty, projects.length ? 'No project matches these filters.' : 'No projects yet. Create one, or add a folder to your www folder.');
    setText($('#projects-count'), `${shown.length} of ${projects.length}`);
  }

  registerPage('projects', {
    enter(params) {
      if (params.php !== undefined) projectFilter.php = params.php;
      render();
      loadProjectRecords();
    },
  });
  on('status', render);
  on('projects', render);
  on('deps', render);
  // The palette's per-project entries (rules, Restore defaults) read the full records.
  on('ready', loadProjectRecords);

  document.addEventListener('DOMContentLoaded', () => {
    $('#projects-search').addEventListener('input', (event) => {
      projectFilter.query = event.target.value;
      render();
    });
    $('#projects-php').addEventListener('change', (event) => {
      projectFilter.php = event.target.value;
      render();
    });
    $('#projects-type').addEventListener('change', (event) => {
      projectFilter.type = event.target.value;
      render();
    });
  });
})();

// ---- WordPress plug-ins ----

(() => {
  let project = '';
  let plugins = [];
  let query = '';
  const busy = new Set();

  function render() {
    const active = plugins.filter((plugin) => plugin.active).length;
    $('#plugins-summary').textContent = `${active} of ${plugins.length} active`;
    const needle = query.trim().toLowerCase();
    const shown = plugins.filter((plugin) => !needle || `${plugin.name} ${plugin.title}`.toLowerCase().includes(needle));
    $('#plugins-list').replaceChildren(...shown.map((plugin) => {
      let control;
      if (plugin.toggleable) {
        control = switchElement(plugin.active, { tabindex: '0', 'aria-label': `${plugin.title || plugin.name} active` });
        if (busy.has(plugin.name)) control.classList.add('disabled');
        const flip = (event) => {
          if (event.type === 'keydown' && event.key !== ' ' && event.key !== 'Enter') return;
          event.preventDefault();
          toggle(plugin);
        };
        control.addEventListener('click', flip);
        control.addEventListener('keydown', flip);
      } else {
        control = el('span', { class: 'pill', text: plugin.status === 'dropin' ? 'drop-in' : plugin.status });
      }
      return el('div', { class: 'row', dataset: { plugin: plugin.name } },
        el('div', { class: 'row-main' }, el('div', { class: 'row-title', text: plugin.title || plugin.name }),
          el('div', { class: 'muted small', text: [plugin.name, plugin.version].filter(Boolean).join(' · ') })),
        control);
    }));
  }

  async function toggle(plugin) {
    if (busy.has(plugin.name)) return;
    busy.add(plugin.name);
    render();
    try {
      const answer = await send('PUT', `/api/projects/${encodeURIComponent(project)}/plugins/${encodeURIComponent(plugin.name)}`, { active: !plugin.active });
      if (answer.error) throw new Error(answer.error);
      if (Array.isArray(answer.plugins)) plugins = answer.plugins;
      showToast(`${plugin.active ? 'Deactivated' : 'Activated'} ${plugin.title || plugin.name}`);
    } catch (error) {
      showToast(`Couldn't change ${plugin.title || plugin.name}: ${errorText(error)}`, { error: true });
    }
    busy.delete(plugin.name);
    render();
  }

  async function load(name) {
    project = name;
    plugins = [];
    $('#plugins-title').textContent = `Plug-ins of ${name}`;
    $('#plugins-summary').textContent = 'Loading…';
    $('#plugins-list').replaceChildren();
    try {
      const answer = await getJSON(`/api/projects/${encodeURIComponent(name)}/plugins`);
      if (project !== name) return;
      if (answer.error) throw new Error(answer.error);
      plugins = answer.plugins || [];
      render();
    } catch (error) {
      if (project !== name) return;
      $('#plugins-summary').textContent = `Couldn't list the plug-ins: ${errorText(error)}`;
    }
  }

  registerPage('plugins', {
    enter(params) {
      query = '';
      $('#plugins-search').value = '';
      if (params.name) load(params.name);
    },
  });
  document.addEventListener('DOMContentLoaded', () => {
    $('#plugins-search').addEventListener('input', (event) => {
      query = event.target.value;
      render();
    });
  });
})();
