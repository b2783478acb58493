'use strict';
// The bus framing for the peers: CRC-16/MODBUS, COBS, route bytes and type labels, and a
// splitter that turns a TCP byte stream into records.

const crcTable = new Uint16Array(256);
for (let i = 0; i < 256; i++) {
  let c = i;
  for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xa001 : c >>> 1;
  crcTable[i] = c;
}

function crc16(b, start, end) {
  let crc = 0xffff;
  for (let i = start; i < end; i++) crc = (crc >>> 8) ^ crcTable[(crc ^ b[i]) & 0xff];
  return crc;
}

const labels = {
  1: 'raw', 2: 'text', 5: 'envelope', 17: 'bline', 18: 'bline2', 21: 'hci', 22: 'CWB', 33: 'coap',
  60: 'cbor', 65: 'can', 110: 'senml_json', 111: 'sensml_json', 112: 'senml_cbor',
  113: 'sensml_cbor', 114: 'senml_exi', 115: 'sensml_exi', 117: 'influx', 127: 'error',
  255: 'unknown',
};
const codes = {};
for (const [code, label] of Object.entries(labels)) codes[label] = Number(code);

// COBS-decodes frame bytes [start, end) (without the closing zero); null when not valid.
function cobsDecode(b, start, end) {
  const out = Buffer.allocUnsafe(end - start);
  let o = 0;
  let i = start;
  while (i < end) {
    const code = b[i];
    if (code === 0 || i + code > end) return null;
    for (let k = i + 1; k < i + code; k++) out[o++] = b[k];
    i += code;
    if (code < 255 && i < end) out[o++] = 0;
  }
  return o ? out.subarray(0, o) : null;
}

function cobsEncode(p) {
  const out = Buffer.allocUnsafe(p.length + Math.ceil(p.length / 254) + 2);
  let o = 1;
  let cp = 0;
  let code = 1;
  for (let i = 0; i < p.length; i++) {
    if (p[i] === 0) {
      out[cp] = code;
      cp = o++;
      code = 1;
    } else {
      out[o++] = p[i];
      if (++code === 0xff && i + 1 < p.length) {
        out[cp] = code;
        cp = o++;
        code = 1;
      }
    }
  }
  out[cp] = code;
  out[o++] = 0;
  return out.subarray(0, o);
}

// Packet to record {ch, typ, payload}; null when too short or the CRC does not match.
function decodePacket(p) {
  let i = 0;
  let ch = '';
  while (i < p.length && p[i] & 0x80) ch += (p[i++] - 128) + '.';
  if (i + 4 > p.length) return null;
  ch += p[i++];
  const typ = labels[p[i++]] || '';
  const crc = crc16(p, 0, p.length - 2);
  if (p[p.length - 2] !== (crc & 0xff) || p[p.length - 1] !== crc >>> 8) return null;
  return { ch, typ, payload: p.subarray(i, p.length - 2) };
}

function frame(ch, typ, payload) {
  const parts = ch === '' ? [0] : ch.split('.').map((s) => Number(s) || 0);
  const p = Buffer.allocUnsafe(parts.length + 3 + payload.length);
  parts.forEach((n, k) => { p[k] = (k + 1 < parts.length ? n + 128 : n) & 0xff; });
  p[parts.length] = codes[typ] ?? 127;
  payload.copy(p, parts.length + 1);
  const crc = crc16(p, 0, p.length - 2);
  p[p.length - 2] = crc & 0xff;
  p[p.length - 1] = crc >>> 8;
  return cobsEncode(p);
}

// Feeds TCP chunks, calls onRecord for every valid frame; the unfinished tail is kept.
class Splitter {
  constructor(onRecord) {
    this.rest = null;
    this.onRecord = onRecord;
  }
  feed(chunk) {
    const b = this.rest ? Buffer.concat([this.rest, chunk]) : chunk;
    let start = 0;
    for (let z = b.indexOf(0, start); z >= 0; z = b.indexOf(0, start)) {
      const p = cobsDecode(b, start, z);
      const td = p && decodePacket(p);
      if (td) this.onRecord(td);
      start = z + 1;
    }
    this.rest = start < b.length ? b.subarray(start) : null;
  }
}

module.exports = { crc16, cobsDecode, cobsEncode, decodePacket, frame, Splitter, labels };
