// The settings page's address as it leaves a running node, with the real
// executable: what `ambrelnode ui`, the banner and a browser started by the
// node carry is a one-time code, never the settings key; every process's
// command line is read to prove it, while a stand-in browser (an xdg-open on
// PATH that records its arguments and fetches the page with curl) is still
// running. Also: the release watcher starts only once the node has its ID.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { startServiceDouble } from '../support/service-double/service.mjs';

const binary = process.env.AMBREL_BINARY || '';
const skip = (!fs.existsSync(binary) && 'no ambrelnode binary') || (!fs.existsSync('/usr/bin/curl') && 'no curl') || false;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, pred, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Every readable process command line, as text with spaces for NULs.
function allCommandLines() {
  const out = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      out.push({ pid, cmd: fs.readFileSync(`/proc/${pid}/cmdline`).toString('utf8').replace(/\0/g, ' ') });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// A node process with its folders; its output collected as it comes.
function startNode(t, root, flags, env = {}) {
  const proc = spawn(binary, ['run', ...flags], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, HOME: root, DBUS_SESSION_BUS_ADDRESS: '', DISPLAY: '', WAYLAND_DISPLAY: '', ...env },
  });
  const node = { proc, out: '', err: '' };
  proc.stdout.on('data', (d) => { node.out += d; });
  proc.stderr.on('data', (d) => { node.err += d; });
  node.exited = new Promise((r) => proc.once('exit', r));
  t.after(async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGINT');
    const kill = setTimeout(() => proc.kill('SIGKILL'), 15000);
    await node.exited;
    clearTimeout(kill);
  });
  return node;
}

// One request to a loopback URL, sent to 127.0.0.1 with the URL's own Host
// (so "localhost" never resolves elsewhere).
function httpText(url, opts = {}) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: u.port, path: u.pathname + u.search, method: opts.method || 'GET',
      headers: { Host: u.host, ...(opts.headers || {}) },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(opts.body);
  });
}

test('ambrelnode ui, the banner and the browser the node starts carry one-time codes, never the key', { skip, timeout: 120000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `ambrel-links-${process.pid}-`));
  const data = path.join(root, 'settings');
  const pub = path.join(root, 'public');

  // The stand-in browser: records its arguments, fetches the page it was
  // given, then stays up like a browser does until the test ends it.
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin);
  const record = path.join(root, 'opened');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/bash
echo "$$" > "${record}.pid"
printf '%s\\n' "$@" >> "${record}.args"
/usr/bin/curl -s -o "${record}.page" -w '%{http_code}' "$1" > "${record}.status.tmp"
mv "${record}.status.tmp" "${record}.status"
exec sleep 60
`, { mode: 0o755 });
  t.after(() => {
    try { process.kill(Number(fs.readFileSync(`${record}.pid`, 'utf8')), 'SIGKILL'); } catch { /* not started or gone */ }
  });
  const env = { PATH: `${bin}:${process.env.PATH}` };

  const port = await freePort();
  const flags = ['--server', 'http://127.0.0.1:9', '--stun', 'stun:127.0.0.1:9', '--data-dir', data, '--public-dir', pub,
    '--preview-addr', '127.0.0.1:0', '--ui-addr', `127.0.0.1:${port}`, '--portmap=false', '--tray=false'];
  const node = startNode(t, root, flags, env);
  // The node first, then its folders (hooks run in the order they were added).
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  await until('the banner', () => /^Settings: +\S+$/m.test(node.out) || node.proc.exitCode !== null);
  const key = fs.readFileSync(path.join(data, 'ui_key'), 'utf8').trim();
  assert.equal(key.length, 32);
  const banner = node.out.match(/^Settings: +(\S+)$/m)[1];
  assert.match(banner, new RegExp(`^http://localhost:${port}/\\?code=[0-9a-f]{32}$`));

  const ui = spawnSync(binary, ['ui', ...flags], { env: { ...process.env, HOME: root, ...env }, encoding: 'utf8', timeout: 30000 });
  assert.equal(ui.status, 0, ui.stderr);
  const printed = ui.stdout.match(/^Settings page: +(\S+)$/m)?.[1];
  assert.match(printed ?? '', new RegExp(`^http://localhost:${port}/\\?code=[0-9a-f]{32}$`), ui.stdout);
  assert.match(ui.stdout, /works once, within a minute/);

  // The node was asked to show its page; without a window it started the
  // browser, which fetched the page with its code while it runs.
  await until('the browser fetched the page', () => fs.existsSync(`${record}.status`));
  const args = fs.readFileSync(`${record}.args`, 'utf8').trim().split('\n');
  assert.equal(args.length, 1, args.join(' | '));
  assert.match(args[0], new RegExp(`^http://localhost:${port}/\\?code=[0-9a-f]{32}$`));
  assert.equal(fs.readFileSync(`${record}.status`, 'utf8'), '200');
  assert.match(fs.readFileSync(`${record}.page`, 'utf8'), /<script src="\/app\.js">/);
  assert.match(node.err, /no WebKitGTK window; opening the browser instead/);

  // While that browser runs: no process shows the key on its command line.
  const browserPid = fs.readFileSync(`${record}.pid`, 'utf8').trim();
  const lines = allCommandLines();
  assert.ok(lines.some((l) => l.pid === browserPid && l.cmd.startsWith('sleep')), 'the stand-in browser is running');
  const withKey = lines.filter((l) => l.cmd.includes(key));
  assert.deepEqual(withKey, []);
  for (const text of [node.out, node.err, ui.stdout, ui.stderr]) assert.ok(!text.includes(key));

  // The links: each opens the page and is traded once for the key.
  const origin = `http://localhost:${port}`;
  const redeem = (code) => httpText(`${origin}/api/code/redeem`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', Origin: origin }, body: JSON.stringify({ code }),
  });
  for (const [what, link] of [['printed by ui', printed], ['the banner', banner]]) {
    const code = new URL(link).searchParams.get('code');
    const page = await httpText(link);
    assert.equal(page.status, 200, what);
    const first = await redeem(code);
    assert.equal(first.status, 200, what);
    assert.equal(JSON.parse(first.text).key, key, what);
    const again = await redeem(code);
    assert.equal(again.status, 401, what);
    assert.equal((await httpText(link)).status, 401, `${what}: the used link no longer opens the page`);
  }
  // The browser's code too, once.
  const browserCode = new URL(args[0]).searchParams.get('code');
  assert.equal((await redeem(browserCode)).status, 200);
  assert.equal((await redeem(browserCode)).status, 401);

  // An older link with the key still opens the page.
  assert.equal((await httpText(`${origin}/?key=${key}`)).status, 200);
});

test('ambrelnode ui without a running node names no address and opens nothing', { skip, timeout: 60000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `ambrel-links-off-${process.pid}-`));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const data = path.join(root, 'settings');
  fs.mkdirSync(data, { mode: 0o700 });
  const key = '0123456789abcdef0123456789abcdef';
  fs.writeFileSync(path.join(data, 'ui_key'), key + '\n', { mode: 0o600 });
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$@" >> "${root}/opened"\n`, { mode: 0o755 });
  const port = await freePort();
  const ui = spawnSync(binary, ['ui', '--data-dir', data, '--public-dir', path.join(root, 'public'), '--ui-addr', `127.0.0.1:${port}`],
    { env: { ...process.env, HOME: root, PATH: `${bin}:${process.env.PATH}` }, encoding: 'utf8', timeout: 30000 });
  assert.equal(ui.status, 1);
  assert.equal(ui.stdout, '');
  assert.match(ui.stderr, /^ambrelnode: Ambrel Node isn't running; start it with `ambrelnode run`/);
  assert.ok(!ui.stderr.includes(key));
  assert.equal(fs.existsSync(path.join(root, 'opened')), false);
});

test('the release watcher starts only once the node has its ID', { skip, timeout: 120000 }, async (t) => {
  const double = await startServiceDouble();
  t.after(() => double.close());
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `ambrel-release-${process.pid}-`));
  const data = path.join(root, 'settings');
  // Registration fails twice (then backs off and succeeds).
  double.faults.register.push({ status: 503 }, { status: 503 });
  const node = startNode(t, root, ['--server', double.url, '--stun', 'stun:127.0.0.1:9', '--data-dir', data,
    '--public-dir', path.join(root, 'public'), '--preview-addr', '127.0.0.1:0', '--ui-addr', '127.0.0.1:0',
    '--portmap=false', '--tray=false'], { AMBRELNODE_SERVER: '', AMBRELNODE_STUN: '' });
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  await until('the banner', () => /^Settings: +\S+$/m.test(node.out) || node.proc.exitCode !== null);
  const origin = new URL(node.out.match(/^Settings: +(\S+)$/m)[1]).origin;
  const key = fs.readFileSync(path.join(data, 'ui_key'), 'utf8').trim();
  const state = async () => JSON.parse((await httpText(`${origin}/api/state`, { headers: { 'X-Ambrelnode-Key': key } })).text);

  // The second refused registration comes after the first one's back-off: a
  // release check started with the node would have been made by then.
  await until('two refused registrations', () => double.events.filter((e) => e.kind === 'register-fault').length === 2);
  let s = await state();
  assert.equal(s.id, '');
  assert.equal(s.update.latest, undefined, JSON.stringify(s.update));
  assert.equal(double.events.filter((e) => e.kind === 'release').length, 0);

  // Registered: then the release is checked and the page shows it.
  const registered = await double.waitEvent((e) => e.kind === 'register', { timeoutMs: 30000 });
  assert.ok(registered, node.err);
  const release = await double.waitEvent((e) => e.kind === 'release', { timeoutMs: 20000 });
  assert.ok(release);
  assert.ok(release.seq > registered.seq);
  s = await until('the release on the page', async () => { const v = await state(); return v.update.latest ? v : null; });
  assert.equal(s.update.latest, 'v1.14');
});
