// The protocol's conformance runner against the endpoint, one scenario at a
// time, through the token-adding proxy. Every check must pass except the one
// that expects a loopback Origin to be accepted: this endpoint refuses every
// request that carries an Origin, so that check fails by design.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startProxy } from './proxy.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const runner = join(here, 'node_modules/@modelcontextprotocol/conformance/dist/index.js');
const target = new URL(process.env.MCP_URL).host;

function run(args) {
  return new Promise((resolve) => {
    execFile(process.execPath, [runner, ...args], { timeout: 120000 }, (error, stdout, stderr) =>
      resolve({ code: error?.code ?? 0, stdout, stderr }));
  });
}

function checksIn(folder) {
  const found = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) found.push(...checksIn(path));
    else if (name === 'checks.json') found.push(...JSON.parse(readFileSync(path, 'utf8')));
  }
  return found;
}

const allowed = new Set(['localhost-host-valid-accepted']);

for (const scenario of ['server-initialize', 'ping', 'tools-list', 'dns-rebinding-protection']) {
  test(scenario, async () => {
    const proxy = await startProxy(target, process.env.MCP_TOKEN);
    const out = mkdtempSync(join(tmpdir(), 'conformance-'));
    try {
      const { port } = proxy.address();
      const result = await run(['server', '--url', `http://127.0.0.1:${port}/mcp`, '--scenario', scenario, '-o', out]);
      const checks = checksIn(out);
      assert.ok(checks.length > 0, `no checks recorded:\n${result.stdout}\n${result.stderr}`);
      const failed = checks.filter((check) => check.status === 'FAILURE' && !allowed.has(check.id));
      assert.deepEqual(failed.map((check) => `${check.id}: ${check.errorMessage ?? check.description}`), [],
        result.stdout);
      if (scenario === 'dns-rebinding-protection') {
        const rebinding = checks.find((check) => check.id === 'localhost-host-rebinding-rejected');
        assert.equal(rebinding?.status, 'SUCCESS', JSON.stringify(checks, null, 2));
      }
    } finally {
      proxy.close();
    }
  });
}
