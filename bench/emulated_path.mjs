// An emulated network path for the benchmarks: two network namespaces joined
// by a veth pair (MTU 1500), each end holding packets on their way in with
// build/bench/path_emulator (delay, jitter, loss, rate); and the CPU time of a
// process tree. Used by bench/path_bench.mjs and bench/files_vs_fetch_bench.mjs.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// The profiles: one-way delay and jitter in ms, loss in percent, rate in Mbit/s (0: none).
export const PATH_PROFILES = {
  lan: { delay: 0.5, jitter: 0, loss: 0, rate: 0 },
  wan: { delay: 20, jitter: 2, loss: 0.1, rate: 200 },
  lossy: { delay: 40, jitter: 0, loss: 1, rate: 0 },
};

export function emulatorPathOf(binary) {
  return process.env.AMBREL_PATH_EMULATOR || path.join(path.dirname(binary || ''), '..', '..', 'bench', 'path_emulator');
}

// Why an emulated path cannot be made here; empty when it can.
export function whyNoPath(emulatorPath) {
  return (!fs.existsSync(emulatorPath) ? `no path emulator at ${emulatorPath}` : '') ||
    (spawnSync('iptables-legacy', ['--version']).status !== 0 ? 'iptables-legacy is not installed' : '');
}

export const run = (cmd, args) => {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr || r.error}`);
  return r.stdout;
};
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// CPU seconds of a process and all its descendants.
export function treeCpu(root) {
  const tick = 100;  // USER_HZ
  const procs = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
      procs.set(Number(d), { ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / tick });
    } catch {}
  }
  let sum = 0;
  const want = new Set([root]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, p] of procs) if (!want.has(pid) && want.has(p.ppid)) { want.add(pid); grew = true; }
  }
  for (const pid of want) sum += procs.get(pid)?.cpu || 0;
  return sum;
}

// Two namespaces and the path between them.
export class Path {
  constructor(name, profile, emulatorPath) {
    this.tag = `ambrel-path-${process.pid}-${name}`;
    this.a = { name: `${this.tag}-a`, exec: (argv) => ['ip', 'netns', 'exec', `${this.tag}-a`, ...argv], remove() {} };
    this.b = { name: `${this.tag}-b`, exec: (argv) => ['ip', 'netns', 'exec', `${this.tag}-b`, ...argv], remove() {} };
    this.addrA = '198.18.1.1';
    this.addrB = '198.18.1.2';
    run('ip', ['netns', 'add', this.a.name]);
    run('ip', ['netns', 'add', this.b.name]);
    for (const ns of [this.a, this.b]) run('ip', ['-n', ns.name, 'link', 'set', 'lo', 'up']);
    run('ip', ['-n', this.a.name, 'link', 'add', 'pa', 'mtu', '1500', 'type', 'veth', 'peer', 'name', 'pb', 'netns', this.b.name, 'mtu', '1500']);
    run('ip', ['-n', this.a.name, 'addr', 'add', `${this.addrA}/24`, 'dev', 'pa']);
    run('ip', ['-n', this.b.name, 'addr', 'add', `${this.addrB}/24`, 'dev', 'pb']);
    run('ip', ['-n', this.a.name, 'link', 'set', 'pa', 'up']);
    run('ip', ['-n', this.b.name, 'link', 'set', 'pb', 'up']);
    run('ip', ['-n', this.a.name, 'route', 'add', 'default', 'dev', 'pa']);
    run('ip', ['-n', this.b.name, 'route', 'add', 'default', 'dev', 'pb']);
    this.emulators = [];
    const args = ['--delay-ms', profile.delay, '--jitter-ms', profile.jitter, '--loss-percent', profile.loss,
      '--rate-mbit', profile.rate, ...(process.env.AMBREL_PATH_TRACE ? ['--trace', process.env.AMBREL_PATH_TRACE] : [])].map(String);
    for (const [ns, dev, q] of [[this.a, 'pa', 11], [this.b, 'pb', 12]]) {
      run('ip', ['netns', 'exec', ns.name, 'iptables-legacy', '-t', 'mangle', '-A', 'PREROUTING', '-i', dev, '-j', 'NFQUEUE',
        '--queue-num', String(q), '--queue-bypass']);
      const p = spawn('ip', ['netns', 'exec', ns.name, emulatorPath, '--queue', String(q), '--seed', String(q), ...args],
        { stdio: ['ignore', 'pipe', 'inherit'] });
      p.out = '';
      p.stdout.on('data', (d) => (p.out += d));
      this.emulators.push(p);
    }
  }
  async ready() {
    for (const p of this.emulators) {
      const end = Date.now() + 5000;
      while (!p.out.includes('emulator ready')) {
        if (Date.now() > end) throw new Error('the path emulator did not start');
        await sleep(20);
      }
    }
  }
  // Bytes and packets through the veth, both ends.
  counters() {
    const one = (ns, dev) => {
      const j = JSON.parse(run('ip', ['-n', ns.name, '-s', '-j', 'link', 'show', dev]))[0].stats64;
      return { rxPackets: j.rx.packets, rxBytes: j.rx.bytes, txPackets: j.tx.packets, txBytes: j.tx.bytes };
    };
    return { a: one(this.a, 'pa'), b: one(this.b, 'pb') };
  }
  // UDP datagrams each side's kernel dropped for a full socket receive
  // buffer (a receiver that did not read in time), since the namespace was made.
  receiveDrops() {
    const one = (ns) => {
      const rows = run('ip', ['netns', 'exec', ns.name, 'cat', '/proc/net/snmp']).split('\n')
        .filter((l) => l.startsWith('Udp:')).map((l) => l.trim().split(/\s+/));
      return rows.length < 2 ? NaN : Number(rows[1][rows[0].indexOf('RcvbufErrors')]);
    };
    return { a: one(this.a), b: one(this.b) };
  }
  async stopEmulators() {
    const lines = [];
    for (const p of this.emulators) {
      if (p.exitCode !== null) continue;
      const exited = new Promise((r) => p.on('exit', r));
      p.kill('SIGINT');
      await Promise.race([exited, sleep(3000)]);
      lines.push((p.out.split('\n').find((l) => l.startsWith('emulator queue=') && l.includes('packets=')) || '').trim());
    }
    return lines;
  }
  remove() {
    for (const p of this.emulators) if (p.exitCode === null) p.kill('SIGKILL');
    spawnSync('ip', ['netns', 'del', this.a.name]);
    spawnSync('ip', ['netns', 'del', this.b.name]);
  }
}

