// The node killed (SIGKILL) at random moments while it starts, goes online,
// mirrors a changing offline page and has its publish state switched: the
// real executable and the service double inside a network namespace of the
// test's own (tests/support/faults_world.mjs).
//
// What the sequence asserts, after each of 20 kills:
// - every state file of the settings folder is whole: each JSON file parses,
//   `published` says on or off, `offline_hash` is a digest or empty, every
//   line of the request log is a JSON object;
// - no temporary file of an interrupted write is left once a later run has
//   gone online;
// and at the end, a node started once more goes online and mirrors the page
// as it is on disk now.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { binary } from '../support/visits_world.mjs';
import { FaultsWorld, sleep, until, whyNoWorld } from '../support/faults_world.mjs';

const why = whyNoWorld();
const KILLS = Number(process.env.AMBREL_FAULT_KILLS || 20);

function checkStateFiles(dir) {
  for (const name of fs.readdirSync(dir)) {
    const p = path.join(dir, name);
    if (!fs.statSync(p).isFile()) continue;
    const text = fs.readFileSync(p, 'utf8');
    if (name.endsWith('.json')) assert.doesNotThrow(() => JSON.parse(text), `${name} does not parse: ${JSON.stringify(text)}`);
    if (name === 'published') assert.match(text, /^(on|off)\n$/, `published: ${JSON.stringify(text)}`);
    if (name === 'offline_hash') assert.match(text, /^([0-9a-f]{64})?\n$/, `offline_hash: ${JSON.stringify(text)}`);
    if (name === 'requests.log' || name === 'requests.log.old') {
      for (const line of text.split('\n').slice(0, -1)) assert.doesNotThrow(() => JSON.parse(line), `${name}: ${line}`);
      assert.ok(text === '' || text.endsWith('\n'), `${name} ends in a torn line`);
    }
  }
}

test('a node killed at random moments leaves whole state files and comes back', { skip: why || false, timeout: 180000 }, async (t) => {
  const w = new FaultsWorld();
  t.after(() => w.close());
  fs.mkdirSync(w.site, { recursive: true });
  fs.writeFileSync(path.join(w.site, 'index.html'), '<!doctype html><p>hi</p>\n');
  await w.startService();
  await w.startNode();
  process.kill(w.node.pid, 'SIGKILL');
  await w.exited;

  const rng = (n) => crypto.randomInt(n);
  for (let i = 0; i < KILLS; i++) {
    fs.writeFileSync(path.join(w.site, 'offline.html'), `<!doctype html><p>away ${i}</p>\n`);
    const [cmd, args] = w.inNs([binary, 'run', ...w.flags()]);
    const p = spawn(cmd, args, { env: w.env(), stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    p.stderr.on('data', (d) => (err += d));
    const exited = new Promise((resolve) => p.on('exit', resolve));
    // Publish switched by the command while the node runs, as the settings page would.
    const toggler = spawn(...w.inNs([binary, 'publish', i % 2 ? 'off' : 'on', ...w.flags()]), { env: w.env(), stdio: 'ignore' });
    const toggled = new Promise((resolve) => toggler.on('exit', resolve));
    await sleep(200 + rng(2500));
    p.kill('SIGKILL');
    await exited;
    await toggled;
    checkStateFiles(w.data);
  }

  // Once more, to the end: online, the current page mirrored, no leftovers.
  fs.writeFileSync(path.join(w.data, 'published'), 'on\n');
  const page = '<!doctype html><p>away for good</p>\n';
  fs.writeFileSync(path.join(w.site, 'offline.html'), page);
  await w.startNode();
  await until(() => {
    const st = w.control('GET', '/test/state').json;
    const mirrored = st?.offline?.[w.nodeId];
    return mirrored && Buffer.from(mirrored.content, 'base64').toString('utf8') === page;
  }, 'the current offline page mirrored', 30000);
  await until(() => /^[0-9a-f]{64}\n$/.test(fs.readFileSync(path.join(w.data, 'offline_hash'), 'utf8')), 'offline_hash', 10000);
  checkStateFiles(w.data);
  const leftovers = fs.readdirSync(w.data).filter((n) => /\.tmp/.test(n));
  assert.deepEqual(leftovers, [], 'temporary files of interrupted writes');
});
