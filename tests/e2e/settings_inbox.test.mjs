// The Inbox on the settings page in headless Chromium, over a real Inbox in
// a temporary folder: the Messages card lists the conversations, the dialog
// opens one with its picture loaded from the node, a reply typed in the page
// lands in the conversation's transcript on disk, a visitor's name made of
// markup stays text, and deleting on a folder without a trash asks again
// before deleting for good.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { CHROMIUM_FLAGS } from '../support/rtc_harness.mjs';
import { startPageServer, until, whyNoPageServer } from '../support/page_server.mjs';

const why = whyNoPageServer;

function read(file) {
  try { return fs.readFileSync(file, 'utf8'); } catch { return null; }
}

// The conversation folders of the Inbox, by the visitor's name in their record.
function conversations(inboxDir) {
  const out = {};
  for (const name of fs.readdirSync(inboxDir)) {
    const rec = read(path.join(inboxDir, name, 'conversation.json'));
    if (rec) out[JSON.parse(rec).name] = path.join(inboxDir, name);
  }
  return out;
}

// Clicks the conversation row of a list whose name reads exactly `name`.
async function clickRow(page, list, name) {
  // Found and clicked in one step: the lists are redrawn as the page polls.
  await page.waitForFunction(([l, n]) => {
    const row = [...document.querySelectorAll(l + ' button.conv')]
      .find((r) => r.querySelector('.conv-name').textContent === n);
    if (row) row.click();
    return !!row;
  }, [list, name]);
}

test('the Inbox on the settings page in a real browser', { skip: why || false, timeout: 180000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `ambrel-settings-inbox-${process.pid}-`));
  const data = path.join(root, 'settings');
  const pub = path.join(root, 'public');
  const home = path.join(root, 'home');
  const inboxDir = path.join(home, 'Ambrel', 'Inbox');
  fs.mkdirSync(data, { mode: 0o700 });
  fs.mkdirSync(pub);
  fs.mkdirSync(home);
  fs.writeFileSync(path.join(pub, 'index.html'), '<!doctype html><html><head><title>Me</title></head><body><p>Hi</p></body></html>\n');
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));

  const preview = await new Promise((resolve) => {
    const s = http.createServer((req, res) => { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end('<p>preview</p>'); });
    s.listen(0, '127.0.0.1', () => resolve(s));
  });
  t.after(() => preview.close());

  const { proc, key, origin } = await startPageServer(t, [data, pub, `127.0.0.1:${preview.address().port}`, `--inbox=${home}`]);
  const markupName = '<img src=x onerror="window.pwned=1">';
  const folders = conversations(inboxDir);
  assert.ok(folders.Ann && folders[markupName], `seeded conversations: ${Object.keys(folders)}`);

  const { chromium } = await import('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), `ambrel-settings-inbox-chromium-${process.pid}-`));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
  });
  t.after(async () => {
    await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
  });
  const page = context.pages()[0] || (await context.newPage());
  const fileRequests = [];
  page.on('response', (r) => { if (r.url().includes('/api/inbox/file')) fileRequests.push(r.status()); });
  await page.goto(`${origin}/?key=${key}`);

  await t.test('the Messages card lists the conversations with the unread count', async () => {
    await page.waitForFunction(() => document.querySelectorAll('#recentList button.conv').length === 2);
    const names = await page.$$eval('#recentList .conv-name', (els) => els.map((e) => e.textContent));
    assert.deepEqual(names.sort(), [markupName, 'Ann'].sort());
    assert.equal(await page.textContent('#unreadBadge'), '3');
    const annLast = await page.$$eval('#recentList button.conv', (rows) =>
      rows.find((r) => r.querySelector('.conv-name').textContent === 'Ann').querySelector('.conv-last').textContent);
    assert.equal(annLast, 'Attached: photo.png, notes.pdf');
  });

  await t.test('a visitor\'s markup stays text everywhere', async () => {
    assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"], b').length), 0);
    await clickRow(page, '#recentList', markupName);
    await page.waitForFunction((n) => document.getElementById('convName').textContent === n, markupName);
    await page.waitForFunction(() => document.querySelector('#convMessages .msg-text')?.textContent === '<b>bold?</b>');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#inboxDialog img[src="x"], #inboxDialog b').length), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
  });

  await t.test('the dialog opens a conversation with its picture from the node', async () => {
    await clickRow(page, '#convList', 'Ann');
    await page.waitForFunction(() => document.getElementById('convName').textContent === 'Ann');
    await page.waitForFunction(() => {
      const img = document.querySelector('#convMessages img');
      return img && img.complete && img.naturalWidth === 96;
    });
    const src = await page.getAttribute('#convMessages img', 'src');
    assert.match(src, /^\/api\/inbox\/file\?ref=.*&name=photo\.png&key=/);
    assert.ok(fileRequests.includes(200));
    // The document is a file to open, not a picture.
    assert.equal(await page.textContent('#convMessages .msg-file button'), 'notes.pdf');
    await page.click('#convMessages .msg-file button');
    await until('the document opened', () => read(path.join(data, 'opened-files')) === path.join(folders.Ann, 'notes.pdf') + '\n');
    // Opened means read: the badge follows at the next state.
    await page.waitForFunction(() => document.getElementById('unreadBadge').classList.contains('hidden'));
    assert.equal(await page.textContent('#convEmail'), 'visitor@example.com');
    assert.match(await page.getAttribute('#convMail', 'href'), /^mailto:visitor@example\.com\?subject=Re%3A%20your%20message%20on%20https/);
  });

  await t.test('a reply typed in the page lands in messages.txt', async () => {
    await page.fill('#replyText', '  Thank you, Ann!\nIt is a lovely photo.  ');
    await page.click('#replySend');
    const transcript = await until('the reply on disk', () => {
      const text = read(path.join(folders.Ann, 'messages.txt'));
      return text && text.includes('] You:\n  Thank you, Ann!\n  It is a lovely photo.\n') && text;
    });
    assert.ok(transcript.indexOf('Hello! Here is the photo') < transcript.indexOf('] You:'));
    await page.waitForFunction(() => document.getElementById('replyText').value === '');
    await page.waitForFunction(() => [...document.querySelectorAll('#convMessages .msg.mine .msg-meta')]
      .some((m) => m.textContent.endsWith(' \u00b7 waiting for the visitor')));
    // Ctrl+Enter sends too.
    await page.fill('#replyText', 'One more thing.');
    await page.press('#replyText', 'Control+Enter');
    await until('the second reply on disk', () => read(path.join(folders.Ann, 'messages.txt')).includes('  One more thing.\n'));
    const rec = JSON.parse(read(path.join(folders.Ann, 'conversation.json')));
    assert.deepEqual(rec.messages.filter((m) => m.from === 'owner').map((m) => m.text),
      ['Thank you, Ann!\nIt is a lovely photo.', 'One more thing.']);
  });

  await t.test('delete without a trash asks again and deletes only after the second confirmation', async () => {
    await page.click('#convDelete');
    await page.waitForSelector('#deleteConfirm:not(.hidden)');
    assert.equal(await page.textContent('#deleteQuestion'),
      'Delete the conversation with Ann and its 2 files? It will be moved to the Trash.');
    await page.click('#deleteYes');
    await page.waitForFunction(() => document.getElementById('deleteQuestion').textContent.startsWith('That folder has no Trash.'));
    assert.equal(await page.textContent('#deleteQuestion'),
      'That folder has no Trash. Delete the conversation permanently? This can\u2019t be undone.');
    assert.equal(await page.textContent('#deleteYes'), 'Delete permanently');
    assert.ok(fs.existsSync(path.join(folders.Ann, 'conversation.json')), 'still there after the first confirmation');
    await page.click('#deleteYes');
    await until('the folder gone', () => !fs.existsSync(folders.Ann));
    await page.waitForFunction(() => document.querySelectorAll('#convList button.conv').length === 1);
    await page.waitForSelector('#convBox.hidden', { state: 'attached' });
    assert.ok(fs.existsSync(folders[markupName]), 'the other conversation stays');
  });

  await t.test('spam moves the conversation to the other tab under its new reference', async () => {
    await page.click('#convList button.conv');
    await page.waitForFunction((n) => document.getElementById('convName').textContent === n, markupName);
    await page.click('#convSpam');
    await page.waitForFunction(() => document.getElementById('tabSpam').textContent === 'Spam (1)');
    await page.waitForFunction(() => document.getElementById('tabSpam').classList.contains('pressed'));
    await page.waitForFunction(() => document.getElementById('convSpam').textContent === 'Not spam');
    assert.ok(fs.existsSync(path.join(inboxDir, 'Spam', path.basename(folders[markupName]), 'conversation.json')));
    await page.click('#tabInbox');
    await page.waitForFunction(() => document.getElementById('convList').textContent === 'No messages yet.');
    await page.click('#inboxClose');
    await page.waitForFunction(() => document.getElementById('recentList').textContent.startsWith('No messages yet.'));
  });

  await t.test('the chat snippet: the code to copy and the page buttons', async () => {
    await page.click('#inboxOpen');
    await page.click('#chatSnippet summary');
    assert.equal(await page.textContent('#chatCode'),
      '<script src="http://127.0.0.1:9/chat.js" data-node="YOUR-NODE-ID" defer></script>');
    await page.waitForFunction(() => document.getElementById('chatPagesNote').textContent === '0 of 1 page have the chat button');
    assert.equal(await page.textContent('#chatPagesButton'), 'Add to all pages');
    await page.click('#chatPagesButton');
    await page.waitForFunction(() => document.getElementById('chatPagesNote').textContent === 'Your page has the chat button');
    assert.match(read(path.join(pub, 'index.html')), /<script src="http:\/\/127\.0\.0\.1:9\/chat\.js" data-node="abcdefgh" defer><\/script>/);
    assert.equal(await page.textContent('#chatPagesButton'), 'Remove from the page');
    await page.click('#chatPagesButton');
    await page.waitForFunction(() => document.getElementById('chatPagesNote').textContent === '0 of 1 page have the chat button');
    assert.doesNotMatch(read(path.join(pub, 'index.html')), /chat\.js/);
    // The inline form: the button's element before the tag, no page buttons.
    await page.check('input[name="chatForm"][value="inline"]');
    assert.equal(await page.textContent('#chatCode'), '<div data-ambrel-chat-button></div>\n' +
      '<script src="http://127.0.0.1:9/chat.js" data-node="YOUR-NODE-ID" data-display="inline" defer></script>');
    assert.equal(await page.isVisible('#chatPagesButton'), false);
    assert.equal(await page.isVisible('#chatInlineNote'), true);
  });

  await t.test('the tray\'s Inbox opens the Inbox dialog once', async () => {
    await page.click('#inboxClose');
    assert.equal(await page.evaluate(() => document.getElementById('inboxDialog').open), false);
    proc.kill('SIGUSR2');
    // The page's own poll brings the request.
    await page.waitForFunction(() => document.getElementById('inboxDialog').open, null, { timeout: 10000 });
    await page.click('#inboxClose');
    await page.evaluate(() => window.refresh());
    await page.evaluate(() => window.refresh());
    assert.equal(await page.evaluate(() => document.getElementById('inboxDialog').open), false);
  });
});
