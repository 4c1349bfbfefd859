// A minimal crowd relay written with Node's `ws` package, as the reference for bench/crowd_relay.sh:
// displays, a lead remote whose messages are stamped, and audience phones with the same token
// buckets, clamps and one touch batch per 16 ms flush. Nothing more.
//
//   node bench/node_crowd_relay.js <port> <pairingToken>
'use strict';
const path = require('path');
const WebSocket = require(path.join(__dirname, '..', 'tests', 'e2e', 'node', 'node_modules', 'ws'));

const [port, token] = process.argv.slice(2);
const rates = { msg: 40, touch: 30, look: 4, crowdNudge: 8 };
const displays = new Set();
const crowd = { enabled: false, token: '', members: 0 };
let batch = { p: [], u: new Set(), gs: new Map(), cs: {}, s: 0 }, flushTimer = null, nextId = 1, leadCid = null;
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const round = (v, d) => Math.sign(v) * Math.round(Math.abs(v) * d) / d;
const num = (v) => (typeof v === 'number' || (typeof v === 'string' && v.trim() !== '') ? Number(v) : NaN);
const toDisplays = (text) => { for (const d of displays) d.send(text); };
const crowdInfo = () =>
  toDisplays(JSON.stringify({ type: 'crowdInfo', data: { enabled: crowd.enabled, clients: crowd.members } }));
function take(buckets, kind, now) {
  const rate = rates[kind], cap = 2 * rate, b = buckets[kind] || (buckets[kind] = { t: now, tokens: cap });
  const level = Math.min(cap, b.tokens + Math.max(0, now - b.t) * rate);
  Object.assign(b, { t: now, tokens: level >= 1 ? level - 1 : level });
  return level >= 1;
}
function flush() {
  flushTimer = null;
  const data = { s: batch.s, p: batch.p, u: [...batch.u] };
  if (batch.gs.size) Object.assign(data, { gs: [...batch.gs.values()], src: 'crowd' });
  if (Object.keys(batch.cs).length) Object.assign(data, { cs: batch.cs, src: 'crowd' });
  batch = { p: [], u: new Set(), gs: new Map(), cs: {}, s: batch.s };
  toDisplays(JSON.stringify({ type: 'touch', data }));
}
function crowdMessage(key, m, buckets) {
  const now = performance.now() / 1000, d = m.data && typeof m.data === 'object' ? m.data : m;
  if (!['hello', 'touch', 'look', 'crowdNudge'].includes(m.type) || !take(buckets, 'msg', now)) return;
  if (m.type !== 'hello' && !take(buckets, m.type, now)) return;
  if (m.type === 'hello') return toDisplays('{"type":"crowdHello"}');
  if (m.type === 'look') {
    const name = typeof d.name === 'string' ? d.name.trim() : '';
    if (name.length >= 1 && name.length <= 80) toDisplays(JSON.stringify({ type: 'look', data: { name } }));
    return;
  }
  if (m.type === 'crowdNudge') {
    const out = {};
    for (const k of ['color', 'energy']) if (isFinite(num(d[k]))) out[k] = clamp(num(d[k]), -1, 1);
    if (Object.keys(out).length) toDisplays(JSON.stringify({ type: 'crowdNudge', data: out }));
    return;
  }
  const g = Array.isArray(d.g) ? d.g.map(num) : [];
  if (g.length >= 4 && g.slice(0, 4).every(isFinite) && g[1] > 0) {
    const [r, s, x, y] = [clamp(g[0], -0.3, 0.3), clamp(g[1], 0.85, 1.18), clamp(g[2], 0, 1), clamp(g[3], 0, 1)]
      .map((v) => round(v, 1e4));
    const old = batch.gs.get(key);
    if (old) batch.gs.set(key, [key, clamp(old[1] + r, -0.6, 0.6), clamp(old[2] * s, 0.7, 1.4), x, y]);
    else if (batch.gs.size < 32) batch.gs.set(key, [key, r, s, x, y]);
    if (!flushTimer) flushTimer = setTimeout(flush, 16);
  }
  const sid = (v) => (/^[A-Za-z0-9_.-]{1,32}$/.test(String(v)) ? `${key}-${v}` : null);
  const coord = (v) => round(clamp(num(v), 0, 1), 1e4);
  const width = (e) => (e.length > 3 && isFinite(num(e[3])) ? clamp(Math.round(num(e[3])), 1, 250) : 16);
  const points = (Array.isArray(d.p) ? d.p : [])
    .filter((e) => Array.isArray(e) && e.length >= 3 && sid(e[0]) && isFinite(num(e[1])) && isFinite(num(e[2])))
    .slice(0, 240).map((e) => [sid(e[0]), coord(e[1]), coord(e[2]), width(e)]);
  const ends = [...new Set((Array.isArray(d.u) ? d.u : []).map(sid).filter(Boolean))];
  const limits = { glow: [0, 1.5], warp: [0, 1.5], width: [0.25, 2], fade: [0.2, 2.5] }, cs = {};
  for (const k of Object.keys(limits)) {
    if (d.c && typeof d.c[k] === 'number') cs[k] = round(clamp(d.c[k], ...limits[k]), 100);
  }
  if (!points.length && !ends.length && !Object.keys(cs).length) return;
  batch.s = Math.trunc(num(d.s)) || 0;
  batch.p = batch.p.concat(points).slice(-240);
  for (const e of ends) batch.u.add(e);
  if (Object.keys(cs).length) batch.cs[key] = { ...batch.cs[key], ...cs };
  if (!flushTimer) flushTimer = setTimeout(flush, 16);
}
const server = new WebSocket.WebSocketServer({ port: Number(port), host: '127.0.0.1', perMessageDeflate: false,
                                               maxPayload: 16 << 20 });
server.on('connection', (ws) => {
  const id = nextId++, buckets = {};
  let role = 'unknown', cid = `anon-${id}`, tier = 'secondary';
  ws.on('message', (data, isBinary) => {
    let m;
    try { m = JSON.parse(data); } catch { return; }
    if (isBinary || !m || typeof m !== 'object') return;
    if (m.type === 'register' && m.role === 'display') {
      role = 'display'; displays.add(ws); ws.send(JSON.stringify({ type: 'relayInfo', data: {} }));
    } else if (m.type === 'register' && m.role === 'remote') {
      if (m.token && m.token !== token) return ws.close(4000, 'bad-token');
      role = 'remote'; cid = typeof m.cid === 'string' ? m.cid : cid;
      if (m.kind === 'ios' && !leadCid) leadCid = cid;
      tier = leadCid === cid ? 'lead' : 'secondary';
      ws.send(JSON.stringify({ type: 'sessionWelcome', data: { cid, tier } }));
    } else if (m.type === 'register' && m.role === 'crowd') {
      if (!crowd.enabled) return ws.close(4000, 'crowd-off');
      if (m.token !== crowd.token || m.token.length < 16) return ws.close(4000, 'bad-token');
      role = 'crowd'; crowd.members++;
      const caps = ['touch.draw', 'touch.warp', 'look.select', 'crowd.nudge'];
      ws.send(JSON.stringify({ type: 'crowdPolicy', data: { caps } }));
      crowdInfo();
    } else if (role === 'display' && m.type === 'crowdAdmin') {
      const d = m.data && typeof m.data === 'object' ? m.data : m;
      if (typeof d.enabled === 'boolean') crowd.enabled = d.enabled;
      if (typeof d.token === 'string' && d.token.length >= 16) crowd.token = d.token;
      crowdInfo();
    } else if (role === 'remote') toDisplays(JSON.stringify({ ...m, cid, tier, gain: 1 }));
    else if (role === 'crowd') crowdMessage(`c${id}`, m, buckets);
  });
  ws.on('close', () => { displays.delete(ws); if (role === 'crowd') { crowd.members--; crowdInfo(); } });
});
server.on('listening', () => console.log('ready'));
