// The world of an end-to-end visit, shared by the visit tests and benchmarks:
// the service double, the real node and headless Chromium, all inside one
// network namespace of the test's own (see rtc_harness.mjs).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { Namespace, canUseNamespaces, launchChromium } from './rtc_harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const binary = process.env.AMBREL_BINARY;

// Why the world cannot be made on this machine; empty when it can.
export function whyNoWorld() {
  return (
    (!binary || !fs.existsSync(binary) ? 'AMBREL_BINARY is not built' : '') ||
    canUseNamespaces() ||
    (!fs.existsSync('/usr/bin/chromium') ? 'chromium is not installed' : '')
  );
}

export async function until(pred, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The VmHWM and VmRSS lines of a process, in KiB.
export function memoryOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number((new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status) || [])[1] || 0);
  return { hwmKiB: kb('VmHWM'), rssKiB: kb('VmRSS') };
}

export class World {
  // By default a namespace of its own with everything on 198.18.0.1; a
  // benchmark across a path passes its node-side namespace and address.
  constructor({ ns, host } = {}) {
    this.ns = ns || new Namespace();
    this.host = host || '198.18.0.1';
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ambrel-visits-'));
    this.data = path.join(this.dir, 'data');
    this.site = path.join(this.dir, 'site');
    this.procs = [];
    this.nodeEnv = {};
  }

  async startService() {
    const p = spawn(...this.inNs(['node', path.join(here, 'service-double/server.mjs'), '--port', '0',
      ...(this.host !== '198.18.0.1' ? ['--host', this.host] : []), '--exit-with-stdin']), {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.procs.push(p);
    const line = await new Promise((resolve, reject) => {
      readline.createInterface({ input: p.stdout }).once('line', resolve);
      p.once('exit', () => reject(new Error('service double exited')));
    });
    this.service = JSON.parse(line).url;
  }

  // A STUN server of the world's own (coturn, STUN only, on 198.18.0.1:3478
  // inside the namespace), for the node's candidate gathering to complete as
  // it does in real use. Without it the node is given a STUN address where
  // nothing answers, and it answers a visit only when that STUN query gives
  // up (about 5 s). On the namespace's one address, so the address it maps
  // is the node's host candidate again: on 127.0.0.1 it gave the node a
  // second candidate, and the browser now and then chose that pair, so a
  // visit came from 127.0.0.1 instead of the visitor's address.
  async startStun() {
    const p = spawn(...this.inNs(['turnserver', '-n', '--stun-only', '--no-cli', '-L', this.host, '-p', '3478',
      '--no-tls', '--no-dtls', '--log-file', 'stdout', '--simple-log']), { stdio: ['ignore', 'ignore', 'ignore'] });
    this.procs.push(p);
    await until(() => {
      const r = spawnSync(...this.inNs(['ss', '-lun']), { encoding: 'utf8' });
      return (r.stdout || '').includes(`${this.host}:3478`);
    }, 'the STUN server', 10000);
    this.stun = `stun:${this.host}:3478`;
  }

  inNs(argv) {
    const full = this.ns.exec(argv);
    return [full[0], full.slice(1)];
  }

  flags() {
    return ['--server', this.service, '--stun', this.stun || 'stun:127.0.0.1:9', '--data-dir', this.data, '--public-dir', this.site,
      '--preview-addr', '127.0.0.1:0', '--ui-addr', 'off', '--portmap=false', '--tray=false'];
  }

  env(extra = {}) {
    return { ...process.env, HOME: this.dir, DBUS_SESSION_BUS_ADDRESS: '', ...extra };
  }

  command(args, extraEnv = {}) {
    const [cmd, rest] = this.inNs([binary, ...args, ...this.flags()]);
    return spawnSync(cmd, rest, { env: this.env(extraEnv), encoding: 'utf8', timeout: 30000 });
  }

  // Starts `run` (with nodeEnv added to its environment) and waits until it
  // is online: its address printed and the presence connection up.
  async startNode() {
    fs.mkdirSync(this.data, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(this.data, 'published'), 'on\n');
    const p = spawn(...this.inNs([binary, 'run', ...this.flags()]), {
      env: this.env(this.nodeEnv),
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
    this.nodeId = this.address.replace(/\/$/, '').split('/').pop();
    this.preview = /^Local preview: +(\S+)/m.exec(this.out)[1];
    this.udpPort = Number(/msg="webrtc ready" udp_port=(\d+)/.exec(this.err)[1]);
  }

  // POST to the node's settings server, from inside the namespace (for a
  // world whose node runs one: --ui-addr 127.0.0.1:0 and no display).
  async settingsPost(route, body) {
    const url = await until(() => /^Settings: +(\S+)/m.exec(this.out)?.[1], 'the settings address');
    const base = new URL(url).origin;
    const key = fs.readFileSync(path.join(this.data, 'ui_key'), 'utf8').trim();
    const r = spawnSync(...this.inNs(['curl', '-s', '-X', 'POST', '-H', `X-Ambrelnode-Key: ${key}`,
      '-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(body), '-w', '\n%{http_code}', base + route]),
    { encoding: 'utf8', timeout: 15000 });
    const out = r.stdout || '';
    const cut = out.lastIndexOf('\n');
    return { status: Number(out.slice(cut + 1)), text: out.slice(0, cut).trim() };
  }

  async stopNode() {
    this.node.kill('SIGINT');
    const t = setTimeout(() => this.node.kill('SIGKILL'), 15000);
    const r = await this.exited;
    clearTimeout(t);
    return r;
  }

  // Launches a browser; `browser` names the latest, and close() ends every
  // one launched (a browser left running keeps the test process alive).
  async launchBrowser(extraArgs = []) {
    this.browser = await launchChromium(this.ns, extraArgs);
    (this.browsers ??= []).push(this.browser);
    return this.browser.page;
  }

  // Opens the node's address through the visitor client and waits for the
  // site to be shown (or the client to give up).
  async visit(page) {
    await page.goto(this.address);
    await page.waitForFunction(
      () => document.documentElement.dataset.state === 'loaded' || document.documentElement.dataset.state === 'failed',
      null,
      { timeout: 60000 },
    );
  }

  async close() {
    for (const b of new Set([...(this.browsers ?? []), this.browser])) if (b) await b.close();
    for (const p of this.procs) if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
    this.ns.remove();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Page code: visits of our own with chosen channel labels, offered through
// the service from a page of its origin. rawVisit gives { pc, dcs, state,
// reply }; each channel's state records opened, closed and the messages
// (text as is, binary as { binary: length }, or only counted when the
// channel's `count` flag is set).
export const RAW_VISIT = `
window.rawVisit = async (nodeId, labels) => {
  const pc = new RTCPeerConnection();
  const dcs = labels.map((l) => { const dc = pc.createDataChannel(l); dc.binaryType = 'arraybuffer'; return dc; });
  const state = dcs.map(() => ({ opened: false, closed: false, messages: [], bytes: 0, count: false }));
  dcs.forEach((dc, i) => {
    dc.onopen = () => (state[i].opened = true);
    dc.onclose = () => (state[i].closed = true);
    dc.onmessage = (e) => {
      if (typeof e.data !== 'string') state[i].bytes += e.data.byteLength;
      if (state[i].count && typeof e.data !== 'string') return;
      state[i].messages.push(typeof e.data === 'string' ? e.data : { binary: e.data.byteLength });
    };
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

function tcIn(ns, args) {
  const r = spawnSync('ip', ['netns', 'exec', ns.name, 'tc', ...args], { encoding: 'utf8' });
  if (r.error || r.status !== 0) throw new Error(`tc ${args.join(' ')}: ${(r.stderr || String(r.error)).trim()}`);
  return r.stdout;
}

// Holds back, inside the namespace, every UDP datagram of 1024 bytes and more
// (IP total length) sent from the given port: a node's data-carrying packets
// (about 1.3 KB each; on this machine's loopback up to 2.1 KB) stop reaching the visitor while the small ones (ICE checks,
// acknowledgements, channel control) still pass. To the node this is
// a visitor that has stopped reading with its connection still alive. Built
// from what this kernel has: an htb root on lo whose one slow class (8 bit/s,
// a queue of one) swallows what the u32 filter sends to it. Throws when tc
// cannot set it up; remove() takes it away again.
export function holdLargeDatagrams(ns, port) {
  const tc = (...a) => tcIn(ns, a);
  tc('qdisc', 'add', 'dev', 'lo', 'root', 'handle', '1:', 'htb', 'default', '10');
  try {
    tc('class', 'add', 'dev', 'lo', 'parent', '1:', 'classid', '1:10', 'htb', 'rate', '10gbit', 'burst', '4mb');
    tc('class', 'add', 'dev', 'lo', 'parent', '1:', 'classid', '1:20', 'htb', 'rate', '8bit', 'ceil', '8bit', 'burst', '1', 'cburst', '1');
    tc('qdisc', 'add', 'dev', 'lo', 'parent', '1:20', 'handle', '20:', 'pfifo', 'limit', '1');
    // 1024 and up, as total lengths whose high bits match: 0x0400-0x07ff,
    // 0x0800-0x0fff, … 0x8000-0xffff.
    for (let bit = 0x0400; bit <= 0x8000; bit <<= 1) {
      const mask = (0x10000 - bit) & 0xffff;
      tc('filter', 'add', 'dev', 'lo', 'parent', '1:', 'protocol', 'ip', 'prio', '1', 'u32',
        'match', 'ip', 'protocol', '17', '0xff', 'match', 'ip', 'sport', String(port), '0xffff',
        'match', 'u16', '0x' + bit.toString(16), '0x' + mask.toString(16), 'at', '2', 'classid', '1:20');
    }
  } catch (e) {
    spawnSync('ip', ['netns', 'exec', ns.name, 'tc', 'qdisc', 'del', 'dev', 'lo', 'root']);
    throw e;
  }
  let removed = false;
  return {
    // How many datagrams were held back so far.
    held() {
      const m = /class htb 1:20[^]*?dropped (\d+)/.exec(tc('-s', 'class', 'show', 'dev', 'lo'));
      return m ? Number(m[1]) : 0;
    },
    remove() {
      if (removed) return;
      removed = true;
      spawnSync('ip', ['netns', 'exec', ns.name, 'tc', 'qdisc', 'del', 'dev', 'lo', 'root']);
    },
  };
}
