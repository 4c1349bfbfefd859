// A minimal relay written with Node's `ws` package, as the reference for bench/relay_fanout.sh: the
// same registration, fan-out and binary forwarding that the benchmark drives, and nothing more.
//
//   node bench/node_relay.js <port> <token>
'use strict';
const path = require('path');
const WebSocket = require(path.join(__dirname, '..', 'tests', 'e2e', 'node', 'node_modules', 'ws'));

const [port, token] = process.argv.slice(2);
const highWater = 4 * 1024 * 1024;
const displays = new Set();
let nextId = 1;

const server = new WebSocket.WebSocketServer({ port: Number(port), host: '127.0.0.1', perMessageDeflate: false,
                                               maxPayload: 16 * 1024 * 1024 });
server.on('connection', (ws) => {
  const id = nextId++;
  let role = 'unknown';
  let cid = `c${id}`;
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      if (role !== 'remote') return;
      for (const d of displays) {
        if (d.bufferedAmount <= highWater) d.send(data, { binary: true });
      }
      return;
    }
    let msg;
    try { msg = JSON.parse(data); } catch { return; }
    if (msg === null || typeof msg !== 'object') return;
    if (msg.type === 'register') {
      if (msg.role === 'display') {
        role = 'display';
        displays.add(ws);
        ws.send(JSON.stringify({ type: 'relayInfo', data: {} }));
      } else if (msg.role === 'remote' && (!msg.token || msg.token === token)) {
        role = 'remote';
        if (typeof msg.cid === 'string') cid = msg.cid;
        ws.send(JSON.stringify({ type: 'sessionWelcome', data: { cid } }));
      } else {
        ws.close(4000, 'bad-token');
      }
      return;
    }
    if (role === 'remote') {
      msg.cid = cid;
      msg.tier = 'co';
      msg.gain = 1;
      const text = JSON.stringify(msg);
      for (const d of displays) d.send(text);
    }
  });
  ws.on('close', () => displays.delete(ws));
});
server.on('listening', () => console.log('ready'));
