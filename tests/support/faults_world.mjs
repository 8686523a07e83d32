// The world of the fault tests: the visit world (the service double, coturn
// for STUN, the real node and headless Chromium inside a network namespace of
// the test's own, see visits_world.mjs) plus what a fault test needs on top:
// the double's control API from inside the namespace, counting the node's
// presence attempts, stopping and resuming the node, and a visit that must
// load.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { World, until, whyNoWorld } from './visits_world.mjs';

export { until, whyNoWorld };

export class FaultsWorld extends World {
  // The site of these tests: one page whose heading a visit checks.
  writeSite() {
    fs.mkdirSync(this.site, { recursive: true });
    fs.writeFileSync(path.join(this.site, 'index.html'),
      '<!doctype html><html><head><title>Faults</title></head><body><h1 id="h">Still here</h1></body></html>');
  }

  // The double's control API, called with curl inside the namespace.
  control(method, route, body) {
    const args = ['curl', '-s', '-X', method, '-w', '\n%{http_code}', '--max-time', '120'];
    if (body !== undefined) args.push('-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(body));
    const r = spawnSync(...this.inNs([...args, this.service + route]), { encoding: 'utf8', timeout: 130000 });
    const out = r.stdout || '';
    const cut = out.lastIndexOf('\n');
    const status = Number(out.slice(cut + 1));
    let json = null;
    try {
      json = JSON.parse(out.slice(0, cut));
    } catch {}
    return { status, json };
  }

  events(kind, since = 0) {
    const q = `?since=${since}${kind ? `&kind=${encodeURIComponent(kind)}` : ''}`;
    return this.control('GET', `/test/events${q}`).json ?? [];
  }

  lastSeq() {
    const all = this.events('', 0);
    return all.length ? all[all.length - 1].seq : 0;
  }

  // The first event of `kind` for this node after `since`, or null when none
  // came within timeoutMs.
  waitEvent(kind, since, timeoutMs) {
    const r = this.control('GET', `/test/wait?kind=${kind}&id=${this.nodeId}&since=${since}&timeout_ms=${timeoutMs}`);
    return r.status === 200 ? r.json : null;
  }

  faults(f) {
    return this.control('POST', '/test/faults', f);
  }

  reset() {
    return this.control('POST', '/test/reset', {});
  }

  // The service drops this node's presence connection without a closing
  // handshake (terminate) or closes it with a code.
  dropPresence({ terminate = true, code = 1001 } = {}) {
    return this.control('POST', '/test/close', terminate ? { id: this.nodeId, terminate: true } : { id: this.nodeId, code });
  }

  suspendNode() {
    process.kill(this.node.pid, 'SIGSTOP');
  }

  resumeNode() {
    process.kill(this.node.pid, 'SIGCONT');
  }

  // A fresh visitor page loads the site through the service.
  async visitLoads(page) {
    await this.visit(page);
    return page.evaluate(() => document.documentElement.dataset.state);
  }
}

// The gaps in milliseconds between consecutive events.
export function gaps(events) {
  const out = [];
  for (let i = 1; i < events.length; i++) out.push(Date.parse(events[i].time) - Date.parse(events[i - 1].time));
  return out;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
