// The settings page: reads the node's state every 3 seconds and changes its
// settings through the page's API. Plain script, no libraries. Everything
// that comes from the node or from visitors is inserted as text.
'use strict';

// ---- key and requests ----

const page = {
  key: '',
  state: null,
  publishPending: null,
  keepAwakePending: null,
  busy: false,
  stickyError: '',
  previewURL: '',
  filesSignature: '',
  qrAddress: '',
  limitEditing: false,
  folderRefusal: false,
};

// The address carries the key (an older link, or the settings window) or a
// one-time code (a browser started from the node or `ambrelnode ui`), which
// start() trades for the key. Either leaves the address bar at once.
const opened = (function takeKey() {
  const params = new URLSearchParams(location.search);
  const found = { key: params.get('key') || '', code: params.get('code') || '' };
  if (location.search) history.replaceState(null, '', location.pathname);
  return found;
})();
page.key = opened.key;

// Trades the page's one-time code for the key; false (with the reason on
// the top line) when the node refused it.
async function redeemCode(code) {
  try {
    const res = await fetch('/api/code/redeem', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ code }),
      cache: 'no-store',
    });
    if (res.status !== 200) {
      const text = (await res.text()).trim();
      page.stickyError = text || 'the node answered ' + res.status;
      setTopError('');
      return false;
    }
    page.key = (await res.json()).key || '';
    return true;
  } catch (e) {
    setTopError('Cannot reach the node (' + e.message + '). Is it still running?');
    return false;
  }
}

function $(id) { return document.getElementById(id); }
function show(el, on) { el.classList.toggle('hidden', !on); }
function setText(el, text) { el.textContent = text == null ? '' : String(text); }
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text != null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

// A request to the node; resolves with the response, throws an Error with
// the node's text (or "the node answered N") for an error status.
async function api(method, path, body) {
  const opts = { method, headers: { 'X-Ambrelnode-Key': page.key }, cache: 'no-store' };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(path, opts);
  if (res.status >= 400) {
    const text = (await res.text()).trim();
    const err = new Error(text || 'the node answered ' + res.status);
    err.status = res.status;
    throw err;
  }
  return res;
}
async function apiJSON(method, path, body) {
  const res = await api(method, path, body);
  return res.status === 204 ? null : res.json();
}

function setTopError(text) {
  const box = $('topError');
  setText(box, text || page.stickyError);
  show(box, !!(text || page.stickyError));
}

// ---- formatting ----

function formatSize(n) {
  if (n < 1024) return n + ' B';
  if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
  return (n / 1048576).toFixed(1) + ' MB';
}
function formatSizeLarge(n) {
  return n >= 1073741824 ? (n / 1073741824).toFixed(1) + ' GB' : formatSize(n);
}
function relativeTime(date) {
  const s = (Date.now() - date.getTime()) / 1000;
  if (s < 90) return 'just now';
  if (s < 5400) return Math.round(s / 60) + ' min ago';
  if (s < 129600) return Math.round(s / 3600) + ' h ago';
  return Math.round(s / 86400) + ' days ago';
}
function localDateTime(text) {
  const d = new Date(text);
  return isNaN(d) ? String(text) : d.toLocaleString();
}
function perAddress(n) { return Math.max(1, Math.floor(n * 40 / 100)); }

const assetPattern = /\.(css|js|png|jpg|jpeg|gif|svg|ico|webp|woff|woff2)(\?.*)?$/i;
function pageList(paths) {
  const all = (paths || []).filter(p => p !== '(chat)');
  let pages = all.filter(p => !assetPattern.test(p));
  if (pages.length === 0) pages = all;
  if (pages.length === 0) return 'nothing';
  let text = pages.slice(0, 3).join(', ');
  if (pages.length > 3) text += ' +' + (pages.length - 3) + ' more';
  return text;
}
function visitSentence(v) {
  const paths = v.paths || [];
  const bytes = v.bytes || 0;
  switch (v.outcome) {
    case 'closed':
      if (paths.length === 1 && paths[0] === '(chat)' && !bytes) return 'opened the chat';
      if (bytes) return 'viewed ' + pageList(paths) + ' (' + formatSize(bytes) + ')';
      return 'connected and left';
    case 'never connected':
    case 'connect timeout':
      return 'couldn\u2019t connect \u2014 their network blocks direct connections';
    case 'node shutting down':
      return 'visit ended because the node was stopped';
    default:
      return 'visit ended (' + v.outcome + ')';
  }
}

function copyText(text, button, restore) {
  const done = () => {
    if (!button) return;
    const was = restore || button.textContent;
    button.textContent = '\u2713';
    setTimeout(() => { button.textContent = was; }, 1500);
  };
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).then(done, () => {});
  }
}

// ---- panels ----
// Each panel draws its part of the page from the state. Panels of other
// features add themselves with addPanel() in their own section below.

const panels = [];
function addPanel(panel) { panels.push(panel); }

// Header: title, status, switches, address and QR code.
addPanel({
  init() {
    $('publish').addEventListener('change', e => setPublish(e.target.checked));
    $('keepAwake').addEventListener('change', e => setKeepAwake(e.target.checked));
    $('copyAddress').addEventListener('click', () => copyText(page.state ? page.state.address : '', $('copyAddress')));
    $('qr').addEventListener('error', () => show($('qr'), false));
  },
  draw(s) {
    const title = $('title');
    title.textContent = 'Ambrel Node ';
    if (s.id) title.appendChild(document.createTextNode('- ' + s.id));
    else title.appendChild(el('span', '(not registered yet)', 'muted'));

    const published = page.publishPending !== null ? page.publishPending : s.published;
    $('publish').checked = published;
    $('publish').disabled = page.busy;
    $('keepAwake').checked = page.keepAwakePending !== null ? page.keepAwakePending : s.keep_awake;

    const online = s.published && s.server_connected;
    const dot = $('dot');
    dot.className = online ? 'lit' : (!s.published ? 'off' : '');
    const hint = $('hint');
    hint.className = 'muted';
    if (page.publishPending !== null) setText(hint, 'applying\u2026');
    else if (s.displaced_since && s.published) { setText(hint, 'Another copy is running'); hint.className = 'warn'; }
    else if (s.published) setText(hint, s.server_connected ? 'Online' : (s.server_failing ? 'Server unreachable' : 'Connecting\u2026'));
    else setText(hint, 'Local preview only');

    const banner = $('displacedBanner');
    if (s.displaced_since && s.published) {
      const since = new Date(s.displaced_since);
      setText(banner, 'Another copy of this node is running on another computer' +
        (isNaN(since) ? '' : ' (since ' + since.toLocaleString() + ')') +
        ', so this one stays offline. To move the node here, quit it there first, then quit and start it here.');
      show(banner, true);
    } else show(banner, false);

    show($('addressBox'), !!s.address);
    if (s.address) {
      const a = $('address');
      setText(a, s.address);
      a.href = /^https?:\/\//i.test(s.address) ? s.address : '#';
    }
    const qr = $('qr');
    if (!s.address) { show(qr, false); page.qrAddress = ''; }
    else if (page.qrAddress !== s.address) {
      page.qrAddress = s.address;
      qr.src = '/api/qr?key=' + encodeURIComponent(page.key) + '&t=' + Date.now();
      show(qr, true);
    }
    qr.classList.toggle('faded', !online);
    qr.title = online ? 'Scan to open on a phone \u2014 the real test is another network'
                      : 'Your site is not online right now, so this code leads nowhere yet';
  },
});

// A pending value is shown until a state agrees with it; once the request
// is over, the first state read after it is the truth either way (the node
// wrote the file before answering), so a change made elsewhere meanwhile
// cannot leave the switch stuck.
async function setPublish(on) {
  page.publishPending = on;
  page.busy = true;
  if (page.state) drawAll(page.state);
  try {
    await api('POST', '/api/publish', { on });
  } catch (e) {
    page.publishPending = null;
    setTopError(e.message);
  } finally {
    page.busy = false;
  }
  await loadState('publish');
}

async function setKeepAwake(on) {
  page.keepAwakePending = on;
  try {
    await api('POST', '/api/keepawake', { on });
  } catch (e) {
    page.keepAwakePending = null;
    setTopError(e.message);
  }
  await loadState('keepAwake');
}

// Release notice.
addPanel({
  draw(s) {
    const u = s.update || {};
    const box = $('updateNotice');
    box.textContent = '';
    if (u.available && u.url) {
      box.appendChild(document.createTextNode('Update available: ' + u.latest + ' \u2014 '));
      const a = el('a', 'download it');
      a.href = u.url;
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
      box.appendChild(a);
    }
    show(box, !!(u.available && u.url));
  },
});

// Public folder.
addPanel({
  init() {
    $('folderPath').addEventListener('click', () => api('POST', '/api/open-folder').catch(e => setTopError(e.message)));
    $('changeFolder').addEventListener('click', pickFolder);
    $('folderForm').addEventListener('submit', e => { e.preventDefault(); applyFolder($('folderInput').value); });
    $('folderInput').addEventListener('input', () => { page.folderRefusal = false; show($('folderProblem'), false); show($('folderNote'), true); });
    $('starter').addEventListener('click', async () => {
      try { await api('POST', '/api/starter'); } catch (e) { setTopError(e.message); }
      loadState();
    });
    const prompt = 'Read AGENTS.md in this folder, then create a personal homepage for me. Ask me what I would like to share first.';
    setText($('agentPrompt'), prompt);
    const copied = () => { show($('promptCopied'), true); setTimeout(() => show($('promptCopied'), false), 1500); };
    $('agentPrompt').addEventListener('click', () => { copyText(prompt); copied(); });
    $('copyPrompt').addEventListener('click', () => { copyText(prompt); copied(); });
  },
  draw(s) {
    setText($('folderPath'), s.public_dir);
    show($('changeFolder'), !!s.can_pick_folder);
    show($('folderForm'), !s.can_pick_folder);
    const input = $('folderInput');
    if (document.activeElement !== input && !page.folderRefusal) input.value = s.public_dir;

    const files = s.files || [];
    show($('guide'), files.length === 0 || (s.placeholder && files.length === 1));
    const base = (s.preview_url || ('http://' + s.preview_addr + '/')).replace(/\/$/, '');
    const body = $('files').tBodies[0];
    body.textContent = '';
    for (const f of files) {
      const tr = document.createElement('tr');
      const td = document.createElement('td');
      const a = el('a', f.Path);
      a.href = base + f.Path;
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
      td.appendChild(a);
      tr.appendChild(td);
      tr.appendChild(el('td', formatSize(f.Size), 'num'));
      body.appendChild(tr);
    }
    const hidden = $('hidden').tBodies[0];
    hidden.textContent = '';
    const skipped = s.hidden || [];
    if (skipped.length === 0) {
      const tr = document.createElement('tr');
      tr.appendChild(el('td', 'nothing excluded', 'muted'));
      hidden.appendChild(tr);
    }
    for (const h of skipped) {
      const tr = document.createElement('tr');
      tr.appendChild(el('td', h.Path));
      tr.appendChild(el('td', h.Reason, 'muted'));
      hidden.appendChild(tr);
    }
  },
});

async function pickFolder() {
  show($('folderProblem'), false);
  try {
    const chosen = await apiJSON('POST', '/api/pick-folder');
    if (!chosen || !chosen.path) return;
    $('folderInput').value = chosen.path;
    await applyFolder(chosen.path);
  } catch (e) {
    setText($('folderProblem'), e.message);
    show($('folderProblem'), true);
  }
}

async function applyFolder(path) {
  try {
    await apiJSON('POST', '/api/folder', { path });
    page.folderRefusal = false;
    show($('folderProblem'), false);
    show($('folderNote'), true);
    $('folderInput').blur();
  } catch (e) {
    page.folderRefusal = true;
    setText($('folderProblem'), e.message);
    show($('folderProblem'), true);
    show($('folderNote'), false);
  }
  loadState();
}

// Preview.
addPanel({
  init() {
    $('phoneWidth').addEventListener('click', () => {
      const on = $('previewFrame').classList.toggle('phone');
      $('phoneWidth').classList.toggle('pressed', on);
    });
    $('reloadPreview').addEventListener('click', () => { $('previewFrame').src = page.previewURL; });
  },
  draw(s) {
    const url = s.preview_url || ('http://' + s.preview_addr + '/');
    const sig = (s.files || []).map(f => f.Path + ':' + f.Size).join('|');
    if (url !== page.previewURL || sig !== page.filesSignature) {
      page.previewURL = url;
      page.filesSignature = sig;
      $('previewFrame').src = url;
    }
  },
});

// Offline page.
addPanel({
  draw(s) {
    const o = s.offline || {};
    const box = $('offlineText');
    box.textContent = '';
    if (!o.present) {
      box.appendChild(el('p', 'No offline page is configured. While this computer is off, visitors see the plain offline notice; create offline.html in the folder to show your own.', 'muted'));
      return;
    }
    box.appendChild(document.createTextNode('offline.html: ' + formatSize(o.size) + ' of ' + formatSize(o.cap) + ' \u2014 '));
    if (o.mirrored) box.appendChild(document.createTextNode('mirrored to the server.'));
    else if (o.size > o.cap) box.appendChild(el('span', 'OVER THE CAP, not uploaded.', 'warn'));
    else box.appendChild(document.createTextNode('upload pending\u2026'));
  },
});

// Visits and the visitor limit.
function validLimit(text) {
  if (!/^[0-9]+$/.test(text)) return 0;
  const n = parseInt(text, 10);
  return n >= 1 && n <= 200 ? n : 0;
}
function drawLimitNote() {
  const s = page.state;
  const input = $('limitInput');
  const n = page.limitEditing ? validLimit(input.value.trim()) : (s ? s.max_visits : 0);
  const note = $('limitNote');
  if (!n) {
    setText(note, 'Choose a number from 1 to 200.');
    $('limitApply').disabled = true;
    return;
  }
  setText(note, 'One internet address can use up to ' + perAddress(n) +
    '. Each open tab counts as one visitor; a tab left alone gives its place back after 2 minutes.');
  $('limitApply').disabled = !s || n === s.max_visits;
}
addPanel({
  init() {
    const input = $('limitInput');
    input.addEventListener('input', () => { page.limitEditing = true; show($('limitError'), false); drawLimitNote(); });
    input.addEventListener('blur', () => { if (validLimit(input.value.trim()) === (page.state && page.state.max_visits)) page.limitEditing = false; });
    $('limitForm').addEventListener('submit', async e => {
      e.preventDefault();
      const n = validLimit(input.value.trim());
      if (!n) return;
      try {
        await api('POST', '/api/visit-limit', { max: n });
        page.limitEditing = false;
        if (page.state) page.state.max_visits = n;
      } catch (err) {
        setText($('limitError'), err.message);
        show($('limitError'), true);
      }
      loadState();
    });
  },
  draw(s) {
    if (!page.limitEditing) $('limitInput').value = s.max_visits;
    drawLimitNote();
    const active = $('activeLine');
    show(active, s.visits_active > 0);
    setText(active, s.visits_active === 1 ? '1 visitor on the site right now' : s.visits_active + ' visitors on the site right now');
    setText($('totalsLine'), s.visits_total + ' in total, ' + s.visits_served + ' this session');
    const list = $('visitList');
    list.textContent = '';
    const visits = (s.visits || []).slice().reverse();
    if (visits.length === 0) list.appendChild(el('p', 'No visits yet. Share your address once you publish.', 'muted'));
    for (const v of visits) {
      list.appendChild(el('div', localDateTime(v.time) + ' \u2014 ' + (v.ip ? v.ip + ' ' : '') + visitSentence(v), 'visit'));
    }
    const raw = $('rawLog').tBodies[0];
    raw.textContent = '';
    for (const v of visits) {
      const tr = document.createElement('tr');
      for (const cell of [localDateTime(v.time), v.outcome, v.ip || '-', 'ice=' + (v.ice || '-'),
                          v.secs ? v.secs.toFixed(1) + 's' : '-', String(v.bytes || 0),
                          (v.paths && v.paths.length) ? v.paths.join(' ') : '\u2014']) {
        tr.appendChild(el('td', cell));
      }
      raw.appendChild(tr);
    }
  },
});

// ==== Protected content: shared folders, their people, signed-in visitors ====
// The card and the dialog are built here and placed before the folder card.
// The dialog edits a draft; every change saves the whole list, one save
// after another, each applied to the list the node stored last.

const prot = {
  stored: null,        // the configuration the node last answered
  maxDays: 183,
  canPick: true,
  draft: null,         // what the dialog shows
  pending: [],         // changes not yet answered by the node
  queue: Promise.resolve(),
  sessions: [],
  signOutArmed: null,  // the timer while "Sign everyone out" waits for its second click
  snippetStatus: null,
};

const PROT_STYLE = `
#protectedCard .plist { margin: 4px 0 8px; padding-left: 18px; word-break: break-all; }
#protectedCard table td button { padding: 1px 8px; }
#protectedDialog { width: min(640px, 94vw); }
#protectedDialog .pfolder { border: 1px solid var(--line); border-radius: 8px; padding: 8px; margin: 8px 0; }
#protectedDialog .ppath { font-weight: 600; word-break: break-all; }
#protectedDialog .chips { display: flex; flex-wrap: wrap; gap: 4px; margin: 6px 0; }
#protectedDialog .chip { background: var(--chip); border-radius: 12px; padding: 1px 4px 1px 10px; display: inline-flex; align-items: center; gap: 4px; }
#protectedDialog .chip button { border: none; background: none; padding: 0 4px; }
#protectedDialog pre { white-space: pre-wrap; word-break: break-all; background: var(--bg); padding: 6px; border-radius: 6px; }
#protectedDialog input[type=number] { width: 5em; }
`;

const SIGNIN_TAG = '<script src="/.ambrel/auth.js" data-display="button" defer></script>';

function protClone(c) {
  return {
    session_days: c ? c.session_days : 183,
    folders: ((c && c.folders) || []).map(f => ({ id: f.id || '', name: f.name || '', path: f.path || '', emails: (f.emails || []).slice() })),
  };
}
// A folder of a configuration: by its ID once it has one, else by its path.
function protFind(cfg, ref) {
  return cfg.folders.find(f => (ref.id ? f.id === ref.id : f.path === ref.path));
}
function lastPathElement(p) {
  const parts = p.replace(/[\\/]+$/, '').split(/[\\/]/);
  return parts[parts.length - 1] || p;
}
// Addresses as typed or pasted: separated by white space, commas or
// semicolons, with or without angle brackets; only items with an at sign
// after their first character count.
function parseAddresses(text) {
  const out = [];
  for (let item of String(text).split(/[\s,;]+/)) {
    item = item.trim().replace(/^<+/, '').replace(/>+$/, '').trim().toLowerCase();
    if (item.indexOf('@') >= 1 && !out.includes(item)) out.push(item);
  }
  return out;
}
function sameFolderPath(a, b) {
  const norm = p => p.trim().replace(/[\\/]+$/, '');
  return norm(a) === norm(b);
}

function protBuild() {
  const style = document.createElement('style');
  style.textContent = PROT_STYLE;
  document.head.appendChild(style);

  const card = el('section', null, 'card');
  card.id = 'protectedCard';
  const head = el('div', null, 'row');
  const h = el('h2', 'Protected content');
  h.style.margin = '0';
  head.appendChild(h);
  head.appendChild(el('span')).style.flex = '1';
  const details = el('button', 'View details\u2026');
  details.id = 'protectedDetails';
  head.appendChild(details);
  card.appendChild(head);
  const paths = el('div');
  paths.id = 'protectedPaths';
  card.appendChild(paths);
  const problem = el('div', null, 'error hidden');
  problem.id = 'protectedProblem';
  card.appendChild(problem);
  const signed = el('div', null, 'hidden');
  signed.id = 'signedInBox';
  signed.appendChild(el('h3', 'Signed in'));
  const table = el('table');
  table.id = 'signedIn';
  table.appendChild(el('tbody'));
  signed.appendChild(table);
  const all = el('button', 'Sign everyone out');
  all.id = 'signOutAll';
  all.style.marginTop = '6px';
  signed.appendChild(all);
  const signedError = el('div', null, 'error hidden');
  signedError.id = 'signedInError';
  signed.appendChild(signedError);
  card.appendChild(signed);
  $('cards').insertBefore(card, $('folderCard'));

  const d = document.createElement('dialog');
  d.id = 'protectedDialog';
  d.innerHTML = `
    <div class="row"><h2 style="margin:0">Protected content</h2><span style="flex:1"></span><button id="protClose">Close</button></div>
    <p class="muted">Share folders of this computer with the people you name. They sign in with their email address and can open only the folders listed for it.</p>
    <div class="row"><button id="protPick">Add folder\u2026</button>
      <form id="protPathForm" class="row"><input type="text" id="protPathInput" size="30" placeholder="or type a folder path" aria-label="Folder path"><button type="submit">Add</button></form></div>
    <div id="protAddError" class="error hidden"></div>
    <div id="protSaveError" class="error hidden"></div>
    <div id="protFolders"></div>
    <form id="protDaysForm" class="row"><label for="protDays">Visitors stay signed in for up to</label>
      <input type="number" id="protDays" min="1" step="1"><span>days</span></form>
    <div id="protDaysError" class="error hidden"></div>
    <details id="protSnippet"><summary>Add the sign-in button to your site</summary>
      <pre id="protSnippetCode"></pre>
      <div class="row"><button id="protSnippetCopy">Copy</button></div>
      <p class="muted">A round sign-in button floats at the bottom left of your pages. Visitors use it to sign in and open the folders shared with them.</p>
      <p id="protSnippetNote"></p>
      <div class="row"><button id="protSnippetAction" class="hidden"></button></div>
      <div id="protSnippetResult" class="muted"></div>
    </details>`;
  document.body.appendChild(d);
  setText($('protSnippetCode'), SIGNIN_TAG);
}

function protShowError(id, text) {
  setText($(id), text || '');
  show($(id), !!text);
}

// ---- loading ----

async function protLoad() {
  try {
    const st = await apiJSON('GET', '/api/protected');
    protTake(st);
    protShowError('protectedProblem', '');
  } catch (e) {
    protShowError('protectedProblem', 'Protected folders could not be loaded: ' + e.message);
  }
  protDrawCard();
  await protLoadSessions();
}

// A protectedState from the node becomes the stored configuration.
function protTake(st) {
  prot.stored = protClone(st.config);
  if (st.max_days) prot.maxDays = st.max_days;
  prot.canPick = !!st.can_pick_folder;
}

async function protLoadSessions() {
  try {
    prot.sessions = (await apiJSON('GET', '/api/protected/sessions')) || [];
    protShowError('signedInError', '');
  } catch (e) {
    protShowError('signedInError', e.message);
  }
  protDrawSessions();
}

// ---- the card ----

function protDrawCard() {
  const box = $('protectedPaths');
  box.textContent = '';
  const folders = prot.stored ? prot.stored.folders : [];
  if (folders.length === 0) {
    box.appendChild(el('p', 'Nothing is shared yet. Click View details\u2026 to add a folder and the people who may open it.', 'muted'));
    return;
  }
  const list = el('ul', null, 'plist');
  for (const f of folders) list.appendChild(el('li', f.path));
  box.appendChild(list);
}

function protDrawSessions() {
  const groups = new Map();
  for (const s of prot.sessions) {
    const g = groups.get(s.email) || { email: s.email, devices: 0, last: 0 };
    g.devices++;
    const used = new Date(s.used).getTime();
    if (!isNaN(used) && used > g.last) g.last = used;
    groups.set(s.email, g);
  }
  const body = $('signedIn').tBodies[0];
  body.textContent = '';
  for (const g of groups.values()) {
    const tr = document.createElement('tr');
    tr.appendChild(el('td', g.email));
    tr.appendChild(el('td', g.devices + (g.devices === 1 ? ' device' : ' devices') +
      ' \u00b7 last seen ' + (g.last ? relativeTime(new Date(g.last)) : 'never'), 'muted'));
    const td = document.createElement('td');
    const b = el('button', 'Sign out');
    b.addEventListener('click', () => protSignOut({ email: g.email }));
    td.appendChild(b);
    tr.appendChild(td);
    body.appendChild(tr);
  }
  show($('signedInBox'), groups.size > 0);
}

async function protSignOut(what) {
  try {
    await apiJSON('POST', '/api/protected/signout', what);
    protShowError('signedInError', '');
  } catch (e) {
    protShowError('signedInError', e.message);
  }
  await protLoadSessions();
}

// The settings window may not show confirmation dialogs: a second click
// within 4 seconds confirms.
function protSignOutAll() {
  const b = $('signOutAll');
  if (!prot.signOutArmed) {
    b.textContent = 'Click again to sign everyone out';
    prot.signOutArmed = setTimeout(() => { prot.signOutArmed = null; b.textContent = 'Sign everyone out'; }, 4000);
    return;
  }
  clearTimeout(prot.signOutArmed);
  prot.signOutArmed = null;
  b.textContent = 'Sign everyone out';
  protSignOut({ all: true });
}

// ---- the dialog ----

// Address text the owner has typed but not added, by folder.
function protTypedAddresses() {
  const typed = new Map();
  for (const input of document.querySelectorAll('#protFolders input[data-key]')) {
    if (input.value) typed.set(input.dataset.key, input.value);
  }
  return typed;
}
function protFolderKey(f) { return f.id ? 'id:' + f.id : 'path:' + f.path; }

function protDrawDialog() {
  const typed = protTypedAddresses();
  const focused = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.key : null;
  const cfg = prot.draft || protClone(null);
  show($('protPick'), prot.canPick);
  const days = $('protDays');
  days.max = String(prot.maxDays);
  if (document.activeElement !== days) days.value = String(cfg.session_days || prot.maxDays);

  const box = $('protFolders');
  box.textContent = '';
  if (cfg.folders.length === 0) box.appendChild(el('p', 'No folder is shared yet.', 'muted'));
  for (const f of cfg.folders) {
    const ref = { id: f.id, path: f.path };
    const item = el('div', null, 'pfolder');
    const top = el('div', null, 'row');
    top.appendChild(el('span', f.path, 'ppath'));
    top.appendChild(el('span')).style.flex = '1';
    const remove = el('button', 'Remove');
    remove.title = 'Stop sharing this folder';
    remove.addEventListener('click', () => protChange(c => { c.folders = c.folders.filter(x => x !== protFind(c, ref)); }));
    top.appendChild(remove);
    item.appendChild(top);
    item.appendChild(el('div', 'Visitors see it as \u201c' + (f.name || lastPathElement(f.path)) + '\u201d', 'muted'));

    const chips = el('div', null, 'chips');
    if (f.emails.length === 0) chips.appendChild(el('span', 'No one can open this folder yet.', 'muted'));
    for (const email of f.emails) {
      const chip = el('span', null, 'chip');
      chip.appendChild(el('span', email));
      const x = el('button', '\u00d7');
      x.title = 'Remove ' + email;
      x.setAttribute('aria-label', 'Remove ' + email);
      x.addEventListener('click', () => protChange(c => {
        const t = protFind(c, ref);
        if (t) t.emails = t.emails.filter(e => e !== email);
      }));
      chip.appendChild(x);
      chips.appendChild(chip);
    }
    item.appendChild(chips);

    const form = el('form', null, 'row');
    const input = el('input');
    input.type = 'text';
    input.size = 30;
    input.placeholder = 'name@example.com';
    input.setAttribute('aria-label', 'Email addresses for ' + f.path);
    input.dataset.key = protFolderKey(f);
    input.value = typed.get(input.dataset.key) || '';
    form.appendChild(input);
    form.appendChild(el('button', 'Add'));
    const err = el('div', null, 'error hidden');
    form.addEventListener('submit', e => {
      e.preventDefault();
      const emails = parseAddresses(input.value);
      if (emails.length === 0) {
        setText(err, 'Type at least one email address.');
        show(err, true);
        return;
      }
      show(err, false);
      input.value = '';
      protChange(c => {
        const t = protFind(c, ref);
        if (!t) return;
        for (const a of emails) if (!t.emails.includes(a)) t.emails.push(a);
      });
    });
    input.addEventListener('input', () => show(err, false));
    item.appendChild(form);
    item.appendChild(err);
    box.appendChild(item);
    if (focused && focused === input.dataset.key) input.focus();
  }
}

async function protOpenDialog() {
  if (!prot.stored) await protLoad();
  // Changes still being saved stay on top of the stored list.
  prot.draft = protClone(prot.stored);
  for (const p of prot.pending) p(prot.draft);
  protShowError('protSaveError', '');
  protShowError('protAddError', '');
  protShowError('protDaysError', '');
  protDrawDialog();
  const d = $('protectedDialog');
  if (!d.open) d.showModal();
}

// One change: shown at once, then saved after the saves before it.
function protChange(op) {
  // Without the stored list a save would replace it with a partial one.
  if (!prot.stored) {
    protShowError('protSaveError', 'The list of protected folders could not be loaded, so nothing can be changed. Close this and try again.');
    return;
  }
  if (!prot.draft) prot.draft = protClone(prot.stored);
  op(prot.draft);
  prot.pending.push(op);
  protDrawDialog();
  prot.queue = prot.queue.then(() => protSave(op));
}

async function protSave(op) {
  const next = protClone(prot.stored);
  op(next);
  let error = '';
  try {
    protTake(await apiJSON('POST', '/api/protected', next));
  } catch (e) {
    error = e.message;
    // The node's list is the truth, whatever happened.
    try { protTake(await apiJSON('GET', '/api/protected')); } catch (e2) { /* keep the last one */ }
  }
  prot.pending.shift();
  // The stored list, with the changes still waiting on top.
  prot.draft = protClone(prot.stored);
  for (const p of prot.pending) p(prot.draft);
  protShowError('protSaveError', error);
  protDrawDialog();
  protDrawCard();
  await protLoadSessions();
}

function protAddFolder(path) {
  path = String(path || '').trim();
  protShowError('protAddError', '');
  if (!path) return false;
  const cfg = prot.draft || protClone(prot.stored);
  if (cfg.folders.some(f => sameFolderPath(f.path, path))) {
    protShowError('protAddError', 'That folder is already in the list.');
    return false;
  }
  protChange(c => {
    if (c.folders.some(f => sameFolderPath(f.path, path))) return;
    c.folders.unshift({ id: '', name: lastPathElement(path), path, emails: [] });
  });
  return true;
}

async function protPick() {
  protShowError('protAddError', '');
  try {
    const chosen = await apiJSON('POST', '/api/protected/pick-folder');
    if (chosen && chosen.path) protAddFolder(chosen.path);
  } catch (e) {
    protShowError('protAddError', e.message);
  }
}

function protDaysChanged() {
  const text = $('protDays').value.trim();
  const n = /^[0-9]+$/.test(text) ? parseInt(text, 10) : 0;
  if (n < 1 || n > prot.maxDays) {
    protShowError('protDaysError', 'The sign-in period must be between 1 and ' + prot.maxDays + ' days.');
    return;
  }
  protShowError('protDaysError', '');
  if (prot.draft && prot.draft.session_days === n) return;
  protChange(c => { c.session_days = n; });
}

// ---- page buttons for a snippet (the sign-in button here) ----

// pages/with/floating of /api/snippet, turned into the one useful action.
function snippetAction(st) {
  if (!st || !st.pages) return '';
  if (st.with < st.pages) return 'insert';
  if (st.floating) return 'remove';
  return '';
}
function snippetLabel(st, action) {
  if (action === 'insert') return st.with === 0 ? 'Add to all pages' : 'Add to the other ' + (st.pages - st.with);
  if (action === 'remove') return st.pages === 1 ? 'Remove from the page' : 'Remove from all pages';
  return '';
}
function snippetNote(st, what) {
  if (!st.pages) return 'Your public folder has no pages yet.';
  if (st.with === st.pages) return st.pages === 1 ? 'Your page has ' + what + '.' : 'All ' + st.pages + ' pages have ' + what + '.';
  return st.with + ' of ' + st.pages + (st.pages === 1 ? ' page' : ' pages') + ' have ' + what + '.';
}

function protDrawSnippet() {
  const st = prot.snippetStatus;
  const button = $('protSnippetAction');
  if (!st) { setText($('protSnippetNote'), ''); show(button, false); return; }
  setText($('protSnippetNote'), snippetNote(st, 'the sign-in button'));
  const action = snippetAction(st);
  button.dataset.action = action;
  setText(button, snippetLabel(st, action));
  show(button, !!action);
}

async function protLoadSnippet() {
  prot.snippetStatus = null;
  setText($('protSnippetResult'), '');
  protDrawSnippet();
  try {
    prot.snippetStatus = await apiJSON('GET', '/api/snippet?kind=account');
  } catch (e) {
    setText($('protSnippetNote'), e.message);
    return;
  }
  protDrawSnippet();
}

async function protSnippetApply() {
  const action = $('protSnippetAction').dataset.action;
  if (!action) return;
  $('protSnippetAction').disabled = true;
  try {
    const r = await apiJSON('POST', '/api/snippet', { kind: 'account', action });
    prot.snippetStatus = { pages: r.pages, with: r.with, floating: r.floating };
    let result = '';
    if (!r.changed || r.changed.length === 0) result = 'Nothing needed changing.';
    if (r.failed && r.failed.length) result = (result ? result + ' ' : '') + 'Couldn\u2019t change ' + r.failed.join(', ') + '.';
    setText($('protSnippetResult'), result);
  } catch (e) {
    setText($('protSnippetResult'), e.message);
  } finally {
    $('protSnippetAction').disabled = false;
  }
  protDrawSnippet();
}

addPanel({
  init() {
    protBuild();
    $('protectedDetails').addEventListener('click', protOpenDialog);
    $('signOutAll').addEventListener('click', protSignOutAll);
    const d = $('protectedDialog');
    $('protClose').addEventListener('click', () => d.close());
    d.addEventListener('click', e => { if (e.target === d) d.close(); });
    $('protPick').addEventListener('click', protPick);
    $('protPathForm').addEventListener('submit', e => {
      e.preventDefault();
      if (protAddFolder($('protPathInput').value)) $('protPathInput').value = '';
    });
    $('protPathInput').addEventListener('input', () => protShowError('protAddError', ''));
    $('protDaysForm').addEventListener('submit', e => { e.preventDefault(); protDaysChanged(); });
    $('protDays').addEventListener('change', protDaysChanged);
    $('protSnippetCopy').addEventListener('click', () => copyText(SIGNIN_TAG, $('protSnippetCopy')));
    $('protSnippet').addEventListener('toggle', () => { if ($('protSnippet').open) protLoadSnippet(); });
    $('protSnippetAction').addEventListener('click', protSnippetApply);
    protDrawCard();
    protLoad();
    setInterval(() => { if (prot.stored && !document.hidden) protLoadSessions(); }, 30000);
  },
  draw() {},
});

// ==== end of protected content ====

// About dialog.
function fillAbout(s) {
  const u = s.update || {};
  setText($('aboutVersion'), 'Version ' + (u.current || ''));
  const line = $('aboutUpdate');
  line.textContent = '';
  if (u.available) {
    line.appendChild(document.createTextNode('Update available: ' + u.latest + ' \u2014 '));
    const a = el('a', 'download it');
    a.href = u.url;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    line.appendChild(a);
  } else if (!/^v[0-9]/.test(u.current || '')) setText(line, 'Development build.');
  else if (u.latest) setText(line, 'You have the latest version.');
  else setText(line, 'Not yet checked for updates (needs the Ambrel service).');
  show($('aboutAddressLine'), !!s.address);
  setText($('aboutAddress'), s.address);
  $('aboutAddress').href = /^https?:\/\//i.test(s.address || '') ? s.address : '#';
  setText($('aboutLocal'), s.preview_url || ('http://' + s.preview_addr + '/'));
}
addPanel({
  init() {
    const dialog = $('aboutDialog');
    $('aboutButton').addEventListener('click', () => { if (page.state) fillAbout(page.state); dialog.showModal(); });
    $('aboutClose').addEventListener('click', () => dialog.close());
    dialog.addEventListener('click', e => { if (e.target === dialog) dialog.close(); });
    $('aboutCopyAddress').addEventListener('click', () => copyText($('aboutAddress').textContent, $('aboutCopyAddress')));
    $('aboutCopyLocal').addEventListener('click', () => copyText($('aboutLocal').textContent, $('aboutCopyLocal')));
  },
  draw(s) {
    const dialog = $('aboutDialog');
    if (s.show_about && !dialog.open) { fillAbout(s); dialog.showModal(); }
    if (dialog.open) fillAbout(s);
  },
});

// ==== Messages card and Inbox dialog ====
// Everything a visitor wrote (names, addresses, messages, file names) goes
// into the page through textContent only.

const inboxView = {
  tab: 'inbox',          // 'inbox' or 'spam'
  selected: '',          // the reference of the conversation shown
  list: [],              // the conversations of the last GET /api/inbox
  stats: null,
  messagesSig: '',       // count, last ID and seen marks of the shown messages
  scrollToEnd: false,    // the next drawing of the messages scrolls to the end
  timer: null,
  permanent: false,      // the next delete is for good (the folder has no trash)
  recentSig: '',
  chatStatus: null,      // GET /api/snippet?kind=chat, forgotten when the section opens again
};
const inboxTrashName = /Win/i.test(navigator.platform || '') ? 'Recycle Bin' : 'Trash';
const inboxDefaultChatScript = 'https://ambrel.net/chat.js';
const inboxOpenable = /\.(jpg|png|gif|webp|heic|pdf|docx|xlsx|pptx|txt|csv|zip)$/i;

// Hours and minutes for today, else month and day.
function inboxTime(text) {
  const d = new Date(text);
  if (isNaN(d)) return '';
  const now = new Date();
  if (d.toDateString() === now.toDateString()) return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  return d.toLocaleDateString([], { month: 'short', day: 'numeric' });
}

function inboxRow(c, selected, onClick) {
  const row = el('button', null, 'conv' + (selected ? ' selected' : ''));
  row.type = 'button';
  row.dataset.ref = c.ref;
  const top = el('div', null, 'conv-top');
  top.appendChild(el('strong', c.name || '(no name)', 'conv-name'));
  if (c.here) top.appendChild(el('span', 'here now', 'here'));
  if (c.unread > 0) top.appendChild(el('span', String(c.unread), 'badge'));
  top.appendChild(el('span', inboxTime(c.updated), 'muted conv-time'));
  row.appendChild(top);
  row.appendChild(el('div', (c.last_by === 'owner' ? 'You: ' : '') + (c.last || ''), 'muted conv-last'));
  row.addEventListener('click', onClick);
  return row;
}

function inboxShowError(id, text) {
  setText($(id), text || '');
  show($(id), !!text);
}

// The Messages card.
addPanel({
  init() {
    $('inboxOpen').addEventListener('click', () => openInboxDialog(''));
  },
  draw(s) {
    const ib = s.inbox || {};
    const unread = ib.unread || 0;
    const badge = $('unreadBadge');
    setText(badge, unread > 99 ? '99+' : unread);
    show(badge, unread > 0);
    $('inboxOpen').title = ib.problem ? 'Messages are off: ' + ib.problem
      : (unread > 0 ? unread + ' unread' : 'Messages from your visitors');
    const sig = JSON.stringify([ib.recent || [], ib.problem || '']);
    if (sig !== inboxView.recentSig) {
      inboxView.recentSig = sig;
      const box = $('recentList');
      box.textContent = '';
      const recent = ib.recent || [];
      if (ib.problem) box.appendChild(el('p', 'Messages are off: ' + ib.problem, 'warn'));
      else if (recent.length === 0) box.appendChild(el('p', 'No messages yet. Click View details\u2026 to add the chat to your site.', 'muted'));
      for (const c of recent) box.appendChild(inboxRow(c, false, () => openInboxDialog(c.ref)));
    }
    if (s.show_inbox && !$('inboxDialog').open) openInboxDialog('');
  },
});

function openInboxDialog(ref) {
  const dialog = $('inboxDialog');
  if (ref) {
    inboxView.selected = ref;
    inboxView.tab = ref.startsWith('Spam/') ? 'spam' : 'inbox';
    inboxView.messagesSig = '';
    inboxView.scrollToEnd = true;
    inboxHideDelete();
  }
  if (!dialog.open) dialog.showModal();
  if (!inboxView.timer) inboxView.timer = setInterval(() => { if (!document.hidden) loadInbox(); }, 2500);
  drawChatSnippet();
  loadInbox();
}

function inboxSelect(ref) {
  inboxView.selected = ref;
  inboxView.messagesSig = '';
  inboxView.scrollToEnd = true;
  inboxHideDelete();
  inboxShowError('replyError', '');
  inboxShowError('convError', '');
  drawInboxList();
  loadConv();
}

async function loadInbox() {
  let data;
  try {
    data = await apiJSON('GET', '/api/inbox');
  } catch (e) {
    inboxShowError('inboxProblem', e.message);
    return;
  }
  inboxView.stats = data.stats || {};
  inboxView.list = data.conversations || [];
  inboxView.canPick = data.can_pick_folder !== false;
  const inTab = inboxView.list.filter(c => !!c.spam === (inboxView.tab === 'spam'));
  if (inboxView.selected && !inTab.some(c => c.ref === inboxView.selected)) {
    inboxView.selected = '';
    inboxView.messagesSig = '';
  }
  drawInboxHead();
  drawInboxList();
  drawInboxFoot();
  if (inboxView.selected) await loadConv();
  else drawConv(null);
}

function drawInboxHead() {
  const st = inboxView.stats || {};
  const spam = inboxView.list.filter(c => c.spam).length;
  setText($('tabSpam'), spam ? 'Spam (' + spam + ')' : 'Spam');
  $('tabInbox').classList.toggle('pressed', inboxView.tab === 'inbox');
  $('tabSpam').classList.toggle('pressed', inboxView.tab === 'spam');
  setText($('inboxUnread'), (st.unread || 0) + ' unread');
  inboxShowError('inboxProblem', st.problem ? 'Messages are off. ' + st.problem : '');
}

function drawInboxList() {
  const box = $('convList');
  box.textContent = '';
  const inTab = inboxView.list.filter(c => !!c.spam === (inboxView.tab === 'spam'));
  if (inTab.length === 0) {
    box.appendChild(el('p', inboxView.tab === 'spam' ? 'Nothing marked as spam.' : 'No messages yet.', 'muted'));
    return;
  }
  for (const c of inTab) box.appendChild(inboxRow(c, c.ref === inboxView.selected, () => inboxSelect(c.ref)));
}

function drawInboxFoot() {
  const st = inboxView.stats || {};
  setText($('inboxFolder'), st.dir || '');
  show($('inboxChange'), inboxView.canPick);
  show($('inboxFolderForm'), !inboxView.canPick);
  const input = $('inboxFolderInput');
  if (document.activeElement !== input) input.value = st.dir || '';
  let sizes = '';
  if (st.dir && !st.problem) {
    sizes = 'Holds ' + formatSizeLarge(st.size || 0) + '.';
    if (st.free >= 0) sizes += ' ' + formatSizeLarge(st.free) + ' free on this disk.';
  }
  setText($('inboxSizes'), sizes);
  const storage = $('inboxStorage');
  const filesRefused = !st.problem && st.free >= 0 && !st.files_ok;
  setText(storage, filesRefused ? 'Less than 100 MB is free, so visitors can\u2019t send files right now (text still arrives).' : '');
  show(storage, filesRefused);
  const blocked = $('inboxBlocked');
  blocked.textContent = '';
  const bad = st.blocked_bad || [];
  if (bad.length) {
    blocked.appendChild(el('div', 'These lines of ' + (st.blocked_file || 'blocked.txt') + ' could not be understood:'));
    for (const line of bad) blocked.appendChild(el('code', line));
  }
  show(blocked, bad.length > 0);
}

async function loadConv() {
  const ref = inboxView.selected;
  if (!ref) return drawConv(null);
  let d;
  try {
    d = await apiJSON('GET', '/api/inbox/conv?ref=' + encodeURIComponent(ref));
  } catch (e) {
    if (e.status === 404 && inboxView.selected === ref) {
      inboxView.selected = '';
      drawInboxList();
      drawConv(null);
    } else inboxShowError('convError', e.message);
    return;
  }
  if (inboxView.selected !== ref) return;  // another was chosen meanwhile
  drawConv(d);
}

function drawConv(d) {
  show($('convNone'), !d);
  show($('convBox'), !!d);
  if (!d) { inboxView.messagesSig = ''; return; }
  setText($('convName'), d.name || '(no name)');
  show($('convHere'), !!d.here);
  setText($('convEmail'), d.email || '');
  const mail = $('convMail');
  const address = page.state && page.state.address;
  const subject = 'Re: your message' + (address ? ' on ' + address : '');
  mail.href = 'mailto:' + encodeURIComponent(d.email || '').replace(/%40/g, '@') + '?subject=' + encodeURIComponent(subject);
  show(mail, !!d.email);
  setText($('convSpam'), d.spam ? 'Not spam' : 'Mark as spam');
  inboxView.current = d;
  if (!$('deleteConfirm').classList.contains('hidden')) setText($('deleteQuestion'), inboxDeleteQuestion(d));

  const msgs = d.messages || [];
  const sig = msgs.length + ':' + (msgs.length ? msgs[msgs.length - 1].id : '') + ':' +
    msgs.map(m => (m.seen ? '1' : '0')).join('');
  if (sig === inboxView.messagesSig) return;
  inboxView.messagesSig = sig;
  const box = $('convMessages');
  const atEnd = box.scrollHeight - box.scrollTop - box.clientHeight <= 40;
  box.textContent = '';
  for (const m of msgs) box.appendChild(inboxMessage(d.ref, m));
  if (inboxView.scrollToEnd || atEnd) box.scrollTop = box.scrollHeight;
  inboxView.scrollToEnd = false;
}

function inboxMessage(ref, m) {
  const mine = m.from === 'owner';
  const box = el('div', null, 'msg ' + (mine ? 'mine' : 'theirs'));
  if (m.text) box.appendChild(el('div', m.text, 'msg-text'));
  for (const f of m.files || []) box.appendChild(inboxFile(ref, f));
  let meta = localDateTime(m.time);
  if (mine) meta += m.seen ? ' \u00b7 seen' : ' \u00b7 waiting for the visitor';
  box.appendChild(el('div', meta, 'msg-meta'));
  return box;
}

function inboxFile(ref, f) {
  const open = () => api('POST', '/api/inbox/open', { ref, name: f.name })
    .then(() => inboxShowError('convError', ''), e => inboxShowError('convError', e.message));
  if (f.image && !f.missing) {
    const img = document.createElement('img');
    img.alt = f.name;
    img.title = f.name;
    img.src = '/api/inbox/file?ref=' + encodeURIComponent(ref) + '&name=' + encodeURIComponent(f.name) +
      '&key=' + encodeURIComponent(page.key);
    img.addEventListener('click', open);
    return img;
  }
  if (!f.missing && inboxOpenable.test(f.name)) {
    const row = el('div', null, 'msg-file');
    const b = el('button', f.name, 'link');
    b.type = 'button';
    b.title = 'Open with its program';
    b.addEventListener('click', open);
    row.appendChild(b);
    row.appendChild(document.createTextNode(' (' + formatSize(f.size || 0) + ')'));
    return row;
  }
  return el('div', f.name + (f.missing ? ' (moved or deleted)' : ' (' + formatSize(f.size || 0) + ')'), 'msg-file muted');
}

function inboxDeleteQuestion(d) {
  if (inboxView.permanent) {
    return 'That folder has no ' + inboxTrashName + '. Delete the conversation permanently? This can\u2019t be undone.';
  }
  const n = d.files || 0;
  return 'Delete the conversation with ' + (d.name || 'this visitor') +
    (n > 0 ? ' and its ' + n + (n === 1 ? ' file' : ' files') : '') +
    '? It will be moved to the ' + inboxTrashName + '.';
}

function inboxHideDelete() {
  inboxView.permanent = false;
  show($('deleteConfirm'), false);
}

async function inboxDelete() {
  const ref = inboxView.selected;
  if (!ref) return;
  try {
    await api('POST', '/api/inbox/delete', { ref, permanent: inboxView.permanent });
  } catch (e) {
    if (e.status === 409 && !inboxView.permanent) {
      inboxView.permanent = true;
      setText($('deleteQuestion'), inboxDeleteQuestion(inboxView.current || {}));
      setText($('deleteYes'), 'Delete permanently');
      return;
    }
    inboxShowError('convError', e.message);
    return;
  }
  inboxHideDelete();
  inboxView.selected = '';
  await loadInbox();
  loadState();
}

async function inboxReply() {
  const ref = inboxView.selected;
  const text = $('replyText').value.trim();
  if (!ref) return;
  try {
    await api('POST', '/api/inbox/reply', { ref, text });
  } catch (e) {
    inboxShowError('replyError', e.message);
    return;
  }
  inboxShowError('replyError', '');
  $('replyText').value = '';
  inboxView.scrollToEnd = true;
  await loadConv();
}

async function inboxChangeFolder(path) {
  inboxShowError('inboxFolderError', '');
  try {
    await api('POST', '/api/inbox/folder', { path });
  } catch (e) {
    inboxShowError('inboxFolderError', e.message);
    return;
  }
  $('inboxFolderInput').blur();
  inboxView.selected = '';
  inboxView.messagesSig = '';
  await loadInbox();
  loadState();
}

// The chat snippet: the tag to copy, and the buttons that add it to (or
// take it from) the pages of the public folder.
function inboxChatForm() {
  const checked = document.querySelector('input[name="chatForm"]:checked');
  return checked ? checked.value : 'floating';
}
function chatSnippetCode() {
  const s = page.state || {};
  const script = (s.inbox && s.inbox.chat_script) || inboxDefaultChatScript;
  const node = s.id || 'YOUR-NODE-ID';
  if (inboxChatForm() === 'inline') {
    return '<div data-ambrel-chat-button></div>\n<script src="' + script + '" data-node="' + node + '" data-display="inline" defer></script>';
  }
  return '<script src="' + script + '" data-node="' + node + '" defer></script>';
}
function drawChatSnippet() {
  setText($('chatCode'), chatSnippetCode());
  const inline = inboxChatForm() === 'inline';
  show($('chatPages'), !inline);
  show($('chatInlineNote'), inline);
  if (!inline && $('chatSnippet').open && !inboxView.chatStatus) loadChatPages();
}
async function loadChatPages() {
  inboxView.chatStatus = { loading: true };
  try {
    drawChatPages(await apiJSON('GET', '/api/snippet?kind=chat'));
  } catch (e) {
    inboxView.chatStatus = null;
    setText($('chatPagesNote'), e.message);
    show($('chatPagesButton'), false);
  }
}
function chatPagesAction(st) {
  if (st.with < st.pages) return 'insert';
  if (st.pages > 0 && st.floating > 0) return 'remove';
  return '';
}
function drawChatPages(st) {
  inboxView.chatStatus = st;
  const what = 'the chat button';
  let note;
  if (st.pages === 0) note = 'Your public folder has no pages yet.';
  else if (st.with >= st.pages) note = st.pages === 1 ? 'Your page has ' + what : 'All ' + st.pages + ' pages have ' + what;
  else note = st.with + ' of ' + st.pages + (st.pages === 1 ? ' page' : ' pages') + ' have ' + what;
  setText($('chatPagesNote'), note);
  const action = chatPagesAction(st);
  const button = $('chatPagesButton');
  if (action === 'insert') setText(button, st.with === 0 ? 'Add to all pages' : 'Add to the other ' + (st.pages - st.with));
  else if (action === 'remove') setText(button, st.pages === 1 ? 'Remove from the page' : 'Remove from all pages');
  button.dataset.action = action;
  show(button, !!action);
}
async function chatPagesChange() {
  const action = $('chatPagesButton').dataset.action;
  if (!action) return;
  try {
    const r = await apiJSON('POST', '/api/snippet', { kind: 'chat', action });
    drawChatPages(r);
    const failed = r.failed || [];
    let result = '';
    if (!(r.changed || []).length) result = 'Nothing needed changing.';
    if (failed.length) result = (result ? result + ' ' : '') + 'Couldn\u2019t change ' + failed.join(', ') + '.';
    setText($('chatPagesResult'), result);
  } catch (e) {
    setText($('chatPagesResult'), e.message);
  }
}

// The dialog's controls.
addPanel({
  init() {
    const dialog = $('inboxDialog');
    $('inboxClose').addEventListener('click', () => dialog.close());
    dialog.addEventListener('click', e => { if (e.target === dialog) dialog.close(); });
    dialog.addEventListener('close', () => {
      clearInterval(inboxView.timer);
      inboxView.timer = null;
      inboxHideDelete();
    });
    const tab = name => () => {
      if (inboxView.tab === name) return;
      inboxView.tab = name;
      inboxView.selected = '';
      inboxHideDelete();
      loadInbox();
    };
    $('tabInbox').addEventListener('click', tab('inbox'));
    $('tabSpam').addEventListener('click', tab('spam'));
    $('convShow').addEventListener('click', () => api('POST', '/api/inbox/show', { ref: inboxView.selected })
      .catch(e => inboxShowError('convError', e.message)));
    $('convSpam').addEventListener('click', async () => {
      const d = inboxView.current;
      if (!d || d.ref !== inboxView.selected) return;
      try {
        const r = await apiJSON('POST', '/api/inbox/spam', { ref: d.ref, spam: !d.spam });
        inboxView.tab = d.spam ? 'inbox' : 'spam';
        inboxView.selected = r.ref;
        inboxView.messagesSig = '';
        inboxView.scrollToEnd = true;
        inboxHideDelete();
        await loadInbox();
        loadState();
      } catch (e) { inboxShowError('convError', e.message); }
    });
    $('convBlock').addEventListener('click', async () => {
      try {
        await api('POST', '/api/inbox/block', { ref: inboxView.selected });
        setText($('convBlock'), 'Blocked');
        setTimeout(() => setText($('convBlock'), 'Block sender'), 2000);
      } catch (e) { inboxShowError('convError', e.message); }
    });
    $('convDelete').addEventListener('click', () => {
      inboxView.permanent = false;
      setText($('deleteQuestion'), inboxDeleteQuestion(inboxView.current || {}));
      setText($('deleteYes'), 'Delete');
      show($('deleteConfirm'), true);
    });
    $('deleteYes').addEventListener('click', inboxDelete);
    $('deleteNo').addEventListener('click', inboxHideDelete);
    $('replyForm').addEventListener('submit', e => { e.preventDefault(); inboxReply(); });
    $('replyText').addEventListener('keydown', e => {
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); inboxReply(); }
    });
    $('inboxFolder').addEventListener('click', () => api('POST', '/api/inbox/show', {})
      .catch(e => inboxShowError('inboxFolderError', e.message)));
    $('inboxChange').addEventListener('click', async () => {
      inboxShowError('inboxFolderError', '');
      try {
        const chosen = await apiJSON('POST', '/api/inbox/pick-folder');
        if (chosen && chosen.path) await inboxChangeFolder(chosen.path);
      } catch (e) { inboxShowError('inboxFolderError', e.message); }
    });
    $('inboxFolderForm').addEventListener('submit', e => { e.preventDefault(); inboxChangeFolder($('inboxFolderInput').value); });
    $('chatSnippet').addEventListener('toggle', () => {
      if ($('chatSnippet').open) {
        inboxView.chatStatus = null;
        setText($('chatPagesResult'), '');
      }
      drawChatSnippet();
    });
    for (const r of document.querySelectorAll('input[name="chatForm"]')) r.addEventListener('change', drawChatSnippet);
    $('chatCopy').addEventListener('click', () => copyText(chatSnippetCode(), $('chatCopy')));
    $('chatPagesButton').addEventListener('click', chatPagesChange);
  },
  draw() {
    if ($('inboxDialog').open) setText($('chatCode'), chatSnippetCode());
  },
});
// ==== end of Messages card and Inbox dialog ====

// ---- the state loop ----

function drawAll(s) {
  for (const p of panels) {
    try { p.draw(s); } catch (e) { console.error(e); }
  }
}

// after: 'publish' or 'keepAwake' when this read follows that change's request.
async function loadState(after) {
  try {
    const s = await apiJSON('GET', '/api/state');
    if (after === 'publish' || (page.publishPending !== null && s.published === page.publishPending)) page.publishPending = null;
    if (after === 'keepAwake' || (page.keepAwakePending !== null && s.keep_awake === page.keepAwakePending)) page.keepAwakePending = null;
    page.state = s;
    setTopError('');
    drawAll(s);
  } catch (e) {
    setTopError('Cannot reach the node (' + e.message + '). Is it still running? Reopen with `ambrelnode ui` if you reloaded without the key.');
  }
}

// The settings window calls this when it is shown again.
window.refresh = () => loadState();

(async function start() {
  if (!page.key && opened.code && !(await redeemCode(opened.code))) return;
  for (const p of panels) if (p.init) p.init();
  loadState();
  setInterval(() => { if (!document.hidden) loadState(); }, 3000);
})();
