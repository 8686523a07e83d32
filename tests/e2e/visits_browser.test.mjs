// Visits end to end: the real executable, the service double and headless
// Chromium as the visitor, all inside a network namespace of the test's own.
// The browser opens the node's address, the visitor client makes the offer
// through the service, and the site's files arrive over WebRTC fetch channels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { Namespace, canUseNamespaces, launchChromium } from '../support/rtc_harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.env.AMBREL_BINARY;
const why =
  (!binary || !fs.existsSync(binary) ? 'AMBREL_BINARY is not built' : '') ||
  canUseNamespaces() ||
  (!fs.existsSync('/usr/bin/chromium') ? 'chromium is not installed' : '');

function pattern(n, seed) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 131 + seed * 7) & 0xff;
  return b;
}
const sha = (b) => createHash('sha256').update(b).digest('hex');

async function until(pred, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The service double, the node and the browser, inside one namespace.
class World {
  constructor() {
    this.ns = new Namespace();
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ambrel-visits-'));
    this.data = path.join(this.dir, 'data');
    this.site = path.join(this.dir, 'site');
    this.procs = [];
  }

  async startService() {
    const p = spawn(...this.inNs(['node', path.join(here, '../support/service-double/server.mjs'), '--port', '0', '--exit-with-stdin']), {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.procs.push(p);
    const line = await new Promise((resolve, reject) => {
      readline.createInterface({ input: p.stdout }).once('line', resolve);
      p.once('exit', () => reject(new Error('service double exited')));
    });
    this.service = JSON.parse(line).url;
  }

  inNs(argv) {
    const full = this.ns.exec(argv);
    return [full[0], full.slice(1)];
  }

  flags() {
    return ['--server', this.service, '--stun', 'stun:127.0.0.1:9', '--data-dir', this.data, '--public-dir', this.site,
      '--preview-addr', '127.0.0.1:0', '--ui-addr', 'off', '--portmap=false', '--tray=false'];
  }

  command(...args) {
    const [cmd, rest] = this.inNs([binary, ...args, ...this.flags()]);
    return spawnSync(cmd, rest, { env: { ...process.env, HOME: this.dir }, encoding: 'utf8', timeout: 30000 });
  }

  async startNode() {
    fs.mkdirSync(this.data, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(this.data, 'published'), 'on\n');
    const p = spawn(...this.inNs([binary, 'run', ...this.flags()]), {
      env: { ...process.env, HOME: this.dir, DBUS_SESSION_BUS_ADDRESS: '' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.node = p;
    this.procs.push(p);
    this.out = '';
    this.err = '';
    p.stdout.on('data', (d) => (this.out += d));
    p.stderr.on('data', (d) => (this.err += d));
    this.exited = new Promise((resolve) => p.on('exit', (code, signal) => resolve({ code, signal })));
    await until(() => /^Address: +(\S+)/m.exec(this.out), 'the node to print its address', 20000);
    await until(() => this.err.includes('connected to server'), 'presence', 20000);
    this.address = /^Address: +(\S+)/m.exec(this.out)[1];
  }

  async stopNode() {
    this.node.kill('SIGINT');
    const t = setTimeout(() => this.node.kill('SIGKILL'), 15000);
    const r = await this.exited;
    clearTimeout(t);
    return r;
  }

  async close() {
    if (this.browser) await this.browser.close();
    for (const p of this.procs) if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
    this.ns.remove();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Page code: a visit of our own with chosen channel labels, for the protocol rules.
const RAW_VISIT = `
window.rawVisit = async (nodeId, labels) => {
  const pc = new RTCPeerConnection();
  const dcs = labels.map((l) => { const dc = pc.createDataChannel(l); dc.binaryType = 'arraybuffer'; return dc; });
  const state = dcs.map(() => ({ opened: false, closed: false, messages: [] }));
  dcs.forEach((dc, i) => {
    dc.onopen = () => (state[i].opened = true);
    dc.onclose = () => (state[i].closed = true);
    dc.onmessage = (e) => state[i].messages.push(typeof e.data === 'string' ? e.data : { binary: e.data.byteLength });
  });
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((r) => { const t = setTimeout(r, 3000); pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') { clearTimeout(t); r(); } }; });
  const res = await fetch('/v1/visit/' + nodeId, { method: 'POST', body: JSON.stringify({ sdp: pc.localDescription.sdp }) });
  const reply = await res.json();
  if (reply.type === 'visit-answer') await pc.setRemoteDescription({ type: 'answer', sdp: reply.sdp });
  return (window.raw = { pc, dcs, state, reply });
};
window.rawWait = async (pred, ms = 15000) => {
  const end = Date.now() + ms;
  while (!pred()) { if (Date.now() > end) return false; await new Promise((r) => setTimeout(r, 25)); }
  return true;
};
`;

test('a browser visits the node and the site arrives over WebRTC', { skip: why || false, timeout: 300000 }, async (t) => {
  const w = new World();
  t.after(() => w.close());

  // The site: pages linking to each other, a style sheet, an image, files of
  // the sizes that matter for chunking, a hidden file and a sub-folder.
  fs.mkdirSync(path.join(w.site, 'docs'), { recursive: true });
  fs.writeFileSync(path.join(w.site, 'index.html'),
    '<!doctype html><html><head><title>Home page</title><link rel="stylesheet" href="style.css"></head>' +
    '<body><h1 id="h">Hello from the node</h1><img id="img" src="dot.png"><a id="next" href="docs/about.html">About</a></body></html>');
  fs.writeFileSync(path.join(w.site, 'style.css'), 'h1 { color: rgb(1, 2, 3); }');
  fs.writeFileSync(path.join(w.site, 'dot.png'), Buffer.from(
    'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFElEQVR4nGP4z8DwnwEJMDJgCAAAigQE/0XoagAAAABJRU5ErkJggg==', 'base64'));
  fs.writeFileSync(path.join(w.site, 'docs', 'about.html'),
    '<!doctype html><html><head><title>About page</title></head><body><p id="p">About us</p><a href="../index.html">Home</a></body></html>');
  const files = {
    '/empty.bin': Buffer.alloc(0),
    '/one.bin': pattern(1, 1),
    '/chunk.bin': pattern(16384, 2),
    '/forty.bin': pattern(40000, 3),
    '/big.bin': pattern(5 * 1024 * 1024 + 123, 4),
    '/docs/deep.bin': pattern(70000, 5),
  };
  for (const [p, b] of Object.entries(files)) fs.writeFileSync(path.join(w.site, p), b);
  fs.writeFileSync(path.join(w.site, '.env'), 'SECRET=1\n');

  await w.startService();
  await w.startNode();
  const nodeId = w.address.replace(/\/$/, '').split('/').pop();
  w.browser = await launchChromium(w.ns);
  const page = w.browser.page;

  await t.test('the page, its style, image and a linked page load in the browser', async () => {
    await page.goto(w.address);
    await page.waitForFunction(() => document.documentElement.dataset.state === 'loaded' || document.documentElement.dataset.state === 'failed', null, { timeout: 60000 });
    const frame = page.frames().find((f) => f !== page.mainFrame());
    assert.ok(frame, 'the site frame exists');
    assert.equal(await frame.textContent('#h'), 'Hello from the node');
    assert.equal(await frame.evaluate(() => getComputedStyle(document.getElementById('h')).color), 'rgb(1, 2, 3)');
    await frame.waitForFunction(() => document.getElementById('img').complete, null, { timeout: 15000 });
    assert.equal(await frame.evaluate(() => document.getElementById('img').naturalWidth), 2);
    await frame.click('#next');
    await page.waitForFunction(() => document.title === 'About page', null, { timeout: 15000 });
    const about = page.frames().find((f) => f !== page.mainFrame());
    assert.equal(await about.textContent('#p'), 'About us');
  });

  await t.test('files arrive byte-exact in 16 KiB chunks', async () => {
    for (const [p, want] of Object.entries(files)) {
      const got = await page.evaluate(async (p) => {
        const r = await window.ambrelVisit.get(p);
        return { status: r.status, body: Array.from(r.body.length > 100000 ? [] : r.body), len: r.body.length,
          digest: Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', r.body))).map((x) => x.toString(16).padStart(2, '0')).join(''),
          head: r.head, chunks: r.chunkSizes };
      }, p);
      assert.equal(got.status, 200, p);
      assert.equal(got.len, want.length, p);
      assert.equal(got.digest, sha(want), p);
      assert.equal(got.head.size, want.length, p);
      assert.equal(got.head.path, p);
      assert.ok(got.chunks.every((c) => c >= 1 && c <= 16384), p);
      if (p === '/forty.bin') assert.deepEqual(got.chunks, [16384, 16384, 7232]);
      if (p === '/empty.bin') assert.deepEqual(got.chunks, []);
    }
  });

  await t.test('"/" is the homepage with the path echoed; hidden and escaping paths are not found', async () => {
    const r = await page.evaluate(async () => {
      const out = {};
      const home = await window.ambrelVisit.get('/');
      out.home = { path: home.head.path, type: home.contentType, text: new TextDecoder().decode(home.body) };
      for (const p of ['/.env', '/../data/identity.json', '/docs/../../x', '/nothing.html']) {
        const x = await window.ambrelVisit.get(p);
        out[p] = { status: x.status, error: x.error };
      }
      out.after = (await window.ambrelVisit.get('/one.bin')).status;
      return out;
    });
    assert.equal(r.home.path, '/');
    assert.match(r.home.type, /^text\/html/);
    assert.match(r.home.text, /Hello from the node/);
    for (const p of ['/.env', '/../data/identity.json', '/docs/../../x', '/nothing.html']) {
      assert.deepEqual(r[p], { status: 404, error: { v: 1, type: 'error', status: 404 } }, p);
    }
    assert.equal(r.after, 200, 'the channels stay usable after a 404');
  });

  await t.test('protocol rules: channel labels, the channel cap, bad requests and floods', async () => {
    await page.evaluate(RAW_VISIT);
    const labels = ['ambrel-fetch-v1', 'files', 'ambrel-other-v2', 'ambrel-fetch-v1', 'ambrel-fetch-v1',
      'ambrel-fetch-v1', 'ambrel-fetch-v1', 'ambrel-fetch-v1', 'ambrel-fetch-v1'];
    const r = await page.evaluate(async ({ nodeId, labels }) => {
      const v = await window.rawVisit(nodeId, labels);
      await window.rawWait(() => v.state.every((s) => s.opened || s.closed), 20000);
      // "files" is served as a fetch channel.
      v.dcs[1].send(JSON.stringify({ v: 1, type: 'get', path: '/one.bin' }));
      await window.rawWait(() => v.state[1].messages.length >= 3);
      // A binary request closes its channel; so does a wrong version.
      v.dcs[3].send(new Uint8Array([1, 2, 3]));
      v.dcs[4].send(JSON.stringify({ v: 2, type: 'get', path: '/' }));
      v.dcs[5].send(JSON.stringify({ v: 1, type: 'put', path: '/' }));
      // Three requests at once while a large file is sent: the third floods.
      for (let i = 0; i < 3; i++) v.dcs[6].send(JSON.stringify({ v: 1, type: 'get', path: '/big.bin' }));
      await window.rawWait(() => v.state[2].closed && v.state[3].closed && v.state[4].closed && v.state[5].closed && v.state[6].closed && v.state[8].closed, 20000);
      return { reply: v.reply.type, state: v.state.map((s) => ({ closed: s.closed, first: s.messages[0] })) };
    }, { nodeId, labels });
    assert.equal(r.reply, 'visit-answer');
    assert.equal(JSON.parse(r.state[1].first).type, 'head', '"files" is a fetch channel');
    assert.equal(r.state[0].closed, false, 'a fetch channel stays open');
    assert.equal(r.state[2].closed, true, 'an unknown ambrel- label is closed');
    assert.equal(r.state[3].closed, true, 'a binary request closes the channel');
    assert.equal(r.state[4].closed, true, 'a wrong version closes the channel');
    assert.equal(r.state[5].closed, true, 'a wrong type closes the channel');
    assert.equal(r.state[6].closed, true, 'the third request floods the channel');
    assert.equal(r.state[7].closed, false, 'the eighth channel is served');
    assert.equal(r.state[8].closed, true, 'the ninth channel is closed');
    assert.match(w.err, /fetch channel flooded, closing/);
  });

  await t.test('a visitor over the limit is told the node is busy', async () => {
    fs.writeFileSync(path.join(w.data, 'visitlimit'), '1\n');
    // The limit is read at start: restart the node with it.
    await w.stopNode();
    await w.startNode();
    await page.evaluate(RAW_VISIT);
    const r = await page.evaluate(async (nodeId) => {
      const a = await window.rawVisit(nodeId, ['ambrel-fetch-v1']);
      await window.rawWait(() => a.state[0].opened, 20000);
      const b = await window.rawVisit(nodeId, ['ambrel-fetch-v1']);
      return [a.reply.type, b.reply.type];
    }, nodeId);
    assert.deepEqual(r, ['visit-answer', 'visit-busy']);
    assert.match(w.err, /visit refused, at capacity/);
  });

  await t.test('shutdown ends visits and the request log records them', async () => {
    const r = await w.stopNode();
    assert.equal(r.code, 0, w.err);
    assert.match(w.err, /msg="visit ended"[^\n]*outcome="node shutting down"/);
    const log = fs.readFileSync(path.join(w.data, 'requests.log'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.ok(log.length >= 3, `request log has ${log.length} entries`);
    const browsing = log.find((e) => (e.paths || []).includes('/chunk.bin'));
    assert.ok(browsing, 'the browsing visit is logged');
    assert.equal(browsing.outcome, 'node shutting down');
    assert.equal(browsing.ip, '198.18.0.1');
    assert.ok(browsing.bytes > 5 * 1024 * 1024);
    assert.ok(log.every((e) => /^[0-9a-f]{16}$/.test(e.visit)));
    const out = w.command('log', '-n', '2');
    assert.equal(out.status, 0, out.stderr);
    assert.equal(out.stdout.trim().split('\n').length, 2);
  });
});
