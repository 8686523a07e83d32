// Visits a node with headless Firefox and prints what arrived, as one JSON
// line: { state, heading, files: [{ path, status, len, digest }] }. Run inside
// the test's network namespace (puppeteer-core talks to Firefox over a
// WebSocket on the namespace's loopback, out of the test process's reach):
//   node firefox_visit.mjs <node address> <path>...
import { launchFirefox } from './rtc_harness.mjs';

const [address, ...paths] = process.argv.slice(2);
const ff = await launchFirefox(null);
try {
  const page = ff.page;
  await page.goto(address);
  await page.waitForFunction(
    () => document.documentElement.dataset.state === 'loaded' || document.documentElement.dataset.state === 'failed',
    { timeout: 60000 },
  );
  const state = await page.evaluate(() => document.documentElement.dataset.state);
  const frame = page.frames().find((f) => f !== page.mainFrame());
  const heading = frame ? await frame.$eval('#h', (e) => e.textContent).catch(() => null) : null;
  const files = [];
  for (const p of paths) {
    files.push(await page.evaluate(async (p) => {
      const r = await window.ambrelVisit.get(p);
      return { path: p, status: r.status, len: r.body.length,
        digest: Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', r.body))).map((x) => x.toString(16).padStart(2, '0')).join('') };
    }, p));
  }
  console.log(JSON.stringify({ state, heading, files }));
} finally {
  await ff.close();
}
