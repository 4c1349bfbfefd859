// A display for the relay probe's tests: registers from loopback and prints each text it receives
// as one line and each binary frame as "binary <length> <sha256>".
//
//   node probe_display.js <relayPort> [seconds]
//
// Prints "registered" once the relay accepted it; ends after the given seconds (default 20).
'use strict';
const crypto = require('crypto');
const WebSocket = require('ws');

const [port, seconds] = process.argv.slice(2);
const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
setTimeout(() => process.exit(0), 1000 * Number(seconds || 20)).unref();
let registered = false;
ws.on('open', () => ws.send(JSON.stringify({ type: 'register', role: 'display', token: '' })));
ws.on('message', (data, isBinary) => {
  if (isBinary) {
    console.log(`binary ${data.length} ${crypto.createHash('sha256').update(data).digest('hex')}`);
    return;
  }
  const text = data.toString();
  if (JSON.parse(text).type === 'clientList') {
    if (!registered) console.log('registered');
    registered = true;
    // What an engine page reports, again whenever the remotes change; the relay hands it to every remote.
    ws.send(JSON.stringify({ type: 'state', data: { mode: 'Geode', presets: [{ name: 'Agate Slice' }] } }));
  }
  console.log(text);
});
ws.on('error', (e) => { console.log(`error ${e.message}`); process.exit(1); });
ws.on('close', () => process.exit(0));
