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
console.log(`page load, 50 projects, ${rounds} alternating rounds`);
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

await browser.close();
stopServer(server);
