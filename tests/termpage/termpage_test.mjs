// The terminal page in a real browser (headless chromium driven by
// playwright-core) against the window-less terminal server with real shells:
// tabs, split panes, the saved session, the settings screen, the find bar and
// titles from the shell shown as text.
//
// Environment: TERMSERVER (the test server program), WEB_DIR (the folder whose
// node_modules holds playwright-core), ARTIFACTS (where screenshots go),
// CHROMIUM (optional, default /usr/bin/chromium).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser as launchIn, shot, startServer, stopServer, timeout, until as untilEvery, watchPage } from '../browser/harness.mjs';

let root;
let server;
let browser;
let page;
const pageErrors = [];

const launchBrowser = (args) => launchIn(path.join(root, 'browser'), args);
const until = (what, fn, limit = timeout) => untilEvery(what, fn, limit, 50);

const focusedRows = '.tab-content.active .pane.focused .xterm-rows';

async function screenText(selector = focusedRows) {
  const text = await page.locator(selector).innerText();
  return text.replace(/\u00a0/g, ' ');
}

async function screenHas(pattern, selector = focusedRows) {
  return until(`${pattern} on the screen`, async () => {
    const text = await screenText(selector);
    return pattern instanceof RegExp ? pattern.exec(text) : text.includes(pattern) && text;
  });
}

// A shell prompt at the end of a line of the focused pane.
async function prompt() {
  return screenHas(/[»#$] *$/m);
}

// The screen shows after its form is drawn from a fresh read of the file.
async function openSettingsScreen() {
  await page.locator('#settings-button').click();
  await until('the settings screen', () => page.locator('#settings').isVisible());
}

async function run(command) {
  await page.keyboard.type(command);
  await page.keyboard.press('Enter');
}

function readJson(file) {
  return JSON.parse(fs.readFileSync(path.join(root, 'config', file), 'utf8'));
}

async function session(what, check) {
  return until(`session.json with ${what}`, () => {
    const saved = readJson('session.json');
    return check(saved) && saved;
  });
}

// The size the shell sees, as "rows cols".
async function shellSize(marker) {
  await run(`echo ${marker}:$(stty size)`);
  const match = await screenHas(new RegExp(`^${marker}:(\\d+) (\\d+)`, 'm'));
  return { rows: Number(match[1]), cols: Number(match[2]) };
}

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'termpage-'));
  fs.mkdirSync(path.join(root, 'home'));
  fs.mkdirSync(path.join(root, 'browser'));
  // The saved session of an earlier start: three tabs, the second active.
  fs.mkdirSync(path.join(root, 'config'));
  // A font the page declares from the fonts folder, and a background image.
  fs.mkdirSync(path.join(root, 'config', 'fonts'));
  fs.copyFileSync('/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf', path.join(root, 'config', 'fonts', 'Mono "1".ttf'));
  fs.writeFileSync(path.join(root, 'config', 'wall.png'), Buffer.from(
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64'));
  fs.writeFileSync(path.join(root, 'config', 'settings.json'), JSON.stringify({
    fontFamily: "'DejaVu Sans Mono', monospace",
    defaultProfile: 'shell',
    profiles: [{ name: '<u>odd</u> profile', command: '/bin/sh' }],
    tasks: [{
      name: '<i>dev</i>',
      tabs: [{ dir: '/tmp' }, { title: 'logs & <more>', command: "sh -c 'echo task-$((6*7)); exec sh'" }],
    }],
  }, null, 2));
  fs.writeFileSync(path.join(root, 'config', 'session.json'), JSON.stringify({
    active: 1,
    tabs: [
      { title: '<b>first</b>', dir: '/tmp' },
      { split: 'right', ratio: 0.3, panes: [{ dir: '/' }, { dir: '/tmp', focused: true }] },
      { command: "sh -c 'exit 3'" },
    ],
  }));
  server = await startServer(process.env.TERMSERVER, [root], {
    env: { ...process.env, HOME: path.join(root, 'home'), SHELL: '/bin/bash', PROMPT_COMMAND: '' },
  });
  // Without WebGL the terminals draw with the DOM renderer, whose text the
  // test can read; the page falls back to it by itself.
  browser = await launchBrowser(['--no-sandbox', '--disable-gpu', '--disable-webgl', '--disable-webgl2', '--disable-dev-shm-usage']);
  const context = await browser.newContext({ viewport: { width: 1000, height: 640 } });
  // Without the native window the page uses the browser's clipboard.
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  page = await context.newPage();
  page.setDefaultTimeout(timeout);
  watchPage(page, pageErrors);
  await page.goto(server.url);
});

after(async () => {
  if (browser) await browser.close();
  stopServer(server);
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('the saved session comes back, and its tabs and panes close', async () => {
  await until('three tabs', async () => (await page.locator('.tab').count()) === 3);
  const titles = page.locator('.tab .tab-title');
  assert.equal(await titles.nth(0).textContent(), '<b>first</b>');
  assert.equal(await page.locator('#tabbar b').count(), 0);
  await until('the second tab active', async () => (await page.locator('.tab').nth(1).getAttribute('class')).includes('active'));
  const panes = page.locator('.tab-content.active .pane');
  assert.equal(await panes.count(), 2);
  const [left, right] = [await panes.nth(0).boundingBox(), await panes.nth(1).boundingBox()];
  const share = left.width / (left.width + right.width);
  assert.ok(share > 0.25 && share < 0.35, `left share ${share}`);
  assert.ok((await panes.nth(1).getAttribute('class')).includes('focused'));
  await prompt();

  // The third tab's own command failed: its pane stays with the exit code
  // until a key is pressed, which closes it and with it the tab.
  await page.locator('.tab').nth(2).click();
  await screenHas('[process exited with code 3, press any key to close]');
  await page.keyboard.press('x');
  await until('two tabs', async () => (await page.locator('.tab').count()) === 2);

  await page.locator('.tab').nth(0).locator('.tab-close').click();
  await until('one tab', async () => (await page.locator('.tab').count()) === 1);
  await page.locator('.tab-content.active .pane.focused .xterm-screen').click();
  await page.keyboard.press('Control+Shift+KeyW');
  await until('one pane', async () => (await page.locator('.tab-content.active .pane').count()) === 1);
  // The remaining pane takes the whole tab.
  const [pane, content] = [await page.locator('.tab-content.active .pane').boundingBox(),
                           await page.locator('.tab-content.active').boundingBox()];
  assert.equal(Math.round(pane.width), Math.round(content.width));
  await session('one tab of one pane', (saved) => saved.tabs.length === 1 && saved.tabs[0].dir === '/');
});

test('a tab opens a real shell that runs a command', async () => {
  await until('one tab', async () => (await page.locator('.tab').count()) === 1);
  await prompt();
  assert.ok(await page.evaluate(() => [...document.fonts].some(
    (face) => face.family.replace(/"/g, '') === 'DejaVu Sans Mono' && face.status === 'loaded')), 'the font was loaded');
  await page.locator('.tab-content.active .pane.focused .xterm-screen').click();
  await run('echo h""i');
  await screenHas(/^hi\s*$/m);
  assert.equal(await page.title(), 'shell - Quilloven');
});

test('the terminal follows the window size', async () => {
  const wide = await shellSize('WIDE');
  await page.setViewportSize({ width: 700, height: 500 });
  await run('clear');
  const narrow = await until('a smaller size', async () => {
    const size = await shellSize('NARROW');
    return size.cols < wide.cols && size.rows < wide.rows && size;
  });
  assert.ok(narrow.cols > 20, `${narrow.cols} columns`);
  await page.setViewportSize({ width: 1000, height: 640 });
});

test('split panes, closing a pane, a second tab and renaming it are kept in the session', async () => {
  const multi = '.tab-content.active .pane';
  await page.locator('.tab-content.active .pane.focused .xterm-screen').click();
  await run('cd /tmp');
  await session('the folder of the first pane', (saved) => saved.tabs.length === 1 && saved.tabs[0].dir === '/tmp');

  await page.keyboard.press('Alt+Shift+Equal');
  await until('two panes', async () => (await page.locator(multi).count()) === 2);
  await prompt();
  // The page saves the split at once and the new pane's profile and folder
  // once its shell has started.
  const split = await session('a side-by-side split whose new pane has started', (saved) =>
    saved.tabs[0].split === 'right' && saved.tabs[0].panes.length === 2 && 'profile' in saved.tabs[0].panes[1]);
  assert.equal(split.tabs[0].ratio, 0.5);
  assert.equal(split.tabs[0].panes.length, 2);
  assert.deepEqual(split.tabs[0].panes[1], { profile: 'shell', dir: '/tmp', focused: true });
  await run('pwd');
  await screenHas(/^\/tmp\s*$/m);

  await shot(page, 'termpage-two-panes.png');

  // Dragging the divider to 70 per cent of the split.
  const divider = await page.locator('.tab-content.active .divider').boundingBox();
  const area = await page.locator('.tab-content.active > .split').boundingBox();
  await page.mouse.move(divider.x + 2, divider.y + divider.height / 2);
  await page.mouse.down();
  await page.mouse.move(area.x + area.width * 0.7, divider.y + divider.height / 2, { steps: 5 });
  await page.mouse.up();
  const dragged = await session('the new ratio', (saved) => saved.tabs[0].ratio > 0.65);
  assert.ok(Math.abs(dragged.tabs[0].ratio - 0.7) < 0.02, `ratio ${dragged.tabs[0].ratio}`);

  // A stacked split of the new pane, then the shell of one pane ends and the
  // pane closes by itself; Ctrl+Shift+W closes the next one.
  await page.keyboard.press('Alt+Shift+Minus');
  await until('three panes', async () => (await page.locator(multi).count()) === 3);
  await prompt();
  await session('a nested split', (saved) => saved.tabs[0].panes && saved.tabs[0].panes[1].split === 'down');
  await run('exit');
  await until('two panes again', async () => (await page.locator(multi).count()) === 2);
  await page.keyboard.press('Control+Shift+KeyW');
  await until('one pane', async () => (await page.locator(multi).count()) === 1);
  await session('a single pane', (saved) => saved.tabs.length === 1 && !saved.tabs[0].split);

  await page.locator('#new-tab').click();
  await until('two tabs', async () => (await page.locator('.tab').count()) === 2);
  await prompt();
  await session('two tabs', (saved) => saved.tabs.length === 2 && saved.active === 1);

  await page.locator('.tab.active .tab-title').dblclick();
  // A name with markup, quotes, a backslash and a non-ASCII letter reaches the
  // strip, the window title and session.json unchanged.
  const name = 'build "<box>" \\ & ü';
  await page.locator('.tab.active input.rename').fill(name);
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('.tab.active .tab-title').textContent(), name);
  assert.equal(await page.title(), `${name} - Quilloven`);
  await session('the fixed title', (saved) => saved.tabs[1].title === name);

  // Dragged before the first tab, the renamed tab leads the session.
  await page.locator('.tab').nth(1).dragTo(page.locator('.tab').nth(0), { targetPosition: { x: 4, y: 10 } });
  await until('the new order', async () =>
    (await page.locator('.tab .tab-title').allTextContents())[0] === name);
  await session('the new order', (saved) => saved.tabs[0].title === name && saved.active === 0);

  // Back to the shell's tab with the keyboard (previous wraps around); the
  // active index follows.
  await page.locator('.tab-content.active .pane.focused .xterm-screen').click();
  await page.keyboard.press('Control+PageUp');
  await session('the shell tab active', (saved) => saved.active === 1 && !saved.tabs[1].title);
});

test('the settings screen changes the font size and the colour scheme and writes settings.json', async () => {
  await openSettingsScreen();
  await until('the add-on rows', async () => (await page.locator('#addons .addon').count()) > 0);
  await shot(page, 'termpage-settings.png');
  await page.locator('[data-key=fontSize]').fill('18');
  await page.locator('[data-key=colorScheme]').selectOption('Dracula');
  await page.locator('[data-key=backgroundImage]').fill('wall.png');
  // The scheme is previewed before saving.
  await until('the previewed scheme', async () =>
    (await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--page').trim())) === '#282a36');
  await page.keyboard.press('Control+KeyS');
  await until('the screen closed', async () => !(await page.locator('#settings').isVisible()));

  const saved = await until('settings.json with the changes', () => {
    const settings = readJson('settings.json');
    return settings.fontSize === 18 && settings.colorScheme === 'Dracula' && settings;
  });
  assert.equal(saved.backgroundImage, 'wall.png');
  await until('the background image', () => page.evaluate(() =>
    document.documentElement.classList.contains('has-background') &&
    document.getElementById('background').style.backgroundImage.includes('/api/background?v=')));
  // Over a background image the terminal paints no background of its own.
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(
    '.tab-content.active .pane.focused :is(.xterm-viewport, .xterm-scrollable-element)')]
    .map((layer) => getComputedStyle(layer).backgroundColor)), ['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);
  assert.ok(saved.restoreSession !== false);
  await until('18-pixel text', async () =>
    (await page.locator(focusedRows).evaluate((rows) => getComputedStyle(rows).fontSize)) === '18px');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(40, 42, 54)');

  // Changes that apply to new tabs or at the next start keep the screen open and say so.
  await openSettingsScreen();
  await page.locator('[data-key=promptSymbol]').fill('$');
  await page.locator('[data-key=startupTask]').selectOption('<i>dev</i>');
  await page.locator('#settings-save').click();
  await until('the status line', async () => (await page.locator('#settings-status').textContent()) ===
    'Saved. Prompt symbol: applies to new tabs. Startup task: restart Quilloven to apply.');
  assert.equal(readJson('settings.json').startupTask, '<i>dev</i>');
  await page.keyboard.press('Escape');
  await until('the screen closed', async () => !(await page.locator('#settings').isVisible()));
});

test('a scheme preview is undone by Cancel, and an unknown scheme is kept as a choice', async () => {
  const settingsFile = path.join(root, 'config', 'settings.json');
  const settings = readJson('settings.json');
  fs.writeFileSync(settingsFile, JSON.stringify({ ...settings, colorScheme: 'My "own" <scheme>' }, null, 2));
  await openSettingsScreen();
  const scheme = page.locator('[data-key=colorScheme]');
  await until('the unknown scheme chosen', async () => (await scheme.inputValue()) === 'My "own" <scheme>');
  await scheme.selectOption('One Half Light');
  const pageColour = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await until('the light preview', async () => (await pageColour()) === 'rgb(250, 250, 250)');
  // The bar is the background darkened by 7 per cent when light, by a quarter when dark.
  const barColour = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bar').trim());
  assert.equal(await barColour(), '#e9e9e9');
  await page.locator('#settings-cancel').click();
  await until('the colours back', async () => (await pageColour()) === 'rgb(40, 42, 54)');
  assert.equal(await barColour(), '#1e2029');
  assert.equal(await page.locator('#settings').isVisible(), false);

  // A broken file is reported when the screen opens, and a save from the form is refused.
  fs.writeFileSync(settingsFile, '{"fontSize": 18,');
  await openSettingsScreen();
  const status = page.locator('#settings-status');
  assert.match(await status.textContent(), /^config\\settings\.json has an error, fix it in a text editor: ./);
  await page.locator('[data-key=fontSize]').fill('20');
  await page.locator('#settings-save').click();
  await until('the refusal', async () =>
    /^Not saved: settings\.json can't be updated from the form \(.+\); fix it in a text editor$/.test(await status.textContent()));
  assert.ok(await page.locator('#settings').isVisible());
  await page.keyboard.press('Escape');
  await until('the screen closed', async () => !(await page.locator('#settings').isVisible()));
  fs.writeFileSync(settingsFile, JSON.stringify(settings, null, 2));
});

test('keys: word left, Ctrl+C with and without a selection, paste without running', async () => {
  await page.locator('.tab-content.active .pane.focused .xterm-screen').click();
  await run('clear');
  await prompt();
  // Alt+Left sends ESC b: the X lands before the last word.
  await page.keyboard.type('echo abc def');
  await page.keyboard.press('Alt+ArrowLeft');
  await page.keyboard.type('X');
  await page.keyboard.press('Enter');
  await screenHas(/^abc Xdef\s*$/m);

  // With a selection Ctrl+C copies and clears it; the shell's line stays.
  await page.keyboard.type('echo kept');
  await page.locator('.tab-content.active .pane.focused .xterm-screen').dblclick({ position: { x: 30, y: 12 } });
  await until('a selection', () => page.evaluate(() => document.querySelectorAll(
    '.tab-content.active .pane.focused .xterm-selection div').length > 0));
  await page.keyboard.press('Control+KeyC');
  await until('the selection cleared', () => page.evaluate(() => document.querySelectorAll(
    '.tab-content.active .pane.focused .xterm-selection div').length === 0));
  await page.keyboard.press('Enter');
  await screenHas(/^kept\s*$/m);

  // Without a selection it reaches the shell and cancels the line. bash takes
  // Ctrl+C as a signal and drops the line only when the signal wakes it from
  // waiting for a key; one that lands while it is busy leaves the line to run
  // with the next Enter. So the key goes once the shell waits for one.
  await run('echo shell-$$');
  const shell = (await screenHas(/^shell-(\d+)\s*$/m))[1];
  await page.keyboard.type('echo gone');
  await screenHas(/echo gone *$/m);
  await until('the shell waiting for a key', () =>
    /poll|select/.test(fs.readFileSync(`/proc/${shell}/wchan`, 'utf8')));
  await page.keyboard.press('Control+KeyC');
  // Its next prompt, on the line after the ^C.
  await screenHas(/\^C\s*\n.*[»#$] *$/m);
  await run('echo done');
  await screenHas(/^done\s*$/m);
  assert.ok(!/^gone\s*$/m.test(await screenText()), 'the cancelled line did not run');

  // Ctrl+= makes the text larger, Ctrl+0 goes back to the setting.
  const fontSize = () => page.locator(focusedRows).evaluate((rows) => getComputedStyle(rows).fontSize);
  await page.keyboard.press('Control+Equal');
  await until('larger text', async () => (await fontSize()) === '19px');
  await page.keyboard.press('Control+Digit0');
  await until('the set size', async () => (await fontSize()) === '18px');

  // A copied line with its line break is pasted without running it.
  await page.evaluate(() => navigator.clipboard.writeText('echo pasted-$((40+2))\n'));
  await page.keyboard.press('Shift+Insert');
  await screenHas('echo pasted-$((40+2))');
  assert.ok(!(await screenText()).includes('pasted-42'), 'the pasted line did not run');
  await page.keyboard.press('Enter');
  await screenHas(/^pasted-42\s*$/m);
});

test('the find bar finds text in the scroll-back', async () => {
  await page.locator('.tab-content.active .pane.focused .xterm-screen').click();
  await run("printf 'needle-%s\\n' one two; seq 1 200");
  await screenHas(/^200\s*$/m);
  assert.ok(!(await screenText()).includes('needle-two'), 'the match has left the screen');
  await page.keyboard.press('Control+Shift+KeyF');
  await until('the find bar', () => page.locator('#search').isVisible());
  await page.keyboard.type('needle-two');
  await until('one match', async () => (await page.locator('#search-count').textContent()) === '1 of 1');
  await screenHas('needle-two');

  await page.locator('#search-regex').click();
  await page.locator('#search-text').fill('needle-(');
  await until('no results', async () => (await page.locator('#search-count').textContent()) === 'No results');
  await page.locator('#search-regex').click();
  await page.keyboard.press('Escape');
  await until('the bar closed', async () => !(await page.locator('#search').isVisible()));
});

test('a title set by the shell is shown as text and runs nothing', async () => {
  const hostile = '<img src=x onerror="window.__ran=1">';
  await page.locator('.tab-content.active .pane.focused .xterm-screen').click();
  await run(`printf '\\033]0;%s\\007' '${hostile}'`);
  await until('the hostile title', async () =>
    (await page.locator('.tab.active .tab-title').textContent()) === hostile || await page.title() === `${hostile} - Quilloven`);
  // The second tab keeps the name it was given; the first follows its shell.
  const titles = await page.locator('.tab .tab-title').allTextContents();
  assert.ok(titles.includes(hostile), JSON.stringify(titles));
  assert.equal(await page.locator('#tabbar img').count(), 0);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
});

test('pasting several lines asks first', async () => {
  const id = await page.evaluate(() => {
    const pane = document.querySelector('.tab-content.active .pane.focused');
    return pane && pane.dataset.id;
  });
  assert.ok(id, 'the focused pane carries its id');
  await page.evaluate((tab) => { window.quilloven.paste(tab, 'echo one\r\necho two\n'); }, id);
  await until('the dialog', () => page.locator('#dialog').isVisible());
  assert.equal(await page.locator('#dialog-message').textContent(), 'Paste 2 lines? Each line may run as a command.');
  assert.equal(await page.locator('#dialog-preview').textContent(), 'echo one\r\necho two\n');
  await page.keyboard.press('Escape');
  await until('the dialog closed', async () => !(await page.locator('#dialog').isVisible()));

  // A long text is previewed by its first 4000 characters.
  await page.evaluate((tab) => { window.quilloven.paste(tab, 'x'.repeat(5000) + '\ny'); }, id);
  await until('the dialog', () => page.locator('#dialog').isVisible());
  assert.equal(await page.locator('#dialog-preview').textContent(), 'x'.repeat(4000) + '\n\u2026');
  await page.locator('#dialog-cancel').click();
  await until('the dialog closed', async () => !(await page.locator('#dialog').isVisible()));
});

// Pasted text that tries to end the shell's bracketed paste early and run the
// rest at once, through the window's paste reply and through a DOM paste
// event (what the window's own paste editing command produces).
test('a paste cannot end the bracketed paste or skip the question', async () => {
  const ways = {
    'the paste reply': (id, text) => window.quilloven.paste(id, text),
    'a paste event': (id, text) => {
      const data = new DataTransfer();
      data.setData('text/plain', text);
      document.querySelector(`.pane[data-id="${id}"] .xterm-helper-textarea`).dispatchEvent(
        new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    },
  };
  let round = 0;
  for (const [way, paste] of Object.entries(ways)) {
    // Every round has marks of its own (the file the second line would
    // create, the lines the shell prints), so what the screen still shows of
    // the round before can never pass for this round's state.
    round += 1;
    const marker = path.join(root, `pwned-${round}`);
    const hostile = `echo one-$((1+1))\x1b[201~\r\x07touch ${marker}\x9b\r`;
    const cleaned = `echo one-$((1+1))[201~\rtouch ${marker}\r`;
    await page.locator('.tab-content.active .pane.focused .xterm-screen').click();
    // The shell asks for bracketed paste, whatever its start-up files say.
    await run(`bind 'set enable-bracketed-paste on'; clear; echo ready-$((${round}+100))`);
    // Its next prompt: the shell switches bracketed paste on just before it,
    // and the terminal reads the switch before it draws the prompt.
    await screenHas(new RegExp(`^ready-${round + 100}\\s*\\n.*[»#$] *$`, 'm'));
    const id = await page.evaluate(() => document.querySelector('.tab-content.active .pane.focused').dataset.id);
    await page.evaluate(`void (${paste})(${JSON.stringify(id)}, ${JSON.stringify(hostile)})`);
    await until(`the dialog for ${way}`, () => page.locator('#dialog').isVisible());
    assert.equal(await page.locator('#dialog-message').textContent(), 'Paste 2 lines? Each line may run as a command.', way);
    assert.equal(await page.locator('#dialog-preview').textContent(), cleaned, way);
    assert.ok(!fs.existsSync(marker), `${way}: nothing ran before the answer`);

    // Confirmed, the whole text lands on the shell's line as one paste.
    await page.keyboard.press('Enter');
    await until('the dialog closed', async () => !(await page.locator('#dialog').isVisible()));
    await screenHas(`touch ${marker}`);
    assert.ok((await screenText()).includes('echo one-$((1+1))[201~'), way);
    // Ctrl+U empties the shell's line as a key read in turn after the paste.
    // Not Ctrl+C: bash takes that as a signal and, when it lands while bash is
    // busy rather than waiting for a key, keeps the line and joins the next
    // keys to it, so the pasted lines would run with the next command.
    await page.keyboard.press('Control+KeyU');
    await run(`echo after-$((${round}+200))`);
    await screenHas(new RegExp(`^after-${round + 200}\\s*$`, 'm'));
    assert.ok(!/^one-2/m.test(await screenText()), `${way}: the first line did not run: ${await screenText()}`);
    assert.ok(!fs.existsSync(marker), `${way}: the second line did not run: ${await screenText()}`);
  }
});

test('the menu lists profiles and tasks as text and opens them', async () => {
  const before = await page.locator('.tab').count();
  await page.locator('#profiles-button').click();
  const menu = page.locator('#profiles-menu');
  await until('the menu', () => menu.isVisible());
  const items = await menu.locator('.item').allInnerTexts();
  assert.deepEqual(items.map((item) => item.replace(/\s+/g, ' ').trim()),
                   ['shell default', '<u>odd</u> profile', '<i>dev</i> task']);
  assert.equal(await menu.locator('u, i').count(), 0);

  await menu.locator('.item', { hasText: 'odd' }).click();
  await until('the profile\'s tab', async () => (await page.locator('.tab').count()) === before + 1);
  assert.equal(await menu.isVisible(), false);
  await until('its title', async () =>
    (await page.locator('.tab.active .tab-title').textContent()) === '<u>odd</u> profile');

  await page.locator('#profiles-button').click();
  await menu.locator('.item', { hasText: 'dev' }).click();
  await until('the task\'s two tabs', async () => (await page.locator('.tab').count()) === before + 3);
  const tabs = page.locator('.tab');
  // The first tab of a task is the active one; the second keeps its own title.
  assert.ok((await tabs.nth(before + 1).getAttribute('class')).includes('active'));
  assert.equal(await tabs.nth(before + 2).locator('.tab-title').textContent(), 'logs & <more>');
  await tabs.nth(before + 2).click();
  await screenHas(/^task-42\s*$/m);
  for (let closed = 0; closed < 3; closed++) {
    await page.locator('.tab').nth(before).locator('.tab-close').click();
    await until('a tab fewer', async () => (await page.locator('.tab').count()) === before + 2 - closed);
  }
});

test('a tab queued from outside opens when the window asks the page to drain', async () => {
  const before = await page.locator('.tab').count();
  const url = new URL(server.url);
  const reply = await fetch(`${url.origin}/api/open?token=${url.searchParams.get('token')}`, {
    method: 'POST', body: JSON.stringify({ title: 'from <outside>', dir: '/tmp' }),
  });
  assert.equal(reply.status, 204);
  await page.evaluate(() => window.quilloven && quilloven.drain());
  await until('the queued tab', async () => (await page.locator('.tab').count()) === before + 1);
  assert.equal(await page.locator('.tab.active .tab-title').textContent(), 'from <outside>');
  await prompt();
  await run('pwd');
  await screenHas(/^\/tmp\s*$/m);

  // Ctrl+Shift+D duplicates the tab: same profile and folder, a title of its own.
  await page.keyboard.press('Control+Shift+KeyD');
  await until('the duplicate', async () => (await page.locator('.tab').count()) === before + 2);
  assert.equal(await page.locator('.tab.active .tab-title').textContent(), 'shell');
  await prompt();
  await run('pwd');
  await screenHas(/^\/tmp\s*$/m);
  // Ctrl+Tab goes round to the first tab, Ctrl+Shift+Tab back to the last.
  await page.keyboard.press('Control+Tab');
  await until('the first tab', async () => (await page.locator('.tab').nth(0).getAttribute('class')).includes('active'));
  await page.locator('.tab-content.active .pane.focused .xterm-screen').click();
  await page.keyboard.press('Control+Shift+Tab');
  await until('the last tab', async () => (await page.locator('.tab').last().getAttribute('class')).includes('active'));
  for (let closed = 0; closed < 2; closed++) {
    await page.locator('.tab.active .tab-close').click();
    await until('a tab fewer', async () => (await page.locator('.tab').count()) === before + 1 - closed);
  }
});

test('on a Mac the Command shortcuts act, and the page talks to the window through its bridge', async () => {
  await page.close();
  const context = await browser.newContext({ viewport: { width: 1000, height: 640 } });
  await context.addInitScript(() => {
    Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' });
    window.__posted = [];
    window.chrome = { webview: { postMessage: (message) => window.__posted.push(JSON.parse(message)) } };
  });
  const mac = await context.newPage();
  mac.setDefaultTimeout(timeout);
  mac.on('pageerror', (error) => pageErrors.push(error.message));
  page = mac;
  const posted = () => mac.evaluate(() => window.__posted);
  await mac.goto(server.url);
  // Nothing is queued any more: the page starts without tabs.
  await until('the menu built', async () => (await mac.locator('#profiles-menu .item').count()) > 0);
  assert.equal(await mac.locator('.tab').count(), 0);
  await mac.locator('#new-tab').click();
  await until('a tab', async () => (await mac.locator('.tab').count()) === 1);
  await prompt();
  await until('the title message', async () =>
    (await posted()).some((message) => message.t === 'title' && message.title === 'shell - Quilloven'));

  const panes = mac.locator('.tab-content.active .pane');
  const focusedIndex = () => mac.evaluate(() =>
    [...document.querySelectorAll('.tab-content.active .pane')].findIndex((pane) => pane.classList.contains('focused')));
  await mac.locator('.tab-content.active .pane.focused .xterm-screen').click();
  await mac.keyboard.press('Meta+KeyD');
  await until('a side-by-side split', async () => (await panes.count()) === 2 && (await mac.locator('.split.right').count()) === 1);
  await prompt();
  await mac.keyboard.press('Meta+Shift+KeyD');
  await until('a stacked split', async () => (await panes.count()) === 3 && (await mac.locator('.split.down').count()) === 1);
  await prompt();
  assert.equal(await focusedIndex(), 2);
  await mac.keyboard.press('Meta+Alt+ArrowLeft');
  await until('the left pane focused', async () => (await focusedIndex()) === 0);
  // Both right-hand panes face it at the same distance: the first in tree order wins.
  await mac.keyboard.press('Meta+Alt+ArrowRight');
  await until('the upper right pane focused', async () => (await focusedIndex()) === 1);
  await mac.keyboard.press('Meta+Alt+ArrowDown');
  await until('the lower right pane focused', async () => (await focusedIndex()) === 2);

  // Option+Left is word-left here too; Cmd+V asks the window for the clipboard.
  await mac.keyboard.type('echo abc def');
  await mac.keyboard.press('Alt+ArrowLeft');
  await mac.keyboard.type('Y');
  await mac.keyboard.press('Enter');
  await screenHas(/^abc Ydef\s*$/m);
  const id = await mac.evaluate(() => document.querySelector('.tab-content.active .pane.focused').dataset.id);
  await mac.keyboard.press('Meta+KeyV');
  await until('the paste request', async () =>
    (await posted()).some((message) => message.t === 'paste' && message.tab === id));
  await mac.evaluate((tab) => window.quilloven.paste(tab, 'echo via-$((1+1))-window'), id);
  await mac.keyboard.press('Enter');
  await screenHas(/^via-2-window\s*$/m);
  await mac.keyboard.press('Meta+KeyN');
  await until('the new-window message', async () => (await posted()).some((message) => message.t === 'newWindow'));

  await mac.keyboard.press('Meta+KeyW');
  await until('two panes', async () => (await panes.count()) === 2);
  await mac.keyboard.press('Meta+KeyT');
  await until('two tabs', async () => (await mac.locator('.tab').count()) === 2);
  await prompt();
  await mac.keyboard.press('Meta+Digit1');
  await until('the first tab', async () => (await mac.locator('.tab').nth(0).getAttribute('class')).includes('active'));

  // Closing the last tab saves a session without tabs, then asks the window
  // to close; a save of the tab before, still on its way, cannot land after it.
  let held;
  await mac.route('**/api/session*', (route) => {
    const request = route.request();
    if (!held && request.method() === 'POST' && JSON.parse(request.postData()).tabs.length > 0) {
      held = route;
      return;
    }
    route.continue();
  });
  await mac.locator('.tab').nth(1).locator('.tab-close').click();
  await until('the save of the remaining tab, held', () => held);
  await mac.locator('.tab').nth(0).locator('.tab-close').click();
  const answered = mac.waitForResponse((response) => response.request() === held.request());
  await held.continue();
  await answered;
  await until('the close message', async () => (await posted()).at(-1).t === 'close');
  assert.deepEqual(readJson('session.json'), { active: 0, tabs: [] });
});

test('with WebGL the terminals draw on the GPU canvas', async () => {
  const gpu = await launchBrowser(['--no-sandbox', '--disable-dev-shm-usage']);
  try {
    // A translucent window: the page takes the opacity from the first settings it sees.
    const url = new URL(server.url);
    const saved = await fetch(`${url.origin}/api/settings?token=${url.searchParams.get('token')}`, {
      method: 'PUT', body: JSON.stringify({ changes: { opacity: 0.9 } }),
    });
    assert.equal(saved.status, 200);
    const drawn = await gpu.newPage({ viewport: { width: 800, height: 500 } });
    drawn.setDefaultTimeout(timeout);
    drawn.on('pageerror', (error) => pageErrors.push(error.message));
    // Keys typed before a pane's socket is open are not sent: its shell's
    // first output tells that it is.
    let shellOutput = 0;
    drawn.on('websocket', (socket) => {
      if (new URL(socket.url()).pathname === '/ws') socket.on('framereceived', () => { shellOutput += 1; });
    });
    await drawn.goto(server.url);
    await until('the menu built', async () => (await drawn.locator('#profiles-menu .item').count()) > 0);
    assert.deepEqual(await drawn.evaluate(() => [
      document.documentElement.classList.contains('translucent'),
      getComputedStyle(document.documentElement).getPropertyValue('--page-bg').trim(),
      getComputedStyle(document.body).backgroundColor,
    ]), [true, '#282a36e6', 'rgba(0, 0, 0, 0)']);
    await drawn.locator('#new-tab').click();
    await until('a WebGL canvas', async () => (await drawn.locator('.pane .xterm-screen canvas').count()) > 0);
    assert.equal(await drawn.locator('.pane .xterm-rows').count(), 0, 'the DOM renderer is not in use');
    // The text cannot be read from the page; the find bar finds it.
    await drawn.locator('.pane .xterm-screen').click();
    await until('the shell started', () => fs.existsSync(path.join(root, 'config', 'session.json')) &&
      readJson('session.json').tabs.length === 1);
    await until("the shell's first output", () => shellOutput > 0);
    await drawn.keyboard.type('echo webgl-$((2+3))');
    await drawn.keyboard.press('Enter');
    await drawn.keyboard.press('Control+Shift+KeyF');
    await drawn.keyboard.type('webgl-5');
    await until('the output found', async () => {
      await drawn.keyboard.press('Enter');
      return (await drawn.locator('#search-count').textContent()) === '1 of 1';
    });
    await drawn.keyboard.press('Escape');
    await shot(drawn, 'termpage-webgl.png');
  } finally {
    await gpu.close();
  }
});

test('the page raised no error', () => {
  assert.deepEqual(pageErrors, []);
});
