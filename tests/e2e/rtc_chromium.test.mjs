// Interoperability of our WebRTC stack with real peers: headless Chromium
// (and, where it is installed, aiortc) makes the offer, our peer tool answers,
// and data channels carry text and binary messages both ways, including
// empty and 256 KiB ones, and close from either side. Everything runs inside
// a network namespace the test creates and removes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import {
  Namespace,
  PeerTool,
  PAGE_HELPERS,
  canUseNamespaces,
  findPeerTool,
  launchChromium,
  pattern,
  fnvHex,
  sha256Hex,
} from '../support/rtc_harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const tool = findPeerTool();
const why =
  canUseNamespaces() ||
  (!tool && 'rtc_peer_tool is not built (build the tree first)') ||
  (!fs.existsSync('/usr/bin/chromium') && 'chromium is not installed') ||
  '';

test('chromium offers, our node answers, channels carry messages and close both ways', { skip: why || false, timeout: 240000 }, async (t) => {
  const ns = new Namespace();
  let peer, browser;
  try {
    peer = new PeerTool(ns, tool);
    await peer.waitFor((e) => e.event === 'ready', 10000, 'the peer tool to start');
    browser = await launchChromium(ns);
    const page = browser.page;
    await page.evaluate(PAGE_HELPERS);

    const offer = await page.evaluate(async () => {
      const pc = new RTCPeerConnection();
      rtc.pc = pc;
      rtc.dcs = {
        ordered: pc.createDataChannel('echo-ordered', { protocol: 'chat-v1' }),
        unordered: pc.createDataChannel('echo-unordered', { ordered: false }),
        plain: pc.createDataChannel('plain'),
      };
      rtc.fromNode = { plain: [], made: [] };
      for (const dc of Object.values(rtc.dcs)) dc.binaryType = 'arraybuffer';
      rtc.dcs.plain.addEventListener('message', (e) => rtc.fromNode.plain.push(e.data));
      rtc.closed = {};
      for (const [k, dc] of Object.entries(rtc.dcs)) dc.addEventListener('close', () => (rtc.closed[k] = true));
      pc.addEventListener('datachannel', (e) => {
        const dc = e.channel;
        dc.binaryType = 'arraybuffer';
        rtc.made = dc;
        dc.addEventListener('message', (m) => rtc.fromNode.made.push(m.data));
      });
      await pc.setLocalDescription(await pc.createOffer());
      await rtc.waitIce(pc);
      return pc.localDescription.sdp;
    });
    peer.send({ cmd: 'offer', sdp: offer });
    const answer = await peer.waitFor((e) => e.event === 'answer' || e.event === 'error', 15000, 'the answer');
    assert.equal(answer.event, 'answer', JSON.stringify(answer));
    assert.match(answer.sdp, /a=max-message-size:262144/);
    await page.evaluate(async (sdp) => {
      await rtc.pc.setRemoteDescription({ type: 'answer', sdp });
      await Promise.all(Object.values(rtc.dcs).map((dc) => rtc.waitOpen(dc)));
    }, answer.sdp);
    await peer.waitFor((e) => e.event === 'state' && e.state === 'connected', 10000, 'connected');
    // Chromium controls and nominates; once that pair's check has worked on
    // our side too, our ICE is completed.
    await peer.waitFor((e) => e.event === 'ice' && e.state === 'completed', 10000, 'ICE completed');
    assert.deepEqual(
      peer.events.filter((e) => e.event === 'ice').map((e) => e.state).slice(0, 3),
      ['checking', 'connected', 'completed'],
    );

    const chans = {};
    for (const label of ['echo-ordered', 'echo-unordered', 'plain']) {
      chans[label] = await peer.waitFor((e) => e.event === 'channel' && e.label === label, 10000, `channel ${label}`);
    }
    assert.equal(chans['echo-ordered'].protocol, 'chat-v1');
    assert.equal(chans['echo-ordered'].ordered, true);
    assert.equal(chans['echo-unordered'].ordered, false);
    const ids = Object.values(chans).map((c) => c.id);
    assert.equal(new Set(ids).size, 3);

    await t.test('text and binary, empty and 256 KiB, echoed on ordered and unordered channels', async () => {
      const res = await page.evaluate(async () => {
        const big = rtc.pattern(262144, 7);
        const msgs = ['hello', '', new ArrayBuffer(0), big.buffer, 'a'.repeat(262144), 'h\u00e9llo \u2713', new Uint8Array([0, 1, 2]).buffer];
        const describe = async (m) => (typeof m === 'string' ? 's:' : 'b:') + (await rtc.hex(m));
        const want = await Promise.all(msgs.map(describe));
        const out = {};
        for (const key of ['ordered', 'unordered']) {
          const dc = rtc.dcs[key];
          const got = [];
          const done = new Promise((resolve, reject) => {
            const t = setTimeout(() => reject(new Error(key + ': only ' + got.length + ' echoes')), 30000);
            dc.onmessage = (e) => {
              got.push(e.data);
              if (got.length === msgs.length) { clearTimeout(t); resolve(); }
            };
          });
          for (const m of msgs) dc.send(m);
          await done;
          dc.onmessage = null;
          out[key] = await Promise.all(got.map(describe));
        }
        return { want, out };
      });
      assert.deepEqual(res.out.ordered, res.want, 'ordered echoes come back identical and in order');
      assert.deepEqual([...res.out.unordered].sort(), [...res.want].sort(), 'unordered echoes all come back');
      // What the node itself received on the ordered channel.
      const seen = peer.events.filter((e) => e.event === 'message' && e.id === chans['echo-ordered'].id);
      assert.equal(seen.length, 7);
      assert.deepEqual(
        seen.map((e) => e.size),
        [5, 0, 0, 262144, 262144, 'h\u00e9llo \u2713'.length + 3, 3],
      );
      assert.deepEqual(seen.map((e) => e.binary), [false, false, true, true, false, false, true]);
      assert.equal(seen[3].sha256, sha256Hex(pattern(262144, 7)));
      assert.equal(seen[0].text, 'hello');
    });

    await t.test('the node sends text, binary, empty and 256 KiB messages', async () => {
      const plain = chans.plain.id;
      peer.send({ cmd: 'send', id: plain, text: 'from node' });
      peer.send({ cmd: 'send', id: plain, pattern: 262144, seed: 5, binary: true });
      peer.send({ cmd: 'send', id: plain, text: '' });
      peer.send({ cmd: 'send', id: plain, b64: '', binary: true });
      peer.send({ cmd: 'send', id: plain, pattern: 262145, seed: 5, binary: true }); // above Chromium's limit
      const err = await peer.waitFor((e) => e.event === 'error' && e.id === plain, 10000, 'the over-size refusal');
      assert.match(err.message, /larger than/);
      await page.waitForFunction(() => rtc.fromNode.plain.length >= 4, null, { timeout: 20000 });
      const got = await page.evaluate(async () =>
        Promise.all(rtc.fromNode.plain.map(async (m) => ({ text: typeof m === 'string', size: typeof m === 'string' ? m.length : m.byteLength, hex: await rtc.hex(m) }))),
      );
      assert.equal(got.length, 4);
      assert.deepEqual(got.map((g) => g.text), [true, false, true, false]);
      assert.deepEqual(got.map((g) => g.size), [9, 262144, 0, 0]);
      assert.equal(got[1].hex, fnvHex(pattern(262144, 5)));
      // Chromium answered the node's size probe: on this machine the node's
      // SCTP packets are as large as Chromium reads whole.
      const from = peer.events.length;
      peer.send({ cmd: 'stats' });
      const st = await peer.waitFor((e) => e.event === 'stats', 5000, 'stats', from);
      assert.deepEqual(st.packet_sizes, [2048]);
    });

    await t.test('a channel the node opens reaches the browser', async () => {
      peer.send({ cmd: 'create', label: 'node-made', ordered: true });
      const created = await peer.waitFor((e) => e.event === 'created', 10000, 'created');
      await peer.waitFor((e) => e.event === 'open' && e.id === created.id, 10000, 'the node channel to open');
      await page.waitForFunction(() => rtc.made && rtc.made.readyState === 'open', null, { timeout: 10000 });
      assert.equal(await page.evaluate(() => rtc.made.label), 'node-made');
      assert.equal(await page.evaluate(() => rtc.made.id), created.id);
      peer.send({ cmd: 'send', id: created.id, text: 'hi from a node channel' });
      await page.waitForFunction(() => rtc.fromNode.made.length === 1, null, { timeout: 10000 });
      await page.evaluate(() => rtc.made.send('back'));
      const m = await peer.waitFor((e) => e.event === 'message' && e.id === created.id, 10000, 'the reply');
      assert.equal(m.text, 'back');
    });

    await t.test('closing on either side closes the channel on the other', async () => {
      // The browser closes "plain".
      await page.evaluate(() => rtc.dcs.plain.close());
      await peer.waitFor((e) => e.event === 'close' && e.id === chans.plain.id, 10000, 'the node to see the close');
      // The node closes "echo-unordered".
      peer.send({ cmd: 'close', id: chans['echo-unordered'].id });
      await page.waitForFunction(() => rtc.closed.unordered === true, null, { timeout: 10000 });
      // The remaining channel still works.
      const echoed = await page.evaluate(async () => {
        const p = rtc.nextMessage(rtc.dcs.ordered);
        rtc.dcs.ordered.send('still open');
        return p;
      });
      assert.equal(echoed, 'still open');
    });

    await t.test('closing the connection on the browser side ends it on the node', async () => {
      await page.evaluate(() => rtc.pc.close());
      await peer.waitFor((e) => e.event === 'close' && e.id === chans['echo-ordered'].id, 40000, 'channels to close');
    });
  } finally {
    if (browser) await browser.close();
    if (peer) await peer.stop();
    ns.remove();
  }
});

const python = '/usr/bin/python3';
const aiortcWhy =
  why ||
  (spawnSync(python, ['-c', 'import aiortc']).status !== 0 && 'python3-aiortc is not installed') ||
  '';

// Debian's aiortc offers the older 'm=application <port> DTLS/SCTP 5000' line
// with a=sctpmap; our answer must come back in that same form.
test('aiortc offers, our node answers, channels carry messages and close both ways', { skip: aiortcWhy || false, timeout: 180000 }, async () => {
  const ns = new Namespace();
  let peer, py;
  try {
    peer = new PeerTool(ns, tool);
    await peer.waitFor((e) => e.event === 'ready', 10000, 'the peer tool to start');
    const argv = ns.exec([python, path.join(here, 'aiortc_offerer.py')]);
    py = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'] });
    let pyErr = '';
    py.stderr.on('data', (d) => (pyErr += d.toString()));
    const lines = [];
    let wake = () => {};
    readline.createInterface({ input: py.stdout }).on('line', (l) => {
      try {
        lines.push(JSON.parse(l));
      } catch {}
      wake();
    });
    const nextLine = (key, ms = 40000) =>
      new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`aiortc: no ${key}; stderr: ${pyErr.slice(-2000)}; lines: ${JSON.stringify(lines).slice(-1000)}`)), ms);
        const check = () => {
          const i = lines.findIndex((l) => key in l || 'error' in l);
          if (i < 0) return;
          clearTimeout(timer);
          resolve(lines.splice(i, 1)[0]);
        };
        wake = check;
        check();
      });

    const offer = await nextLine('offer');
    peer.send({ cmd: 'offer', sdp: offer.offer });
    const answer = await peer.waitFor((e) => e.event === 'answer' || e.event === 'error', 15000, 'the answer');
    assert.equal(answer.event, 'answer', JSON.stringify(answer));
    assert.match(offer.offer, /m=application \d+ DTLS\/SCTP 5000/);
    assert.match(answer.sdp, /m=application 9 DTLS\/SCTP 5000\r\n/);
    assert.match(answer.sdp, /a=sctpmap:5000 webrtc-datachannel \d+\r\n/);
    assert.doesNotMatch(answer.sdp, /a=sctp-port/);
    py.stdin.write(JSON.stringify({ answer: answer.sdp }) + '\n');

    const ready = await nextLine('ready_for_node_messages');
    // aiortc controls and nominates too.
    await peer.waitFor((e) => e.event === 'ice' && e.state === 'completed', 10000, 'ICE completed');
    assert.ok(!ready.error, JSON.stringify(ready));
    const plain = await peer.waitFor((e) => e.event === 'channel' && e.label === 'plain-aiortc', 5000, 'plain channel');
    const echo = await peer.waitFor((e) => e.event === 'channel' && e.label === 'echo-aiortc', 5000, 'echo channel');
    assert.equal(echo.protocol, 'p1');
    const unordered = await peer.waitFor((e) => e.event === 'channel' && e.label === 'echo-aiortc-unordered', 5000, 'unordered channel');
    assert.equal(unordered.ordered, false);
    peer.send({ cmd: 'send', id: plain.id, text: 'from node' });
    peer.send({ cmd: 'send', id: plain.id, pattern: 65536, seed: 9, binary: true });
    peer.send({ cmd: 'send', id: plain.id, text: '' });
    peer.send({ cmd: 'close', id: plain.id });
    const closedByPeer = await nextLine('closed_unordered');
    assert.ok(!closedByPeer.error, JSON.stringify(closedByPeer));
    await peer.waitFor((e) => e.event === 'close' && e.id === unordered.id, 10000, 'the node to see the close');
    {
      const from = peer.events.length;
      peer.send({ cmd: 'stats' });
      const st = await peer.waitFor((e) => e.event === 'stats', 5000, 'stats', from);
      // aiortc offers the older form and reads a record into 1500 bytes: the
      // node tries no larger packets with it (a padded probe read in two
      // pieces left it a record behind, and a close never arrived).
      assert.deepEqual(st.packet_sizes, [1212]);
    }
    py.stdin.write('ok\n');
    const result = await nextLine('result');
    assert.ok(!result.error, JSON.stringify(result));
    assert.deepEqual(result.result, {
      echo: [true, true, true, true, true, true, true],
      unordered: true,
      from_node: [true, true, true],
      closed_by_node: true,
      after_close: true,
    });
  } finally {
    if (py && py.exitCode === null) py.kill('SIGKILL');
    if (peer) await peer.stop();
    ns.remove();
  }
});
