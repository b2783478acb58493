// The gateway's WebSocket message forms: the multiplexed "route_label_payload" message in both
// directions, the type labels of the bus and which of them travel as binary messages.

const enc = new TextEncoder();
const UNDERSCORE = 0x5f;

// Type labels of the bus, by code.
export const LABELS = Object.freeze({
  1: 'raw', 2: 'text', 5: 'envelope', 17: 'bline', 21: 'hci', 33: 'coap', 60: 'cbor', 65: 'can',
  110: 'senml_json', 111: 'sensml_json', 112: 'senml_cbor', 113: 'sensml_cbor',
  114: 'senml_exi', 115: 'sensml_exi', 117: 'influx', 127: 'error',
});

export const KNOWN_LABELS = Object.freeze(Object.values(LABELS));

// Labels the gateway sends as binary WebSocket messages.
export const BINARY_LABELS = new Set(['coap', 'raw', 'bline', 'cbor', 'hci', 'senml_cbor']);

// Labels whose payload is binary even though the gateway sends them as text messages.
const BINARY_CONTENT = new Set([...BINARY_LABELS, 'sensml_cbor', 'senml_exi', 'sensml_exi', 'can']);

export function isBinaryLabel(label) {
  return BINARY_CONTENT.has(label);
}

// Labels with an underscore: the gateway cuts a received label at its first underscore, so these
// can only be sent through the per-route endpoint.
const UNDERSCORE_LABELS = KNOWN_LABELS.filter((l) => l.includes('_'));

// Largest message the gateway accepts from a browser.
export const MAX_MESSAGE = 1024;

// Splits a multiplexed message (string or bytes) into { route, label, payload: Uint8Array }.
// Returns null when it holds fewer than two underscores. A known label that contains an
// underscore is recognised whole, since labels of the gateway's own table are what it sends.
export function parseMux(message) {
  const bytes = typeof message === 'string' ? enc.encode(message)
    : message instanceof Uint8Array ? message : new Uint8Array(message);
  const first = bytes.indexOf(UNDERSCORE);
  if (first < 0) return null;
  const route = ascii(bytes.subarray(0, first));
  const rest = bytes.subarray(first + 1);
  for (const label of UNDERSCORE_LABELS) {
    if (rest.length > label.length && rest[label.length] === UNDERSCORE &&
        ascii(rest.subarray(0, label.length)) === label) {
      return { route, label, payload: rest.slice(label.length + 1) };
    }
  }
  const second = rest.indexOf(UNDERSCORE);
  if (second < 0) return null;
  return { route, label: ascii(rest.subarray(0, second)), payload: rest.slice(second + 1) };
}

// Builds the multiplexed message for the gateway: a string when the payload is a string, else
// bytes (sent as a binary message).
export function buildMux(route, label, payload) {
  const prefix = `${route}_${label}_`;
  if (typeof payload === 'string') return prefix + payload;
  const p = enc.encode(prefix);
  const out = new Uint8Array(p.length + payload.length);
  out.set(p, 0);
  out.set(payload, p.length);
  return out;
}

export function messageSize(message) {
  return typeof message === 'string' ? enc.encode(message).length : message.length;
}

// Whether a label can be sent in the multiplexed form and arrive intact.
export function muxCanCarry(label) {
  return !label.includes('_');
}

// Checks a route text: decimal channel numbers 0..127 joined by dots. Returns an error text or ''.
export function routeError(route) {
  if (route === '') return 'route is empty';
  const parts = route.split('.');
  for (const p of parts) {
    if (!/^\d{1,3}$/.test(p)) return `"${route}" is not a route (numbers joined by dots)`;
    if (Number(p) > 127) return `channel ${p} is above 127`;
  }
  return '';
}

// The WebSocket URLs of the gateway serving this page.
export function wsBase(loc, override) {
  if (override) return `${loc.protocol === 'https:' ? 'wss' : 'ws'}://${override}`;
  return `${loc.protocol === 'https:' ? 'wss' : 'ws'}://${loc.host}`;
}

export function muxPath(gateway) {
  return `/ws/${encodeURIComponent(gateway)}/tmux`;
}

export function routePath(gateway, label, route) {
  return `/ws/${encodeURIComponent(gateway)}/${encodeURIComponent(label)}/${encodeURIComponent(route)}`;
}

function ascii(bytes) {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return s;
}
