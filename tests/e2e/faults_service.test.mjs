// The service misbehaves: the real executable, the service double, coturn
// and the node inside a network namespace of the test's own
// (tests/support/faults_world.mjs). The double counts every presence attempt.
//
// What each sequence asserts:
//
// 1. A service that takes the connection and never answers the upgrade is
//    given the whole opening limit (15 s); garbage and a 503 fail at once.
//    Each failure is followed by exactly one attempt per reconnect delay (no
//    storm; delays growing 1, 2, 4, 8 s) and the node comes back by itself.
// 2. Down, then flapping (up 5 s, down 5 s), then up. The node keeps trying
//    at the reconnect delays (a bounded number of attempts), is online again
//    after the service comes back, and uploads its unchanged offline page
//    only once over all of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { FaultsWorld, gaps, sleep, until, whyNoWorld } from '../support/faults_world.mjs';

const why = whyNoWorld();

test('a service that hangs, garbles or refuses the upgrade is retried at the reconnect delays', { skip: why || false, timeout: 180000 }, async (t) => {
  const w = new FaultsWorld();
  t.after(() => w.close());
  w.writeSite();
  await w.startService();
  await w.startStun();
  await w.startNode();

  // Hang: the whole opening limit, then a normal reconnect.
  let mark = w.lastSeq();
  w.faults({ presence: [{ upgrade: 'hang' }] });
  w.dropPresence();
  const t0 = Date.now();
  assert.ok(w.waitEvent('presence-auth', mark, 40000), w.err.slice(-3000));
  assert.ok(Date.now() - t0 >= 15000, `an unanswered upgrade was given up after ${Date.now() - t0} ms`);
  // The control calls block this process's event loop: let the node's log catch up.
  await until(() => /msg="presence connection lost, will reconnect".*opening handshake timed out after 15s/.test(w.err),
    'the time-out in the log', 10000);
  assert.doesNotMatch(w.err, /WebSocket handshake: The socket was closed due to a timeout/);
  let dials = w.events('presence-dial', mark);
  assert.deepEqual(dials.map((d) => d.fault), ['hang', null]);

  // Garbage twice, then a 503: four attempts, each after a longer delay.
  mark = w.lastSeq();
  w.faults({ presence: [{ upgrade: 'garbage', times: 2 }, { upgrade: 'unavailable' }] });
  w.dropPresence();
  assert.ok(w.waitEvent('presence-auth', mark, 40000), w.err.slice(-3000));
  dials = w.events('presence-dial', mark);
  assert.deepEqual(dials.map((d) => d.fault), ['garbage', 'garbage', 'unavailable', null]);
  // Lower bounds only: the delays before jitter are 1, 2, 4 and 8 s.
  const g = gaps(dials);
  assert.ok(g[0] >= 2000 - 50 && g[1] >= 4000 - 50 && g[2] >= 8000 - 50, `gaps ${g}`);
});

test('a service that is down, then flaps, then stays up gets a bounded number of attempts and one offline upload', { skip: why || false, timeout: 180000 }, async (t) => {
  const w = new FaultsWorld();
  t.after(() => w.close());
  w.writeSite();
  fs.writeFileSync(path.join(w.site, 'offline.html'), '<!doctype html><p>Back soon</p>\n');
  await w.startService();
  await w.startStun();
  await w.startNode();
  assert.ok(w.waitEvent('offline-put', 0, 15000), 'the offline page was uploaded');

  // Down for 12 s: attempts only at the growing delays.
  const mark = w.lastSeq();
  w.faults({ presence: [{ upgrade: 'refuse', times: 100000 }] });
  w.dropPresence();
  await sleep(12000);
  const down = w.events('presence-dial', mark);
  assert.ok(down.length >= 2 && down.length <= 4, `${down.length} attempts in 12 s down`);

  // Flapping: up 5 s, down 5 s, four times.
  for (let i = 0; i < 4; i++) {
    w.reset();
    await sleep(5000);
    w.faults({ presence: [{ upgrade: 'refuse', times: 100000 }] });
    w.dropPresence();
    await sleep(5000);
  }
  const flapping = w.events('presence-dial', mark);
  // Each loss starts over at 1 s and at most a handful of attempts fit into
  // 10 s at 1, 2, 4 s: far from a storm.
  assert.ok(flapping.length <= 4 + 4 * 4, `${flapping.length} attempts in 52 s of outages`);

  // Up for good: back within the longest delay the outages could have
  // reached, and the unchanged offline page was never uploaded again.
  const up = w.lastSeq();
  w.reset();
  assert.ok(w.waitEvent('presence-auth', up, 90000), w.err.slice(-3000));
  assert.equal(w.events('offline-put', 0).length, 1);
  assert.ok(!/msg="offline page upload failed/.test(w.err));
});
