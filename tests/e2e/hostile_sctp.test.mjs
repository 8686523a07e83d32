// Visitors with a WebRTC stack of their own (aiortc, tests/support/
// hostile_visitor.py) attacking the node's SCTP layer, against the real
// executable and the service double inside a network namespace of the
// test's own; an honest visit beside each attack still gets the site.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { runFirefoxScript, whyNoFirefox } from '../support/rtc_harness.mjs';
import { World, memoryOf, whyNoWorld } from '../support/visits_world.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const python = '/usr/bin/python3';
const visitor = path.join(here, '../support/hostile_visitor.py');
const why =
  whyNoWorld() ||
  (spawnSync(python, ['-c', 'import aiortc']).status !== 0 && 'python3-aiortc is not installed') ||
  '';

// The most the node's resident memory may grow while an attack runs. A
// visit's usrsctp association, its channels and what they hold are bounded
// by a few MiB; the old behaviour grew by about 10 MiB a second.
const kMaxGrowthKiB = 48 * 1024;

// Runs one subcommand of the hostile visitor; resolves with its last line.
function runVisitor(w, args, ms = 90000) {
  const argv = w.ns.exec([python, visitor, '--service', w.service, '--node', w.nodeId, ...args]);
  const p = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  p.stderr.on('data', (d) => (err += d));
  const lines = [];
  readline.createInterface({ input: p.stdout }).on('line', (l) => {
    try {
      lines.push(JSON.parse(l));
    } catch {}
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      p.kill('SIGKILL');
      reject(new Error(`hostile visitor ${args[0]} timed out; stderr: ${err.slice(-2000)}`));
    }, ms);
    p.on('exit', () => {
      clearTimeout(timer);
      const last = lines.findLast((l) => 'result' in l || 'error' in l);
      if (!last || last.error) reject(new Error(`hostile visitor ${args[0]}: ${JSON.stringify(last)}; stderr: ${err.slice(-2000)}`));
      else resolve(last.result);
    });
  });
}

// Samples the node's resident memory until stopped; gives the largest.
function sampleMemory(pid) {
  let most = memoryOf(pid).rssKiB;
  const timer = setInterval(() => {
    try {
      most = Math.max(most, memoryOf(pid).rssKiB);
    } catch {}
  }, 200);
  return () => {
    clearInterval(timer);
    return Math.max(most, memoryOf(pid).rssKiB);
  };
}

function count(text, needle) {
  return text.split(needle).length - 1;
}

test('hostile SCTP visitors against the node', { skip: why || false, timeout: 400000 }, async (t) => {
  const w = new World();
  t.after(() => w.close());
  fs.mkdirSync(w.site, { recursive: true });
  fs.writeFileSync(path.join(w.site, 'index.html'), '<!doctype html><title>Home</title><h1>Hello</h1>');
  await w.startService();
  await w.startStun();
  await w.startNode();
  // One visit first: the stack's one-time allocations are not the attack's.
  const warm = await runVisitor(w, ['honest-fetch']);
  assert.equal(warm.head.status, 200);

  await t.test('honest browsers are never taken for attackers', async () => {
    const errBefore = w.err.length;
    const page = await w.launchBrowser();
    await w.visit(page);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.state), 'loaded');
    if (!whyNoFirefox()) {
      const [cmd, args] = w.inNs(['node', path.join(here, '..', 'support', 'firefox_visit.mjs'), w.address, '/index.html']);
      const r = await runFirefoxScript([cmd, ...args], w.dir, 240000);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(JSON.parse(r.stdout.trim().split('\n').pop()).state, 'loaded');
    }
    await w.browser.close();
    w.browser = null;
    assert.doesNotMatch(w.err.slice(errBefore), /SCTP peer misbehaves|aborting SCTP association/);
  });

  await t.test('channels the node closed, flooded by a visitor that never resets its side', async () => {
    const before = memoryOf(w.node.pid).rssKiB;
    const errBefore = w.err.length;
    const stop = sampleMemory(w.node.pid);
    const attack = runVisitor(w, ['closed-flood', '--channels', '12', '--seconds', '20']);
    const honest = await runVisitor(w, ['honest-fetch']);
    const flood = await attack;
    const most = stop();
    const log = w.err.slice(errBefore);
    assert.equal(honest.head.status, 200, 'the honest visit beside it gets the page');
    assert.equal(honest.done, 'done');
    assert.deepEqual(flood.node_resets.length, 12, 'the node closed every channel: ' + JSON.stringify(flood));
    assert.equal(flood.sctp, 'closed', 'the node aborted the association: ' + JSON.stringify(flood));
    assert.ok(most - before < kMaxGrowthKiB, `RSS grew by ${most - before} KiB while ${flood.sent} bytes were sent`);
    assert.equal(count(log, 'msg="SCTP peer misbehaves, refusing what it sent"'), 1, log.slice(-3000));
    assert.equal(count(log, 'aborting SCTP association'), 1, log.slice(-3000));
    t.diagnostic(`closed-flood: sent ${flood.sent} bytes, RSS ${before} -> at most ${most} KiB`);
  });

  await t.test('a message abandoned by FORWARD-TSN with partial reliability forced on', async () => {
    const errBefore = w.err.length;
    const before = memoryOf(w.node.pid).rssKiB;
    const stop = sampleMemory(w.node.pid);
    const r = await runVisitor(w, ['forward-tsn', '--variant', '2', '--seconds', '6']);
    const honest = await runVisitor(w, ['honest-fetch']);
    const most = stop();
    const log = w.err.slice(errBefore);
    assert.equal(honest.head.status, 200);
    assert.ok(most - before < kMaxGrowthKiB, `RSS grew by ${most - before} KiB`);
    // The withheld fragment left the message incomplete and over our limit
    // once the rest arrived: nothing of it reached the fetch channel, and the
    // FORWARD-TSN never reached usrsctp.
    // Told once, as the visit's first misbehaviour (a visit's later ones are
    // at debug level).
    assert.equal(count(log, 'what="FORWARD-TSN'), 1, log.slice(-3000));
    assert.doesNotMatch(log, /fetch channel (flooded|.*bad request)/);
    t.diagnostic(`forward-tsn variant 2: ${JSON.stringify(r)}, RSS ${before} -> at most ${most} KiB`);
  });

  await t.test('a request to add 64000 outgoing streams goes unanswered', async () => {
    const r = await runVisitor(w, ['add-streams', '--seconds', '2']);
    assert.deepEqual(r.answers, [], JSON.stringify(r));
    assert.equal(r.sctp, 'connected');
  });

  await t.test('a reset of all streams closes every channel', async () => {
    const r = await runVisitor(w, ['reset-all', '--seconds', '10']);
    assert.equal(r.closed.length, 3, JSON.stringify(r));
  });
});
