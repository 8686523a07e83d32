// Our WebRTC stack against headless Chromium, in a network namespace of its own.
//   node bench/rtc_chromium_bench.mjs [MiB=128] [peers=200]
// (AMBREL_RTC_PEER_TOOL=path, or AMBREL_BINARY=<build>/src/app/ambrelnode to
// find the peer tool in that build tree.)
// Prints, in one run:
//  - throughput of one data channel node -> Chromium, 16 KiB messages, the
//    sender pausing above 1 MiB buffered and resuming below 256 KiB; beside
//    two Chromium peers in one page doing the same;
//  - time from createOffer to the channel's open event, both ways;
//  - the node's time from offer to answer;
//  - memory per connected idle peer connection in the node, and N
//    simultaneous connected peers (each channel answering a ping).
import { Namespace, PeerTool, PAGE_HELPERS, PAIR_HELPERS, canUseNamespaces, findPeerTool, launchChromium } from '../tests/support/rtc_harness.mjs';

const MiB = Number(process.argv[2] || 128);
const PEERS = Number(process.argv[3] || 200);
import { spawnSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';

// The namespace's UDP counters: datagrams its sockets dropped for want of
// receive room, and datagrams received (both ends of every transfer are in it).
const udpCounters = (ns) => {
  const out = spawnSync('ip', ['netns', 'exec', ns.name, 'cat', '/proc/net/snmp'], { encoding: 'utf8' }).stdout || '';
  const rows = out.split('\n').filter((l) => l.startsWith('Udp:')).map((l) => l.trim().split(/\s+/));
  if (rows.length < 2) return { drops: NaN, received: NaN };
  const at = (name) => Number(rows[1][rows[0].indexOf(name)]);
  return { drops: at('RcvbufErrors'), received: at('InDatagrams') };
};
const udpDrops = (ns) => udpCounters(ns).drops;
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];

// CPU time (clock ticks, user + system) of the node's peer tool, of all
// Chromium processes, and of the IO thread of Chromium's network service
// (which receives every datagram): where the time of a transfer goes.
const ticksOf = (statPath) => {
  try {
    const f = readFileSync(statPath, 'utf8');
    const rest = f.slice(f.lastIndexOf(')') + 2).split(' ');
    return Number(rest[11]) + Number(rest[12]);
  } catch {
    return 0;
  }
};
const cpuSample = (toolPid) => {
  const s = { node: ticksOf(`/proc/${toolPid}/stat`), chromium: 0, netIo: 0, at: performance.now() };
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    let cmd = '';
    try {
      cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      continue;
    }
    if (!cmd.includes('chromium')) continue;
    s.chromium += ticksOf(`/proc/${pid}/stat`);
    if (!cmd.includes('network.mojom.NetworkService')) continue;
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
      try {
        if (readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').startsWith('Chrome_ChildIOT')) {
          s.netIo += ticksOf(`/proc/${pid}/task/${tid}/stat`);
        }
      } catch {}
    }
  }
  return s;
};
const cpuShare = (a, b) => {
  const secs = (b.at - a.at) / 1000;
  // /proc counts 100 ticks a second: ticks per second are percent of a core.
  const pct = (k) => ((b[k] - a[k]) / secs).toFixed(0) + '%';
  return `node ${pct('node')}, Chromium ${pct('chromium')} (its network service's IO thread ${pct('netIo')}) of one core`;
};

const why = canUseNamespaces();
const tool = findPeerTool();
if (why || !tool) {
  console.error(why || 'rtc_peer_tool not found: set AMBREL_RTC_PEER_TOOL or AMBREL_BINARY');
  process.exit(2);
}

const ns = new Namespace();
let peer, browser;
try {
  peer = new PeerTool(ns, tool, ['--quiet']);
  await peer.waitFor((e) => e.event === 'ready', 10000);
  browser = await launchChromium(ns);
  const page = browser.page;
  await page.evaluate(PAGE_HELPERS);
  await page.evaluate(PAIR_HELPERS);

  // --- set-up times -------------------------------------------------------
  const pairTimes = await page.evaluate(async () => {
    const out = [];
    for (let i = 0; i < 7; i++) {
      const p = await rtc.pairSetup();
      out.push(p.ms);
      p.a.close();
      p.b.close();
    }
    return out;
  });
  const nodeTimes = [];
  const answerTimes = [];
  for (let i = 0; i < 7; i++) {
    const name = 'setup' + i;
    const offer = await page.evaluate(async (name) => {
      const pc = new RTCPeerConnection();
      rtc.pcs[name] = { pc, t0: performance.now(), dc: pc.createDataChannel('bench') };
      await pc.setLocalDescription(await pc.createOffer());
      await rtc.waitIce(pc);
      return pc.localDescription.sdp;
    }, name);
    const from = peer.events.length;
    peer.send({ cmd: 'offer', pc: name, sdp: offer });
    const ans = await peer.waitFor((e) => e.event === 'answer' && e.pc === name, 15000, 'answer', from);
    answerTimes.push(ans.ms);
    nodeTimes.push(
      await page.evaluate(async ({ name, sdp }) => {
        const p = rtc.pcs[name];
        await p.pc.setRemoteDescription({ type: 'answer', sdp });
        await rtc.waitOpen(p.dc);
        return performance.now() - p.t0;
      }, { name, sdp: ans.sdp }),
    );
    if (i < 6) {
      await page.evaluate((name) => rtc.pcs[name].pc.close(), name);
      peer.send({ cmd: 'closepc', pc: name });
    }
  }
  console.log(`set-up, createOffer to open: Chromium pair median ${median(pairTimes).toFixed(1)} ms; ` +
    `Chromium -> our node median ${median(nodeTimes).toFixed(1)} ms (both include ICE gathering in the page)`);
  console.log(`our node, offer received to answer ready (no STUN server): median ${median(answerTimes).toFixed(2)} ms`);

  // --- throughput ---------------------------------------------------------
  const total = MiB * 1024 * 1024;
  const runs = 2;
  const pairRates = [], nodeRates = [];
  const pairCpu = [], nodeCpu = [];
  let pairDrops = 0, nodeDrops = 0;
  const nodeDatagrams = [];
  for (let r = 0; r < runs; r++) {
    const d0 = udpDrops(ns);
    let c0 = cpuSample(peer.proc.pid);
    const pairMs = await page.evaluate((total) => rtc.pairThroughput(total), total);
    pairCpu.push(cpuShare(c0, cpuSample(peer.proc.pid)));
    pairRates.push(total / pairMs / 1000);
    pairDrops += udpDrops(ns) - d0;

    const name = 'setup6';
    const chan = await peer.waitFor((e) => e.event === 'channel' && e.pc === name, 10000);
    const recv = page.evaluate(({ name, total }) => {
      rtc.pcs[name].got = rtc.receive(rtc.pcs[name].dc, total, performance.now());
      return true;
    }, { name, total });
    await recv;
    const from = peer.events.length;
    const u0 = udpCounters(ns);
    c0 = cpuSample(peer.proc.pid);
    peer.send({ cmd: 'stream', pc: name, id: chan.id, bytes: total, chunk: 16384 });
    const nodeMs = await page.evaluate((name) => rtc.pcs[name].got, name);
    nodeCpu.push(cpuShare(c0, cpuSample(peer.proc.pid)));
    await peer.waitFor((e) => (e.event === 'streamed' || e.event === 'error') && e.pc === name, 60000, 'streamed', from);
    nodeRates.push(total / nodeMs / 1000);
    const u1 = udpCounters(ns);
    nodeDrops += u1.drops - u0.drops;
    nodeDatagrams.push(u1.received - u0.received);
  }
  peer.send({ cmd: 'sctpstats' });
  const st = await peer.waitFor((e) => e.event === 'sctpstats', 5000, 'sctpstats');
  console.log(`  node SCTP counters: ${JSON.stringify(st)}`);
  peer.send({ cmd: 'stats' });
  const sizes = await peer.waitFor((e) => e.event === 'stats', 5000, 'stats', peer.events.length - 1);
  console.log(`  SCTP packet sizes of the node's connections: ${[...new Set(sizes.packet_sizes)].join(', ')} bytes`);
  const pairBest = Math.max(...pairRates), nodeBest = Math.max(...nodeRates);
  console.log(`throughput, one channel, 16 KiB messages, ${MiB} MiB, flow control 1 MiB / 256 KiB, best of ${runs}:`);
  console.log(`  Chromium -> Chromium (one page): ${pairBest.toFixed(1)} MB/s  (runs: ${pairRates.map((x) => x.toFixed(1)).join(', ')})`);
  console.log(`  our node -> Chromium:            ${nodeBest.toFixed(1)} MB/s  (runs: ${nodeRates.map((x) => x.toFixed(1)).join(', ')})`);
  console.log(`  UDP datagrams dropped at a full receive buffer: pair ${pairDrops}, node -> Chromium ${nodeDrops}`);
  console.log(`  UDP datagrams of each node run, both ways: ${nodeDatagrams.join(', ')}`);
  console.log(`  CPU during the pair's best run: ${pairCpu[pairRates.indexOf(pairBest)]}`);
  console.log(`  CPU during the node's best run: ${nodeCpu[nodeRates.indexOf(nodeBest)]}`);
  console.log(`  ratio node / browser pair: ${(nodeBest / pairBest).toFixed(2)}`);
  await page.evaluate(() => rtc.pcs.setup6.pc.close());
  peer.send({ cmd: 'closepc', pc: 'setup6' });

  // --- many peers and memory ---------------------------------------------
  await new Promise((r) => setTimeout(r, 1500));
  peer.send({ cmd: 'stats' });
  const before = await peer.waitFor((e) => e.event === 'stats', 5000, 'stats', peer.events.length - 1);
  const t0 = Date.now();
  let errors = 0;
  const batch = 20;
  for (let start = 0; start < PEERS; start += batch) {
    const names = [];
    for (let i = start; i < Math.min(PEERS, start + batch); i++) names.push('many' + i);
    const offers = await page.evaluate(async (names) => {
      return Promise.all(names.map(async (name) => {
        const pc = new RTCPeerConnection();
        const dc = pc.createDataChannel('echo-many');
        rtc.pcs[name] = { pc, dc };
        await pc.setLocalDescription(await pc.createOffer());
        await rtc.waitIce(pc);
        return pc.localDescription.sdp;
      }));
    }, names);
    const from = peer.events.length;
    names.forEach((name, i) => peer.send({ cmd: 'offer', pc: name, sdp: offers[i] }));
    const answers = await Promise.all(names.map((name) => peer.waitFor((e) => e.event === 'answer' && e.pc === name, 20000, 'answer ' + name, from)));
    const ok = await page.evaluate(async ({ names, sdps }) => {
      const res = await Promise.allSettled(names.map(async (name, i) => {
        const p = rtc.pcs[name];
        await p.pc.setRemoteDescription({ type: 'answer', sdp: sdps[i] });
        await rtc.waitOpen(p.dc, 30000);
        const m = rtc.nextMessage(p.dc, 20000);
        p.dc.send('ping ' + name);
        return (await m) === 'ping ' + name;
      }));
      return res.map((r) => r.status === 'fulfilled' && r.value);
    }, { names, sdps: answers.map((a) => a.sdp) });
    errors += ok.filter((x) => !x).length;
  }
  await new Promise((r) => setTimeout(r, 2000));
  peer.send({ cmd: 'stats' });
  const after = await peer.waitFor((e) => e.event === 'stats' && e.connected >= 0, 5000, 'stats', peer.events.length - 1);
  const perPeer = (after.rss_kib - before.rss_kib) / PEERS;
  console.log(`${PEERS} simultaneous peers from one page: ${after.connected} connected in the node, ${errors} failed, ` +
    `${((Date.now() - t0) / 1000).toFixed(1)} s to set up`);
  console.log(`memory per connected idle peer connection in the node: ${perPeer.toFixed(0)} KiB ` +
    `(RSS ${before.rss_kib} -> ${after.rss_kib} KiB)`);
  console.log(`node errors reported: ${peer.count((e) => e.event === 'error')}`);
} finally {
  if (browser) await browser.close();
  if (peer) await peer.stop();
  ns.remove();
}
