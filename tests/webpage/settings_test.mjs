// The Settings page and the PHP version pages in a real browser against the
// test server on a real stack: settings saved and rolled back, the Updates
// tab's requests, Update all, a PHP override and a raw php.ini reaching real
// PHP-FPM through Caddy, the MCP tab's port check, listener and token, and
// outside text shown as text. Screenshots of every tab land in ARTIFACTS.
//
// Environment as webpage_test.mjs. The release feeds and downloads of the
// installers come from a loopback server of this test (panelserver's
// --feeds): a phpMyAdmin release and a Node.js release index.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { launchBrowser, openPanelPage, panelApi, served, shot, startServer, stopServer, timeout, until } from '../browser/harness.mjs';

const home = process.env.STACK_HOME;
const HOSTILE = '<img src=x onerror=window.__marker=1>';
let server;
let feeds;
let browser;
const pageErrors = [];

// ---- The release feeds ----

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(data) {
  let c = 0xffffffff;
  for (const byte of data) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A zip of stored (uncompressed) entries; names ending in "/" are folders.
function makeZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of entries) {
    const nameBytes = Buffer.from(name);
    const data = Buffer.from(text);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(0x0314, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(((name.endsWith('/') ? 0o40755 : 0o100644) << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

const PMA_VERSION = '5.2.9';
const PMA_ARCHIVE = `phpMyAdmin-${PMA_VERSION}-all-languages.zip`;

// Node.js lines: 22 and 18 are installed behind their newest patch, 20 at
// it, 24 and 16 are not installed; 18 and 16 are past their end of life.
const NODE_INSTALLED = ['22.1.0', '20.5.0', '18.1.0'];
const NODE_INDEX = [
  { version: 'v24.1.0', lts: false, files: ['linux-x64'] },
  { version: 'v22.3.0', lts: 'Jod', files: ['linux-x64'] },
  { version: 'v22.1.0', lts: 'Jod', files: ['linux-x64'] },
  { version: 'v20.5.0', lts: 'Iron', files: ['linux-x64'] },
  { version: 'v18.20.0', lts: 'Hydrogen', files: ['linux-x64'] },
  { version: 'v16.20.2', lts: 'Gallium', files: ['linux-x64'] },
];
const NODE_SCHEDULE = { v16: { end: '2023-09-11' }, v18: { end: '2025-04-30' }, v20: { end: '2099-04-30' }, v22: { end: '2099-04-30' }, v24: { end: '2099-04-30' } };

// Serves the feeds under the folders panelserver's --feeds names.
function startFeeds() {
  const zip = makeZip([
    [`phpMyAdmin-${PMA_VERSION}-all-languages/`, ''],
    [`phpMyAdmin-${PMA_VERSION}-all-languages/index.php`, '<?php echo "phpMyAdmin";\n'],
    [`phpMyAdmin-${PMA_VERSION}-all-languages/RELEASE-DATE-${PMA_VERSION}`, ''],
  ]);
  const files = new Map([
    ['/phpmyadmin_web/home_page/version.json', JSON.stringify({ version: PMA_VERSION, date: '2026-01-01' })],
    [`/phpmyadmin_download/phpMyAdmin/${PMA_VERSION}/${PMA_ARCHIVE}`, zip],
    [`/phpmyadmin_download/phpMyAdmin/${PMA_VERSION}/${PMA_ARCHIVE}.sha256`, `${createHash('sha256').update(zip).digest('hex')}  ${PMA_ARCHIVE}\n`],
    ['/node_dist/index.json', JSON.stringify(NODE_INDEX)],
    ['/node_schedule', JSON.stringify(NODE_SCHEDULE)],
  ]);
  const asked = [];
  const listener = http.createServer((request, response) => {
    const route = new URL(request.url, 'http://127.0.0.1').pathname;
    asked.push(route);
    const body = files.get(route);
    response.writeHead(body === undefined ? 404 : 200);
    response.end(body === undefined ? 'not found' : body);
  });
  return new Promise((resolve) => listener.listen(0, '127.0.0.1', () => resolve({ listener, asked, url: `http://127.0.0.1:${listener.address().port}` })));
}

const api = (method, route, body) => panelApi(server, method, route, body);
const newPage = () => openPanelPage(browser, server, pageErrors, { width: 1200, height: 860 });

async function openTab(page, tab) {
  await page.evaluate((name) => showPage('settings', { tab: name }), tab);
  await page.locator(`#settings-panels [data-panel="${tab}"]:not([hidden])`).waitFor({ timeout });
}

async function toastWith(page, text) {
  try {
    await page.locator('.toast', { hasText: text }).first().waitFor({ timeout: 20_000 });
  } catch (error) {
    const shown = await page.locator('.toast').allTextContents();
    await shot(page, `failed-${Date.now()}.png`);
    throw new Error(`no toast with ${JSON.stringify(text)}; shown: ${JSON.stringify(shown)}`);
  }
}

before(async () => {
  feeds = await startFeeds();
  for (const version of NODE_INSTALLED) fs.mkdirSync(path.join(home, 'bin', 'node', version, 'bin'), { recursive: true });
  // git's global file of this run stays in the stack's home.
  server = await startServer(process.env.PANELSERVER, [process.env.MANIFEST, '--feeds', feeds.url], { env: { ...process.env, GIT_CONFIG_GLOBAL: path.join(home, 'gitconfig-test') } });
  // No automatic update check reaches a feed from these tests.
  const current = await api('GET', '/api/settings');
  await api('PUT', '/api/settings', { ...current, checkComponentUpdates: false, checkSelfUpdates: false });
  browser = await launchBrowser(path.join(home, 'browser-settings'));
});

after(async () => {
  if (browser) await browser.close();
  stopServer(server);
  if (feeds) feeds.listener.close();
  assert.deepEqual(pageErrors, []);
});

test('General: a switch saved survives a reload; a failed save rolls back with its toast', async () => {
  const page = await newPage();
  await openTab(page, 'general');
  const redis = page.locator('[data-panel="general"] [role="switch"][aria-label="Start Redis"]');
  assert.equal(await redis.getAttribute('aria-checked'), 'true');
  await redis.click();
  await toastWith(page, "Redis won't be started by Start or Sync.");
  assert.equal((await api('GET', '/api/settings')).autostartRedis, false);
  await page.reload();
  await page.waitForSelector('html[data-ready="1"]', { timeout });
  await openTab(page, 'general');
  assert.equal(await redis.getAttribute('aria-checked'), 'false');

  await page.route('**/api/settings', (route) => (route.request().method() === 'PUT'
    ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"disk full"}' })
    : route.continue()));
  await redis.click();
  await toastWith(page, "Couldn't save the setting: disk full");
  await until('the switch back off', async () => (await redis.getAttribute('aria-checked')) === 'false');
  assert.equal((await api('GET', '/api/settings')).autostartRedis, false);
  await page.unroute('**/api/settings');
  await redis.click();
  await toastWith(page, 'Redis will start with the stack.');
  await page.context().close();
});

test('Updates: opening the tab asks no feed; Update all sends both PHP branches in one request; outside text stays text', async () => {
  const page = await newPage();
  const targetRequests = [];
  const upgrades = [];
  const installs = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname === '/api/updates' && url.searchParams.has('target')) targetRequests.push(url.search);
  });
  await openTab(page, 'updates');
  // What the tab asks for goes out before a request the page sends after it.
  const marker = page.waitForRequest((request) => new URL(request.url()).searchParams.has('after-updates-tab'), { timeout });
  await page.evaluate(() => { fetch('/api/status?after-updates-tab=1').catch(() => {}); });
  await marker;
  assert.deepEqual(targetRequests, []);

  const rows = [
    { name: 'mailpit', label: 'Mailpit', installed: '1.0.0', latest: '1.1.0', outdated: true, updatable: true, target: 'mailpit', note: HOSTILE },
    { name: 'php-8.2', label: 'PHP 8.2', installed: '8.2.1', latest: '8.2.9', outdated: true, updatable: true, target: 'php-8.2' },
    { name: 'php-8.3', label: 'PHP 8.3', installed: '8.3.1', latest: '8.3.9', outdated: true, updatable: true, target: 'php-8.3' },
    { name: 'self', label: 'Tamberlode', installed: '0.1.0', latest: '0.2.0', outdated: true, updatable: true, target: 'self',
      notes: [{ version: '0.2.0', sections: [{ title: 'Fixed', items: [{ text: `**bold** \`code\` ${HOSTILE}` }] }] }] },
  ];
  const saved = { components: rows.map((row) => row.name), results: rows, due: [], checkedAt: new Date().toISOString(), nextCheckAt: new Date(Date.now() + 9 * 60000).toISOString() };
  await page.route('**/api/updates*', (route) => {
    const url = new URL(route.request().url());
    const target = url.searchParams.get('target');
    const body = target ? { ...rows.find((row) => row.name === target), outdated: false, installed: '9' } : saved;
    route.fulfill({ contentType: 'application/json', body: JSON.stringify(body) });
  });
  await page.route('**/api/php/upgrade*', (route) => {
    upgrades.push(new URL(route.request().url()).searchParams.get('branches'));
    route.fulfill({ contentType: 'application/json', body: '{"steps":["upgraded"]}' });
  });
  await page.route('**/api/install*', (route) => {
    installs.push(new URL(route.request().url()).searchParams.get('target'));
    route.fulfill({ contentType: 'application/json', body: '{"steps":["installed"]}' });
  });
  await page.route('**/api/self-update', (route) => route.fulfill({ contentType: 'application/json', body: '{"steps":["downloaded"],"restart":true}' }));
  await page.evaluate(() => loadSavedUpdates());
  await page.locator('[data-update-row="self"] strong', { hasText: 'bold' }).waitFor({ timeout });
  const text = await page.locator('[data-panel="updates"]').textContent();
  assert.ok(text.includes(HOSTILE), 'the hostile note shows as text');
  assert.equal(await page.locator('[data-panel="updates"] img').count(), 0);
  assert.match(await page.locator('#updates-check').textContent(), /Check again in \d+ min/);
  await shot(page, 'settings-updates.png');
  await page.locator('#updates-all').click();
  await toastWith(page, 'Update installed. Quit and reopen Tamberlode to finish.');
  assert.deepEqual(upgrades, ['8.2,8.3']);
  assert.deepEqual(installs, ['mailpit']);
  assert.equal(await page.evaluate(() => window.__marker), undefined);
  await page.context().close();
});

test('Components: phpMyAdmin installed from its release feed; the Node.js picker orders updates, new, up to date', async () => {
  const page = await newPage();
  await openTab(page, 'components');
  const row = page.locator('[data-panel="components"] .row.component[data-component="phpMyAdmin"]');
  assert.match(await row.textContent(), /Not installed/);
  await row.locator('[data-install="phpmyadmin"]').click();
  await toastWith(page, 'Installed phpMyAdmin');
  await until('the row showing the new version', async () => (await row.textContent()).includes(`Installed ${PMA_VERSION}`));
  assert.ok(feeds.asked.includes(`/phpmyadmin_download/phpMyAdmin/${PMA_VERSION}/${PMA_ARCHIVE}.sha256`), JSON.stringify(feeds.asked));
  assert.ok(fs.existsSync(path.join(home, 'bin', 'phpmyadmin', 'index.php')));
  assert.equal((await api('GET', '/api/dependencies')).phpMyAdminVersion, PMA_VERSION);

  // Each group: updates, then majors not installed, then those up to date.
  const picker = page.locator('#node-picker');
  const options = async () => picker.locator('option').evaluateAll((nodes) => nodes.map((node) => `${node.parentElement.label}: ${node.textContent}`));
  await until('the Node.js releases', async () => (await options()).length === 3);
  assert.deepEqual(await options(), [
    'Supported: Node.js 22.3.0 (update from 22.1.0)',
    'Supported: Node.js 24.1.0',
    'Supported: Node.js 20.5.0 (installed)',
  ]);
  assert.equal(await picker.inputValue(), '22');
  await page.locator('[data-panel="components"] label', { hasText: 'Show end-of-life' }).locator('input').check();
  await until('the end-of-life releases', async () => (await options()).length === 5);
  assert.deepEqual((await options()).slice(3), ['End-of-life: Node.js 18.20.0 (update from 18.1.0)', 'End-of-life: Node.js 16.20.2']);
  await shot(page, 'settings-components-installed.png');
  await page.context().close();
});

test('PHP: an override saved reaches PHP-FPM; the raw php.ini saves and restarts; a bad value is refused', async () => {
  fs.writeFileSync(path.join(home, 'www', 'shop', 'ini.php'), '<?php echo "limit=", ini_get("memory_limit"), " vars=", ini_get("max_input_vars");');
  const page = await newPage();
  await openTab(page, 'php');
  await page.locator('[data-panel="php"] [data-php-version]').first().click();
  const version = await page.evaluate(() => phpverVersion);
  await page.locator('#phpver-body [data-php-key="memory_limit"]').waitFor({ timeout });
  await shot(page, 'phpver.png');
  await page.locator('#phpver-body [data-php-key="memory_limit"]').fill('193M');
  await page.locator('#phpver-save').click();
  await toastWith(page, `Saved PHP ${version}`);
  await until('the override served', async () => (await served('shop.test', '/ini.php')).body.includes('limit=193M'));
  await until('the page read again', async () => (await page.locator('#phpver-body [data-php-key="memory_limit"]').inputValue()) === '193M' && !(await page.locator('#phpver-save').isDisabled()));

  // An extension name from outside (a forged row) is refused by the server.
  await page.evaluate(() => {
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = true;
    box.dataset.ext = '../evil';
    document.querySelector('#phpver-body .ext-grid').append(box);
  });
  await page.locator('#phpver-save').click();
  await toastWith(page, `Couldn't save PHP ${version}: invalid extension name`);
  assert.ok((await served('shop.test', '/ini.php')).body.includes('limit=193M'));

  await page.locator('#phpver-ini').click();
  const area = page.locator('#phpini-text');
  await until('php.ini loaded', async () => (await area.inputValue()).includes('[PHP]') || (await area.inputValue()).length > 100);
  await page.locator('#phpini-find').fill('memory_limit');
  assert.match(await page.locator('#phpini-count').textContent(), /of \d+/);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'phpini-find');
  await shot(page, 'phpini.png');
  await area.evaluate((node) => { node.value += '\nmax_input_vars = 4321\n'; });
  await area.focus();
  await page.keyboard.press('Control+s');
  await toastWith(page, `Saved php.ini for PHP ${version}`);
  await until('the raw value served', async () => (await served('shop.test', '/ini.php')).body.includes('vars=4321'));
  await page.context().close();
});

test('MCP: port 80 refused without a request; the listener answers the token; the token stays hidden until shown', async () => {
  const page = await newPage();
  const puts = [];
  page.on('request', (request) => {
    if (request.method() === 'PUT' && new URL(request.url()).pathname === '/api/settings') puts.push(request.postData());
  });
  await openTab(page, 'mcp');
  assert.equal(await page.locator('[data-panel="mcp"] .token-row').count(), 0, 'no token row while MCP is off');
  await page.locator('#mcp-port').fill('80');
  await page.locator('#mcp-port').press('Enter');
  await toastWith(page, 'Pick a port between 1024 and 65535');
  assert.deepEqual(puts, []);
  // Above the PHP pools' ports, below the namespace's ephemeral ports.
  const port = String(41000 + Math.floor(Math.random() * 6000));
  await page.locator('#mcp-port').fill(port);
  await page.locator('#mcp-port').press('Enter');
  await until('the port saved', async () => (await api('GET', '/api/settings')).mcpPort === Number(port));

  await page.locator('[data-panel="mcp"] [role="switch"][aria-label="MCP server"]').click();
  await toastWith(page, 'MCP server listening on');
  const running = await api('GET', '/api/mcp');
  assert.ok(running.running, JSON.stringify(running));
  const answer = await until('the listener', async () => {
    const response = await fetch(running.url, {
      method: 'POST',
      headers: { Authorization: `Bearer ${running.token}`, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'test', version: '1' } } }),
    });
    return response.status === 200 ? response.text() : null;
  });
  assert.match(answer, /tamberlode/);
  const refused = await fetch(running.url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
  assert.equal(refused.status, 401);
  await page.locator('[data-panel="mcp"] .snippet-text').first().waitFor({ timeout });
  const hidden = await page.evaluate(() => document.body.innerText + document.documentElement.outerHTML);
  assert.ok(!hidden.includes(running.token), 'the token is not in the page before it is shown');
  const snippets = await page.locator('[data-panel="mcp"] .snippet-text').allTextContents();
  assert.equal(snippets.length, 3);
  assert.ok(!snippets.join('\n').includes(running.token));
  assert.ok(!snippets[0].includes('Bearer'), 'no token on a command line');
  await shot(page, 'settings-mcp.png');
  await page.locator('#mcp-reveal').click();
  assert.equal(await page.locator('#mcp-token').textContent(), running.token);
  await page.locator('[data-panel="mcp"] [role="switch"][aria-label="MCP server"]').click();
  await toastWith(page, 'MCP server stopped');
  await until('the token row gone', async () => (await page.locator('[data-panel="mcp"] .token-row').count()) === 0);
  await page.context().close();
});

test('Git values from outside show as text; every tab has a screenshot', async () => {
  const set = await api('PUT', '/api/git', { key: 'user.name', value: HOSTILE });
  assert.ok(!set.error, JSON.stringify(set));
  const page = await newPage();
  await openTab(page, 'git');
  const name = page.locator('[data-panel="git"] input[data-git-key="user.name"]');
  await name.waitFor({ timeout });
  assert.equal(await name.inputValue(), HOSTILE);
  await name.fill('Ada Lovelace');
  await name.press('Enter');
  await until('git saved', async () => ((await api('GET', '/api/git')).values['user.name'] || {}).global === 'Ada Lovelace');
  assert.equal(await page.evaluate(() => window.__marker), undefined);
  for (const tab of ['general', 'components', 'updates', 'php', 'git', 'dock', 'wordpress', 'mcp', 'about']) {
    await openTab(page, tab);
    // The tab filled in from its answers before the screenshot.
    await until(`the ${tab} tab filled in`, () => page.evaluate((name) => {
      const panel = document.querySelector(`#settings-panels [data-panel="${name}"]`);
      return Boolean(panel && panel.children.length > 0 && !/Loading/.test(panel.textContent));
    }, tab));
    await shot(page, `settings-${tab}.png`);
  }
  await page.context().close();
});
