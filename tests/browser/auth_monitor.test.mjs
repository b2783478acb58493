// The monitor page behind vekweb's access control, in headless chromium: the page asks for the
// token, the login sets the cookie, and with it the page and its WebSocket work as without.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Stack, launchChromium, waitFor } from './stack.mjs';

const TOKEN = 'page-Nf83kDq2Lm';

describe('monitor page with access control', { timeout: 120000 }, () => {
  const stack = new Stack();
  let browser;
  let page;
  let web;
  const pageErrors = [];

  before(async () => {
    try {
      const bus = await stack.startSim({ devices: [{ device: 'echo', route: '2' },
        { device: 'readings', route: '4', format: 'text', period_ms: 200 }] });
      const tokens = path.join(stack.dir, 'tokens');
      fs.writeFileSync(tokens, `# the monitor's token\n${TOKEN}\n`);
      web = await stack.startWeb(bus, 0, ['--tokenfile', tokens]);
      browser = await launchChromium();
      page = await browser.context.newPage();
      page.on('pageerror', (e) => pageErrors.push(e.message));
    } catch (e) {
      e.message += `\n${stack.outputs()}`;
      throw e;
    }
  });

  after(async () => {
    if (browser) await browser.close();
    await stack.stop();
  });

  test('without the token the page shows the login form', async () => {
    const res = await page.goto(`http://127.0.0.1:${web}/`);
    assert.equal(res.status(), 401);
    assert.equal(await page.locator('#messages').count(), 0);
    await page.locator('input[name="token"]').waitFor({ timeout: 5000 });
  });

  test('after the login the page and its WebSocket work', async () => {
    try {
      await page.fill('input[name="token"]', TOKEN);
      await page.click('button');
      await page.waitForURL(`http://127.0.0.1:${web}/`);
      const cookies = await browser.context.cookies();
      const c = cookies.find((x) => x.name === 'vekweb_token');
      assert.ok(c, JSON.stringify(cookies));
      assert.equal(c.httpOnly, true);
      assert.equal(c.sameSite, 'Strict');
      await page.locator('#conn.open').waitFor({ timeout: 10000 });
      await page.locator('#messages tbody tr.msg[data-route="4"][data-label="text"]').first().waitFor({ timeout: 10000 });
      await page.fill('#send-route', '2');
      await page.fill('#send-type', 'text');
      await page.fill('#send-payload', 'logged in');
      await page.check('input[name="send-mode"][value="text"]');
      await page.click('#send-btn');
      const r = await waitFor(() => stack.received().find((x) => x.ch === '2' && x.text === 'logged in'), 5000, 'the frame on the bus');
      assert.equal(r.typ, 'text');
      assert.deepEqual(pageErrors, []);
    } catch (e) {
      e.message += `\n${stack.outputs()}`;
      throw e;
    }
  });

  test('the token is in none of the gateway output', () => {
    const out = stack.procs.filter((p) => p.name === 'vekweb').map((p) => fs.readFileSync(p.out, 'utf8')).join('');
    assert.ok(out.includes('"method":"POST","uri":"/login"'), out);
    assert.ok(!out.includes(TOKEN), out);
  });
});
