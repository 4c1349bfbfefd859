// Two displays on the relay, one of which stops reading its socket, while a remote and an OSC sender
// keep going; counts what the display that reads gets.
//
//   node stalled_display.js <relayPort> <oscPort> <pairingToken>
//
// Steps: both displays register and the second stops reading; a remote registers and sends 24
// fillers of 1 MiB (more than the stopped display's socket buffers hold), which the reading display
// takes (waited for up to 20 s); then 2,000 numbered OSC datagrams go out, one every 3 ms, with a numbered remote
// message after every 100; then 32 more fillers (past the stopped display's unsent bound); then
// the stopped display reads again until its connection ends. Prints one line each:
//   "healthy osc <got>/<sent> remote <got>/<sent> fillers <got>/<sent> dropped <OSC dropped>"
//   "stopped ended <true|false>"
// and "FAIL <why>" (exit 1) when a step cannot be done. Bounded to 110 s.
'use strict';
const dgram = require('dgram');
const WebSocket = require('ws');

const [port, oscPort, token] = process.argv.slice(2);
const url = `ws://127.0.0.1:${port}/`;
const mib = 1024 * 1024;

setTimeout(() => fail('timed out'), 110000).unref();

function fail(why) {
  console.log(`FAIL ${why}`);
  process.exit(1);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves once the condition holds, or after the time with its last value.
async function until(condition, ms) {
  const deadline = Date.now() + ms;
  while (!condition() && Date.now() < deadline) await sleep(10);
  return condition();
}

function open() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { maxPayload: 64 * mib });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

function firstOfType(ws, type) {
  return new Promise((resolve) => {
    const on = (data, isBinary) => {
      if (!isBinary && JSON.parse(data.toString()).type === type) {
        ws.off('message', on);
        resolve();
      }
    };
    ws.on('message', on);
  });
}

async function display() {
  const ws = await open();
  const registered = firstOfType(ws, 'clientList');
  ws.send(JSON.stringify({ type: 'register', role: 'display', token: '' }));
  await registered;
  return ws;
}

// One OSC message "/seq" with one int32 argument.
function oscDatagram(n) {
  const packet = Buffer.alloc(16);
  packet.write('/seq', 0);
  packet.write(',i', 8);
  packet.writeInt32BE(n, 12);
  return packet;
}

async function main() {
  const healthy = await display();
  const got = { osc: new Set(), remote: new Set(), fillers: 0, dropped: 0 };
  healthy.on('message', (data, isBinary) => {
    if (isBinary) return;
    const msg = JSON.parse(data.toString());
    if (msg.type === 'osc' && msg.data.address === '/seq') got.osc.add(msg.data.args[0]);
    if (msg.type === 'relayInfo') got.dropped = Math.max(got.dropped, msg.data.osc.dropped || 0);
    if (msg.type === 'param' && msg.data.kind === 'seq') got.remote.add(msg.data.n);
    if (msg.type === 'param' && msg.data.kind === 'fill') got.fillers += 1;
  });
  const stopped = await display();
  stopped._socket.pause();
  let stoppedEnded = false;
  stopped.on('close', () => { stoppedEnded = true; });

  const remote = await open();
  const welcome = firstOfType(remote, 'sessionWelcome');
  remote.send(JSON.stringify({ type: 'register', role: 'remote', token, cid: 'flood', name: 'flood' }));
  await welcome;

  const pad = 'p'.repeat(mib);
  let fillersSent = 0;
  const fill = (count) => {
    for (let i = 0; i < count; i++, fillersSent++) {
      remote.send(JSON.stringify({ type: 'param', data: { kind: 'fill', n: fillersSent, pad } }));
    }
  };
  fill(24);
  // Taken in a moment by a relay that does not wait for the stopped display (a busy machine may
  // take longer: until then the reading display is behind, and its OSC copies would be dropped by
  // rule); the OSC below is sent either way, while a relay that does wait still holds the remote back.
  await until(() => got.fillers === fillersSent, 20000);

  const osc = dgram.createSocket('udp4');
  let oscSent = 0;
  let remoteSent = 0;
  for (let n = 0; n < 2000; n++) {
    osc.send(oscDatagram(n), Number(oscPort), '127.0.0.1');
    oscSent += 1;
    if (n % 100 === 99) {
      remote.send(JSON.stringify({ type: 'param', data: { kind: 'seq', n: remoteSent } }));
      remoteSent += 1;
    }
    await sleep(3);
  }
  await until(() => got.osc.size === oscSent && got.remote.size === remoteSent, 15000);
  const oscGot = got.osc.size;
  const remoteGot = got.remote.size;

  fill(32);
  await until(() => got.fillers === fillersSent, 30000);
  console.log(`healthy osc ${oscGot}/${oscSent} remote ${remoteGot}/${remoteSent} ` +
              `fillers ${got.fillers}/${fillersSent} dropped ${got.dropped}`);

  stopped._socket.resume();
  await until(() => stoppedEnded, 20000);
  console.log(`stopped ended ${stoppedEnded}`);
  osc.close();
  process.exit(0);
}

main().catch((e) => fail(e.message));
