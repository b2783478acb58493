#!/usr/bin/env node
'use strict';
// The peer of vekcoap: a Node.js CoAP and HTTP gateway to CoAP devices on the bus, written with
// the `coap` package. A request to /{route}/{path...} (CoAP over UDP or HTTP) becomes a CoAP GET,
// PUT, POST or DELETE with the rest of the path, sent on the bus as a "coap" record on that route;
// the device's reply (found by its Message ID) answers the request. Started with vekcoap's flags:
//
//   coap_gateway.js --turl HOST --tport BUS_PORT --cport COAP_PORT --hport HTTP_PORT
const net = require('net');
const http = require('http');
const coap = require('coap');
const packet = require('coap-packet');
const { Splitter, frame } = require('./vekbus');

const args = process.argv.slice(2);
const flag = (name, def) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? args[i + 1] : def;
};
const codes = { GET: '0.01', POST: '0.02', PUT: '0.03', DELETE: '0.04' };
const waitMs = 3000;

const pending = new Map(); // Message ID on the bus -> {done, timer}
let nextId = 0;

// Sends one request onto the bus; done(reply) gets the device's parsed reply, or null after 3 s.
function ask(method, segments, payload, done) {
  let route = '0';
  if (segments.length && /^[0-9]/.test(segments[0])) route = segments.shift();
  nextId = (nextId % 65535) + 1;
  const id = nextId;
  const token = Buffer.alloc(4);
  token.writeUInt32BE(id);
  const req = packet.generate({
    code: codes[method] || '0.01', messageId: id, token, confirmable: true,
    options: segments.map((s) => ({ name: 'Uri-Path', value: Buffer.from(s) })),
    payload: payload || Buffer.alloc(0),
  });
  const timer = setTimeout(() => {
    pending.delete(id);
    done(null);
  }, waitMs);
  pending.set(id, { done, timer });
  bus.write(frame(route, 'coap', req));
}

const bus = net.connect(Number(flag('tport', 3001)), flag('turl', '127.0.0.1'));
bus.setNoDelay(true);
bus.on('data', (chunk) => splitter.feed(chunk));
bus.on('error', (e) => {
  console.error('bus: ' + e.message);
  process.exit(1);
});
const splitter = new Splitter((td) => {
  if (td.typ !== 'coap') return;
  let reply;
  try {
    reply = packet.parse(td.payload);
  } catch (e) {
    return;
  }
  const p = pending.get(reply.messageId);
  if (!p) return;
  pending.delete(reply.messageId);
  clearTimeout(p.timer);
  p.done(reply);
});

const pathOf = (url) => url.split('?')[0].split('/').filter((s) => s !== '').map(decodeURIComponent);

// The reply is piggybacked on the acknowledgement however long the device takes (up to the 3 s
// wait), as vekcoap passes the device's reply on: with the package's default of 50 ms, a slow
// moment turns every later reply into a separate Confirmable response that the load tool never
// acknowledges, and the retransmissions, not the gateway, would be measured.
coap.createServer({ type: 'udp4', piggybackReplyMs: waitMs }, (req, res) => {
  ask(req.method, pathOf(req.url), req.payload, (reply) => {
    if (!reply) {
      res.code = '5.04';
      return res.end();
    }
    res.code = reply.code;
    for (const o of reply.options) if (o.name === 'Content-Format') res.setOption(o.name, o.value);
    res.end(reply.payload);
  });
}).listen(Number(flag('cport', 5683)), '127.0.0.1');

http.createServer((req, res) => {
  const body = [];
  req.on('data', (c) => body.push(c));
  req.on('end', () => {
    ask(req.method, pathOf(req.url), Buffer.concat(body), (reply) => {
      if (!reply) {
        res.writeHead(504);
        return res.end();
      }
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end(reply.payload);
    });
  });
}).listen(Number(flag('hport', 8080)), '127.0.0.1', () => console.error('Accepts CoAP and HTTP'));
