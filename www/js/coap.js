// CoAP (RFC 7252) message reader for display: header, options by name, payload.

export const TYPES = ['CON', 'NON', 'ACK', 'RST'];

const CODE_NAMES = new Map([
  [1, 'GET'], [2, 'POST'], [3, 'PUT'], [4, 'DELETE'],
  [65, 'Created'], [66, 'Deleted'], [67, 'Valid'], [68, 'Changed'], [69, 'Content'],
  [128, 'Bad Request'], [129, 'Unauthorized'], [130, 'Bad Option'], [131, 'Forbidden'],
  [132, 'Not Found'], [133, 'Method Not Allowed'], [134, 'Not Acceptable'],
  [140, 'Precondition Failed'], [141, 'Request Entity Too Large'], [143, 'Unsupported Content-Format'],
  [160, 'Internal Server Error'], [161, 'Not Implemented'], [162, 'Bad Gateway'],
  [163, 'Service Unavailable'], [164, 'Gateway Timeout'], [165, 'Proxying Not Supported'],
]);

const OPTIONS = new Map([
  [1, ['If-Match', 'opaque']], [3, ['Uri-Host', 'string']], [4, ['ETag', 'opaque']],
  [5, ['If-None-Match', 'empty']], [6, ['Observe', 'uint']], [7, ['Uri-Port', 'uint']],
  [8, ['Location-Path', 'string']], [11, ['Uri-Path', 'string']], [12, ['Content-Format', 'uint']],
  [14, ['Max-Age', 'uint']], [15, ['Uri-Query', 'string']], [17, ['Accept', 'uint']],
  [20, ['Location-Query', 'string']], [23, ['Block2', 'uint']], [27, ['Block1', 'uint']],
  [28, ['Size2', 'uint']], [35, ['Proxy-Uri', 'string']], [39, ['Proxy-Scheme', 'string']],
  [60, ['Size1', 'uint']],
]);

export const CONTENT_FORMATS = new Map([
  [0, 'text/plain'], [40, 'application/link-format'], [41, 'application/xml'],
  [42, 'application/octet-stream'], [47, 'application/exi'], [50, 'application/json'],
  [60, 'application/cbor'], [110, 'application/senml+json'], [112, 'application/senml+cbor'],
]);

export function codeText(code) {
  const dotted = `${code >> 5}.${String(code & 31).padStart(2, '0')}`;
  if (code === 0) return '0.00 Empty';
  const name = CODE_NAMES.get(code);
  return name ? `${dotted} ${name}` : dotted;
}

// { type, code, mid, token, options: [{number, name, value}], payload } or throws an Error.
export function decodeCoap(bytes) {
  if (bytes.length < 4) throw new Error('shorter than a CoAP header');
  const ver = bytes[0] >> 6;
  if (ver !== 1) throw new Error(`version ${ver}`);
  const type = (bytes[0] >> 4) & 3;
  const tkl = bytes[0] & 15;
  if (tkl > 8) throw new Error(`token length ${tkl}`);
  const code = bytes[1];
  const mid = (bytes[2] << 8) | bytes[3];
  let pos = 4;
  if (pos + tkl > bytes.length) throw new Error('token truncated');
  const token = bytes.slice(pos, pos + tkl);
  pos += tkl;
  const options = [];
  let number = 0;
  let payload = new Uint8Array(0);
  while (pos < bytes.length) {
    const b = bytes[pos++];
    if (b === 0xff) {
      if (pos === bytes.length) throw new Error('payload marker without payload');
      payload = bytes.slice(pos);
      break;
    }
    const ext = (nibble) => {
      if (nibble < 13) return nibble;
      if (nibble === 13) {
        if (pos + 1 > bytes.length) throw new Error('option truncated');
        return bytes[pos++] + 13;
      }
      if (nibble === 14) {
        if (pos + 2 > bytes.length) throw new Error('option truncated');
        const v = ((bytes[pos] << 8) | bytes[pos + 1]) + 269;
        pos += 2;
        return v;
      }
      throw new Error('reserved option nibble');
    };
    const delta = ext(b >> 4);
    const len = ext(b & 15);
    number += delta;
    if (pos + len > bytes.length) throw new Error('option value truncated');
    const raw = bytes.slice(pos, pos + len);
    pos += len;
    const [name, kind] = OPTIONS.get(number) ?? [`Option ${number}`, 'opaque'];
    options.push({ number, name, value: optionValue(raw, kind, number) });
  }
  return { type, code, mid, token, options, payload };
}

function optionValue(raw, kind, number) {
  if (kind === 'string') return new TextDecoder().decode(raw);
  if (kind === 'uint') {
    let v = 0;
    for (const b of raw) v = v * 256 + b;
    if (number === 12 || number === 17) return CONTENT_FORMATS.has(v) ? `${v} (${CONTENT_FORMATS.get(v)})` : String(v);
    return String(v);
  }
  if (kind === 'empty') return '';
  return `0x${Array.from(raw, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

// One line: "ACK 2.05 Content mid=7 token=0a0b /temp cf=0".
export function summary(m) {
  const path = m.options.filter((o) => o.number === 11).map((o) => o.value).join('/');
  const cf = m.options.find((o) => o.number === 12);
  const obs = m.options.find((o) => o.number === 6);
  const token = Array.from(m.token, (b) => b.toString(16).padStart(2, '0')).join('');
  let s = `${TYPES[m.type]} ${codeText(m.code)} mid=${m.mid}`;
  if (token) s += ` token=${token}`;
  if (path) s += ` /${path}`;
  if (obs) s += ` obs=${obs.value}`;
  if (cf) s += ` cf=${cf.value.split(' ')[0]}`;
  return s;
}
