// Port mapping against a real home router: Debian's miniupnpd in a network
// namespace between the node's LAN and an "internet" namespace that holds
// the service double and a STUN server (coturn). For each protocol the
// router speaks (the others turned off), the node must obtain the mapping,
// have it verified by the service's probe, advertise it to a visitor as a
// server-reflexive candidate, and remove it from the router when it stops.
//
// Addresses: LAN 192.168.77.0/24 (router .1, node .2); outside
// 198.18.77.0/24 (router .1, service and STUN .2 and .3). The router's
// outside address is not public, so miniupnpd learns that it may forward
// through its STUN check (ext_perform_stun) against coturn, which answers
// the RFC 5780 change requests from its second address.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchChromium } from '../support/rtc_harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const nodeBin = process.env.AMBREL_REACH_NODE;
const doubleServer = path.join(here, '..', 'support', 'service-double', 'server.mjs');

function whyNot() {
  if (process.getuid?.() !== 0) return 'needs root for network namespaces';
  if (!nodeBin || !fs.existsSync(nodeBin)) return 'reach_node is not built';
  for (const p of ['/usr/sbin/miniupnpd', '/usr/bin/turnserver', '/usr/sbin/nft']) {
    if (!fs.existsSync(p)) return `${p} is not installed`;
  }
  return '';
}

function run(argv, { input, allowFail } = {}) {
  const r = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', input });
  if (!allowFail && r.status !== 0) throw new Error(`${argv.join(' ')}: ${r.stderr || r.stdout}`);
  return r.stdout;
}

async function until(pred, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A child process whose standard error is collected line by line.
class Child {
  constructor(argv, opts = {}) {
    this.err = '';
    this.out = '';
    this.proc = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'], ...opts });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, sig) => resolve({ code, sig })));
    this.proc.stdout.on('data', (d) => (this.out += d));
    this.proc.stderr.on('data', (d) => (this.err += d));
  }
  async waitErr(re, what, ms) {
    try {
      return await until(() => re.exec(this.err), what, ms);
    } catch (e) {
      e.message += '\n' + this.err.slice(-3000);
      throw e;
    }
  }
  kill(sig = 'SIGKILL') {
    try {
      this.proc.kill(sig);
    } catch {}
  }
}

let counter = 0;

class RouterWorld {
  // protocol: the one miniupnpd speaks ('pcp', 'nat-pmp', 'upnp'), or 'none'
  // for a router without miniupnpd. upstreamNat: the node's STUN server sees
  // it from another address than the router's. dropProbes: a firewall on the
  // outside drops what the service sends to the router.
  // visitor: a visitor's LAN (Chromium) behind a NAT of its own that picks a
  // new outside port for every destination.
  constructor(protocol, { upstreamNat = false, dropProbes = false, visitor = false } = {}) {
    this.protocol = protocol;
    this.visitor = visitor;
    this.upstreamNat = upstreamNat;
    this.dropProbes = dropProbes;
    const base = `amrt${process.pid}n${counter++}`;
    this.r = `${base}r`;
    this.i = `${base}i`;
    this.o = `${base}o`;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ambrel-router-'));
    this.children = [];
    for (const n of [this.r, this.i, this.o]) {
      run(['ip', 'netns', 'add', n]);
      run(['ip', '-n', n, 'link', 'set', 'lo', 'up']);
    }
    const ipr = (...a) => run(['ip', '-n', this.r, ...a]);
    ipr('link', 'add', 'lan', 'type', 'veth', 'peer', 'name', 'eth0', 'netns', this.i);
    ipr('link', 'add', 'wan', 'type', 'veth', 'peer', 'name', 'eth0', 'netns', this.o);
    ipr('addr', 'add', '192.168.77.1/24', 'dev', 'lan');
    ipr('addr', 'add', '198.18.77.1/24', 'dev', 'wan');
    ipr('link', 'set', 'lan', 'up');
    ipr('link', 'set', 'wan', 'up');
    run(['ip', '-n', this.i, 'addr', 'add', '192.168.77.2/24', 'dev', 'eth0']);
    run(['ip', '-n', this.i, 'link', 'set', 'eth0', 'up']);
    run(['ip', '-n', this.i, 'route', 'add', 'default', 'via', '192.168.77.1']);
    run(['ip', '-n', this.o, 'addr', 'add', '198.18.77.2/24', 'dev', 'eth0']);
    run(['ip', '-n', this.o, 'addr', 'add', '198.18.77.3/24', 'dev', 'eth0']);
    run(['ip', '-n', this.o, 'addr', 'add', '198.18.77.4/24', 'dev', 'eth0']);
    run(['ip', '-n', this.o, 'link', 'set', 'eth0', 'up']);
    run(['ip', 'netns', 'exec', this.r, 'sysctl', '-qw', 'net.ipv4.ip_forward=1']);
    if (visitor) this.addVisitor(base);
    // The router: forwards LAN to outside, lets in only answers and what
    // miniupnpd opens. The LAN's outgoing flows get random outside ports, so
    // the node's own STUN gathering never finds the mapped port by chance.
    const natpmpOnly = protocol === 'nat-pmp'
      ? '  chain input {\n    type filter hook input priority 0; policy accept;\n' +
        '    iifname "lan" udp dport 5351 @th,64,8 2 drop\n  }\n'
      : '';
    run(['ip', 'netns', 'exec', this.r, 'nft', '-f', '-'], {
      input: `table inet filter {
  chain miniupnpd {
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan" oifname "wan" accept
    jump miniupnpd
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    ip saddr 192.168.77.0/24 oifname "wan" masquerade random
  }
${natpmpOnly}}
`,
    });
  }

  // v (Chromium, 10.9.0.2) - vr (NAT: lan 10.9.0.1, wan 198.18.79.1) - o, which
  // routes between the two "internet" links.
  addVisitor(base) {
    this.v = `${base}v`;
    this.vr = `${base}w`;
    for (const n of [this.v, this.vr]) {
      run(['ip', 'netns', 'add', n]);
      run(['ip', '-n', n, 'link', 'set', 'lo', 'up']);
    }
    run(['ip', '-n', this.vr, 'link', 'add', 'lan', 'type', 'veth', 'peer', 'name', 'eth0', 'netns', this.v]);
    run(['ip', '-n', this.vr, 'link', 'add', 'wan', 'type', 'veth', 'peer', 'name', 'eth1', 'netns', this.o]);
    run(['ip', '-n', this.vr, 'addr', 'add', '10.9.0.1/24', 'dev', 'lan']);
    run(['ip', '-n', this.vr, 'addr', 'add', '198.18.79.1/24', 'dev', 'wan']);
    run(['ip', '-n', this.vr, 'link', 'set', 'lan', 'up']);
    run(['ip', '-n', this.vr, 'link', 'set', 'wan', 'up']);
    run(['ip', '-n', this.vr, 'route', 'add', 'default', 'via', '198.18.79.2']);
    run(['ip', '-n', this.v, 'addr', 'add', '10.9.0.2/24', 'dev', 'eth0']);
    run(['ip', '-n', this.v, 'link', 'set', 'eth0', 'up']);
    run(['ip', '-n', this.v, 'route', 'add', 'default', 'via', '10.9.0.1']);
    run(['ip', '-n', this.o, 'addr', 'add', '198.18.79.2/24', 'dev', 'eth1']);
    run(['ip', '-n', this.o, 'link', 'set', 'eth1', 'up']);
    run(['ip', 'netns', 'exec', this.o, 'sysctl', '-qw', 'net.ipv4.ip_forward=1']);
    run(['ip', '-n', this.r, 'route', 'add', '198.18.79.0/24', 'via', '198.18.77.2']);
    run(['ip', 'netns', 'exec', this.vr, 'sysctl', '-qw', 'net.ipv4.ip_forward=1']);
    run(['ip', 'netns', 'exec', this.vr, 'nft', '-f', '-'], {
      input: `table inet visitor {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan" oifname "wan" accept
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    oifname "wan" masquerade random,fully-random
  }
}
`,
    });
  }

  outsideRules() {
    let rules = '';
    if (this.upstreamNat) {
      // A second NAT in front of the router, as the node's STUN server sees it.
      rules += `table ip upstream {
  chain in {
    type nat hook input priority 100; policy accept;
    ip saddr 198.18.77.1 ip daddr 198.18.77.4 udp dport 3478 snat to 198.18.77.9
  }
  chain out {
    type nat hook output priority -100; policy accept;
  }
}
`;
    }
    if (this.dropProbes) {
      // Only the STUN servers' answers reach the router from outside.
      rules += `table ip wall {
  chain out {
    type filter hook output priority 0; policy accept;
    ip daddr 198.18.77.1 udp sport != { 3478, 3479 } drop
  }
}
`;
    }
    if (rules) run(['ip', 'netns', 'exec', this.o, 'nft', '-f', '-'], { input: rules });
  }

  inNs(ns, argv) {
    return ['ip', 'netns', 'exec', ns, ...argv];
  }

  async start() {
    this.outsideRules();
    // The node's STUN server, on an address of its own.
    const nodeStun = new Child(this.inNs(this.o, ['turnserver', '-n', '--stun-only', '--no-cli', '-L', '198.18.77.4',
      '-p', '3478', '--no-tls', '--no-dtls', '--log-file', 'stdout', '--simple-log']));
    this.children.push(nodeStun);
    // The router's, with a second address for its RFC 5780 checks.
    const stun = new Child(this.inNs(this.o, ['turnserver', '-n', '--stun-only', '--no-cli', '-L', '198.18.77.2', '-L',
      '198.18.77.3', '-p', '3478', '--alt-listening-port', '3479', '--no-tls', '--no-dtls', '--log-file', 'stdout',
      '--simple-log']));
    this.children.push(stun);
    await until(() => {
      const socks = run(this.inNs(this.o, ['ss', '-lun']));
      return /198\.18\.77\.3:3479/.test(socks) && /198\.18\.77\.4:3478/.test(socks);
    }, 'the STUN servers', 10000);
    if (this.protocol !== 'none') await this.startRouter();
    const svc = new Child(this.inNs(this.o, ['node', doubleServer, '--host', '198.18.77.2', '--port', '0',
      '--exit-with-stdin']));
    this.children.push(svc);
    const line = await until(() => svc.out.split('\n').find((l) => l.startsWith('{')), 'the service double');
    this.service = JSON.parse(line).url;
  }

  async startRouter() {

    const conf = path.join(this.dir, 'miniupnpd.conf');
    const upnp = this.protocol === 'upnp';
    fs.writeFileSync(conf, [
      'ext_ifname=wan', 'listening_ip=lan', 'ipv6_disable=yes', `enable_natpmp=${upnp ? 'no' : 'yes'}`,
      `enable_upnp=${upnp ? 'yes' : 'no'}`, 'ext_perform_stun=yes', 'ext_stun_host=198.18.77.2', 'ext_stun_port=3478',
      'secure_mode=yes', 'system_uptime=yes', 'uuid=3c5a0b8e-6f21-4b7a-9d7e-0a1b2c3d4e5f', 'min_lifetime=120',
      'max_lifetime=86400', 'allow 1024-65535 192.168.77.0/24 1024-65535', 'deny 0-65535 0.0.0.0/0 0-65535', '',
    ].join('\n'));
    this.router = new Child(this.inNs(this.r, ['miniupnpd', '-f', conf, '-d', '-P', path.join(this.dir, 'mu.pid')]));
    this.children.push(this.router);
    await this.router.waitErr(/Port forwarding is now enabled/, 'miniupnpd to allow forwarding', 20000);
    await this.router.waitErr(upnp ? /HTTP listening on port/ : /Listening for NAT-PMP\/PCP traffic/, 'miniupnpd', 10000);
  }

  startNode(extra = []) {
    const data = path.join(this.dir, 'data');
    const pub = path.join(this.dir, 'public');
    this.node = new Child(this.inNs(this.i, [nodeBin, '--server', this.service, '--data-dir', data, '--public-dir', pub,
      '--stun', 'stun:198.18.77.4:3478', ...extra]));
    this.children.push(this.node);
    return this.node;
  }

  async control(method, p, body) {
    // The double listens inside its namespace: reach it from there.
    const args = ['curl', '-s', '-X', method, '-H', 'content-type: application/json'];
    if (body) args.push('--data-binary', JSON.stringify(body));
    args.push(this.service + p);
    const out = spawnSync('ip', ['netns', 'exec', this.o, ...args], { encoding: 'utf8', timeout: 60000 });
    return JSON.parse(out.stdout || 'null');
  }

  // Redirect rules miniupnpd keeps for its mappings.
  redirects() {
    if (this.protocol === 'none') return [];
    return run(this.inNs(this.r, ['nft', 'list', 'chain', 'inet', 'filter', 'prerouting_miniupnpd']))
      .split('\n').filter((l) => /dnat/.test(l));
  }

  async close() {
    for (const c of this.children.reverse()) c.kill();
    await Promise.all(this.children.map((c) => c.exited));
    if (this.browser) await this.browser.close();
    for (const n of [this.r, this.i, this.o, this.v, this.vr]) if (n) spawnSync('ip', ['netns', 'del', n]);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

const kFp = 'sha-256 ' + Array.from({ length: 32 }, (_, i) => (i * 7 % 256).toString(16).padStart(2, '0').toUpperCase()).join(':');
const kOffer = ['v=0', 'o=- 4611 2 IN IP4 127.0.0.1', 's=-', 't=0 0', 'a=group:BUNDLE 0',
  'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'c=IN IP4 0.0.0.0', 'a=ice-ufrag:Rt7q',
  'a=ice-pwd:Yb3kq9Xw2mZ8vN4pL6sT1uQe', 'a=ice-options:trickle', `a=fingerprint:${kFp}`, 'a=setup:actpass',
  'a=mid:0', 'a=sctp-port:5000', 'a=max-message-size:262144', ''].join('\r\n');

// Page code: starts one visit with a fetch channel, offered through the
// service; window.v records whether the channel opened and what "/" gave.
const START_VISIT = async (nodeId) => {
  const pc = new RTCPeerConnection();
  const dc = pc.createDataChannel('ambrel-fetch-v1');
  const v = (window.v = { opened: false, head: null, ice: '' });
  dc.onopen = () => {
    v.opened = true;
    dc.send(JSON.stringify({ v: 1, type: 'get', path: '/' }));
  };
  dc.onmessage = (e) => {
    if (typeof e.data === 'string' && !v.head) v.head = JSON.parse(e.data);
  };
  pc.oniceconnectionstatechange = () => (v.ice = pc.iceConnectionState);
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((r) => {
    const t = setTimeout(r, 3000);
    pc.onicegatheringstatechange = () => {
      if (pc.iceGatheringState === 'complete') {
        clearTimeout(t);
        r();
      }
    };
  });
  const res = await fetch('/v1/visit/' + nodeId, { method: 'POST', body: JSON.stringify({ sdp: pc.localDescription.sdp }) });
  const reply = await res.json();
  v.reply = reply.type;
  if (reply.type === 'visit-answer') await pc.setRemoteDescription({ type: 'answer', sdp: reply.sdp });
  return v.reply;
};

const skip = whyNot();

describe('port mapping through a real router', { skip: skip || false, concurrency: false }, () => {
  const worlds = [];
  after(async () => {
    for (const w of worlds) await w.close();
  });

  for (const protocol of ['pcp', 'nat-pmp', 'upnp']) {
    test(`${protocol}: mapped, verified by the probe, advertised, removed at shutdown`, async () => {
      const w = new RouterWorld(protocol);
      worlds.push(w);
      await w.start();
      const started = Date.now();
      const node = w.startNode();
      const port = JSON.parse(await until(() => node.out.split('\n').find((l) => l.startsWith('{"udp_port"')),
        'the node to bind its port')).udp_port;
      const verified = await node.waitErr(/msg="port mapping verified and advertised" addr=(\S+) protocol=(\S+)/,
        'the mapping to be verified', 60000);
      assert.equal(verified[1], `198.18.77.1:${port}`, node.err);
      assert.equal(verified[2], protocol);
      // A figure, not a limit: from the node's start to the advertised mapping.
      console.log(`${protocol}: advertised ${Date.now() - started} ms after the node started`);
      assert.match(node.err, new RegExp(`msg="port mapping obtained" mapping="${protocol} 198\\.18\\.77\\.1:${port} for :${port} `));
      // The router really holds it: one redirect of the node's port to the node.
      const rules = w.redirects();
      assert.equal(rules.length, 1, rules.join('\n'));
      assert.match(rules[0], new RegExp(`dport ${port} dnat ip to 192\\.168\\.77\\.2:${port}`));
      // The probe went out to the mapped address.
      const ev = await w.control('GET', '/test/events?kind=probe-sent');
      assert.ok(ev.some((e) => e.addr === `198.18.77.1:${port}`), JSON.stringify(ev));

      // A visitor's answer carries the mapped address as a server-reflexive candidate.
      const state = await w.control('GET', '/test/state');
      const id = state.nodes.find((n) => n.online).id;
      const reply = await w.control('POST', '/test/visit', { id, sdp: kOffer, timeout_ms: 20000 });
      assert.equal(reply.type, 'visit-answer', JSON.stringify(reply));
      assert.match(reply.sdp, new RegExp(`a=candidate:\\S+ 1 udp \\d+ 198\\.18\\.77\\.1 ${port} typ srflx`), reply.sdp);

      // Shutdown removes the mapping from the router.
      node.kill('SIGTERM');
      const exit = await node.exited;
      assert.equal(exit.code, 0, node.err);
      assert.doesNotMatch(node.err, /could not delete port mapping/);
      assert.deepEqual(w.redirects(), []);
    });
  }

  test('a visitor whom only the mapping lets in', { skip: fs.existsSync('/usr/bin/chromium') ? false : 'no chromium' },
    async () => {
      const w = new RouterWorld('pcp', { visitor: true });
      worlds.push(w);
      await w.start();
      w.browser = await launchChromium({ name: w.v });
      const page = w.browser.page;
      await page.goto(w.service + '/test/state');
      const startVisit = async () => {
        const state = await w.control('GET', '/test/state');
        const id = state.nodes.find((n) => n.online).id;
        return page.evaluate(START_VISIT, id);
      };

      // Without the mapping every candidate pair is filtered by one NAT or the other.
      let node = w.startNode(['--no-portmap']);
      await until(() => /connected to server/.test(node.err), 'presence', 20000);
      assert.equal(await startVisit(), 'visit-answer');
      // The node gives the visit up: no check of the visitor's gets through
      // (or, should one get through, when its own checks have all failed).
      await node.waitErr(/msg="visit ended" .*outcome="(connect timeout|never connected)"/, 'the visit to fail', 90000);
      const blocked = await page.evaluate(() => window.v);
      assert.equal(blocked.opened, false, JSON.stringify(blocked));
      node.kill('SIGTERM');
      assert.equal((await node.exited).code, 0, node.err);

      // With it verified and advertised, the visitor's checks reach the mapped port.
      node = w.startNode();
      await node.waitErr(/msg="port mapping verified and advertised"/, 'the mapping', 60000);
      assert.equal(await startVisit(), 'visit-answer');
      await page.waitForFunction(() => window.v.head || window.v.ice === 'failed', null, { timeout: 60000 });
      const served = await page.evaluate(() => window.v);
      assert.equal(served.opened, true, JSON.stringify(served) + node.err);
      assert.equal(served.head.type, 'head', JSON.stringify(served));
      node.kill('SIGTERM');
      assert.equal((await node.exited).code, 0, node.err);
    });

  const refusals = [
    {
      name: 'a second NAT in front of the router: not advertised, mapping removed',
      protocol: 'pcp',
      opts: { upstreamNat: true },
      log: /msg="mapping not advertised: another NAT upstream" router_reports=198\.18\.77\.1 stun_sees=198\.18\.77\.9/,
    },
    {
      name: 'an outside firewall drops the probe: not advertised, mapping removed',
      protocol: 'upnp',
      opts: { dropProbes: true },
      log: /msg="mapping not verified: probe packets did not arrive \(inbound blocked\)" addr=198\.18\.77\.1:\d+/,
    },
    {
      name: 'a router that speaks none of the protocols: each reason logged',
      protocol: 'none',
      opts: {},
      log: /msg="no port mapping available" reason="pcp: [^"]*no UPnP gateway found"/,
    },
  ];
  for (const r of refusals) {
    test(r.name, async () => {
      const w = new RouterWorld(r.protocol, r.opts);
      worlds.push(w);
      await w.start();
      const node = w.startNode();
      const port = JSON.parse(await until(() => node.out.split('\n').find((l) => l.startsWith('{"udp_port"')),
        'the node to bind its port')).udp_port;
      await node.waitErr(r.log, 'the refusal in the log', 60000);
      // The attempt is over: removed from the router, nothing advertised.
      await until(() => w.redirects().length === 0, 'the mapping to be removed', 10000);
      assert.doesNotMatch(node.err, /port mapping verified and advertised/);
      const state = await w.control('GET', '/test/state');
      const id = state.nodes.find((n) => n.online)?.id;
      if (id) {
        const reply = await w.control('POST', '/test/visit', { id, sdp: kOffer, timeout_ms: 20000 });
        assert.equal(reply.type, 'visit-answer', JSON.stringify(reply));
        assert.doesNotMatch(reply.sdp, new RegExp(`198\\.18\\.77\\.1 ${port} typ srflx`), reply.sdp);
      }
      node.kill('SIGTERM');
      assert.equal((await node.exited).code, 0, node.err);
    });
  }
});
