// The control panel's page in a real browser (headless chromium driven by
// playwright-core) against the test server on a real stack: boot and the
// status poll, the Overview and the dock's Start, Projects with the form and
// the install page, outside text shown as text, Logs, Databases with the
// chunked import, the palette and the shortcuts, and screenshots.
//
// Environment: PANELSERVER (the test server), MANIFEST (the stack's
// manifest), STACK_HOME (its home), WEB_DIR (the folder whose node_modules
// holds playwright-core), ARTIFACTS (where screenshots go), CHROMIUM
// (optional, default /usr/bin/chromium).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPanelPage, panelApi, served, shot, startServer, stopServer, timeout, until } from '../browser/harness.mjs';

const home = process.env.STACK_HOME;
let server;
let browser;
const pageErrors = [];
// Routes the page calls that this build's server lacks (a 404 from the file
// server): the tests of pages that need them skip, saying so.
const missingRoutes = new Set();

// The hostile names of the shared test values whose kind is HTML.
const HOSTILE_HTML = '<img src=x onerror=alert(1)>';
const HOSTILE_MARKER = '<img src=x onerror=window.__marker=1>';

const api = (method, route, body) => panelApi(server, method, route, body);

// Whether the service's pid file names a live process.
function serviceAlive(name) {
  let text;
  try {
    text = fs.readFileSync(path.join(home, 'runtime', `${name}.pid`), 'utf8');
  } catch (_) {
    return false;
  }
  const pid = Number((/\d+/.exec(text) || [])[0]);
  if (!(pid > 1)) return false;
  try {
    process.kill(pid, 0);
  } catch (_) {
    return false;
  }
  const stat = fs.existsSync(`/proc/${pid}/stat`) ? fs.readFileSync(`/proc/${pid}/stat`, 'utf8') : '';
  return !/\) Z /.test(stat);
}

function newPage({ width = 1200, height = 800, query = '' } = {}) {
  return openPanelPage(browser, server, pageErrors, { width, height, query, acceptDownloads: true, consoleErrors: true });
}

async function toastWith(page, text) {
  await page.locator('.toast', { hasText: text }).first().waitFor({ timeout });
}

function needs(t, ...routes) {
  const missing = routes.filter((route) => missingRoutes.has(route));
  if (missing.length) t.skip(`the server has no ${missing.join(', ')} yet`);
  return missing.length === 0;
}

before(async () => {
  server = await startServer(process.env.PANELSERVER, [process.env.MANIFEST]);
  for (const route of ['/api/status', '/api/projects', '/api/dependencies', '/api/settings', '/api/statusbar', '/api/logs?name=caddy', '/api/databases?cached=1', '/api/tunnels']) {
    const response = await fetch(server.url + route, { headers: { 'X-Tamberlode-Token': server.token } });
    if (response.status === 404 && (await response.text()).startsWith('404 page not found')) missingRoutes.add(route.replace(/\?.*$/, ''));
  }
  browser = await launchBrowser(path.join(home, 'browser'));
});

after(async () => {
  if (browser) await browser.close();
  stopServer(server);
});

test('boots without errors and polls the status every 4 s, no more often', async (t) => {
  if (!needs(t, '/api/status', '/api/projects')) return;
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, extraHTTPHeaders: { 'X-Tamberlode-Token': server.token } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  const polls = [];
  page.on('request', (request) => { if (new URL(request.url()).pathname === '/api/status') polls.push(Date.now()); });
  await page.goto(`${server.url}/`);
  await page.waitForSelector('html[data-ready="1"]', { timeout });
  // After the boot's own refresh the polls come by themselves, each at least
  // the 4 s period after the one before (a slow machine only makes them
  // later; less than 3 s apart would be a second timer).
  const booted = polls.length;
  assert.ok(booted >= 1, 'the boot asks for the status');
  await until('three status polls after the boot', () => polls.length >= booted + 3, 60_000);
  const timed = polls.slice(booted, booted + 3);
  const gaps = [timed[1] - timed[0], timed[2] - timed[1]];
  assert.ok(gaps.every((gap) => gap >= 3000), `status polls too close: ${gaps.join(', ')} ms apart`);
  // Until every route the boot reads exists, its 404s are the only failed loads allowed.
  const allowed = (text) => missingRoutes.size > 0 && /^Failed to load resource: .* 404 /.test(text);
  assert.deepEqual(errors.filter((text) => !allowed(text)), []);
  // The page carries a policy without inline script.
  const response = await page.request.get(`${server.url}/`);
  assert.match(response.headers()['content-security-policy'], /script-src 'self';/);
  await context.close();
});

test('a failed status poll keeps the last picture', async (t) => {
  if (!needs(t, '/api/status', '/api/projects')) return;
  const page = await newPage({ query: '?poll=300' });
  await page.locator('#ov-services .row[data-service="caddy"].running').waitFor({ timeout });
  let failed = 0;
  await page.route('**/api/status', (route) => {
    failed += 1;
    route.abort();
  });
  await until('failed polls', () => failed >= 3);
  assert.equal(await page.locator('#ov-services .row[data-service="caddy"].running').count(), 1);
  await page.unroute('**/api/status');
  await page.route('**/api/status', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"manifest unreadable"}' }));
  await toastWith(page, 'manifest unreadable');
  assert.equal(await page.locator('#ov-services .row[data-service="caddy"].running').count(), 1);
  await page.context().close();
});

test('Overview shows the running stack; the dock stops and starts it for real', async (t) => {
  if (!needs(t, '/api/status', '/api/projects')) return;
  const page = await newPage();
  for (const service of ['caddy', 'mariadb', 'redis']) {
    await page.locator(`#ov-services .row[data-service="${service}"].running`).waitFor({ timeout });
  }
  await page.locator('#ov-php .row[data-php]').first().waitFor({ timeout });
  await shot(page, 'overview-1200x800.png');
  await page.setViewportSize({ width: 900, height: 600 });
  await shot(page, 'overview-900x600.png');
  await page.setViewportSize({ width: 1200, height: 800 });

  await page.locator('#dock-bar [data-dock="start"]').click();
  await toastWith(page, 'Stack stopped');
  await until('caddy, mariadb and redis to stop', () => !serviceAlive('caddy') && !serviceAlive('mariadb') && !serviceAlive('redis'));
  await page.locator('#ov-services .row[data-service="caddy"]:not(.running)').waitFor({ timeout });
  assert.equal(await page.locator('#dock-bar [data-dock="start"]').getAttribute('aria-label'), 'Start');

  await page.locator('#dock-bar [data-dock="start"]').click();
  await toastWith(page, 'Stack started');
  await until('caddy, mariadb and redis to run', () => serviceAlive('caddy') && serviceAlive('mariadb') && serviceAlive('redis'), 60_000);
  await page.locator('#ov-services .row[data-service="caddy"].running').waitFor({ timeout });
  await until('shop served', async () => (await served('shop.test')).body.includes('php 8.2'));
  await page.context().close();
});

test('Projects: a project made through the page is served by Caddy, edited, and the search survives polls', async (t) => {
  if (!needs(t, '/api/status', '/api/projects')) return;
  const page = await newPage({ query: '?poll=400' });
  await page.locator('#dock-bar [data-dock="projects"]').click();
  await page.locator('section[data-page="projects"] button[data-go="edit"]').click();
  await page.locator('#edit-form [name="name"]').fill('Blog Site!');
  assert.equal(await page.locator('#edit-form [name="name"]').inputValue(), 'blogsite');
  assert.equal(await page.locator('#edit-host').textContent(), 'blogsite.test');
  await page.locator('#edit-save').click();
  await toastWith(page, 'Created blogsite.test');
  fs.writeFileSync(path.join(home, 'www', 'blogsite', 'index.php'), '<?php echo "blog ", 6 * 7;');
  await until('blogsite served by Caddy', async () => (await served('blogsite.test')).body.includes('blog 42'));
  await page.locator('#projects-body tr[data-project="blogsite"]').waitFor({ timeout });

  // Edit: an extra host name reaches the manifest; the toast asks for a sync.
  await page.locator('#projects-body tr[data-project="blogsite"] button[title="Edit"]').click();
  await page.locator('#edit-alias-entry').fill('news.test');
  await page.locator('#edit-save').click();
  await toastWith(page, 'Saved blogsite.test — run Sync to update the hosts file');
  const records = await api('GET', '/api/projects');
  assert.deepEqual(records.find((record) => record.name === 'blogsite').aliases, ['news.test']);

  // Restore defaults only where the folder scan brings the project back.
  assert.ok(!(await api('POST', '/api/projects', { name: 'elsewhere', root: 'sites/elsewhere', host: 'elsewhere.test' })).error);
  await page.evaluate(() => Promise.all([refreshStatus(), loadProjectRecords()]));
  await page.locator('#projects-body tr[data-project="elsewhere"]').waitFor({ timeout });
  assert.equal(await page.locator('#projects-body tr[data-project="elsewhere"] .menu-item', { hasText: 'Restore defaults' }).count(), 0);
  await page.locator('#projects-body tr[data-project="blogsite"] summary[aria-label="More actions for blogsite"]').click();
  await page.locator('#projects-body tr[data-project="blogsite"] .menu-item', { hasText: 'Restore defaults' }).click();
  await page.locator('#dialog .dialog-confirm').click();
  await toastWith(page, 'Restored defaults for blogsite');
  const restored = (await api('GET', '/api/projects')).find((record) => record.name === 'blogsite');
  assert.ok(restored, 'the folder scan added blogsite back');
  assert.equal(restored.aliases, null);
  await api('DELETE', '/api/projects/elsewhere');

  // The search stays applied across polls.
  await page.locator('#projects-search').fill('blog');
  await until('only blogsite listed', async () => (await page.locator('#projects-body tr').count()) === 1);
  let polls = 0;
  page.on('request', (request) => { if (new URL(request.url()).pathname === '/api/status') polls += 1; });
  await until('three polls', () => polls >= 3);
  assert.equal(await page.locator('#projects-body tr').count(), 1);
  assert.equal(await page.locator('#projects-search').inputValue(), 'blog');
  await page.locator('#projects-search').fill('');
  await shot(page, 'projects-1200x800.png');
  await page.setViewportSize({ width: 900, height: 600 });
  // In a short window toasts keep their detail behind the toggle: with the
  // most that show at once, the stack stays below the table's rows.
  await page.evaluate(() => {
    const lines = Array.from({ length: 10 }, (_, i) => `step ${i + 1}`);
    showProgress('Syncing…').update('Syncing…', lines);
    showToast('Saved', { detail: lines });
    showToast('Created', { detail: lines });
  });
  await until('the evicted toasts gone', async () => (await page.locator('.toast.leaving').count()) === 0);
  const placed = await page.evaluate(() => {
    const shown = [...document.querySelectorAll('.toast')];
    return {
      count: shown.length,
      top: Math.min(...shown.map((toast) => toast.getBoundingClientRect().top)),
      rows: Math.max(...[...document.querySelectorAll('#projects-body tr')].map((row) => row.getBoundingClientRect().bottom)),
    };
  });
  assert.equal(placed.count, 3);
  assert.ok(placed.top >= placed.rows, `toasts reach up to ${placed.top} px, the rows down to ${placed.rows} px`);
  await shot(page, 'projects-900x600.png');
  await page.context().close();
});

test('a service toggle holds its row while the request runs, and stops and starts the real process', async (t) => {
  if (!needs(t, '/api/status', '/api/projects')) return;
  const page = await newPage({ query: '?poll=200' });
  const row = page.locator('#ov-services .row[data-service="redis"]');
  await page.locator('#ov-services .row[data-service="redis"].running').waitFor({ timeout });
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/service?name=redis', async (route) => {
    await held;
    route.continue();
  });
  let polls = 0;
  page.on('request', (request) => { if (new URL(request.url()).pathname === '/api/status') polls += 1; });
  await row.click();
  await until('three polls during the request', () => polls >= 3);
  assert.equal(await row.evaluate((node) => node.classList.contains('running')), false);
  assert.ok(serviceAlive('redis'), 'redis still runs while the request is held');
  release();
  await toastWith(page, 'Stopped Redis');
  await until('redis to stop', () => !serviceAlive('redis'));
  await page.unroute('**/api/service?name=redis');
  await row.click();
  await toastWith(page, 'Started Redis');
  await until('redis to run', () => serviceAlive('redis'));
  await page.locator('#ov-services .row[data-service="redis"].running').waitFor({ timeout });
  await page.context().close();
});

test('toasts, quiet actions, a setting that fails to save and the Caddy banner', async (t) => {
  if (!needs(t, '/api/status', '/api/projects')) return;
  const page = await newPage();
  // A progress toast outlives three later toasts; settled, it is evicted like any other.
  await page.evaluate(() => {
    window.__progress = showProgress('Working…');
    for (const text of ['one', 'two', 'three']) showToast(text);
  });
  assert.equal(await page.locator('.toast', { hasText: 'Working…' }).count(), 1);
  assert.equal(await page.locator('.toast:not(.leaving)').count(), 3);
  await page.evaluate(() => {
    window.__progress.done('Worked');
    window.__progress.fail('twice');
    for (const text of ['four', 'five', 'six']) showToast(text);
  });
  await page.locator('.toast', { hasText: 'Worked' }).waitFor({ state: 'detached', timeout });
  assert.equal(await page.locator('.toast', { hasText: 'twice' }).count(), 0);

  // A quiet Start says nothing when clean and one toast for an "Added:" step.
  let answer = { steps: ['Sync complete.'] };
  await page.route('**/api/sync?hosts=1', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) }));
  const before = await page.locator('.toast').count();
  await page.evaluate(() => runAction('Start', '/api/sync?hosts=1', { quiet: true }));
  assert.equal(await page.locator('.toast').count(), before);
  answer = { steps: ['Added: new.test', 'Sync complete.'] };
  await page.evaluate(() => runAction('Start', '/api/sync?hosts=1', { quiet: true }));
  await toastWith(page, 'Added: new.test');

  // A setting the server refuses rolls the switch back and says why.
  await page.route('**/api/settings', (route) => (route.request().method() === 'PUT'
    ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"settings: disk full"}' })
    : route.continue()));
  const mcp = page.locator('#ov-mcp .switch');
  await mcp.click();
  await toastWith(page, "Couldn't save the setting: settings: disk full");
  assert.equal(await mcp.getAttribute('aria-checked'), 'false');
  assert.equal(await page.evaluate(() => settings.mcpEnabled), false);

  // The banner names the project of the failing site and dismisses for real.
  await page.route('**/api/status', async (route) => {
    const response = await route.fetch();
    const status = await response.json();
    status.caddyConfigError = { error: 'adapting config: bad <directive>', site: 'shop.test', keptPrevious: true, at: '2026-01-01T00:00:00Z', dismissed: false };
    route.fulfill({ response, json: status });
  });
  await page.evaluate(() => refreshStatus());
  await page.locator('#caddy-banner .banner-title', { hasText: "Your latest change couldn't be applied" }).waitFor({ timeout });
  assert.equal(await page.locator('#caddy-banner .banner-error').textContent(), 'adapting config: bad <directive>');
  assert.equal(await page.locator('#caddy-banner .banner-edit').textContent(), 'Edit shop');
  await page.locator('#caddy-banner .banner-dismiss').click();
  await page.locator('#caddy-banner').waitFor({ state: 'hidden', timeout });
  await page.evaluate(() => refreshStatus());
  assert.equal(await page.locator('#caddy-banner').isHidden(), true);
  await page.context().close();
});

test('the install page follows a job whose lines stream', async (t) => {
  if (!needs(t, '/api/status', '/api/projects')) return;
  const page = await newPage();
  const lines = ['Downloading WordPress…', 'Creating database blog…', 'Done.'];
  let polls = 0;
  await page.route('**/api/projects/blogsite/install', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ jobId: 'feedface', adminPassword: 'Made4You' }) }));
  await page.route('**/api/jobs/feedface*', (route) => {
    const since = Number(new URL(route.request().url()).searchParams.get('since'));
    polls += 1;
    const next = Math.min(lines.length, polls);
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ lines: lines.slice(since, next), next, done: next === lines.length, error: '' }) });
  });
  await page.evaluate(() => startAppInstall('blogsite', { app: 'wordpress', version: '', db: 'blogsite', siteTitle: 'blogsite' }));
  await page.locator('#install-log', { hasText: 'Downloading WordPress…' }).waitFor({ timeout });
  assert.equal(await page.locator('#install-password-value').textContent(), 'Made4You');
  await page.locator('#install-log', { hasText: 'Done.' }).waitFor({ timeout });
  assert.equal(await page.locator('#install-log').textContent(), lines.join('\n'));
  await toastWith(page, 'WordPress installed in blogsite');
  await page.context().close();
});

test('outside text is shown as text: project names, log lines and plug-in titles', async (t) => {
  if (!needs(t, '/api/status', '/api/projects')) return;
  for (const name of [HOSTILE_HTML, HOSTILE_MARKER]) {
    const answer = await api('POST', '/api/projects', { name, host: name === HOSTILE_HTML ? 'hostile.test' : 'marker.test' });
    assert.ok(!answer.error, answer.error);
  }
  const line = JSON.stringify({ level: 'error', ts: Date.now() / 1000, logger: 'http.log', msg: '<script>window.__marker=2</script> <img src=x onerror=window.__marker=3>' });
  fs.appendFileSync(path.join(home, 'logs', 'caddy.log'), `${line}\n`);

  const page = await newPage();
  await page.locator('#dock-bar [data-dock="projects"]').click();
  const titles = await page.locator('#projects-body tr .row-title').allTextContents();
  assert.ok(titles.includes(HOSTILE_HTML), titles.join(' | '));
  assert.ok(titles.includes(HOSTILE_MARKER), titles.join(' | '));
  await page.evaluate((name) => rememberProject(name), HOSTILE_MARKER);
  await page.keyboard.press('Control+K');
  await page.locator('#palette-input').fill('open site marker');
  await page.locator('#palette-list .palette-subject', { hasText: HOSTILE_MARKER }).first().waitFor({ timeout });
  await page.keyboard.press('Escape');

  if (!missingRoutes.has('/api/logs')) {
    await page.locator('#dock-bar [data-dock="apps"]').click();
    await page.locator('#dock-popover [data-dock="logs"]').click();
    await page.locator('#logs-sources [data-source="caddy"]').click();
    const row = page.locator('#logs-view .log-row', { hasText: '<script>window.__marker=2</script>' }).last();
    await row.waitFor({ timeout });
    await page.locator('#logs-search').fill('script');
    await page.locator('#logs-view mark', { hasText: 'script' }).first().waitFor({ timeout });
    assert.match(await page.locator('#logs-view .log-row').last().textContent(), /<script>window\.__marker=2<\/script>/);
  }

  await page.route('**/api/projects/blogsite/plugins', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ plugins: [
    { name: 'evil', title: '<b>Bold</b><img src=x onerror=window.__marker=4>', status: 'active', version: '1.0', active: true, toggleable: true },
    { name: 'cache', title: 'Object cache', status: 'dropin', version: '', active: true, toggleable: false },
  ] }) }));
  await page.evaluate(() => showPage('plugins', { name: 'blogsite' }));
  await page.locator('#plugins-list .row-title', { hasText: '<b>Bold</b>' }).waitFor({ timeout });
  assert.equal(await page.locator('#plugins-summary').textContent(), '2 of 2 active');
  assert.equal(await page.locator('#plugins-list .row[data-plugin="cache"] .pill').textContent(), 'drop-in');
  assert.equal(await page.evaluate(() => window.__marker), undefined);
  assert.equal(await page.locator('#projects-body img, #logs-view img, #plugins-list img').count(), 0);
  for (const name of [HOSTILE_HTML, HOSTILE_MARKER]) await api('DELETE', `/api/projects/${encodeURIComponent(name)}`);
  await page.context().close();
});

test('Logs: Caddy JSON lines are parsed, filtered by level and searched with highlighting', async (t) => {
  if (!needs(t, '/api/status', '/api/logs')) return;
  const stamp = Date.now() / 1000;
  const lines = [
    { level: 'info', ts: stamp, logger: 'tls', msg: 'certificate obtained for probe' },
    { level: 'warn', ts: stamp, logger: 'http', msg: 'probe warning line' },
    { level: 'debug', ts: stamp, logger: 'admin', msg: 'probe debug line', extra: 7 },
  ];
  fs.appendFileSync(path.join(home, 'logs', 'caddy.log'), lines.map((line) => `${JSON.stringify(line)}\n`).join(''));
  const page = await newPage();
  await page.evaluate(() => showPage('logs', { source: 'caddy' }));
  const warning = page.locator('#logs-view .log-row.level-warning', { hasText: 'probe warning line' });
  await warning.waitFor({ timeout });
  assert.equal(await warning.locator('.log-logger').textContent(), 'http');
  assert.match(await warning.locator('.log-time').textContent(), /^\d{2}:\d{2}:\d{2}\.\d{3}$/);
  const debug = page.locator('#logs-view .log-row', { hasText: 'probe debug line' });
  assert.match(await debug.locator('.log-details').textContent(), /extra: 7/);
  await page.locator('#logs-levels [data-level="warning"]').click();
  await warning.waitFor({ state: 'detached', timeout });
  assert.equal(await debug.count(), 1);
  await page.locator('#logs-levels [data-level="warning"]').click();
  await page.locator('#logs-search').fill('PROBE');
  await until('three highlighted rows', async () => (await page.locator('#logs-view .log-row mark').count()) >= 3);
  assert.ok((await page.locator('#logs-view .log-row').count()) >= 3);
  assert.equal(await page.locator('#logs-view .log-row', { hasText: 'certificate obtained' }).locator('mark').first().textContent(), 'probe');
  await page.locator('#logs-search').fill('');
  await shot(page, 'logs-1200x800.png');
  await page.setViewportSize({ width: 900, height: 600 });
  await shot(page, 'logs-900x600.png');
  await page.context().close();
});

// A plain SQL dump of a bit over 5 MiB: two chunks of 4 MiB.
function bigDump(table) {
  const rows = [];
  const filler = 'x'.repeat(1000);
  for (let i = 0; i < 5400; i += 1) rows.push(`(${i},'${filler}')`);
  return Buffer.from(`CREATE TABLE ${table} (id INT PRIMARY KEY, body TEXT);\nINSERT INTO ${table} VALUES ${rows.join(',\n')};\n`);
}

test('Databases: the saved list first, then live sizes; a chunked import retries a chunk twice and fails on the third', async (t) => {
  if (!needs(t, '/api/status', '/api/databases')) return;
  assert.ok(!(await api('POST', '/api/databases', { name: 'probe_db' })).error);
  await until('probe_db in the saved list', async () => ((await api('GET', '/api/databases?cached=1')).databases || []).includes('probe_db'));
  const page = await newPage();
  let releaseLive;
  const held = new Promise((resolve) => { releaseLive = resolve; });
  await page.route('**/api/databases', async (route) => {
    await held;
    route.continue();
  });
  await page.locator('#dock-bar [data-dock="databases"]').click();
  await page.locator('#db-body tr[data-database="probe_db"]').waitFor({ timeout });
  assert.match(await page.locator('#db-state').textContent(), /Cached/);
  releaseLive();
  await page.locator('#db-state').waitFor({ state: 'hidden', timeout });
  await page.unroute('**/api/databases');

  const dump = bigDump('imported');
  assert.ok(dump.length > 4 * 1024 * 1024 && dump.length < 8 * 1024 * 1024);
  const failures = new Map(); // offset → failures left
  let finishes = 0;
  await page.route('**/api/databases/*/import/chunk*', (route) => {
    const offset = new URL(route.request().url()).searchParams.get('offset');
    const left = failures.get(offset) || 0;
    if (left > 0) {
      failures.set(offset, left - 1);
      route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"writing chunk: connection reset"}' });
    } else {
      route.continue();
    }
  });
  await page.route('**/api/databases/*/import/finish*', (route) => {
    finishes += 1;
    route.continue();
  });

  failures.set(String(4 * 1024 * 1024), 2);
  await page.locator('#db-import-input').setInputFiles({ name: 'shop-backup.sql', mimeType: 'application/sql', buffer: dump });
  assert.equal(await page.locator('#db-import-name').inputValue(), 'shop_backup');
  await page.locator('#db-import-start').click();
  await toastWith(page, 'Imported shop-backup.sql into shop_backup');
  assert.equal(finishes, 1);
  await page.locator('#db-body tr[data-database="shop_backup"]').waitFor({ timeout });
  await until('the imported table counted', async () => (((await api('GET', '/api/databases/stats')).stats || {}).shop_backup || {}).tables === 1);

  failures.set(String(4 * 1024 * 1024), 3);
  await page.locator('#db-import-input').setInputFiles({ name: 'second.sql', mimeType: 'application/sql', buffer: dump });
  await page.locator('#db-import-start').click();
  await page.locator('.toast.error', { hasText: "Couldn't import second.sql" }).waitFor({ timeout });
  assert.match(await page.locator('.toast.error', { hasText: "Couldn't import second.sql" }).textContent(), /connection reset/);
  assert.equal(finishes, 1);
  await shot(page, 'databases-1200x800.png');
  await page.setViewportSize({ width: 900, height: 600 });
  await shot(page, 'databases-900x600.png');
  await page.context().close();
});

test('the palette finds commands fuzzily and the shortcuts open what they name', async (t) => {
  if (!needs(t, '/api/status', '/api/projects')) return;
  const page = await newPage();
  await page.keyboard.press('Control+K');
  await page.locator('#palette-input').fill('chg');
  assert.equal(await page.locator('#palette-list .palette-item .palette-title').first().textContent(), 'Change PHP version…');
  // Two inner letters of a project name do not name it.
  await page.locator('#palette-input').fill('ho');
  assert.equal(await page.locator('#palette-list .palette-subject', { hasText: 'shop' }).count(), 0);
  await page.locator('#palette-input').fill('');
  await shot(page, 'palette-1200x800.png');
  await page.setViewportSize({ width: 900, height: 600 });
  await shot(page, 'palette-900x600.png');
  await page.setViewportSize({ width: 1200, height: 800 });
  // A second step, then Backspace goes back.
  await page.locator('#palette-input').fill('open site');
  await page.keyboard.press('Enter');
  await page.locator('#palette-step', { hasText: 'Open site' }).waitFor({ timeout });
  await page.keyboard.press('Backspace');
  await page.locator('#palette-step').waitFor({ state: 'hidden', timeout });
  await page.locator('#palette-input').fill('go to databases');
  await page.keyboard.press('Enter');
  await page.locator('section[data-page="databases"]').waitFor({ timeout });
  assert.equal(await page.locator('#palette').isHidden(), true);

  await page.keyboard.press('Control+2');
  await page.locator('section[data-page="projects"]').waitFor({ timeout });
  assert.match(await page.locator('#dock-bar [data-dock="projects"]').getAttribute('title'), /\(Ctrl\+2\)$/);
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'projects-search');
  await page.keyboard.press('Control+Shift+S');
  await page.locator('#dialog .dialog-title', { hasText: 'Stop all services?' }).waitFor({ timeout });
  assert.equal(await page.evaluate(() => document.activeElement.className), 'btn ghost dialog-cancel');
  await page.keyboard.press('Escape');
  await page.locator('#dialog').waitFor({ state: 'hidden', timeout });
  assert.ok(serviceAlive('caddy'));
  await page.context().close();
});

test('no page error or console error happened', () => {
  assert.deepEqual(pageErrors, []);
});
