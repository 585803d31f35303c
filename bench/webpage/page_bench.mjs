// The page measurements of bench_webpage (see webpage_bench.cpp).
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, startServer, stopServer } from '../../tests/browser/harness.mjs';

const rounds = Number(process.env.ROUNDS || 7);

function folderBytes(folder) {
  let total = 0;
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    total += entry.isDirectory() ? folderBytes(full) : fs.statSync(full).size;
  }
  return total;
}

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return { min: sorted[0], median: sorted[Math.floor(sorted.length / 2)], max: sorted[sorted.length - 1] };
};
const line = (label, values) => {
  const { min, median, max } = stats(values);
  console.log(`${label.padEnd(44)} min ${min.toFixed(1).padStart(7)}  median ${median.toFixed(1).padStart(7)}  max ${max.toFixed(1).padStart(7)} ms`);
};

const server = await startServer(process.env.PANELSERVER, [process.env.MANIFEST]);
const browser = await launchBrowser(path.join(process.env.STACK_HOME, 'browser'));
const headers = { 'X-Tamberlode-Token': server.token };

// One load of the page: DOMContentLoaded and the ready mark, from the
// navigation's start.
async function pageRound() {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, extraHTTPHeaders: headers });
  const page = await context.newPage();
  await page.goto(`${server.url}/`);
  await page.waitForSelector('html[data-ready="1"]');
  const times = await page.evaluate(() => ({
    dom: performance.getEntriesByType('navigation')[0].domContentLoadedEventStart,
    ready: performance.getEntriesByName('tamberlode-ready')[0].startTime,
  }));
  await context.close();
  return times;
}

// The baseline: a bare page of the same server (the logo listing) that then
// fetches the documents the page waits for (status, settings, dependencies).
async function baselineRound() {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, extraHTTPHeaders: headers });
  const page = await context.newPage();
  await page.goto(`${server.url}/logos/`);
  const times = await page.evaluate(async () => {
    const dom = performance.getEntriesByType('navigation')[0].domContentLoadedEventStart;
    await Promise.all(['/api/status', '/api/settings', '/api/dependencies'].map((url) => fetch(url).then((r) => r.text())));
    return { dom, ready: performance.now() };
  });
  await context.close();
  return times;
}

const page = { dom: [], ready: [] };
const base = { dom: [], ready: [] };
await pageRound(); // warm the server's and the browser's caches
await baselineRound();
for (let round = 0; round < rounds; round += 1) {
  const a = await pageRound();
  page.dom.push(a.dom);
  page.ready.push(a.ready);
  const b = await baselineRound();
  base.dom.push(b.dom);
  base.ready.push(b.ready);
}
console.log(`page load, ${process.env.PROJECTS || '?'} projects, ${rounds} alternating rounds`);
line('DOMContentLoaded: page', page.dom);
line('DOMContentLoaded: baseline (bare page)', base.dom);
line('ready: page', page.ready);
line('ready: baseline (bare page + 3 documents)', base.ready);

const bytes = folderBytes(process.env.PAGE_DIR);
console.log(`embedded page folder: ${bytes} bytes (${(bytes / 1024).toFixed(1)} KiB)`);

// DOM nodes on Projects over 900 status polls at 20 ms.
{
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, extraHTTPHeaders: headers });
  const tab = await context.newPage();
  let polls = 0;
  tab.on('request', (request) => { if (new URL(request.url()).pathname === '/api/status') polls += 1; });
  await tab.goto(`${server.url}/?poll=20`);
  await tab.waitForSelector('html[data-ready="1"]');
  await tab.evaluate(() => showPage('projects'));
  await tab.waitForSelector('#projects-body tr');
  const nodes = () => tab.evaluate(() => document.getElementsByTagName('*').length);
  const heap = () => tab.evaluate(() => (performance.memory ? performance.memory.usedJSHeapSize : 0));
  while (polls < 50) await tab.waitForTimeout(100);
  const first = { polls, nodes: await nodes(), heap: await heap() };
  while (polls < 950) await tab.waitForTimeout(200);
  await tab.waitForTimeout(100);
  const last = { polls, nodes: await nodes(), heap: await heap() };
  console.log(`DOM nodes on Projects: ${first.nodes} after ${first.polls} polls, ${last.nodes} after ${last.polls} polls`);
  console.log(`JS heap: ${(first.heap / 1048576).toFixed(1)} MiB, then ${(last.heap / 1048576).toFixed(1)} MiB`);
  await context.close();
}

// Script time per status poll at the page's projects, measured by the
// browser (the Performance domain's ScriptDuration over 60 polls at 50 ms):
// Projects when the answer is the same every poll, Projects when one row
// changes on every poll, and the baseline, the Overview with the same
// answers (the poll's own fetch and parse, nothing to draw). Every answer
// passes through the same route in all three, so they differ only in what
// the page does with it.
async function pollRound(pageName, changing) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, extraHTTPHeaders: headers });
  const tab = await context.newPage();
  let polls = 0;
  let counting = false;
  await tab.route('**/api/status', async (route) => {
    try {
      const response = await route.fetch();
      const body = await response.json();
      polls += 1;
      if (changing && body.projects && body.projects.length) body.projects[body.projects.length - 1].running = polls % 2 === 0;
      await route.fulfill({ response, json: body });
    } catch (_) {
      // the tab closed while its poll was on the way
    }
  });
  tab.on('requestfinished', (request) => { if (counting && new URL(request.url()).pathname === '/api/status') counted += 1; });
  let counted = 0;
  await tab.goto(`${server.url}/?poll=50`);
  await tab.waitForSelector('html[data-ready="1"]');
  await tab.evaluate((name) => showPage(name), pageName);
  if (pageName === 'projects') await tab.waitForSelector('#projects-body tr');
  await tab.waitForTimeout(500);
  const session = await context.newCDPSession(tab);
  await session.send('Performance.enable');
  const script = async () => (await session.send('Performance.getMetrics')).metrics.find((metric) => metric.name === 'ScriptDuration').value;
  const before = await script();
  counting = true;
  while (counted < 60) await tab.waitForTimeout(50);
  counting = false;
  const after = await script();
  const perPoll = ((after - before) * 1000) / counted;
  await context.close();
  return perPoll;
}

// The renderer's CPU share over 20 s of the default 4 s poll, idle on one
// page after 6 s for the page's start-up work to settle (SystemInfo's
// cpuTime of the renderer processes).
async function idleCPU(pageName) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, extraHTTPHeaders: headers });
  const tab = await context.newPage();
  await tab.goto(`${server.url}/`);
  await tab.waitForSelector('html[data-ready="1"]');
  await tab.evaluate((name) => showPage(name), pageName);
  await tab.waitForTimeout(6000);
  const system = await browser.newBrowserCDPSession();
  const cpu = async () => (await system.send('SystemInfo.getProcessInfo')).processInfo
    .filter((process) => process.type === 'renderer').reduce((sum, process) => sum + process.cpuTime, 0);
  const start = { cpu: await cpu(), at: Date.now() };
  await tab.waitForTimeout(20000);
  const end = { cpu: await cpu(), at: Date.now() };
  await system.detach();
  await context.close();
  return ((end.cpu - start.cpu) * 100000) / (end.at - start.at);
}

{
  const figures = { unchanged: [], changed: [], overview: [] };
  const cpu = { projects: [], overview: [] };
  for (let round = 0; round < rounds; round += 1) {
    figures.unchanged.push(await pollRound('projects', false));
    figures.changed.push(await pollRound('projects', true));
    figures.overview.push(await pollRound('overview', false));
  }
  const cpuRounds = Math.max(5, Math.min(rounds, 5));
  for (let round = 0; round < cpuRounds; round += 1) {
    cpu.projects.push(await idleCPU('projects'));
    cpu.overview.push(await idleCPU('overview'));
  }
  console.log(`status polls, ${process.env.PROJECTS || '?'} projects, ${rounds} alternating rounds of 60 polls (script time per poll)`);
  line('Projects, nothing changed', figures.unchanged);
  line('Projects, one row changed each poll', figures.changed);
  line('baseline: Overview, nothing changed', figures.overview);
  const percent = (label, values) => {
    const { min, median, max } = stats(values);
    console.log(`${label.padEnd(44)} min ${min.toFixed(2).padStart(7)}  median ${median.toFixed(2).padStart(7)}  max ${max.toFixed(2).padStart(7)} %`);
  };
  console.log(`renderer CPU, idle on one page with the 4 s poll, ${cpuRounds} alternating rounds of 20 s`);
  percent('Projects', cpu.projects);
  percent('baseline: Overview', cpu.overview);
}

await browser.close();
stopServer(server);
