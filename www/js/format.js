// Byte and time formatting for the monitor: hex, printable text, hex input, clock times.

const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).toUpperCase().padStart(2, '0'));
const utf8 = new TextDecoder('utf-8', { fatal: true });

// "68 69 ..." for at most `limit` bytes; an ellipsis marks the cut.
export function hex(bytes, limit = Infinity) {
  const n = Math.min(bytes.length, limit);
  let s = '';
  for (let i = 0; i < n; i++) s += (i ? ' ' : '') + HEX[bytes[i]];
  return n < bytes.length ? `${s} …` : s;
}

// Classic dump: offset, 16 bytes in hex, the same bytes as ASCII.
export function hexDump(bytes) {
  const lines = [];
  for (let off = 0; off < bytes.length; off += 16) {
    const row = bytes.subarray(off, off + 16);
    let h = '';
    let a = '';
    for (let i = 0; i < 16; i++) {
      h += i < row.length ? HEX[row[i]] + ' ' : '   ';
      if (i === 7) h += ' ';
      if (i < row.length) a += row[i] >= 0x20 && row[i] < 0x7f ? String.fromCharCode(row[i]) : '.';
    }
    lines.push(`${off.toString(16).padStart(4, '0')}  ${h} ${a}`);
  }
  return lines.join('\n');
}

// The bytes as UTF-8 text, or null when they are not valid UTF-8.
export function utf8Text(bytes) {
  try {
    return utf8.decode(bytes);
  } catch {
    return null;
  }
}

// Whether bytes read as text a person can use: valid UTF-8 without control characters other than
// tab, line feed and carriage return.
export function isPrintable(bytes) {
  const t = utf8Text(bytes);
  return t !== null && !/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(t);
}

// Text with control characters written as escapes, so one payload stays on one line.
export function escapeText(text) {
  return text.replace(/[\u0000-\u001f\u007f\\]/g, (c) => {
    switch (c) {
      case '\n': return '\\n';
      case '\r': return '\\r';
      case '\t': return '\\t';
      case '\\': return '\\\\';
      default: return `\\x${HEX[c.charCodeAt(0)]}`;
    }
  });
}

// Hex input to bytes: pairs of hex digits, optionally separated by blanks, commas, colons or
// written with 0x. Throws an Error with a readable text when the input is not hex.
export function parseHex(input) {
  const cleaned = input.replace(/0x/gi, ' ').replace(/[\s,:;-]+/g, ' ').trim();
  if (cleaned === '') return new Uint8Array(0);
  const groups = cleaned.split(' ');
  const out = [];
  for (const g of groups) {
    if (!/^[0-9a-fA-F]+$/.test(g)) throw new Error(`"${g}" is not hexadecimal`);
    if (g.length % 2 !== 0) {
      if (g.length === 1) {
        out.push(parseInt(g, 16));
        continue;
      }
      throw new Error(`"${g}" has an odd number of digits`);
    }
    for (let i = 0; i < g.length; i += 2) out.push(parseInt(g.slice(i, i + 2), 16));
  }
  return Uint8Array.from(out);
}

// "HH:MM:SS.mmm" in local time.
export function clock(ms) {
  const d = new Date(ms);
  const p = (n, w = 2) => String(n).padStart(w, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}`;
}

// Compares route texts channel by channel as numbers: 1.2 < 1.10 < 2.
export function compareRoutes(a, b) {
  const pa = a.split('.');
  const pb = b.split('.');
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    if (i >= pa.length) return -1;
    if (i >= pb.length) return 1;
    const na = Number(pa[i]);
    const nb = Number(pb[i]);
    if (Number.isNaN(na) || Number.isNaN(nb)) {
      if (pa[i] !== pb[i]) return pa[i] < pb[i] ? -1 : 1;
    } else if (na !== nb) {
      return na - nb;
    }
  }
  return 0;
}

export function formatRate(perSecond) {
  if (perSecond >= 1000) return `${(perSecond / 1000).toFixed(1)}k/s`;
  if (perSecond >= 10 || perSecond === 0) return `${Math.round(perSecond)}/s`;
  return `${perSecond.toFixed(1)}/s`;
}
