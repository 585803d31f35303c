// What the browser tests and the page benchmark share: headless chromium
// driven by playwright-core, the test server they start and whose address and
// token they read from its output, polling, the page's error watch,
// screenshots, and requests to the control panel's API and to the sites of
// the real Caddy.
//
// Environment: WEB_DIR (the folder whose node_modules holds playwright-core),
// ARTIFACTS (where screenshots go), CHROMIUM (optional, default
// /usr/bin/chromium).
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const require = createRequire(path.join(process.env.WEB_DIR || '.', 'package.json'));
const { chromium } = require('playwright-core');

export const timeout = 30_000;

// Starts a test server that prints "url URL" and "token TOKEN" lines once it
// listens; resolves to { child, url, token }.
export function startServer(program, args, { env = process.env } = {}) {
  const name = path.basename(program);
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
    let output = '';
    const deadline = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${name} did not print its URL and token within ${timeout / 1000} s: ${output}`));
    }, timeout);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const url = /^url (\S+)$/m.exec(output);
      const token = /^token (\S+)$/m.exec(output);
      if (url && token) {
        clearTimeout(deadline);
        resolve({ child, url: url[1], token: token[1] });
      }
    });
    child.on('error', (error) => {
      clearTimeout(deadline);
      reject(error);
    });
    child.on('exit', (code) => {
      clearTimeout(deadline);
      reject(new Error(`${name} ended with ${code}: ${output}`));
    });
  });
}

export function stopServer(server) {
  if (!server) return;
  server.child.removeAllListeners('exit');
  server.child.kill('SIGTERM');
}

// The browser keeps its caches and settings in browserHome, never in the
// real home.
export function launchBrowser(browserHome, args = ['--no-sandbox']) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
    env: { ...process.env, HOME: browserHome, XDG_CACHE_HOME: path.join(browserHome, '.cache'), XDG_CONFIG_HOME: path.join(browserHome, '.config') },
  });
}

// Polls fn until it gives a truthy value, then returns it.
export async function until(what, fn, limit = timeout, every = 100) {
  const deadline = Date.now() + limit;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, every));
  }
}

// Records the page's uncaught errors and any script dialog (dismissed) in
// errors; with consoleErrors also the errors it logs, but for failed loads,
// which are the answers the tests provoke.
export function watchPage(page, errors, { consoleErrors = false } = {}) {
  page.on('pageerror', (error) => errors.push(`pageerror: ${error.message}`));
  if (consoleErrors) {
    page.on('console', (message) => {
      if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) errors.push(`console: ${message.text()}`);
    });
  }
  page.on('dialog', (dialog) => {
    errors.push(`a script dialog opened: ${dialog.message()}`);
    dialog.dismiss();
  });
}

export async function shot(page, name) {
  fs.mkdirSync(process.env.ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(process.env.ARTIFACTS, name) });
}

// The control panel's page in a fresh context, sent with the server's token,
// once it says it is ready.
export async function openPanelPage(browser, server, errors, { width = 1200, height = 800, query = '', acceptDownloads = false, consoleErrors = false } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, extraHTTPHeaders: { 'X-Tamberlode-Token': server.token }, acceptDownloads });
  const page = await context.newPage();
  watchPage(page, errors, { consoleErrors });
  await page.goto(`${server.url}/${query}`);
  await page.waitForSelector('html[data-ready="1"]', { timeout });
  return page;
}

// A JSON request to the control panel's API with the server's token.
export async function panelApi(server, method, route, body) {
  const init = { method, headers: { 'X-Tamberlode-Token': server.token } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(server.url + route, init);
  return response.json();
}

// An HTTPS page of a local host through the real Caddy on 127.0.0.1:443.
export function served(host, route = '/') {
  return new Promise((resolve) => {
    const request = https.request({ host: '127.0.0.1', port: 443, path: route, servername: host, headers: { Host: host }, rejectUnauthorized: false }, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body }));
    });
    request.on('error', (error) => resolve({ status: 0, body: String(error) }));
    request.setTimeout(5000, () => request.destroy(new Error('timeout')));
    request.end();
  });
}
