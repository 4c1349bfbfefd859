// Web-content crash recovery, side by side. TAZU: its engine page's web process is killed with
// SIGKILL and TAZU's own recovery report (kill → reloaded page reported back) is read from
// "/api/native/sentry-status". Chromium (headless, driven by puppeteer-core): the same engine page
// is loaded, its renderer killed with SIGKILL, the tab reloaded, and the time from the kill to the
// page's same mark (its "/api/show/recovered" report, seen by the page as window.tazuRestored or
// window.engine) is taken. Prints median and worst of each and the ratio TAZU / Chromium.
//
//   node bench/webcontent_recovery.js <httpPort> <tazuPid> [runs]
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const puppeteer = require(path.join(__dirname, '..', 'tests', 'e2e', 'browser', 'node_modules', 'puppeteer-core'));

const [port, tazuPid, runsText] = process.argv.slice(2);
const runs = Number(runsText || 20);
const base = `http://127.0.0.1:${port}`;
setTimeout(() => { console.log('FAIL timed out'); process.exit(1); }, 15 * 60 * 1000).unref();

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function descendants(root, name) {
  const parents = new Map();
  const names = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8'); } catch (error) { continue; }
    const close = stat.lastIndexOf(')');
    names.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close));
    parents.set(Number(entry), Number(stat.slice(close + 2).split(' ')[1]));
  }
  const out = [];
  for (const [pid, comm] of names) {
    if (comm !== name) continue;
    for (let up = parents.get(pid); up > 1; up = parents.get(up)) {
      if (up === root) { out.push(pid); break; }
    }
  }
  return out;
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
    let pids = [];
    for (let t = 0; t < 300 && pids.length === 0; t++) {
      pids = descendants(Number(tazuPid), 'WebKitWebProces');
      if (pids.length === 0) await sleep(100);
    }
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
  const tazu = stats(await tazuRuns());
  const chromium = stats(await chromiumRuns());
  const fmt = (v) => v.toFixed(0).padStart(10);
  console.log(`web-content crash recovery, ${runs} kills each (ms, kill -> restored page)`);
  console.log(`${'figure'.padEnd(12)}${'TAZU'.padStart(10)}${'Chromium'.padStart(10)}${'ratio'.padStart(9)}`);
  console.log(`${'median'.padEnd(12)}${fmt(tazu.median)}${fmt(chromium.median)}${(tazu.median / chromium.median).toFixed(2).padStart(8)}x`);
  console.log(`${'worst'.padEnd(12)}${fmt(tazu.worst)}${fmt(chromium.worst)}${(tazu.worst / chromium.worst).toFixed(2).padStart(8)}x`);
  console.log('ratio = TAZU / Chromium (below 1.5 meets the goal)');
  process.exit(0);
})().catch((error) => { console.log(`FAIL ${error.message}`); process.exit(1); });
