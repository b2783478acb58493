// A small CBOR (RFC 8949) reader for display: bytes to JavaScript values and to diagnostic
// notation. Bounded in nesting depth and item count, so a hostile payload cannot hang the page.

const MAX_DEPTH = 32;
const MAX_ITEMS = 10000;

export class CborError extends Error {}

export class Tagged {
  constructor(tag, value) {
    this.tag = tag;
    this.value = value;
  }
}

export class Simple {
  constructor(value) {
    this.value = value;
  }
}

// Decodes exactly one data item that fills `bytes`. Throws CborError otherwise.
export function decodeCbor(bytes) {
  const r = new Reader(bytes);
  const v = r.item(0);
  if (r.pos !== bytes.length) throw new CborError(`${bytes.length - r.pos} bytes after the item`);
  return v;
}

// Diagnostic notation of a decoded value: {"t": 21.5, 1: h'0102'}.
export function diag(v) {
  if (v === null) return 'null';
  if (v === undefined) return 'undefined';
  if (typeof v === 'boolean') return String(v);
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'number') {
    if (Number.isNaN(v)) return 'NaN';
    if (!Number.isFinite(v)) return v > 0 ? 'Infinity' : '-Infinity';
    return String(v);
  }
  if (typeof v === 'string') return JSON.stringify(v);
  if (v instanceof Uint8Array) {
    return `h'${Array.from(v, (b) => b.toString(16).padStart(2, '0')).join('')}'`;
  }
  if (Array.isArray(v)) return `[${v.map(diag).join(', ')}]`;
  if (v instanceof Map) return `{${[...v].map(([k, x]) => `${diag(k)}: ${diag(x)}`).join(', ')}}`;
  if (v instanceof Tagged) return `${v.tag}(${diag(v.value)})`;
  if (v instanceof Simple) return `simple(${v.value})`;
  return String(v);
}

class Reader {
  constructor(bytes) {
    this.b = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.pos = 0;
    this.items = 0;
  }

  need(n) {
    if (this.pos + n > this.b.length) throw new CborError('truncated');
  }

  u8() {
    this.need(1);
    return this.b[this.pos++];
  }

  // The argument of a head; returns a number, a BigInt above 2^53, or -1 for indefinite length.
  arg(info) {
    if (info < 24) return info;
    if (info === 24) return this.u8();
    if (info === 25) { this.need(2); const v = this.view.getUint16(this.pos); this.pos += 2; return v; }
    if (info === 26) { this.need(4); const v = this.view.getUint32(this.pos); this.pos += 4; return v; }
    if (info === 27) {
      this.need(8);
      const v = this.view.getBigUint64(this.pos);
      this.pos += 8;
      return v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v;
    }
    if (info === 31) return -1;
    throw new CborError(`reserved additional information ${info}`);
  }

  length(info) {
    const n = this.arg(info);
    if (typeof n === 'bigint') throw new CborError('length too large');
    return n;
  }

  item(depth) {
    if (depth > MAX_DEPTH) throw new CborError('nested too deeply');
    if (++this.items > MAX_ITEMS) throw new CborError('too many items');
    const head = this.u8();
    const major = head >> 5;
    const info = head & 31;
    switch (major) {
      case 0: {
        const v = this.arg(info);
        if (v === -1) throw new CborError('indefinite integer');
        return v;
      }
      case 1: {
        const v = this.arg(info);
        if (v === -1) throw new CborError('indefinite integer');
        return typeof v === 'bigint' ? -1n - v : -1 - v;
      }
      case 2:
      case 3: {
        const n = this.length(info);
        let bytes;
        if (n === -1) {
          const chunks = [];
          for (;;) {
            this.need(1);
            if (this.b[this.pos] === 0xff) { this.pos++; break; }
            const h = this.u8();
            if (h >> 5 !== major || (h & 31) === 31) throw new CborError('bad chunk of indefinite string');
            const m = this.length(h & 31);
            this.need(m);
            chunks.push(this.b.subarray(this.pos, this.pos + m));
            this.pos += m;
          }
          const total = chunks.reduce((s, c) => s + c.length, 0);
          bytes = new Uint8Array(total);
          let o = 0;
          for (const c of chunks) { bytes.set(c, o); o += c.length; }
        } else {
          this.need(n);
          bytes = this.b.slice(this.pos, this.pos + n);
          this.pos += n;
        }
        if (major === 2) return bytes;
        try {
          return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
        } catch {
          throw new CborError('text string is not UTF-8');
        }
      }
      case 4: {
        const n = this.length(info);
        const out = [];
        if (n === -1) {
          for (;;) {
            this.need(1);
            if (this.b[this.pos] === 0xff) { this.pos++; break; }
            out.push(this.item(depth + 1));
          }
        } else {
          // Each element takes at least one byte: a count beyond the input is truncated.
          if (n > this.b.length - this.pos) throw new CborError('truncated');
          for (let i = 0; i < n; i++) out.push(this.item(depth + 1));
        }
        return out;
      }
      case 5: {
        const n = this.length(info);
        const out = new Map();
        if (n === -1) {
          for (;;) {
            this.need(1);
            if (this.b[this.pos] === 0xff) { this.pos++; break; }
            const k = this.item(depth + 1);
            out.set(k, this.item(depth + 1));
          }
        } else {
          if (2 * n > this.b.length - this.pos) throw new CborError('truncated');
          for (let i = 0; i < n; i++) {
            const k = this.item(depth + 1);
            out.set(k, this.item(depth + 1));
          }
        }
        return out;
      }
      case 6: {
        const tag = this.arg(info);
        if (tag === -1) throw new CborError('indefinite tag');
        return new Tagged(tag, this.item(depth + 1));
      }
      default:
        return this.simple(info);
    }
  }

  simple(info) {
    switch (info) {
      case 20: return false;
      case 21: return true;
      case 22: return null;
      case 23: return undefined;
      case 24: return new Simple(this.u8());
      case 25: { this.need(2); const v = half(this.view.getUint16(this.pos)); this.pos += 2; return v; }
      case 26: { this.need(4); const v = this.view.getFloat32(this.pos); this.pos += 4; return v; }
      case 27: { this.need(8); const v = this.view.getFloat64(this.pos); this.pos += 8; return v; }
      case 31: throw new CborError('unexpected break');
      default:
        if (info < 20) return new Simple(info);
        throw new CborError(`reserved simple value ${info}`);
    }
  }
}

function half(h) {
  const s = h & 0x8000 ? -1 : 1;
  const e = (h >> 10) & 0x1f;
  const f = h & 0x3ff;
  if (e === 0) return s * 2 ** -14 * (f / 1024);
  if (e === 31) return f ? NaN : s * Infinity;
  return s * 2 ** (e - 15) * (1 + f / 1024);
}
