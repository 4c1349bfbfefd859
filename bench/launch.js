// Launch to engine page ready, side by side. The time starts just before the process is spawned
// and ends at the page's own mark, read from inside it afterwards: the wall-clock moment its
// DOMContentLoaded handlers finished (performance.timeOrigin + domContentLoadedEventEnd), so how
// often the driver asks adds nothing. TAZU's page counts only with window.__tazuNative and the page's
// scripts (window.engine) present; Chromium's with window.engine (it has no native side). The least
// GTK 4 + WebKitGTK program (bench/least_webview.cpp) prints the same mark of the same page itself:
// the engine's own cost, which TAZU's launch should add at most a tenth to.
//
// By default each side keeps its folders from launch to launch, as an installed program does (TAZU's
// home, configuration and caches, among them Mesa's shader cache; Chromium's profile), after one
// launch each that is not counted. COLD=1 gives every launch fresh folders instead.
//
//   node bench/launch.js <tazu> <tazu-engine-serve> <resourcesDir> <least-program> [rounds] [stuck-secret-service]
'use strict';
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const puppeteer = require(path.join(__dirname, '..', 'tests', 'e2e', 'browser', 'node_modules', 'puppeteer-core'));

const [tazuBin, serveBin, resources, leastBin, roundsText, stuckBin] = process.argv.slice(2);
const rounds = Math.max(3, Number(roundsText || 5));
const work = process.env.TAZU_BENCH_WORK || os.tmpdir();
const cold = process.env.COLD === '1';
setTimeout(() => { console.log('FAIL timed out'); process.exit(1); }, 20 * 60 * 1000).unref();

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const now = () => performance.timeOrigin + performance.now();
const mark = (needsNative) =>
  `(() => { const n = performance.getEntriesByType('navigation')[0];
     return ${needsNative ? '!!window.__tazuNative && ' : ''}!!window.engine && n && n.domContentLoadedEventEnd > 0
       ? performance.timeOrigin + n.domContentLoadedEventEnd : 0; })()`;

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => { const { port } = server.address(); server.close(() => resolve(port)); });
  });
}

function freshFolder(tag) {
  const root = fs.mkdtempSync(path.join(work, `${tag}-`));
  for (const sub of ['home', 'config', 'state', 'data', 'cache', 'run']) fs.mkdirSync(path.join(root, sub));
  fs.chmodSync(path.join(root, 'run'), 0o700);
  return root;
}

async function ended(child, limitMs) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  await Promise.race([new Promise((resolve) => child.once('exit', resolve)), sleep(limitMs)]);
}

async function stop(child) {
  try { process.kill(-child.pid, 'SIGTERM'); } catch (e) { /* gone */ }
  await ended(child, 10000);
  try { process.kill(-child.pid, 'SIGKILL'); } catch (e) { /* gone */ }
  await ended(child, 2000);
}

async function tazuEval(port, script) {
  try {
    const reply = await fetch(`http://127.0.0.1:${port}/api/native/eval`, { method: 'POST', body: `return ${script}` });
    return reply.ok ? JSON.parse(await reply.text()) : 0;
  } catch (e) {
    return 0;
  }
}

// A private session bus with a Secret Service that never answers; TAZU runs as its command.
async function silentKeyring(root) {
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=unix:path=${root}/bus-${Date.now()}`,
                                    '--print-address'], { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  const address = await new Promise((resolve) => bus.stdout.once('data', (d) => resolve(String(d).trim())));
  return { bus, address };
}

const kept = new Map(); // tag -> folder kept between launches (not with COLD=1)
function folderFor(tag, make) {
  if (cold) return make(tag);
  if (!kept.has(tag)) kept.set(tag, make(tag));
  return kept.get(tag);
}
function release(folder) {
  if (cold) fs.rmSync(folder, { recursive: true, force: true });
}

function privateEnv(root) {
  return {
    PATH: process.env.PATH, HOME: `${root}/home`, XDG_CONFIG_HOME: `${root}/config`, XDG_STATE_HOME: `${root}/state`,
    XDG_DATA_HOME: `${root}/data`, XDG_CACHE_HOME: `${root}/cache`, XDG_RUNTIME_DIR: `${root}/run`,
    DISPLAY: process.env.DISPLAY, WAYLAND_DISPLAY: '', NO_AT_BRIDGE: '1', DBUS_SESSION_BUS_ADDRESS: `unix:path=${root}/run/no-bus`,
  };
}

async function leastOnce(pageURL) {
  const root = folderFor('least', freshFolder);
  const started = now();
  const child = spawn(leastBin, [pageURL], { env: privateEnv(root), stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  let text = '';
  child.stdout.on('data', (chunk) => { text += chunk; });
  let ready = 0;
  for (let t = 0; t < 1200 && !ready; t++) {
    const line = text.split('\n').find((l) => l.startsWith('ready '));
    ready = line ? Number(line.slice(6)) : 0;
    if (!ready) await sleep(25);
  }
  await stop(child);
  release(root);
  if (!ready) throw new Error('least program: the page never became ready');
  return ready - started;
}

async function tazuOnce(keyring) {
  const root = folderFor(`tazu-${keyring}`, freshFolder);
  const port = await freePort();
  const relay = await freePort();
  const env = { ...privateEnv(root), TAZU_RESOURCES_DIR: resources };
  const args = ['-httpPort', String(port), '-relayPort', String(relay), '-oscPort', '0', '-relayTLSPort', '0',
                '-debugHooks', '1', '-showGreeting', '0'];
  let bus = null;
  let argv = [tazuBin, ...args];
  if (keyring === 'silent') {
    bus = await silentKeyring(root);
    env.DBUS_SESSION_BUS_ADDRESS = bus.address;
    argv = [stuckBin, 'silent', ...argv];
  }
  const started = now();
  const child = spawn(argv[0], argv.slice(1), { env, stdio: 'ignore', detached: true });
  let ready = 0;
  for (let t = 0; t < 1200 && !ready; t++) {
    ready = await tazuEval(port, mark(true));
    if (!ready) await sleep(25);
  }
  await stop(child);
  if (bus) await stop(bus.bus);
  release(root);
  if (!ready) throw new Error('TAZU: the engine page never became ready');
  return ready - started;
}

async function chromiumOnce(pageURL) {
  const profile = folderFor('chromium', (tag) => fs.mkdtempSync(path.join(work, `${tag}-`)));
  const debugPort = await freePort();
  const started = now();
  const child = spawn(process.env.CHROMIUM || '/usr/bin/chromium',
                      ['--headless=new', '--no-sandbox', '--no-first-run', '--disable-gpu', '--no-proxy-server',
                       `--user-data-dir=${profile}`, `--remote-debugging-port=${debugPort}`, pageURL],
                      { stdio: 'ignore', detached: true });
  let browser = null;
  for (let t = 0; t < 600 && !browser; t++) {
    try { browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${debugPort}` }); } catch (e) { await sleep(25); }
  }
  let ready = 0;
  for (let t = 0; browser && t < 1200 && !ready; t++) {
    const pages = await browser.pages();
    const page = pages.find((p) => p.url().startsWith(pageURL));
    ready = page ? await page.evaluate(mark(false)).catch(() => 0) : 0;
    if (!ready) await sleep(25);
  }
  if (browser) browser.disconnect();
  await stop(child);
  release(profile);
  if (!ready) throw new Error('Chromium: the page never became ready');
  return ready - started;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

(async () => {
  const servePort = await freePort();
  const serve = spawn(serveBin, ['-httpPort', String(servePort), '-webRoot', path.join(resources, 'web')],
                      { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  await new Promise((resolve) => serve.stdout.once('data', resolve));
  const pageURL = `http://localhost:${servePort}/`;
  const tazu = [], least = [], chromium = [], silent = [];
  // Each round runs the three in another order.
  const sides = [() => tazuOnce('none').then((v) => tazu.push(v)), () => leastOnce(pageURL).then((v) => least.push(v)),
                 () => chromiumOnce(pageURL).then((v) => chromium.push(v))];
  try {
    if (!cold) {
      await tazuOnce('none');
      await leastOnce(pageURL);
      await chromiumOnce(pageURL);
      if (stuckBin) await tazuOnce('silent');
    }
    for (let round = 0; round < rounds; round++) {
      for (let i = 0; i < sides.length; i++) await sides[(round + i) % sides.length]();
      if (stuckBin) silent.push(await tazuOnce('silent'));
    }
  } finally {
    await stop(serve);
  }
  const fmt = (v) => v.toFixed(0).padStart(10);
  const ratio = (a, b) => `${(a / b).toFixed(2).padStart(9)}x`;
  console.log(`launch to engine page ready, ${rounds} rounds, order rotating, ${cold ? 'fresh folders every launch' : 'folders kept'}` +
              ` (ms, spawn -> page's DOMContentLoaded)`);
  console.log(`${'figure'.padEnd(22)}${'TAZU'.padStart(10)}${'least'.padStart(10)}${'Chromium'.padStart(10)}` +
              `${'/least'.padStart(10)}${'/Chromium'.padStart(10)}`);
  const row = (name, values) => console.log(`${name.padEnd(22)}${fmt(median(values))}${fmt(median(least))}` +
                                            `${fmt(median(chromium))}${ratio(median(values), median(least))}` +
                                            `${ratio(median(values), median(chromium))}`);
  row('median', tazu);
  if (silent.length) row('median, silent keyring', silent);
  console.log(`rounds TAZU     ${tazu.map((v) => v.toFixed(0)).join(' ')}`);
  console.log(`rounds least    ${least.map((v) => v.toFixed(0)).join(' ')}`);
  console.log(`rounds Chromium ${chromium.map((v) => v.toFixed(0)).join(' ')}`);
  console.log('least = the least GTK 4 + WebKitGTK program; goals: TAZU / least at most 1.10, TAZU / Chromium at most 1.2');
  process.exit(0);
})().catch((error) => { console.log(`FAIL ${error.message}`); process.exit(1); });
