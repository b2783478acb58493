// The bus monitor page in Debian's chromium, headless, against the real programs: veksim as the
// bus with its devices, vekweb serving the page and the WebSocket endpoints, vekcoap for the
// CoAP panel. A screenshot of the page is left in the build directory.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { BUILD, Stack, launchChromium, sleep, waitFor } from './stack.mjs';

const ARTIFACTS = process.env.VEK_ARTIFACTS || path.join(BUILD, 'browser-artifacts');

const devices = {
  devices: [
    { device: 'echo', route: '2' },
    { device: 'readings', route: '4', format: 'text', period_ms: 200 },
    { device: 'readings', route: '5', format: 'senml_json', period_ms: 300 },
    { device: 'readings', route: '6', format: 'cbor', period_ms: 300 },
    { device: 'coap', route: '1.3.4', temp_format: 0 },
  ],
};

describe('bus monitor page', { timeout: 120000 }, () => {
  const stack = new Stack();
  let bus;
  let web;
  let browser;
  let page;
  const pageErrors = [];

  before(async () => {
    try {
      bus = await stack.startSim(devices);
      web = await stack.startWeb(bus);
      const coap = await stack.startCoap(bus);
      browser = await launchChromium({ viewport: { width: 1400, height: 900 } });
      page = await browser.context.newPage();
      page.on('pageerror', (e) => pageErrors.push(e.message));
      await page.goto(`http://127.0.0.1:${web}/?coap=127.0.0.1:${coap}`);
      await page.locator('#conn.open').waitFor({ timeout: 10000 });
    } catch (e) {
      e.message += `\n${stack.outputs()}`;
      throw e;
    }
  });

  after(async () => {
    if (page) {
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: path.join(ARTIFACTS, 'monitor.png') }).catch(() => {});
    }
    if (browser) await browser.close();
    await stack.stop();
  });

  const rows = (sel = '') => page.locator(`#messages tbody tr.msg${sel}`);

  test('shows live readings: text, a SenML table, decoded CBOR', async () => {
    await rows('[data-route="4"][data-label="text"]').first().waitFor({ timeout: 10000 });
    assert.match(await rows('[data-route="4"]').first().locator('.c-payload').innerText(), /^temp=\d+\.\d\dC hum=\d+\.\d%$/);
    const senml = rows('[data-route="5"][data-label="senml_json"]').first().locator('table.senml');
    await senml.waitFor({ timeout: 10000 });
    assert.match(await senml.innerText(), /veksim:5:temperature\s+\d+(\.\d+)?\s+Cel/);
    const cbor = rows('[data-route="6"][data-label="cbor"]').first();
    await cbor.waitFor({ timeout: 10000 });
    assert.match(await cbor.locator('.c-payload').innerText(), /^\{"seq": \d+, "temp": [\d.]+, "hum": [\d.]+\}$/);
    // The hex column shows the payload's bytes: "temp" is 74 65 6D 70.
    assert.match(await rows('[data-route="4"]').first().locator('.c-hex').innerText(), /^74 65 6D 70 /);
    // Rates per route.
    await page.locator('#rates tbody tr[data-route="4"]').waitFor({ timeout: 5000 });
    await waitFor(async () => /\/s$/.test(await page.locator('#rates tbody tr[data-route="4"] td:nth-child(3)').innerText()), 5000, 'a rate');
  });

  test('the send box puts a frame with its route and type on the bus', async () => {
    const send = async (route, type, payload, mode = 'text') => {
      await page.fill('#send-route', route);
      await page.fill('#send-type', type);
      await page.fill('#send-payload', payload);
      await page.check(`input[name="send-mode"][value="${mode}"]`);
      await page.click('#send-btn');
      await waitFor(async () => /^sent /.test(await page.locator('#send-status').innerText()), 5000, `the send of ${payload}`);
    };
    const arrived = (pred, what) => waitFor(() => stack.received().find(pred), 5000, what);

    await send('2', 'text', 'hello from the browser_with_underscores');
    const r1 = await arrived((r) => r.ch === '2' && r.typ === 'text', 'the text frame');
    assert.equal(r1.text, 'hello from the browser_with_underscores');
    // The echo device answers; the answer shows up in the monitor.
    await rows('[data-route="2"][data-label="text"].in').first().waitFor({ timeout: 5000 });
    assert.equal(await rows('[data-route="2"].in').first().locator('.c-payload').innerText(), 'hello from the browser_with_underscores');

    await send('3.1', 'raw', '00 ff 5f 10', 'hex');
    const r2 = await arrived((r) => r.ch === '3.1', 'the raw frame');
    assert.equal(r2.typ, 'raw');
    assert.equal(r2.hex, '00 FF 5F 10');

    // A label with an underscore goes through the per-route endpoint and arrives whole.
    await send('2', 'senml_json', '[{"n":"x","v":1}]');
    const r3 = await arrived((r) => r.typ === 'senml_json', 'the senml_json frame');
    assert.equal(r3.ch, '2');
    assert.equal(r3.text, '[{"n":"x","v":1}]');

    // Refused before sending: a bad route, bad hex.
    await page.fill('#send-route', '1.300');
    await page.click('#send-btn');
    assert.match(await page.locator('#send-status').innerText(), /above 127/);
    await page.fill('#send-route', '2');
    await page.fill('#send-payload', 'xyz');
    await page.check('input[name="send-mode"][value="hex"]');
    await page.click('#send-btn');
    assert.match(await page.locator('#send-status').innerText(), /not hexadecimal/);
    await page.check('input[name="send-mode"][value="text"]');
  });

  test('filters hide what they should', async () => {
    await page.fill('#route-filter', '4');
    await sleep(700);
    const routes = await rows().evaluateAll((trs) => trs.map((t) => t.dataset.route));
    assert.ok(routes.length > 0);
    assert.deepEqual([...new Set(routes)], ['4']);
    await page.fill('#route-filter', '!4, !6');
    await sleep(700);
    assert.equal(await rows('[data-route="4"]').count(), 0);
    assert.ok(await rows('[data-route="5"]').count() > 0);

    await page.fill('#route-filter', '');
    await page.click('#type-chips button[data-label="text"]');
    await sleep(700);
    assert.equal(await rows('[data-label="text"]').count(), 0);
    assert.ok(await rows('[data-label="senml_json"]').count() > 0);
    await page.click('#type-chips button[data-label="text"]');
    await rows('[data-label="text"]').first().waitFor({ timeout: 5000 });
  });

  test('pause holds the table and counts what arrives meanwhile', async () => {
    await page.click('#pause');
    const before = await rows().first().getAttribute('data-id');
    await waitFor(async () => /paused, \d+ new/.test(await page.locator('#shown').innerText()), 5000, 'new messages while paused');
    assert.equal(await rows().first().getAttribute('data-id'), before);
    await page.click('#pause');
    await waitFor(async () => (await rows().first().getAttribute('data-id')) !== before, 5000, 'the table to move on');
  });

  test('the CoAP panel shows temp, and led follows PUT', async () => {
    await page.click('button[data-coap="GET temp"]');
    await waitFor(async () => /^200/.test(await page.locator('#coap-status').innerText()), 10000, 'the temp answer');
    assert.match(await page.locator('#coap-body-out').innerText(), /^\d+\.\d\d$/);
    await page.click('button[data-coap="PUT led on"]');
    await waitFor(async () => (await page.locator('#coap-body-out').innerText()) === 'on', 10000, 'led on');
    await page.click('button[data-coap="GET led"]');
    await waitFor(async () => /GET \/1\.3\.4\/led/.test(await page.locator('#coap-meta').innerText()), 10000, 'the led answer');
    assert.equal(await page.locator('#coap-body-out').innerText(), 'on');
  });

  test('the route view follows one route through the per-route endpoint', async () => {
    await page.click('#rates tbody tr[data-route="4"]');
    assert.equal(await page.locator('#rv-route').inputValue(), '4');
    assert.equal(await page.locator('#rv-type').inputValue(), 'text');
    const rv = page.locator('#rv-messages tbody tr');
    await rv.first().waitFor({ timeout: 5000 });
    assert.match(await rv.first().locator('.c-payload').innerText(), /^temp=/);

    await page.fill('#rv-type', 'text');
    await page.fill('#rv-route', '2');
    await page.click('#rv-open');
    await waitFor(async () => !(await page.locator('#rv-send-btn').isDisabled()), 5000, 'the route view to open');
    await page.fill('#rv-payload', 'via the route view');
    await page.click('#rv-send-btn');
    await waitFor(() => stack.received().find((r) => r.text === 'via the route view' && r.ch === '2' && r.typ === 'text'), 5000, 'the frame from the route view');
    // The echo comes back on the same endpoint.
    await waitFor(async () => (await rv.count()) >= 2, 5000, 'the echo in the route view');
    await page.click('[data-tab="all"]');
    assert.deepEqual(pageErrors, []);
    assert.ok(stack.running('vekweb') && stack.running('veksim') && stack.running('vekcoap'), stack.outputs());
  });

  test('a lost gateway connection is marked, and the page reconnects', async () => {
    await stack.kill('vekweb');
    await page.locator('#conn.closed').waitFor({ timeout: 5000 });
    await page.locator('#messages tbody tr.note', { hasText: 'connection lost' }).waitFor({ timeout: 5000 });
    await stack.startWeb(bus, web);
    await page.locator('#conn.open').waitFor({ timeout: 20000 });
    await page.locator('#messages tbody tr.note', { hasText: 'connected again' }).waitFor({ timeout: 5000 });
    const note = await page.locator('#messages tbody tr.note').first().getAttribute('class');
    await waitFor(async () => (await page.locator('#messages tbody tr').first().getAttribute('class')) !== note, 5000, 'messages after the gap');
  });
});
