// The HUD page in a real Chromium against the real tamvo program (AI client in mock mode).
import assert from 'node:assert/strict';
import path from 'node:path';
import { tmpdir } from 'node:os';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';

import { MOCK_TRANSCRIPT, startTamvo } from './tamvo.mjs';

const HELLO_REPLY = 'At your service, sir. You said: hello';
const HINDI_REPLY = 'Ji sir, main theek hoon. Bataiye kya karna hai?';
const LOCK_ALERT = 'Five wrong PIN attempts from the phone link. Locked for 10 minutes.';
const SHOTS = process.env.HUD_SCREENSHOT_DIR || tmpdir();
const STEP = { timeout: 10000 };

let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.TAMVO_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // A built-in test tone stands in for the microphone, allowed without a prompt.
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
  });
});

after(async () => {
  await browser?.close();
});

// A page that records what it asks the server and fails the test on any script error.
async function openHud(server, { tunnel = false, viewport = { width: 1280, height: 800 } } = {}) {
  const context = await browser.newContext({
    viewport,
    // The tunnel's edge adds this to every request it forwards.
    extraHTTPHeaders: tunnel ? { 'Cf-Ray': 'test' } : {},
  });
  const page = await context.newPage();
  const errors = [];
  const requests = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/')) requests.push(r);
  });
  await page.goto(server.url + '/');
  return {
    page,
    requests,
    posted(route) {
      return requests.filter((r) => r.method() === 'POST' && new URL(r.url()).pathname === route)
        .map((r) => ({ json: safeJson(r.postData()), type: r.headers()['content-type'] }));
    },
    async close() {
      await context.close();
      assert.deepEqual(errors, [], 'the page raised script errors');
    },
  };
}

function safeJson(text) {
  try { return JSON.parse(text); } catch { return null; }
}

async function ask(page, text) {
  await page.fill('#text', text);
  await page.press('#text', 'Enter');
}

const lastReply = (page) => page.locator('.msg.tamvo:not(.pending)').last();

async function online(page) {
  await page.locator('#conn[data-state="online"]').waitFor(STEP);
}

async function until(check, what, ms = 8000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe('HUD on the PC', () => {
  let server;
  before(async () => { server = await startTamvo(); });
  after(async () => { await server?.stop(); });

  test('shows its name, the served version, languages and the PC status', async () => {
    const hud = await openHud(server);
    const { page } = hud;
    const state = (await server.api('/api/state')).data;
    assert.match(await page.title(), /T\.A\.M\.V\.O/);
    await assert.doesNotReject(page.getByRole('heading', { name: 'T.A.M.V.O' }).waitFor(STEP));
    await page.locator('#version').filter({ hasText: `v${state.version}` }).waitFor(STEP);
    await online(page);
    assert.equal(await page.locator('#lang option').count(), state.languages.length);
    assert.equal(await page.locator('#login').isVisible(), false, 'the PC never needs the PIN');

    // Whatever the server reports is shown, one row per field.
    const live = (await server.api('/api/live?since=0')).data;
    for (const key of Object.keys(live.stats)) {
      await page.locator(`#stats dd[data-key="${key}"]`).waitFor(STEP);
    }
    const cpu = await page.locator('#stats dd[data-key="cpu"]').textContent();
    assert.equal(cpu, `${live.stats.cpu}%`);
    await hud.close();
  });

  test('a typed question shows the reply, speaks it, and treats markup as text', async () => {
    const hud = await openHud(server);
    const { page } = hud;
    await online(page);
    await ask(page, 'hello');
    await page.locator('.msg.you', { hasText: 'hello' }).waitFor(STEP);
    await lastReply(page).filter({ hasText: HELLO_REPLY }).waitFor(STEP);
    assert.equal(await page.inputValue('#text'), '', 'the box is cleared after sending');
    // The reply went to the voice route; mock mode has no voice, which must stay quiet.
    await until(() => hud.posted('/api/tts').some((r) => r.json?.text === HELLO_REPLY), 'the reply to be spoken');
    assert.equal(await page.locator('#notice').isVisible(), false);
    assert.equal(await lastReply(page).getAttribute('class'), 'msg tamvo');

    // What the assistant did is listed small under the reply.
    await ask(page, 'open notepad');
    await lastReply(page).locator('.actions li', { hasText: 'open_app' }).waitFor(STEP);

    // Words and replies are shown, never parsed as HTML.
    const markup = '<img src=x onerror="window.injected=1"><u>under</u>';
    await ask(page, markup);
    await page.locator('.msg.you').last().filter({ hasText: markup }).waitFor(STEP);
    await lastReply(page).filter({ hasText: 'You said: <img' }).waitFor(STEP);
    assert.equal(await page.locator('#chat img, #chat u').count(), 0, 'no element made from his words');
    assert.equal(await page.evaluate(() => window.injected), undefined);

    // With speech off, nothing more is sent to the voice route, and the choice is remembered.
    await page.uncheck('#speak');
    const spoken = hud.posted('/api/tts').length;
    await ask(page, 'aap kaise ho');
    await lastReply(page).filter({ hasText: HINDI_REPLY }).waitFor(STEP);
    await page.waitForTimeout(300);
    assert.equal(hud.posted('/api/tts').length, spoken);
    await page.reload();
    assert.equal(await page.isChecked('#speak'), false);
    await page.check('#speak');
    await hud.close();
  });

  test('one spoken request: claims the microphone, sends the recording, answers, releases', async () => {
    const hud = await openHud(server);
    const { page } = hud;
    await online(page);
    await page.click('#mic');
    await page.locator('#mic[aria-pressed="true"]').waitFor(STEP);
    const claimed = await until(() => server.readMic(), 'the claim');
    assert.equal(claimed.owner, server.port);
    // The claim is renewed while listening, well within its 8 s life.
    await until(() => server.readMic()?.at > claimed.at, 'a renewal', 5000);
    await page.click('#mic');
    await page.locator('#mic[aria-pressed="false"]').waitFor(STEP);

    await page.locator('.msg.you', { hasText: MOCK_TRANSCRIPT }).waitFor(STEP);
    await lastReply(page).filter({ hasText: HINDI_REPLY }).waitFor(STEP);
    const [recording] = hud.posted('/api/stt');
    assert.ok(recording, 'the recording was posted');
    assert.match(recording.type, /^audio\//, 'sent with the recording\'s own type');
    const heard = server.readLog().filter((l) => l.kind === 'stt');
    assert.equal(heard.length, 1);
    assert.ok(heard[0].bytes > 0, 'the recording is not empty');
    assert.equal(heard[0].text, MOCK_TRANSCRIPT);
    assert.deepEqual(hud.posted('/api/ask').map((r) => r.json.text), [MOCK_TRANSCRIPT]);
    await until(() => JSON.stringify(server.readMic()) === '{}', 'the release');
    await hud.close();
  });

  test('a microphone held by another Tamvo is not taken without asking', async () => {
    const hud = await openHud(server);
    const { page } = hud;
    await online(page);
    server.claimMicElsewhere();
    await page.click('#mic');
    await page.locator('#notice', { hasText: 'Another Tamvo window is listening' }).waitFor(STEP);
    assert.equal(await page.getAttribute('#mic', 'aria-pressed'), 'false');
    assert.equal(server.readMic().owner, server.port + 1);

    await page.click('#notice-action');      // "Use it here"
    await page.locator('#mic[aria-pressed="true"]').waitFor(STEP);
    assert.equal(server.readMic().owner, server.port);

    // The other window takes it back: the next renewal fails and nothing is sent.
    server.claimMicElsewhere();
    await page.locator('#notice', { hasText: 'took the microphone' }).waitFor(STEP);
    await page.locator('#mic[aria-pressed="false"]').waitFor(STEP);
    assert.equal(hud.posted('/api/stt').length, 0);
    assert.equal(server.readMic().owner, server.port + 1, 'its claim is left alone');
    await hud.close();
  });

  test('a live call shows the server\'s reason when no key is given', async () => {
    const hud = await openHud(server);
    const { page } = hud;
    await online(page);
    await page.click('#live');
    const expected = (await server.api('/api/rt/session', {}));
    assert.equal(expected.status, 502);
    await page.locator('#notice-text').filter({ hasText: expected.data.error }).waitFor(STEP);
    await hud.close();
  });

  test('the chosen language stays chosen after a reload', async () => {
    const hud = await openHud(server);
    const { page } = hud;
    await online(page);
    await page.selectOption('#lang', 'en');
    await until(() => hud.posted('/api/lang').length === 1, 'the choice to be sent');
    assert.deepEqual(hud.posted('/api/lang')[0].json, { lang: 'en' });
    await page.reload();
    await page.locator('#lang option').first().waitFor({ state: 'attached', ...STEP });
    assert.equal(await page.inputValue('#lang'), 'en');
    await hud.close();
  });

  test('through the tunnel without a PIN on the PC, the PIN screen says why it cannot open', async () => {
    const hud = await openHud(server, { tunnel: true, viewport: { width: 390, height: 844 } });
    const { page } = hud;
    await page.locator('#login').waitFor({ state: 'visible', ...STEP });
    await page.locator('#conn[data-state="locked"]').waitFor(STEP);
    await page.fill('#pin', '1234');
    await page.press('#pin', 'Enter');
    await page.locator('#login-error', { hasText: 'Set a PIN on the PC first (Settings).' }).waitFor(STEP);
    assert.equal(await page.locator('#login').isVisible(), true);
    await hud.close();
  });
});

describe('HUD through the phone link with a PIN', () => {
  let server;
  before(async () => { server = await startTamvo({ config: { pin: '2468' } }); });
  after(async () => { await server?.stop(); });

  async function enterPin(page, pin) {
    await page.fill('#pin', pin);
    await page.press('#pin', 'Enter');
  }

  test('a wrong PIN is refused; the right one opens the HUD and he can ask', async () => {
    const hud = await openHud(server, { tunnel: true, viewport: { width: 390, height: 844 } });
    const { page } = hud;
    await page.locator('#login').waitFor({ state: 'visible', ...STEP });
    await enterPin(page, '1111');
    await page.locator('#login-error', { hasText: 'Wrong PIN' }).waitFor(STEP);
    assert.equal(await page.locator('#login').isVisible(), true);

    await enterPin(page, '2468');
    await page.locator('#login').waitFor({ state: 'hidden', ...STEP });
    await online(page);
    await ask(page, 'hello');
    await lastReply(page).filter({ hasText: HELLO_REPLY }).waitFor(STEP);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth),
      'nothing is wider than the phone screen');
    await page.screenshot({ path: path.join(SHOTS, 'hud-phone.png') });

    // A question sent while locked out waits for the PIN and is then answered.
    await page.context().clearCookies();
    await ask(page, 'aap kaise ho');
    await page.locator('#login').waitFor({ state: 'visible', ...STEP });
    await enterPin(page, '2468');
    await lastReply(page).filter({ hasText: HINDI_REPLY }).waitFor(STEP);
    await hud.close();
  });

  test('five wrong PINs lock the phone link and the PC\'s HUD announces it', async () => {
    const pc = await openHud(server);
    await online(pc.page);
    await ask(pc.page, 'hello');
    await lastReply(pc.page).filter({ hasText: HELLO_REPLY }).waitFor(STEP);

    const phone = await openHud(server, { tunnel: true, viewport: { width: 390, height: 844 } });
    await phone.page.locator('#login').waitFor({ state: 'visible', ...STEP });
    for (let i = 0; i < 5; i++) {
      await enterPin(phone.page, '0000');
      await until(() => phone.posted('/api/login').length === i + 1, `attempt ${i + 1}`);
      await phone.page.locator('#pin-go:enabled').waitFor(STEP);
      assert.equal(await phone.page.textContent('#login-error'), 'Wrong PIN');
    }
    // Locked: even the right PIN is refused, with the server's words.
    await enterPin(phone.page, '2468');
    await phone.page.locator('#login-error', { hasText: 'Too many wrong PINs. Try again in 10 minutes.' }).waitFor(STEP);

    const alert = pc.page.locator('#events li.speak', { hasText: LOCK_ALERT });
    await alert.waitFor(STEP);
    assert.equal(await pc.page.locator('#events li', { hasText: LOCK_ALERT }).count(), 1, 'shown once');
    await until(() => pc.posted('/api/tts').some((r) => r.json?.text === LOCK_ALERT), 'the alert to be spoken');
    // Later polls ask only for what came after it.
    const newest = Math.max(...(await server.api('/api/live?since=0')).data.events.map((e) => e.t));
    await until(() => pc.requests.some((r) => {
      const u = new URL(r.url());
      return u.pathname === '/api/live' && Number(u.searchParams.get('since')) === newest;
    }), 'a poll from the newest event on');
    await pc.page.screenshot({ path: path.join(SHOTS, 'hud.png') });
    await phone.close();
    await pc.close();
  });
});
