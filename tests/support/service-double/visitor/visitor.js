// The visitor's side of a visit, as the service's browser client does it: make
// a WebRTC offer, send it through the service, open fetch channels to the node
// and show the site. A service worker turns the site frame's requests into
// "get" requests on the fetch channels, so pages, their images, styles and
// scripts, and links between pages all load from the node. The chat with
// the owner (chat.js) opens a message channel on the same peer connection,
// from the bar's button or at once when the address carries "?chat".
import { mountChat } from './~chat.js';

const nodeId = document.documentElement.dataset.node;
const FETCH_LABEL = 'ambrel-fetch-v1';
const CHANNELS = 4;

const statusEl = document.getElementById('status');
const statsEl = document.getElementById('stats');
const frame = document.getElementById('site');

function setStatus(text, bad = false) {
  statusEl.textContent = text;
  statusEl.className = bad ? 'bad' : '';
}

// One fetch channel serves one request at a time.
class FetchChannel {
  constructor(dc) {
    this.dc = dc;
    this.dc.binaryType = 'arraybuffer';
    this.current = null;
    this.dc.addEventListener('message', (e) => this.onMessage(e.data));
    this.dc.addEventListener('close', () => this.fail(new Error('channel closed')));
  }
  get(path) {
    return new Promise((resolve, reject) => {
      this.current = { path, resolve, reject, head: null, chunks: [], chunkSizes: [], size: 0 };
      this.dc.send(JSON.stringify({ v: 1, type: 'get', path }));
    });
  }
  onMessage(data) {
    const req = this.current;
    if (!req) return;
    if (typeof data !== 'string') {
      req.chunks.push(new Uint8Array(data));
      req.chunkSizes.push(data.byteLength);
      req.size += data.byteLength;
      return;
    }
    let msg;
    try {
      msg = JSON.parse(data);
    } catch {
      return this.fail(new Error('bad message from the node'));
    }
    if (msg.type === 'head') {
      req.head = msg;
    } else if (msg.type === 'error') {
      this.current = null;
      req.resolve({ status: msg.status || 404, contentType: 'text/plain', body: new Uint8Array(0), error: msg });
    } else if (msg.type === 'done') {
      this.current = null;
      const body = new Uint8Array(req.size);
      let off = 0;
      for (const c of req.chunks) {
        body.set(c, off);
        off += c.length;
      }
      req.resolve({
        status: 200,
        contentType: req.head?.content_type || 'application/octet-stream',
        body,
        head: req.head,
        chunkSizes: req.chunkSizes,
      });
    }
  }
  fail(err) {
    const req = this.current;
    this.current = null;
    if (req) req.reject(err);
  }
}

class Visit {
  constructor() {
    this.free = [];
    this.queue = [];
    this.requests = 0;
    this.bytes = 0;
  }

  async connect() {
    const pc = new RTCPeerConnection();
    this.pc = pc;
    const dcs = [];
    for (let i = 0; i < CHANNELS; i++) dcs.push(pc.createDataChannel(FETCH_LABEL));
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      const t = setTimeout(resolve, 3000);
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') {
          clearTimeout(t);
          resolve();
        }
      });
    });
    const res = await fetch(`/v1/visit/${nodeId}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ sdp: pc.localDescription.sdp }),
    });
    const reply = await res.json().catch(() => ({}));
    if (reply.type === 'visit-busy') throw new Error('The site has too many visitors right now. Try again soon.');
    if (reply.type !== 'visit-answer' || !reply.sdp) throw new Error('The site is offline right now.');
    if (reply.sig_valid === false) throw new Error('The answer was not signed by this node; not connecting.');
    await pc.setRemoteDescription({ type: 'answer', sdp: reply.sdp });
    await Promise.all(
      dcs.map(
        (dc) =>
          new Promise((resolve, reject) => {
            if (dc.readyState === 'open') return resolve();
            const t = setTimeout(() => reject(new Error('The node could not be reached.')), 20000);
            dc.addEventListener('open', () => {
              clearTimeout(t);
              resolve();
            });
          }),
      ),
    );
    for (const dc of dcs) this.release(new FetchChannel(dc));
    pc.addEventListener('connectionstatechange', () => {
      if (pc.connectionState === 'failed' || pc.connectionState === 'closed') setStatus('The visit ended.', true);
    });
  }

  release(ch) {
    if (ch.dc.readyState !== 'open') return;
    const next = this.queue.shift();
    if (next) next(ch);
    else this.free.push(ch);
  }

  async get(path) {
    const ch = this.free.pop() || (await new Promise((resolve) => this.queue.push(resolve)));
    try {
      const r = await ch.get(path);
      this.requests++;
      this.bytes += r.body.length;
      statsEl.textContent = `${this.requests} requests, ${this.bytes} bytes over WebRTC`;
      return r;
    } finally {
      this.release(ch);
    }
  }
}

const visit = new Visit();
window.ambrelVisit = visit;
let connected;
const visitReady = new Promise((resolve, reject) => (connected = { resolve, reject }));
visitReady.catch(() => {});

const chatRoot = document.getElementById('chat');
const chat = mountChat(chatRoot, nodeId, () => visitReady);
window.ambrelChat = chat;
document.getElementById('chat-open').addEventListener('click', () => chat.open());
document.getElementById('chat-hide').addEventListener('click', () => (chatRoot.hidden = true));
if (new URLSearchParams(location.search).has('chat')) chat.open();
const siteBase = `/${nodeId}/site`;

function sitePath(pathname) {
  let p = pathname.startsWith(siteBase) ? pathname.slice(siteBase.length) : pathname;
  if (!p.startsWith('/')) p = '/' + p;
  try {
    return decodeURIComponent(p);
  } catch {
    return p;
  }
}

navigator.serviceWorker.addEventListener('message', async (e) => {
  const port = e.ports[0];
  if (!port || e.data?.type !== 'fetch') return;
  try {
    const r = await visit.get(sitePath(e.data.path));
    port.postMessage(r, [r.body.buffer]);
  } catch (err) {
    port.postMessage({ status: 502, contentType: 'text/plain', body: new TextEncoder().encode(String(err.message)) });
  }
});

async function main() {
  try {
    const reg = await navigator.serviceWorker.register(`/${nodeId}/~sw.js`, { scope: `${siteBase}/` });
    // The worker serves the site frame, not this page, so wait for it to be
    // activated rather than for navigator.serviceWorker.ready (which waits for
    // a worker controlling this page's own scope).
    const sw = reg.active || reg.waiting || reg.installing;
    if (!sw) throw new Error('service worker did not start');
    if (sw.state !== 'activated') {
      await new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error('service worker did not start')), 10000);
        sw.addEventListener('statechange', () => {
          if (sw.state === 'activated') {
            clearTimeout(t);
            resolve();
          }
        });
      });
    }
    await visit.connect();
    connected.resolve(visit.pc);
  } catch (err) {
    connected.reject(err);
    setStatus(err.message || String(err), true);
    document.documentElement.dataset.state = 'failed';
    return;
  }
  setStatus(`Connected to ${nodeId} peer to peer`);
  const start = location.hash.length > 1 ? location.hash.slice(1) : '/';
  frame.addEventListener('load', () => {
    try {
      const p = sitePath(frame.contentWindow.location.pathname);
      history.replaceState(null, '', p === '/' ? location.pathname : `#${p}`);
      document.title = frame.contentDocument.title || document.title;
    } catch {}
    document.documentElement.dataset.state = 'loaded';
  });
  frame.hidden = false;
  frame.src = siteBase + start;
}

main();
