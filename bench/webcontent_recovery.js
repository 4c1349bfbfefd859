// Web-content crash recovery, side by side. TAZU: its engine page's web process is killed with
// SIGKILL once the spare web process is ready, and TAZU's own recovery report (kill → reloaded page
// reported back) is read from "/api/native/sentry-status". The least GTK 4 + WebKitGTK program
// (bench/least_webview.cpp) shows the same engine page and reloads it when its web process is
// killed; the time from the kill to the page's DOMContentLoaded mark, which it prints, is taken.
// Chromium (headless, driven by puppeteer-core): the same engine page is loaded, its renderer
// killed with SIGKILL, the tab reloaded, and the time from the kill to the page's same mark (its
// "/api/show/recovered" report, seen by the page as window.tazuRestored or window.engine) is taken.
// Prints median and worst of each and the ratios of TAZU to both.
//
//   node bench/webcontent_recovery.js <httpPort> <tazuPid> <tazuLog> <leastProgram> [runs]
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync, spawn } = require('child_process');
const puppeteer = require(path.join(__dirname, '..', 'tests', 'e2e', 'browser', 'node_modules', 'puppeteer-core'));

const [port, tazuPid, tazuLog, leastBin, runsText] = process.argv.slice(2);
const runs = Number(runsText || 20);
const base = `http://127.0.0.1:${port}`;
setTimeout(() => { console.log('FAIL timed out'); process.exit(1); }, 15 * 60 * 1000).unref();

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The processes below `root` named `name`, oldest first.
function descendants(root, name) {
  const parents = new Map();
  const names = new Map();
  const starts = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8'); } catch (error) { continue; }
    const close = stat.lastIndexOf(')');
    const fields = stat.slice(close + 2).split(' ');
    names.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close));
    parents.set(Number(entry), Number(fields[1]));
    starts.set(Number(entry), Number(fields[19]));
  }
  const out = [];
  for (const [pid, comm] of names) {
    if (comm !== name) continue;
    for (let up = parents.get(pid); up > 1; up = parents.get(up)) {
      if (up === root) { out.push(pid); break; }
    }
  }
  return out.sort((a, b) => starts.get(a) - starts.get(b));
}

function logCount(text) {
  try { return fs.readFileSync(tazuLog, 'utf8').split(text).length - 1; } catch (e) { return 0; }
}

async function sentry() {
  const reply = await fetch(`${base}/api/native/sentry-status`);
  return reply.json();
}

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return { median: sorted[Math.floor((sorted.length - 1) / 2)], worst: sorted[sorted.length - 1] };
}

async function tazuRuns() {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const before = (await sentry()).webContentTerminations;
    // The engine's page is the oldest web process; the spare started after it.
    for (let t = 0; t < 600 && logCount('spare engine web process ready') < i + 1; t++) await sleep(50);
    const pids = descendants(Number(tazuPid), 'WebKitWebProces');
    if (pids.length === 0) throw new Error('no web process');
    process.kill(pids[0], 'SIGKILL');
    let record = null;
    for (let t = 0; t < 600; t++) {
      const now = await sentry();
      const last = now.lastWebContentRecovery;
      if (last && last.terminations === before + 1) { record = last; break; }
      await sleep(50);
    }
    if (!record) throw new Error('no recovery report');
    times.push(record.recoveryMs);
    await sleep(300);
  }
  return { times, spareUsed: logCount('engine page moves to the spare web process') };
}

// The least program's lines ("ready <ms>", "ended"), one at a time.
function lineReader(stream) {
  let buffered = '';
  const lines = [];
  let waiting = null;
  stream.on('data', (chunk) => {
    buffered += chunk;
    let end;
    while ((end = buffered.indexOf('\n')) >= 0) {
      lines.push(buffered.slice(0, end));
      buffered = buffered.slice(end + 1);
    }
    if (waiting && lines.length) { const wake = waiting; waiting = null; wake(); }
  });
  return async (limitMs) => {
    if (!lines.length) await Promise.race([new Promise((resolve) => { waiting = resolve; }), sleep(limitMs)]);
    return lines.shift();
  };
}

async function nextReady(nextLine) {
  for (let n = 0; n < 20; n++) {
    const line = await nextLine(30000);
    if (line === undefined) throw new Error('least program: no page');
    if (line.startsWith('ready ')) return Number(line.slice(6));
  }
  throw new Error('least program: no page');
}

async function leastRuns() {
  const child = spawn(leastBin, [`${base}/`], { stdio: ['ignore', 'pipe', 'ignore'] });
  const nextLine = lineReader(child.stdout);
  const times = [];
  try {
    await nextReady(nextLine);
    await sleep(2000);
    for (let i = 0; i < runs; i++) {
      const pids = descendants(child.pid, 'WebKitWebProces');
      if (pids.length === 0) throw new Error('least program: no web process');
      const killedAt = performance.timeOrigin + performance.now();
      process.kill(pids[0], 'SIGKILL');
      times.push((await nextReady(nextLine)) - killedAt);
      await sleep(300);
    }
  } finally {
    child.kill('SIGTERM');
  }
  return times;
}

async function chromiumRuns() {
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--no-first-run', '--disable-gpu', '--no-proxy-server', '--renderer-process-limit=1'],
  });
  const page = await browser.newPage();
  await page.goto(`${base}/`, { waitUntil: 'load' });
  const times = [];
  for (let i = 0; i < runs; i++) {
    await page.waitForFunction(() => !!window.engine, { timeout: 30000 });
    const renderers = execFileSync('ps', ['-eo', 'pid=,args='], { encoding: 'utf8' })
      .split('\n').filter((line) => line.includes('--type=renderer') && !line.includes('--extension-process'))
      .map((line) => Number(line.trim().split(/\s+/)[0]));
    const owned = renderers.filter((pid) => {
      for (let up = pid, n = 0; up > 1 && n < 20; n++) {
        if (up === browser.process().pid) return true;
        try { up = Number(fs.readFileSync(`/proc/${up}/stat`, 'utf8').split(') ')[1].split(' ')[1]); } catch (e) { return false; }
      }
      return false;
    });
    if (owned.length === 0) throw new Error('no renderer');
    const crashed = new Promise((resolve) => page.once('error', resolve));
    const started = process.hrtime.bigint();
    for (const pid of owned) process.kill(pid, 'SIGKILL');
    await crashed;
    await page.reload({ waitUntil: 'load' }).catch(() => {});
    await page.waitForFunction(() => !!window.engine, { timeout: 30000, polling: 5 });
    times.push(Number(process.hrtime.bigint() - started) / 1e6);
  }
  await browser.close();
  return times;
}

(async () => {
  const tazuResult = await tazuRuns();
  const tazu = stats(tazuResult.times);
  const least = stats(await leastRuns());
  const chromium = stats(await chromiumRuns());
  const fmt = (v) => v.toFixed(0).padStart(10);
  const ratio = (a, b) => `${(a / b).toFixed(2).padStart(9)}x`;
  console.log(`web-content crash recovery, ${runs} kills each (ms, kill -> restored page);` +
              ` TAZU took the spare road ${tazuResult.spareUsed} times`);
  console.log(`${'figure'.padEnd(12)}${'TAZU'.padStart(10)}${'least'.padStart(10)}${'Chromium'.padStart(10)}` +
              `${'/least'.padStart(10)}${'/Chromium'.padStart(10)}`);
  for (const name of ['median', 'worst']) {
    console.log(`${name.padEnd(12)}${fmt(tazu[name])}${fmt(least[name])}${fmt(chromium[name])}` +
                `${ratio(tazu[name], least[name])}${ratio(tazu[name], chromium[name])}`);
  }
  console.log('least = the least GTK 4 + WebKitGTK program reloading its view; goals: TAZU / least at most 0.5,' +
              ' TAZU / Chromium at most 0.8');
  process.exit(0);
})().catch((error) => { console.log(`FAIL ${error.message}`); process.exit(1); });
