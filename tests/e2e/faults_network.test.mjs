// The network changes under a running node: the real executable, the
// service double, coturn and headless Chromium inside a network namespace of
// the test's own (tests/support/faults_world.mjs).
//
// What the sequence asserts:
// 1. The node's address moves to another subnet and the default route with
//    it: a new visit is answered with a candidate for the new address and
//    loads the site.
// 2. The link goes down for 30 s and comes back: the node is still (or
//    again) online and a new visit loads the site.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { FaultsWorld, sleep, whyNoWorld } from '../support/faults_world.mjs';

const why = whyNoWorld();

function ipIn(w, args) {
  const r = spawnSync('ip', ['-n', w.ns.name, ...args], { encoding: 'utf8' });
  assert.equal(r.status, 0, `ip ${args.join(' ')}: ${r.stderr}`);
}

test('a node whose address moves or whose link drops keeps serving new visits', { skip: why || false, timeout: 180000 }, async (t) => {
  const w = new FaultsWorld();
  t.after(() => w.close());
  fs.mkdirSync(w.site, { recursive: true });
  fs.writeFileSync(path.join(w.site, 'index.html'),
    '<!doctype html><html><head><title>Net</title></head><body><h1 id="h">Moved along</h1></body></html>');
  await w.startService();
  await w.startNode();
  const first = await w.launchBrowser();
  assert.equal(await w.visitLoads(first), 'loaded');
  await w.browser.close();

  // The address moves to another subnet; the default route follows.
  ipIn(w, ['addr', 'add', '198.19.7.1/32', 'dev', 'va']);
  ipIn(w, ['addr', 'del', '198.18.0.1/32', 'dev', 'va']);
  ipIn(w, ['route', 'replace', 'default', 'dev', 'va']);
  let mark = w.lastSeq();
  const moved = await w.launchBrowser();
  assert.equal(await w.visitLoads(moved), 'loaded', w.err.slice(-3000));
  const answers = w.events('signal', mark).filter((e) => e.message?.type === 'visit-answer');
  assert.ok(answers.length >= 1);
  assert.match(answers.at(-1).message.sdp, /a=candidate:.* 198\.19\.7\.1 /, 'a candidate for the new address');
  await w.browser.close();

  // The link is down for 30 s, then back.
  ipIn(w, ['link', 'set', 'va', 'down']);
  await sleep(30000);
  ipIn(w, ['link', 'set', 'va', 'up']);
  ipIn(w, ['route', 'replace', 'default', 'dev', 'va']);
  mark = w.lastSeq();
  const back = await w.launchBrowser();
  assert.equal(await w.visitLoads(back), 'loaded', w.err.slice(-3000));
  const frame = back.frames().find((f) => f !== back.mainFrame());
  assert.equal(await frame.textContent('#h'), 'Moved along');
});
