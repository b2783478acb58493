// The monitor page's pure modules, run in Node: message forms, formatting, CBOR, SenML, CoAP,
// filters and rates.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadWww } from './www.mjs';

const { parseMux, buildMux, routeError, muxCanCarry, messageSize } = await loadWww('wire.js');
const { hex, hexDump, parseHex, escapeText, isPrintable, compareRoutes, formatRate } = await loadWww('format.js');
const { decodeCbor, diag } = await loadWww('cbor.js');
const { resolve, fromJsonText, fromCbor, formatTime, formatValue } = await loadWww('senml.js');
const { decodeCoap, summary, codeText } = await loadWww('coap.js');
const { describe } = await loadWww('payload.js');
const { parseRouteFilter, routeMatches } = await loadWww('filter.js');
const { RateMeter } = await loadWww('rates.js');
const { answerText, coapUrl, defaultGateway } = await loadWww('coaphttp.js');

const enc = new TextEncoder();
const bytes = (...b) => Uint8Array.from(b);
const text = (u8) => new TextDecoder().decode(u8);

test('multiplexed messages split at the first two underscores, known labels whole', () => {
  const cases = [
    ['1.3.4_text_hello', '1.3.4', 'text', 'hello'],
    ['2_text_a_b', '2', 'text', 'a_b'],
    ['2_text_', '2', 'text', ''],
    ['1.3.4_senml_json_[{"v":1}]', '1.3.4', 'senml_json', '[{"v":1}]'],
    ['5_sensml_cbor__x', '5', 'sensml_cbor', '_x'],
    ['5_senml_', '5', 'senml', ''], // no known label: cut at the underscore
    ['7__payload', '7', '', 'payload'], // a record without a label
  ];
  for (const [msg, route, label, payload] of cases) {
    for (const form of [msg, enc.encode(msg), enc.encode(msg).buffer]) {
      const m = parseMux(form);
      assert.deepEqual([m.route, m.label, text(m.payload)], [route, label, payload], msg);
    }
  }
  for (const bad of ['', 'x', '2_text', '1.2']) assert.equal(parseMux(bad), null, bad);
});

test('binary payloads survive the split byte for byte', () => {
  const payload = bytes(0, 0x5f, 0xff, 0x80, 0x5f);
  const msg = buildMux('1.2', 'cbor', payload);
  assert.ok(msg instanceof Uint8Array);
  const m = parseMux(msg);
  assert.equal(m.route, '1.2');
  assert.equal(m.label, 'cbor');
  assert.deepEqual(m.payload, payload);
  assert.equal(buildMux('2', 'text', 'hi_there'), '2_text_hi_there');
  assert.equal(messageSize('2_text_ü'), 9);
});

test('labels with an underscore cannot travel multiplexed', () => {
  assert.equal(muxCanCarry('text'), true);
  assert.equal(muxCanCarry('senml_json'), false);
});

test('route check', () => {
  for (const ok of ['0', '2', '127', '1.3.4']) assert.equal(routeError(ok), '', ok);
  for (const bad of ['', '1.', '.1', '128', '1..2', 'a', '1.2000', ' 1']) assert.notEqual(routeError(bad), '', bad);
});

test('hex in and out', () => {
  assert.equal(hex(bytes(0, 0xab, 0x10)), '00 AB 10');
  assert.equal(hex(bytes(1, 2, 3), 2), '01 02 …');
  assert.equal(hex(bytes()), '');
  const cases = [
    ['68 69', [0x68, 0x69]], ['6869', [0x68, 0x69]], ['0x68,0x69', [0x68, 0x69]],
    ['de:ad:BE:ef', [0xde, 0xad, 0xbe, 0xef]], ['  ', []], ['a 1', [0x0a, 0x01]],
  ];
  for (const [input, want] of cases) assert.deepEqual([...parseHex(input)], want, input);
  for (const bad of ['zz', '123', '0xg1']) assert.throws(() => parseHex(bad), Error, bad);
  const dump = hexDump(enc.encode('0123456789abcdefXYZ'));
  assert.equal(dump.split('\n').length, 2);
  assert.match(dump, /^0000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  0123456789abcdef$/m);
  assert.match(dump, /^0010  58 59 5A .* XYZ$/m);
});

test('text shown on one line', () => {
  assert.equal(escapeText('a\nb\tc\\d\x01'), 'a\\nb\\tc\\\\d\\x01');
  assert.equal(isPrintable(enc.encode('temp=21.5C ü\n')), true);
  assert.equal(isPrintable(bytes(0x41, 0x00)), false);
  assert.equal(isPrintable(bytes(0xff, 0xfe)), false);
});

test('routes sort by channel number', () => {
  const routes = ['10', '2', '1.10', '1.2', '1', '1.3.4'];
  assert.deepEqual(routes.sort(compareRoutes), ['1', '1.2', '1.3.4', '1.10', '2', '10']);
  assert.equal(formatRate(0), '0/s');
  assert.equal(formatRate(0.4), '0.4/s');
  assert.equal(formatRate(12.4), '12/s');
  assert.equal(formatRate(2500), '2.5k/s');
});

test('CBOR items and their diagnostic notation', () => {
  const cases = [
    [[0x00], '0'], [[0x17], '23'], [[0x18, 0x18], '24'], [[0x19, 0x01, 0x00], '256'],
    [[0x20], '-1'], [[0x38, 0x63], '-100'], [[0xf4], 'false'], [[0xf6], 'null'],
    [[0xf9, 0x3c, 0x00], '1'], [[0xf9, 0x7c, 0x00], 'Infinity'], [[0xfb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0], '1.5'],
    [[0x62, 0x68, 0x69], '"hi"'], [[0x42, 0x01, 0xff], "h'01ff'"], [[0x82, 0x01, 0x02], '[1, 2]'],
    [[0xa1, 0x61, 0x74, 0x01], '{"t": 1}'], [[0xc1, 0x1a, 0, 0, 0, 1], '1(1)'],
    [[0x9f, 0x01, 0xff], '[1]'], [[0x5f, 0x41, 0x01, 0x41, 0x02, 0xff], "h'0102'"],
    [[0x1b, 0, 0x20, 0, 0, 0, 0, 0, 1], '9007199254740993'],
  ];
  for (const [b, want] of cases) assert.equal(diag(decodeCbor(Uint8Array.from(b))), want, want);
});

test('malformed CBOR is refused, not looped on', () => {
  const cases = [
    [], [0x18], [0x62, 0x68], [0x82, 0x01], [0x9a, 0xff, 0xff, 0xff, 0xff], [0xbb, 0, 0, 0, 1, 0, 0, 0, 0],
    [0x01, 0x02], [0xff], [0x1c], [0x9f, 0x01], [0x62, 0xff, 0xfe], new Array(100).fill(0x81).concat([0]),
  ];
  for (const b of cases) assert.throws(() => decodeCbor(Uint8Array.from(b)), Error, JSON.stringify(b.slice(0, 8)));
});

test('SenML packs resolve base fields and relative times', () => {
  const rows = resolve([
    { bn: 'urn:dev:x:', bt: 1700000000, bu: 'Cel', n: 'temp', v: 21.5 },
    { n: 'hum', u: '%RH', v: 40, t: 1 },
    { n: 'door', vb: true },
    { n: 'label', vs: 'kitchen' },
  ], 5);
  assert.deepEqual(rows, [
    { name: 'urn:dev:x:temp', value: 21.5, unit: 'Cel', time: 1700000000 },
    { name: 'urn:dev:x:hum', value: 40, unit: '%RH', time: 1700000001 },
    { name: 'urn:dev:x:door', value: true, unit: 'Cel', time: 1700000000 },
    { name: 'urn:dev:x:label', value: 'kitchen', unit: 'Cel', time: 1700000000 },
  ]);
  assert.equal(resolve([{ n: 'a', v: 1, t: -10 }], 1000)[0].time, 990);
  for (const notSenml of [[], {}, [1, 2], [{ x: 1 }], 'text', null]) assert.equal(resolve(notSenml), null);
  assert.equal(fromJsonText('[{"n":"a"'), null);
  // The same pack in CBOR, with the integer keys the simulator sends.
  const cbor = Uint8Array.from([0x81, 0xa3, 0x21, 0x62, 0x62, 0x3a, 0x00, 0x61, 0x74, 0x02, 0x18, 0x15]);
  const now = Date.now() / 1000;
  const [row] = fromCbor(cbor);
  assert.equal(row.name, 'b:t');
  assert.equal(row.value, 21);
  assert.ok(Math.abs(row.time - now) < 5);
  assert.equal(fromCbor(Uint8Array.from([0xa0])), null);
  // Times of today as a clock, others in full; values without float noise.
  assert.match(formatTime(1700000000, 1700000000 * 1000 + 5000), /^\d\d:\d\d:\d\d$/);
  assert.equal(formatTime(1700000000, 0), '2023-11-14 22:13:20Z');
  assert.equal(formatValue(0.1 + 0.2), '0.3');
  assert.equal(formatValue(21), '21');
  assert.equal(formatValue(true), 'true');
});

test('CoAP messages read for display', () => {
  // ACK 2.05 mid 0x1234 token 0xab, Observe 3, Content-Format 0, payload "21.5"
  const msg = Uint8Array.from([0x61, 0x45, 0x12, 0x34, 0xab, 0x61, 0x03, 0x60, 0xff, 0x32, 0x31, 0x2e, 0x35]);
  const m = decodeCoap(msg);
  assert.equal(m.type, 2);
  assert.equal(m.mid, 0x1234);
  assert.deepEqual([...m.token], [0xab]);
  assert.deepEqual(m.options.map((o) => [o.name, o.value]), [['Observe', '3'], ['Content-Format', '0 (text/plain)']]);
  assert.equal(text(m.payload), '21.5');
  assert.equal(summary(m), 'ACK 2.05 Content mid=4660 token=ab obs=3 cf=0');
  // CON GET /temp, as the gateway forwards it after taking the route off the path.
  const get = Uint8Array.from([0x40, 0x01, 0x00, 0x07, 0xb4, 0x74, 0x65, 0x6d, 0x70]);
  assert.equal(summary(decodeCoap(get)), 'CON 0.01 GET mid=7 /temp');
  assert.equal(codeText(132), '4.04 Not Found');
  assert.equal(codeText(200), '6.08');
  for (const bad of [[0x40, 0x01], [0x80, 0x01, 0, 0], [0x49, 0x01, 0, 0], [0x40, 0x01, 0, 0, 0xff], [0x40, 0x01, 0, 0, 0xd1]]) {
    assert.throws(() => decodeCoap(Uint8Array.from(bad)), Error, JSON.stringify(bad));
  }
});

test('payload description per type', () => {
  const d1 = describe('text', enc.encode('temp=21.53C\n'));
  assert.deepEqual([d1.kind, d1.text], ['text', 'temp=21.53C\\n']);
  const d2 = describe('raw', bytes(0, 1, 2, 0xff));
  assert.deepEqual([d2.kind, d2.text, d2.hex], ['binary', '4 bytes of binary', '00 01 02 FF']);
  const d3 = describe('cbor', Uint8Array.from([0xa1, 0x61, 0x74, 0x01]));
  assert.deepEqual([d3.kind, d3.text], ['decoded', '{"t": 1}']);
  const d4 = describe('senml_json', enc.encode('[{"n":"t","v":1,"bt":1700000000}]'));
  assert.equal(d4.kind, 'text');
  assert.equal(d4.senml.length, 1);
  assert.match(d4.detail, /"n": "t"/);
  const d5 = describe('coap', Uint8Array.from([0x50, 0x45, 0x00, 0x01, 0xff, 0x68, 0x69]));
  assert.equal(d5.kind, 'decoded');
  assert.equal(d5.text, 'NON 2.05 Content mid=1  "hi"');
  const d6 = describe('coap', bytes(1, 2));
  assert.equal(d6.kind, 'binary');
  assert.match(d6.detail, /not a CoAP message/);
  assert.equal(describe('text', bytes()).kind, 'empty');
  const d7 = describe('senml_cbor', Uint8Array.from([0x81, 0xa2, 0x00, 0x61, 0x74, 0x02, 0x01]));
  assert.deepEqual([d7.kind, d7.senml.length], ['decoded', 1]);
});

test('route filter patterns', () => {
  const cases = [
    ['', '1.2', true], ['2', '2', true], ['2', '2.1', false], ['1.*', '1.3.4', true],
    ['1.*', '12', false], ['1*', '12', true], ['2, 4', '4', true], ['2 4', '5', false],
    ['!5', '5', false], ['!5', '4', true], ['1.*, !1.3.4', '1.3.4', false], ['1.*, !1.3.4', '1.2', true],
    ['*', '9', true],
  ];
  for (const [f, route, want] of cases) assert.equal(routeMatches(parseRouteFilter(f), route), want, `${f} / ${route}`);
});

test('rates over the last full seconds', () => {
  const r = new RateMeter(5);
  const t0 = 1_000_000_000;
  for (let s = 0; s < 10; s++) for (let i = 0; i < 4; i++) r.add('1.2', 'text', t0 + s * 1000 + i * 10);
  r.add('3', 'cbor', t0 + 9500);
  assert.equal(r.rate('1.2', t0 + 10_000), 4);
  assert.equal(r.rate('3', t0 + 9_900), 0); // the running second does not count
  assert.equal(r.rate('3', t0 + 10_000), 0.2);
  assert.equal(r.rate('1.2', t0 + 20_000), 0); // gone quiet
  const snap = r.snapshot(t0 + 10_000);
  assert.deepEqual(snap.map((x) => [x.route, x.total, x.labels]), [['1.2', 40, ['text']], ['3', 1, ['cbor']]]);
  assert.equal(r.totalRate(t0 + 10_000), 4.2);
  r.clear();
  assert.deepEqual(r.snapshot(t0), []);
});

test('CoAP gateway answers unwrapped for reading', () => {
  assert.equal(answerText('application/json; charset=UTF-8', '"{\\"temp\\":21.5}"\n'), '{\n  "temp": 21.5\n}');
  assert.equal(answerText('application/json; charset=UTF-8', '"Not Found"\n'), 'Not Found');
  assert.equal(answerText('application/xml; charset=UTF-8', '<?xml version="1.0" encoding="UTF-8"?>\n<string>a &lt;b&gt; &amp;&#34;&#xA;</string>'), 'a <b> &"\n');
  assert.equal(answerText('text/plain; charset=UTF-8', '21.5'), '21.5');
  assert.equal(coapUrl('127.0.0.1:8080', '1.3.4', 'temp'), 'http://127.0.0.1:8080/1.3.4/temp');
  assert.equal(coapUrl('h:1', '2', '/.well-known/core'), 'http://h:1/2/.well-known/core');
  assert.equal(defaultGateway({ hostname: 'box' }, null), 'box:8080');
  assert.equal(defaultGateway({ hostname: 'box' }, '127.0.0.1:9'), '127.0.0.1:9');
});
