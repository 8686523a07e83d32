// One 64 MiB file downloaded by headless Chromium through the fetch channel
// (the public folder) and through the files channel (a protected folder, the
// visitor signed in on the account channel), in the same run of the node, on
// loopback and across the emulated path's wan profile (see emulated_path.mjs).
//   AMBREL_BINARY=<build>/src/app/ambrelnode node bench/files_vs_fetch_bench.mjs [profiles]
// profiles: a comma-separated choice of loopback, wan (both by default).
// Every download is a visit of its own (a fresh peer connection, so neither
// channel inherits the other's congestion window); the two channels take
// turns, the first round starting with the fetch channel. The bytes are
// checked (FNV-1a over random data, in the page), and each line shows the
// node's CPU seconds per MiB. AMBREL_BENCH_ROUNDS sets the rounds per
// profile (default: 3 on loopback, 1 on wan); AMBREL_BENCH_MIB the file size.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { PATH_PROFILES, Path, emulatorPathOf, treeCpu, whyNoPath } from './emulated_path.mjs';
import { fnvHex, launchChromium } from '../tests/support/rtc_harness.mjs';
import { RAW_VISIT, World, whyNoWorld } from '../tests/support/visits_world.mjs';

const MiB = 1024 * 1024;
const SIZE = (Number(process.env.AMBREL_BENCH_MIB) || 64) * MiB;
const FOLDER_ID = '0123456789ab';
const EMAIL = 'ann@example.com';
const profiles = process.argv[2] ? process.argv[2].split(',') : ['loopback', 'wan'];

const emulatorPath = emulatorPathOf(process.env.AMBREL_BINARY);
const why = whyNoWorld() || (profiles.includes('wan') ? whyNoPath(emulatorPath) : '');
if (why) {
  console.error(`cannot run: ${why}`);
  process.exit(2);
}

const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const rate = (bytes, ms) => bytes / MiB / (ms / 1000);
const median = (a) => {
  const s = [...a].sort((x, y) => x - y);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// The page's side: visits with chosen channels, one request and its answer,
// and a timed download whose bytes are hashed after the clock stops.
const BENCH_PAGE = `
window.bench = {
  visits: {},
  async open(id, nodeId, labels) {
    const v = await window.rawVisit(nodeId, labels);
    if (v.reply.type !== 'visit-answer') throw new Error('no answer: ' + JSON.stringify(v.reply));
    if (!(await window.rawWait(() => v.state.every((s) => s.opened), 20000))) throw new Error('channels did not open');
    this.visits[id] = v;
  },
  ask(id, i, msg) {
    const dc = this.visits[id].dcs[i];
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('no answer to ' + msg.type)), 20000);
      const on = (e) => {
        if (typeof e.data !== 'string') return;
        dc.removeEventListener('message', on);
        clearTimeout(t);
        resolve(JSON.parse(e.data));
      };
      dc.addEventListener('message', on);
      dc.send(JSON.stringify(msg));
    });
  },
  async download(id, i, msg) {
    const dc = this.visits[id].dcs[i];
    const chunks = [];
    let bytes = 0, head = null, largest = 0, first = 0;
    const t0 = performance.now();
    const t1 = await new Promise((resolve, reject) => {
      dc.onmessage = (e) => {
        if (typeof e.data === 'string') {
          const m = JSON.parse(e.data);
          if (m.type === 'head') head = m;
          else if (m.type === 'done') resolve(performance.now());
          else reject(new Error('answer: ' + e.data));
          return;
        }
        if (!first) first = performance.now();
        chunks.push(new Uint8Array(e.data));
        bytes += e.data.byteLength;
        if (e.data.byteLength > largest) largest = e.data.byteLength;
      };
      dc.onclose = () => reject(new Error('channel closed after ' + bytes + ' bytes'));
      dc.send(JSON.stringify(msg));
    });
    dc.onclose = null;
    let h = 0x811c9dc5;
    for (const c of chunks) for (let k = 0; k < c.length; k++) h = Math.imul(h ^ c[k], 0x01000193);
    return { ms: t1 - t0, firstByteMs: first - t0, bytes, digest: bytes + ':' + (h >>> 0).toString(16),
      messages: chunks.length, largest, status: head && head.status };
  },
  close(id) {
    this.visits[id].pc.close();
    delete this.visits[id];
  },
};
`;

// The visitor's device key, held here: the page is no secure context across
// the path, so it signs nothing itself.
function deviceKey() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const jwk = publicKey.export({ format: 'jwk' });
  const raw = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
  return {
    pub: raw.toString('base64'),
    sign: (node, nonce, subject) => crypto.sign('sha256', Buffer.from(`ambrel-account-v1 auth\n${node}\n${nonce}\n${subject}`),
      { key: privateKey, dsaEncoding: 'ieee-p1363' }).toString('base64'),
  };
}

// Signs visit `id` in on its account channel (index 0) with a fresh assertion.
async function signIn(page, id, nodeId, key) {
  const challenge = await page.evaluate(([id]) => window.bench.ask(id, 0, { v: 1, type: 'hello' }), [id]);
  if (challenge.type !== 'challenge') throw new Error('no challenge: ' + JSON.stringify(challenge));
  const assertion = await page.evaluate(async ({ nodeId, email, pub }) => {
    const res = await fetch('/test/assertion', { method: 'POST', body: JSON.stringify({ node: nodeId, email, device_key: pub }) });
    return (await res.json()).assertion;
  }, { nodeId, email: EMAIL, pub: key.pub });
  const sig = key.sign(nodeId, challenge.nonce, assertion);
  const welcome = await page.evaluate(([id, msg]) => window.bench.ask(id, 0, msg),
    [id, { v: 1, type: 'redeem', assertion, key: key.pub, sig }]);
  if (welcome.type !== 'welcome') throw new Error('not signed in: ' + JSON.stringify(welcome));
}

async function transfer(w, page, kind, id, key, want) {
  const nodeId = w.nodeId;
  let r;
  const cpu0 = treeCpu(w.node.pid);
  if (kind === 'fetch') {
    await page.evaluate(([id, nodeId]) => window.bench.open(id, nodeId, ['ambrel-fetch-v1']), [id, nodeId]);
    r = await page.evaluate(([id]) => window.bench.download(id, 0, { v: 1, type: 'get', path: '/big.bin' }), [id]);
  } else {
    await page.evaluate(([id, nodeId]) => window.bench.open(id, nodeId, ['ambrel-account-v1', 'ambrel-files-v1']), [id, nodeId]);
    await signIn(page, id, nodeId, key);
    r = await page.evaluate(([id, folder]) => window.bench.download(id, 1, { v: 1, type: 'get', folder, path: '/big.bin' }),
      [id, FOLDER_ID]);
  }
  const cpu = treeCpu(w.node.pid) - cpu0;
  await page.evaluate(([id]) => window.bench.close(id), [id]);
  const ok = r.bytes === SIZE && r.digest === want;
  const mibs = rate(r.bytes, r.ms);
  console.log(`  ${kind === 'fetch' ? 'fetch channel (public folder):   ' : 'files channel (protected folder):'} ` +
    `${mibs.toFixed(2)} MiB/s, first byte ${r.firstByteMs.toFixed(0)} ms, ${r.messages} messages of at most ${r.largest} bytes, ` +
    `node CPU ${(cpu / (SIZE / MiB)).toFixed(4)} s/MiB (incl. set-up), bytes ${ok ? 'verified' : `WRONG (${r.bytes}, ${r.digest})`}`);
  if (!ok) throw new Error(`${kind}: wrong bytes`);
  return mibs;
}

console.log(`files channel vs fetch channel, ${SIZE / MiB} MiB; load average at start: ${load()} (${os.cpus().length} cores)`);
const data = crypto.randomBytes(SIZE);
const want = fnvHex(data);
const key = deviceKey();

for (const name of profiles) {
  const onPath = name !== 'loopback';
  const profile = onPath ? PATH_PROFILES[name] : null;
  if (onPath && !profile) throw new Error(`unknown profile ${name}`);
  const rounds = Number(process.env.AMBREL_BENCH_ROUNDS) || (onPath ? 1 : 3);
  console.log(`\n== ${name}${onPath ? `: ${profile.delay} ms each way, jitter ±${profile.jitter} ms, loss ${profile.loss} %, ` +
    `${profile.rate ? profile.rate + ' Mbit/s' : 'no rate limit'}` : ': node and Chromium in one namespace'}; ` +
    `${rounds} round(s); load ${load()}`);
  const p = onPath ? new Path(name, profile, emulatorPath) : null;
  const w = onPath ? new World({ ns: p.a, host: p.addrA }) : new World();
  let browser;
  try {
    if (p) await p.ready();
    fs.mkdirSync(w.site, { recursive: true });
    fs.writeFileSync(path.join(w.site, 'index.html'), '<!doctype html><title>home</title>');
    fs.writeFileSync(path.join(w.site, 'big.bin'), data);
    const shared = path.join(w.dir, 'shared');
    fs.mkdirSync(shared, { recursive: true });
    fs.writeFileSync(path.join(shared, 'big.bin'), data);
    fs.mkdirSync(w.data, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(w.data, 'visitlimit'), '100\n');
    fs.writeFileSync(path.join(w.data, 'protected.json'), JSON.stringify({
      session_days: 30, folders: [{ id: FOLDER_ID, name: 'Shared', path: shared, emails: [EMAIL] }],
    }, null, 2) + '\n', { mode: 0o600 });
    await w.startService();
    await w.startStun();
    await w.startNode();
    browser = await launchChromium(onPath ? p.b : w.ns);
    const page = browser.page;
    await page.goto(w.service + '/');
    await page.evaluate(RAW_VISIT);
    await page.evaluate(BENCH_PAGE);

    const got = { fetch: [], files: [] };
    for (let r = 0; r < rounds; r++) {
      const order = r % 2 === 0 ? ['fetch', 'files'] : ['files', 'fetch'];
      for (const kind of order) got[kind].push(await transfer(w, page, kind, `${kind}${r}`, key, want));
    }
    const f = median(got.fetch), s = median(got.files);
    console.log(`  median: fetch ${f.toFixed(2)} MiB/s, files ${s.toFixed(2)} MiB/s, files/fetch ${(s / f).toFixed(2)}`);
    if (p) {
      for (const line of await p.stopEmulators()) console.log(`  ${line}`);
    }
    console.log(`  load average at the end: ${load()}`);
  } catch (e) {
    console.log(`${name} failed: ${e.stack || e}`);
    if (w.err) console.log(w.err.split('\n').slice(-20).join('\n'));
  } finally {
    if (browser) await browser.close();
    for (const pr of w.procs) if (pr.exitCode === null && pr.signalCode === null) pr.kill('SIGKILL');
    fs.rmSync(w.dir, { recursive: true, force: true });
    if (p) p.remove();
    else w.ns.remove();
  }
}
process.exit(0);
