// The visitor's chat with the node's owner, over a "ambrel-message-v1" data
// channel of the visit's peer connection: hello (with the token of an
// earlier conversation, kept in localStorage), the name and e-mail form,
// messages with attachments sent as binary messages of the declared sizes,
// the history of a resumed conversation and the owner's replies, live.
//
// ChatClient speaks the channel; mountChat draws the panel. Everything the
// node sends is put into the page as text, never as markup.
export const MESSAGE_LABEL = 'ambrel-message-v1';
export const CHUNK = 16384;
// What the node takes without closing the channel: a frame of at most
// 16384 bytes, at most five files, each of at least one byte and with a
// name of 1 to 120 characters.
const MAX_FRAME = 16384;
const MAX_FILES = 5;
const MAX_NAME = 120;
const HIGH_WATER = 1024 * 1024;
const LOW_WATER = 256 * 1024;

const tokenKey = (nodeId) => `ambrel-chat-token:${nodeId}`;

export class ChatClient {
  // onReply(item) is called for each owner message pushed while open (each
  // is acknowledged); onClose() when the channel closes.
  constructor(pc, nodeId, { onReply = () => {}, onClose = () => {} } = {}) {
    this.pc = pc;
    this.nodeId = nodeId;
    this.onReply = onReply;
    this.onClose = onClose;
    this.waiter = null;
    this.closed = false;
    this.counter = 0;
  }

  get token() {
    return localStorage.getItem(tokenKey(this.nodeId)) || '';
  }

  set token(t) {
    if (t) localStorage.setItem(tokenKey(this.nodeId), t);
    else localStorage.removeItem(tokenKey(this.nodeId));
  }

  // Opens the channel and says hello: resolves with the "welcome" frame
  // ({owner, need_form, history}); a refused hello rejects with the refusal.
  async open() {
    const dc = this.pc.createDataChannel(MESSAGE_LABEL);
    dc.binaryType = 'arraybuffer';
    dc.bufferedAmountLowThreshold = LOW_WATER;
    this.dc = dc;
    dc.addEventListener('message', (e) => this.onMessage(e.data));
    dc.addEventListener('close', () => {
      this.closed = true;
      this.settle(null, new ChatError('closed', 'The chat was closed.'));
      this.onClose();
    });
    await new Promise((resolve, reject) => {
      if (dc.readyState === 'open') return resolve();
      dc.addEventListener('open', resolve, { once: true });
      dc.addEventListener('close', () => reject(new ChatError('closed', 'The chat could not be opened.')), { once: true });
    });
    const token = this.token;
    const welcome = await this.request(token ? { type: 'hello', token } : { type: 'hello' }, 'welcome');
    // A token that matches nothing any more (the owner deleted the
    // conversation) is forgotten; a new conversation gets a new one.
    if (welcome.need_form && token) this.token = '';
    for (const h of welcome.history || []) if (h.from === 'owner') this.sendFrame({ type: 'ack', id: h.id });
    return welcome;
  }

  // Sends the name and e-mail for a new conversation; resolves on "ready".
  form(name, email) {
    return this.request({ type: 'form', name, email }, 'ready');
  }

  // Sends a message with attachments (a list of File or Blob objects with a
  // name): resolves with the "stored" frame, rejects with the refusal.
  // onProgress(sent, total) follows the bytes handed to the channel.
  async send(text, files = [], onProgress = () => {}) {
    const id = `m${Date.now().toString(36)}-${++this.counter}`;
    if (files.length > MAX_FILES) throw new ChatError('limit', `Attach at most ${MAX_FILES} files to a message.`);
    const empty = files.find((f) => !f.size);
    if (empty) throw new ChatError('file', `${empty.name || 'That file'} is empty.`);
    const declared = files.map((f) => ({ name: [...(f.name || 'file')].slice(0, MAX_NAME).join(''), size: f.size }));
    const frame = { type: 'msg', id, text };
    if (declared.length) frame.files = declared;
    let stored;
    if (!declared.length) {
      stored = await this.request(frame, 'stored', id);
    } else {
      await this.request(frame, 'send', id);
      // The answer to the bytes may come while they are still being sent
      // (a refusal of the first file right after its first bytes).
      const answer = this.expect('stored', id);
      const total = declared.reduce((a, f) => a + f.size, 0);
      const stop = { refused: false };
      answer.catch(() => (stop.refused = true));
      let sent = 0;
      for (const f of files) {
        const bytes = new Uint8Array(await f.arrayBuffer());
        if (bytes.length !== f.size) {
          // The node expects the declared bytes and nothing else.
          this.close();
          throw new ChatError('closed', `${f.name} changed while it was being sent.`);
        }
        for (let off = 0; off < bytes.length && !stop.refused && !this.closed; off += CHUNK) {
          if (this.dc.bufferedAmount > HIGH_WATER) await this.drained();
          if (stop.refused || this.closed) break;
          this.dc.send(bytes.subarray(off, Math.min(off + CHUNK, bytes.length)));
          sent += Math.min(CHUNK, bytes.length - off);
          onProgress(sent, total);
        }
      }
      try {
        stored = await answer;
      } catch (err) {
        // Refused while bytes were still due: the node throws the rest away
        // until the next frame, so a harmless "ack" ends that at once.
        if (sent < total) this.sendFrame({ type: 'ack', id });
        throw err;
      }
    }
    if (stored.token) this.token = stored.token;
    return stored;
  }

  close() {
    if (this.dc) this.dc.close();
  }

  // ---- frames ----

  sendFrame(f) {
    if (this.closed || !this.dc || this.dc.readyState !== 'open') return;
    this.dc.send(JSON.stringify({ v: 1, ...f }));
  }

  request(frame, type, id = '') {
    // A frame the node could not take would close the chat.
    if (new TextEncoder().encode(JSON.stringify({ v: 1, ...frame })).length > MAX_FRAME) {
      return Promise.reject(new ChatError('limit', 'That is too long to send. Please shorten it.'));
    }
    const p = this.expect(type, id);
    this.sendFrame(frame);
    return p;
  }

  // The next answer: a frame of `type` (with `id` when given), or a
  // "refused" one answering it.
  expect(type, id = '') {
    if (this.closed) return Promise.reject(new ChatError('closed', 'The chat was closed.'));
    return new Promise((resolve, reject) => {
      this.waiter = { type, id, resolve, reject };
    });
  }

  settle(frame, err) {
    const w = this.waiter;
    if (!w) return;
    this.waiter = null;
    if (err) w.reject(err);
    else w.resolve(frame);
  }

  drained() {
    return new Promise((resolve) => {
      const done = () => {
        this.dc.removeEventListener('bufferedamountlow', done);
        this.dc.removeEventListener('close', done);
        resolve();
      };
      this.dc.addEventListener('bufferedamountlow', done);
      this.dc.addEventListener('close', done);
    });
  }

  onMessage(data) {
    if (typeof data !== 'string') return; // the node sends no bytes on this channel
    let f;
    try {
      f = JSON.parse(data);
    } catch {
      return;
    }
    if (!f || typeof f !== 'object') return;
    if (f.type === 'reply') {
      this.onReply({ id: f.id, from: 'owner', text: f.text, time: f.time });
      this.sendFrame({ type: 'ack', id: f.id });
      return;
    }
    const w = this.waiter;
    if (!w) return;
    if (f.type === 'refused' && (f.id || '') === w.id) this.settle(null, new ChatError(f.code, f.reason));
    else if (f.type === w.type && (f.id || '') === w.id) this.settle(f);
  }
}

export class ChatError extends Error {
  constructor(code, reason) {
    super(reason || 'Something went wrong.');
    this.code = code || '';
  }
}

// ---- the panel ----

const el = (tag, props = {}, ...children) => {
  const e = document.createElement(tag);
  Object.assign(e, props);
  for (const c of children) e.append(c);
  return e;
};

function showTime(iso) {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleString([], { dateStyle: 'short', timeStyle: 'short' });
}

// The chat panel inside `root` (an element of the shell), for the visit whose
// peer connection `getPc()` resolves to. Returns { open(), client }.
export function mountChat(root, nodeId, getPc) {
  const title = root.querySelector('#chat-title');
  const log = root.querySelector('#chat-log');
  const formBox = root.querySelector('#chat-form');
  const nameIn = root.querySelector('#chat-name');
  const emailIn = root.querySelector('#chat-email');
  const textIn = root.querySelector('#chat-text');
  const filesIn = root.querySelector('#chat-files');
  const sendBtn = root.querySelector('#chat-send');
  const status = root.querySelector('#chat-status');
  const panel = { client: null, state: 'closed' };

  // The panel's state and the code of the last refusal are on the panel
  // element (data-state, data-refusal) for whoever drives the page.
  const setState = (s, text = '', code = '') => {
    panel.state = s;
    root.dataset.state = s;
    root.dataset.refusal = code;
    status.textContent = text;
  };

  const addItem = (item, state = '') => {
    const li = el('li', { className: `chat-msg ${item.from}` });
    li.dataset.from = item.from;
    if (item.id) li.dataset.id = item.id;
    if (state) li.dataset.state = state;
    li.append(el('div', { className: 'who', textContent: item.from === 'owner' ? title.dataset.owner || 'Owner' : 'You' }));
    if (item.text) li.append(el('div', { className: 'text', textContent: item.text }));
    for (const name of item.files || []) li.append(el('div', { className: 'file', textContent: `Attached: ${name}` }));
    li.append(el('div', { className: 'time', textContent: item.time ? showTime(item.time) : '' }));
    log.append(li);
    log.scrollTop = log.scrollHeight;
    return li;
  };

  panel.open = async () => {
    root.hidden = false;
    // A visit has one chat channel: after a refused hello (the chat is full,
    // say) trying again takes a new visit, that is reloading the page.
    if (panel.client) return;
    setState('connecting', 'Opening the chat…');
    log.replaceChildren();
    try {
      const pc = await getPc();
      const client = new ChatClient(pc, nodeId, {
        onReply: (item) => addItem(item),
        onClose: () => {
          sendBtn.disabled = true;
          setState('closed', 'The chat was closed.');
        },
      });
      panel.client = client;
      const welcome = await client.open();
      title.dataset.owner = welcome.owner || 'the owner';
      title.textContent = `Chat with ${title.dataset.owner}`;
      for (const h of welcome.history || []) addItem(h);
      formBox.hidden = !welcome.need_form;
      panel.needForm = !!welcome.need_form;
      sendBtn.disabled = false;
      setState('ready');
    } catch (err) {
      setState(err.code === 'closed' ? 'closed' : 'refused', err.message, err.code || '');
    }
  };

  sendBtn.addEventListener('click', async () => {
    const client = panel.client;
    if (!client || client.closed || panel.state === 'sending') return;
    const text = textIn.value;
    const files = [...filesIn.files];
    if (!text.trim() && !files.length) return;
    setState('sending', 'Sending…');
    let li = null;
    try {
      if (panel.needForm) {
        await client.form(nameIn.value, emailIn.value);
        panel.needForm = false;
        formBox.hidden = true;
      }
      li = addItem({ from: 'visitor', text, files: files.map((f) => f.name) }, 'sending');
      await client.send(text, files, (sent, total) => {
        status.textContent = `Sending… ${Math.floor((sent * 100) / total)}%`;
      });
      li.dataset.state = 'stored';
      li.querySelector('.time').textContent = showTime(new Date().toISOString());
      textIn.value = '';
      filesIn.value = '';
      setState('ready');
    } catch (err) {
      if (li) li.dataset.state = 'refused';
      if (err.code === 'form') {
        panel.needForm = true;
        formBox.hidden = false;
      }
      setState(client.closed ? 'closed' : 'ready', err.message, err.code || '');
    }
  });

  return panel;
}
