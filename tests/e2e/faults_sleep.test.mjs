// The computer sleeps: the real executable, the service double, coturn and
// headless Chromium inside a network namespace of the test's own
// (tests/support/faults_world.mjs).
//
// What the sequence asserts: a visit is open; the service stops answering
// pings; right after the node's next ping the node is stopped (SIGSTOP) for
// longer than its ping period while the service drops the presence
// connection; on SIGCONT the node reads the loss at once and is connected
// again well before its pong wait (60 s from the ping) could run out
// (deadline 15 s), with no "no pong" in its log; a new visit loads the site.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { FaultsWorld, sleep, until, whyNoWorld } from '../support/faults_world.mjs';

const why = whyNoWorld();

test('a node stopped while the service drops it is back within seconds of resuming', { skip: why || false, timeout: 180000 }, async (t) => {
  const w = new FaultsWorld();
  t.after(() => w.close());
  w.writeSite();
  await w.startService();
  await w.startStun();
  await w.startNode();
  const page = await w.launchBrowser();
  assert.equal(await w.visitLoads(page), 'loaded');

  // The service stops answering pings, and the node is stopped while its
  // next ping waits for the pong: the worst moment for a loss to happen.
  assert.equal(w.control('POST', '/test/script', { id: w.nodeId, script: { noPong: true } }).status, 200);
  const mark = w.lastSeq();
  assert.ok(w.waitEvent('ping', mark, 45000), 'the node pinged');
  w.suspendNode();
  try {
    assert.equal(w.dropPresence({ terminate: true }).status, 200);
    assert.ok(w.waitEvent('presence-close', mark, 10000), 'the double saw its side close');
    // The fault itself: asleep for longer than a ping period.
    await sleep(35000);
  } finally {
    w.resumeNode();
  }
  const back = w.waitEvent('presence-auth', mark, 15000);
  assert.ok(back, `not back online within 15 s of resuming\n${w.err.slice(-3000)}`);
  // The control calls block this process's event loop: let the node's log catch up.
  await until(() => /msg="presence connection lost, will reconnect"[^]*msg="connected to server"/.test(w.err),
    'the reconnect in the log', 10000);
  assert.doesNotMatch(w.err, /no pong/);

  const again = await w.launchBrowser();
  assert.equal(await w.visitLoads(again), 'loaded');
  const frame = again.frames().find((f) => f !== again.mainFrame());
  assert.equal(await frame.textContent('#h'), 'Still here');

  // A visit that died during the sleep ends once, not once per timer.
  const ended = [...w.err.matchAll(/msg="visit ended".*?visit=([0-9a-f]{16})/g)].map((m) => m[1]);
  assert.equal(new Set(ended).size, ended.length, `a visit ended twice:\n${ended.join('\n')}`);
});
