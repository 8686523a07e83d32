// The visitor's chat, measured: the real node, the service double and
// headless Chromium driving the visitor client's chat, which speaks the
// node's message channel.
//   AMBREL_BINARY=<build>/src/app/ambrelnode node bench/chat_browser_bench.mjs [where]
// where: "local" (default: everything in one network namespace, the world of
// tests/e2e/visits_browser.test.mjs) or "wan" (the browser in a namespace of
// its own across a veth pair, build/bench/path_emulator holding packets on
// their way in at each end: 20 ms each way, jitter ±2 ms, 0.1 % loss,
// 200 Mbit/s; needs AMBREL_PATH_EMULATOR or the emulator beside the binary's
// build tree, and iptables-legacy).
// Prints, in one run:
//  - a 10 MiB attachment from Chromium to the node over the message channel
//    (from the "msg" frame to "stored": the bytes, the kind check and the
//    store), beside the same 10 MiB from Chromium to Chromium with the same
//    flow control (local: two peers in one page; wan: a second browser on
//    the node's side, so the bytes cross the same path), and the node
//    sending 10 MiB to the same browser over a fetch channel;
//  - a message with five 10 MiB attachments: the whole exchange, and the
//    time from the browser's last byte leaving its send queue to "stored"
//    (what the node takes to finish the last file and store the message,
//    plus the last packets' flight).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { PAGE_HELPERS, PAIR_HELPERS, launchChromium, pattern } from '../tests/support/rtc_harness.mjs';
import { World, memoryOf, until, whyNoWorld } from '../tests/support/visits_world.mjs';

const MiB = 1024 * 1024;
const FILE = 10 * MiB;
const RUNS = 3; // a conversation takes 50 MiB of files an hour: three runs of 10 MiB fit
const where = process.argv[2] || 'local';
const WAN = { delay: 20, jitter: 2, loss: 0.1, rate: 200 };
const emulatorPath = process.env.AMBREL_PATH_EMULATOR ||
  path.join(path.dirname(process.env.AMBREL_BINARY || ''), '..', '..', 'bench', 'path_emulator');

const why = whyNoWorld() || (!['local', 'wan'].includes(where) ? `unknown place ${where}` : '') ||
  (where === 'wan' && !fs.existsSync(emulatorPath) ? `no path emulator at ${emulatorPath}` : '') ||
  (where === 'wan' && spawnSync('iptables-legacy', ['--version']).status !== 0 ? 'iptables-legacy is not installed' : '');
if (why) {
  console.error(`cannot run: ${why}`);
  process.exit(2);
}

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const fmt = (a, bytes) =>
  `median ${median(a).toFixed(0)} ms, ${(bytes / median(a) / 1000).toFixed(1)} MB/s (runs: ${a.map((x) => x.toFixed(0)).join(', ')})`;
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const run = (cmd, args) => {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr || r.error}`);
  return r.stdout;
};

// Two namespaces joined by a veth pair, with the emulator on both ends.
class Path {
  constructor() {
    const tag = `ambrel-path-${process.pid}-chat`;
    const ns = (name) => ({ name, exec: (argv) => ['ip', 'netns', 'exec', name, ...argv], remove() {} });
    this.a = ns(`${tag}-a`);
    this.b = ns(`${tag}-b`);
    this.addrA = '198.18.1.1';
    run('ip', ['netns', 'add', this.a.name]);
    run('ip', ['netns', 'add', this.b.name]);
    this.emulators = [];
    for (const x of [this.a, this.b]) run('ip', ['-n', x.name, 'link', 'set', 'lo', 'up']);
    run('ip', ['-n', this.a.name, 'link', 'add', 'pa', 'mtu', '1500', 'type', 'veth', 'peer', 'name', 'pb', 'netns', this.b.name, 'mtu', '1500']);
    for (const [x, dev, addr, q] of [[this.a, 'pa', '198.18.1.1', 11], [this.b, 'pb', '198.18.1.2', 12]]) {
      run('ip', ['-n', x.name, 'addr', 'add', `${addr}/24`, 'dev', dev]);
      run('ip', ['-n', x.name, 'link', 'set', dev, 'up']);
      run('ip', ['-n', x.name, 'route', 'add', 'default', 'dev', dev]);
      run('ip', ['netns', 'exec', x.name, 'iptables-legacy', '-t', 'mangle', '-A', 'PREROUTING', '-i', dev, '-j', 'NFQUEUE',
        '--queue-num', String(q), '--queue-bypass']);
      const p = spawn('ip', ['netns', 'exec', x.name, emulatorPath, '--queue', String(q), '--seed', String(q),
        '--delay-ms', String(WAN.delay), '--jitter-ms', String(WAN.jitter), '--loss-percent', String(WAN.loss),
        '--rate-mbit', String(WAN.rate)], { stdio: ['ignore', 'pipe', 'inherit'] });
      p.out = '';
      p.stdout.on('data', (d) => (p.out += d));
      this.emulators.push(p);
    }
  }
  ready() {
    return until(() => this.emulators.every((p) => p.out.includes('emulator ready')), 'the path emulators', 5000);
  }
  remove() {
    for (const p of this.emulators) if (p.exitCode === null) p.kill('SIGKILL');
    spawnSync('ip', ['netns', 'del', this.a.name]);
    spawnSync('ip', ['netns', 'del', this.b.name]);
  }
}

// In the page: the chat client of the visitor client, opened on the visit.
const CHAT_HELPERS = `
window.bench = {
  async open(name, email) {
    const { ChatClient } = await import('./~chat.js');
    const c = new ChatClient(window.ambrelVisit.pc, document.documentElement.dataset.node);
    c.token = '';
    const welcome = await c.open();
    if (welcome.need_form) await c.form(name, email);
    window.bench.client = c;
    return welcome.owner;
  },
  // A PDF-looking file of n bytes (the node checks the first bytes).
  file(name, n, seed) {
    const b = rtc.pattern(n, seed);
    b.set(new TextEncoder().encode('%PDF-1.7\\n'));
    return new File([b], name, { type: 'application/pdf' });
  },
  // Sends one message; returns the whole time and the time from the last
  // byte leaving the browser's send queue to "stored".
  async send(files) {
    const c = window.bench.client;
    let drained = 0;
    const t0 = performance.now();
    const stored = c.send('bench', files, (sent, total) => {
      if (sent !== total) return;
      const poll = () => {
        if (c.dc.bufferedAmount === 0) drained = performance.now();
        else setTimeout(poll, 1);
      };
      poll();
    });
    await stored;
    const t1 = performance.now();
    return { ms: t1 - t0, afterDrain: t1 - (drained || t1) };
  },
};
`;

// 10 MiB from the browser of `from` to the browser of `to` over one channel
// with the node's flow control; ms until the last byte arrived.
async function pairAcross(from, to) {
  const offer = await to.evaluate(async () => {
    const pc = new RTCPeerConnection();
    const dc = pc.createDataChannel('bench');
    dc.binaryType = 'arraybuffer';
    window.pair = { pc, dc, opened: new Promise((r) => (dc.onopen = r)) };
    await pc.setLocalDescription(await pc.createOffer());
    await rtc.waitIce(pc);
    return pc.localDescription.sdp;
  });
  const answer = await from.evaluate(async (sdp) => {
    const pc = new RTCPeerConnection();
    window.pair = { pc, channel: new Promise((r) => (pc.ondatachannel = (e) => r(e.channel))) };
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    await rtc.waitIce(pc);
    return pc.localDescription.sdp;
  }, offer);
  await to.evaluate(async (sdp) => {
    await window.pair.pc.setRemoteDescription({ type: 'answer', sdp });
    await window.pair.opened;
  }, answer);
  await from.evaluate(async () => { await window.pair.channel; });
  const receiving = to.evaluate((total) => rtc.receive(window.pair.dc, total, performance.now()), FILE);
  const t0 = Date.now();
  await from.evaluate(async (total) => rtc.stream(await window.pair.channel, total), FILE);
  await receiving;
  const ms = Date.now() - t0;
  await to.evaluate(() => window.pair.pc.close());
  await from.evaluate(() => window.pair.pc.close());
  return ms;
}

const net = where === 'wan' ? new Path() : null;
const w = net ? new World({ ns: net.a, host: net.addrA }) : new World();
const browsers = [];
try {
  if (net) await net.ready();
  fs.mkdirSync(w.site, { recursive: true });
  fs.writeFileSync(path.join(w.site, 'index.html'), '<!doctype html><title>bench</title><p>bench</p>');
  fs.writeFileSync(path.join(w.site, 'ten.bin'), pattern(FILE, 5));
  await w.startService();
  await w.startStun();
  await w.startNode();
  // Across the path the page is no secure context without this (the
  // visitor client's service worker needs one).
  const secure = [`--unsafely-treat-insecure-origin-as-secure=${w.service}`];
  const visitor = await launchChromium(net ? net.b : w.ns, secure);
  browsers.push(visitor);
  const page = visitor.page;
  let peer = null;
  if (net) {
    const other = await launchChromium(net.a, secure);
    browsers.push(other);
    peer = other.page;
    await peer.goto(w.service + '/');
    await peer.evaluate(PAGE_HELPERS);
    await peer.evaluate(PAIR_HELPERS);
  }
  const prepare = async () => {
    await w.visit(page);
    if ((await page.evaluate(() => document.documentElement.dataset.state)) !== 'loaded') throw new Error('the visit failed');
    await page.evaluate(PAGE_HELPERS);
    await page.evaluate(PAIR_HELPERS);
    await page.evaluate(CHAT_HELPERS);
  };
  await prepare();
  console.log(`chat benchmark (${where}${net ? `: ${WAN.delay} ms each way, ±${WAN.jitter} ms, ${WAN.loss} % loss, ${WAN.rate} Mbit/s` : ''}); load ${load()}`);
  const owner = await page.evaluate(() => window.bench.open('Bench', 'bench@example.org'));
  console.log(`chat open (owner "${owner}")`);

  const chat = [];
  const pair = [];
  const fetchNode = [];
  for (let i = 0; i < RUNS; i++) {
    const r = await page.evaluate(({ n, seed }) => window.bench.send([window.bench.file(`run${seed}.pdf`, n, seed)]), { n: FILE, seed: i + 1 });
    chat.push(r.ms);
    pair.push(peer ? await pairAcross(page, peer) : await page.evaluate((n) => rtc.pairThroughput(n), FILE));
    fetchNode.push(await page.evaluate(async () => {
      const t0 = performance.now();
      const r = await window.ambrelVisit.get('/ten.bin');
      if (r.body.length !== 10 * 1024 * 1024) throw new Error('short file');
      return performance.now() - t0;
    }));
  }
  console.log(`10 MiB attachment, Chromium -> node (message channel, msg to stored): ${fmt(chat, FILE)}`);
  console.log(`10 MiB, Chromium -> Chromium (${peer ? 'across the same path' : 'one page'}, same flow control): ${fmt(pair, FILE)}`);
  console.log(`10 MiB, node -> Chromium (fetch channel, for reference):             ${fmt(fetchNode, FILE)}`);

  // Five 10 MiB files in a new conversation (its own 50 MiB allowance): a
  // new visit, since a visit has one chat.
  await prepare();
  await page.evaluate(() => window.bench.open('Bench five', 'five@example.org'));
  const five = await page.evaluate((n) =>
    window.bench.send([1, 2, 3, 4, 5].map((s) => window.bench.file(`part${s}.pdf`, n, 10 + s))), FILE);
  console.log(`five 10 MiB attachments in one message: ${five.ms.toFixed(0)} ms in all (${((5 * FILE) / five.ms / 1000).toFixed(1)} MB/s); ` +
    `last byte out of the browser to "stored": ${five.afterDrain.toFixed(1)} ms`);
  const mem = memoryOf(w.node.pid);
  console.log(`node memory: peak ${(mem.hwmKiB / 1024).toFixed(1)} MiB, now ${(mem.rssKiB / 1024).toFixed(1)} MiB; load ${load()}`);
} finally {
  // A browser that does not close in time is left to the namespace's end.
  await Promise.race([Promise.all(browsers.map((b) => b.close())), new Promise((r) => setTimeout(r, 10000))]);
  net?.remove();
  await w.close();
}
