#!/usr/bin/env node
'use strict';
// The peer of vekweb's WebSocket fan-out: a `ws` broadcast server that takes bus records from a
// bus server and sends each to the WebSocket clients of its route and type label
// (/ws/{gateway}/{type}/{channel}) or to every multiplexed client (/ws/{gateway}/tmux, as
// "{channel}_{type}_{payload}"). Started with vekweb's own flags, so the load tool drives either:
//
//   ws_fanout.js tcp --tport BUS_PORT --hport HTTP_PORT [--turl HOST] [--www DIR]
//
// Back-pressure: the bus socket is paused while a client has more than 64 messages waiting to be
// written (vekweb's own bound per client); nothing is dropped.
const net = require('net');
const { WebSocketServer, WebSocket } = require('ws');
const { Splitter } = require('./vekbus');

const args = process.argv.slice(2);
const flag = (name, def) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? args[i + 1] : def;
};
const busPort = Number(flag('tport', 3000));
const busHost = flag('turl', '127.0.0.1');
const httpPort = Number(flag('hport', 80));

const routed = new Map(); // "type/channel" -> Set of clients
const muxed = new Set();
const all = new Set();
let bus = null;
let bound = 0; // bytes: 64 messages of the latest size

function send(ws, data) {
  if (ws.readyState === WebSocket.OPEN) ws.send(data, { binary: false });
}

// The bus is read again once every client has less than `bound` bytes waiting.
function backedUp() {
  for (const ws of all) if (ws.bufferedAmount > bound) return true;
  return false;
}
function resumeWhenWritten() {
  if (backedUp()) setTimeout(resumeWhenWritten, 1);
  else bus.resume();
}

const wss = new WebSocketServer({ host: '127.0.0.1', port: httpPort });
wss.on('connection', (ws, req) => {
  const parts = req.url.split('/'); // "", "ws", gateway, type, channel | "", "ws", gateway, "tmux"
  let set;
  if (parts.length === 4 && parts[3] === 'tmux') {
    set = muxed;
  } else if (parts.length === 5) {
    const key = parts[3] + '/' + parts[4];
    if (!routed.has(key)) routed.set(key, new Set());
    set = routed.get(key);
  } else {
    ws.close(1008, 'unknown path');
    return;
  }
  set.add(ws);
  all.add(ws);
  ws.on('close', () => {
    set.delete(ws);
    all.delete(ws);
  });
  ws.on('error', () => {});
});

bus = net.connect(busPort, busHost);
bus.setNoDelay(true);
const splitter = new Splitter((td) => {
  const set = routed.get(td.typ + '/' + td.ch);
  bound = 64 * (td.payload.length + 16);
  if (set) for (const ws of set) send(ws, td.payload);
  if (muxed.size) {
    const m = Buffer.concat([Buffer.from(td.ch + '_' + td.typ + '_'), td.payload]);
    for (const ws of muxed) send(ws, m);
  }
});
bus.on('data', (chunk) => {
  splitter.feed(chunk);
  if (backedUp()) {
    bus.pause();
    setTimeout(resumeWhenWritten, 1);
  }
});
bus.on('error', (e) => {
  console.error('bus: ' + e.message);
  process.exit(1);
});
bus.on('close', () => process.exit(0));
