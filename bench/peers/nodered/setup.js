// On Start code of the function node: the CRC-16/MODBUS table, the type labels, the tails.
const crcTable = new Uint16Array(256);
for (let i = 0; i < 256; i++) {
  let c = i;
  for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xa001 : c >>> 1;
  crcTable[i] = c;
}
context.set('crcTable', crcTable);
context.set('labels', {
  1: 'raw', 2: 'text', 5: 'envelope', 17: 'bline', 18: 'bline2', 21: 'hci', 22: 'CWB', 33: 'coap',
  60: 'cbor', 65: 'can', 110: 'senml_json', 111: 'sensml_json', 112: 'senml_cbor',
  113: 'sensml_cbor', 114: 'senml_exi', 115: 'sensml_exi', 117: 'influx', 127: 'error',
  255: 'unknown',
});
context.set('tails', {});
