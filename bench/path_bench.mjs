// Data channels across an emulated network path: two network namespaces
// joined by a veth pair (MTU 1500), the node with the service double and a
// STUN server on one side, the visitor's Chromium on the other, and
// build/bench/path_emulator holding packets on their way in at each end
// (delay, jitter, loss, rate). The browser's page comes from the service
// across the path (no secure context: bytes are checked with FNV-1a).
//   AMBREL_BINARY=<build>/src/app/ambrelnode AMBREL_PATH_EMULATOR=<build>/bench/path_emulator \
//     node bench/path_bench.mjs [profiles] [parts]
// profiles: a comma-separated choice of lan, wan, lossy (all by default);
// parts: node, firefox, pair, http, visitors (all by default; visitors on
// wan only), and tool: our stack's peer tool (tests/rtc/rtc_peer_tool)
// sending to the same Chromium, once per variant in AMBREL_PATH_TOOL
// (comma-separated, by default "larger,base": SCTP packets as large as the
// path takes, or kept at the base size), with the association's counters
// (cwnd, round trip, RTO, the browser's window, retransmissions) sampled
// every half second (every 50 ms, and printed, with AMBREL_PATH_SERIES=1).
// For each profile, in one run: node -> Chromium and node -> Firefox
// (firefox-esr, driven from inside the visitor's namespace) through a visit
// fetching a file (bytes verified), a Chromium pair across the same path
// (one browser on each side), a plain HTTP download of the same file (nginx to curl, the
// kernel's cubic and reno), the sender's CPU seconds per MiB, answer -> open,
// and the veth and emulator counters; on wan also 32 visitors at once.
// AMBREL_PATH_MIB sets another file size; AMBREL_PATH_TRACE=N has each
// emulator print its first N packets (time, kind) to standard error.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { PATH_PROFILES, Path, emulatorPathOf, run, sleep, treeCpu, whyNoPath } from './emulated_path.mjs';
import { PAGE_HELPERS, PAIR_HELPERS, PeerTool, findPeerTool, fnvHex, launchChromium, pattern, runFirefoxScript, whyNoFirefox } from '../tests/support/rtc_harness.mjs';
import { World, memoryOf, whyNoWorld } from '../tests/support/visits_world.mjs';
import { VISIT_AND_FETCH } from './path_visit.mjs';

const KiB = 1024;
const MiB = 1024 * KiB;
const PROFILES = {
  lan: { ...PATH_PROFILES.lan, size: 64 * MiB },
  wan: { ...PATH_PROFILES.wan, size: 64 * MiB },
  // At about 0.2 MiB/s a 64 MiB transfer takes five minutes a run.
  lossy: { ...PATH_PROFILES.lossy, size: 16 * MiB },
};
const VISITORS = 32;
const VISITOR_FILE = 8 * MiB;
const profiles = process.argv[2] ? process.argv[2].split(',') : Object.keys(PROFILES);
const parts = process.argv[3] ? process.argv[3].split(',') : ['node', 'firefox', 'pair', 'http', 'visitors'];
const toolVariants = (process.env.AMBREL_PATH_TOOL || 'larger,base').split(',');
const emulatorPath = emulatorPathOf(process.env.AMBREL_BINARY);

const why = whyNoWorld() || whyNoPath(emulatorPath);
if (why) {
  console.error(`cannot run: ${why}`);
  process.exit(2);
}

const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
// Many visitors at once, each fetching one file; bytes counted only.
const MANY_VISITS = async ({ nodeId, file, n, iceServers }) => {
  const one = async () => {
    const pc = new RTCPeerConnection({ iceServers });
    const dc = pc.createDataChannel('ambrel-fetch-v1');
    dc.binaryType = 'arraybuffer';
    const opened = new Promise((r) => (dc.onopen = r));
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((r) => { const t = setTimeout(r, 3000); pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') { clearTimeout(t); r(); } }; });
    const res = await fetch('/v1/visit/' + nodeId, { method: 'POST', body: JSON.stringify({ sdp: pc.localDescription.sdp }) });
    const reply = await res.json();
    if (reply.type !== 'visit-answer') throw new Error('no answer: ' + reply.type);
    await pc.setRemoteDescription({ type: 'answer', sdp: reply.sdp });
    await opened;
    return { pc, dc };
  };
  const visits = await Promise.all(Array.from({ length: n }, one));
  const t0 = performance.now();
  const times = await Promise.all(visits.map(({ dc }) => new Promise((resolve) => {
    let bytes = 0;
    dc.onmessage = (e) => {
      if (typeof e.data === 'string') {
        if (JSON.parse(e.data).type === 'done') resolve({ ms: performance.now() - t0, bytes });
      } else bytes += e.data.byteLength;
    };
    dc.send(JSON.stringify({ v: 1, type: 'get', path: file }));
  })));
  for (const { pc } of visits) pc.close();
  return times;
};

async function nginxIn(ns, addr, dir) {
  const conf = path.join(dir, 'nginx.conf');
  const port = 18000 + (process.pid % 1000);
  fs.writeFileSync(conf, `daemon off; user root; pid ${dir}/nginx.pid; error_log ${dir}/nginx.err;
events {} http { access_log off; sendfile on; server { listen ${addr}:${port}; root ${dir}/www; } }\n`);
  const p = spawn('ip', ['netns', 'exec', ns.name, 'nginx', '-c', conf, '-p', dir], { stdio: 'ignore' });
  for (let i = 0; i < 100; i++) {
    const r = spawnSync('ip', ['netns', 'exec', ns.name, 'ss', '-ltn'], { encoding: 'utf8' });
    if ((r.stdout || '').includes(`${addr}:${port}`)) return { p, url: `http://${addr}:${port}` };
    await sleep(50);
  }
  throw new Error('nginx did not start');
}

// One visit fetching /big.bin from headless Firefox in namespace ns.
async function firefoxVisit(ns, w, iceServers) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ambrel-path-firefox-'));
  try {
    const script = path.join(path.dirname(new URL(import.meta.url).pathname), 'firefox_path_visit.mjs');
    const r = await runFirefoxScript(ns.exec(['node', script, w.service, w.nodeId, '/big.bin', JSON.stringify(iceServers)]),
      home, 30 * 60 * 1000);
    if (r.status !== 0 || !r.json) throw new Error(`the Firefox visit failed: ${r.stderr.trim().split('\n').slice(-3).join(' / ')}`);
    return r.json;
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
}

const rate = (bytes, ms) => bytes / MiB / (ms / 1000);
console.log(`path benchmark; load average at start: ${load()} (${os.cpus().length} cores)`);

for (const name of profiles) {
  const profile = PROFILES[name];
  if (!profile) throw new Error(`unknown profile ${name}`);
  const size = process.env.AMBREL_PATH_MIB ? Number(process.env.AMBREL_PATH_MIB) * MiB : profile.size;
  console.log(`\n== ${name}: ${profile.delay} ms each way, jitter ±${profile.jitter} ms, loss ${profile.loss} %, ` +
    `${profile.rate ? profile.rate + ' Mbit/s' : 'no rate limit'}; ${size / MiB} MiB; load ${load()}`);
  const p = new Path(name, profile, emulatorPath);
  const w = new World({ ns: p.a, host: p.addrA });
  const browsers = [];
  let nginx;
  try {
    await p.ready();
    const data = pattern(size, 3);
    const want = fnvHex(data);
    fs.mkdirSync(w.site, { recursive: true });
    fs.writeFileSync(path.join(w.site, 'index.html'), '<!doctype html><title>home</title>');
    fs.writeFileSync(path.join(w.site, 'big.bin'), data);
    fs.writeFileSync(path.join(w.site, 'visitor.bin'), pattern(VISITOR_FILE, 5));
    fs.mkdirSync(w.data, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(w.data, 'visitlimit'), '100\n');
    await w.startService();
    await w.startStun();
    await w.startNode();
    // Browsers on the internet offer a server-reflexive candidate (a plain
    // address) beside their mDNS host names; here, with no NAT, it is the
    // host's address. AMBREL_PATH_BROWSER_STUN=0 leaves the browsers only
    // their mDNS names (which the two browsers of the pair, on one link,
    // resolve for each other, and the node does not).
    const iceServers = process.env.AMBREL_PATH_BROWSER_STUN === '0' ? [] : [{ urls: w.stun }];
    const visitor = await launchChromium(p.b);
    browsers.push(visitor);
    const page = visitor.page;
    await page.goto(w.service + '/');
    const before = p.counters();

    if (parts.includes('node')) {
      const cpu0 = treeCpu(w.node.pid);
      const d0 = p.receiveDrops().b;
      const r = await page.evaluate(VISIT_AND_FETCH, { nodeId: w.nodeId, file: '/big.bin', iceServers });
      const cpu = treeCpu(w.node.pid) - cpu0;
      const ok = r.bytes === size && r.digest === want;
      console.log(`node -> Chromium: ${rate(r.bytes, r.ms).toFixed(2)} MiB/s (request to last byte ${r.ms.toFixed(0)} ms), answer -> open ${r.answerToOpenMs.toFixed(0)} ms, ` +
        `node CPU ${(cpu / (size / MiB)).toFixed(4)} s/MiB, bytes ${ok ? 'verified' : `WRONG (${r.bytes})`}, ` +
        `datagrams dropped at the browser's full socket buffer ${p.receiveDrops().b - d0}`);
    }

    if (parts.includes('firefox')) {
      // Firefox and the script driving it run inside the visitor's namespace.
      const whyNot = whyNoFirefox();
      if (whyNot) {
        console.log(`node -> Firefox: skipped (${whyNot})`);
      } else {
        const cpu0 = treeCpu(w.node.pid);
        const d0 = p.receiveDrops().b;
        const r = await firefoxVisit(p.b, w, iceServers);
        const cpu = treeCpu(w.node.pid) - cpu0;
        const ok = r.bytes === size && r.digest === want;
        console.log(`node -> Firefox:  ${rate(r.bytes, r.ms).toFixed(2)} MiB/s (request to last byte ${r.ms.toFixed(0)} ms), answer -> open ${r.answerToOpenMs.toFixed(0)} ms, ` +
          `node CPU ${(cpu / (size / MiB)).toFixed(4)} s/MiB, bytes ${ok ? 'verified' : `WRONG (${r.bytes})`}, ` +
          `datagrams dropped at the browser's full socket buffer ${p.receiveDrops().b - d0}`);
      }
    }

    if (parts.includes('pair')) {
      const sender = await launchChromium(p.a);
      browsers.push(sender);
      const sp = sender.page;
      await sp.goto(w.service + '/');
      for (const pg of [page, sp]) {
        await pg.evaluate(PAGE_HELPERS);
        await pg.evaluate(PAIR_HELPERS);
      }
      const offer = await page.evaluate(async (iceServers) => {
        const pc = new RTCPeerConnection({ iceServers });
        const dc = pc.createDataChannel('bench');
        dc.binaryType = 'arraybuffer';
        window.pair = { pc, dc, opened: new Promise((r) => (dc.onopen = () => r(performance.now()))) };
        await pc.setLocalDescription(await pc.createOffer());
        await rtc.waitIce(pc);
        return pc.localDescription.sdp;
      }, iceServers);
      const answer = await sp.evaluate(async ({ sdp, iceServers }) => {
        const pc = new RTCPeerConnection({ iceServers });
        window.pair = { pc, channel: new Promise((r) => (pc.ondatachannel = (e) => r(e.channel))) };
        await pc.setRemoteDescription({ type: 'offer', sdp });
        await pc.setLocalDescription(await pc.createAnswer());
        await rtc.waitIce(pc);
        return pc.localDescription.sdp;
      }, { sdp: offer, iceServers });
      const setup = await page.evaluate(async (sdp) => {
        const t = performance.now();
        await window.pair.pc.setRemoteDescription({ type: 'answer', sdp });
        return (await window.pair.opened) - t;
      }, answer);
      const senderPid = Number(run('pgrep', ['-f', '-o', sender.profileDir || 'ambrel-chromium-']).trim().split('\n')[0]);
      const cpu0 = treeCpu(senderPid);
      const d0 = p.receiveDrops().b;
      const receiving = page.evaluate((total) => rtc.receive(window.pair.dc, total, performance.now()), size);
      await sp.evaluate(async (total) => rtc.stream(await window.pair.channel, total), size);
      const ms = await receiving;
      const cpu = treeCpu(senderPid) - cpu0;
      console.log(`Chromium pair:    ${rate(size, ms).toFixed(2)} MiB/s, answer -> open ${setup.toFixed(0)} ms, ` +
        `sending browser CPU ${(cpu / (size / MiB)).toFixed(4)} s/MiB, datagrams dropped at the receiving browser's full socket buffer ${p.receiveDrops().b - d0}`);
      await page.evaluate(() => window.pair.pc.close());
      await sp.evaluate(() => window.pair.pc.close());
    }

    if (parts.includes('tool')) {
      const toolPath = findPeerTool();
      if (!toolPath) throw new Error('rtc_peer_tool not found next to AMBREL_BINARY');
      await page.evaluate(PAGE_HELPERS);
      await page.evaluate(PAIR_HELPERS);
      for (const variant of toolVariants) {
        if (variant !== 'larger' && variant !== 'base') throw new Error(`unknown peer tool variant ${variant}`);
        const args = ['--quiet', ...(variant === 'base' ? ['--no-larger-packets'] : [])];
        const peer = new PeerTool(p.a, toolPath, args);
        try {
          await peer.waitFor((e) => e.event === 'ready', 10000, 'ready');
          const offer = await page.evaluate(async (iceServers) => {
            const pc = new RTCPeerConnection({ iceServers });
            const dc = pc.createDataChannel('bench');
            dc.binaryType = 'arraybuffer';
            rtc.pcs.tool = { pc, dc, opened: new Promise((r) => (dc.onopen = () => r(performance.now()))) };
            await pc.setLocalDescription(await pc.createOffer());
            await rtc.waitIce(pc, 3000).catch(() => {});
            return pc.localDescription.sdp;
          }, iceServers);
          peer.send({ cmd: 'offer', pc: 't', sdp: offer });
          const ans = await peer.waitFor((e) => e.event === 'answer' && e.pc === 't', 15000, 'answer');
          const setup = await page.evaluate(async (sdp) => {
            const t = performance.now();
            await rtc.pcs.tool.pc.setRemoteDescription({ type: 'answer', sdp });
            return (await rtc.pcs.tool.opened) - t;
          }, ans.sdp);
          const chan = await peer.waitFor((e) => e.event === 'channel' && e.pc === 't', 10000, 'channel');
          peer.send({ cmd: 'sctpstats' });
          const g0 = await peer.waitFor((e) => e.event === 'sctpstats', 5000, 'sctpstats');
          const cpu0 = treeCpu(peer.proc.pid);
          const d0 = p.receiveDrops().b;
          const receiving = page.evaluate((total) => rtc.receive(rtc.pcs.tool.dc, total, performance.now()), size);
          const samples = [];
          const sampler = setInterval(() => peer.send({ cmd: 'stats' }), process.env.AMBREL_PATH_SERIES ? 50 : 500);
          peer.send({ cmd: 'stream', pc: 't', id: chan.id, bytes: size, chunk: 16384 });
          const ms = await receiving;
          clearInterval(sampler);
          const cpu = treeCpu(peer.proc.pid) - cpu0;
          for (const e of peer.events) if (e.event === 'stats' && e.sctp && e.sctp.t && e.sctp.t.connected) samples.push(e.sctp.t);
          const from = peer.events.length;
          peer.send({ cmd: 'stats' });
          const last = (await peer.waitFor((e) => e.event === 'stats', 5000, 'stats', from)).sctp.t || {};
          peer.send({ cmd: 'sctpstats' });
          const g1 = await peer.waitFor((e) => e.event === 'sctpstats', 5000, 'sctpstats', from);
          const med = (k) => { const v = samples.map((x) => x[k]).sort((a, b) => a - b); return v.length ? v[v.length >> 1] : NaN; };
          const max = (k) => Math.max(...samples.map((x) => x[k]));
          const min = (k) => Math.min(...samples.map((x) => x[k]));
          console.log(`peer tool (${variant}): ${rate(size, ms).toFixed(2)} MiB/s, answer -> open ${setup.toFixed(0)} ms, ` +
            `CPU ${(cpu / (size / MiB)).toFixed(4)} s/MiB, packet size ${last.mtu ? last.mtu + 12 : '?'}, ` +
            `datagrams dropped at the browser's full socket buffer ${p.receiveDrops().b - d0}`);
          console.log(`  counters (${samples.length} samples): cwnd median ${(med('cwnd') / KiB).toFixed(0)} KiB, max ${(max('cwnd') / KiB).toFixed(0)} KiB; ` +
            `srtt median ${med('srtt_ms')} ms, max ${max('srtt_ms')} ms; RTO max ${max('rto_ms')} ms; ` +
            `browser's window min ${(min('peer_rwnd') / KiB).toFixed(0)} KiB; unacked chunks median ${med('unacked')}; ` +
            `data packets ${last.data_packets}, retransmitted ${last.retransmitted_packets} ` +
            `(${(100 * last.retransmitted_packets / last.data_packets).toFixed(2)} %), tail probes ${last.tail_probes}; ` +
            `T3 timeouts ${g1.t3_timeouts - g0.t3_timeouts}, fast retransmissions ${g1.fast_retransmitted - g0.fast_retransmitted}, ` +
            `SACKs in ${g1.sacks_in - g0.sacks_in}`);
          if (process.env.AMBREL_PATH_SERIES) {
            console.log('  series (cwnd KiB/srtt ms/rto ms/unacked/retransmitted): ' + samples.map((x) =>
              `${(x.cwnd / KiB).toFixed(0)}/${x.srtt_ms}/${x.rto_ms}/${x.unacked}/${x.retransmitted_packets}`).join(' '));
          }
        } finally {
          await page.evaluate(() => rtc.pcs.tool && rtc.pcs.tool.pc.close()).catch(() => {});
          await peer.stop();
        }
      }
    }

    if (parts.includes('http')) {
      // A namespace may pick only what the first namespace allows.
      const allowed = run('sysctl', ['-n', 'net.ipv4.tcp_allowed_congestion_control']).trim().split(/\s+/);
      const missing = ['cubic', 'reno'].filter((c) => !allowed.includes(c));
      if (missing.length) {
        run('sysctl', ['-q', '-w', `net.ipv4.tcp_allowed_congestion_control=${[...allowed, ...missing].join(' ')}`]);
        console.log(`(allowed ${missing.join(', ')} as TCP congestion control for namespaces)`);
      }
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ambrel-path-nginx-'));
      fs.mkdirSync(path.join(dir, 'www'));
      fs.copyFileSync(path.join(w.site, 'big.bin'), path.join(dir, 'www', 'big.bin'));
      nginx = await nginxIn(p.a, p.addrA, dir);
      nginx.dir = dir;
      for (const cc of ['cubic', 'reno']) {
        run('ip', ['netns', 'exec', p.a.name, 'sysctl', '-q', '-w', `net.ipv4.tcp_congestion_control=${cc}`]);
        const out = run('ip', ['netns', 'exec', p.b.name, 'curl', '-s', '-o', '/dev/null', '-w', '%{size_download} %{time_total}', `${nginx.url}/big.bin`]);
        const [bytes, secs] = out.trim().split(' ').map(Number);
        console.log(`HTTP (nginx -> curl, ${cc}): ${rate(bytes, secs * 1000).toFixed(2)} MiB/s${bytes === size ? '' : ` INCOMPLETE ${bytes}`}`);
      }
    }

    if (parts.includes('visitors') && name === 'wan') {
      const cpu0 = treeCpu(w.node.pid);
      const t0 = Date.now();
      const times = await page.evaluate(MANY_VISITS, { nodeId: w.nodeId, file: '/visitor.bin', n: VISITORS, iceServers });
      const wall = Date.now() - t0;
      const cpu = treeCpu(w.node.pid) - cpu0;
      const mem = memoryOf(w.node.pid);
      const rates = times.map((t) => rate(t.bytes, t.ms));
      const total = times.reduce((a, t) => a + t.bytes, 0);
      const slowest = Math.max(...times.map((t) => t.ms));
      console.log(`${VISITORS} visitors x ${VISITOR_FILE / MiB} MiB: aggregate ${rate(total, slowest).toFixed(2)} MiB/s ` +
        `(all bytes: ${total === VISITORS * VISITOR_FILE}), per visitor ${Math.min(...rates).toFixed(2)}-${Math.max(...rates).toFixed(2)} MiB/s, ` +
        `fairness (slowest/fastest) ${(Math.min(...rates) / Math.max(...rates)).toFixed(2)}, node CPU ${cpu.toFixed(1)} s ` +
        `(${(cpu / (total / MiB)).toFixed(4)} s/MiB), node RSS ${(mem.rssKiB / KiB).toFixed(1)} MiB, peak ${(mem.hwmKiB / KiB).toFixed(1)} MiB; wall ${(wall / 1000).toFixed(1)} s`);
    }

    const after = p.counters();
    console.log(`veth node side: rx ${after.a.rxPackets - before.a.rxPackets} packets / ${((after.a.rxBytes - before.a.rxBytes) / MiB).toFixed(1)} MiB, ` +
      `tx ${after.a.txPackets - before.a.txPackets} packets / ${((after.a.txBytes - before.a.txBytes) / MiB).toFixed(1)} MiB`);
    for (const line of await p.stopEmulators()) console.log(line);
    console.log(`load average at the end: ${load()}`);
  } catch (e) {
    console.log(`${name} failed: ${e.stack || e}`);
  } finally {
    for (const b of browsers) await b.close();
    if (nginx) {
      nginx.p.kill('SIGKILL');
      fs.rmSync(nginx.dir, { recursive: true, force: true });
    }
    for (const pr of w.procs) if (pr.exitCode === null && pr.signalCode === null) pr.kill('SIGKILL');
    fs.rmSync(w.dir, { recursive: true, force: true });
    p.remove();
  }
}
process.exit(0);
