// Visits end to end: the real executable, the service double and headless
// Chromium (and Firefox) as the visitor, all inside a network namespace of the test's own.
// The browser opens the node's address, the visitor client makes the offer
// through the service, and the site's files arrive over WebRTC fetch channels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { pattern, runFirefoxScript, sha256Hex as sha, whyNoFirefox } from '../support/rtc_harness.mjs';
import { RAW_VISIT, World, holdLargeDatagrams, until, whyNoWorld } from '../support/visits_world.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const why = whyNoWorld();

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
  await w.startStun();
  await w.startNode();
  const nodeId = w.nodeId;
  const page = await w.launchBrowser();

  await t.test('the page, its style, image and a linked page load in the browser', async () => {
    await w.visit(page);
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
    const out = w.command(['log', '-n', '2']);
    assert.equal(out.status, 0, out.stderr);
    assert.equal(out.stdout.trim().split('\n').length, 2);
  });
});

// Visitors that stop reading or go quiet. Chromium gives a page no way to push
// back on a data channel: a page whose script is stuck still receives and
// acknowledges everything (a 64 MiB file went into a page busy for 45 s), and
// a frozen renderer stops answering ICE too, so its visit fails as "closed"
// (ICE gives up after 30 s) in a race with the 30 s stall rule. So the stalled
// visitor here is one whose side takes none of the node's data packets any
// more while its ICE checks and acknowledgements go on: to the node, exactly
// a reader that stopped.
test('a visitor that stops reading is cut off; a quiet visitor ends as idle', { skip: why || false, timeout: 400000 }, async (t) => {
  const w = new World();
  t.after(() => w.close());
  const MiB = 1024 * 1024;
  fs.mkdirSync(w.site, { recursive: true });
  fs.writeFileSync(path.join(w.site, 'index.html'), '<!doctype html><title>home</title><p>home</p>');
  fs.writeFileSync(path.join(w.site, 'small.txt'), 'small file\n');
  fs.writeFileSync(path.join(w.site, 'huge.bin'), pattern(48 * MiB, 6));

  await w.startService();
  await w.startStun();
  await w.startNode();
  const page = await w.launchBrowser();
  await page.goto(w.service + '/');
  const visitEnded = (id) => new RegExp(`msg="visit ended" visit=${id} outcome=(\\S+)[^\\n]*`).exec(w.err);

  await t.test('a visitor that stops reading has its channel closed after about 30 seconds', async (st) => {
    await page.evaluate(RAW_VISIT);
    await page.evaluate(async (nodeId) => {
      const v = await window.rawVisit(nodeId, ['ambrel-fetch-v1', 'ambrel-fetch-v1']);
      v.state[0].count = true;
      if (!(await window.rawWait(() => v.state.every((s) => s.opened), 20000))) throw new Error('channels did not open');
      v.dcs[0].send(JSON.stringify({ v: 1, type: 'get', path: '/huge.bin' }));
    }, w.nodeId);
    await until(() => page.evaluate((n) => window.raw.state[0].bytes >= n, 2 * MiB), 'the first 2 MiB', 30000);

    let shaper;
    try {
      shaper = holdLargeDatagrams(w.ns, w.udpPort);
    } catch (e) {
      st.skip(`cannot hold back datagrams here: ${e.message}`);
      return;
    }
    const from = Date.now();
    let after;
    try {
      await until(() => w.err.includes('visitor not reading'), 'the node to give up on the reader', 90000);
      after = Date.now() - from;
      assert.ok(shaper.held() > 0, 'data packets were held back');
    } finally {
      shaper.remove();
    }
    // No progress for 30 seconds, counted from the last bytes that left the
    // queue (at or after the moment the visitor stopped reading).
    assert.ok(after >= 29500, `closed after ${after} ms`);
    assert.ok(after < 60000, `closed only after ${after} ms`);
    const line = /level=WARN msg="closing fetch channel: visitor not reading" visit=([0-9a-f]{16}) channel=ambrel-fetch-v1\n/.exec(w.err);
    assert.ok(line, w.err);
    const id = line[1];

    // Reading again, the browser sees that channel closed before the whole
    // file; the visit and its other channel go on.
    const r = await page.evaluate(async () => {
      const v = window.raw;
      const closed = await window.rawWait(() => v.state[0].closed, 30000);
      v.dcs[1].send(JSON.stringify({ v: 1, type: 'get', path: '/small.txt' }));
      await window.rawWait(() => v.state[1].messages.length >= 3, 15000);
      return { closed, bytes: v.state[0].bytes, other: v.state[1].messages.map((m) => (typeof m === 'string' ? JSON.parse(m).type : m)), otherClosed: v.state[1].closed };
    });
    assert.equal(r.closed, true, 'the stalled channel is closed');
    assert.ok(r.bytes < 48 * MiB, `${r.bytes} bytes arrived`);
    assert.deepEqual(r.other, ['head', { binary: 11 }, 'done']);
    assert.equal(r.otherClosed, false);
    assert.equal(visitEnded(id), null, 'the visit goes on');

    // The visitor leaves: the visit ends as closed and is logged.
    await page.evaluate(() => window.raw.pc.close());
    const ended = await until(() => visitEnded(id), 'the visit to end', 60000);
    assert.equal(ended[1], 'closed');
    assert.match(ended[0], /paths="\[\/huge\.bin \/small\.txt\]"/);
  });

  await t.test('a bad AMBREL_TEST_TIMINGS stops the run and names the variable', async () => {
    const r = await w.stopNode();
    assert.equal(r.code, 0, w.err);
    for (const [value, says] of [
      ['idle=soon', 'ambrelnode: AMBREL_TEST_TIMINGS: idle: invalid duration "soon"'],
      ['idle=3s,nap=1s', 'ambrelnode: AMBREL_TEST_TIMINGS: unknown timing "nap"'],
    ]) {
      const out = w.command(['run'], { AMBREL_TEST_TIMINGS: value });
      assert.equal(out.status, 1, out.stderr);
      assert.ok(out.stderr.includes(says), out.stderr);
      assert.doesNotMatch(out.stdout, /Public folder/);
    }
  });

  await t.test('a visitor without requests ends as idle; one that keeps asking stays', async () => {
    w.nodeEnv = { AMBREL_TEST_TIMINGS: 'idle=5s,idlecheck=250ms' };
    await w.startNode();
    assert.match(w.err, /level=WARN msg="test timings in effect" gather=10s connect=45s checks=10s idle=5s idlecheck=250ms stall=30s recheck=500ms\n/);
    await page.reload();
    await page.evaluate(RAW_VISIT);
    const r = await page.evaluate(async (nodeId) => {
      const [quiet, busy] = await Promise.all([window.rawVisit(nodeId, ['ambrel-fetch-v1']), window.rawVisit(nodeId, ['ambrel-fetch-v1'])]);
      if (!(await window.rawWait(() => quiet.state[0].opened && busy.state[0].opened, 20000))) throw new Error('channels did not open');
      const get = (v, p) => v.dcs[0].send(JSON.stringify({ v: 1, type: 'get', path: p }));
      get(quiet, '/small.txt');
      await window.rawWait(() => quiet.state[0].messages.length >= 3);
      const last = Date.now();
      // The busy visitor asks every half second until the quiet one is let go.
      // The browser learns of the end from the node's closing packets, or,
      // should a loaded machine drop them, from its consent checks going
      // unanswered (30 s later), so it is given 45 s.
      let asked = 0;
      while (!quiet.state[0].closed && Date.now() - last < 45000) {
        get(busy, '/small.txt');
        asked++;
        await window.rawWait(() => busy.state[0].messages.length >= 3 * asked, 5000);
        await new Promise((res) => setTimeout(res, 500));
      }
      return { quietClosed: quiet.state[0].closed, quietAfter: Date.now() - last, busyClosed: busy.state[0].closed, asked };
    }, w.nodeId);
    assert.equal(r.quietClosed, true, 'the quiet visit is ended');
    assert.ok(r.quietAfter >= 4500, `ended ${r.quietAfter} ms after its last request`);
    assert.equal(r.busyClosed, false, 'the busy visit goes on');
    const idle = [...w.err.matchAll(/msg="visit ended" visit=[0-9a-f]{16} outcome=idle [^\n]*/g)];
    assert.equal(idle.length, 1, w.err);
    assert.match(idle[0][0], /ip=198\.18\.0\.1 duration=\S+ paths=\[\/small\.txt\] bytes_sent=11$/);

    const stop = await w.stopNode();
    assert.equal(stop.code, 0, w.err);
    const log = fs.readFileSync(path.join(w.data, 'requests.log'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    const outcomes = log.map((e) => e.outcome).sort();
    assert.deepEqual(outcomes, ['closed', 'idle', 'node shutting down']);
    const quiet = log.find((e) => e.outcome === 'idle');
    assert.deepEqual(quiet.paths, ['/small.txt']);
    assert.equal(quiet.bytes, 11);
  });
});

// Firefox reads at most 9216 bytes of a datagram: a node that put more in one
// would lose data to it. The site and files of every size arrive whole.
test('Firefox visits the node and the files arrive whole', { skip: why || whyNoFirefox() || false, timeout: 300000 }, async (t) => {
  const w = new World();
  t.after(() => w.close());
  fs.mkdirSync(w.site, { recursive: true });
  fs.writeFileSync(path.join(w.site, 'index.html'),
    '<!doctype html><html><head><title>Home page</title></head><body><h1 id="h">Hello from the node</h1></body></html>');
  const files = {
    '/one.bin': pattern(1, 1),
    '/forty.bin': pattern(40000, 3),
    '/big.bin': pattern(8 * 1024 * 1024 + 5, 6),
  };
  for (const [p, b] of Object.entries(files)) fs.writeFileSync(path.join(w.site, p), b);
  await w.startService();
  await w.startStun();
  await w.startNode();
  // Firefox and the script driving it run inside the namespace.
  const [cmd, args] = w.inNs(['node', path.join(here, '..', 'support', 'firefox_visit.mjs'), w.address, ...Object.keys(files)]);
  const r = await runFirefoxScript([cmd, ...args], w.dir, 240000);
  assert.equal(r.status, 0, r.stderr);
  const got = JSON.parse(r.stdout.trim().split('\n').pop());
  assert.equal(got.state, 'loaded');
  assert.equal(got.heading, 'Hello from the node');
  for (const [p, want] of Object.entries(files)) {
    const f = got.files.find((x) => x.path === p);
    assert.ok(f, p);
    assert.equal(f.status, 200, p);
    assert.equal(f.len, want.length, p);
    assert.equal(f.digest, sha(want), p);
  }
});
