#!/usr/bin/env node
'use strict';
// Writes the Node-RED flow that does vekmqtt's server-mode job: a TCP server that bus peers
// connect to (tcp in, stream of buffers), the bus decoding in a function node, MQTT out.
//
//   flow.js BUS_PORT BROKER_PORT QOS > flows.json
const fs = require('fs');
const path = require('path');
const [busPort, brokerPort, qos] = process.argv.slice(2);
const here = __dirname;
const flow = [
  { id: 'tab', type: 'tab', label: 'bus to MQTT' },
  {
    id: 'bus', type: 'tcp in', z: 'tab', name: 'bus links', server: 'server', host: '',
    port: String(busPort), datamode: 'stream', datatype: 'buffer', newline: '', topic: '',
    trim: false, base64: false, tls: '', wires: [['decode']],
  },
  {
    id: 'decode', type: 'function', z: 'tab', name: 'bus frames to messages',
    func: fs.readFileSync(path.join(here, 'decode.js'), 'utf8'),
    initialize: fs.readFileSync(path.join(here, 'setup.js'), 'utf8'), finalize: '',
    outputs: 1, timeout: 0, noerr: 0, libs: [], wires: [['publish']],
  },
  {
    id: 'publish', type: 'mqtt out', z: 'tab', name: 'broker', topic: '', qos: String(qos),
    retain: 'false', respTopic: '', contentType: '', userProps: '', correl: '', expiry: '',
    broker: 'broker', wires: [],
  },
  {
    id: 'broker', type: 'mqtt-broker', name: 'local broker', broker: '127.0.0.1',
    port: String(brokerPort), clientid: '', autoConnect: true, usetls: false,
    protocolVersion: '4', keepalive: '30', cleansession: true, autoUnsubscribe: true,
    birthTopic: '', closeTopic: '', willTopic: '',
  },
];
process.stdout.write(JSON.stringify(flow, null, 1) + '\n');
