// The settings page server of the build (tests/settings/ui_page_server) for
// the browser tests of the settings page, and their polling wait.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const binary = process.env.AMBREL_BINARY || '';
export const pageServerPath = binary
  ? path.join(path.dirname(binary), '..', '..', 'tests', 'settings', 'ui_page_server') : '';

// Why the browser tests cannot run here; '' when they can.
export const whyNoPageServer = !fs.existsSync(pageServerPath) ? `no settings page server at ${pageServerPath}` :
  !fs.existsSync('/usr/bin/chromium') ? 'no /usr/bin/chromium' : '';

// Polls fn every 50 ms until it gives a true value, which it returns.
export async function until(what, fn, timeout = 15000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) { last = e; }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

// Starts the server with args and waits for its "<address> <key>" line;
// killed when the test t ends.
export async function startPageServer(t, args) {
  const proc = spawn(pageServerPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (b) => { stderr += b; });
  t.after(() => proc.kill('SIGKILL'));
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: proc.stdout }).once('line', resolve);
    proc.once('exit', (c) => reject(new Error(`ui_page_server exited ${c}: ${stderr}`)));
  });
  const [addr, key] = line.trim().split(' ');
  return { proc, key, origin: `http://localhost:${addr.split(':').pop()}` };
}
