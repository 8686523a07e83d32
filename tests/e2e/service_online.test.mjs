// The node going online against the service double, with the real
// executable: registration, the printed ID and address, presence, publishing
// off and on through the publish command, the offline page mirror, stepping
// aside on 4001, and the normal closure on SIGINT.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startServiceDouble } from '../support/service-double/service.mjs';

const binary = process.env.AMBREL_BINARY;
const skip = !binary || !fs.existsSync(binary) ? 'AMBREL_BINARY is not built' : false;

// A node process with its own folders, its output collected as it comes.
class Node {
  constructor(double, dir) {
    this.dir = dir;
    this.data = path.join(dir, 'data');
    this.public = path.join(dir, 'public');
    this.flags = [
      '--server', double.url,
      '--stun', 'stun:127.0.0.1:9', // loopback only; never the default servers
      '--data-dir', this.data,
      '--public-dir', this.public,
      '--preview-addr', '127.0.0.1:0',
      '--ui-addr', 'off',
      '--portmap=false',
      '--tray=false',
    ];
    this.env = { ...process.env, HOME: dir, AMBRELNODE_SERVER: '', AMBRELNODE_STUN: '' };
  }

  start() {
    this.out = '';
    this.err = '';
    this.proc = spawn(binary, ['run', ...this.flags], { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => (this.out += d));
    this.proc.stderr.on('data', (d) => (this.err += d));
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
  }

  command(...args) {
    return spawnSync(binary, [...args, ...this.flags], { env: this.env, encoding: 'utf8', timeout: 30000 });
  }

  async waitFor(pred, what, timeoutMs = 10000) {
    const until = Date.now() + timeoutMs;
    for (;;) {
      if (pred(this)) return;
      if (Date.now() > until) {
        throw new Error(`timed out waiting for ${what}\n--- stdout\n${this.out}\n--- stderr\n${this.err}`);
      }
      await new Promise((r) => setTimeout(r, 25));
    }
  }

  count(text) {
    return this.err.split(text).length - 1;
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGINT');
    const kill = setTimeout(() => this.proc.kill('SIGKILL'), 15000);
    const r = await this.exited;
    clearTimeout(kill);
    return r;
  }
}

async function withNode(t, fn, doubleOptions = {}) {
  const double = await startServiceDouble(doubleOptions);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ambrel-e2e-'));
  const node = new Node(double, dir);
  t.after(async () => {
    if (node.proc) await node.stop();
    await double.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  await fn(node, double);
}

const event = (double, kind, id, since = 0, timeoutMs = 10000) =>
  double.waitEvent((e) => e.kind === kind && (!id || e.id === id), { since, timeoutMs });

test('a fresh node registers, goes online when published, mirrors offline.html and closes normally', { skip, timeout: 120000 }, async (t) => {
  await withNode(t, async (node, double) => {
    node.start();
    await node.waitFor((n) => /Address: {8}\S+/.test(n.out), 'the address line');
    const id = node.out.match(/Node ID: {8}([0-9a-z]{8})\n/)?.[1];
    assert.ok(id, node.out);
    assert.match(node.out, new RegExp(`Address: {8}${double.url.replace(/[.]/g, '\\.')}/${id}/\n`));
    assert.match(node.err, /level=INFO msg=registered id=/);
    assert.equal(fs.readFileSync(path.join(node.data, 'address'), 'utf8'), `${double.url}/${id}/\n`);
    assert.equal(double.events.filter((e) => e.kind === 'bad-signature').length, 0);

    // A new identity starts unpublished; publishing brings presence up.
    const on = node.command('publish', 'on');
    assert.equal(on.status, 0, on.stderr);
    assert.ok(await event(double, 'presence-auth', id));
    await node.waitFor((n) => n.err.includes('msg="connected to server"'), 'connected to server');
    assert.match(node.err, /msg="published: going online"/);

    // offline.html is mirrored, and removed when the file goes.
    const page = '<!doctype html><p>Back soon & thanks</p>\n';
    let mark = double.seq;
    fs.writeFileSync(path.join(node.public, 'offline.html'), page);
    const put = await event(double, 'offline-put', id, mark);
    assert.ok(put, node.err);
    assert.equal(double.offline.get(id).content.toString('utf8'), page);
    await node.waitFor(
      () => fs.existsSync(path.join(node.data, 'offline_hash')) &&
        fs.readFileSync(path.join(node.data, 'offline_hash'), 'utf8').trim().length === 64,
      'offline_hash');
    mark = double.seq;
    fs.unlinkSync(path.join(node.public, 'offline.html'));
    assert.ok(await event(double, 'offline-delete', id, mark), node.err);
    await node.waitFor(() => fs.readFileSync(path.join(node.data, 'offline_hash'), 'utf8') === '\n', 'empty offline_hash');
    assert.equal(double.offline.has(id), false);

    // Unpublished: offline within about 2 seconds; published again: back.
    mark = double.seq;
    let t0 = Date.now();
    assert.equal(node.command('publish', 'off').status, 0);
    const closed = await event(double, 'presence-close', id, mark);
    assert.ok(closed);
    assert.ok(Date.now() - t0 < 4000, `went offline after ${Date.now() - t0} ms`);
    assert.equal(closed.code, 1000);
    assert.match(node.err, /msg="unpublished: going offline \(local preview keeps working\)"/);
    mark = double.seq;
    t0 = Date.now();
    assert.equal(node.command('publish', 'on').status, 0);
    assert.ok(await event(double, 'presence-auth', id, mark));
    assert.ok(Date.now() - t0 < 4000, `back online after ${Date.now() - t0} ms`);

    // SIGINT: a normal closure with "shutting down".
    mark = double.seq;
    const exited = await node.stop();
    assert.equal(exited.code, 0, node.err);
    const bye = await event(double, 'presence-close', id, mark, 1000);
    assert.ok(bye, 'no close recorded');
    assert.equal(bye.code, 1000);
    assert.equal(bye.reason, 'shutting down');
    assert.equal(double.events.filter((e) => e.kind === 'bad-signature').length, 0);

    // No signature or key in the log.
    const keyFile = JSON.parse(fs.readFileSync(path.join(node.data, 'identity.json'), 'utf8'));
    assert.ok(!node.err.includes(keyFile.private_key));
    for (const e of double.events.filter((e) => e.kind === 'presence-auth')) assert.ok(!node.err.includes(e.signature));
  });
});

test('a node told that another copy runs steps aside and writes displaced', { skip, timeout: 120000 }, async (t) => {
  await withNode(t, async (node, double) => {
    node.start();
    await node.waitFor((n) => /Node ID: {8}\S+/.test(n.out), 'the node ID');
    const id = node.out.match(/Node ID: {8}([0-9a-z]{8})/)[1];
    assert.equal(node.command('publish', 'on').status, 0);
    assert.ok(await event(double, 'presence-auth', id));

    double.conns.get(id).ws.close(4001, 'another copy of this node is connected');
    await node.waitFor((n) => n.err.includes('another copy of this node is running on another computer; staying offline here'),
      'the step-aside warning');
    assert.match(node.err, /another copy of this node is already running on another computer; this one stays offline/);
    const marker = fs.readFileSync(path.join(node.data, 'displaced'), 'utf8');
    assert.match(marker, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n$/);

    // It stays offline: no new connection over several supervisor rounds.
    const mark = double.seq;
    await new Promise((r) => setTimeout(r, 5000));
    assert.equal(double.events.filter((e) => e.seq > mark && e.kind === 'presence-open').length, 0);
    assert.equal(node.count('staying offline here'), 1);
    const st = await node.stop();
    assert.equal(st.code, 0);
  });
});

test('the address comes from the service when it names one', { skip, timeout: 60000 }, async (t) => {
  await withNode(t, async (node, double) => {
    double.config.address = 'https://{id}.example.test/';
    node.start();
    await node.waitFor((n) => /Address: {8}\S+/.test(n.out), 'the address line');
    const id = node.out.match(/Node ID: {8}([0-9a-z]{8})/)[1];
    assert.match(node.out, new RegExp(`Address: {8}https://${id}\\.example\\.test/\n`));
    assert.equal(fs.readFileSync(path.join(node.data, 'address'), 'utf8'), `https://${id}.example.test/\n`);
  });
});

test('a node whose service is unreachable keeps retrying and still stops at once', { skip, timeout: 60000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ambrel-e2e-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const node = new Node({ url: 'http://127.0.0.1:9' }, dir);
  node.start();
  await node.waitFor((n) => n.err.includes('registration failed, will retry'), 'a retry');
  assert.match(node.err, /retry_in=1s/);
  assert.doesNotMatch(node.out, /Node ID:/);
  const t0 = Date.now();
  const st = await node.stop();
  assert.equal(st.code, 0, node.err);
  assert.ok(Date.now() - t0 < 5000);
});
