// Body of the function node: splits the TCP stream of one bus connection into frames, undoes
// COBS, checks the CRC-16/MODBUS, reads route and type, and sends one message per record with
// topic kivo/t/{type label}/{route} and the payload as it is. The CRC table and the labels come
// from the node's On Start code (setup.js); the unfinished tail of each connection is kept in
// the node's context.
const crcTable = context.get('crcTable');
const labels = context.get('labels');
const tails = context.get('tails');
const sid = msg._session ? msg._session.id : '';
let b = msg.payload;
if (tails[sid]) b = Buffer.concat([tails[sid], b]);
const out = [];
let start = 0;
for (let z = b.indexOf(0); z >= 0; z = b.indexOf(0, start)) {
  const p = Buffer.allocUnsafe(z - start);
  let o = 0;
  let ok = z > start;
  for (let i = start; i < z;) {
    const code = b[i];
    if (i + code > z) { ok = false; break; }
    for (let k = i + 1; k < i + code; k++) p[o++] = b[k];
    i += code;
    if (code < 255 && i < z) p[o++] = 0;
  }
  start = z + 1;
  if (!ok || o < 4) continue;
  let i = 0;
  let route = '';
  while (i < o && p[i] & 0x80) route += (p[i++] - 128) + '.';
  if (i + 4 > o) continue;
  route += p[i++];
  const label = labels[p[i++]] || '';
  let crc = 0xffff;
  for (let k = 0; k < o - 2; k++) crc = (crc >>> 8) ^ crcTable[(crc ^ p[k]) & 0xff];
  if (p[o - 2] !== (crc & 0xff) || p[o - 1] !== crc >>> 8) {
    node.warn('bus frame with a bad CRC dropped');
    continue;
  }
  out.push({ topic: 'kivo/t/' + label + '/' + route, payload: p.subarray(i, o - 2) });
}
tails[sid] = start < b.length ? b.subarray(start) : null;
return [out];
