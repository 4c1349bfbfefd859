// The crowd under load, against any relay that speaks the protocol: audience phones on the `ws`
// package at their rate limits (30 one-point touches, 4 looks and 6 nudges a second), a few greedy
// phones at twice those limits, two displays, and a lead remote sending 60 numbered "param" a second.
//
//   node crowd_load.js <relayPort> <pairingToken> [phones=290] [greedy=10] [seconds=10] [idle=2]
//                      [workers=2] [relayPid=PID] [sync=1] [mix=JSON]
//
// `mix` changes what a phone sends (keys left out keep these): {"touch": 30, "look": 4, "nudge": 6}
// messages a second; "points": [least, most] points a touch carries (each touch names its own
// stroke); "precise": true for coordinates and widths at full double precision; the share of
// touches that carry a "twist" gesture, "end" their stroke, are a "tap" (one point and its end) or
// carry "controls" (default 1, 0.1, 0 and 0.1).
//
// Phases: displays and lead register, the lead sends alone for `idle` seconds, every phone joins
// ("joined <count>"), the phones send for `seconds`, every phone leaves ("left <count>"), and a last
// "param" marks the end of what the displays record. With sync=1 it waits for one input line after
// "joined" and after "left" (the caller reads the relay's own counts meanwhile).
//
// Prints "ok <check>" or "FAIL <check>: <detail>" per check, "RESULT <name> <value>" figures (with
// relayPid, the relay's CPU per inbound message), and "ok done" when every check passed. Exits 1 on
// any failure. Every phase is bounded; the whole run ends by itself after 90 s.
'use strict';
const fs = require('fs');
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');
const WebSocket = require('ws');

const limits = { msg: 40, touch: 30, look: 4, nudge: 8 };
const burst = 2;
const defaultMix = { touch: 30, look: 4, nudge: 6, points: [1, 1], precise: false, twist: 1, end: 0.1, tap: 0,
                     controls: 0.1 };
const maxPoints = 240;
const maxGestures = 32;
const controlLimits = { glow: [0, 1.5], warp: [0, 1.5], width: [0.25, 2.0], fade: [0.2, 2.5] };

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

function open(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
    ws.once('unexpected-response', (req, res) => reject(new Error(`status ${res.statusCode}`)));
  });
}

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// --- Phones (worker threads) -----------------------------------------------------------------------

// What phone `idx` sends as its k-th touch: points (some outside the canvas, some too wide), a twirl
// gesture beyond its range, and now and then a stroke end and control values to clamp; the mix says
// how many of each. Its stroke id names the phone and the touch.
function touchMessage(mix, idx, k) {
  const stroke = `p${idx}n${k}`;
  const share = (part) => Math.floor((k + 1) * part) > Math.floor(k * part);
  const wobble = (i) => {
    const x = Math.sin(idx * 12.9898 + k * 78.233 + i * 37.719) * 43758.5453;
    return x - Math.floor(x);
  };
  const tap = share(mix.tap);
  const count = tap ? 1 : mix.points[0] + (k % (mix.points[1] - mix.points[0] + 1));
  const p = [];
  for (let i = 0; i < count; i++) {
    const j = k + i;
    p.push(mix.precise
      ? [stroke, wobble(i) * 1.3 - 0.15, wobble(i + 0.5) * 1.3 - 0.15, j % 5 === 0 ? 600 : 4 + wobble(i + 0.25) * 20]
      : [stroke, ((j * 37) % 140) / 100 - 0.2, ((j * 53) % 130) / 100 - 0.15, j % 5 === 0 ? 600 : 12.3]);
  }
  const data = { s: k, p };
  if (share(mix.twist)) {
    data.g = mix.precise ? [wobble(7) - 0.5, 0.5 + wobble(8), wobble(9), wobble(10) * 2]
                         : [((k % 3) - 1) * 0.5, k % 2 ? 1.5 : 0.5, 0.25, 1.75];
  }
  if (tap || share(mix.end)) data.u = [stroke];
  if (share(mix.controls)) data.c = { glow: 2, width: 0.1234, fade: 1.005 };
  return JSON.stringify({ type: 'touch', data });
}

function runPhones() {
  const { url, crowdToken, phones, mix } = workerData;
  const live = [];
  const post = (msg) => parentPort.postMessage(msg);

  async function join(p) {
    const ws = await open(url);
    const phone = { ...p, ws, sent: { touch: 0, look: 0, nudge: 0, hello: 0 }, firstSend: 0, kicked: null };
    ws.on('close', (code, reason) => { phone.kicked = phone.kicked || `${code} ${reason}`; });
    const policy = new Promise((resolve) => ws.on('message', (data) => {
      if (JSON.parse(data.toString()).type === 'crowdPolicy') resolve();
    }));
    ws.send(JSON.stringify({ type: 'register', role: 'crowd', token: crowdToken }));
    await withTimeout(policy, 20000, `phone ${p.idx} policy`);
    live.push(phone);
  }

  async function joinAll() {
    for (let i = 0; i < phones.length; i += 25) {
      await Promise.all(phones.slice(i, i + 25).map(join));
    }
  }

  // Sends what is due at this moment, at most the whole run's share of each kind.
  function load(seconds) {
    return new Promise((resolve) => {
      const start = nowMs();
      for (const phone of live) {
        phone.firstSend = nowMs();
        phone.ws.send(JSON.stringify({ type: 'hello' }));
        phone.sent.hello = 1;
      }
      const ticks = Math.ceil((seconds * 1000) / 5) + 10;
      let tick = 0;
      const timer = setInterval(() => {
        const elapsed = Math.min(seconds, (nowMs() - start) / 1000);
        for (const phone of live) {
          if (phone.ws.readyState !== WebSocket.OPEN) continue;
          const m = phone.greedy ? 2 : 1;
          const due = (rate) => Math.floor(rate * m * elapsed);
          for (let n = due(mix.touch) - phone.sent.touch; n > 0; n--) {
            phone.ws.send(touchMessage(mix, phone.idx, phone.sent.touch++));
          }
          for (let n = due(mix.look) - phone.sent.look; n > 0; n--) {
            phone.ws.send(JSON.stringify({ type: 'look', data: { name: `  p${phone.idx}-${phone.sent.look++}\n` } }));
          }
          for (let n = due(mix.nudge) - phone.sent.nudge; n > 0; n--) {
            const energy = phone.sent.nudge++ % 2 ? 5 : -5;
            phone.ws.send(JSON.stringify({ type: 'crowdNudge', data: { color: phone.idx / 1000, energy } }));
          }
        }
        if (elapsed >= seconds || ++tick > ticks) {
          clearInterval(timer);
          resolve();
        }
      }, 5);
    });
  }

  async function leaveAll() {
    await withTimeout(Promise.all(live.map((phone) => new Promise((resolve) => {
      if (phone.ws.readyState === WebSocket.CLOSED) return resolve();
      phone.ws.once('close', resolve);
      phone.ws.close(1000);
    }))), 20000, 'phones closing');
  }

  parentPort.on('message', async (cmd) => {
    try {
      if (cmd.op === 'join') {
        await joinAll();
        post({ op: 'joined', count: live.length });
      } else if (cmd.op === 'load') {
        await load(cmd.seconds);
        post({ op: 'loaded', phones: live.map((p) => ({ idx: p.idx, greedy: p.greedy, sent: p.sent,
                                                       firstSend: p.firstSend, kicked: p.kicked })) });
      } else if (cmd.op === 'leave') {
        await leaveAll();
        post({ op: 'left' });
        parentPort.close();
      }
    } catch (e) {
      post({ op: 'error', message: e.message });
    }
  });
}

if (!isMainThread) {
  runPhones();
  return;
}

// --- Displays, lead and checks (main thread) -------------------------------------------------------

const [port, pairingToken, ...rest] = process.argv.slice(2);
const options = Object.fromEntries(rest.map((a) => a.split('=')));
const phoneCount = Number(options.phones || 290);
const greedyCount = Number(options.greedy || 10);
const seconds = Number(options.seconds || 10);
const idleSeconds = Number(options.idle || 2);
const workerCount = Math.max(1, Number(options.workers || 2));
const relayPid = options.relayPid;
const mix = { ...defaultMix, ...JSON.parse(options.mix || '{}') };
const url = `ws://127.0.0.1:${port}/`;
const crowdToken = 'crowd-load-token-0123456789';
const leadCid = 'lead-crowd-load';
const total = phoneCount + greedyCount;
let failures = 0;

setTimeout(() => { console.log('FAIL run: timed out'); process.exit(1); }, 90000).unref();

function check(condition, what, detail) {
  if (condition) {
    console.log(`ok ${what}`);
  } else {
    failures++;
    console.log(`FAIL ${what}: ${typeof detail === 'function' ? detail() : detail}`);
  }
}

function percentile(values, p) {
  if (values.length === 0) return 0;
  const sorted = Float64Array.from(values).sort();
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// A display that records every text from the first "param" up to the lead's end marker.
function display(ws, name) {
  const d = { ws, name, texts: [], recording: false, params: [], latencies: [], batchTimes: [], clients: [],
              waiters: [] };
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString();
    const at = nowMs();
    let msg = null;
    if (text.includes('"type":"param"')) {
      msg = JSON.parse(text);
      d.recording = true;
      d.params.push(msg);
      const sent = lead.sentAt.get(msg.data && msg.data.n);
      if (sent !== undefined) d.latencies.push({ phase: lead.phaseOf.get(msg.data.n), ms: at - sent });
    } else if (text.includes('"type":"touch"')) {
      d.batchTimes.push(at);
    } else if (text.includes('"type":"crowdInfo"') || text.includes('"type":"relayInfo"')) {
      msg = JSON.parse(text);
      if (msg.type === 'crowdInfo') d.clients.push(msg.data.clients);
    }
    if (d.recording) d.texts.push(text);
    if (msg && msg.type === 'param' && msg.data.end) d.recording = false;
    for (const w of d.waiters.splice(0)) if (!w(msg || { text })) d.waiters.push(w);
  });
  d.until = (test, what) => withTimeout(new Promise((resolve) => {
    d.waiters.push((m) => (test(m) ? (resolve(m), true) : false));
  }), 30000, `${name}: ${what}`);
  return d;
}

// The lead: numbered "param" at 60 a second on an absolute schedule, each send time kept.
const lead = { sentAt: new Map(), phaseOf: new Map(), n: 0, phase: 'start', timer: null, ws: null };
function leadStart() {
  const start = nowMs();
  const step = () => {
    const due = Math.floor(((nowMs() - start) / 1000) * 60) + 1;
    for (let k = 0; lead.n < due && k < 120 && lead.n < 60 * 600; k++) leadSend({});
    lead.timer = setTimeout(step, Math.max(0, start + (lead.n * 1000) / 60 - nowMs()));
  };
  step();
}
function leadSend(extra) {
  const n = lead.n++;
  lead.sentAt.set(n, nowMs());
  lead.phaseOf.set(n, lead.phase);
  lead.ws.send(JSON.stringify({ type: 'param', data: { intensity: 0.5, n, ...extra } }));
  return n;
}

function cpuTicks() {
  if (!relayPid) return 0;
  const stat = fs.readFileSync(`/proc/${relayPid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]); // utime + stime, in clock ticks
}

function waitForInput() {
  return new Promise((resolve) => {
    let buffered = '';
    const onData = (chunk) => {
      buffered += chunk;
      if (buffered.includes('\n')) {
        process.stdin.off('data', onData);
        process.stdin.pause();
        resolve();
      }
    };
    process.stdin.setEncoding('utf8');
    process.stdin.on('data', onData);
    process.stdin.resume();
  });
}

function workersDo(workers, op, extra, answer) {
  return withTimeout(Promise.all(workers.map((w) => new Promise((resolve, reject) => {
    const onMessage = (msg) => {
      if (msg.op === 'error') reject(new Error(msg.message));
      if (msg.op !== answer) return;
      w.off('message', onMessage);
      resolve(msg);
    };
    w.on('message', onMessage);
    w.postMessage({ op, ...extra });
  }))), 60000, op);
}

(async () => {
  const displays = [display(await open(url), 'display 1'), display(await open(url), 'display 2')];
  for (const d of displays) {
    const info = d.until((m) => m.type === 'relayInfo', 'relayInfo');
    d.ws.send(JSON.stringify({ type: 'register', role: 'display', token: '' }));
    await info;
  }
  lead.ws = await open(url);
  const welcome = new Promise((resolve) => lead.ws.on('message', (data) => {
    if (JSON.parse(data.toString()).type === 'sessionWelcome') resolve();
  }));
  lead.ws.send(JSON.stringify({ type: 'register', role: 'remote', token: pairingToken, kind: 'ios', cid: leadCid,
                                name: 'Lead' }));
  await withTimeout(welcome, 10000, 'lead welcome');
  const enabled = displays.map((d) => d.until((m) => m.type === 'crowdInfo' && m.data.enabled, 'crowd on'));
  displays[0].ws.send(JSON.stringify({ type: 'crowdAdmin', op: 'config', enabled: true, token: crowdToken }));
  await Promise.all(enabled);
  console.log('ok displays and lead registered, crowd mode on');

  lead.phase = 'idle';
  leadStart();
  await new Promise((resolve) => setTimeout(resolve, idleSeconds * 1000));
  lead.phase = 'join';
  const sessionTicksBefore = cpuTicks();
  const sessionFirstParam = lead.n;

  const all = Array.from({ length: total }, (_, idx) => ({ idx, greedy: idx >= phoneCount }));
  const workers = Array.from({ length: workerCount }, (_, w) => new Worker(__filename, {
    workerData: { url, crowdToken, mix, phones: all.filter((p) => p.idx % workerCount === w) } }));
  const full = displays.map((d) => d.until((m) => m.type === 'crowdInfo' && m.data.clients === total, 'all joined'));
  await workersDo(workers, 'join', {}, 'joined');
  await Promise.all(full);
  console.log(`joined ${total}`);
  if (options.sync) await waitForInput();

  lead.phase = 'load';
  const loadStart = nowMs();
  const batchesBefore = displays[0].batchTimes.length;
  const ticksBefore = cpuTicks();
  const firstLoadParam = lead.n;
  const loaded = await workersDo(workers, 'load', { seconds }, 'loaded');
  const loadEnd = nowMs();
  lead.phase = 'drain';
  const lastLoadParam = lead.n;
  // Everything the lead sent so far has been handled once this one is back.
  const probe = leadSend({});
  await displays[0].until((m) => m.type === 'param' && m.data.n === probe, 'probe');
  const ticksAfter = cpuTicks();
  const loadBatchTimes = displays[0].batchTimes.slice(batchesBefore).filter((t) => t <= loadEnd + 50);

  const phones = loaded.flatMap((answer) => answer.phones);
  const empty = displays.map((d) => d.until((m) => m.type === 'crowdInfo' && m.data.clients === 0, 'all left'));
  await workersDo(workers, 'leave', {}, 'left');
  await Promise.all(empty);
  const allLeft = nowMs();
  const sessionTicksAfter = cpuTicks();
  const sessionLastParam = lead.n;
  console.log('left 0');
  if (options.sync) await waitForInput();

  clearTimeout(lead.timer);
  lead.phase = 'end';
  const end = leadSend({ end: 1 });
  await Promise.all(displays.map((d) => d.until((m) => m.type === 'param' && m.data.n === end, 'end marker')));

  // --- Figures ---
  const inbound = phones.reduce((sum, p) => sum + p.sent.touch + p.sent.look + p.sent.nudge + p.sent.hello, 0) +
                  (lastLoadParam - firstLoadParam);
  const clockTick = 100; // USER_HZ on Linux
  const cpuUs = ((ticksAfter - ticksBefore) * 1e6) / clockTick;
  const lat = (phase) => displays[0].latencies.filter((l) => l.phase === phase).map((l) => l.ms);
  const intervals = loadBatchTimes.slice(1).map((t, i) => t - loadBatchTimes[i]);
  const result = (name, value) => console.log(`RESULT ${name} ${Number(value.toFixed(3))}`);
  result('load_seconds', (loadEnd - loadStart) / 1000);
  result('inbound_messages', inbound);
  result('inbound_per_s', inbound / ((loadEnd - loadStart) / 1000));
  if (relayPid) result('cpu_us_per_msg', cpuUs / Math.max(1, inbound));
  // The whole visit of the audience: every phone joins, sends, and leaves; its "register" counts.
  const sessionInbound = inbound - (lastLoadParam - firstLoadParam) + total + (sessionLastParam - sessionFirstParam);
  const sessionCpuUs = ((sessionTicksAfter - sessionTicksBefore) * 1e6) / clockTick;
  if (relayPid) result('session_cpu_us_per_msg', sessionCpuUs / Math.max(1, sessionInbound));
  result('param_idle_p50_ms', percentile(lat('idle'), 50));
  result('param_idle_p99_ms', percentile(lat('idle'), 99));
  result('param_load_p50_ms', percentile(lat('load'), 50));
  result('param_load_p99_ms', percentile(lat('load'), 99));
  result('flush_interval_p99_ms', percentile(intervals, 99));
  result('batches', loadBatchTimes.length);

  // --- Checks ---
  const [one, two] = displays;
  const firstDiff = () => {
    const i = one.texts.findIndex((t, k) => t !== two.texts[k]);
    return `${one.texts.length} and ${two.texts.length} texts; first difference at ${i}: ` +
           `${String(one.texts[i]).slice(0, 200)} | ${String(two.texts[i]).slice(0, 200)}`;
  };
  check(one.texts.length > 0 && one.texts.length === two.texts.length && one.texts.every((t, k) => t === two.texts[k]),
        'both displays received the same texts in the same order', firstDiff);

  const batches = one.texts.filter((t) => t.includes('"type":"touch"')).map((t) => JSON.parse(t).data);
  check(batches.length > 0, 'touch batches reached the displays', 'none');
  const batchFaults = [];
  const fourDecimals = (v) => Math.abs(v * 1e4 - Math.round(v * 1e4)) < 1e-6;
  const twoDecimals = (v) => Math.abs(v * 100 - Math.round(v * 100)) < 1e-6;
  const inside = (v, lo, hi) => typeof v === 'number' && v >= lo && v <= hi;
  const strokeForm = /^c\d+-p(\d+)n(\d+)$/;
  for (const b of batches) {
    const gs = b.gs || [];
    if (b.p.length > maxPoints || gs.length > maxGestures) {
      batchFaults.push(`${b.p.length} points, ${gs.length} gestures`);
    }
    for (const [id, x, y, w] of b.p) {
      if (!strokeForm.test(id) || !inside(x, 0, 1) || !inside(y, 0, 1) || !fourDecimals(x) || !fourDecimals(y) ||
          !Number.isInteger(w) || !inside(w, 1, 250)) batchFaults.push(`point ${JSON.stringify([id, x, y, w])}`);
    }
    if (new Set(b.u).size !== b.u.length || !b.u.every((id) => strokeForm.test(id))) batchFaults.push(`ends ${b.u}`);
    if (new Set(gs.map((g) => g[0])).size !== gs.length) batchFaults.push('two gestures of one member');
    for (const [, r, s, x, y] of gs) {
      if (!inside(r, -0.6, 0.6) || !inside(s, 0.7, 1.4) || !inside(x, 0, 1) || !inside(y, 0, 1)) {
        batchFaults.push(`gesture ${r} ${s} ${x} ${y}`);
      }
    }
    for (const controls of Object.values(b.cs || {})) {
      for (const [key, v] of Object.entries(controls)) {
        const range = controlLimits[key];
        if (!range || !inside(v, range[0], range[1]) || !twoDecimals(v)) batchFaults.push(`control ${key} ${v}`);
      }
    }
    if ((gs.length > 0 || b.cs !== undefined) !== (b.src === 'crowd')) batchFaults.push(`src ${b.src}`);
  }
  check(batchFaults.length === 0, `every batch within ${maxPoints} points and ${maxGestures} gestures, clamped`,
        () => `${batchFaults.length} faults, first: ${batchFaults.slice(0, 3).join('; ')}`);
  check(batches.some((b) => (b.gs || []).length === maxGestures),
        'gestures of more members than a batch holds were cut', 'no batch reached the gesture bound');

  // What each phone got through, read from the texts the displays recorded.
  const seen = new Map(all.map((p) => [p.idx, { touch: 0, look: 0, nudge: 0 }]));
  const touchesSeen = new Set();
  for (const b of batches) {
    for (const [id] of b.p) {
      const m = strokeForm.exec(id);
      if (m && seen.has(Number(m[1])) && !touchesSeen.has(id)) {
        touchesSeen.add(id);
        seen.get(Number(m[1])).touch++;
      }
    }
  }
  const sideFaults = [];
  for (const t of one.texts) {
    if (t.includes('"type":"look"')) {
      const name = JSON.parse(t).data.name;
      const m = /^p(\d+)-\d+$/.exec(name);
      if (!m || !seen.has(Number(m[1]))) sideFaults.push(`look ${JSON.stringify(name)}`);
      else seen.get(Number(m[1])).look++;
    } else if (t.includes('"type":"crowdNudge"')) {
      const { color, energy } = JSON.parse(t).data;
      if (Math.abs(energy) !== 1) sideFaults.push(`energy ${energy}`);
      const from = seen.get(Math.round(color * 1000));
      if (from) from.nudge++; else sideFaults.push(`nudge colour ${color}`);
    }
  }
  check(sideFaults.length === 0, 'looks trimmed and nudges clamped', () => sideFaults.slice(0, 3).join('; '));

  const overBudget = [];
  for (const p of phones.filter((x) => x.greedy)) {
    const span = (allLeft - p.firstSend) / 1000;
    const allowed = (kind) => burst * limits[kind] + limits[kind] * span;
    const got = seen.get(p.idx);
    for (const kind of ['touch', 'look', 'nudge']) {
      if (got[kind] > allowed(kind)) {
        overBudget.push(`phone ${p.idx} ${kind} ${got[kind]} > ${allowed(kind).toFixed(1)}`);
      }
    }
    if (got.touch + got.look + got.nudge + 1 > allowed('msg')) overBudget.push(`phone ${p.idx} messages`);
    if (got.look === 0 || got.nudge === 0) {
      overBudget.push(`phone ${p.idx} got nothing through: ${JSON.stringify(got)}`);
    }
  }
  const greedySent = phones.filter((x) => x.greedy).reduce((s, p) => s + p.sent.look, 0);
  const greedySeen = phones.filter((x) => x.greedy).reduce((s, p) => s + seen.get(p.idx).look, 0);
  check(overBudget.length === 0 && greedySeen < greedySent, 'greedy phones stayed within their buckets',
        () => `${overBudget.slice(0, 4).join('; ')} (looks ${greedySeen} of ${greedySent})`);
  const kicked = phones.filter((p) => p.kicked);
  check(kicked.length === 0, 'no phone was closed during the load', () => `${kicked.length}: ${kicked[0].kicked}`);

  for (const d of displays) {
    const ns = d.params.map((m) => m.data.n);
    const inOrder = ns.length === end + 1 && ns.every((n, k) => n === k);
    const stamped = d.params.every((m) => m.cid === leadCid && m.tier === 'lead' && typeof m.gain === 'number');
    check(inOrder && stamped, `${d.name}: every param once, in order, stamped`,
          () => `${ns.length} of ${end + 1}, first out of place at ${ns.findIndex((n, k) => n !== k)}, ` +
                `stamped ${stamped}: ${JSON.stringify(d.params.find((m) => m.cid !== leadCid || m.tier !== 'lead'))}`);
    const counts = d.clients;
    check(Math.max(...counts) === total && counts[counts.length - 1] === 0,
          `${d.name}: crowd count read ${total}, then 0`,
          () => `counts seen up to ${Math.max(...counts)}, last ${counts.at(-1)}`);
  }

  for (const d of displays) d.ws.close();
  lead.ws.close();
  if (failures === 0) console.log('ok done');
  process.exit(failures === 0 ? 0 : 1);
})().catch((e) => { console.log(`FAIL run: ${e.message}`); process.exit(1); });
