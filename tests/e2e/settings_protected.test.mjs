// The protected-content card and dialog of the settings page in headless
// Chromium, over the settings page server with real protected folders and
// visitor sessions: changes typed into the dialog land in protected.json, a
// refused change shows the node's message and the dialog returns to the
// stored list, and the signed-in list signs visitors out of sessions.json.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { CHROMIUM_FLAGS } from '../support/rtc_harness.mjs';
import { startPageServer, until, whyNoPageServer } from '../support/page_server.mjs';

const why = whyNoPageServer;

function readJSON(file) {
  try { return JSON.parse(fs.readFileSync(file, 'utf8')); } catch { return null; }
}

function session(email, browser, usedMinutesAgo) {
  const key = Buffer.alloc(65, 4);
  key[1] = browser;
  const used = new Date(Date.now() - usedMinutesAgo * 60000).toISOString();
  return { id: crypto.randomBytes(16).toString('hex'), email, key: key.toString('base64'), created: used, used, ip: '192.0.2.7' };
}

test('protected content on the settings page in a real browser', { skip: why || false, timeout: 180000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `ambrel-settings-protected-${process.pid}-`));
  const data = path.join(root, 'settings');
  const pub = path.join(root, 'public');
  const shared = path.join(root, 'shared');
  const docs = path.join(root, 'docs');
  fs.mkdirSync(data, { mode: 0o700 });
  fs.mkdirSync(path.join(pub, 'inner'), { recursive: true });
  fs.mkdirSync(shared);
  fs.mkdirSync(docs);
  fs.writeFileSync(path.join(pub, 'index.html'), '<!doctype html>\n<html><head><title>Home</title></head><body><p>hi</p></body></html>\n');
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));

  const protectedFile = path.join(data, 'protected.json');
  const sessionsFile = path.join(data, 'sessions.json');
  fs.writeFileSync(protectedFile, JSON.stringify({
    session_days: 183,
    folders: [{ id: 'a1b2c3d4e5f6', name: 'Shared', path: shared, emails: ['ann@example.com', 'ben@example.com', 'flo@example.com'] }],
  }, null, 2) + '\n', { mode: 0o600 });
  // Ann on two browsers, Ben and Flo on one each.
  fs.writeFileSync(sessionsFile, JSON.stringify([session('ann@example.com', 1, 0), session('ann@example.com', 2, 180),
    session('ben@example.com', 3, 10), session('flo@example.com', 4, 30)]), { mode: 0o600 });

  const { key, origin } = await startPageServer(t, [data, pub, '127.0.0.1:9', '--protected']);

  const { chromium } = await import('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), `ambrel-settings-protected-chromium-${process.pid}-`));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS,
  });
  t.after(async () => {
    await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
  });
  const page = context.pages()[0] || (await context.newPage());
  const saves = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/protected')) saves.push(r.postData()); });
  await page.goto(`${origin}/?key=${key}`);

  const dialogPaths = () => page.$$eval('#protFolders .ppath', (els) => els.map((e) => e.textContent));
  const folderBox = (p) => page.locator('#protFolders .pfolder', { has: page.locator('.ppath', { hasText: p }) });

  await t.test('the card lists the shared folder and who is signed in', async () => {
    await page.waitForFunction((p) => document.querySelector('#protectedPaths li')?.textContent === p, shared);
    await page.waitForSelector('#signedInBox:not(.hidden)');
    const rows = await page.$$eval('#signedIn tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(rows, [
      ['ann@example.com', '2 devices \u00b7 last seen just now', 'Sign out'],
      ['ben@example.com', '1 device \u00b7 last seen 10 min ago', 'Sign out'],
      ['flo@example.com', '1 device \u00b7 last seen 30 min ago', 'Sign out'],
    ]);
  });

  await t.test('a typed folder and pasted addresses are saved to protected.json', async () => {
    await page.click('#protectedDetails');
    await page.waitForSelector('#protectedDialog[open]');
    assert.deepEqual(await dialogPaths(), [shared]);

    await page.fill('#protPathInput', docs);
    await page.press('#protPathInput', 'Enter');
    await until('the new folder saved', () => readJSON(protectedFile)?.folders.length === 2);
    const saved = readJSON(protectedFile);
    assert.equal(saved.folders[0].path, docs, 'a new folder goes first');
    assert.equal(saved.folders[0].name, 'docs');
    assert.match(saved.folders[0].id, /^[0-9a-f]{12}$/);
    assert.deepEqual(saved.folders[0].emails, []);
    assert.deepEqual(saved.folders[1], { id: 'a1b2c3d4e5f6', name: 'Shared', path: shared,
      emails: ['ann@example.com', 'ben@example.com', 'flo@example.com'] });
    await until('the dialog shows the stored list', async () => (await dialogPaths()).join('|') === [docs, shared].join('|'));
    assert.equal(await folderBox(docs).locator('.chips').textContent(), 'No one can open this folder yet.');

    // A pasted list with names, brackets, separators and a repeat.
    const input = folderBox(docs).locator('input');
    await input.fill('Cy <CY@example.com>; dee@example.com,\tcy@example.com not-an-address');
    await input.press('Enter');
    await until('the addresses saved', () => readJSON(protectedFile)?.folders[0].emails.length === 2);
    assert.deepEqual(readJSON(protectedFile).folders[0].emails, ['cy@example.com', 'dee@example.com']);
    await until('the chips', async () => (await folderBox(docs).locator('.chip > span').allTextContents()).join(' ') === 'cy@example.com dee@example.com');

    // Every save carried the whole list.
    for (const body of saves) assert.ok(JSON.parse(body).folders.some((f) => f.path === shared));
  });

  await t.test('mistakes are caught on the page and nothing is sent', async () => {
    const before = saves.length;
    await page.fill('#protPathInput', shared + '/');
    await page.press('#protPathInput', 'Enter');
    assert.equal(await page.textContent('#protAddError'), 'That folder is already in the list.');
    const input = folderBox(docs).locator('input');
    await input.fill('nobody, @example.com');
    await input.press('Enter');
    assert.equal(await folderBox(docs).locator('.error').textContent(), 'Type at least one email address.');
    await page.fill('#protDays', '184');
    await page.press('#protDays', 'Enter');
    assert.equal(await page.textContent('#protDaysError'), 'The sign-in period must be between 1 and 183 days.');
    assert.equal(saves.length, before);
  });

  await t.test('a refused change shows the node\'s message and the stored list comes back', async () => {
    const onDisk = fs.readFileSync(protectedFile, 'utf8');
    // Half-typed text in an address field survives the redraw.
    await folderBox(shared).locator('input').fill('eve@exa');
    const inner = path.join(pub, 'inner');
    await page.fill('#protPathInput', inner);
    await page.press('#protPathInput', 'Enter');
    await page.waitForSelector('#protSaveError:not(.hidden)');
    assert.equal(await page.textContent('#protSaveError'),
      `Not saved \u2014 refusing ${inner}: it overlaps your public folder ${pub}, where everything is public; pick a folder outside it`);
    await until('the refused folder gone', async () => (await dialogPaths()).join('|') === [docs, shared].join('|'));
    assert.equal(fs.readFileSync(protectedFile, 'utf8'), onDisk);
    assert.equal(await folderBox(shared).locator('input').inputValue(), 'eve@exa');
  });

  await t.test('the sign-in period and a removed address are saved; the address is signed out', async () => {
    await page.fill('#protDays', '30');
    await page.press('#protDays', 'Enter');
    await until('the period saved', () => readJSON(protectedFile)?.session_days === 30);
    // Taking Ben off the list ends his session.
    await folderBox(shared).locator('.chip', { hasText: 'ben@example.com' }).locator('button').click();
    await until('ben removed', () => readJSON(protectedFile)?.folders[1].emails.join() === 'ann@example.com,flo@example.com');
    await until('ben signed out', () => !(readJSON(sessionsFile) || []).some((s) => s.email === 'ben@example.com'));
    await page.click('#protClose');
    await until('the card without ben', async () =>
      (await page.$$eval('#signedIn tr td:first-child', (tds) => tds.map((td) => td.textContent))).join() === 'ann@example.com,flo@example.com');
  });

  await t.test('"Sign out" ends one address\'s sessions; everyone needs a second click', async () => {
    const emails = () => (readJSON(sessionsFile) || []).map((s) => s.email).sort().join();
    await page.locator('#signedIn tr', { hasText: 'ann@example.com' }).locator('button').click();
    await until('ann signed out', () => emails() === 'flo@example.com');
    await until('the table follows', async () => (await page.$$('#signedIn tr')).length === 1);

    await page.click('#signOutAll');
    assert.equal(await page.textContent('#signOutAll'), 'Click again to sign everyone out');
    assert.equal(emails(), 'flo@example.com');
    await page.click('#signOutAll');
    await until('everyone signed out', () => emails() === '');
    await page.waitForSelector('#signedInBox.hidden', { state: 'attached' });
    assert.equal(await page.textContent('#signOutAll'), 'Sign everyone out');
  });

  await t.test('the sign-in button section adds the tag to the pages', async () => {
    await page.click('#protectedDetails');
    await page.click('#protSnippet summary');
    assert.equal(await page.textContent('#protSnippetCode'), '<script src="/.ambrel/auth.js" data-display="button" defer></script>');
    await page.waitForFunction(() => document.getElementById('protSnippetNote').textContent !== '');
    assert.equal(await page.textContent('#protSnippetNote'), '0 of 1 page have the sign-in button.');
    const label = await page.textContent('#protSnippetAction');
    assert.equal(label, 'Add to all pages');
    await page.click('#protSnippetAction');
    await until('the tag in the homepage', () => fs.readFileSync(path.join(pub, 'index.html'), 'utf8').includes('/.ambrel/auth.js'));
    await page.waitForFunction(() => document.getElementById('protSnippetAction').textContent === 'Remove from the page');
    assert.equal(await page.textContent('#protSnippetNote'), 'Your page has the sign-in button.');
  });
});
