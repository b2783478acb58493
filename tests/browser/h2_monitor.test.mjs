// The monitor page over https from vekweb on its TLS port 443, in headless chromium: the page and
// its files arrive over HTTP/2, the WebSocket (which HTTP/2 does not carry here) opens over
// HTTP/1.1 on the same port, and bus records flow both ways. Port 443 needs a network of its own:
// run under `unshare -n` with the loopback up (see tests/http2/CMakeLists.txt).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ROOT } from './www.mjs';
import { Stack, launchChromium, waitFor } from './stack.mjs';

describe('monitor page over https with HTTP/2', { timeout: 120000 }, () => {
  const stack = new Stack();
  let browser;
  let page;
  let web;
  let keys;
  const pageErrors = [];

  before(async () => {
    try {
      keys = fs.mkdtempSync(path.join(os.tmpdir(), 'vek-h2-keys-'));
      execFileSync('/usr/bin/openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
        '-nodes', '-days', '2', '-subj', '/CN=localhost', '-keyout', path.join(keys, 'key.pem'),
        '-out', path.join(keys, 'cert.pem')], { stdio: 'ignore' });
      const bus = await stack.startSim({ devices: [{ device: 'echo', route: '2' },
        { device: 'readings', route: '4', format: 'text', period_ms: 200 }] });
      web = stack.start('vekweb', ['tcp', '--turl', '127.0.0.1', '--tport', String(bus), '--tls', '--keypath', keys,
        '--www', path.join(ROOT, 'www')]);
      await waitFor(() => web.out().includes('https server started'), 10000, 'vekweb to serve https');
      browser = await launchChromium({ ignoreHTTPSErrors: true }, ['--ignore-certificate-errors']);
      page = await browser.context.newPage();
      page.on('pageerror', (e) => pageErrors.push(e.message));
      await page.goto('https://localhost/');
    } catch (e) {
      e.message += `\n${stack.outputs()}`;
      throw e;
    }
  });

  after(async () => {
    if (browser) await browser.close();
    await stack.stop();
    if (keys) fs.rmSync(keys, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  });

  test('the page and its files come over h2', async () => {
    const protocols = await page.evaluate(() => [
      ...performance.getEntriesByType('navigation'),
      ...performance.getEntriesByType('resource'),
    ].map((e) => [e.name, e.nextHopProtocol]));
    assert.ok(protocols.length >= 2, JSON.stringify(protocols));
    for (const [name, proto] of protocols) {
      if (name.startsWith('https://localhost/') && !name.includes('/ws/')) assert.equal(proto, 'h2', name);
    }
  });

  test('the WebSocket opens beside it and carries records both ways', async () => {
    try {
      await page.locator('#conn.open').waitFor({ timeout: 10000 });
      await page.locator('#messages tbody tr.msg[data-route="4"][data-label="text"]').first().waitFor({ timeout: 10000 });
      await page.fill('#send-route', '2');
      await page.fill('#send-type', 'text');
      await page.fill('#send-payload', 'over h1 beside h2');
      await page.check('input[name="send-mode"][value="text"]');
      await page.click('#send-btn');
      const r = await waitFor(() => stack.received().find((x) => x.ch === '2' && x.text === 'over h1 beside h2'), 5000, 'the frame on the bus');
      assert.equal(r.typ, 'text');
      assert.deepEqual(pageErrors, []);
    } catch (e) {
      e.message += `\n${stack.outputs()}`;
      throw e;
    }
  });

  test('each request of the page has its log line', () => {
    const lines = web.out().split('\n').filter((l) => l.startsWith('{"time"')).map((l) => JSON.parse(l));
    assert.ok(lines.some((l) => l.uri === '/' && l.status === 200), web.out());
    assert.ok(lines.some((l) => /^\/js\//.test(l.uri) && l.status === 200), web.out());
  });
});
