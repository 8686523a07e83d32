// The visitor's chat end to end: the real node, the service double and
// headless Chromium driving the visitor client's chat panel, inside network
// namespaces of the test's own. Messages and attachments go over the visit's
// "ambrel-message-v1" channel and land in the node's Inbox folder on disk;
// the owner answers on the node's own settings page, in a second Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { Namespace, launchChromium, pattern, sha256Hex as sha } from '../support/rtc_harness.mjs';
import { World, until, whyNoWorld } from '../support/visits_world.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const why = whyNoWorld();

const SLOTS_FULL = 'Too many people are messaging right now. Try again in a few minutes.';
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFElEQVR4nGP4z8DwnwEJMDJgCAAAigQE/0XoagAAAABJRU5ErkJggg==', 'base64');
// A PDF of a few chunks, with bytes of every value in it.
const PDF = Buffer.concat([Buffer.from('%PDF-1.4\n%\xe2\xe3\xcf\xd3\n', 'latin1'), pattern(40000, 9), Buffer.from('\n%%EOF\n')]);

// A world whose node also runs its settings server (on the namespace's
// loopback), where the owner's side of the Inbox lives.
class ChatWorld extends World {
  constructor(opts) {
    super(opts);
    this.nodeEnv = { DISPLAY: '', WAYLAND_DISPLAY: '' };
  }

  flags() {
    const f = super.flags();
    f[f.indexOf('--ui-addr') + 1] = '127.0.0.1:0';
    return f;
  }

  // The double on the world's own address, so that browsers in other
  // namespaces reach it too (serviceHost), else as the world starts it.
  async startService() {
    if (!this.serviceHost) return super.startService();
    const p = spawn(...this.inNs(['node', path.join(here, '../support/service-double/server.mjs'), '--port', '0',
      '--host', this.serviceHost, '--exit-with-stdin']), { stdio: ['pipe', 'pipe', 'pipe'] });
    this.procs.push(p);
    const line = await new Promise((resolve, reject) => {
      readline.createInterface({ input: p.stdout }).once('line', resolve);
      p.once('exit', () => reject(new Error('service double exited')));
    });
    this.service = JSON.parse(line).url;
  }

  get inbox() {
    return path.join(this.dir, 'Ambrel', 'Inbox');
  }

  // The conversation folders of the Inbox (outside Spam), by name.
  conversations() {
    return fs.readdirSync(this.inbox, { withFileTypes: true })
      .filter((d) => d.isDirectory() && !d.name.startsWith('.') && d.name !== 'Spam')
      .map((d) => d.name)
      .sort();
  }

  record(folder) {
    return JSON.parse(fs.readFileSync(path.join(this.inbox, folder, 'conversation.json'), 'utf8'));
  }

  incoming() {
    const dir = path.join(this.inbox, '.incoming');
    return fs.existsSync(dir) ? fs.readdirSync(dir) : [];
  }

  // The settings page the node printed, opened in a browser of the owner's
  // own: a second Chromium in the node's namespace, whose loopback is where
  // the settings server listens.
  async openSettings() {
    const url = await until(() => /^Settings: +(\S+)/m.exec(this.out)?.[1], 'the settings address');
    this.owner = await launchChromium(this.ns);
    await this.owner.page.goto(url);
    return this.owner.page;
  }

  async closeSettings() {
    await this.owner?.close();
    this.owner = null;
  }

  async close() {
    await this.closeSettings();
    await super.close();
  }
}

// In the page: the chat panel's items as data.
const chatLog = (page) => page.evaluate(() => [...document.querySelectorAll('#chat-log li')].map((li) => ({
  from: li.dataset.from,
  state: li.dataset.state || '',
  text: li.querySelector('.text')?.textContent ?? '',
  files: [...li.querySelectorAll('.file')].map((f) => f.textContent),
})));

// Opens the node's address with the chat open at once, or with the bar's
// button (viaButton).
async function openChat(page, address, viaButton = false) {
  if (viaButton) {
    await page.goto(address);
    await page.click('#chat-open');
  } else {
    await page.goto(`${address}?chat`);
  }
  await page.waitForSelector('#chat[data-state="ready"], #chat[data-state="refused"], #chat[data-state="closed"]', { timeout: 60000 });
  return page.evaluate(() => ({
    state: document.getElementById('chat').dataset.state,
    refusal: document.getElementById('chat').dataset.refusal,
    status: document.getElementById('chat-status').textContent,
    needForm: !document.getElementById('chat-form').hidden,
    title: document.getElementById('chat-title').textContent,
  }));
}

// Fills the panel and presses Send; resolves when the panel is ready again.
async function send(page, { name, email, text, files = [] }) {
  if (name !== undefined) await page.fill('#chat-name', name);
  if (email !== undefined) await page.fill('#chat-email', email);
  await page.fill('#chat-text', text);
  await page.setInputFiles('#chat-files', files);
  const before = await page.locator('#chat-log li[data-from="visitor"]').count();
  await page.click('#chat-send');
  return finished(page, before);
}

async function finished(page, before) {
  await page.waitForFunction((n) => {
    const items = document.querySelectorAll('#chat-log li[data-from="visitor"]');
    const root = document.getElementById('chat');
    return root.dataset.state !== 'sending' && (items.length > n ? items[items.length - 1].dataset.state !== 'sending' : true);
  }, before, { timeout: 120000 });
  return page.evaluate(() => ({
    state: document.getElementById('chat').dataset.state,
    refusal: document.getElementById('chat').dataset.refusal,
    status: document.getElementById('chat-status').textContent,
    last: [...document.querySelectorAll('#chat-log li[data-from="visitor"]')].pop()?.dataset.state,
  }));
}

const tokenOf = (page, nodeId) => page.evaluate((id) => localStorage.getItem(`ambrel-chat-token:${id}`), nodeId);

test('a visitor writes with attachments, reads the reply live and comes back to the history', { skip: why || false, timeout: 400000 }, async (t) => {
  const w = new ChatWorld();
  t.after(() => w.close());
  fs.mkdirSync(w.site, { recursive: true });
  fs.writeFileSync(path.join(w.site, 'index.html'), '<!doctype html><title>Pottery by Mara</title><p>Bowls and cups</p>');
  await w.startService();
  await w.startStun();
  await w.startNode();
  const page = await w.launchBrowser();
  const NAME = 'Zoë <b>O\'Brien</b>';
  const TEXT = 'Hello! <img src=x onerror="window.injected=1">\nSecond line';
  const REPLY = 'Thanks <b>Zoë</b>, the bowls are <i>ready</i>';
  let folder = '';

  await t.test('a new conversation with a PNG and a PDF lands in the Inbox byte-exact, under names the node chose', async () => {
    const opened = await openChat(page, w.address);
    assert.deepEqual({ state: opened.state, needForm: opened.needForm, title: opened.title },
      { state: 'ready', needForm: true, title: 'Chat with Pottery by Mara' });
    const r = await send(page, {
      name: NAME, email: 'zoe@example.com', text: TEXT,
      files: [{ name: 'Holiday photo!.jpeg', mimeType: 'image/jpeg', buffer: PNG },
        { name: 'Q3 report.pdf', mimeType: 'application/pdf', buffer: PDF }],
    });
    assert.deepEqual(r, { state: 'ready', refusal: '', status: '', last: 'stored' });

    const folders = w.conversations();
    assert.equal(folders.length, 1);
    folder = folders[0];
    assert.match(folder, /^\d{4}-\d\d-\d\d \d{4} Zoë b O Brien b$/);
    const rec = w.record(folder);
    assert.equal(rec.name, NAME);
    assert.equal(rec.email, 'zoe@example.com');
    assert.equal(rec.messages.length, 1);
    assert.equal(rec.messages[0].from, 'visitor');
    assert.equal(rec.messages[0].text, TEXT);
    // The node names files by their content: the "JPEG" is a PNG.
    assert.deepEqual(rec.messages[0].files, ['Holiday photo.png', 'Q3 report.pdf']);
    assert.ok(fs.readFileSync(path.join(w.inbox, folder, 'Holiday photo.png')).equals(PNG));
    assert.ok(fs.readFileSync(path.join(w.inbox, folder, 'Q3 report.pdf')).equals(PDF));
    const token = await tokenOf(page, w.nodeId);
    assert.match(token, /^[0-9a-f]{32}$/);
    assert.equal(sha(token), rec.token_sha256);
    const transcript = fs.readFileSync(path.join(w.inbox, folder, 'messages.txt'), 'utf8');
    assert.match(transcript, /Attached: Holiday photo\.png\n {2}Attached: Q3 report\.pdf\n/);
    assert.deepEqual(w.incoming(), []);
    // What the visitor wrote is shown as text, not run as markup.
    const shown = await chatLog(page);
    assert.deepEqual(shown, [{ from: 'visitor', state: 'stored', text: TEXT, files: ['Attached: Holiday photo!.jpeg', 'Attached: Q3 report.pdf'] }]);
    assert.equal(await page.evaluate(() => window.injected ?? null), null);
    assert.equal(await page.locator('#chat-log img, #chat-log b').count(), 0);
  });

  await t.test('a file that is a program is refused whatever its name; the chat goes on and nothing is kept', async () => {
    // Large enough that the refusal, sent after the first bytes, stops the
    // sending half-way.
    const program = Buffer.concat([Buffer.from('MZ\x90\x00', 'latin1'), pattern(4 * 1024 * 1024, 4)]);
    const r = await send(page, { text: 'and my picture', files: [{ name: 'kitten.jpg', mimeType: 'image/jpeg', buffer: program }] });
    assert.equal(r.refusal, 'type');
    assert.equal(r.last, 'refused');
    assert.match(r.status, /^kitten\.jpg can't be sent\. /);
    const next = await send(page, { text: 'sorry, text only then' });
    assert.deepEqual(next, { state: 'ready', refusal: '', status: '', last: 'stored' });
    const rec = w.record(folder);
    assert.deepEqual(rec.messages.map((m) => m.text), [TEXT, 'sorry, text only then']);
    assert.deepEqual(fs.readdirSync(path.join(w.inbox, folder)).sort(),
      ['Holiday photo.png', 'Q3 report.pdf', 'conversation.json', 'messages.txt']);
    assert.deepEqual(w.incoming(), []);
  });

  await t.test('the owner replies on the settings page and the visitor reads it live; the page shows it seen', async () => {
    const owner = await w.openSettings();
    // The Messages card lists the conversation, with the visitor here now.
    await owner.waitForFunction((n) => [...document.querySelectorAll('#recentList button.conv')]
      .some((r) => r.querySelector('.conv-name').textContent === n && r.querySelector('.here')), NAME, { timeout: 30000 });
    // Found and clicked in one step: the card is redrawn as the page polls.
    await owner.waitForFunction((n) => {
      const row = [...document.querySelectorAll('#recentList button.conv')]
        .find((r) => r.querySelector('.conv-name').textContent === n);
      if (row) row.click();
      return !!row;
    }, NAME);
    await owner.waitForFunction((n) => document.getElementById('convName').textContent === n, NAME);
    await owner.waitForFunction((t) => [...document.querySelectorAll('#convMessages .msg.theirs .msg-text')]
      .map((e) => e.textContent).join('|') === t, [TEXT, 'sorry, text only then'].join('|'));
    assert.equal(await owner.evaluate(() => window.injected ?? null), null);
    assert.equal(await owner.locator('#inboxDialog b, #inboxDialog img[src="x"]').count(), 0);

    await owner.fill('#replyText', REPLY);
    await owner.click('#replySend');
    await owner.waitForFunction(() => document.getElementById('replyText').value === '');
    // The visitor's page shows it without a reload.
    await page.waitForSelector('#chat-log li[data-from="owner"]', { timeout: 15000 });
    const shown = (await chatLog(page)).filter((m) => m.from === 'owner');
    assert.deepEqual(shown, [{ from: 'owner', state: '', text: REPLY, files: [] }]);
    assert.equal(await page.locator('#chat-log b, #chat-log i, #chat-log img').count(), 0);
    // The visitor's client acknowledges it: on disk, then on the owner's page.
    await until(() => w.record(folder).messages.at(-1).seen === true, 'the reply to be marked seen');
    const last = w.record(folder).messages.at(-1);
    assert.deepEqual({ from: last.from, text: last.text }, { from: 'owner', text: REPLY });
    await owner.waitForFunction(() => [...document.querySelectorAll('#convMessages .msg.mine .msg-meta')]
      .some((m) => m.textContent.endsWith(' \u00b7 seen')), null, { timeout: 15000 });
    assert.equal(await owner.textContent('#replyError'), '');
    await w.closeSettings();
  });

  let before;
  await t.test('a new visit with the kept token shows the history and writes into the same conversation', async () => {
    const opened = await openChat(page, w.address);
    assert.equal(opened.state, 'ready');
    assert.equal(opened.needForm, false, 'no form for a returning visitor');
    const history = await chatLog(page);
    const want = [
      { from: 'visitor', state: '', text: TEXT, files: ['Attached: Holiday photo.png', 'Attached: Q3 report.pdf'] },
      { from: 'visitor', state: '', text: 'sorry, text only then', files: [] },
      { from: 'owner', state: '', text: REPLY, files: [] },
    ];
    assert.deepEqual(history, want);
    const token = await tokenOf(page, w.nodeId);
    const r = await send(page, { text: 'back again' });
    assert.equal(r.last, 'stored');
    assert.equal(await tokenOf(page, w.nodeId), token, 'the token is given once');
    assert.deepEqual(w.conversations(), [folder]);
    before = w.record(folder);
    assert.equal(before.messages.at(-1).text, 'back again');
  });

  await t.test('a restart of the node loses nothing', async () => {
    const stop = await w.stopNode();
    assert.equal(stop.code, 0, w.err);
    await w.startNode();
    assert.deepEqual(w.record(folder), before);
    assert.ok(fs.readFileSync(path.join(w.inbox, folder, 'Holiday photo.png')).equals(PNG));
    assert.ok(fs.readFileSync(path.join(w.inbox, folder, 'Q3 report.pdf')).equals(PDF));
    const opened = await openChat(page, w.address, true);
    assert.equal(opened.state, 'ready');
    assert.equal(opened.needForm, false);
    const texts = (await chatLog(page)).map((m) => m.text);
    assert.deepEqual(texts, before.messages.map((m) => m.text));
    const r = await send(page, { text: 'after the restart' });
    assert.equal(r.last, 'stored');
    assert.deepEqual(w.conversations(), [folder]);
    assert.deepEqual(w.record(folder).messages.map((m) => m.text), [...before.messages.map((m) => m.text), 'after the restart']);
  });

  await t.test('what the node could not take is refused in the page, and the chat stays open', async () => {
    const txt = (name, n = 10) => ({ name, mimeType: 'text/plain', buffer: Buffer.from('x'.repeat(n)) });
    const cases = [
      { what: 'an empty file', text: 'empty', files: [txt('empty.txt', 0)], refusal: 'file', status: 'empty.txt is empty.' },
      { what: 'six files', text: 'six', files: [1, 2, 3, 4, 5, 6].map((i) => txt(`f${i}.txt`)),
        refusal: 'limit', status: 'Attach at most 5 files to a message.' },
      { what: 'a text larger than one frame', text: '€'.repeat(6000), refusal: 'limit', status: 'That is too long to send. Please shorten it.' },
      { what: 'a text over 4000 characters (the node\'s refusal)', text: 'é'.repeat(4001),
        refusal: 'limit', status: 'That message is too long (up to 4000 characters).' },
    ];
    const count = w.record(folder).messages.length;
    for (const c of cases) {
      const r = await send(page, { text: c.text, files: c.files || [] });
      assert.deepEqual({ state: r.state, refusal: r.refusal, status: r.status }, { state: 'ready', refusal: c.refusal, status: c.status }, c.what);
    }
    // A name longer than the node takes is shortened, not refused.
    const r = await send(page, { text: 'a long name', files: [txt(`${'n'.repeat(200)}.txt`, 100)] });
    assert.equal(r.last, 'stored');
    const rec = w.record(folder);
    assert.equal(rec.messages.length, count + 1, 'nothing refused was stored');
    assert.deepEqual(rec.messages.at(-1).files, [`${'n'.repeat(80)}.txt`]);
    assert.deepEqual(w.incoming(), []);
  });
});

// Visitors on addresses of their own: each Chromium in a namespace of its
// own (198.18.1.N), joined to the node's namespace by a veth pair, so the
// node counts them as different people, as it would on the Internet.
class VisitorNet {
  constructor(world, n) {
    this.world = world;
    this.spaces = [];
    const ip = (args) => {
      const r = spawnSync('ip', args, { encoding: 'utf8' });
      if (r.status !== 0) throw new Error(`ip ${args.join(' ')}: ${r.stderr.trim()}`);
    };
    for (let i = 1; i <= n; i++) {
      const name = `${world.ns.name}-v${i}`;
      ip(['netns', 'add', name]);
      this.spaces.push({ name, exec: (argv) => ['ip', 'netns', 'exec', name, ...argv], addr: `198.18.1.${i}` });
      ip(['-n', world.ns.name, 'link', 'add', `n${i}`, 'type', 'veth', 'peer', 'name', 'v0', 'netns', name]);
      ip(['-n', world.ns.name, 'link', 'set', `n${i}`, 'up']);
      ip(['-n', world.ns.name, 'route', 'add', `198.18.1.${i}/32`, 'dev', `n${i}`]);
      ip(['-n', name, 'link', 'set', 'lo', 'up']);
      ip(['-n', name, 'link', 'set', 'v0', 'up']);
      ip(['-n', name, 'addr', 'add', `198.18.1.${i}/32`, 'dev', 'v0']);
      ip(['-n', name, 'route', 'add', 'default', 'dev', 'v0']);
    }
  }

  remove() {
    for (const s of this.spaces) spawnSync('ip', ['netns', 'del', s.name]);
  }
}

test('two and then eight visitors write at once; a ninth is refused a chat until one leaves', { skip: why || false, timeout: 500000 }, async (t) => {
  const w = new ChatWorld();
  w.serviceHost = '198.18.0.1';
  let net;
  const browsers = [];
  t.after(async () => {
    for (const b of browsers) await b.close();
    net?.remove();
    await w.close();
  });
  fs.mkdirSync(w.site, { recursive: true });
  fs.writeFileSync(path.join(w.site, 'index.html'), '<!doctype html><title>Shop</title><p>shop</p>');
  await w.startService();
  await w.startStun();
  await w.startNode();
  net = new VisitorNet(w, 9);
  const pages = [];
  for (const s of net.spaces) {
    // The visitor client's service worker wants a secure context, which
    // only loopback addresses are without this.
    const b = await launchChromium(s, [`--unsafely-treat-insecure-origin-as-secure=${w.service}`]);
    browsers.push(b);
    pages.push(b.page);
  }
  const email = (i) => `visitor${i}@example.org`;
  const note = (i, n) => Buffer.from(`notes of visitor ${i}, message ${n}\n`.repeat(1500 + i * 100));
  const byEmail = () => new Map(w.conversations().map((f) => [w.record(f).email, f]));

  await t.test('two visitors writing at once get a conversation each', async () => {
    const opened = await Promise.all(pages.slice(0, 2).map((p) => openChat(p, w.address)));
    assert.deepEqual(opened.map((o) => o.state), ['ready', 'ready']);
    const results = await Promise.all([0, 1].map((i) => send(pages[i], {
      name: 'Ann', email: email(i), text: `first from ${i}`, files: [{ name: 'notes.txt', mimeType: 'text/plain', buffer: note(i, 1) }],
    })));
    assert.deepEqual(results.map((r) => r.last), ['stored', 'stored']);
    const conv = byEmail();
    assert.equal(conv.size, 2);
    for (const i of [0, 1]) {
      const rec = w.record(conv.get(email(i)));
      assert.deepEqual(rec.messages.map((m) => [m.text, m.files]), [[`first from ${i}`, ['notes.txt']]]);
      assert.ok(fs.readFileSync(path.join(w.inbox, conv.get(email(i)), 'notes.txt')).equals(note(i, 1)));
    }
  });

  await t.test('eight chats are open at once and the ninth is refused with the slot sentence', async () => {
    const opened = await Promise.all(pages.slice(2, 8).map((p) => openChat(p, w.address)));
    assert.deepEqual(opened.map((o) => o.state), Array(6).fill('ready'));
    const ninth = await openChat(pages[8], w.address);
    assert.deepEqual({ state: ninth.state, refusal: ninth.refusal, status: ninth.status },
      { state: 'refused', refusal: 'limit', status: SLOTS_FULL });
  });

  await t.test('eight visitors writing at once: nothing lost, no two conversations share a folder', async () => {
    // Two go on with their conversations, six start new ones under the same name.
    for (let i = 0; i < 8; i++) {
      const p = pages[i];
      if (i >= 2) {
        await p.fill('#chat-name', 'Ann');
        await p.fill('#chat-email', email(i));
      }
      await p.fill('#chat-text', `message from ${i}`);
      await p.setInputFiles('#chat-files', [{ name: 'notes.txt', mimeType: 'text/plain', buffer: note(i, 2) }]);
    }
    const counts = await Promise.all(pages.slice(0, 8).map((p) => p.locator('#chat-log li[data-from="visitor"]').count()));
    await Promise.all(pages.slice(0, 8).map((p) => p.click('#chat-send')));
    const results = await Promise.all(pages.slice(0, 8).map((p, i) => finished(p, counts[i])));
    assert.deepEqual(results.map((r) => r.last), Array(8).fill('stored'), JSON.stringify(results));

    const folders = w.conversations();
    assert.equal(folders.length, 8, folders.join(' | '));
    const conv = byEmail();
    assert.equal(conv.size, 8, 'each visitor has a conversation of their own');
    for (let i = 0; i < 8; i++) {
      const f = conv.get(email(i));
      const rec = w.record(f);
      const want = i < 2 ? [[`first from ${i}`, ['notes.txt']], [`message from ${i}`, ['notes (2).txt']]]
        : [[`message from ${i}`, ['notes.txt']]];
      assert.deepEqual(rec.messages.map((m) => [m.text, m.files]), want, f);
      const stored = i < 2 ? { 'notes.txt': note(i, 1), 'notes (2).txt': note(i, 2) } : { 'notes.txt': note(i, 2) };
      for (const [name, bytes] of Object.entries(stored)) {
        assert.ok(fs.readFileSync(path.join(w.inbox, f, name)).equals(bytes), `${f}/${name}`);
      }
      if (i >= 2) assert.match(f, /^\d{4}-\d\d-\d\d \d{4} Ann( \(\d+\))?$/);
      assert.equal(rec.ip, `198.18.1.${i + 1}`, 'each visitor comes from an address of their own');
      assert.equal(sha(await tokenOf(pages[i], w.nodeId)), rec.token_sha256);
    }
    assert.deepEqual(w.incoming(), []);
  });

  await t.test('when one visitor leaves, the ninth gets a chat', async () => {
    await pages[7].goto('about:blank');
    await until(async () => (await openChat(pages[8], w.address)).state === 'ready', 'a free chat slot', 90000);
  });
});
