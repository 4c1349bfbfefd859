// A display that registers on the relay and prints each text message it receives as one line.
//
//   node display.js <relayPort> [seconds]
//
// Prints "registered" once the relay accepted it; ends after the given seconds (default 10).
'use strict';
const WebSocket = require('ws');

const [port, seconds] = process.argv.slice(2);
const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
setTimeout(() => process.exit(0), 1000 * Number(seconds || 10)).unref();
ws.on('open', () => ws.send(JSON.stringify({ type: 'register', role: 'display', token: '' })));
ws.on('message', (data, isBinary) => {
  if (isBinary) return;
  const text = data.toString();
  if (JSON.parse(text).type === 'clientList') console.log('registered');
  console.log(text);
});
ws.on('error', (e) => { console.log(`error ${e.message}`); process.exit(1); });
ws.on('close', () => process.exit(0));
