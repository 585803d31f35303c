// The page through a day's usual tasks, against the test server on a real
// stack: polls that change nothing leave the page alone (focus, open menus),
// the Databases export menu, the Updates lists, the first click on Create
// project, the dock editor's drag and drop, the PHP workers field, the
// Components tab offline, the smaller messages (php.ini search, Mailpit pane,
// Terminal, www folder, certificate button), the Mailpit pane's sandboxed
// frame, and the look at 1200×800 and 900×600 (one-line rows, the Share
// flyout, one-line save toasts, every state above at both sizes).
// Screenshots land in ARTIFACTS.
//
// Environment as webpage_test.mjs.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser, panelApi, shot, startServer, stopServer, timeout, until, watchPage } from '../browser/harness.mjs';

const home = process.env.STACK_HOME;
let server;
let browser;
const pageErrors = [];

const api = (method, route, body) => panelApi(server, method, route, body);

// The page in a fresh context; setup(context) may route requests before the
// page loads.
async function newPage({ width = 1200, height = 800, query = '', setup = null } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, extraHTTPHeaders: { 'X-Tamberlode-Token': server.token } });
  if (setup) await setup(context);
  const page = await context.newPage();
  watchPage(page, pageErrors, { consoleErrors: true });
  await page.goto(`${server.url}/${query}`);
  await page.waitForSelector('html[data-ready="1"]', { timeout });
  return page;
}

const pathIs = (pathname) => (url) => url.pathname === pathname;

async function toastWith(page, text) {
  const toast = page.locator('.toast', { hasText: text }).first();
  await toast.waitFor({ timeout });
  return toast;
}

// Counts the status polls a page makes.
function countPolls(page) {
  const counter = { polls: 0 };
  page.on('requestfinished', (request) => { if (new URL(request.url()).pathname === '/api/status') counter.polls += 1; });
  return counter;
}

async function waitPolls(counter, n) {
  const start = counter.polls;
  await until(`${n} polls`, () => counter.polls >= start + n);
}

// Serves the real status with extra projects added; change(body, poll) may
// alter the answer of each poll.
async function routeStatus(page, extra, change = null) {
  let poll = 0;
  await page.route('**/api/status', async (route) => {
    try {
      const response = await route.fetch();
      const body = await response.json();
      body.projects = [...(body.projects || []), ...extra.map((project) => ({ ...project }))];
      poll += 1;
      if (change) change(body, poll);
      await route.fulfill({ response, json: body });
    } catch (_) {
      // the page closed while its poll was on the way
    }
  });
}

function extraProjects(count, prefix = 'site') {
  return Array.from({ length: count }, (_, i) => {
    const name = `${prefix}${String(i + 1).padStart(2, '0')}`;
    return { name, host: `${name}.test`, url: `https://${name}.test`, php: '8.2', preset: i % 3 === 0 ? 'wordpress' : 'plain', running: true, wordpress: false, empty: false };
  });
}

// Screenshots of the page as it is at 1200×800 and at 900×600 (name-WxH.png),
// each after the page has laid itself out at that size, with show (a
// locator) scrolled into view; neither size may scroll the page sideways, and
// check(size) holds at each. The page goes back to its own size after.
async function shotSizes(page, name, { show = null, check = null } = {}) {
  const own = page.viewportSize();
  for (const [width, height] of [[1200, 800], [900, 600]]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    if (show) await show.evaluate((node) => node.scrollIntoView({ block: 'center' }));
    await shot(page, `${name}-${width}x${height}.png`);
    // The page scrolls inside its scroller; neither may scroll sideways.
    const wide = await page.evaluate(() => {
      const scroller = document.getElementById('scroller');
      return Math.max(document.documentElement.scrollWidth - window.innerWidth, scroller.scrollWidth - scroller.clientWidth);
    });
    assert.ok(wide <= 0, `${name} at ${width}×${height}: the page is ${wide} px wider than the window`);
    if (check) await check(`${width}×${height}`);
  }
  await page.setViewportSize(own);
}

// The vertical centres of two elements, for what should sit on one line.
const centres = (page, a, b) => page.evaluate(([first, second]) => [first, second].map((selector) => {
  const box = document.querySelector(selector).getBoundingClientRect();
  return Math.round((box.top + box.bottom) / 2);
}), [a, b]);

// Records every change of the page's elements until stopped.
async function watchMutations(page) {
  await page.evaluate(() => {
    window.__mutations = [];
    window.__observer = new MutationObserver((records) => {
      for (const record of records) {
        const target = record.target.nodeType === 1 ? record.target : record.target.parentElement;
        // Toasts come and go on their own.
        if (target && target.closest('#toasts')) continue;
        window.__mutations.push(`${record.type} ${target ? target.tagName + (target.id ? `#${target.id}` : '') : '?'}`);
      }
    });
    window.__observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

const takeMutations = (page) => page.evaluate(() => {
  const list = window.__mutations;
  window.__mutations = [];
  return list;
});

before(async () => {
  server = await startServer(process.env.PANELSERVER, [process.env.MANIFEST]);
  browser = await launchBrowser(path.join(home, 'browser'));
});

after(async () => {
  if (browser) await browser.close();
  stopServer(server);
});

test('Projects: a poll that changes nothing touches no element; a changed row keeps the focus and open menus of the rest', async () => {
  const page = await newPage({ query: '?poll=150' });
  let flipped = '';
  await routeStatus(page, extraProjects(30), (body, poll) => {
    if (!flipped) return;
    const project = body.projects.find((item) => item.name === flipped);
    project.running = poll % 2 === 0;
  });
  const counter = countPolls(page);
  await page.locator('#dock-bar [data-dock="projects"]').click();
  await page.locator('#projects-body tr[data-project="site30"]').waitFor({ timeout });
  await waitPolls(counter, 2);
  await page.evaluate(() => document.querySelectorAll('#projects-body tr').forEach((row) => { row.__kept = true; }));

  // Focus on a row button and an open menu in another row.
  await page.locator('#projects-body tr[data-project="site04"] summary').click();
  assert.equal(await page.locator('#projects-body tr[data-project="site04"] details.menu[open]').count(), 1);
  await page.locator('#projects-body tr[data-project="site02"] button[title="Open in browser"]').focus();
  await watchMutations(page);
  await waitPolls(counter, 5);
  assert.deepEqual(await takeMutations(page), [], 'polls with the same answer change no element');
  assert.equal(await page.evaluate(() => document.activeElement.closest('tr') && document.activeElement.closest('tr').dataset.project), 'site02');
  assert.equal(await page.locator('#projects-body tr[data-project="site04"] details.menu[open]').count(), 1);

  // One row changes on every poll: only that row is replaced.
  flipped = 'site10';
  await waitPolls(counter, 4);
  const kept = await page.evaluate(() => [...document.querySelectorAll('#projects-body tr')].filter((row) => !row.__kept).map((row) => row.dataset.project));
  assert.deepEqual(kept, ['site10']);
  const changed = await takeMutations(page);
  assert.ok(changed.every((line) => line === 'childList TBODY#projects-body'), changed.join(', '));
  assert.equal(await page.evaluate(() => document.activeElement.closest('tr') && document.activeElement.closest('tr').dataset.project), 'site02');
  assert.equal(await page.locator('#projects-body tr[data-project="site04"] details.menu[open]').count(), 1);

  // The changed row itself keeps its open menu and its focus.
  await page.locator('#projects-body tr[data-project="site10"] summary').click();
  await waitPolls(counter, 4);
  assert.equal(await page.locator('#projects-body tr[data-project="site10"] details.menu[open]').count(), 1);
  assert.equal(await page.evaluate(() => document.activeElement.tagName + ':' + (document.activeElement.closest('tr') || {}).dataset.project), 'SUMMARY:site10');
  await page.evaluate(() => window.__observer.disconnect());
  await page.context().close();
});

test('Projects: at 900×600 every row is one line with the less used actions behind its menu', async () => {
  for (const [width, height] of [[1200, 800], [900, 600]]) {
    const page = await newPage({ width, height });
    await routeStatus(page, extraProjects(12).map((project, i) => (i === 2 ? { ...project, aliases: [{ host: 'a-rather-long-extra-name.test', url: '' }, { host: 'another-one.test', url: '' }] } : project)));
    await page.evaluate(() => refreshStatus());
    await page.locator('#dock-bar [data-dock="projects"]').click();
    await page.locator('#projects-body tr[data-project="site12"]').waitFor({ timeout });
    await shot(page, `projects-rows-${width}x${height}.png`);
    const rows = await page.evaluate(() => [...document.querySelectorAll('#projects-body tr')].map((row) => {
      const centres = [...row.querySelectorAll('.row-actions > .btn, .row-actions > details > summary')].map((node) => {
        const box = node.getBoundingClientRect();
        return Math.round((box.top + box.bottom) / 2);
      });
      return { name: row.dataset.project, height: row.getBoundingClientRect().height, tops: new Set(centres).size };
    }));
    for (const row of rows) {
      assert.equal(row.tops, 1, `${row.name}: actions on ${row.tops} lines at ${width}×${height}`);
      assert.ok(row.height <= 72, `${row.name}: ${row.height} px high at ${width}×${height}`);
    }
    // The menu holds the rest, fully visible over the card.
    await page.locator('#projects-body tr[data-project="shop"] summary').click();
    const items = await page.locator('#projects-body tr[data-project="shop"] .menu-item').allTextContents();
    assert.deepEqual(items.map((text) => text.trim()), ['Open in a terminal', 'Logs', 'Restore defaults']);
    await shot(page, `projects-menu-${width}x${height}.png`);
    await page.context().close();
  }
});

test('Databases: the Export menu shows all its choices on the last and a middle row, and polls leave it open', async () => {
  const names = Array.from({ length: 14 }, (_, i) => `db_${String(i + 1).padStart(2, '0')}`);
  for (const [width, height] of [[1200, 800], [900, 600]]) {
    const list = { databases: names, stats: Object.fromEntries(names.map((name) => [name, { tables: 3, bytes: 65536 }])), statsKnown: true };
    const page = await newPage({ width, height, query: '?poll=150', setup: async (context) => {
      await context.route(pathIs('/api/databases'), (route) => route.fulfill({ json: list }));
      await context.route(pathIs('/api/databases/stats'), (route) => route.fulfill({ json: { stats: list.stats } }));
    } });
    const counter = countPolls(page);
    await page.locator('#dock-bar [data-dock="databases"]').click();
    await page.locator('#db-body tr[data-database="db_14"]').waitFor({ timeout });
    for (const name of ['db_14', 'db_07']) {
      const row = page.locator(`#db-body tr[data-database="${name}"]`);
      await row.scrollIntoViewIfNeeded();
      await row.locator('summary').click();
      await shot(page, `databases-export-${name}-${width}x${height}.png`);
      const seen = await row.evaluate((node) => {
        const dock = document.getElementById('dock-bar').getBoundingClientRect();
        return [...node.querySelectorAll('.menu-item')].map((item) => {
          const box = item.getBoundingClientRect();
          const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
          const overDock = box.right > dock.left && box.left < dock.right && box.bottom > dock.top && box.top < dock.bottom;
          return { text: item.textContent, visible: Boolean(hit && item.contains(hit)) && !overDock && box.top >= 0 && box.bottom <= window.innerHeight };
        });
      });
      assert.deepEqual(seen, [
        { text: 'SQL (.sql)', visible: true },
        { text: 'gzip (.sql.gz)', visible: true },
        { text: 'zip (.sql.zip)', visible: true },
      ], `${name} at ${width}×${height}`);
      await waitPolls(counter, 3);
      assert.equal(await row.locator('details.menu[open]').count(), 1, `${name}: the menu stays open over polls`);
      await page.keyboard.press('Escape');
    }
    await page.context().close();
  }
});

test('Updates: rows not checked, not installed and up to date are listed apart; "up to date" needs an answer', async () => {
  const now = new Date().toISOString();
  const offline = [
    { name: 'caddy', label: 'Caddy', present: true, installed: '2.6.2', latest: '', outdated: false, error: 'fetching the release list: connection refused' },
    ...['phpmyadmin', 'mailpit', 'cloudflared', 'quilloven', 'composer'].map((name) => ({ name, label: name, present: false, installed: '', latest: '', outdated: false })),
    { name: 'self', label: 'Tamberlode', present: true, installed: '1.0.0', latest: '', outdated: false, note: "Updates aren't configured in this build." },
  ];
  const answered = [
    { name: 'caddy', label: 'Caddy', present: true, installed: '2.6.2', latest: '2.6.2', outdated: false },
    { name: 'mailpit', label: 'mailpit', present: false, installed: '', latest: '', outdated: false },
  ];
  const cases = [
    { name: 'offline', results: offline, summary: /Nothing could be checked/, sections: { unchecked: ['caddy', 'self'], absent: ['phpmyadmin', 'mailpit', 'cloudflared', 'quilloven', 'composer'] } },
    { name: 'answered', results: answered, summary: /^Everything is up to date$/, sections: { current: ['caddy'], absent: ['mailpit'] } },
    { name: 'partly', results: [answered[0], offline[6]], summary: /No update found for the 1 checked component; 1 couldn't be checked/, sections: { current: ['caddy'], unchecked: ['self'] } },
    { name: 'three-lists', results: [answered[0], offline[6], answered[1]], summary: /No update found for the 1 checked component; 1 couldn't be checked/, sections: { current: ['caddy'], unchecked: ['self'], absent: ['mailpit'] } },
  ];
  for (const c of cases) {
    const page = await newPage({ setup: (context) => context.route(pathIs('/api/updates'), (route) => route.fulfill({ json: { components: c.results.map((row) => row.name), results: c.results, due: [], checkedAt: now, nextCheckAt: now } })) });
    await page.evaluate(() => showPage('settings', { tab: 'updates' }));
    await page.locator('#settings-panels [data-panel="updates"] [data-update-section]').first().waitFor({ timeout });
    const panel = page.locator('#settings-panels [data-panel="updates"]');
    const summary = await panel.locator('.ok-line, #updates-summary').textContent();
    assert.match(summary, c.summary, c.name);
    const sections = await panel.evaluate((node) => Object.fromEntries([...node.querySelectorAll('[data-update-section]')].map((section) => [section.dataset.updateSection, [...section.querySelectorAll('[data-update-row]')].map((row) => row.dataset.updateRow)])));
    assert.deepEqual(sections, c.sections, c.name);
    if (c.name === 'offline') assert.equal(await panel.locator('text=Everything is up to date').count(), 0);
    if (c.name === 'offline' || c.name === 'three-lists') await shotSizes(page, `updates-${c.name}`);
    await page.context().close();
  }
});

test('Create project: the first click counts after host names were typed; the save toast is one line with the steps behind Details', async () => {
  const page = await newPage();
  await page.locator('#dock-bar [data-dock="projects"]').click();
  await page.locator('section[data-page="projects"] button[data-go="edit"]').click();
  await page.locator('#edit-form [name="name"]').fill('firstclick');
  await page.locator('#edit-alias-entry').fill('one-long-extra-name.test two-long-extra-name.test three-long-extra-name.test four.test');
  await page.locator('#edit-save').click();
  const toast = await toastWith(page, 'Created firstclick.test');
  const records = await api('GET', '/api/projects');
  const made = records.find((record) => record.name === 'firstclick');
  assert.ok(made, 'one click created the project');
  assert.deepEqual(made.aliases, ['one-long-extra-name.test', 'two-long-extra-name.test', 'three-long-extra-name.test', 'four.test']);
  // One line: the steps wait behind Details.
  assert.equal(await toast.locator('.toast-detail').isVisible(), false);
  assert.equal(await toast.locator('.toast-toggle').isVisible(), true);
  const box = await toast.boundingBox();
  assert.ok(box.height <= 56, `the toast is ${box.height} px high`);
  // The pointer on it keeps it up for the screenshots.
  await toast.hover();
  await shotSizes(page, 'project-saved-toast');
  // Opened, the detail shows every step; the toggle stays beside the title
  // and closes it again; the toast stays inside the window.
  await toast.locator('.toast-toggle').click();
  assert.equal(await toast.locator('.toast-detail').isVisible(), true);
  assert.equal((await toast.locator('.toast-toggle').textContent()).trim(), 'Hide details');
  assert.doesNotMatch(await toast.locator('.toast-detail').textContent(), /more line/);
  await shotSizes(page, 'project-saved-toast-details', {
    check: async (size) => {
      const [title, toggle] = await centres(page, '#toasts .toast-title', '#toasts .toast-toggle');
      assert.ok(Math.abs(title - toggle) <= 3, `the toggle beside the title at ${size}: ${title} vs ${toggle}`);
      const box = await toast.boundingBox();
      assert.ok(box.y >= 0, `the toast's top inside the window at ${size}`);
    },
  });
  await toast.locator('.toast-toggle').click();
  assert.equal(await toast.locator('.toast-detail').isVisible(), false);
  assert.equal((await toast.locator('.toast-toggle').textContent()).trim(), 'Details');
  await api('DELETE', '/api/projects/firstclick');
  await page.context().close();
});

test('Dock editor: rows drag with the pointer, grips move with the keys, and a new group starts empty', async () => {
  await api('PUT', '/api/statusbar', { layout: null });
  const page = await newPage();
  await page.evaluate(() => showPage('settings', { tab: 'dock' }));
  const panel = page.locator('#settings-panels [data-panel="dock"]');
  await panel.locator('.dock-row').first().waitFor({ timeout });
  const stored = async () => (await api('GET', '/api/statusbar')).layout;
  const row = (title) => panel.locator('.dock-row', { has: page.locator(`button[aria-label="Move ${title}"]`) });
  // Measured once both rows are drawn (a saved move redraws the editor).
  async function drag(title, target, half) {
    const grip = await until(`the grip of ${title}`, () => row(title).locator('.grip').boundingBox());
    const box = await until(`the row of ${target}`, () => row(target).boundingBox());
    await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
    await page.mouse.down();
    const y = half === 'upper' ? box.y + box.height * 0.25 : box.y + box.height * 0.75;
    await page.mouse.move(box.x + box.width / 2, y, { steps: 6 });
    await page.mouse.up();
  }

  // A new group starts empty: nothing moves, Ctrl+2 still opens Projects.
  await panel.locator('button', { hasText: 'New group' }).click();
  await toastWith(page, 'New group added — drag items onto it');
  await row('New group').waitFor({ timeout });
  assert.equal(await stored(), null);
  assert.equal(await page.evaluate(() => dockShortcutButtons()[1].dataset.dock), 'projects');

  // The lower half of a group row puts the item into it at the top.
  await drag('Databases', 'New group', 'lower');
  await until('databases in the new group', async () => {
    const layout = await stored();
    const group = layout && layout.items.find((entry) => entry.id === 'group-1');
    return group && group.children.join() === 'databases';
  });
  await shotSizes(page, 'dock-editor');
  // The upper half of a row puts the item before it.
  await drag('Terminal', 'Projects', 'upper');
  await until('terminal first', async () => ((await stored()) || { items: [] }).items[0].id === 'terminal');
  // Within a group, the lower half of a child row puts the item after it.
  await drag('Mailpit', 'Logs', 'lower');
  await until('mailpit after logs', async () => ((await stored()).items.find((entry) => entry.id === 'apps') || {}).children.join() === 'logs,mailpit,share');
  // The keys still move a row.
  await row('Terminal').locator('.grip').focus();
  await page.keyboard.press('ArrowDown');
  await until('terminal second', async () => (await stored()).items[1].id === 'terminal');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Move Terminal');
  await api('PUT', '/api/statusbar', { layout: null });
  await page.context().close();
});

test('PHP workers: a refused value puts the saved one back; the recommendation names the memory', async () => {
  const page = await newPage();
  await page.evaluate(() => showPage('settings', { tab: 'php' }));
  const input = page.locator('#php-workers');
  await input.waitFor({ timeout });
  const saved = await api('GET', '/api/php/workers');
  const expected = String(saved.workers || saved.default);
  assert.equal(await input.inputValue(), expected);
  assert.match(await page.locator('#settings-panels [data-panel="php"]').textContent(), /Recommended: \d+ \(from \d+ CPUs, \d+ GB memory/);
  for (const typed of ['0', 'abc', String((saved.max || 64) + 1)]) {
    await input.fill(typed);
    await input.press('Enter');
    await toastWith(page, 'PHP workers must be a whole number');
    assert.equal(await input.inputValue(), expected, `after ${typed}`);
  }
  // Refused by the server.
  await page.route(pathIs('/api/php/workers'), (route) => (route.request().method() === 'PUT'
    ? route.fulfill({ json: { error: 'the manifest is locked' } })
    : route.continue()));
  await page.locator('#php-workers').fill('3');
  await page.locator('#php-workers').press('Enter');
  await toastWith(page, 'the manifest is locked');
  assert.equal(await page.locator('#php-workers').inputValue(), expected);
  await page.context().close();
});

test('Components: Python found from the distribution; offline the Node.js picker says so and tries again', async () => {
  let offline = true;
  const page = await newPage();
  await page.route(pathIs('/api/node/available'), (route) => (offline
    ? route.fulfill({ status: 502, json: { error: 'fetching the Node.js release index: network unreachable' } })
    : route.fulfill({ json: [{ major: 22, version: '22.11.0', eol: false }] })));
  await page.evaluate(() => showPage('settings', { tab: 'components' }));
  const panel = page.locator('#settings-panels [data-panel="components"]');
  await panel.locator('#node-picker-state', { hasText: "Couldn't load the Node.js releases" }).waitFor({ timeout });
  assert.match(await panel.locator('#node-picker-state').textContent(), /network unreachable/);
  assert.equal(await panel.locator('#node-picker').count(), 0);
  const python = await panel.locator('[data-component="Python"] .pill').textContent();
  assert.match(python, /^Installed/, 'python3 of the distribution is found');
  await shotSizes(page, 'components-offline', { show: panel.locator('#node-picker-state') });
  offline = false;
  await panel.locator('#node-picker-retry').click();
  await until('the picker filled', async () => (await panel.locator('#node-picker option').count()) === 1);
  await page.context().close();
});

test('smaller faults: php.ini search marks, Mailpit pane while stopped, Terminal and www folder messages, certificate button', async () => {
  const cases = [
    {
      name: 'php.ini search marks the match in view',
      async run(page) {
        const version = await page.evaluate(() => installedPHP()[0]);
        await page.evaluate((v) => showPage('phpini', { version: v }), version);
        await until('php.ini loaded', async () => (await page.locator('#phpini-text').inputValue()).includes('memory_limit'));
        await page.locator('#phpini-find').fill('memory_limit');
        await until('a count', async () => /of/.test(await page.locator('#phpini-count').textContent()));
        const mark = page.locator('#phpini-marks mark.current');
        assert.equal((await mark.textContent()).toLowerCase(), 'memory_limit');
        const inside = await page.evaluate(() => {
          const m = document.querySelector('#phpini-marks mark.current').getBoundingClientRect();
          const area = document.getElementById('phpini-text').getBoundingClientRect();
          return m.top >= area.top && m.bottom <= area.bottom && m.width > 0;
        });
        assert.ok(inside, 'the current match is marked inside the visible text');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'phpini-find');
        // At either size the current match stays in view and the count sits
        // on the search box's line.
        await shotSizes(page, 'phpini-search', {
          check: async (size) => {
            assert.ok(await page.evaluate(() => {
              const m = document.querySelector('#phpini-marks mark.current').getBoundingClientRect();
              const area = document.getElementById('phpini-text').getBoundingClientRect();
              return m.top >= area.top && m.bottom <= area.bottom;
            }), `the current match in view at ${size}`);
            const [box, count] = await centres(page, '#phpini-find', '#phpini-count');
            assert.ok(Math.abs(box - count) <= 2, `the count beside the search box at ${size}: ${box} vs ${count}`);
          },
        });
      },
    },
    {
      name: 'Mailpit pane says Mailpit is not running',
      async run(page) {
        await page.route('**/api/status', async (route) => {
          try {
            const response = await route.fetch();
            const body = await response.json();
            body.mailpit = false;
            await route.fulfill({ response, json: body });
          } catch (_) {
            // the page closed while its poll was on the way
          }
        });
        await page.evaluate(async () => {
          await refreshStatus();
          settings.mailpitInline = true;
          lastDeps.mailpit = true;
          openMailpit();
        });
        await page.locator('#mailpit-pane .mailpit-idle', { hasText: "Mailpit isn't running" }).waitFor({ timeout });
        assert.equal(await page.locator('#mailpit-frame').isVisible(), false);
        assert.equal(await page.locator('#mailpit-frame').getAttribute('src'), null);
        await shotSizes(page, 'mailpit-pane-stopped');
      },
    },
    {
      name: 'Terminal without a terminal program',
      async run(page) {
        await page.route(pathIs('/api/open'), (route) => route.fulfill({ json: { error: 'exec: "x-terminal-emulator": No such file or directory' } }));
        await page.evaluate(() => openTarget('terminal'));
        const toast = await toastWith(page, 'No terminal program is installed');
        assert.doesNotMatch(await toast.locator('.toast-title').textContent(), /exec:/);
        await toast.locator('button', { hasText: 'Components' }).waitFor({ timeout });
      },
    },
    {
      name: 'www folder when nothing opens it',
      async run(page) {
        await page.route(pathIs('/api/open'), (route) => route.fulfill({ json: { error: 'nothing opened "/home/u/www": xdg-open ended with status 3' } }));
        await page.locator('#dock-bar [data-dock="root"]').click();
        const toast = await toastWith(page, "Couldn't open the www folder");
        assert.match(await toast.textContent(), /xdg-open ended with status 3/);
        await toast.locator('button', { hasText: 'Copy path' }).waitFor({ timeout });
      },
    },
    {
      name: 'the certificate button stays disabled while it runs',
      async run(page) {
        let release;
        const held = new Promise((resolve) => { release = resolve; });
        await page.route('**/api/trust', async (route) => {
          await held;
          await route.fulfill({ json: { steps: ['done'] } });
        });
        await page.evaluate(() => showPage('settings', { tab: 'general' }));
        await page.locator('#ca-button').click();
        assert.equal(await page.locator('#ca-button').isDisabled(), true);
        await page.evaluate(() => loadDeps()); // re-renders the tab
        await until('deps read', async () => page.evaluate(() => Boolean(lastDeps)));
        assert.equal(await page.locator('#ca-button').isDisabled(), true);
        release();
        await until('enabled again', async () => !(await page.locator('#ca-button').isDisabled()));
      },
    },
  ];
  for (const c of cases) {
    const page = await newPage();
    try {
      await c.run(page);
    } catch (error) {
      error.message = `${c.name}: ${error.message}`;
      throw error;
    } finally {
      await page.context().close();
    }
  }
});

// Mailpit's page in the pane, here a stand-in with one button that sends
// the window's page elsewhere (a click gives it the user activation a
// browser asks of a cross-origin frame) and reports how that went.
const mailpitStandIn = (target) => `<!doctype html><html><head><meta charset="utf-8"><title>Mailpit</title></head>
<body style="font: 15px sans-serif; margin: 24px; background: #f4f7fb; color: #123">
<h2>Mailpit stand-in</h2><p>From: tester@example.test &mdash; Subject: Reset your password</p>
<button id="away" type="button">Open the panel here</button>
<script>
document.getElementById('away').addEventListener('click', () => {
  let result = 'assigned';
  try { window.top.location = ${JSON.stringify(target)}; } catch (_) { result = 'refused'; }
  fetch('/mailpit/clicked', { method: 'POST', body: result });
});
</script></body></html>`;

test('Mailpit pane: Mailpit\'s page shows in a sandboxed frame that cannot send the window elsewhere, even on a click', async () => {
  const errors = [];
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, extraHTTPHeaders: { 'X-Tamberlode-Token': server.token } });
  const clicks = [];
  await context.route(/^http:\/\/localhost\/mailpit\//, (route) => {
    if (new URL(route.request().url()).pathname === '/mailpit/clicked') {
      clicks.push(route.request().postData());
      return route.fulfill({ body: 'ok' });
    }
    return route.fulfill({ contentType: 'text/html', body: mailpitStandIn(`${server.url}/?from=mailpit`) });
  });
  const page = await context.newPage();
  watchPage(page, errors, { consoleErrors: true });
  await page.route('**/api/status', async (route) => {
    try {
      const response = await route.fetch();
      const body = await response.json();
      await route.fulfill({ response, json: { ...body, mailpit: true, mailpitURL: 'http://localhost/mailpit/' } });
    } catch (_) {
      // the page closed while its poll was on the way
    }
  });
  await page.goto(`${server.url}/`);
  await page.waitForSelector('html[data-ready="1"]', { timeout });
  const loaded = page.url();
  const moves = [];
  page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) moves.push(frame.url()); });
  await page.evaluate(async () => {
    await refreshStatus();
    settings.mailpitInline = true;
    lastDeps.mailpit = true;
    window.stayed = 'here';
    openMailpit();
  });
  const frame = page.frameLocator('#mailpit-frame');
  await frame.locator('#away').waitFor({ timeout });
  assert.equal(await page.locator('#mailpit-frame').getAttribute('sandbox'), 'allow-scripts allow-same-origin allow-forms allow-popups');
  await shotSizes(page, 'mailpit-pane-running');
  await frame.locator('#away').click();
  await until('the click reported', () => clicks.length === 1);
  // A status round trip later the window still shows the page it loaded.
  await page.evaluate(() => refreshStatus());
  assert.deepEqual(moves, [], 'the window\'s page was navigated');
  assert.equal(page.url(), loaded);
  assert.equal(await page.evaluate(() => window.stayed), 'here');
  // The browser says why it refused; nothing else went wrong.
  assert.deepEqual(errors.filter((text) => !/sandboxed|allow-top-navigation/.test(text)), []);
  await context.close();
});

test('Share flyout: no sideways overflow, and no "Shared now" heading without a tunnel', async () => {
  for (const [width, height] of [[1200, 800], [900, 600]]) {
    const page = await newPage({ width, height });
    let tunnels = [];
    await page.route('**/api/tunnels', (route) => route.fulfill({ json: { tunnels } }));
    await routeStatus(page, [{ name: 'a-project-with-a-really-quite-long-name', host: 'a-project-with-a-really-quite-long-name.test', url: '', php: '8.2', preset: 'plain', running: true }, ...extraProjects(3)]);
    await page.evaluate(async () => {
      await refreshStatus();
      lastDeps.cloudflared = true;
      renderDock(true);
    });
    await page.locator('#dock-bar [data-dock="apps"]').click();
    await page.locator('#dock-popover [data-dock="share"]').click();
    const flyout = page.locator('#share-flyout');
    await flyout.locator('.share-projects .popover-item').first().waitFor({ timeout });
    await shot(page, `share-flyout-${width}x${height}.png`);
    assert.equal(await flyout.locator('.share-live-title').isVisible(), false);
    const fits = await flyout.evaluate((node) => ({ scroll: node.scrollWidth, client: node.clientWidth, right: node.getBoundingClientRect().right, width: window.innerWidth }));
    assert.ok(fits.scroll <= fits.client, `content ${fits.scroll} px in ${fits.client} px`);
    assert.ok(fits.right <= fits.width, 'inside the window');
    tunnels = [{ project: 'site01', url: 'https://quiet-river-1234.trycloudflare.com' }];
    await until('the tunnel listed', async () => (await flyout.locator('.share-tunnel').count()) === 1);
    assert.equal(await flyout.locator('.share-live-title').isVisible(), true);
    await page.context().close();
  }
});

test('no page error or console error happened', () => {
  assert.deepEqual(pageErrors.filter((text) => !/Failed to load resource/.test(text)), []);
});
