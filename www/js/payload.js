// What the monitor shows of a payload: text when it is text, a decoded form for binary types
// (CoAP, CBOR), a SenML table for SenML packs, and always the hex.

import { escapeText, hex, isPrintable, utf8Text } from './format.js';
import { decodeCbor, diag } from './cbor.js';
import { decodeCoap, summary as coapSummary } from './coap.js';
import { fromCbor, fromJsonText } from './senml.js';

const HEX_PREVIEW = 24;
const TEXT_PREVIEW = 200;

// { text, kind, hex, senml, detail } where kind is 'text', 'decoded' (text is a decoded form of
// binary content), 'binary' or 'empty'; senml is a row list or null.
export function describe(label, bytes) {
  const out = { text: '', kind: 'empty', hex: hex(bytes, HEX_PREVIEW), senml: null, detail: '' };
  if (bytes.length === 0) return out;

  if (label === 'coap') {
    try {
      const m = decodeCoap(bytes);
      out.kind = 'decoded';
      out.text = coapSummary(m);
      if (m.payload.length) out.text += `  ${preview(m.payload)}`;
      out.detail = coapDetail(m);
      return out;
    } catch (e) {
      out.detail = `not a CoAP message: ${e.message}`;
    }
  } else if (label === 'senml_cbor' || label === 'sensml_cbor') {
    out.senml = fromCbor(bytes);
    if (out.senml) {
      out.kind = 'decoded';
      out.text = `SenML pack, ${out.senml.length} record${out.senml.length === 1 ? '' : 's'}`;
      out.detail = cborDetail(bytes);
      return out;
    }
  } else if (label === 'senml_json' || label === 'sensml_json') {
    const t = utf8Text(bytes);
    if (t !== null) out.senml = fromJsonText(t);
  }

  if (label === 'cbor' || label === 'senml_cbor' || label === 'sensml_cbor') {
    const d = cborDetail(bytes);
    if (!d.startsWith('not CBOR')) {
      out.kind = 'decoded';
      out.text = truncate(d, TEXT_PREVIEW);
      out.detail = d;
      return out;
    }
    out.detail = d;
  }

  if (isPrintable(bytes)) {
    const t = utf8Text(bytes);
    out.kind = 'text';
    out.text = truncate(escapeText(t), TEXT_PREVIEW);
    const json = prettyJson(t);
    if (json) out.detail = json;
    return out;
  }
  out.kind = 'binary';
  out.text = `${bytes.length} byte${bytes.length === 1 ? '' : 's'} of binary`;
  return out;
}

function preview(bytes) {
  return isPrintable(bytes) ? `"${truncate(escapeText(utf8Text(bytes)), 80)}"` : `[${hex(bytes, 16)}]`;
}

function truncate(s, n) {
  return s.length > n ? `${s.slice(0, n)}…` : s;
}

function prettyJson(t) {
  const s = t.trim();
  if (!(s.startsWith('{') || s.startsWith('['))) return '';
  try {
    return JSON.stringify(JSON.parse(s), null, 2);
  } catch {
    return '';
  }
}

function cborDetail(bytes) {
  try {
    return diag(decodeCbor(bytes));
  } catch (e) {
    return `not CBOR: ${e.message}`;
  }
}

function coapDetail(m) {
  const lines = [coapSummary(m)];
  for (const o of m.options) lines.push(`  ${o.name}: ${o.value}`);
  if (m.payload.length) {
    lines.push(`  payload (${m.payload.length} bytes): ${isPrintable(m.payload) ? utf8Text(m.payload) : hex(m.payload)}`);
  }
  return lines.join('\n');
}
