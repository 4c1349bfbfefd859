// A browser remote: headless Chromium opens the pairing URL (on loopback) and stays on the page.
//
//   node browser_remote.js <url>
//
// Prints "ok connected" once the page has joined the relay, then stays until stdin closes (or 60 s
// have passed). Prints "FAIL <why>" and exits 1 on failure.
'use strict';
const puppeteer = require('puppeteer-core');

const [url] = process.argv.slice(2);

function fail(why) {
  console.log(`FAIL ${why}`);
  process.exit(1);
}

setTimeout(() => fail('timed out'), 60000).unref();

(async () => {
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--no-first-run', '--disable-gpu', '--no-proxy-server'],
  });
  const page = await browser.newPage();
  await page.goto(url, { waitUntil: 'load', timeout: 30000 });
  await page.waitForFunction(() => window.tazuRemote && window.tazuRemote.phase === 'connected', { timeout: 30000 });
  console.log('ok connected');
  process.stdin.resume();
  await new Promise((resolve) => {
    process.stdin.on('end', resolve);
    process.stdin.on('close', resolve);
    setTimeout(resolve, 55000);
  });
  await browser.close();
  process.exit(0);
})().catch((error) => fail(error.message.split('\n')[0]));
