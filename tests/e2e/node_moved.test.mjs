// A whole node moved to new folders: it runs, publishes and is visited; it is
// exported, restored elsewhere and run again, and it is the same node: the
// same ID and address, the service sees the same key, and the site and the
// request log came along. Then the same archive over an existing node, which
// needs --force.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { World, whyNoWorld } from '../support/visits_world.mjs';

const why = whyNoWorld();

async function visitAndRead(w, page) {
  await w.visit(page);
  const frame = page.frames().find((f) => f !== page.mainFrame());
  assert.ok(frame, 'the site frame exists');
  return frame.textContent('#h');
}

// The service double's registry, read from a page of its own origin.
async function registry(page) {
  return page.evaluate(() => fetch('/test/state').then((r) => r.json()));
}

test('a node exported and restored into new folders is the same node', { skip: why || false, timeout: 300000 }, async (t) => {
  const w = new World();
  t.after(() => w.close());
  fs.mkdirSync(path.join(w.site, 'notes'), { recursive: true });
  fs.writeFileSync(path.join(w.site, 'index.html'),
    '<!doctype html><html><head><title>Home</title></head><body><h1 id="h">Moved with its owner</h1></body></html>');
  fs.writeFileSync(path.join(w.site, 'notes', 'a.txt'), 'a note\n');

  await w.startService();
  await w.startStun();
  await w.startNode();
  const before = { id: w.nodeId, address: w.address };
  const page = await w.launchBrowser();
  assert.equal(await visitAndRead(w, page), 'Moved with its owner');
  const key = (await registry(page)).nodes.find((n) => n.id === before.id)?.public_key;
  assert.ok(key, 'the service knows the node');
  await w.stopNode();
  const log = fs.readFileSync(path.join(w.data, 'requests.log'), 'utf8');
  assert.match(log, /"\/index\.html"|"\/"/, 'the visit is in the request log');

  const archive = path.join(w.dir, 'node-export.tar.gz');
  const exported = w.command(['export', archive]);
  assert.equal(exported.status, 0, exported.stderr);
  assert.equal(fs.statSync(archive).mode & 0o777, 0o600);

  const old = { data: w.data, site: w.site };
  w.data = path.join(w.dir, 'moved', 'data');
  w.site = path.join(w.dir, 'moved', 'site');
  const restored = w.command(['restore', archive]);
  assert.equal(restored.status, 0, restored.stderr);
  for (const name of ['identity.json', 'requests.log'])
    assert.deepEqual(fs.readFileSync(path.join(w.data, name)), fs.readFileSync(path.join(old.data, name)), name);
  assert.equal(fs.readFileSync(path.join(w.site, 'notes', 'a.txt'), 'utf8'), 'a note\n');

  await t.test('run from the new folders, it has the same ID, address and key, and serves the site', async () => {
    await w.startNode();
    assert.equal(w.nodeId, before.id);
    assert.equal(w.address, before.address);
    assert.equal(await visitAndRead(w, page), 'Moved with its owner');
    const nodes = (await registry(page)).nodes;
    assert.deepEqual(nodes.map((n) => [n.id, n.public_key]), [[before.id, key]], 'no second node was registered');
    await w.stopNode();
  });

  await t.test('over an existing node the archive is refused unless forced', () => {
    fs.writeFileSync(path.join(old.site, 'index.html'), 'changed after the export');
    w.data = old.data;
    w.site = old.site;
    const refused = w.command(['restore', archive]);
    assert.notEqual(refused.status, 0);
    assert.match(refused.stderr, /an identity already exists here; use --force to replace it/);
    assert.equal(fs.readFileSync(path.join(old.site, 'index.html'), 'utf8'), 'changed after the export');
    const forced = w.command(['restore', archive, '--force']);
    assert.equal(forced.status, 0, forced.stderr);
    assert.match(fs.readFileSync(path.join(old.site, 'index.html'), 'utf8'), /Moved with its owner/);
  });
});
