// Visits end to end, measured: the real node, the service double and headless
// Chromium, inside a network namespace of their own (the world of
// tests/e2e/visits_browser.test.mjs).
//   AMBREL_BINARY=<build>/src/app/ambrelnode node bench/visits_browser_bench.mjs [parts]
// (parts: a comma-separated choice of load, download, visitors; all by default)
// Prints, in one run:
//  - page load: a 20-file page of 2 MiB in all, loaded by the browser through
//    the visitor client (4 fetch channels, the site frame's requests served by
//    its service worker), beside the same page from the node's local preview
//    server over HTTP; and the same 20 files asked for at once by script;
//  - a 64 MiB file over one fetch channel, beside two Chromium peers in one
//    page sending 64 MiB with the node's flow control (16 KiB messages, pause
//    above 1 MiB buffered, resume below 256 KiB);
//  - 32 simultaneous visitors (each its own peer connection, two fetch
//    channels, four files), and the node's memory around them.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { PAGE_HELPERS, PAIR_HELPERS, pattern } from '../tests/support/rtc_harness.mjs';
import { RAW_VISIT, World, memoryOf, until, whyNoWorld } from '../tests/support/visits_world.mjs';

const KiB = 1024;
const MiB = 1024 * KiB;
const RUNS = 5;
const VISITORS = 32;
const parts = process.argv[2] ? process.argv[2].split(',') : ['load', 'download', 'visitors'];

const why = whyNoWorld();
if (why) {
  console.error(`cannot run: ${why}`);
  process.exit(2);
}

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const ms = (a) => `median ${median(a).toFixed(0)} ms (runs: ${a.map((x) => x.toFixed(0)).join(', ')})`;
const mbps = (bytes, t) => (bytes / t / 1000).toFixed(1);
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

// The page: index.html with 4 style sheets, 5 scripts and 10 images, 2 MiB
// in all. Files are padded with comments to their sizes.
function writePage(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const sizes = [160, 140, 120, 100, 90, 60, 40, 30, 20, 12, 200, 180, 150, 130, 110, 100, 80, 60, 40];
  const scale = (2 * MiB - 4 * KiB) / (sizes.reduce((a, b) => a + b, 0) * KiB);
  const assets = sizes.map((k, i) => {
    const kind = i < 4 ? 'css' : i < 9 ? 'js' : 'svg';
    return { name: `a${i}.${kind}`, kind, size: Math.floor(k * KiB * scale) };
  });
  const pad = (head, tail, size, open, close) => {
    const fill = Math.max(0, size - head.length - tail.length - open.length - close.length);
    return head + open + 'x'.repeat(fill) + close + tail;
  };
  for (const a of assets) {
    let text;
    if (a.kind === 'css') text = pad(`.m${a.name.replace(/\W/g, '')} { color: red; }\n`, '', a.size, '/*', '*/');
    else if (a.kind === 'js') text = pad(`window.loaded = (window.loaded || 0) + 1;\n`, '', a.size, '/*', '*/');
    else text = pad('<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8"/>', '</svg>', a.size, '<!--', '-->');
    fs.writeFileSync(path.join(dir, a.name), text);
  }
  const head = assets.filter((a) => a.kind === 'css').map((a) => `<link rel="stylesheet" href="${a.name}">`).join('\n');
  const body = assets.filter((a) => a.kind !== 'css').map((a) => (a.kind === 'js' ? `<script src="${a.name}"></script>` : `<img src="${a.name}">`)).join('\n');
  const index = `<!doctype html><html><head><meta charset="utf-8"><title>bench page</title>\n${head}\n</head><body>\n${body}\n`;
  fs.writeFileSync(path.join(dir, 'index.html'), index + ' '.repeat(Math.max(0, 2 * MiB - assets.reduce((a, b) => a + b.size, 0) - index.length - 15)) + '</body></html>\n');
  const names = ['index.html', ...assets.map((a) => a.name)];
  const total = names.reduce((a, n) => a + fs.statSync(path.join(dir, n)).size, 0);
  return { names, total };
}

// In a page: times n loads of url (with ?r=i) in the iframe, each until its
// load event, and checks every sub-resource arrived.
const TIME_FRAME_LOADS = async ({ frameId, url, n }) => {
  const f = document.getElementById(frameId);
  const times = [];
  let bad = '';
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    await new Promise((res) => {
      f.addEventListener('load', res, { once: true });
      f.src = `${url}?r=${i}${Math.random()}`;
    });
    times.push(performance.now() - t0);
    const entries = f.contentWindow.performance.getEntriesByType('resource');
    const ok = entries.filter((e) => e.responseStatus === 200).length;
    if (ok !== 19 || f.contentWindow.loaded !== 5) bad = `${ok} of 19 resources, ${f.contentWindow.loaded} scripts ran`;
  }
  return { times, bad };
};

const w = new World();
try {
  const site = w.site;
  fs.mkdirSync(site, { recursive: true });
  fs.writeFileSync(path.join(site, 'index.html'), '<!doctype html><title>home</title><p>home</p>\n');
  const page20 = writePage(path.join(site, 'page'));
  fs.writeFileSync(path.join(site, 'huge.bin'), pattern(64 * MiB, 1));
  const visitorFiles = { '/v/one.bin': 1 * KiB, '/v/sixteen.bin': 16 * KiB, '/v/sixtyfour.bin': 64 * KiB, '/v/quarter.bin': 256 * KiB };
  fs.mkdirSync(path.join(site, 'v'));
  for (const [p, n] of Object.entries(visitorFiles)) fs.writeFileSync(path.join(site, p), pattern(n, n % 251));
  // 32 visitors and the visitor client all come from one address; the
  // per-address share is 40 percent of the limit.
  fs.mkdirSync(w.data, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(w.data, 'visitlimit'), '100\n');

  console.log(`load average at start: ${load()} (${os.cpus().length} cores)`);
  await w.startService();
  // A STUN server that answers, as in real use (the node answers a visit
  // once its candidates are gathered).
  await w.startStun();
  await w.startNode();
  const pid = w.node.pid;
  const atStart = memoryOf(pid);
  const page = await w.launchBrowser();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });

  // --- page load ---------------------------------------------------------
  await w.visit(page);
  if (parts.includes('load')) {
  const overRtc = await page.evaluate(TIME_FRAME_LOADS, { frameId: 'site', url: `/${w.nodeId}/site/page/index.html`, n: RUNS });
  const rtcFetch = [];
  for (let i = 0; i < RUNS; i++) {
    rtcFetch.push(await page.evaluate(async (names) => {
      const t0 = performance.now();
      const all = await Promise.all(names.map((n) => window.ambrelVisit.get('/page/' + n)));
      if (all.some((r) => r.status !== 200)) throw new Error('a file was not served');
      return performance.now() - t0;
    }, page20.names));
  }

  const pv = await page.context().newPage();
  const pvCdp = await page.context().newCDPSession(pv);
  await pvCdp.send('Network.enable');
  await pvCdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  await pv.goto(w.preview);
  await pv.evaluate(() => {
    const f = document.createElement('iframe');
    f.id = 'bench';
    document.body.append(f);
  });
  const overHttp = await pv.evaluate(TIME_FRAME_LOADS, { frameId: 'bench', url: '/page/index.html', n: RUNS });
  const httpFetch = [];
  for (let i = 0; i < RUNS; i++) {
    httpFetch.push(await pv.evaluate(async (names) => {
      const t0 = performance.now();
      await Promise.all(names.map((n) => fetch('/page/' + n, { cache: 'no-store' }).then((r) => r.arrayBuffer())));
      return performance.now() - t0;
    }, page20.names));
  }
  await pv.close();
  console.log(`page load, 20 files, ${(page20.total / MiB).toFixed(2)} MiB, cache off:`);
  console.log(`  through the visitor client (4 fetch channels, service worker): ${ms(overRtc.times)}${overRtc.bad ? ' INCOMPLETE: ' + overRtc.bad : ''}`);
  console.log(`  from the local preview over HTTP:                              ${ms(overHttp.times)}${overHttp.bad ? ' INCOMPLETE: ' + overHttp.bad : ''}`);
  console.log(`  the 20 files at once by script: fetch channels ${ms(rtcFetch)}; preview HTTP ${ms(httpFetch)}`);
  }

  // --- one large file ----------------------------------------------------
  await page.evaluate(RAW_VISIT);
  await page.evaluate(PAGE_HELPERS);
  await page.evaluate(PAIR_HELPERS);
  const total = 64 * MiB;
  if (parts.includes('download')) {
  const fetchRuns = [];
  const pairRuns = [];
  for (let r = 0; r < 2; r++) {
    const got = await page.evaluate(async ({ nodeId, total }) => {
      const v = await window.rawVisit(nodeId, ['ambrel-fetch-v1']);
      v.state[0].count = true;
      if (!(await window.rawWait(() => v.state[0].opened, 20000))) throw new Error('channel did not open');
      const dc = v.dcs[0];
      const t0 = performance.now();
      const done = new Promise((res) => dc.addEventListener('message', (e) => {
        if (typeof e.data === 'string' && JSON.parse(e.data).type === 'done') res(performance.now() - t0);
      }));
      dc.send(JSON.stringify({ v: 1, type: 'get', path: '/huge.bin' }));
      const ms = await done;
      const bytes = v.state[0].bytes;
      v.pc.close();
      if (bytes !== total) throw new Error(`got ${bytes} of ${total} bytes`);
      return ms;
    }, { nodeId: w.nodeId, total });
    fetchRuns.push(total / got / 1000);
    const pairMs = await page.evaluate((total) => rtc.pairThroughput(total), total);
    pairRuns.push(total / pairMs / 1000);
  }
  const fmtRate = (a) => `best ${Math.max(...a).toFixed(1)} MB/s (runs: ${a.map((x) => x.toFixed(1)).join(', ')})`;
  console.log('64 MiB over one channel, 16 KiB messages, flow control 1 MiB / 256 KiB:');
  console.log(`  node fetch channel -> Chromium:  ${fmtRate(fetchRuns)}`);
  console.log(`  Chromium -> Chromium (one page): ${fmtRate(pairRuns)}`);
  }

  // --- many visitors -----------------------------------------------------
  if (parts.includes('visitors')) {
  if (parts.includes('download')) await until(() => (w.err.match(/msg="visit ended"/g) || []).length >= 2, 'the download visits to end', 30000);
  await new Promise((r) => setTimeout(r, 1000));
  let peakReset = true;
  try {
    fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  } catch {
    peakReset = false;
  }
  // One round: VISITORS visitors at once, each fetching its files; then
  // they leave and the node ends their visits.
  const round = async () => {
    const before = memoryOf(pid);
    const connectedBefore = (w.err.match(/msg="visitor connected"/g) || []).length;
    const many = await page.evaluate(async ({ nodeId, n, files }) => {
      const t0 = performance.now();
      const one = async () => {
        const v = await window.rawVisit(nodeId, ['ambrel-fetch-v1', 'ambrel-fetch-v1']);
        v.t = { answered: performance.now() - t0 };
        if (v.reply.type !== 'visit-answer') return { v, ok: false, why: v.reply.type };
        if (!(await window.rawWait(() => v.state.every((s) => s.opened), 30000))) return { v, ok: false, why: 'channels did not open' };
        v.t.open = performance.now() - t0;
        // Two files on each channel, one after the other.
        const paths = Object.keys(files);
        const fetchOne = (i, p) => new Promise((res) => {
          const dc = v.dcs[i];
          const before = v.state[i].bytes;
          const types = [];
          const h = (e) => {
            if (typeof e.data !== 'string') return;
            types.push(JSON.parse(e.data).type);
            if (types.at(-1) === 'done' || types.at(-1) === 'error') {
              dc.removeEventListener('message', h);
              res(types.join(',') === 'head,done' && v.state[i].bytes - before === files[p]);
            }
          };
          dc.addEventListener('message', h);
          dc.addEventListener('close', () => res(false));
          dc.send(JSON.stringify({ v: 1, type: 'get', path: p }));
        });
        const onChannel = async (i, list) => {
          for (const p of list) if (!(await fetchOne(i, p))) return false;
          return true;
        };
        const r = await Promise.all([onChannel(0, paths.slice(0, 2)), onChannel(1, paths.slice(2))]);
        v.t.done = performance.now() - t0;
        return { v, ok: r.every(Boolean), why: r.every(Boolean) ? '' : 'a file came short' };
      };
      const results = await Promise.all(Array.from({ length: n }, one));
      const ms = performance.now() - t0;
      window.many = results.map((r) => r.v);
      const phase = (k) => results.map((r) => r.v.t[k]).filter((x) => x !== undefined).sort((a, b) => a - b);
      return { ms, ok: results.filter((r) => r.ok).length, why: [...new Set(results.map((r) => r.why).filter(Boolean))],
        answered: phase('answered'), open: phase('open'), done: phase('done') };
    }, { nodeId: w.nodeId, n: VISITORS, files: visitorFiles });
    await until(() => (w.err.match(/msg="visitor connected"/g) || []).length - connectedBefore >= many.ok, 'the node to count them', 10000).catch(() => {});
    const during = memoryOf(pid);
    const connected = (w.err.match(/msg="visitor connected"/g) || []).length - connectedBefore;
    await page.evaluate(() => window.many.forEach((v) => v.pc.close()));
    const endedBefore = (w.err.match(/msg="visit ended"/g) || []).length;
    await until(() => (w.err.match(/msg="visit ended"/g) || []).length - endedBefore >= VISITORS, 'the visits to end', 60000).catch(() => {});
    await new Promise((r) => setTimeout(r, 1000));
    const after = memoryOf(pid);
    return { many, connected, before, during, after };
  };
  const { many, connected, before, during, after } = await round();
  // Two more rounds: memory the node keeps for later visits levels off.
  const later = [await round(), await round()];
  const perVisitor = Object.values(visitorFiles).reduce((a, b) => a + b, 0);
  console.log(`${VISITORS} simultaneous visitors from one page (each: own peer connection, 2 fetch channels, ` +
    `4 files, ${(perVisitor / KiB).toFixed(0)} KiB): ${many.ok} served in full, ${connected} connected in the node, ` +
    `${(many.ms / 1000).toFixed(2)} s from the first offer to the last file${many.why.length ? '; failures: ' + many.why.join(', ') : ''}`);
  const spread = (a) => a.length ? `${(a[0] / 1000).toFixed(2)} / ${(a[Math.floor(a.length / 2)] / 1000).toFixed(2)} / ${(a.at(-1) / 1000).toFixed(2)} s` : 'none';
  console.log(`  since the first offer (first / median / last): answer in the page ${spread(many.answered)}; ` +
    `channels open ${spread(many.open)}; files done ${spread(many.done)}`);
  console.log(`node memory: RSS ${(atStart.rssKiB / KiB).toFixed(1)} MiB online and idle; before the visitors ` +
    `${(before.rssKiB / KiB).toFixed(1)} MiB, with all ${VISITORS} connected ${(during.rssKiB / KiB).toFixed(1)} MiB, ` +
    `after they left ${(after.rssKiB / KiB).toFixed(1)} MiB; after two more such rounds ` +
    `${later.map((r) => (r.after.rssKiB / KiB).toFixed(1)).join(' and ')} MiB ` +
    `(${later.map((r) => r.many.ok).join(' and ')} served in full)`);
  console.log(`node peak (VmHWM): ${(after.hwmKiB / KiB).toFixed(1)} MiB ` +
    (peakReset ? `during the first ${VISITORS} visitors (peak reset before them)` : 'over the whole run (could not reset the peak)') +
    `; ${(later[1].after.hwmKiB / KiB).toFixed(1)} MiB after all three rounds`);
  }
  console.log(`load average at end: ${load()}`);
} finally {
  await w.close();
}
