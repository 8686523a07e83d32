// Shared pieces of the WebRTC interoperability tests and benchmarks: a
// network namespace of the test's own (loopback plus a veth pair leading
// nowhere, 198.18.0.1/32 as the default route, so browsers gather a host
// candidate and no packet can leave), our peer tool inside it speaking JSON
// lines, and headless Chromium inside it driven by playwright-core.
import { createRequire } from 'node:module';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const require = createRequire(import.meta.url);

const NS_PREFIX = 'ambrel-rtc-';

export function canUseNamespaces() {
  if (process.getuid?.() !== 0) return 'needs root for network namespaces';
  const r = spawnSync('ip', ['netns', 'list']);
  if (r.error || r.status !== 0) return 'the ip tool cannot list network namespaces';
  return '';
}

function ip(args) {
  const r = spawnSync('ip', args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ip ${args.join(' ')}: ${r.stderr.trim()}`);
}

function pidAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// Removes namespaces left by earlier runs that were killed before cleaning up.
function sweepStale() {
  const r = spawnSync('ip', ['netns', 'list'], { encoding: 'utf8' });
  for (const line of (r.stdout || '').split('\n')) {
    const name = line.split(' ')[0];
    if (!name.startsWith(NS_PREFIX)) continue;
    const pid = Number(name.slice(NS_PREFIX.length).split('-')[0]);
    if (pid && !pidAlive(pid)) spawnSync('ip', ['netns', 'del', name]);
  }
}

let nsCounter = 0;

export class Namespace {
  constructor() {
    sweepStale();
    this.name = `${NS_PREFIX}${process.pid}-${nsCounter++}`;
    ip(['netns', 'add', this.name]);
    try {
      ip(['-n', this.name, 'link', 'set', 'lo', 'up']);
      ip(['-n', this.name, 'link', 'add', 'va', 'type', 'veth', 'peer', 'name', 'vb']);
      ip(['-n', this.name, 'link', 'set', 'va', 'up']);
      ip(['-n', this.name, 'link', 'set', 'vb', 'up']);
      ip(['-n', this.name, 'addr', 'add', '198.18.0.1/32', 'dev', 'va']);
      ip(['-n', this.name, 'route', 'add', 'default', 'dev', 'va']);
    } catch (e) {
      this.remove();
      throw e;
    }
  }
  // argv prefix that runs a program inside the namespace
  exec(argv) {
    return ['ip', 'netns', 'exec', this.name, ...argv];
  }
  remove() {
    spawnSync('ip', ['netns', 'del', this.name]);
  }
}

// Where the build tree put the peer tool: beside the tests of the rtc module,
// found from the ambrelnode executable's build tree.
export function findPeerTool() {
  if (process.env.AMBREL_RTC_PEER_TOOL) return process.env.AMBREL_RTC_PEER_TOOL;
  let dir = path.dirname(process.env.AMBREL_BINARY || '');
  for (let i = 0; i < 6 && dir && dir !== '/'; i++) {
    if (fs.existsSync(path.join(dir, 'CMakeCache.txt'))) {
      const p = path.join(dir, 'tests', 'rtc', 'rtc_peer_tool');
      return fs.existsSync(p) ? p : '';
    }
    dir = path.dirname(dir);
  }
  return '';
}

// Our stack's peer tool, running inside the namespace.
export class PeerTool {
  constructor(ns, toolPath, args = []) {
    this.events = [];
    this.waiters = [];
    this.stderr = '';
    this.proc = spawn(ns.exec([toolPath, ...args])[0], ns.exec([toolPath, ...args]).slice(1), {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, sig) => resolve({ code, sig })));
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      let ev;
      try {
        ev = JSON.parse(line);
      } catch {
        return;
      }
      this.events.push(ev);
      this.waiters = this.waiters.filter((w) => !w.check());
    });
    this.proc.stderr.on('data', (d) => {
      this.stderr += d.toString();
      if (this.stderr.length > 200000) this.stderr = this.stderr.slice(-100000);
    });
  }
  send(cmd) {
    this.proc.stdin.write(JSON.stringify(cmd) + '\n');
  }
  // The first event (after `from`, an index into events) matching pred.
  waitFor(pred, timeoutMs = 15000, what = 'event', from = 0) {
    return new Promise((resolve, reject) => {
      const w = {
        check: () => {
          for (let i = from; i < this.events.length; i++) {
            if (pred(this.events[i])) {
              clearTimeout(w.timer);
              resolve(this.events[i]);
              return true;
            }
          }
          return false;
        },
      };
      if (w.check()) return;
      w.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`timed out waiting for ${what}; last events: ${JSON.stringify(this.events.slice(-5)).slice(0, 2000)}\nstderr: ${this.stderr.slice(-2000)}`));
      }, timeoutMs);
      this.waiters.push(w);
    });
  }
  count(pred) {
    return this.events.filter(pred).length;
  }
  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    try {
      this.send({ cmd: 'quit' });
      this.proc.stdin.end();
    } catch {}
    const t = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(t);
  }
}

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Headless Chromium inside the namespace (through a small wrapper script, so
// playwright's pipe to the browser is kept).
export async function launchChromium(ns, extraArgs = []) {
  const { chromium } = await import('playwright-core');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ambrel-chromium-'));
  const wrapper = path.join(dir, 'chromium-in-ns.sh');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${ns.name} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  const profile = path.join(dir, 'profile');
  fs.mkdirSync(profile);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: wrapper,
    headless: true,
    args: [...CHROMIUM_FLAGS, ...extraArgs],
  });
  const page = context.pages()[0] || (await context.newPage());
  return {
    context,
    page,
    profileDir: profile,
    async close() {
      try {
        await context.close();
      } catch {}
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Preferences that let headless Firefox gather a plain host candidate on the
// namespace's address and open media without asking.
export const FIREFOX_PREFS = {
  'media.peerconnection.ice.obfuscate_host_addresses': false,
  'media.peerconnection.ice.loopback': true,
  'media.peerconnection.ice.default_address_only': false,
  'media.navigator.permission.disabled': true,
};

// Why Firefox cannot be driven here; empty when it can.
export function whyNoFirefox() {
  if (!fs.existsSync('/usr/bin/firefox-esr')) return 'firefox-esr is not installed';
  try {
    require.resolve('puppeteer-core');
  } catch {
    return 'puppeteer-core is not installed';
  }
  return '';
}

// Headless Firefox driven over WebDriver BiDi, from a process in the same
// network namespace as the browser (its WebSocket is on that loopback): run
// the driving script inside the namespace and pass null here.
export async function launchFirefox(ns) {
  const puppeteer = (await import('puppeteer-core')).default;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ambrel-firefox-'));
  let executablePath = '/usr/bin/firefox-esr';
  if (ns) {
    executablePath = path.join(dir, 'firefox-in-ns.sh');
    fs.writeFileSync(executablePath, `#!/bin/sh\nexec ip netns exec ${ns.name} /usr/bin/firefox-esr "$@"\n`, { mode: 0o755 });
  }
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath,
    headless: true,
    userDataDir: path.join(dir, 'profile'),
    extraPrefsFirefox: FIREFOX_PREFS,
  });
  const page = (await browser.pages())[0] || (await browser.newPage());
  return {
    browser,
    page,
    async close() {
      try {
        await browser.close();
      } catch {}
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Runs a script that drives Firefox inside a network namespace (argv starts
// with `ip netns exec`), with its own HOME, and waits for it: its exit
// status, its output, and the last line of its output read as JSON (null
// when it is none). Killed after timeoutMs.
export function runFirefoxScript(argv, home, timeoutMs) {
  return new Promise((resolve) => {
    const p = spawn(argv[0], argv.slice(1), { env: { ...process.env, HOME: home }, stdio: ['ignore', 'pipe', 'pipe'] });
    const out = { stdout: '', stderr: '' };
    p.stdout.on('data', (d) => (out.stdout += d));
    p.stderr.on('data', (d) => (out.stderr += d));
    const timer = setTimeout(() => p.kill('SIGKILL'), timeoutMs);
    p.on('exit', (status) => {
      clearTimeout(timer);
      let json = null;
      try {
        json = JSON.parse(out.stdout.trim().split('\n').pop());
      } catch {}
      resolve({ status, ...out, json });
    });
  });
}

// The bytes the peer tool sends for {"pattern": n, "seed": s}.
export function pattern(n, seed) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 131 + seed * 7) & 0xff;
  return b;
}

// The page's rtc.hex for bytes held here.
export function fnvHex(data) {
  const b = typeof data === 'string' ? Buffer.from(data, 'utf8') : data;
  let h = 0x811c9dc5;
  for (let i = 0; i < b.length; i++) h = Math.imul(h ^ b[i], 0x01000193);
  return b.length + ':' + (h >>> 0).toString(16);
}

export function sha256Hex(data) {
  return createHash('sha256').update(data).digest('hex');
}

// Page-side helpers, installed with page.evaluate(PAGE_HELPERS).
export const PAGE_HELPERS = `
window.rtc = {
  pcs: {},
  log: [],
  waitIce(pc, ms = 10000) {
    if (pc.iceGatheringState === 'complete') return Promise.resolve();
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('ICE gathering timed out')), ms);
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') { clearTimeout(t); resolve(); }
      });
    });
  },
  waitOpen(dc, ms = 15000) {
    if (dc.readyState === 'open') return Promise.resolve();
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('channel ' + dc.label + ' did not open: ' + dc.readyState)), ms);
      dc.addEventListener('open', () => { clearTimeout(t); resolve(); });
      dc.addEventListener('close', () => { clearTimeout(t); reject(new Error('channel closed before opening')); });
    });
  },
  nextMessage(dc, ms = 15000) {
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('no message on ' + dc.label)), ms);
      dc.addEventListener('message', (e) => { clearTimeout(t); resolve(e.data); }, { once: true });
    });
  },
  // FNV-1a (32 bit) of the bytes, with their length: enough to spot a changed
  // message (crypto.subtle is missing outside secure contexts such as about:blank).
  hex(data) {
    const b = typeof data === 'string' ? new TextEncoder().encode(data) : new Uint8Array(data);
    let h = 0x811c9dc5;
    for (let i = 0; i < b.length; i++) h = Math.imul(h ^ b[i], 0x01000193);
    return b.length + ':' + (h >>> 0).toString(16);
  },
  pattern(n, seed) {
    const b = new Uint8Array(n);
    for (let i = 0; i < n; i++) b[i] = (i * 131 + seed * 7) & 0xff;
    return b;
  },
};
`;

// Page-side pair helpers (after PAGE_HELPERS): two Chromium peers in one page
// and the flow control the node uses, for comparisons in the benchmarks.
//   rtc.pairSetup() -> { a, b, dc, remote, ms }: a channel from a to b, open;
//   rtc.stream(dc, total): total bytes in 16 KiB messages, pausing above
//     1 MiB buffered and resuming below 256 KiB (or after 0.5 s);
//   rtc.receive(dc, total, t0): resolves with the ms since t0 once total
//     bytes arrived.
export const PAIR_HELPERS = `
rtc.receive = (dc, total, t0) =>
  new Promise((resolve) => {
    let got = 0;
    dc.binaryType = 'arraybuffer';
    dc.onmessage = (e) => {
      got += e.data.byteLength;
      if (got >= total) resolve(performance.now() - t0);
    };
  });
rtc.stream = async (dc, total) => {
  const chunk = new Uint8Array(16384);
  dc.bufferedAmountLowThreshold = 256 * 1024;
  let sent = 0;
  while (sent < total) {
    if (dc.bufferedAmount > 1024 * 1024) {
      await new Promise((r) => {
        const t = setTimeout(r, 500);
        dc.onbufferedamountlow = () => { clearTimeout(t); r(); };
      });
      continue;
    }
    dc.send(chunk);
    sent += chunk.byteLength;
  }
};
rtc.pairSetup = async () => {
  const a = new RTCPeerConnection(), b = new RTCPeerConnection();
  const t0 = performance.now();
  const dc = a.createDataChannel('bench');
  const incoming = new Promise((r) => (b.ondatachannel = (e) => r(e.channel)));
  await a.setLocalDescription(await a.createOffer());
  await rtc.waitIce(a);
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await rtc.waitIce(b);
  await a.setRemoteDescription(b.localDescription);
  await rtc.waitOpen(dc);
  const ms = performance.now() - t0;
  return { a, b, dc, remote: await incoming, ms };
};
// A fresh pair streams total bytes one way; resolves with the ms it took.
rtc.pairThroughput = async (total) => {
  const p = await rtc.pairSetup();
  const t0 = performance.now();
  const done = rtc.receive(p.remote, total, t0);
  await rtc.stream(p.dc, total);
  const ms = await done;
  p.a.close();
  p.b.close();
  return ms;
};
`;
