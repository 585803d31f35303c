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
    assert.equal(results.status.projects, results.list_projects.projects.length);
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

// One call of every tool past the core ones, in the order an agent would use
// them, each answer checked against its schema by the client. The panel
// answers every question with yes and records it (the C++ side checks them);
// WP-CLI, Mailpit's API and cloudflared are stand-ins, and nothing leaves the
// private network (so the release feed is unreachable and the install fails
// in its job, which get_job reports).
test('the whole catalogue in one sequence', async () => {
  const client = await connect();
  try {
    await client.listTools();
    const call = async (name, args, { error = false } = {}) => {
      const result = await client.callTool({ name, arguments: args });
      const text = result.content[0].text;
      assert.equal(!!result.isError, error, `${name}: ${text}`);
      if (!error) assert.deepEqual(JSON.parse(text), result.structuredContent, name);
      return error ? text : result.structuredContent;
    };
    const created = await call('create_project', { name: 'blog', preset: 'wordpress', host: 'blog.example.org' });
    assert.equal(created.project.host, 'blog.example.org');
    const root = created.project.root;
    await call('update_project', { name: 'blog', aliases: ['www.blog.test'] });
    await call('set_project_db', { name: 'blog', db: 'blog_db' });
    await call('create_database', { name: 'blog_db' });
    const query = await call('db_query', { sql: 'SELECT 1 AS one', database: 'blog_db' });
    assert.deepEqual(query.rows, [['1']]);
    const dump = `${root}/../blog.sql`;
    await call('export_database', { name: 'blog_db', path: dump });
    await call('export_database', { name: 'blog_db', path: dump, overwrite: true });
    const imported = await call('import_database', { name: 'copy_db', path: dump });
    assert.equal(imported.created, true);
    await call('drop_database', { name: 'copy_db' });
    const php = await call('get_php_settings', { version: '8.2' });
    await call('set_php_settings', { version: php.version, values: { memory_limit: '256M' } });
    await call('set_xdebug', { version: php.version, enabled: false });
    await call('list_app_versions', { app: 'wordpress' }, { error: true });
    const started = await call('install_app', { name: 'blog', version: '6.7', adminPassword: 'correct horse' });
    let job;
    for (let i = 0; i < 600; i++) {
      job = await call('get_job', { id: started.jobId, since: 0 });
      if (job.done) break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.equal(job.done, true);
    assert.ok(!job.lines.join('\n').includes('correct horse'));
    // WP-CLI needs a WordPress folder: the stand-in acts out the rest.
    const { mkdirSync, writeFileSync: write } = await import('node:fs');
    mkdirSync(`${root}/wp-includes`, { recursive: true });
    write(`${root}/wp-includes/version.php`, "<?php\n$wp_version = '6.7';\n");
    const plugins = await call('wp', { project: 'blog', args: ['plugin', 'list'] });
    assert.match(plugins.stdout, /akismet/);
    const installed = await call('wp', { project: 'blog', args: ['plugin', 'install', 'hello-dolly'] });
    assert.equal(installed.approved, true);
    await call('wp', { project: 'blog', args: ['@prod', 'plugin', 'list'] }, { error: true });
    const mail = await call('list_mail', {});
    await call('get_mail', { id: mail.messages[0].id });
    const shared = await call('start_tunnel', { name: 'blog' });
    assert.match(shared.url, /^https:\/\//);
    await call('stop_tunnel', { name: 'blog' });
    const { rmSync } = await import('node:fs');
    rmSync(root, { recursive: true, force: true });
    await call('remove_project', { name: 'blog' });
    await call('stop_all', {});
  } finally {
    await client.close();
  }
});
