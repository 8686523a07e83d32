// The visitor's chat, measured: the real node, the service double and
// headless Chromium in a network namespace of their own (the world of
// tests/e2e/visits_browser.test.mjs), the visitor client's chat speaking the
// node's message channel.
//   AMBREL_BINARY=<build>/src/app/ambrelnode node bench/chat_browser_bench.mjs
// Prints, in one run:
//  - a 10 MiB attachment from Chromium to the node over the message channel
//    (from the "msg" frame to "stored": the bytes, the kind check and the
//    store), beside the same 10 MiB between two Chromium peers in the same
//    page with the same flow control, and the node sending 10 MiB to the same
//    browser over a fetch channel;
//  - a message with five 10 MiB attachments: the whole exchange, and the
//    time from the browser's last byte leaving its send queue to "stored"
//    (what the node takes to finish the last file and store the message,
//    plus the last packets' flight).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { PAGE_HELPERS, PAIR_HELPERS, pattern } from '../tests/support/rtc_harness.mjs';
import { World, memoryOf, whyNoWorld } from '../tests/support/visits_world.mjs';

const MiB = 1024 * 1024;
const FILE = 10 * MiB;
const RUNS = 3; // a conversation takes 50 MiB of files an hour: three runs of 10 MiB fit

const why = whyNoWorld();
if (why) {
  console.error(`cannot run: ${why}`);
  process.exit(2);
}

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const fmt = (a, bytes) =>
  `median ${median(a).toFixed(0)} ms, ${(bytes / median(a) / 1000).toFixed(1)} MB/s (runs: ${a.map((x) => x.toFixed(0)).join(', ')})`;
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

// In the page: the chat client of the visitor client, opened on the visit.
const CHAT_HELPERS = `
window.bench = {
  async open(name, email) {
    const { ChatClient } = await import('./~chat.js');
    const pc = window.ambrelVisit.pc;
    const c = new ChatClient(pc, document.documentElement.dataset.node);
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
      const dc = c.dc;
      const mark = () => { if (!drained && dc.bufferedAmount === 0) drained = performance.now(); };
      const poll = () => { mark(); if (!drained) setTimeout(poll, 1); };
      poll();
    });
    await stored;
    const t1 = performance.now();
    return { ms: t1 - t0, afterDrain: t1 - (drained || t1) };
  },
};
`;

const w = new World();
try {
  fs.mkdirSync(w.site, { recursive: true });
  fs.writeFileSync(path.join(w.site, 'index.html'), '<!doctype html><title>bench</title><p>bench</p>');
  fs.writeFileSync(path.join(w.site, 'ten.bin'), pattern(FILE, 5));
  await w.startService();
  await w.startStun();
  await w.startNode();
  const page = await w.launchBrowser();
  await w.visit(page);
  await page.evaluate(PAGE_HELPERS);
  await page.evaluate(PAIR_HELPERS);
  await page.evaluate(CHAT_HELPERS);
  console.log(`load before: ${load()}`);

  const owner = await page.evaluate(() => window.bench.open('Bench', 'bench@example.org'));
  console.log(`chat open (owner "${owner}")`);

  const chat = [];
  const pair = [];
  const fetchNode = [];
  for (let i = 0; i < RUNS; i++) {
    const r = await page.evaluate(async ({ n, seed }) => window.bench.send([window.bench.file(`run${seed}.pdf`, n, seed)]), { n: FILE, seed: i + 1 });
    chat.push(r.ms);
    pair.push(await page.evaluate((n) => rtc.pairThroughput(n), FILE));
    fetchNode.push(await page.evaluate(async () => {
      const t0 = performance.now();
      const r = await window.ambrelVisit.get('/ten.bin');
      if (r.body.length !== 10 * 1024 * 1024) throw new Error('short file');
      return performance.now() - t0;
    }));
  }
  console.log(`10 MiB attachment, Chromium -> node (message channel, msg to stored): ${fmt(chat, FILE)}`);
  console.log(`10 MiB, Chromium -> Chromium (one page, same flow control):           ${fmt(pair, FILE)}`);
  console.log(`10 MiB, node -> Chromium (fetch channel, for reference):             ${fmt(fetchNode, FILE)}`);

  // Five 10 MiB files in a new conversation (its own 50 MiB allowance): a
  // new visit, since a visit has one chat.
  await w.visit(page);
  await page.evaluate(PAGE_HELPERS);
  await page.evaluate(CHAT_HELPERS);
  await page.evaluate(() => window.bench.open('Bench five', 'five@example.org'));
  const five = await page.evaluate(async (n) =>
    window.bench.send([1, 2, 3, 4, 5].map((s) => window.bench.file(`part${s}.pdf`, n, 10 + s))), FILE);
  console.log(`five 10 MiB attachments in one message: ${five.ms.toFixed(0)} ms in all (${(5 * FILE / five.ms / 1000).toFixed(1)} MB/s); ` +
    `last byte out of the browser to "stored": ${five.afterDrain.toFixed(1)} ms`);
  const mem = memoryOf(w.node.pid);
  console.log(`node memory: peak ${(mem.hwmKiB / 1024).toFixed(1)} MiB, now ${(mem.rssKiB / 1024).toFixed(1)} MiB`);
  console.log(`load after: ${load()}`);
} finally {
  await w.close();
}
