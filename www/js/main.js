// The bus monitor page: live messages over the gateway's multiplexed endpoint, filters, pause,
// a send box, rates per route, a per-route view and a CoAP panel.

import {
  KNOWN_LABELS, MAX_MESSAGE, buildMux, messageSize, muxCanCarry, muxPath, parseMux, routeError,
  routePath, wsBase,
} from './wire.js';
import { clock, compareRoutes, formatRate, hex, hexDump, parseHex } from './format.js';
import { describe } from './payload.js';
import { formatTime, formatValue } from './senml.js';
import { parseRouteFilter, routeMatches } from './filter.js';
import { RateMeter } from './rates.js';
import { LiveSocket } from './socket.js';
import { answerText, coapUrl, defaultGateway } from './coaphttp.js';

const params = new URLSearchParams(location.search);
const GATEWAY = params.get('gw') || 'monitor';
const WS_BASE = wsBase(location, params.get('ws'));
const KEEP = 2000; // messages kept for re-filtering
const MAX_ROWS = 300; // rows in the table
const SENML_ROWS = 8;

const $ = (id) => document.getElementById(id);
const enc = new TextEncoder();

const state = {
  messages: [],
  nextId: 1,
  pending: [],
  paused: false,
  missed: 0,
  filter: parseRouteFilter(''),
  hiddenTypes: new Set(),
  typeCounts: new Map(),
  rates: new RateMeter(5),
  received: 0,
};

// ---- the live connection ----

const live = new LiveSocket(WS_BASE + muxPath(GATEWAY), {
  onMessage: (data) => {
    const bytes = typeof data === 'string' ? enc.encode(data) : new Uint8Array(data);
    const m = parseMux(bytes);
    const now = Date.now();
    if (m) addMessage({ dir: 'in', time: now, route: m.route, label: m.label, bytes: m.payload });
    else addMessage({ dir: 'in', time: now, route: '?', label: '?', bytes, malformed: true });
  },
  onState: (s, detail) => {
    const el = $('conn');
    el.className = `conn ${s}`;
    el.textContent = s === 'open' ? 'live' : s === 'connecting' ? 'connecting…' : 'disconnected';
    el.title = detail;
    // Messages sent while the connection was down are not replayed: mark the gap.
    if (s === 'closed' && state.wasOpen) {
      state.wasOpen = false;
      addMessage({ dir: 'note', time: Date.now(), route: '', label: '', bytes: new Uint8Array(0), note: `connection lost: ${detail}` });
    } else if (s === 'open') {
      if (state.wasOpen === false) addMessage({ dir: 'note', time: Date.now(), route: '', label: '', bytes: new Uint8Array(0), note: 'connected again; messages of the gap are missing' });
      state.wasOpen = true;
    }
  },
});

function addMessage(m) {
  m.id = state.nextId++;
  state.messages.push(m);
  if (state.messages.length > KEEP) state.messages.splice(0, state.messages.length - KEEP);
  if (m.dir === 'in') {
    state.received++;
    state.rates.add(m.route, m.label, m.time);
  }
  if (m.dir !== 'note') countType(m.label);
  if (!visible(m)) return;
  if (state.paused) {
    state.missed++;
    updateShown();
    return;
  }
  state.pending.push(m);
  if (state.pending.length === 1) requestAnimationFrame(flush);
}

function visible(m) {
  if (m.dir === 'note') return true;
  return !state.hiddenTypes.has(m.label) && routeMatches(state.filter, m.route);
}

// ---- the message table ----

const tbody = $('messages').tBodies[0];

function flush() {
  const batch = state.pending.splice(0).slice(-MAX_ROWS);
  const frag = document.createDocumentFragment();
  for (let i = batch.length - 1; i >= 0; i--) frag.append(messageRow(batch[i]));
  tbody.prepend(frag);
  trimRows();
  updateShown();
}

function trimRows() {
  const rows = tbody.querySelectorAll('tr.msg, tr.note');
  for (let i = rows.length - 1; i >= MAX_ROWS; i--) {
    const r = rows[i];
    if (r.nextElementSibling?.classList.contains('detail')) r.nextElementSibling.remove();
    r.remove();
  }
  $('empty').hidden = tbody.rows.length > 0;
}

function rerender() {
  state.pending.length = 0;
  tbody.replaceChildren();
  const shown = [];
  for (let i = state.messages.length - 1; i >= 0 && shown.length < MAX_ROWS; i--) {
    if (visible(state.messages[i])) shown.push(state.messages[i]);
  }
  const frag = document.createDocumentFragment();
  for (const m of shown) frag.append(messageRow(m));
  tbody.append(frag);
  state.missed = 0;
  trimRows();
  updateShown();
}

function noteRow(m) {
  const tr = document.createElement('tr');
  tr.className = 'note';
  const td = cell('', `${clock(m.time)}  ${m.note}`);
  td.colSpan = 5;
  tr.append(td);
  return tr;
}

function messageRow(m) {
  if (m.dir === 'note') return noteRow(m);
  const d = m.desc ?? (m.desc = describe(m.label, m.bytes));
  const tr = document.createElement('tr');
  tr.className = `msg ${m.dir}${m.malformed ? ' malformed' : ''}`;
  tr.dataset.id = m.id;
  tr.dataset.route = m.route;
  tr.dataset.label = m.label;
  tr.append(
    cell('c-time', clock(m.time)),
    cell('c-route', m.dir === 'out' ? `→ ${m.route}` : m.route),
    cell('c-type', m.label || '(none)'),
    payloadCell(m, d),
    cell('c-hex mono', d.hex),
  );
  tr.addEventListener('click', () => toggleDetail(tr, m));
  return tr;
}

function cell(cls, text) {
  const td = document.createElement('td');
  td.className = cls;
  td.textContent = text;
  return td;
}

function payloadCell(m, d) {
  const td = document.createElement('td');
  td.className = `c-payload ${d.kind}`;
  if (m.malformed) {
    td.textContent = `not a multiplexed message: ${d.text}`;
    return td;
  }
  if (d.senml) {
    td.append(senmlTable(d.senml));
    return td;
  }
  const span = document.createElement('span');
  span.className = 'mono';
  span.textContent = d.kind === 'empty' ? '(empty)' : d.text;
  td.append(span);
  return td;
}

function senmlTable(rows) {
  const t = document.createElement('table');
  t.className = 'senml';
  const head = t.createTHead().insertRow();
  for (const h of ['name', 'value', 'unit', 'time']) {
    const th = document.createElement('th');
    th.textContent = h;
    head.append(th);
  }
  const body = t.createTBody();
  for (const r of rows.slice(0, SENML_ROWS)) {
    const tr = body.insertRow();
    tr.insertCell().textContent = r.name;
    const v = tr.insertCell();
    v.textContent = formatValue(r.value);
    v.className = 'num';
    tr.insertCell().textContent = r.unit;
    tr.insertCell().textContent = formatTime(r.time);
  }
  if (rows.length > SENML_ROWS) {
    const tr = body.insertRow();
    const c = tr.insertCell();
    c.colSpan = 4;
    c.className = 'muted';
    c.textContent = `+${rows.length - SENML_ROWS} more`;
  }
  return t;
}

function toggleDetail(tr, m) {
  const next = tr.nextElementSibling;
  if (next?.classList.contains('detail')) {
    next.remove();
    return;
  }
  const d = m.desc;
  const row = document.createElement('tr');
  row.className = 'detail';
  const td = document.createElement('td');
  td.colSpan = 5;
  const pre = document.createElement('pre');
  let text = `${m.dir === 'out' ? 'sent' : 'received'} ${new Date(m.time).toISOString()}, route ${m.route}, type ${m.label || '(none)'}, ${m.bytes.length} bytes\n`;
  if (d.detail) text += `\n${d.detail}\n`;
  if (m.bytes.length) text += `\n${hexDump(m.bytes)}`;
  pre.textContent = text;
  td.append(pre);
  row.append(td);
  tr.after(row);
}

function updateShown() {
  const rows = tbody.querySelectorAll('tr.msg').length;
  $('shown').textContent = state.paused && state.missed ? `paused, ${state.missed} new` : `${rows} shown`;
}

// ---- filters, pause, clear ----

$('route-filter').addEventListener('input', (e) => {
  state.filter = parseRouteFilter(e.target.value);
  rerender();
});

function countType(label) {
  const n = (state.typeCounts.get(label) ?? 0) + 1;
  state.typeCounts.set(label, n);
  if (n === 1) renderChips();
}

function renderChips() {
  const box = $('type-chips');
  box.replaceChildren();
  for (const label of [...state.typeCounts.keys()].sort()) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'chip';
    b.dataset.label = label;
    b.textContent = label || '(none)';
    b.setAttribute('aria-pressed', String(!state.hiddenTypes.has(label)));
    b.title = 'Show or hide this type';
    b.addEventListener('click', () => {
      if (state.hiddenTypes.has(label)) state.hiddenTypes.delete(label);
      else state.hiddenTypes.add(label);
      b.setAttribute('aria-pressed', String(!state.hiddenTypes.has(label)));
      rerender();
    });
    box.append(b);
  }
}

$('pause').addEventListener('click', () => {
  state.paused = !state.paused;
  $('pause').textContent = state.paused ? 'Resume' : 'Pause';
  $('pause').classList.toggle('active', state.paused);
  if (!state.paused) rerender();
  else updateShown();
});

$('clear').addEventListener('click', () => {
  state.messages.length = 0;
  state.rates.clear();
  state.typeCounts.clear();
  state.hiddenTypes.clear();
  state.received = 0;
  renderChips();
  rerender();
  renderRates();
});

// ---- send box ----

function payloadFrom(text, mode) {
  return mode === 'hex' ? parseHex(text) : text;
}

$('send-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const route = $('send-route').value.trim();
  const label = $('send-type').value.trim();
  const mode = new FormData(e.target).get('send-mode');
  const status = $('send-status');
  const fail = (msg) => {
    status.textContent = msg;
    status.className = 'status error';
  };
  const err = routeError(route);
  if (err) return fail(err);
  if (!label) return fail('type is empty');
  let payload;
  try {
    payload = payloadFrom($('send-payload').value, mode);
  } catch (x) {
    return fail(x.message);
  }
  const bytes = typeof payload === 'string' ? enc.encode(payload) : payload;
  const done = () => {
    addMessage({ dir: 'out', time: Date.now(), route, label, bytes });
    status.textContent = `sent ${bytes.length} byte${bytes.length === 1 ? '' : 's'} to ${route} as ${label}`;
    status.className = 'status ok';
  };
  if (muxCanCarry(label)) {
    const msg = buildMux(route, label, payload);
    if (messageSize(msg) > MAX_MESSAGE) return fail(`message is ${messageSize(msg)} bytes, the gateway takes at most ${MAX_MESSAGE}`);
    if (!live.send(msg)) return fail('not connected to the gateway');
    return done();
  }
  // The multiplexed form would cut this label at its underscore: use the per-route endpoint.
  if (route === '127') return fail(`route 127 is the gateway's multiplexed channel; ${label} cannot be sent there`);
  if (bytes.length > MAX_MESSAGE) return fail(`payload is ${bytes.length} bytes, the gateway takes at most ${MAX_MESSAGE}`);
  sendOnce(routePath(GATEWAY, label, route), payload).then(done, (x) => fail(x.message));
});

function sendOnce(path, payload) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(WS_BASE + path);
    ws.binaryType = 'arraybuffer';
    const t = setTimeout(() => {
      ws.close();
      reject(new Error('the gateway did not answer'));
    }, 5000);
    ws.onopen = () => {
      ws.send(payload);
      clearTimeout(t);
      // Closing at once could drop the message still in the socket's buffer.
      setTimeout(() => ws.close(1000), 500);
      resolve();
    };
    ws.onerror = () => {
      clearTimeout(t);
      reject(new Error('could not reach the gateway'));
    };
  });
}

// ---- rates ----

function renderRates() {
  const now = Date.now();
  const rows = state.rates.snapshot(now).sort((a, b) => compareRoutes(a.route, b.route));
  const body = $('rates').tBodies[0];
  body.replaceChildren();
  for (const r of rows) {
    const tr = body.insertRow();
    tr.dataset.route = r.route;
    tr.title = `last message ${clock(r.last)}`;
    tr.insertCell().textContent = r.route;
    tr.insertCell().textContent = r.labels.join(', ');
    const rate = tr.insertCell();
    rate.className = 'num';
    rate.textContent = formatRate(r.rate);
    const total = tr.insertCell();
    total.className = 'num';
    total.textContent = String(r.total);
    tr.addEventListener('click', () => openRouteView(r.route, r.labels[0] ?? 'text'));
  }
  $('rate-total').textContent = rows.length ? `· ${formatRate(state.rates.totalRate(now))}` : '';
  $('totals').textContent = `${state.received} received`;
}
setInterval(renderRates, 1000);

// ---- tabs and the per-route view ----

function showTab(name) {
  for (const b of document.querySelectorAll('.tabs button')) b.setAttribute('aria-selected', String(b.dataset.tab === name));
  $('tab-all').hidden = name !== 'all';
  $('tab-route').hidden = name !== 'route';
}
for (const b of document.querySelectorAll('.tabs button')) b.addEventListener('click', () => showTab(b.dataset.tab));

let routeView = null;

function openRouteView(route, label) {
  $('rv-route').value = route;
  $('rv-type').value = label;
  showTab('route');
  startRouteView();
}

function startRouteView() {
  const route = $('rv-route').value.trim();
  const label = $('rv-type').value.trim();
  const status = $('rv-status');
  const err = routeError(route) || (label ? '' : 'type is empty') ||
    (route === '127' ? "route 127 is the gateway's multiplexed channel: see All messages" : '');
  if (err) {
    status.textContent = err;
    status.className = 'error';
    return;
  }
  stopRouteView();
  $('rv-messages').tBodies[0].replaceChildren();
  const view = { route, label };
  view.socket = new LiveSocket(WS_BASE + routePath(GATEWAY, label, route), {
    onMessage: (data) => {
      const bytes = typeof data === 'string' ? enc.encode(data) : new Uint8Array(data);
      routeViewRow(label, bytes, 'in');
    },
    onState: (s, detail) => {
      status.className = s === 'open' ? 'ok' : 'muted';
      status.textContent = s === 'open' ? `live: ${label} on ${route}` : `${s}: ${detail}`;
      $('rv-send-btn').disabled = s !== 'open';
    },
  });
  routeView = view;
  $('rv-close').disabled = false;
}

function stopRouteView() {
  if (!routeView) return;
  routeView.socket.close();
  routeView = null;
  $('rv-close').disabled = true;
  $('rv-send-btn').disabled = true;
  $('rv-status').textContent = 'closed';
  $('rv-status').className = 'muted';
}

function routeViewRow(label, bytes, dir) {
  const d = describe(label, bytes);
  const body = $('rv-messages').tBodies[0];
  const tr = document.createElement('tr');
  tr.className = `msg ${dir}`;
  tr.append(cell('c-time', clock(Date.now())));
  const p = payloadCell({ malformed: false }, d);
  if (dir === 'out') p.prepend('→ ');
  tr.append(p, cell('c-hex mono', hex(bytes, 24)));
  body.prepend(tr);
  while (body.rows.length > MAX_ROWS) body.lastElementChild.remove();
}

$('rv-form').addEventListener('submit', (e) => {
  e.preventDefault();
  startRouteView();
});
$('rv-close').addEventListener('click', stopRouteView);

$('rv-send').addEventListener('submit', (e) => {
  e.preventDefault();
  const status = $('rv-send-status');
  if (!routeView) return;
  let payload;
  try {
    payload = payloadFrom($('rv-payload').value, new FormData(e.target).get('rv-mode'));
  } catch (x) {
    status.textContent = x.message;
    status.className = 'error';
    return;
  }
  const bytes = typeof payload === 'string' ? enc.encode(payload) : payload;
  if (bytes.length > MAX_MESSAGE) {
    status.textContent = `payload is ${bytes.length} bytes, the gateway takes at most ${MAX_MESSAGE}`;
    status.className = 'error';
    return;
  }
  if (!routeView.socket.send(payload)) {
    status.textContent = 'not connected';
    status.className = 'error';
    return;
  }
  routeViewRow(routeView.label, bytes, 'out');
  status.textContent = `sent ${bytes.length} bytes`;
  status.className = 'ok';
});

// ---- CoAP panel ----

$('coap-host').value = defaultGateway(location, params.get('coap'));

async function coapRequest(method, path, body) {
  const host = $('coap-host').value.trim();
  const route = $('coap-route').value.trim();
  const url = coapUrl(host, route, path);
  $('coap-result').hidden = false;
  $('coap-status').textContent = `${method} ${url} …`;
  $('coap-status').className = 'muted';
  $('coap-meta').textContent = '';
  $('coap-body-out').textContent = '';
  const started = performance.now();
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 10000);
  try {
    const init = { method, signal: ctl.signal };
    if (method === 'PUT' || method === 'POST') {
      init.body = body;
      init.headers = { 'Content-Type': 'text/plain' };
    }
    const res = await fetch(url, init);
    const text = await res.text();
    const ms = Math.round(performance.now() - started);
    const ct = res.headers.get('content-type') ?? '';
    $('coap-status').textContent = `${res.status} ${res.statusText || ''}`.trim();
    $('coap-status').className = res.ok ? 'ok' : 'error';
    $('coap-meta').textContent = `${method} /${route}/${path} · ${ms} ms · ${ct || 'no content type'}`;
    $('coap-body-out').textContent = answerText(ct, text);
  } catch (x) {
    $('coap-status').textContent = x.name === 'AbortError' ? 'no answer within 10 s' : `cannot reach http://${host}/ (is the CoAP gateway running there?)`;
    $('coap-status').className = 'error';
  } finally {
    clearTimeout(timer);
  }
}

$('coap-form').addEventListener('submit', (e) => {
  e.preventDefault();
  coapRequest($('coap-method').value, $('coap-path').value.trim(), $('coap-body').value);
});

for (const b of document.querySelectorAll('[data-coap]')) {
  b.addEventListener('click', () => {
    const [method, path, ...rest] = b.dataset.coap.split(' ');
    $('coap-method').value = method;
    $('coap-path').value = path;
    $('coap-body').value = rest.join(' ');
    coapRequest(method, path, rest.join(' '));
  });
}

// ---- start ----

$('labels').replaceChildren(...KNOWN_LABELS.map((l) => Object.assign(document.createElement('option'), { value: l })));
updateShown();
renderRates();
