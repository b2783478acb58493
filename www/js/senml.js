// SenML (RFC 8428) packs, JSON or CBOR, resolved into rows for a small table: base name, time
// and unit applied to each record.

import { decodeCbor } from './cbor.js';

// CBOR labels of the SenML fields.
const CBOR_KEYS = new Map([
  [-1, 'bver'], [-2, 'bn'], [-3, 'bt'], [-4, 'bu'], [-5, 'bv'], [-6, 'bs'],
  [0, 'n'], [1, 'u'], [2, 'v'], [3, 'vs'], [4, 'vb'], [5, 's'], [6, 't'], [7, 'ut'], [8, 'vd'],
]);

// Times below 2^28 are relative to now.
const RELATIVE_LIMIT = 2 ** 28;

// Rows { name, value, unit, time } of a pack, or null when `records` is not a SenML pack.
export function resolve(records, nowSeconds = Date.now() / 1000) {
  if (!Array.isArray(records) || records.length === 0) return null;
  if (!records.every((r) => r && typeof r === 'object' && !Array.isArray(r))) return null;
  const known = new Set(['bver', 'bn', 'bt', 'bu', 'bv', 'bs', 'n', 'u', 'v', 'vs', 'vb', 's', 't', 'ut', 'vd']);
  if (!records.some((r) => Object.keys(r).some((k) => known.has(k)))) return null;
  let bn = '';
  let bt = 0;
  let bu;
  let bv = 0;
  const rows = [];
  for (const r of records) {
    if (typeof r.bn === 'string') bn = r.bn;
    if (typeof r.bt === 'number') bt = r.bt;
    if (typeof r.bu === 'string') bu = r.bu;
    if (typeof r.bv === 'number') bv = r.bv;
    const hasValue = ['v', 'vs', 'vb', 'vd', 's'].some((k) => k in r);
    if (!hasValue && !('n' in r)) continue;
    let value;
    if (typeof r.v === 'number') value = r.v + bv;
    else if ('vs' in r) value = String(r.vs);
    else if ('vb' in r) value = Boolean(r.vb);
    else if ('vd' in r) value = r.vd;
    else if (typeof r.s === 'number') value = `Σ ${r.s}`;
    else value = '';
    let time = bt + (typeof r.t === 'number' ? r.t : 0);
    if (time < RELATIVE_LIMIT) time += nowSeconds;
    rows.push({ name: bn + (typeof r.n === 'string' ? r.n : ''), value, unit: r.u ?? bu ?? '', time });
  }
  return rows.length ? rows : null;
}

export function fromJsonText(text) {
  try {
    return resolve(JSON.parse(text));
  } catch {
    return null;
  }
}

export function fromCbor(bytes) {
  let v;
  try {
    v = decodeCbor(bytes);
  } catch {
    return null;
  }
  if (!Array.isArray(v)) return null;
  const records = v.map((m) => {
    if (!(m instanceof Map)) return null;
    const o = {};
    for (const [k, x] of m) {
      const name = CBOR_KEYS.get(k) ?? (typeof k === 'string' ? k : null);
      if (name) o[name] = x instanceof Uint8Array ? Array.from(x, (b) => b.toString(16).padStart(2, '0')).join('') : x;
    }
    return o;
  });
  return records.includes(null) ? null : resolve(records);
}

export function formatValue(v) {
  if (typeof v === 'number') return Number.isInteger(v) ? String(v) : String(Number(v.toPrecision(6)));
  return String(v);
}

// Local clock time for times within a day of now, else the full UTC date and time.
export function formatTime(seconds, nowMs = Date.now()) {
  const d = new Date(seconds * 1000);
  if (Number.isNaN(d.getTime())) return String(seconds);
  if (Math.abs(d.getTime() - nowMs) < 86400000) {
    const p = (n) => String(n).padStart(2, '0');
    return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
  }
  return d.toISOString().replace('T', ' ').replace(/\.\d+Z$/, 'Z');
}
