// Real peers for the relay built on the `ws` package: a display and remotes register, exchange
// control and state messages and binary frames, and are closed with the relay's codes and reasons.
//
//   node relay_peers.js <relayPort> <pairingToken>
//
// Prints "ok <step>" per step and exits 0, or prints "FAIL <why>" and exits 1. Bounded to 20 s.
'use strict';
const WebSocket = require('ws');

const [port, token] = process.argv.slice(2);
const url = `ws://127.0.0.1:${port}/`;

setTimeout(() => fail('timed out'), 20000).unref();

function fail(why) {
  console.log(`FAIL ${why}`);
  process.exit(1);
}

function check(condition, what) {
  if (!condition) fail(what);
}

// Messages of one socket, awaited in order.
function inbox(ws) {
  const queue = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    const item = { data, isBinary };
    const w = waiters.shift();
    if (w) w(item); else queue.push(item);
  });
  return () => new Promise((resolve) => {
    const item = queue.shift();
    if (item) resolve(item); else waiters.push(resolve);
  });
}

async function nextOfType(next, type) {
  for (let i = 0; i < 20; i++) {
    const { data, isBinary } = await next();
    if (isBinary) continue;
    const msg = JSON.parse(data.toString());
    if (msg.type === type) return msg;
  }
  fail(`no ${type}`);
}

function open(options) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, options);
    const next = inbox(ws);
    ws.once('open', () => resolve({ ws, next }));
    ws.once('error', reject);
    ws.once('unexpected-response', (req, res) => reject(new Error(`status ${res.statusCode}`)));
  });
}

function closed(ws) {
  return new Promise((resolve) => ws.once('close', (code, reason) => resolve({ code, reason: reason.toString() })));
}

function register(ws, role, tok) {
  ws.send(JSON.stringify({ type: 'register', role, token: tok, name: `node ${role}` }));
}

(async () => {
  const display = await open();
  register(display.ws, 'display', '');
  await nextOfType(display.next, 'relayInfo');
  await nextOfType(display.next, 'clientList');
  console.log('ok display registered');

  const remote = await open();
  register(remote.ws, 'remote', token);
  const welcome = await nextOfType(remote.next, 'sessionWelcome');
  check(welcome.data && welcome.data.cid, 'welcome without cid');
  await nextOfType(display.next, 'clientList');
  console.log('ok remote registered');

  remote.ws.send(JSON.stringify({ type: 'param', data: { intensity: 0.5 } }));
  const param = await nextOfType(display.next, 'param');
  check(param.data.intensity === 0.5 && param.cid === welcome.data.cid && typeof param.tier === 'string',
        `param as forwarded: ${JSON.stringify(param)}`);
  console.log('ok control reached the display');

  const state = JSON.stringify({ type: 'state', data: { mode: 'Tunnel', presets: ['a', 'b'] } });
  display.ws.send(state);
  const got = await remote.next();
  check(!got.isBinary && got.data.toString() === state, 'state not forwarded unchanged');
  console.log('ok state reached the remote');

  const frame = Buffer.alloc(32 * 1024);
  for (let i = 0; i < frame.length; i++) frame[i] = i & 0xff;
  remote.ws.send(frame);
  const media = await display.next();
  check(media.isBinary && Buffer.compare(media.data, frame) === 0, 'binary frame changed');
  console.log('ok binary reached the display');

  const intruder = await open();
  const intruderClosed = closed(intruder.ws);
  register(intruder.ws, 'remote', 'not-the-token');
  const refused = await intruderClosed;
  check(refused.code === 4000 && refused.reason === 'bad-token', `refusal ${refused.code} ${refused.reason}`);
  console.log('ok wrong token closed with 4000 bad-token');

  const phone = await open();
  const phoneClosed = closed(phone.ws);
  phone.ws.send(JSON.stringify({ type: 'register', role: 'crowd', token: 'x'.repeat(16) }));
  const crowdOff = await phoneClosed;
  check(crowdOff.code === 4000 && crowdOff.reason === 'crowd-off', `crowd ${crowdOff.code} ${crowdOff.reason}`);
  console.log('ok crowd member closed with 4000 crowd-off');

  let foreign = null;
  try {
    await open({ origin: 'http://evil.example:5300' });
  } catch (e) {
    foreign = e.message;
  }
  check(foreign === 'status 403', `foreign origin: ${foreign}`);
  console.log('ok foreign origin refused');

  const remoteClosed = closed(remote.ws);
  remote.ws.close(1000, 'done');
  const bye = await remoteClosed;
  check(bye.code === 1000, `normal close answered with ${bye.code}`);
  await nextOfType(display.next, 'clientList');
  console.log('ok remote closed normally');

  const displayClosed = closed(display.ws);
  display.ws.close();
  await displayClosed;
  console.log('ok done');
  process.exit(0);
})().catch((e) => fail(e.message));
