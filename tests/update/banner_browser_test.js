// Runs the update banner scripts in headless Chromium and checks what a user
// sees and can do: one banner at a time, texts shown verbatim, the buttons,
// the route the accept button opens, the automatic removal after 20 s, and a
// page without a body.
//   node banner_browser_test.js <update-banner-script executable>
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const SOURCE_DIR = process.env.TAVO_SOURCE_DIR || path.resolve(__dirname, '..', '..');
const CHROMIUM = '/usr/bin/chromium';
const SKIP = 77;

function playwright() {
  for (const paths of [[SOURCE_DIR], undefined]) {
    try {
      return require(require.resolve('playwright-core', paths ? { paths } : undefined));
    } catch {}
  }
  return null;
}

async function main() {
  const pw = playwright();
  if (!pw || !fs.existsSync(CHROMIUM)) {
    console.log('skipped: headless Chromium or playwright-core is missing');
    process.exit(SKIP);
  }
  const scripts = JSON.parse(execFileSync(process.argv[2]).toString());
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><html><head><title>page</title></head><body><p>Page</p></body></html>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  const browser = await pw.chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run'],
  });
  let passed = 0;
  let failed = 0;
  async function check(name, body) {
    const page = await browser.newPage();
    try {
      await page.clock.install();
      await page.goto(`${base}/lorvak/`);
      await body(page);
      passed++;
      console.log(`ok - ${name}`);
    } catch (error) {
      failed++;
      console.log(`not ok - ${name}\n${error.stack}`);
    } finally {
      await page.close();
    }
  }
  const banner = (page) =>
    page.evaluate(() => {
      const all = document.querySelectorAll('#tavo-update-banner');
      const b = all[0];
      if (!b) return { count: 0 };
      return {
        count: all.length,
        parent: b.parentElement.tagName,
        role: b.getAttribute('role'),
        live: b.getAttribute('aria-live'),
        title: b.querySelector('strong').textContent,
        text: b.querySelector('div').textContent,
        markup: b.querySelectorAll('img').length,
        buttons: [...b.querySelectorAll('button')].map((x) => ({ label: x.textContent, type: x.type })),
      };
    });

  await check('the offer banner shows its texts verbatim, with two buttons', async (page) => {
    await page.evaluate(scripts.offer);
    await page.evaluate(scripts.offer);
    const seen = await banner(page);
    assert.equal(seen.count, 1);
    assert.equal(seen.parent, 'BODY');
    assert.equal(seen.role, 'alertdialog');
    assert.equal(seen.live, 'assertive');
    assert.equal(seen.title, scripts.title);
    assert.equal(seen.text, scripts.text);
    assert.equal(seen.markup, 0);
    assert.deepEqual(seen.buttons, [
      { label: 'Plus tard', type: 'button' },
      { label: 'Mettre à jour', type: 'button' },
    ]);
    // An offer banner stays until the user decides.
    await page.clock.runFor(60000);
    assert.equal((await banner(page)).count, 1);
    await page.click('#tavo-update-banner button:first-of-type');
    assert.equal((await banner(page)).count, 0);
  });

  await check('accepting opens the reserved route on the page origin', async (page) => {
    await page.evaluate(scripts.offer);
    const request = page.waitForRequest((r) => r.url().includes('__tavo_update__'));
    await page.click('#tavo-update-banner button:last-of-type');
    assert.equal((await request).url(), `${base}/__tavo_update__/install`);
  });

  await check('the accept button is disabled and says it is preparing', async (page) => {
    await page.route('**/__tavo_update__/**', () => {}); // held: the page stays
    await page.evaluate(scripts.offer);
    const state = await page.evaluate(() => {
      const b = document.querySelector('#tavo-update-banner button:last-of-type');
      b.click();
      return { disabled: b.disabled, label: b.textContent };
    });
    assert.deepEqual(state, { disabled: true, label: "Préparation…" });
  });

  await check('a notice has only "Fermer" and goes away after 20 s', async (page) => {
    await page.evaluate(scripts.notice);
    const seen = await banner(page);
    assert.deepEqual(seen.buttons, [{ label: 'Fermer', type: 'button' }]);
    await page.clock.runFor(19000);
    assert.equal((await banner(page)).count, 1);
    await page.clock.runFor(1500);
    assert.equal((await banner(page)).count, 0);
  });

  await check('a new banner replaces the previous one, whatever its kind', async (page) => {
    await page.evaluate(scripts.offer);
    await page.evaluate(scripts.notice);
    const seen = await banner(page);
    assert.equal(seen.count, 1);
    assert.deepEqual(seen.buttons.map((b) => b.label), ['Fermer']);
  });

  await check('a page without a body gets the banner on its root element', async (page) => {
    await page.evaluate(() => document.body.remove());
    await page.evaluate(scripts.notice);
    assert.equal((await banner(page)).parent, 'HTML');
  });

  await browser.close();
  server.close();
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
