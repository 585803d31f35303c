// The endpoint through the protocol's own client: connect with the token,
// list the tools against the golden file, and call each core tool once. The
// client checks every structured result against the tool's output schema.
// Environment: MCP_URL, MCP_TOKEN (never on a command line), MCP_GOLDEN;
// MCP_UPDATE_GOLDEN=1 rewrites the golden file instead of comparing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const url = new URL(process.env.MCP_URL);
const token = process.env.MCP_TOKEN;

async function connect(bearer = token) {
  const client = new Client({ name: 'sdk-e2e', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  });
  await client.connect(transport);
  return client;
}

test('tools/list matches the golden file', async () => {
  const client = await connect();
  try {
    assert.equal(client.getServerVersion().name, 'tamberlode');
    assert.match(client.getInstructions() ?? '', /list_projects/);
    const { tools } = await client.listTools();
    const got = JSON.stringify(tools, null, 2) + '\n';
    if (process.env.MCP_UPDATE_GOLDEN === '1') {
      writeFileSync(process.env.MCP_GOLDEN, got);
      return;
    }
    assert.deepEqual(JSON.parse(got), JSON.parse(readFileSync(process.env.MCP_GOLDEN, 'utf8')));
  } finally {
    await client.close();
  }
});

test('a wrong token is refused', async () => {
  await assert.rejects(connect('x'.repeat(64)), /401|missing or wrong access token/);
});

test('each core tool answers against its schema', async () => {
  const client = await connect();
  try {
    await client.listTools(); // the client validates results from here on
    const calls = [
      ['status', {}],
      ['list_projects', {}],
      ['get_project', { name: 'shop' }],
      ['list_logs', {}],
      ['read_log', { name: 'caddy', lines: 5 }],
      ['read_log', { project: 'shop', source: 'requests' }],
      ['diagnose', {}],
      ['list_databases', {}],
      ['sync', { light: true }],
      ['start_service', { name: 'redis' }],
      ['stop_service', { name: 'redis' }],
      ['stop_all', {}],
    ];
    const results = {};
    for (const [name, args] of calls) {
      const result = await client.callTool({ name, arguments: args });
      assert.ok(!result.isError, `${name}: ${JSON.stringify(result.content)}`);
      assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent, name);
      results[name] = result.structuredContent;
    }
    assert.equal(results.status.services.caddy, true);
    assert.equal(results.list_projects.projects[0].name, 'shop');
    assert.equal(results.get_project.phpLog, 'php-8.2');
    assert.ok(results.list_logs.logs.includes('mcp'));
    assert.equal(results.stop_service.running, false);
    // A schema failure is a tool error, not a protocol error.
    const refused = await client.callTool({ name: 'stop_all', arguments: { force: true } });
    assert.equal(refused.isError, true);
  } finally {
    await client.close();
  }
});
