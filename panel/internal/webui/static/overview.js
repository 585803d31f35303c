// The Overview: services, PHP versions in use, the MCP switch, recently used
// projects and the keyboard shortcuts.
'use strict';

const SERVICES = [
  { key: 'caddy', label: 'Caddy', ports: ':80 :443', role: 'Web server', logo: 'caddy' },
  { key: 'mariadb', label: 'MariaDB', ports: ':3306', role: 'Database', logo: 'mariadb' },
  { key: 'mailpit', label: 'Mailpit', ports: ':8025', role: 'Mail catcher', logo: 'mailpit' },
  { key: 'redis', label: 'Redis', ports: ':6379', role: 'Cache', logo: 'redis' },
];

// Component key → logo file under /logos/ and the plate it reads against.
const LOGOS = {
  caddy: { file: 'caddy.png', plate: 'dark' },
  mariadb: { file: 'mariadb.png', plate: 'light' },
  php: { file: 'php.png', plate: 'light' },
  phpmyadmin: { file: 'phpmyadmin.png', plate: 'light' },
  mailpit: { file: 'mailpit.png', plate: 'light' },
  redis: { file: 'redis.png', plate: 'light' },
  cloudflared: { file: 'cloudflare.png', plate: 'light' },
  node: { file: 'nodejs.png', plate: 'light' },
  python: { file: 'python.png', plate: 'light' },
  cmder: { file: 'cmder.png', plate: 'light' },
  wpcli: { file: 'wp-cli.png', plate: 'light' },
  composer: { file: 'composer.png', plate: 'light' },
};

// A component's logo on its plate; the terminal and the MCP server draw icons.
function logoElement(key, size = 28) {
  const plate = el('span', { class: 'logo-plate' });
  plate.style.width = plate.style.height = `${size}px`;
  if (key === 'quilloven') {
    plate.classList.add('light');
    plate.append(iconElement('square-terminal', Math.round(size * 0.6)));
  } else if (key === 'mcp') {
    plate.classList.add('light');
    plate.append(iconElement('plug', Math.round(size * 0.6)));
  } else if (key === 'self') {
    plate.append(el('img', { src: '/appicon.png', alt: '', width: size, height: size }));
  } else if (LOGOS[key]) {
    plate.classList.add(LOGOS[key].plate);
    plate.append(el('img', { src: `/logos/${LOGOS[key].file}`, alt: '', width: Math.round(size * 0.7), height: Math.round(size * 0.7) }));
  }
  return plate;
}

// Whether the last update check found a newer version of a component.
function hasUpdate(name) {
  return (updateResults || []).some((row) => row && row.name === name && row.outdated);
}

// An on/off switch; the caller flips it.
function switchElement(on, props = {}) {
  return el('span', { class: `switch${on ? ' on' : ''}`, role: 'switch', 'aria-checked': on ? 'true' : 'false', ...props }, el('span', { class: 'knob' }));
}

// The installed version a project's PHP value means: the folder named so, or
// the newest patch of the branch.
function resolvePHP(value, installed) {
  if (!value) return '';
  if (installed.includes(value)) return value;
  return installed.find((version) => version.startsWith(`${value}.`)) || '';
}

function installedPHP() {
  if (lastDeps && Array.isArray(lastDeps.phpInstalled)) return lastDeps.phpInstalled;
  return ((lastStatus && lastStatus.php) || []).map((php) => php.version);
}

function versionText(version) {
  const text = String(version || '');
  return /^\d/.test(text) ? `v${text}` : text;
}

// Set by the Overview below: toggles a service by its key, and Xdebug of a
// PHP version; the palette uses both.
let toggleServiceKey = () => {};
let setXdebugFor = () => {};

(() => {
  const pendingService = new Map(); // key → the state shown while the request runs

  function renderSubtitle() {
    const subtitle = $('#ov-subtitle');
    if (!lastStatus) return;
    const parts = [`Serving *.test from ${lastStatus.wwwDir || 'www'}`];
    if (lastStatus.version) parts.push(versionText(lastStatus.version));
    subtitle.textContent = parts.join(' · ');
  }

  function serviceRow(service) {
    const pending = pendingService.has(service.key);
    const running = pending ? pendingService.get(service.key) : Boolean(lastStatus && lastStatus[service.key]);
    const version = lastDeps && lastDeps[`${service.key}Version`];
    const role = service.key === 'caddy' && lastDeps && lastDeps.caTrusted ? 'Web server · HTTPS' : service.role;
    const toggle = switchElement(running, { tabindex: '0', 'aria-label': `${service.label} running` });
    const row = el('div', { class: `row service${running ? ' running' : ''}${pending ? ' busy' : ''}`, dataset: { service: service.key } },
      logoElement(service.logo),
      el('div', { class: 'row-main' },
        el('div', { class: 'row-title' }, service.label, version ? el('span', { class: 'muted small', text: versionText(version) }) : null,
          hasUpdate(service.key) ? el('span', { class: 'pill amber', text: 'update' }) : null),
        el('div', { class: 'muted small', text: `${service.ports} · ${role}` })),
      el('span', { class: `dot${running ? ' on' : ''}` }),
      toggle);
    const flip = (event) => {
      if (event.type === 'keydown' && event.key !== ' ' && event.key !== 'Enter') return;
      event.preventDefault();
      toggleService(service, running);
    };
    row.addEventListener('click', flip);
    toggle.addEventListener('keydown', flip);
    return row;
  }

  async function toggleService(service, running) {
    if (pendingService.has(service.key)) return;
    pendingService.set(service.key, !running);
    renderServices();
    let answer;
    try {
      answer = await send('POST', `/api/service?name=${encodeURIComponent(service.key)}`);
    } catch (error) {
      answer = { error: errorText(error) };
    }
    pendingService.delete(service.key);
    if (answer.error) {
      showToast(answer.error, { error: true, detail: answer.steps || [] });
    } else {
      const added = (answer.steps || []).filter((step) => step.startsWith('Added:'));
      showToast(`${answer.running ? 'Started' : 'Stopped'} ${service.label}`, { detail: added });
    }
    if (lastStatus && typeof answer.running === 'boolean') lastStatus = { ...lastStatus, [service.key]: answer.running };
    renderServices();
    refreshStatus();
  }

  function renderServices() {
    const holder = $('#ov-services');
    const shown = SERVICES.filter((service) => !lastDeps || lastDeps[service.key]);
    holder.replaceChildren(...shown.map(serviceRow));
    if (!shown.length) holder.append(el('p', { class: 'muted', text: 'No services installed yet.' }));
  }

  // Installed versions with projects, then versions projects name that are
  // not installed.
  function phpRows() {
    const installed = installedPHP();
    const counts = new Map();
    const missing = new Map();
    for (const project of (lastStatus && lastStatus.projects) || []) {
      const resolved = resolvePHP(project.php, installed);
      if (resolved) counts.set(resolved, (counts.get(resolved) || 0) + 1);
      else if (project.php) missing.set(project.php, (missing.get(project.php) || 0) + 1);
    }
    const rows = installed.filter((version) => counts.has(version)).map((version) => ({ version, count: counts.get(version), installed: true }));
    for (const [version, count] of missing) rows.push({ version, count, installed: false });
    return { rows, unused: installed.filter((version) => !counts.has(version)).length };
  }

  function phpRow({ version, count, installed }) {
    const running = ((lastStatus && lastStatus.php) || []).some((php) => php.version === version && php.running);
    const xdebug = lastDeps && lastDeps.phpXdebug && lastDeps.phpXdebug[version];
    const sites = el('a', { href: '#', class: 'link small', text: `${count} ${plural(count, 'site')}`,
      onclick: (event) => {
        event.preventDefault();
        showPage('projects', { php: version });
      } });
    const children = [
      logoElement('php'),
      el('div', { class: 'row-main' },
        el('div', { class: 'row-title' }, `PHP ${version}`, installed ? null : el('span', { class: 'pill red', text: 'not installed' }),
          hasUpdate(`php-${version.split('.').slice(0, 2).join('.')}`) ? el('span', { class: 'pill amber', text: 'update' }) : null),
        sites),
      el('span', { class: `dot${running ? ' on' : ''}` }),
    ];
    if (installed && xdebug && xdebug.supported) {
      const toggle = switchElement(xdebug.enabled, { tabindex: '0', title: 'Xdebug', 'aria-label': `Xdebug for PHP ${version}` });
      const flip = (event) => {
        if (event.type === 'keydown' && event.key !== ' ' && event.key !== 'Enter') return;
        event.preventDefault();
        setXdebug(version, !xdebug.enabled, xdebug.installed);
      };
      toggle.addEventListener('click', flip);
      toggle.addEventListener('keydown', flip);
      children.push(el('span', { class: 'muted small', text: 'Xdebug' }), toggle);
    }
    if (installed) {
      children.push(iconButton('settings', '', { class: 'btn ghost icon-only', title: `PHP ${version} settings`,
        onclick: () => (pages.has('phpver') ? showPage('phpver', { version }) : showPage('settings', { tab: 'php' })) }));
    }
    return el('div', { class: 'row', dataset: { php: version } }, ...children);
  }

  async function setXdebug(version, enabled, installed) {
    const building = enabled && !installed;
    const progress = showProgress(building ? `Building Xdebug for PHP ${version}…` : `Turning Xdebug ${enabled ? 'on' : 'off'} for PHP ${version}…`,
      { detail: building ? ['This takes about a minute.'] : [] });
    try {
      const answer = await send('PUT', `/api/php/${encodeURIComponent(version)}/xdebug`, { enabled });
      if (answer.error && answer.ok === undefined && answer.enabled === undefined) throw new Error(answer.error);
      const detail = [];
      if (answer.disabledOn && answer.disabledOn.length) detail.push(`Turned off on PHP ${answer.disabledOn.join(', ')}`);
      if (answer.error) detail.push(answer.error);
      if (enabled) {
        const built = answer.installedVersion ? ` ${answer.installedVersion}` : '';
        progress.done(`Xdebug${built} on for PHP ${version}, listening on port 9003`, { detail });
      } else {
        progress.done(`Xdebug off for PHP ${version}`, { detail });
      }
    } catch (error) {
      progress.fail(`Couldn't turn Xdebug ${enabled ? 'on' : 'off'} for PHP ${version}`, { detail: [errorText(error)] });
    }
    await loadDeps();
  }

  function renderPHP() {
    const { rows, unused } = phpRows();
    const holder = $('#ov-php');
    holder.replaceChildren(...rows.map(phpRow));
    if (!rows.length) holder.append(el('p', { class: 'muted', text: 'No project uses PHP yet.' }));
    $('#ov-php-footer').textContent = unused ? `${unused} more installed ${plural(unused, 'version')} no project uses` : '';
  }

  function renderMCP() {
    const holder = $('#ov-mcp');
    const on = Boolean(settings.mcpEnabled);
    const toggle = switchElement(on, { tabindex: '0', 'aria-label': 'MCP server' });
    const flip = (event) => {
      if (event.type === 'keydown' && event.key !== ' ' && event.key !== 'Enter') return;
      event.preventDefault();
      setMCPEnabled(!settings.mcpEnabled);
    };
    toggle.addEventListener('click', flip);
    toggle.addEventListener('keydown', flip);
    holder.replaceChildren(el('div', { class: 'row' }, logoElement('mcp'),
      el('div', { class: 'row-main' }, el('div', { class: 'row-title', text: 'MCP server' }),
        el('div', { class: 'muted small', text: on ? `AI agents may connect on port ${settings.mcpPort}` : 'Off: AI agents cannot connect' })),
      toggle));
  }

  function renderRecent() {
    const known = new Map(((lastStatus && lastStatus.projects) || []).map((project) => [project.name, project]));
    const names = recentProjects().filter((name) => known.has(name)).slice(0, 5);
    const holder = $('#ov-recent');
    holder.replaceChildren(...names.map((name) => {
      const project = known.get(name);
      return el('div', { class: 'row recent', dataset: { project: name } },
        el('div', { class: 'row-main' }, el('div', { class: 'row-title', text: name }), el('div', { class: 'muted small', text: project.host })),
        iconButton('folder-open', '', { class: 'btn ghost icon-only', title: 'Open folder', onclick: () => openProjectFolder(name) }),
        iconButton('globe', '', { class: 'btn ghost icon-only', title: 'Open in browser', onclick: () => openProjectSite(name) }));
    }));
    if (!names.length) holder.append(el('p', { class: 'muted', text: 'Projects you open show up here.' }));
    const count = known.size;
    $('#ov-all').textContent = `All ${count} ${plural(count, 'project')}`;
  }

  function renderShortcuts() {
    const table = $('#ov-shortcuts-table');
    table.replaceChildren(...SHORTCUTS.map(([keys, what]) => el('tr', {}, el('td', {}, el('kbd', { text: keys })), el('td', { text: what }))));
    const details = $('#ov-shortcuts');
    try {
      details.open = localStorage.getItem('tamberlode.shortcutsOpen') !== '0';
    } catch (_) {
      details.open = true;
    }
    details.addEventListener('toggle', () => {
      try {
        localStorage.setItem('tamberlode.shortcutsOpen', details.open ? '1' : '0');
      } catch (_) {
        // no memory then
      }
    });
  }

  function render() {
    if (currentPage !== 'overview') return;
    renderSubtitle();
    renderServices();
    renderPHP();
    renderMCP();
    renderRecent();
  }

  toggleServiceKey = (key) => {
    const service = SERVICES.find((item) => item.key === key);
    if (service) toggleService(service, Boolean(lastStatus && lastStatus[key]));
  };
  setXdebugFor = (version, enabled) => {
    const state = lastDeps && lastDeps.phpXdebug && lastDeps.phpXdebug[version];
    setXdebug(version, enabled, Boolean(state && state.installed));
  };

  registerPage('overview', { enter: render });
  for (const event of ['status', 'deps', 'settings', 'recent', 'updates']) on(event, render);
  document.addEventListener('DOMContentLoaded', renderShortcuts);
})();

// Switches the MCP server on or off and reports where it listens.
async function setMCPEnabled(enabled) {
  if (!(await saveSettings({ mcpEnabled: enabled }))) return;
  if (!enabled) {
    showToast('MCP server stopped');
  } else {
    try {
      const state = await getJSON('/api/mcp');
      if (state.error) showToast(`MCP server couldn't start: ${state.error}`, { error: true });
      else showToast(`MCP server listening on ${state.url}`);
    } catch (error) {
      showToast(`MCP server couldn't start: ${errorText(error)}`, { error: true });
    }
  }
  emit('mcp');
}
