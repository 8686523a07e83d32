// Screenshots of the settings page for a look by eye: light and dark at
// desktop width, light at phone width, and the Inbox dialog, over the page
// server with a seeded Inbox, two protected folders and a signed-in visitor.
//   node tests/support/settings_screenshots.mjs <build-dir> <out-dir>
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { CHROMIUM_FLAGS } from './rtc_harness.mjs';

const [buildDir, outDir] = process.argv.slice(2);
if (!buildDir || !outDir) {
  console.error('usage: settings_screenshots.mjs <build-dir> <out-dir>');
  process.exit(2);
}
const server = path.resolve(buildDir, 'tests', 'settings', 'ui_page_server');
fs.mkdirSync(outDir, { recursive: true });

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ambrel-screenshots-'));
const data = path.join(root, 'settings');
const pub = path.join(root, 'public');
const home = path.join(root, 'home');
fs.mkdirSync(data, { mode: 0o700 });
fs.mkdirSync(pub);
fs.mkdirSync(home);
fs.writeFileSync(path.join(pub, 'index.html'),
  '<!doctype html><html><head><title>Ann\'s pottery</title></head>' +
  '<body style="font-family:sans-serif"><h1>Ann\'s pottery</h1><p>Bowls, cups and plates, made by hand.</p></body></html>\n');
for (const [dir, file] of [['Family photos', 'beach.jpg'], ['Clients', 'offer.pdf']]) {
  fs.mkdirSync(path.join(home, dir));
  fs.writeFileSync(path.join(home, dir, file), 'x');
}
fs.writeFileSync(path.join(data, 'protected.json'), JSON.stringify({
  folders: [
    { id: 'a1b2c3d4e5f6', name: 'Family photos', path: path.join(home, 'Family photos'), emails: ['mum@example.com', 'bob@example.com'] },
    { id: '0f1e2d3c4b5a', name: 'Clients', path: path.join(home, 'Clients'), emails: ['carol@example.org'] },
  ],
  session_days: 30,
}, null, 2));

const preview = await new Promise((resolve) => {
  const s = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(fs.readFileSync(path.join(pub, 'index.html')));
  });
  s.listen(0, '127.0.0.1', () => resolve(s));
});
const proc = spawn(server, [data, pub, `127.0.0.1:${preview.address().port}`, `--inbox=${home}`, '--protected'],
  { stdio: ['ignore', 'pipe', 'inherit'] });
const line = await new Promise((resolve, reject) => {
  readline.createInterface({ input: proc.stdout }).once('line', resolve);
  proc.once('exit', (c) => reject(new Error(`ui_page_server exited ${c}`)));
});
const [addr, key] = line.trim().split(' ');
const url = `http://localhost:${addr.split(':').pop()}/?key=${key}`;

const { chromium } = await import('playwright-core');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
try {
  const shots = [
    { name: 'light', viewport: { width: 1280, height: 840 }, colorScheme: 'light' },
    { name: 'dark', viewport: { width: 1280, height: 840 }, colorScheme: 'dark' },
    { name: 'phone', viewport: { width: 390, height: 844 }, colorScheme: 'light', isMobile: true },
  ];
  for (const s of shots) {
    const context = await browser.newContext({ viewport: s.viewport, colorScheme: s.colorScheme, isMobile: !!s.isMobile });
    const page = await context.newPage();
    await page.goto(url);
    // Drawn from the first state and with the Inbox and the folders loaded.
    await page.waitForFunction(() => document.querySelectorAll('#recentList button.conv').length > 0, null, { timeout: 15000 });
    await page.waitForLoadState('networkidle');
    await page.screenshot({ path: path.join(outDir, `settings-${s.name}.png`), fullPage: true });
    await page.click('#recentList button.conv');
    await page.waitForFunction(() => document.getElementById('convName')?.textContent, null, { timeout: 15000 });
    await page.waitForLoadState('networkidle');
    await page.screenshot({ path: path.join(outDir, `inbox-${s.name}.png`) });
    await context.close();
  }
  console.log(`screenshots in ${outDir}`);
} finally {
  await browser.close();
  proc.kill('SIGTERM');
  preview.close();
  fs.rmSync(root, { recursive: true, force: true });
}
