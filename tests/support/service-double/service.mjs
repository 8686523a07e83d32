// A stand-in for the Ambrel service, written from what the node relies on:
// registration, status, the presence WebSocket with its challenge-response,
// relaying of signalling messages, 4001 for a second copy of a node, the
// offline page, the release query and the sign-in keys. It checks every
// signature the node sends, and records everything it sees for tests.
//
// startServiceDouble() runs it in-process; server.mjs runs it from the command
// line. Tests steer it through the /test/... control API (see README.md).
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { WebSocketServer } from 'ws';

import {
  answerSigningBytes,
  authKeyId,
  decodeStdBase64,
  generateKeyPair,
  offlineSigningBytes,
  presenceSigningBytes,
  registerSigningBytes,
  verifyEd25519,
} from './keys.mjs';

const ID_ALPHABET = '0123456789abcdefghjkmnpqrstuvwxyz';
const MAX_BODY = 256 * 1024;
const OFFLINE_CAP = 65536;

function newNodeId(taken) {
  for (;;) {
    const bytes = crypto.randomBytes(8);
    let id = '';
    for (const b of bytes) id += ID_ALPHABET[b % ID_ALPHABET.length];
    if (!taken.has(id)) return id;
  }
}

function sendJson(res, status, obj) {
  const body = JSON.stringify(obj);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function sendText(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function readBody(req, limit = MAX_BODY) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        reject(Object.assign(new Error('body too large'), { status: 413 }));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function parseJson(buf) {
  try {
    const v = JSON.parse(buf.toString('utf8'));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

// Addresses the double may send probe datagrams to: loopback and the private
// and benchmarking ranges that tests give to their own network namespaces.
function probeTargetAllowed(host) {
  if (!net.isIPv4(host)) return host === '::1';
  const [a, b] = host.split('.').map(Number);
  return a === 127 || a === 10 || (a === 172 && b >= 16 && b < 32) || (a === 192 && b === 168) ||
    (a === 198 && (b === 18 || b === 19)) || (a === 100 && b >= 64 && b < 128);
}

export class ServiceDouble {
  constructor(options = {}) {
    this.options = options;
    this.byKey = new Map(); // public key (base64) -> node id
    this.nodes = new Map(); // id -> { id, publicKey (Buffer), registrations, lastSeen }
    this.conns = new Map(); // id -> the authenticated presence socket
    this.offline = new Map(); // id -> { content: Buffer, ts }
    this.events = [];
    this.seq = 0;
    this.waiters = new Set();
    this.pendingVisits = new Map(); // visit id -> { resolve, offerSdp, nodeId }
    this.pendingChecks = new Map(); // check id -> resolve
    this.faults = { register: [], status: [], offline: [], presence: [], release: [] };
    this.config = {
      address: options.address ?? null, // template with {id} and {base}; null: no address member
      release: { latest: 'v1.14', url: 'https://example.invalid/releases/' },
    };
    this.authKey = generateKeyPair();
    this.sockets = new Set();
    this.udp = null;
  }

  get url() {
    return `${this.tls ? 'https' : 'http'}://${this.host.includes(':') ? `[${this.host}]` : this.host}:${this.port}`;
  }

  async start({ port = 0, host = '127.0.0.1', tlsCert, tlsKey } = {}) {
    this.host = host;
    const handler = (req, res) => this.handle(req, res).catch((err) => {
      if (!res.headersSent) sendText(res, err.status ?? 500, String(err.message ?? err));
      else res.destroy();
    });
    if (tlsCert && tlsKey) {
      this.tls = true;
      this.server = https.createServer({ cert: fs.readFileSync(tlsCert), key: fs.readFileSync(tlsKey) }, handler);
    } else {
      this.server = http.createServer(handler);
    }
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
    this.wss = new WebSocketServer({ noServer: true, autoPong: false, maxPayload: 1 << 20 });
    this.server.on('upgrade', (req, socket, head) => this.upgrade(req, socket, head));
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, resolve);
    });
    this.port = this.server.address().port;
    return this;
  }

  async close() {
    for (const ws of this.wss.clients) ws.terminate();
    for (const s of this.sockets) s.destroy();
    for (const w of this.waiters) w.resolve(null);
    this.waiters.clear();
    if (this.udp) this.udp.close();
    await new Promise((resolve) => this.server.close(() => resolve()));
  }

  // ---- event log -------------------------------------------------------

  record(kind, fields = {}) {
    const ev = { seq: ++this.seq, time: new Date().toISOString(), kind, ...fields };
    this.events.push(ev);
    if (this.options.verbose) process.stderr.write(`service-double: ${JSON.stringify(ev)}\n`);
    for (const w of [...this.waiters]) {
      if (w.match(ev)) {
        this.waiters.delete(w);
        clearTimeout(w.timer);
        w.resolve(ev);
      }
    }
    return ev;
  }

  // The first event after `since` that matches, waiting up to timeoutMs.
  waitEvent(match, { since = 0, timeoutMs = 10000 } = {}) {
    const found = this.events.find((e) => e.seq > since && match(e));
    if (found) return Promise.resolve(found);
    return new Promise((resolve) => {
      const w = { match: (e) => e.seq > since && match(e), resolve };
      w.timer = setTimeout(() => {
        this.waiters.delete(w);
        resolve(null);
      }, timeoutMs);
      this.waiters.add(w);
    });
  }

  takeFault(kind) {
    const list = this.faults[kind];
    if (!list || list.length === 0) return null;
    const f = list[0];
    if (f.times === undefined || --f.times <= 0) list.shift();
    return f;
  }

  addressOf(id) {
    if (this.config.address === null || this.config.address === undefined) return undefined;
    return this.config.address.replaceAll('{id}', id).replaceAll('{base}', this.url);
  }

  // ---- HTTP ------------------------------------------------------------

  async handle(req, res) {
    const url = new URL(req.url, 'http://double');
    const path = url.pathname;
    if (path.startsWith('/test/')) return this.control(req, res, url);

    if (req.method === 'POST' && path === '/v1/nodes') return this.register(req, res);
    let m = path.match(/^\/v1\/nodes\/([^/]+)$/);
    if (m && req.method === 'GET') return this.status(req, res, decodeURIComponent(m[1]));
    m = path.match(/^\/v1\/nodes\/([^/]+)\/offline$/);
    if (m && (req.method === 'PUT' || req.method === 'DELETE')) return this.offlinePage(req, res, decodeURIComponent(m[1]));
    if (req.method === 'GET' && path === '/v1/release') {
      const f = this.takeFault('release');
      this.record('release', { edition: url.searchParams.get('edition') ?? '' });
      if (f) return this.applyFault(res, f);
      return sendJson(res, 200, this.config.release);
    }
    if (req.method === 'GET' && path === '/auth/key') {
      return sendJson(res, 200, {
        v: 1,
        keys: [{ id: authKeyId(this.authKey.publicKey), key: this.authKey.publicKey.toString('base64') }],
      });
    }
    m = path.match(/^\/v1\/visit\/([^/]+)$/);
    if (m && req.method === 'POST') return this.visitFromHttp(req, res, decodeURIComponent(m[1]));
    m = path.match(/^\/offline\/([^/]+)$/);
    if (m && req.method === 'GET') {
      const page = this.offline.get(decodeURIComponent(m[1]));
      if (!page) return sendText(res, 404, 'no offline page');
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(page.content);
    }
    if (req.method === 'GET' && this.visitorPage(res, path)) return;
    sendText(res, 404, '404 page not found');
  }

  // The visitor's browser client, at the node's address "<base>/<node ID>/":
  // the page that makes the offer and shows the site, its service worker, and
  // the site frame's paths (which the worker serves once it runs).
  visitorPage(res, path) {
    const m = path.match(/^\/([0-9a-hjkmnp-z]{8})(\/.*)?$/);
    if (!m) return false;
    const [, id, rest = ''] = m;
    const file = (name) => fs.readFileSync(new URL(`./visitor/${name}`, import.meta.url), 'utf8');
    const send = (type, body) => {
      res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store', 'Service-Worker-Allowed': `/${id}/` });
      res.end(body);
    };
    if (rest === '') {
      res.writeHead(301, { Location: `/${id}/` });
      res.end();
    } else if (rest === '/') {
      send('text/html; charset=utf-8', file('shell.html').replaceAll('{{NODE}}', id));
    } else if (rest === '/~visitor.js') {
      send('text/javascript; charset=utf-8', file('visitor.js'));
    } else if (rest === '/~chat.js') {
      send('text/javascript; charset=utf-8', file('chat.js'));
    } else if (rest === '/~sw.js') {
      send('text/javascript; charset=utf-8', file('sw.js'));
    } else if (rest.startsWith('/site/')) {
      // Reached only before the worker runs: start the visit at this page.
      res.writeHead(302, { Location: `/${id}/#${rest.slice('/site'.length)}` });
      res.end();
    } else {
      return false;
    }
    return true;
  }

  applyFault(res, f) {
    if (f.hang) return; // accept and never answer
    if (f.destroy) return res.socket.destroy();
    const body = typeof f.body === 'string' ? f.body : JSON.stringify(f.body ?? {});
    res.writeHead(f.status ?? 500, { 'Content-Type': f.contentType ?? 'application/json' });
    res.end(body);
  }

  async register(req, res) {
    const f = this.takeFault('register');
    const body = parseJson(await readBody(req));
    if (f) {
      this.record('register-fault', { fault: f });
      return this.applyFault(res, f);
    }
    const pub = decodeStdBase64(body?.public_key);
    const sig = decodeStdBase64(body?.signature);
    if (!pub || pub.length !== 32 || !sig || sig.length !== 64) {
      this.record('register-rejected', { reason: 'malformed' });
      return sendText(res, 400, 'malformed registration');
    }
    if (!verifyEd25519(pub, registerSigningBytes(pub), sig)) {
      this.record('bad-signature', { what: 'register' });
      this.record('register-rejected', { reason: 'bad signature' });
      return sendText(res, 401, 'bad signature');
    }
    const keyB64 = pub.toString('base64');
    let id = this.byKey.get(keyB64);
    if (!id) {
      id = newNodeId(this.nodes);
      this.byKey.set(keyB64, id);
      this.nodes.set(id, { id, publicKey: pub, registrations: 0, lastSeen: null });
    }
    this.nodes.get(id).registrations++;
    this.record('register', { id, public_key: keyB64 });
    sendJson(res, 200, { id });
  }

  status(req, res, id) {
    const f = this.takeFault('status');
    this.record('status', { id });
    if (f) return this.applyFault(res, f);
    const node = this.nodes.get(id);
    if (!node) return sendText(res, 404, 'unknown node');
    const st = {
      id,
      online: this.conns.has(id),
      last_seen: (node.lastSeen ?? new Date(0)).toISOString().replace(/\.\d+Z$/, 'Z'),
      public_key: node.publicKey.toString('base64'),
    };
    const address = this.addressOf(id);
    if (address) st.address = address;
    sendJson(res, 200, st);
  }

  async offlinePage(req, res, id) {
    const method = req.method;
    const f = this.takeFault('offline');
    let raw;
    try {
      raw = await readBody(req);
    } catch (err) {
      this.record('offline-rejected', { id, method, reason: 'too large' });
      return sendText(res, 413, 'too large');
    }
    if (f) {
      this.record('offline-fault', { id, method, fault: f });
      return this.applyFault(res, f);
    }
    const node = this.nodes.get(id);
    if (!node) {
      this.record('offline-rejected', { id, method, reason: 'unknown node' });
      return sendText(res, 404, 'unknown node');
    }
    const body = parseJson(raw);
    const ts = body?.ts;
    const sig = decodeStdBase64(body?.signature);
    const hasContent = body && Object.prototype.hasOwnProperty.call(body, 'content');
    const content = hasContent ? decodeStdBase64(body.content) : Buffer.alloc(0);
    if (!body || typeof ts !== 'string' || !/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(ts) || !sig || !content ||
        (method === 'DELETE' && hasContent)) {
      this.record('offline-rejected', { id, method, reason: 'malformed' });
      return sendText(res, 400, 'malformed offline request');
    }
    if (Math.abs(Date.parse(ts) - Date.now()) > 5 * 60 * 1000) {
      this.record('offline-rejected', { id, method, reason: 'stale ts' });
      return sendText(res, 400, 'signing time too far from now');
    }
    if (!verifyEd25519(node.publicKey, offlineSigningBytes(method, id, ts, content), sig)) {
      this.record('bad-signature', { what: 'offline', id, method });
      this.record('offline-rejected', { id, method, reason: 'bad signature' });
      return sendText(res, 401, 'bad signature');
    }
    if (content.length > OFFLINE_CAP) {
      this.record('offline-rejected', { id, method, reason: 'over the cap' });
      return sendText(res, 413, 'offline page too large');
    }
    if (method === 'PUT') {
      this.offline.set(id, { content, ts });
      this.record('offline-put', { id, bytes: content.length, has_content: hasContent, ts });
    } else {
      this.offline.delete(id);
      this.record('offline-delete', { id, ts });
    }
    sendJson(res, 200, {});
  }

  // ---- presence ----------------------------------------------------------

  upgrade(req, socket, head) {
    const url = new URL(req.url, 'http://double');
    if (url.pathname !== '/v1/node/connect') {
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const id = url.searchParams.get('id') ?? '';
    const node = this.nodes.get(id);
    if (!node) {
      this.record('presence-refused', { id, reason: 'unknown node' });
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const script = this.takeFault('presence') ?? {};
    // Every attempt is recorded before any fault, so tests can count them.
    this.record('presence-dial', { id, fault: script.upgrade ?? null });
    if (script.upgrade === 'hang') {
      // Takes the connection and never answers the upgrade.
      socket.on('error', () => {});
      return;
    }
    if (script.upgrade === 'refuse') return socket.destroy();
    if (script.upgrade === 'garbage') {
      // Bytes that are no HTTP reply at all, then the end of the stream.
      socket.on('error', () => {});
      socket.end(crypto.randomBytes(512));
      return;
    }
    if (script.upgrade === 'unavailable') {
      socket.end('HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.presence(ws, node, script));
  }

  presence(ws, node, script) {
    const id = node.id;
    const conn = { ws, id, authed: false, script };
    this.record('presence-open', { id });
    ws.on('ping', (data) => {
      this.record('ping', { id });
      if (!script.noPong) ws.pong(data);
    });
    ws.on('close', (code, reason) => {
      this.record('presence-close', { id, code, reason: reason.toString('utf8'), authed: conn.authed });
      if (this.conns.get(id) === conn) {
        this.conns.delete(id);
        node.lastSeen = new Date();
      }
    });
    ws.on('error', () => {});
    if (script.silent) return;
    if (script.terminateOnOpen) return ws.terminate();
    if (script.closeOnOpen) return ws.close(script.closeOnOpen.code ?? 1011, script.closeOnOpen.reason ?? '');
    if (script.first !== undefined) {
      ws.send(script.first);
      if (!script.thenChallenge) return;
    }
    const challenge = crypto.randomBytes(script.challengeBytes ?? 32);
    ws.send(JSON.stringify({ type: 'challenge', challenge: challenge.toString('base64') }));
    ws.on('message', (data, isBinary) => {
      const text = data.toString('utf8');
      if (!conn.authed) return this.presenceAuth(conn, node, challenge, text);
      this.fromNode(conn, text, isBinary);
    });
  }

  presenceAuth(conn, node, challenge, text) {
    const { ws, id, script } = conn;
    const msg = parseJson(Buffer.from(text));
    const keys = msg ? Object.keys(msg) : [];
    const sig = decodeStdBase64(msg?.signature);
    const wellFormed = msg && msg.type === 'auth' && sig && !keys.includes('challenge');
    if (!wellFormed || !verifyEd25519(node.publicKey, presenceSigningBytes(challenge, id), sig)) {
      this.record('bad-signature', { what: 'presence', id });
      this.record('presence-auth-failed', { id, well_formed: !!wellFormed });
      ws.send(JSON.stringify({ type: 'error', error: 'authentication failed' }));
      ws.close(1008, 'authentication failed');
      return;
    }
    if (script.hangAfterAuth) {
      this.record('presence-auth', { id, withheld: true });
      return;
    }
    if (script.authReply !== undefined) {
      this.record('presence-auth', { id, reply: script.authReply });
      ws.send(script.authReply);
      return;
    }
    const existing = this.conns.get(id);
    if (existing && existing.ws.readyState === existing.ws.OPEN) {
      this.record('presence-duplicate', { id });
      ws.close(4001, 'another copy of this node is connected');
      return;
    }
    conn.authed = true;
    this.conns.set(id, conn);
    node.lastSeen = new Date();
    ws.send(JSON.stringify({ type: 'ok' }));
    // The signature is kept so that tests can check it never shows in the node's log.
    this.record('presence-auth', { id, signature: msg.signature });
    for (const raw of script.afterAuth ?? []) ws.send(raw);
    if (script.closeAfterAuth) ws.close(script.closeAfterAuth.code, script.closeAfterAuth.reason ?? '');
  }

  fromNode(conn, text, isBinary) {
    const { id } = conn;
    let msg = null;
    try {
      msg = JSON.parse(text);
    } catch {}
    this.record('signal', { id, message: msg, raw: msg ? undefined : text, binary: isBinary });
    if (!msg || typeof msg !== 'object') return;
    if (msg.type === 'visit-answer' || msg.type === 'visit-busy') {
      const pending = this.pendingVisits.get(msg.visit);
      let sigValid;
      if (msg.type === 'visit-answer') {
        const sig = decodeStdBase64(msg.sig);
        const node = this.nodes.get(id);
        sigValid = !!(pending && sig && typeof msg.sdp === 'string' &&
          verifyEd25519(node.publicKey, answerSigningBytes(pending.offerSdp, msg.sdp), sig));
        if (!sigValid) this.record('bad-signature', { what: 'visit-answer', id, visit: msg.visit });
      }
      if (pending && pending.nodeId === id) {
        this.pendingVisits.delete(msg.visit);
        pending.resolve({ ...msg, sig_valid: sigValid });
      }
    } else if (msg.type === 'auth-allow' || msg.type === 'auth-deny') {
      const resolve = this.pendingChecks.get(msg.visit);
      if (resolve) {
        this.pendingChecks.delete(msg.visit);
        resolve(msg);
      }
    } else if (msg.type === 'probe') {
      this.probe(conn, msg);
    }
  }

  probe(conn, msg) {
    const m = typeof msg.addr === 'string' ? msg.addr.match(/^\[?([^\]]+?)\]?:(\d+)$/) : null;
    if (!m || typeof msg.nonce !== 'string' || !probeTargetAllowed(m[1])) {
      this.record('probe-refused', { id: conn.id, addr: msg.addr });
      return;
    }
    if (!this.udp) this.udp = dgram.createSocket(net.isIPv6(m[1]) ? 'udp6' : 'udp4');
    const payload = Buffer.from(`ambrel-probe-v1 ${msg.nonce}`);
    let sent = 0;
    for (let i = 0; i < 3; i++) {
      this.udp.send(payload, Number(m[2]), m[1], () => {
        if (++sent === 3) {
          this.record('probe-sent', { id: conn.id, addr: msg.addr });
          if (conn.ws.readyState === conn.ws.OPEN) conn.ws.send(JSON.stringify({ v: 1, type: 'probe-sent' }));
        }
      });
    }
  }

  // Sends a visit offer to a node and waits for its answer or refusal.
  offerVisit(id, { sdp, from = '203.0.113.7:54321', timeoutMs = 20000, visit } = {}) {
    const conn = this.conns.get(id);
    if (!conn) return Promise.resolve({ error: 'node offline' });
    const visitId = visit ?? crypto.randomBytes(8).toString('hex');
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.pendingVisits.delete(visitId);
        resolve({ error: 'no answer', visit: visitId });
      }, timeoutMs);
      this.pendingVisits.set(visitId, {
        nodeId: id,
        offerSdp: sdp,
        resolve: (msg) => {
          clearTimeout(timer);
          resolve(msg);
        },
      });
      conn.ws.send(JSON.stringify({ v: 1, type: 'visit-offer', visit: visitId, sdp, from }));
    });
  }

  // Asks a node whether an address may sign in.
  authCheck(id, { email, check, timeoutMs = 5000 } = {}) {
    const conn = this.conns.get(id);
    if (!conn) return Promise.resolve({ error: 'node offline' });
    const checkId = check ?? crypto.randomBytes(8).toString('hex');
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.pendingChecks.delete(checkId);
        resolve({ error: 'no answer', visit: checkId });
      }, timeoutMs);
      this.pendingChecks.set(checkId, (msg) => {
        clearTimeout(timer);
        resolve(msg);
      });
      conn.ws.send(JSON.stringify({ v: 1, type: 'auth-check', visit: checkId, email }));
    });
  }

  async visitFromHttp(req, res, id) {
    const body = parseJson(await readBody(req));
    if (!body || typeof body.sdp !== 'string') return sendText(res, 400, 'want {"sdp": ...}');
    const from = `${req.socket.remoteAddress?.replace(/^::ffff:/, '')}:${req.socket.remotePort}`;
    const reply = await this.offerVisit(id, { sdp: body.sdp, from: body.from ?? from, timeoutMs: body.timeout_ms ?? 20000 });
    sendJson(res, reply.error ? 504 : 200, reply);
  }

  // ---- control API ------------------------------------------------------

  snapshot() {
    return {
      url: this.url,
      nodes: [...this.nodes.values()].map((n) => ({
        id: n.id,
        public_key: n.publicKey.toString('base64'),
        registrations: n.registrations,
        online: this.conns.has(n.id),
        last_seen: n.lastSeen?.toISOString() ?? null,
      })),
      offline: Object.fromEntries([...this.offline].map(([id, p]) => [id, { content: p.content.toString('base64'), bytes: p.content.length, ts: p.ts }])),
      auth_key: { id: authKeyId(this.authKey.publicKey), key: this.authKey.publicKey.toString('base64') },
    };
  }

  async control(req, res, url) {
    const path = url.pathname;
    const body = req.method === 'POST' ? parseJson(await readBody(req)) ?? {} : {};
    switch (`${req.method} ${path}`) {
      case 'GET /test/state':
        return sendJson(res, 200, this.snapshot());
      case 'GET /test/events': {
        const since = Number(url.searchParams.get('since') ?? 0);
        const kind = url.searchParams.get('kind');
        return sendJson(res, 200, this.events.filter((e) => e.seq > since && (!kind || e.kind === kind)));
      }
      case 'GET /test/wait': {
        // Long poll: the first event of a kind (optionally for a node) after `since`.
        const since = Number(url.searchParams.get('since') ?? 0);
        const kind = url.searchParams.get('kind');
        const id = url.searchParams.get('id');
        const timeoutMs = Number(url.searchParams.get('timeout_ms') ?? 10000);
        const ev = await this.waitEvent((e) => (!kind || e.kind === kind) && (!id || e.id === id), { since, timeoutMs });
        return ev ? sendJson(res, 200, ev) : sendJson(res, 408, { error: 'timeout' });
      }
      case 'POST /test/faults':
        for (const k of Object.keys(this.faults)) if (Array.isArray(body[k])) this.faults[k].push(...body[k]);
        return sendJson(res, 200, this.faults);
      case 'POST /test/config':
        if ('address' in body) this.config.address = body.address;
        if (body.release) this.config.release = body.release;
        return sendJson(res, 200, this.config);
      case 'POST /test/close': {
        const conn = this.conns.get(body.id);
        if (!conn) return sendJson(res, 404, { error: 'not connected' });
        if (body.terminate) conn.ws.terminate();
        else conn.ws.close(body.code ?? 1000, body.reason ?? '');
        return sendJson(res, 200, {});
      }
      case 'POST /test/script': {
        // Changes the script of a node's live connection, e.g. {"noPong": true}.
        const conn = this.conns.get(body.id);
        if (!conn) return sendJson(res, 404, { error: 'not connected' });
        Object.assign(conn.script, body.script ?? {});
        return sendJson(res, 200, {});
      }
      case 'POST /test/send': {
        const conn = this.conns.get(body.id);
        if (!conn) return sendJson(res, 404, { error: 'not connected' });
        conn.ws.send(typeof body.raw === 'string' ? body.raw : JSON.stringify(body.message), { binary: !!body.binary });
        return sendJson(res, 200, {});
      }
      case 'POST /test/visit':
        return sendJson(res, 200, await this.offerVisit(body.id, { sdp: body.sdp ?? '', from: body.from, timeoutMs: body.timeout_ms, visit: body.visit }));
      case 'POST /test/auth-check':
        return sendJson(res, 200, await this.authCheck(body.id, { email: body.email, check: body.check, timeoutMs: body.timeout_ms }));
      case 'POST /test/assertion': {
        // An e-mail assertion as the sign-in client would get it, for a node
        // and a device key (its 65 raw bytes in standard base64, or its hash).
        const deviceKey = body.device_key ? decodeStdBase64(body.device_key) : null;
        const keyHash = body.key ?? (deviceKey ? crypto.createHash('sha256').update(deviceKey).digest().toString('base64url') : '');
        const now = Math.floor(Date.now() / 1000);
        const payload = {
          v: body.v ?? 1,
          node: body.node ?? '',
          email: body.email ?? '',
          key: keyHash,
          iat: body.iat ?? now,
          exp: body.exp ?? now + 300,
          jti: body.jti ?? crypto.randomBytes(12).toString('base64url'),
          kid: body.kid ?? authKeyId(this.authKey.publicKey),
        };
        const bytes = Buffer.from(JSON.stringify(payload), 'utf8');
        const sig = this.authKey.sign(Buffer.concat([Buffer.from('ambrel-email-assertion-v1\n'), bytes]));
        this.record('assertion', { node: payload.node, email: payload.email, jti: payload.jti });
        return sendJson(res, 200, { assertion: `${bytes.toString('base64url')}.${sig.toString('base64url')}`, payload });
      }
      case 'POST /test/reset':
        this.faults = { register: [], status: [], offline: [], presence: [], release: [] };
        return sendJson(res, 200, {});
      default:
        return sendText(res, 404, 'unknown control endpoint');
    }
  }
}

export async function startServiceDouble(options = {}) {
  const d = new ServiceDouble(options);
  await d.start(options);
  return d;
}
