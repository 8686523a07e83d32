// The settings page in headless Chromium: opened from the URL with the key,
// each control changes the state file it owns and the page shows it; a page
// on another origin, and a page reached through another host name that
// points at the loopback address, can neither read nor change anything.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { CHROMIUM_FLAGS } from '../support/rtc_harness.mjs';
import { startPageServer, until, whyNoPageServer } from '../support/page_server.mjs';

const binary = process.env.AMBREL_BINARY || '';
const why = whyNoPageServer;

function readState(dir, name) {
  try { return fs.readFileSync(path.join(dir, name), 'utf8'); } catch { return null; }
}

function listen(handler) {
  return new Promise((resolve) => {
    const s = http.createServer(handler);
    s.listen(0, '127.0.0.1', () => resolve(s));
  });
}

test('the settings page in a real browser', { skip: why || false, timeout: 180000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `ambrel-settings-page-${process.pid}-`));
  const data = path.join(root, 'settings');
  const pub = path.join(root, 'public');
  fs.mkdirSync(data, { mode: 0o700 });
  fs.mkdirSync(pub);
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));

  // A stand-in preview server, so the frame has something to show.
  const preview = await listen((req, res) => { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end('<p>preview</p>'); });
  t.after(() => preview.close());
  const previewAddr = `127.0.0.1:${preview.address().port}`;

  const { proc, key, origin } = await startPageServer(t, [data, pub, previewAddr]);
  const port = origin.split(':').pop();

  const { chromium } = await import('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), `ambrel-settings-chromium-${process.pid}-`));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    // A name of the attacker's that resolves to the loopback address.
    args: [...CHROMIUM_FLAGS, '--host-resolver-rules=MAP rebind.example 127.0.0.1'],
  });
  // The browser first, then its profile (it writes there until it ends).
  t.after(async () => {
    await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
  });
  const page = context.pages()[0] || (await context.newPage());
  const apiCalls = [];
  page.on('request', (r) => { if (r.url().includes('/api/')) apiCalls.push({ url: r.url(), key: r.headers()['x-ambrelnode-key'] }); });

  await t.test('opened from the URL with the key, the key moves into the header', async () => {
    await page.goto(`${origin}/?key=${key}`);
    await page.waitForFunction(() => document.getElementById('folderPath').textContent.length > 0);
    assert.equal(await page.evaluate(() => location.href), `${origin}/`);
    const stateCalls = apiCalls.filter((c) => c.url.includes('/api/state'));
    assert.ok(stateCalls.length > 0);
    for (const c of stateCalls) {
      assert.equal(c.key, key);
      assert.ok(!c.url.includes(key), 'the key is not in the API URL');
    }
    assert.match(await page.textContent('#title'), /Ambrel Node/);
    assert.equal(await page.textContent('#folderPath'), pub);
    // The QR code of the address arrives as an image of 220 pixels.
    await page.waitForFunction(() => document.getElementById('qr').naturalWidth === 220);
    // The heading font loads from the page's own origin.
    assert.equal(await page.evaluate(async () => { await document.fonts.ready; return document.fonts.check('600 16px Inter'); }), true);
  });

  await t.test('opened through a one-time code, the page trades it once for the key', async () => {
    // What `ambrelnode ui` does: ask the node for a code with the key header.
    const minted = await fetch(`http://127.0.0.1:${port}/api/code`, { method: 'POST', headers: { 'X-Ambrelnode-Key': key } });
    assert.equal(minted.status, 200);
    const { code, url } = await minted.json();
    assert.equal(url, `${origin}/?code=${code}`);
    const other = await context.newPage();
    const calls = [];
    other.on('request', (r) => { if (r.url().includes('/api/')) calls.push({ url: r.url(), key: r.headers()['x-ambrelnode-key'] }); });
    await other.goto(url);
    await other.waitForFunction(() => document.getElementById('folderPath').textContent.length > 0);
    // The code leaves the address bar at once; the key lives in the header.
    assert.equal(await other.evaluate(() => location.href), `${origin}/`);
    const redeems = calls.filter((c) => c.url.endsWith('/api/code/redeem'));
    assert.equal(redeems.length, 1);
    const stateCalls = calls.filter((c) => c.url.includes('/api/state'));
    assert.ok(stateCalls.length > 0);
    for (const c of stateCalls) assert.equal(c.key, key);
    assert.equal(await other.textContent('#folderPath'), pub);
    // The same link again: the page says the link is spent and reads nothing.
    calls.length = 0;
    const again = await other.goto(url);
    assert.equal(again.status(), 401);
    assert.equal((await other.textContent('body')).trim(), 'missing or wrong key');
    await other.close();
    // A code that is still good for the page but already traded (two tabs
    // racing for one link): the second is told plainly.
    const second = await (await fetch(`http://127.0.0.1:${port}/api/code`, { method: 'POST', headers: { 'X-Ambrelnode-Key': key } })).json();
    const tab = await context.newPage();
    await tab.route('**/api/code/redeem', async (route) => {
      const first = await fetch(`http://127.0.0.1:${port}/api/code/redeem`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code: second.code }),
      });
      assert.equal(first.status, 200);
      await route.continue();
    });
    await tab.goto(second.url);
    await tab.waitForFunction(() => !document.getElementById('topError').classList.contains('hidden'));
    assert.match(await tab.textContent('#topError'), /this link has expired or was already used/);
    assert.equal(await tab.textContent('#folderPath'), '');
    await tab.close();
  });

  await t.test('publish and keep-awake write their files and the page follows', async () => {
    assert.equal(await page.isChecked('#publish'), true);
    await page.click('#publish');
    await until('published off', () => readState(data, 'published') === 'off\n');
    await page.waitForFunction(() => document.getElementById('hint').textContent === 'Local preview only');
    assert.equal(await page.isChecked('#publish'), false);
    await page.click('#publish');
    await until('published on', () => readState(data, 'published') === 'on\n');
    await page.waitForFunction(() => document.getElementById('hint').textContent === 'Connecting\u2026');

    await page.click('#keepAwake');
    await until('keep-awake off', () => readState(data, 'keepawake') === 'off\n');
    // Changed behind the page's back: the next poll shows it.
    fs.writeFileSync(path.join(data, 'keepawake'), 'on\n');
    await page.waitForFunction(() => document.getElementById('keepAwake').checked, null, { timeout: 10000 });
  });

  await t.test('a switch stays pending until the node has answered, even past a poll of the old state', async () => {
    assert.equal(await page.isChecked('#publish'), true);
    // The change is held in the browser, so the node still has the old state.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/publish', async (route) => { await held; await route.continue(); });
    t.after(() => release());
    await page.click('#publish');
    await page.waitForFunction(() => document.getElementById('hint').textContent === 'applying\u2026');
    await page.evaluate(() => window.refresh());
    assert.equal(await page.isChecked('#publish'), false);
    assert.equal(await page.textContent('#hint'), 'applying\u2026');
    assert.equal(readState(data, 'published'), 'on\n');
    release();
    await until('published off', () => readState(data, 'published') === 'off\n');
    await page.waitForFunction(() => document.getElementById('hint').textContent === 'Local preview only');
    assert.equal(await page.isChecked('#publish'), false);
    await page.unroute('**/api/publish');
    await page.click('#publish');
    await until('published on', () => readState(data, 'published') === 'on\n');
    await page.waitForFunction(() => document.getElementById('hint').textContent !== 'applying\u2026');
  });

  await t.test('the tray\'s About opens the About dialog once', async () => {
    assert.equal(await page.evaluate(() => document.getElementById('aboutDialog').open), false);
    proc.kill('SIGUSR1');
    // The page's own poll brings the request.
    await page.waitForFunction(() => document.getElementById('aboutDialog').open, null, { timeout: 10000 });
    assert.match(await page.textContent('#aboutLocal'), /^http:\/\/[a-z0-9.]+:\d+\/$/);
    await page.click('#aboutClose');
    await page.evaluate(() => window.refresh());
    await page.evaluate(() => window.refresh());
    assert.equal(await page.evaluate(() => document.getElementById('aboutDialog').open), false);
  });

  await t.test('the visitor limit is checked while typing and saved on Apply', async () => {
    await page.fill('#limitInput', '0');
    assert.equal(await page.textContent('#limitNote'), 'Choose a number from 1 to 200.');
    assert.equal(await page.isDisabled('#limitApply'), true);
    await page.fill('#limitInput', '250');
    assert.equal(await page.isDisabled('#limitApply'), true);
    await page.fill('#limitInput', '32');  // the saved number
    assert.equal(await page.isDisabled('#limitApply'), true);
    await page.fill('#limitInput', '50');
    assert.match(await page.textContent('#limitNote'), /^One internet address can use up to 20\./);
    await page.click('#limitApply');
    await until('visit limit saved', () => readState(data, 'visitlimit') === '50\n');
    await page.waitForFunction(() => document.getElementById('limitApply').disabled);
  });

  await t.test('a chosen folder is applied and the example site written into it', async () => {
    const next = path.join(root, 'next public');
    fs.writeFileSync(path.join(data, 'next-pick'), next);
    await page.click('#changeFolder');
    await until('the folder saved', () => readState(data, 'public_dir') === next + '\n');
    await page.waitForFunction((p) => document.getElementById('folderPath').textContent === p, next);
    // The new folder only has the placeholder: the guide offers the example.
    await page.waitForSelector('#guide:not(.hidden)');
    await page.click('#starter');
    await until('the example site', () => fs.existsSync(path.join(next, 'style.css')));
    await page.waitForSelector('#guide.hidden', { state: 'attached' });
    await page.waitForFunction(() => [...document.querySelectorAll('#files a')].some((a) => a.textContent === '/style.css'));
    // Opening the folder goes to the desktop.
    await page.click('#folderPath');
    await until('the folder opened', () => readState(data, 'opened') === next + '\n');
    // A refused folder shows the node's reason and keeps the old one.
    fs.writeFileSync(path.join(data, 'next-pick'), root);
    await page.click('#changeFolder');
    await page.waitForSelector('#folderProblem:not(.hidden)');
    assert.match(await page.textContent('#folderProblem'), /^Not applied \u2014 refusing to serve/);
    assert.equal(readState(data, 'public_dir'), next + '\n');
  });

  await t.test('file names are shown as text, never as markup', async () => {
    const folder = readState(data, 'public_dir').trim();
    fs.writeFileSync(path.join(folder, '<img src=x onerror=alert(1)>.html'), 'x');
    await page.waitForFunction(() => [...document.querySelectorAll('#files a')].some((a) => a.textContent.startsWith('/<img')));
    assert.equal(await page.evaluate(() => document.querySelectorAll('#files img').length), 0);
  });

  await t.test('a new file in the folder is listed by the next poll', async () => {
    const folder = readState(data, 'public_dir').trim();
    const written = Date.now();
    fs.writeFileSync(path.join(folder, 'fresh.html'), '<p>new</p>');
    // The first state the page asks for after the write (it asks every 3 s
    // on its own) lists the file, and the page shows it.
    const res = await page.waitForResponse((r) => r.url().endsWith('/api/state') && r.request().timing().startTime > written,
      { timeout: 10000 });
    assert.ok((await res.json()).files.some((f) => f.Path === '/fresh.html'), 'the state lists the new file');
    await page.waitForFunction(() => [...document.querySelectorAll('#files a')].some((a) => a.textContent === '/fresh.html'));
  });

  await t.test('a reload without the key is refused', async () => {
    const res = await page.reload();
    assert.equal(res.status(), 401);
    assert.equal((await page.textContent('body')).trim(), 'missing or wrong key');
  });

  await t.test('a page on another origin can neither read nor change anything', async () => {
    const before = ['published', 'keepawake', 'visitlimit', 'public_dir'].map((f) => readState(data, f));
    const evil = await listen((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<!doctype html><form id="f" method="POST" enctype="text/plain" action="${origin}/api/publish">` +
        `<input name='{"on":false,"x":"' value='"}'></form>`);
    });
    t.after(() => evil.close());
    const other = await context.newPage();
    await other.goto(`http://127.0.0.1:${evil.address().port}/`);
    const results = await other.evaluate(async ({ origin, key }) => {
      const out = {};
      try { const r = await fetch(origin + '/api/state'); out.read = 'read ' + r.status; } catch (e) { out.read = 'blocked'; }
      try { const r = await fetch(origin + '/api/state?key=' + key); out.readKeyed = 'read ' + (await r.text()).length; } catch (e) { out.readKeyed = 'blocked'; }
      try {
        await fetch(origin + '/api/publish', { method: 'POST', mode: 'no-cors', body: '{"on":false}' });
        out.post = 'sent';
      } catch (e) { out.post = 'blocked'; }
      try {
        const r = await fetch(origin + '/api/publish', { method: 'POST', headers: { 'X-Ambrelnode-Key': key, 'Content-Type': 'application/json' }, body: '{"on":false}' });
        out.keyedPost = 'answered ' + r.status;
      } catch (e) { out.keyedPost = 'blocked'; }
      return out;
    }, { origin, key });
    // Reading is blocked by the browser; even with the key, a header needs a
    // preflight that the node never grants.
    assert.equal(results.read, 'blocked');
    assert.equal(results.readKeyed, 'blocked');
    assert.equal(results.keyedPost, 'blocked');
    const [resp] = await Promise.all([other.waitForNavigation(), other.evaluate(() => document.getElementById('f').submit())]);
    assert.equal(resp.status(), 401);
    const after = ['published', 'keepawake', 'visitlimit', 'public_dir'].map((f) => readState(data, f));
    assert.deepEqual(after, before);
    await other.close();
  });

  await t.test('a host name of the attacker pointing at 127.0.0.1 gets nothing', async () => {
    const other = await context.newPage();
    for (const p of [`/?key=${key}`, '/app.js', '/api/state']) {
      const res = await other.goto(`http://rebind.example:${port}${p}`);
      assert.equal(res.status(), 403, p);
      assert.equal((await other.textContent('body')).trim(), 'forbidden');
    }
    const write = await other.evaluate(async (key) => {
      const r = await fetch('/api/publish', { method: 'POST', headers: { 'X-Ambrelnode-Key': key }, body: '{"on":false}' });
      return r.status;
    }, key);
    assert.equal(write, 403);
    assert.equal(readState(data, 'published'), 'on\n');
    await other.close();
  });
});

test('a running node serves its settings page', { skip: (!fs.existsSync(binary) && 'no ambrelnode binary') || (!fs.existsSync('/usr/bin/chromium') && 'no chromium') || false, timeout: 120000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `ambrel-settings-node-${process.pid}-`));
  const data = path.join(root, 'settings');
  const pub = path.join(root, 'public');
  // The service and STUN addresses lead nowhere: the node stays local.
  const node = spawn(binary, ['run', '--server', 'http://127.0.0.1:9', '--stun', 'stun:127.0.0.1:9', '--data-dir', data,
    '--public-dir', pub, '--preview-addr', '127.0.0.1:0', '--ui-addr', '127.0.0.1:0', '--portmap=false', '--tray=false'],
  { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, HOME: root, DBUS_SESSION_BUS_ADDRESS: '' } });
  let stderr = '';
  node.stderr.on('data', (b) => { stderr += b; });
  // The node first, then its folders (hooks run in the order they were added).
  t.after(() => node.kill('SIGKILL'));
  t.after(() => new Promise((r) => { if (node.exitCode !== null || node.signalCode) r(); else node.once('exit', r); })
    .then(() => fs.rmSync(root, { recursive: true, force: true })));
  const url = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: node.stdout });
    rl.on('line', (l) => { const m = l.match(/^Settings: +(http:\/\/localhost:\d+\/\?code=[0-9a-f]{32})$/); if (m) resolve(m[1]); });
    node.once('exit', (c) => reject(new Error(`the node exited ${c}: ${stderr}`)));
  });
  // The banner's link carries a one-time code, not the key.
  const key = fs.readFileSync(path.join(data, 'ui_key'), 'utf8').trim();
  assert.equal(key.length, 32);
  assert.ok(!url.includes(key));

  const { chromium } = await import('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), `ambrel-settings-chromium-${process.pid}-`));
  const context = await chromium.launchPersistentContext(profile, { executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
  // The browser first, then its profile (it writes there until it ends).
  t.after(async () => {
    await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
  });
  const page = context.pages()[0] || (await context.newPage());
  const keys = [];
  page.on('request', (r) => { if (r.url().includes('/api/state')) keys.push(r.headers()['x-ambrelnode-key']); });
  await page.goto(url);
  await page.waitForFunction((p) => document.getElementById('folderPath').textContent === p, pub);
  assert.equal(await page.evaluate(() => location.search), '');
  assert.ok(keys.length > 0 && keys.every((k) => k === key), 'the page traded its code for the key');
  const before = await page.isChecked('#publish');
  await page.click('#publish');
  await until('the published file', () => readState(data, 'published') === (before ? 'off\n' : 'on\n'));
  await page.waitForFunction((want) => document.getElementById('publish').checked === want, !before);
});
