// Protected folders end to end: the real executable, the service double and
// headless Chromium as the visitor. The page makes its device key with
// WebCrypto, gets an e-mail assertion from the service double, signs in on
// the account channel, lists and downloads a protected folder's files on the
// files channel, resumes on a second visit, and loses access on the open
// channel the moment its session is ended.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import zlib from 'node:zlib';

import { pattern, sha256Hex as sha } from '../support/rtc_harness.mjs';
import { RAW_VISIT, World, whyNoWorld } from '../support/visits_world.mjs';

const why = whyNoWorld();

// A true-colour PNG with alpha whose pixels come from colour(x, y).
function png(width, height, colour) {
  const chunk = (type, body) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(body.length);
    const typed = Buffer.concat([Buffer.from(type, 'ascii'), body]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(typed));
    return Buffer.concat([head, typed, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const raw = Buffer.alloc(height * (1 + width * 4));
  for (let y = 0; y < height; y++) {
    const row = y * (1 + width * 4);
    for (let x = 0; x < width; x++) raw.set(colour(x, y), row + 1 + x * 4);
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// The JPEG with an EXIF APP1 segment right after its start-of-image marker
// that gives the orientation (big-endian TIFF, one directory entry).
function withOrientation(jpeg, orientation) {
  const tiff = Buffer.from([0x4d, 0x4d, 0x00, 0x2a, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0, 0, 0, 0, 0]);
  const data = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff]);
  const head = Buffer.from([0xff, 0xe1, 0, 0]);
  head.writeUInt16BE(data.length + 2, 2);
  return Buffer.concat([jpeg.subarray(0, 2), head, data, jpeg.subarray(2)]);
}

// In the page: a landscape JPEG, red on its left half and blue on its right,
// as Chromium encodes it; base64.
const LANDSCAPE_JPEG = async ({ width, height }) => {
  const canvas = new OffscreenCanvas(width, height);
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#f00';
  ctx.fillRect(0, 0, width / 2, height);
  ctx.fillStyle = '#00f';
  ctx.fillRect(width / 2, 0, width / 2, height);
  const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.95 })).arrayBuffer());
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
};

// Page helpers: ask one request on a channel and collect its answer (an
// error, a listing, or a head with its body up to done).
const SHARING_PAGE = `
window.ask = (v, i, msg, ms = 15000) => new Promise((resolve, reject) => {
  const st = v.state[i];
  const start = st.messages.length;
  const t0 = Date.now();
  v.dcs[i].send(JSON.stringify(msg));
  const poll = () => {
    const got = st.messages.slice(start);
    const texts = got.filter((m) => typeof m === 'string').map((m) => JSON.parse(m));
    const last = texts[texts.length - 1];
    if (last && last.type !== 'head') {
      const chunks = got.filter((m) => typeof m !== 'string');
      return resolve({ first: texts[0], last, bodyBytes: chunks.reduce((n, c) => n + c.binary, 0) });
    }
    if (st.closed) return reject(new Error('channel closed'));
    if (Date.now() - t0 > ms) return reject(new Error('no answer to ' + JSON.stringify(msg)));
    setTimeout(poll, 20);
  };
  poll();
});
// Collects the binary body of the next "get" on channel i.
window.download = (v, i, msg) => new Promise((resolve, reject) => {
  const dc = v.dcs[i];
  const parts = [];
  let head = null;
  const onMsg = async (e) => {
    if (typeof e.data !== 'string') { parts.push(new Uint8Array(e.data)); return; }
    const m = JSON.parse(e.data);
    if (m.type === 'head') { head = m; return; }
    dc.removeEventListener('message', onMsg);
    if (m.type !== 'done') return resolve({ error: m });
    const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let off = 0;
    for (const p of parts) { all.set(p, off); off += p.length; }
    const digest = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', all))).map((x) => x.toString(16).padStart(2, '0')).join('');
    resolve({ head, length: all.length, digest });
  };
  dc.addEventListener('message', onMsg);
  dc.send(JSON.stringify(msg));
  setTimeout(() => reject(new Error('download timed out')), 30000);
});
// Asks for a thumbnail on channel i and decodes it as the browser would show it:
// its head, its size as an image, and the colours at two points.
window.thumbnail = (v, i, msg) => new Promise((resolve, reject) => {
  const dc = v.dcs[i];
  const parts = [];
  let head = null;
  const onMsg = async (e) => {
    if (typeof e.data !== 'string') { parts.push(new Uint8Array(e.data)); return; }
    const m = JSON.parse(e.data);
    if (m.type === 'head') { head = m; return; }
    dc.removeEventListener('message', onMsg);
    if (m.type !== 'done') return resolve({ error: m });
    try {
      const blob = new Blob(parts, { type: head.content_type });
      const bmp = await createImageBitmap(blob);
      const canvas = new OffscreenCanvas(bmp.width, bmp.height);
      const ctx = canvas.getContext('2d');
      ctx.drawImage(bmp, 0, 0);
      const at = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3));
      resolve({ head, bytes: blob.size, width: bmp.width, height: bmp.height,
        left: at(Math.floor(bmp.width / 4), Math.floor(bmp.height / 2)),
        right: at(Math.floor(bmp.width * 3 / 4), Math.floor(bmp.height / 2)),
        top: at(Math.floor(bmp.width / 2), Math.floor(bmp.height / 4)),
        bottom: at(Math.floor(bmp.width / 2), Math.floor(bmp.height * 3 / 4)) });
    } catch (err) { resolve({ decodeError: String(err) }); }
  };
  dc.addEventListener('message', onMsg);
  dc.send(JSON.stringify(msg));
  setTimeout(() => reject(new Error('thumbnail timed out')), 30000);
});
window.b64 = (buf) => btoa(String.fromCharCode(...new Uint8Array(buf)));
window.deviceSign = async (key, node, nonce, subject) => {
  const text = new TextEncoder().encode('ambrel-account-v1 auth\\n' + node + '\\n' + nonce + '\\n' + subject);
  return window.b64(await crypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, key.privateKey, text));
};
`;

test('a visitor signs in and downloads a protected folder over WebRTC', { skip: why || false, timeout: 300000 }, async (t) => {
  const w = new World();
  t.after(() => w.close());

  fs.mkdirSync(w.site, { recursive: true });
  fs.writeFileSync(path.join(w.site, 'index.html'), '<!doctype html><title>Home</title><p>hi</p>');
  const shared = path.join(w.dir, 'shared');
  fs.mkdirSync(path.join(shared, 'docs'), { recursive: true });
  const report = pattern(300000, 7);
  fs.writeFileSync(path.join(shared, 'report.bin'), report);
  fs.writeFileSync(path.join(shared, 'docs', 'note.txt'), 'a note\n');
  fs.writeFileSync(path.join(shared, '.secret'), 'never');
  // 600 by 400: red on the left, transparent on the right (white in a thumbnail).
  fs.writeFileSync(path.join(shared, 'dot.png'), png(600, 400, (x) => (x < 300 ? [255, 0, 0, 255] : [0, 0, 0, 0])));
  fs.writeFileSync(path.join(w.dir, 'outside.txt'), 'outside');
  fs.mkdirSync(w.data, { recursive: true, mode: 0o700 });
  const folderId = '0123456789ab';
  const teamId = 'aaaaaaaaaaaa';
  const bobsId = 'bbbbbbbbbbbb';
  for (const dir of ['team', 'bobs']) {
    fs.mkdirSync(path.join(w.dir, dir));
    fs.writeFileSync(path.join(w.dir, dir, 'plan.txt'), dir);
  }
  fs.writeFileSync(path.join(w.data, 'protected.json'), JSON.stringify({
    session_days: 30,
    folders: [
      { id: bobsId, name: 'Bob only', path: path.join(w.dir, 'bobs'), emails: ['bob@example.com'] },
      { id: folderId, name: 'Shared', path: shared, emails: ['ann@example.com'] },
      { id: teamId, name: 'Team', path: path.join(w.dir, 'team'), emails: ['bob@example.com', 'ann@example.com'] },
    ],
  }, null, 2) + '\n', { mode: 0o600 });

  await w.startService();
  await w.startStun();
  await w.startNode();
  const nodeId = w.nodeId;
  const page = await w.launchBrowser();
  await w.visit(page);
  await page.evaluate(RAW_VISIT);
  await page.evaluate(SHARING_PAGE);
  // A photo taken with the camera turned: stored landscape, shown portrait
  // (EXIF orientation 6, turned 90 degrees clockwise).
  const landscape = Buffer.from(await page.evaluate(LANDSCAPE_JPEG, { width: 600, height: 400 }), 'base64');
  fs.writeFileSync(path.join(shared, 'turned.jpg'), withOrientation(landscape, 6));

  const first = await page.evaluate(async ({ nodeId, folderId, bobsId }) => {
    const key = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign', 'verify']);
    window.deviceKey = key;
    const pub = window.b64(await crypto.subtle.exportKey('raw', key.publicKey));
    window.devicePub = pub;
    const v = await window.rawVisit(nodeId, ['ambrel-account-v1', 'ambrel-files-v1']);
    window.v1 = v;
    await window.rawWait(() => v.state.every((s) => s.opened), 20000);
    const out = {};
    out.before = (await window.ask(v, 1, { v: 1, type: 'folders' })).first;
    const challenge = (await window.ask(v, 0, { v: 1, type: 'hello' })).first;
    const minted = await (await fetch('/test/assertion', { method: 'POST', body: JSON.stringify({ node: nodeId, email: 'Ann@Example.com', device_key: pub }) })).json();
    const sig = await window.deviceSign(key, nodeId, challenge.nonce, minted.assertion);
    out.welcome = (await window.ask(v, 0, { v: 1, type: 'redeem', assertion: minted.assertion, key: pub, sig })).first;
    out.folders = (await window.ask(v, 1, { v: 1, type: 'folders' })).first;
    out.listing = (await window.ask(v, 1, { v: 1, type: 'list', folder: folderId, path: '/' })).first;
    out.whole = await window.download(v, 1, { v: 1, type: 'get', folder: folderId, path: '/report.bin' });
    out.range = await window.download(v, 1, { v: 1, type: 'get', folder: folderId, path: '/report.bin', offset: 100000, length: 50000 });
    out.bobs = (await window.ask(v, 1, { v: 1, type: 'list', folder: bobsId, path: '/' })).first;
    out.thumb = await window.thumbnail(v, 1, { v: 1, type: 'thumb', folder: folderId, path: '/dot.png' });
    out.turned = await window.thumbnail(v, 1, { v: 1, type: 'thumb', folder: folderId, path: '/turned.jpg' });
    out.noThumb = (await window.ask(v, 1, { v: 1, type: 'thumb', folder: folderId, path: '/docs/note.txt' })).first;
    out.escape = (await window.ask(v, 1, { v: 1, type: 'get', folder: folderId, path: '/../outside.txt' })).first;
    out.hidden = (await window.ask(v, 1, { v: 1, type: 'get', folder: folderId, path: '/.secret' })).first;
    return out;
  }, { nodeId, folderId, bobsId });

  assert.deepEqual(first.before, { v: 1, type: 'error', status: 401, code: 'sign-in' });
  assert.equal(first.welcome.type, 'welcome', JSON.stringify(first.welcome));
  assert.equal(first.welcome.email, 'ann@example.com');
  assert.deepEqual(first.welcome.sections, [{ id: 'files', title: 'Shared files' }]);
  // Exactly the folders that list the address, in the owner's order; another's folder is not found.
  assert.deepEqual(first.folders.folders, [{ id: folderId, name: 'Shared' }, { id: teamId, name: 'Team' }]);
  assert.deepEqual(first.bobs, { v: 1, type: 'error', status: 404, code: 'not-found' });
  assert.deepEqual(first.listing.entries.map((e) => e.name), ['docs', 'dot.png', 'report.bin', 'turned.jpg']);
  assert.equal(first.whole.head.status, 200);
  assert.equal(first.whole.length, report.length);
  assert.equal(first.whole.digest, sha(report));
  assert.equal(first.range.head.status, 206);
  assert.equal(first.range.digest, sha(report.subarray(100000, 150000)));
  // The picture's thumbnail decodes in the browser: 360 on the longer side,
  // red where the picture was red, white where it was transparent.
  assert.equal(first.thumb.decodeError, undefined, first.thumb.decodeError);
  assert.equal(first.thumb.head.status, 200, JSON.stringify(first.thumb));
  assert.equal(first.thumb.head.content_type, 'image/jpeg');
  assert.equal(first.thumb.head.length, first.thumb.bytes);
  assert.deepEqual([first.thumb.width, first.thumb.height], [360, 240]);
  const near = (got, want) => got.every((c, k) => Math.abs(c - want[k]) <= 24);
  assert.ok(near(first.thumb.left, [255, 0, 0]), `left ${first.thumb.left}`);
  assert.ok(near(first.thumb.right, [255, 255, 255]), `right ${first.thumb.right}`);
  // The turned photo's thumbnail is upright as the browser shows it: portrait,
  // with the photo's left (red) at the top.
  assert.equal(first.turned.decodeError, undefined, first.turned.decodeError);
  assert.deepEqual([first.turned.width, first.turned.height], [240, 360], JSON.stringify(first.turned));
  assert.ok(near(first.turned.top, [255, 0, 0]), `top ${first.turned.top}`);
  assert.ok(near(first.turned.bottom, [0, 0, 255]), `bottom ${first.turned.bottom}`);
  assert.deepEqual(first.noThumb, { v: 1, type: 'error', status: 404, code: 'not-found' });
  assert.deepEqual(first.escape, { v: 1, type: 'error', status: 404, code: 'not-found' });
  assert.deepEqual(first.hidden, { v: 1, type: 'error', status: 404, code: 'not-found' });

  // A second visit resumes with the session, then signs out; the first
  // visit's open files channel is refused at its next request.
  const second = await page.evaluate(async ({ nodeId, folderId, session }) => {
    const v = await window.rawVisit(nodeId, ['ambrel-account-v1']);
    await window.rawWait(() => v.state.every((s) => s.opened), 20000);
    const challenge = (await window.ask(v, 0, { v: 1, type: 'hello' })).first;
    const sig = await window.deviceSign(window.deviceKey, nodeId, challenge.nonce, session);
    const resumed = (await window.ask(v, 0, { v: 1, type: 'resume', session, key: window.devicePub, sig })).first;
    const stillIn = (await window.ask(window.v1, 1, { v: 1, type: 'list', folder: folderId, path: '/docs' })).first;
    const bye = (await window.ask(v, 0, { v: 1, type: 'signout' })).first;
    const after = (await window.ask(window.v1, 1, { v: 1, type: 'list', folder: folderId, path: '/' })).first;
    return { resumed, stillIn, bye, after, open: !window.v1.state[1].closed };
  }, { nodeId, folderId, session: first.welcome.session });
  assert.equal(second.resumed.type, 'welcome', JSON.stringify(second.resumed));
  assert.equal(second.resumed.session, first.welcome.session);
  assert.deepEqual(second.stillIn.entries.map((e) => e.name), ['note.txt']);
  assert.equal(second.bye.type, 'bye');
  assert.deepEqual(second.after, { v: 1, type: 'error', status: 401, code: 'sign-in' });
  assert.equal(second.open, true, 'the channel stays open after the refusal');
  assert.match(w.err, /visitor signed in/);
});

test('a session outlives a node restart and ends at the owner\'s word on the open channel', { skip: why || false, timeout: 300000 }, async (t) => {
  // A node with its settings server, where the owner signs visitors out and changes the list.
  const w = new World();
  w.nodeEnv = { DISPLAY: '', WAYLAND_DISPLAY: '' };
  const flags = w.flags.bind(w);
  w.flags = () => {
    const f = flags();
    f[f.indexOf('--ui-addr') + 1] = '127.0.0.1:0';
    return f;
  };
  t.after(() => w.close());

  fs.mkdirSync(w.site, { recursive: true });
  fs.writeFileSync(path.join(w.site, 'index.html'), '<!doctype html><title>Home</title><p>hi</p>');
  const shared = path.join(w.dir, 'shared');
  fs.mkdirSync(shared);
  const report = pattern(200000, 11);
  fs.writeFileSync(path.join(shared, 'report.bin'), report);
  fs.mkdirSync(w.data, { recursive: true, mode: 0o700 });
  const folderId = '0123456789ab';
  const folder = (emails) => ({ id: folderId, name: 'Shared', path: shared, emails });
  fs.writeFileSync(path.join(w.data, 'protected.json'),
    JSON.stringify({ session_days: 30, folders: [folder(['ann@example.com', 'bob@example.com'])] }, null, 2) + '\n',
    { mode: 0o600 });

  await w.startService();
  await w.startStun();
  await w.startNode();
  const nodeId = w.nodeId;
  const page = await w.launchBrowser();
  await w.visit(page);
  await page.evaluate(RAW_VISIT);
  await page.evaluate(SHARING_PAGE);

  // In the page: a device key of its own for `who`, and a visit signed in
  // with a fresh assertion (redeem) or with a session (resume).
  const SIGN_IN = async ({ nodeId, who, email, session }) => {
    window.keys = window.keys || {};
    if (!window.keys[who]) {
      const key = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign', 'verify']);
      window.keys[who] = { key, pub: window.b64(await crypto.subtle.exportKey('raw', key.publicKey)) };
    }
    const { key, pub } = window.keys[who];
    const v = await window.rawVisit(nodeId, ['ambrel-account-v1', 'ambrel-files-v1']);
    if (!(await window.rawWait(() => v.state.every((s) => s.opened), 20000))) throw new Error('channels did not open');
    window.visits = window.visits || {};
    window.visits[who] = v;
    const challenge = (await window.ask(v, 0, { v: 1, type: 'hello' })).first;
    let msg;
    if (session) {
      msg = { v: 1, type: 'resume', session, key: pub, sig: await window.deviceSign(key, nodeId, challenge.nonce, session) };
    } else {
      const minted = await (await fetch('/test/assertion', { method: 'POST', body: JSON.stringify({ node: nodeId, email, device_key: pub }) })).json();
      msg = { v: 1, type: 'redeem', assertion: minted.assertion, key: pub, sig: await window.deviceSign(key, nodeId, challenge.nonce, minted.assertion) };
    }
    return (await window.ask(v, 0, msg)).first;
  };
  // In the page: the next request on who's open files channel.
  const LIST_AGAIN = async ({ who, folderId }) => {
    const v = window.visits[who];
    const answer = (await window.ask(v, 1, { v: 1, type: 'list', folder: folderId, path: '/' })).first;
    return { answer, open: !v.state[1].closed };
  };
  const refused = { v: 1, type: 'error', status: 401, code: 'sign-in' };

  const welcome = await page.evaluate(SIGN_IN, { nodeId, who: 'ann', email: 'ann@example.com' });
  assert.equal(welcome.type, 'welcome', JSON.stringify(welcome));

  // The node restarts; the session it kept in its settings folder still works.
  const stopped = await w.stopNode();
  assert.equal(stopped.code, 0, w.err);
  await w.startNode();
  assert.equal(w.nodeId, nodeId);
  const resumed = await page.evaluate(SIGN_IN, { nodeId, who: 'ann', session: welcome.session });
  assert.equal(resumed.type, 'welcome', JSON.stringify(resumed));
  assert.equal(resumed.session, welcome.session);
  assert.equal(resumed.email, 'ann@example.com');
  const got = await page.evaluate(({ folderId }) => window.download(window.visits.ann, 1, { v: 1, type: 'get', folder: folderId, path: '/report.bin' }), { folderId });
  assert.equal(got.head.status, 200);
  assert.equal(got.digest, sha(report));
  assert.deepEqual((await page.evaluate(LIST_AGAIN, { who: 'ann', folderId })).answer.entries.map((e) => e.name), ['report.bin']);

  // The owner signs Ann out on the settings page: her open channel's next request is refused.
  const out = await w.settingsPost('/api/protected/signout', { email: 'ann@example.com' });
  assert.equal(out.status, 200, out.text);
  assert.deepEqual(JSON.parse(out.text), { ended: 1 });
  assert.deepEqual(await page.evaluate(LIST_AGAIN, { who: 'ann', folderId }), { answer: refused, open: true });

  // The owner takes Bob off the folder's list: the same for him.
  const bob = await page.evaluate(SIGN_IN, { nodeId, who: 'bob', email: 'bob@example.com' });
  assert.equal(bob.type, 'welcome', JSON.stringify(bob));
  assert.equal((await page.evaluate(LIST_AGAIN, { who: 'bob', folderId })).answer.type, 'listing');
  const saved = await w.settingsPost('/api/protected', { session_days: 30, folders: [folder(['ann@example.com'])] });
  assert.equal(saved.status, 200, saved.text);
  assert.deepEqual(await page.evaluate(LIST_AGAIN, { who: 'bob', folderId }), { answer: refused, open: true });
  // Ann, still on the list, signs in again.
  const again = await page.evaluate(SIGN_IN, { nodeId, who: 'ann', email: 'ann@example.com' });
  assert.equal(again.type, 'welcome', JSON.stringify(again));
  assert.notEqual(again.session, welcome.session);
});
