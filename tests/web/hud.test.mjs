// The HUD page in a real Chromium against the real tamvo program: its AI client in mock mode, or
// with the simulated account and AI services behind it.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { tmpdir } from 'node:os';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';

import { DEMO, MOCK_TRANSCRIPT, startSim, startTamvo } from './tamvo.mjs';

const HELLO_REPLY = 'At your service, sir. You said: hello';
const HINDI_REPLY = 'Ji sir, main theek hoon. Bataiye kya karna hai?';
const LOCK_ALERT = 'Five wrong PIN attempts from the phone link. Locked for 10 minutes.';
const SHOTS = process.env.HUD_SCREENSHOT_DIR || tmpdir();
const STEP = { timeout: 10000 };
const PHONE = { width: 390, height: 844 };
const EMAIL_CODE = '246810';
const WRONG_PASSWORD =
  'Email or password is incorrect. If you sign in with a code by e-mail, choose "E-mail code" and then "Send code".';
const PC_ONLY = 'Account settings can be changed only on the PC.';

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

// The live call seen from inside the page: the peer connections and data channels it makes, the
// microphone streams it gets, and what it sends on a channel (kept here: no real service answers).
function watchLiveCall() {
  const live = { peers: [], channels: [], sent: [], streams: [] };
  window.liveTest = live;
  const createDataChannel = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function (...args) {
    const channel = createDataChannel.apply(this, args);
    live.peers.push(this);
    live.channels.push(channel);
    channel.send = (text) => live.sent.push(JSON.parse(text));
    return channel;
  };
  const media = navigator.mediaDevices;
  const getUserMedia = media.getUserMedia.bind(media);
  media.getUserMedia = async (constraints) => {
    const stream = await getUserMedia(constraints);
    live.streams.push(stream);
    return stream;
  };
}

// A page that records what it asks the server and fails the test on any script error. `clock`:
// the page's timers run on a clock the test can move on (page.clock).
async function openHud(server, { tunnel = false, viewport = { width: 1280, height: 800 }, live = false, clock = false } = {}) {
  const context = await browser.newContext({
    viewport,
    // The tunnel's edge adds this to every request it forwards.
    extraHTTPHeaders: tunnel ? { 'Cf-Ray': 'test' } : {},
  });
  const page = await context.newPage();
  if (live) await page.addInitScript(watchLiveCall);
  if (clock) await page.clock.install();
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
    asked(route) {
      return requests.filter((r) => new URL(r.url()).pathname === route);
    },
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

// The HUD on a phone-sized screen through the tunnel, after the PIN login.
async function openPhone(server) {
  const hud = await openHud(server, { tunnel: true, viewport: PHONE });
  await hud.page.locator('#login').waitFor({ state: 'visible', ...STEP });
  await hud.page.fill('#pin', '2468');
  await hud.page.press('#pin', 'Enter');
  await online(hud.page);
  return hud;
}

// axe-core's (the accessibility engine's) violations on the page as it stands: each rule with its
// impact and the elements it found. Evaluated through DevTools: the page's own policy loads no
// script from elsewhere.
const AXE = readFileSync(new URL('./node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
async function accessibilityViolations(page) {
  await page.evaluate(AXE);
  return page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] }))
    .violations.map((v) => ({ rule: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) })));
}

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

// Every conversation turn needs the account: these sign in to the simulated one, and the AI
// client answers in mock mode.
describe('HUD on the PC', () => {
  let sim;
  let server;
  before(async () => {
    sim = await startSim();
    server = await startTamvo({ sim });
    await server.signIn();
  });
  after(async () => {
    await server?.stop();
    await sim?.stop();
  });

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

    // This PC's own figures, one row per field; without a battery it says so, and nothing is
    // said of charging.
    const live = (await server.api('/api/live?since=0')).data;
    for (const key of Object.keys(live.stats)) {
      if (key === 'charging' && live.stats.battery === null) continue;
      await page.locator(`#stats dd[data-key="${key}"]`).waitFor(STEP);
    }
    assert.match(await page.locator('#stats dd[data-key="cpu"]').textContent(), /^\d{1,3}%$/);
    assert.match(await page.locator('#stats dd[data-key="ram_total"]').textContent(), /^\d+(\.\d)? GB$/);
    if (live.stats.battery === null) {
      assert.equal(await page.textContent('#stats dd[data-key="battery"]'), 'No battery');
      assert.equal(await page.locator('#stats dd[data-key="charging"]').count(), 0);
    }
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
    await lastReply(page).locator('.actions li', { hasText: 'Open app' }).waitFor(STEP);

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

    // The conversation so far came back with the page; his words join it as the newest turn.
    await until(() => hud.posted('/api/ask').length === 1, 'his words to be asked');
    await page.locator('.msg.you').last().filter({ hasText: MOCK_TRANSCRIPT }).waitFor(STEP);
    await page.locator('.msg.tamvo.pending').waitFor({ state: 'detached', ...STEP });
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
    // The reload must not overtake the choice on its way to Tamvo.
    const saved = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/lang');
    await page.selectOption('#lang', 'en');
    assert.equal((await saved).status(), 200);
    assert.deepEqual(hud.posted('/api/lang').map((r) => r.json), [{ lang: 'en' }]);
    await page.reload();
    await page.locator('#lang option').first().waitFor({ state: 'attached', ...STEP });
    assert.equal(await page.inputValue('#lang'), 'en');
    assert.equal((await server.api('/api/state')).data.lang, 'en', 'saved by Tamvo, not only here');

    // A language Tamvo does not know is refused in its words, and the saved one stays chosen.
    await page.evaluate(() => {
      const unknown = document.createElement('option');
      unknown.value = 'xx';
      unknown.textContent = 'Unknown';
      document.getElementById('lang').appendChild(unknown);
    });
    await page.selectOption('#lang', 'xx');
    await page.locator('#notice-text', { hasText: 'Please choose a language from the list.' }).waitFor(STEP);
    assert.equal(await page.inputValue('#lang'), 'en');
    assert.equal((await server.api('/api/state')).data.lang, 'en');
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

describe('HUD settings panel', () => {
  let server;
  before(async () => {
    server = await startTamvo();
  });
  after(async () => {
    await server?.stop();
  });

  test('a PIN and a bot token are saved from the panel and never shown again', async () => {
    const token = '123456789:AAsimulatedBotToken_for-tamvo-tests';
    const hud = await openHud(server);
    const { page } = hud;
    await online(page);
    assert.equal(await page.evaluate(() => typeof qrcode), 'function', 'the QR encoder is served');
    // Every box is named where it can be seen, whatever it holds.
    const unnamed = await page.locator('#set-form input:not([type=checkbox])').evaluateAll((boxes) =>
      boxes.filter((b) => !b.closest('label') || !b.closest('label').textContent.trim()).map((b) => b.id));
    assert.deepEqual(unnamed, []);

    await page.fill('#set-pin', '12');
    await page.click('#set-save');
    await page.locator('#set-error').filter({ hasText: 'PIN must be 4 to 8 digits.' }).waitFor(STEP);

    await page.fill('#set-pin', '4826');
    await page.fill('#set-tg', token);
    await page.fill('#set-brief', '7:30');
    await page.fill('#set-topics', 'cricket, monsoon');
    await page.click('#set-save');
    await page.locator('#set-info').filter({ hasText: 'Saved.' }).waitFor(STEP);

    const state = (await server.api('/api/state')).data;
    assert.equal(state.has_pin, true);
    assert.equal(state.tg_hint, '\u2026' + token.slice(-4));
    assert.equal(state.brief_time, '7:30');
    assert.deepEqual(state.news_topics, ['cricket', 'monsoon']);
    assert.equal(await page.inputValue('#set-tg'), '');
    assert.match(await page.getAttribute('#set-tg', 'placeholder'), new RegExp(token.slice(-4)));
    assert.equal(await page.inputValue('#set-pin'), '');
    const config = readFileSync(path.join(server.root, 'Tamvo', 'data', 'config.json'), 'utf8');
    assert.equal(config.includes(token), false, 'the token is sealed, not in config.json');
    assert.equal(config.includes('4826'), false, 'the PIN is kept as a hash');
    await hud.close();
  });
});

describe('HUD through the phone link with a PIN', () => {
  let sim;
  let server;
  before(async () => {
    sim = await startSim();
    server = await startTamvo({ sim, config: { pin: '2468' } });
    await server.signIn();
  });
  after(async () => {
    await server?.stop();
    await sim?.stop();
  });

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

// Through one account, in order: signed out, signed in with the password, a live call, signing out
// and in again with an e-mail code, and the phone's read-only view.
describe('HUD with the ZARN account (simulated services)', () => {
  let sim;
  let server;
  before(async () => {
    sim = await startSim();
    server = await startTamvo({ sim, mock: false, config: { pin: '2468' } });
  });
  after(async () => {
    await server?.stop();
    await sim?.stop();
  });

  async function signIn(page, password) {
    await page.locator('#acct-form').waitFor(STEP);
    await page.fill('#acct-email', DEMO.email);
    await page.fill('#acct-pass', password);
    await page.click('#acct-go');
  }

  const status = async () => (await server.api('/api/cloud/status')).data;

  test('signed out: a question leads to the account, and a wrong password is refused in the service\'s words', async () => {
    const hud = await openHud(server);
    const { page } = hud;
    await online(page);
    await page.locator('#acct-form').waitFor(STEP);
    assert.equal(await page.locator('#acct-in').isVisible(), false);

    await ask(page, 'hello');
    await lastReply(page).filter({ hasText: 'sign in with your ZARN account' }).waitFor(STEP);
    await page.locator('#notice-text', { hasText: 'Please sign in with your ZARN account (Account) to use Tamvo.' })
      .waitFor(STEP);
    await page.click('#notice-action');
    await until(() => page.evaluate(() => document.activeElement?.id === 'acct-email'), 'the e-mail box to take the typing');

    await signIn(page, 'not-the-password');
    await page.locator('#acct-error').filter({ hasText: WRONG_PASSWORD }).waitFor(STEP);
    assert.equal(await page.textContent('#acct-error'), WRONG_PASSWORD, 'shown unchanged');
    assert.deepEqual(hud.posted('/api/cloud/login').map((r) => r.json),
      [{ email: DEMO.email, password: 'not-the-password' }]);
    assert.equal(await page.locator('#acct-form').isVisible(), true);
    assert.equal((await status()).logged_in, false);
    await hud.close();
  });

  test('signing in shows the user, the wallet and the gateway switching on; then he is answered', async () => {
    const hud = await openHud(server);
    const { page } = hud;
    await online(page);
    await signIn(page, DEMO.password);
    await page.locator('#acct-in').waitFor(STEP);
    assert.equal(await page.locator('#acct-form').isVisible(), false);
    assert.equal(await page.textContent('#acct-error'), '');

    const { user, wallet } = await until(async () => {
      const s = await status();
      return s.logged_in && s.wallet ? s : null;
    }, 'the account and its wallet');
    assert.equal(user.email, DEMO.email);
    await page.locator('#acct-name').filter({ hasText: user.name }).waitFor(STEP);
    assert.equal(await page.textContent('#acct-mail'), user.email);
    const rupees = (n) => `₹${(n || 0).toFixed(2)}`;
    await page.locator('#acct-wallet').filter({ hasText: `${rupees(wallet.real)} + ${rupees(wallet.bonus)} bonus` })
      .waitFor(STEP);

    // The gateway is asked at once after the sign-in, and the page looks again soon after.
    await page.locator('#acct-gateway[data-on="true"]').waitFor(STEP);
    assert.equal((await server.api('/api/state')).data.proxy, true);
    assert.match(await page.textContent('#acct-today'), /^₹\d+\.\d\d$/);
    assert.equal(await page.locator('#acct-block').isVisible(), false);

    await ask(page, 'hello');
    await lastReply(page).filter({ hasText: 'Main Tamvo hoon' }).waitFor(STEP);
    assert.equal(await lastReply(page).getAttribute('class'), 'msg tamvo');
    await page.screenshot({ path: path.join(SHOTS, 'hud-account.png') });
    await hud.close();
  });

  test('the memory vault: a Recovery PIN with its warning, set and synced from the Account panel', async () => {
    const hud = await openHud(server);
    const { page } = hud;
    await online(page);
    await page.locator('#acct-in').waitFor(STEP);
    await page.locator('#vault-pin-box').filter({ hasText: 'The Recovery PIN cannot be recovered' }).waitFor(STEP);
    assert.equal(await page.textContent('#vault-has-pin'), 'Not set');
    assert.equal(await page.textContent('#vault-mode'), 'On this PC');
    assert.equal(await page.locator('#vault-sync').isVisible(), false);

    await page.fill('#vault-pin', '12345');
    await page.click('#vault-set');
    assert.equal(await page.textContent('#vault-error'), 'Recovery PIN must be 6 to 12 digits.');
    assert.equal((await status()).has_pin, false, 'nothing sent');

    await page.fill('#vault-pin', '24681357');
    await page.click('#vault-set');
    await page.locator('#vault-info').filter({ hasText: 'Recovery PIN set. Memory saved to your account (version 1).' }).waitFor(STEP);
    await page.locator('#vault-has-pin').filter({ hasText: 'Set' }).waitFor(STEP);
    assert.equal(await page.inputValue('#vault-pin').catch(() => ''), '');
    assert.notEqual(await page.textContent('#vault-last'), '—');
    assert.equal(await page.locator('#vault-pin-box').isVisible(), false);
    assert.equal(await page.locator('#vault-pin-set').isVisible(), true, 'says the PIN cannot be changed here');
    assert.match(await page.textContent('#vault-pin-set'), /cannot be changed in Tamvo yet/);

    await page.click('#vault-sync');
    await page.locator('#vault-info').filter({ hasText: 'Memory saved to your account (version 2).' }).waitFor(STEP);
    assert.equal((await status()).vault_version, 2);
    await hud.close();
  });

  test('a live call: claims the microphone, opens the call at the service, carries its events, hangs up', async () => {
    const hud = await openHud(server, { live: true });
    const { page } = hud;
    await online(page);
    await page.locator('#acct-in').waitFor(STEP);
    await page.click('#live');
    // The simulator answers the offer but carries no media, so the call stays connecting.
    await page.locator('#live[data-state="connecting"]').waitFor(STEP);
    assert.equal(await page.textContent('#live'), 'Hang up');
    assert.equal(await page.isDisabled('#mic'), true, 'one way of listening at a time');
    const claimed = await until(() => server.readMic(), 'the claim');
    assert.equal(claimed.owner, server.port);

    const sessionRequest = hud.requests.find((r) => new URL(r.url()).pathname === '/api/rt/session');
    const session = await (await sessionRequest.response()).json();
    const offer = hud.requests.find((r) => r.method() === 'POST' && r.url().startsWith(session.url));
    assert.ok(offer, 'the offer went to the address Tamvo gave');
    assert.equal(offer.url(), `${session.url}?model=${encodeURIComponent(session.model)}`);
    assert.notEqual(new URL(offer.url()).origin, new URL(server.url).origin, 'another origin');
    assert.equal(offer.headers().authorization, `Bearer ${session.value}`);
    assert.equal(offer.headers()['content-type'], 'application/sdp');
    assert.match(offer.postData(), /^v=0\r\n[\s\S]*m=audio [\s\S]*m=application /);
    const answer = await offer.response();
    assert.equal(answer.status(), 201);
    assert.equal(await page.evaluate(() => liveTest.peers[0].remoteDescription?.type), 'answer');
    assert.equal(await page.evaluate(() => liveTest.channels[0].label), 'oai-events');
    // The claim is renewed while the call lasts.
    await until(() => server.readMic()?.at > claimed.at, 'a renewal', 5000);

    // The service's events, as its data channel would bring them.
    const play = (event) => page.evaluate((e) => {
      liveTest.channels[0].dispatchEvent(new MessageEvent('message', { data: JSON.stringify(e) }));
    }, event);
    const heard = 'aaj ka kharcha kitna hua';
    const said = 'Aaj abhi tak bahut kam kharcha hua hai, sir.';
    await play({ type: 'conversation.item.input_audio_transcription.completed', item_id: 'item_1', transcript: heard });
    await play({ type: 'response.function_call_arguments.done', name: 'cost_today', arguments: '{}', call_id: 'call_live_1' });
    const sent = await until(async () => {
      const s = await page.evaluate(() => liveTest.sent);
      return s.length >= 2 ? s : null;
    }, 'the tool\'s answer to go back to the model');
    const toolRequest = hud.requests.find((r) => new URL(r.url()).pathname === '/api/rt/tool');
    assert.deepEqual(safeJson(toolRequest.postData()), { name: 'cost_today', arguments: '{}', heard });
    const { output } = await (await toolRequest.response()).json();
    assert.ok(output, 'the tool said something');
    assert.deepEqual(sent, [
      { type: 'conversation.item.create', item: { type: 'function_call_output', call_id: 'call_live_1', output } },
      { type: 'response.create' },
    ]);

    // A family answer that came late is handed to the voice session, which speaks it.
    await page.evaluate(() => Object.defineProperty(liveTest.channels[0], 'readyState', { get: () => 'open' }));
    const teamAnswer = 'For Rohit Khandelwal (checked against ZARN engine data):\n- Shaadi ka yog Saturn antardasha mein hai.';
    const isLive = (url) => url.pathname === '/api/live';
    await page.route(isLive, async (route) => {
      const response = await route.fetch();
      const json = await response.json();
      json.events = [...(json.events || []), {
        id: 'ev_team', t: json.now, kind: 'team_answer', text: 'Analysis ready for Rohit Khandelwal',
        job: 'q1234567', question: 'meri shaadi kab hogi', answer: teamAnswer,
      }];
      await route.fulfill({ response, json });
    }, { times: 1 });
    const spoken = await until(async () => {
      const s = await page.evaluate(() => liveTest.sent);
      return s.length >= 4 ? s.slice(2) : null;
    }, 'the team answer to reach the call');
    assert.deepEqual(spoken, [
      { type: 'conversation.item.create', item: { type: 'message', role: 'user', content: [{ type: 'input_text',
        text: `[TEAM ANSWER] Question: meri shaadi kab hogi\nAnswer: ${teamAnswer}` }] } },
      { type: 'response.create' },
    ]);
    assert.equal(hud.posted('/api/ask').length, 0, 'no typed turn during the call');

    await play({ type: 'response.output_audio_transcript.done', response_id: 'resp_1', transcript: said });
    const usage = {
      total_tokens: 1620,
      input_tokens: 1100,
      output_tokens: 520,
      input_token_details: { audio_tokens: 1000, text_tokens: 100, cached_tokens_details: { audio_tokens: 0, text_tokens: 0 } },
      output_token_details: { audio_tokens: 500, text_tokens: 20 },
    };
    await play({ type: 'response.done', response: { id: 'resp_1', status: 'completed', usage } });
    await page.locator('.msg.you', { hasText: heard }).waitFor(STEP);
    await lastReply(page).filter({ hasText: said }).waitFor(STEP);
    await until(() => hud.posted('/api/rt/log').length === 1, 'the answer to be recorded');
    assert.deepEqual(hud.posted('/api/rt/log')[0].json, { you: heard, tamvo: said, usage });
    assert.deepEqual(hud.posted('/api/rt/roman').map((r) => r.json),
      [{ text: heard, who: 'you' }, { text: said, who: 'tamvo' }]);
    assert.ok(server.readLog().some((l) => l.kind === 'tool' && l.tool === 'cost_today' && l.device === 'live'),
      'the tool ran live');
    await until(() => server.readLog().some((l) => l.kind === 'ask' && l.device === 'live' && l.text === heard),
      'his line to be kept');

    await page.click('#live');
    await page.locator('#live[data-state="idle"]').waitFor(STEP);
    assert.equal(await page.textContent('#live'), 'Live call');
    await until(() => JSON.stringify(server.readMic()) === '{}', 'the release');
    assert.deepEqual(await page.evaluate(() => ({
      tracks: liveTest.streams.flatMap((s) => s.getTracks()).map((t) => t.readyState),
      peer: liveTest.peers[0].signalingState,
    })), { tracks: ['ended'], peer: 'closed' });
    assert.equal(await page.isDisabled('#mic'), false);
    assert.equal(await page.locator('#notice').isVisible(), false, 'hanging up is no error');
    assert.equal(hud.posted('/api/rt/session').length, 1);
    await hud.close();
  });

  test('a live call that fails says why and gives everything back', async () => {
    const cases = [
      {
        what: 'the service refuses the offer',
        says: 'The realtime service is busy, try again.',
        async arrange(page) {
          await page.route('**/v1/realtime/calls*', (route) => route.fulfill(route.request().method() === 'OPTIONS'
            ? { status: 204, headers: { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Authorization, Content-Type' } }
            : {
              status: 503,
              headers: { 'Access-Control-Allow-Origin': '*' },
              contentType: 'application/json',
              body: JSON.stringify({ error: { message: 'The realtime service is busy, try again.' } }),
            }));
        },
        async act() {},
      },
      {
        what: 'the connection fails',
        says: 'The live call lost its connection.',
        async arrange() {},
        async act(page) {
          await page.locator('#live[data-state="connecting"]').waitFor(STEP);
          await page.evaluate(() => {
            const peer = liveTest.peers[0];
            Object.defineProperty(peer, 'iceConnectionState', { get: () => 'failed' });
            peer.dispatchEvent(new Event('iceconnectionstatechange'));
          });
        },
      },
    ];
    for (const c of cases) {
      const hud = await openHud(server, { live: true });
      const { page } = hud;
      await online(page);
      await page.locator('#acct-in').waitFor(STEP);
      await c.arrange(page);
      await page.click('#live');
      await c.act(page);
      await page.locator('#notice-text').filter({ hasText: c.says }).waitFor(STEP);
      await page.locator('#live[data-state="idle"]').waitFor(STEP);
      await until(() => JSON.stringify(server.readMic()) === '{}', `the release when ${c.what}`);
      const tracks = await page.evaluate(() => liveTest.streams.flatMap((s) => s.getTracks()).map((t) => t.readyState));
      assert.deepEqual(tracks, ['ended'], c.what);
      assert.equal(await page.isDisabled('#mic'), false, c.what);
      await hud.close();
    }
  });

  test('signing out shows the sign-in again; an e-mail code signs in', async () => {
    const hud = await openHud(server);
    const { page } = hud;
    await online(page);
    await page.locator('#acct-in').waitFor(STEP);
    await page.click('#acct-logout');
    await page.locator('#acct-form').waitFor(STEP);
    assert.equal((await status()).logged_in, false);
    assert.equal(hud.posted('/api/cloud/logout').length, 1);

    await page.click('#acct-by-code');
    assert.equal(await page.locator('#acct-pass').isVisible(), false);
    await page.fill('#acct-email', ` ${DEMO.email.toUpperCase()} `);
    await page.click('#acct-go');                      // "Send code"
    await page.locator('#acct-info', { hasText: 'A code was sent to' }).waitFor(STEP);
    await page.locator('#acct-code').waitFor(STEP);
    await page.click('#acct-resend');
    await until(() => hud.posted('/api/cloud/code/resend').length === 1, 'the code to be sent again');

    await page.fill('#acct-code', '000000');
    await page.click('#acct-go');
    const refused = await until(async () => (await page.textContent('#acct-error')) || null, 'the wrong code to be refused');
    const verify = hud.requests.find((r) => new URL(r.url()).pathname === '/api/cloud/code/verify');
    assert.equal(refused, (await (await verify.response()).json()).error, 'the service\'s own words');
    assert.equal(await page.locator('#acct-in').isVisible(), false);

    await page.fill('#acct-code', EMAIL_CODE);
    await page.click('#acct-go');
    await page.locator('#acct-in').waitFor(STEP);
    assert.equal(await page.textContent('#acct-error'), '');
    assert.deepEqual(hud.posted('/api/cloud/code/verify').map((r) => r.json.code), ['000000', EMAIL_CODE]);
    assert.equal((await status()).logged_in, true);
    await hud.close();

    // The same account on a phone-sized screen of the PC.
    const small = await openHud(server, { viewport: PHONE });
    await online(small.page);
    await small.page.click('#tabs [data-tab="account"]');
    await small.page.locator('#acct-in').waitFor(STEP);
    await small.page.locator('#acct-gateway[data-on="true"]').waitFor(STEP);
    assert.equal(await small.page.locator('#chat').isVisible(), false, 'one section at a time');
    assert.ok(await small.page.evaluate(() => document.documentElement.scrollWidth <= innerWidth),
      'nothing is wider than the phone screen');
    await small.page.screenshot({ path: path.join(SHOTS, 'hud-account-phone.png') });
    await small.close();
  });

  test('on the phone the account is shown but not changed', async () => {
    const hud = await openPhone(server);
    const { page } = hud;
    await page.click('#tabs [data-tab="account"]');
    await page.locator('#acct-in').waitFor(STEP);
    await page.locator('#acct-readonly', { hasText: PC_ONLY }).waitFor(STEP);
    assert.equal(await page.locator('#acct-logout').isVisible(), false);
    assert.equal(await page.locator('#acct-form').isVisible(), false);
    // The server refuses the change too, in the words the page shows.
    const refused = await page.evaluate(async () => {
      const res = await fetch('/api/cloud/logout', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
      return { status: res.status, data: await res.json() };
    });
    assert.deepEqual(refused, { status: 403, data: { error: PC_ONLY } });
    await hud.close();
  });
});

// The World and Chart panels against the simulated account, AI and web services: saved news
// topics, the demo family, and the chart that the simulator's model opens.
describe('HUD world and family panels (simulated services)', () => {
  const TOPICS = ['cricket', 'monsoon'];
  const EXPIRED = 'Your ZARN sign-in has expired. Please sign in again.';
  let sim;
  let server;
  before(async () => {
    sim = await startSim();
    server = await startTamvo({ sim, mock: false, config: { pin: '2468', news_topics: TOPICS } });
    await server.signIn();
  });
  after(async () => {
    await server?.stop();
    await sim?.stop();
  });

  const family = async () => (await server.api('/api/cloud/family')).data.members;
  const texts = (locator) => locator.evaluateAll((els) => els.map((e) => e.textContent));
  const fitsPhone = (page) => page.evaluate(() => document.documentElement.scrollWidth <= innerWidth);

  // Every shown headline is its item's title (the trailing " - {source}" shown apart) as a link
  // that opens apart from the HUD.
  async function assertHeadlines(page, news) {
    const items = page.locator('#news li');
    assert.equal(await items.count(), news.length);
    for (const [i, item] of news.entries()) {
      const a = items.nth(i).locator('a');
      const source = await items.nth(i).locator('.src').textContent();
      assert.equal(`${await a.textContent()} - ${source}`, item.title);
      assert.equal(await a.getAttribute('href'), item.link);
      assert.equal(await a.getAttribute('target'), '_blank');
      assert.equal(await a.getAttribute('rel'), 'noopener');
    }
  }

  test('the world panel shows the weather and the saved topics\' headlines by turns, and one topic alone', async () => {
    const hud = await openHud(server);
    const { page } = hud;
    await online(page);
    const all = (await server.api('/api/world?topic=*')).data;
    const w = all.weather;
    assert.ok(w && all.news.length >= 4, 'the simulator played the weather and the news');
    assert.deepEqual(all.topics, TOPICS);

    await page.locator('#wx-city').filter({ hasText: w.city }).waitFor(STEP);
    const sky = w.sky.charAt(0).toUpperCase() + w.sky.slice(1);
    assert.deepEqual(
      await Promise.all(['#wx-temp', '#wx-sky', '#wx-range', '#wx-rain', '#wx-hum', '#wx-wind'].map((s) => page.textContent(s))),
      [`${w.temp}°`, sky, `${w.lo}° – ${w.hi}°C`, `${w.rain}%`, `${w.hum}%`, `${w.wind} km/h`]);
    const next = w.tomorrow;
    assert.ok(next, 'the forecast has tomorrow');
    assert.equal(await page.textContent('#wx-next'),
      `${next.sky.charAt(0).toUpperCase() + next.sky.slice(1)}, ${next.lo}° – ${next.hi}°C, rain ${next.rain}%`);

    // The page asks for the topics interleaved: each topic near the top.
    assert.ok(hud.asked('/api/world').every((r) => new URL(r.url()).searchParams.get('topic') === '*'));
    await assertHeadlines(page, all.news);
    const shown = await texts(page.locator('#news a'));
    assert.match(shown[0], /cricket/);
    assert.match(shown[1], /monsoon/);
    assert.deepEqual(await texts(page.locator('#news-topics button')), ['All topics', ...TOPICS]);
    assert.equal(await page.getAttribute('#news-topics button[data-topic="*"]', 'aria-pressed'), 'true');
    await page.locator('#panel-world').scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(SHOTS, 'hud-world.png') });

    await page.click('#news-topics button[data-topic="monsoon"]');
    const one = (await server.api('/api/world?topic=monsoon')).data;
    await page.locator('#news a').first().filter({ hasText: 'monsoon' }).waitFor(STEP);
    await until(async () => (await page.locator('#news li').count()) === one.news.length, 'the topic\'s headlines');
    await assertHeadlines(page, one.news);
    assert.equal(await page.getAttribute('#news-topics button[data-topic="monsoon"]', 'aria-pressed'), 'true');
    await hud.close();

    const phone = await openHud(server, { viewport: PHONE });
    await online(phone.page);
    await phone.page.click('#tabs [data-tab="world"]');
    await phone.page.locator('#news a').first().waitFor(STEP);
    await phone.page.locator('#wx-city').filter({ hasText: w.city }).waitFor(STEP);
    assert.equal(await phone.page.locator('#chat').isVisible(), false, 'one section at a time');
    assert.ok(await fitsPhone(phone.page), 'nothing is wider than the phone screen');
    await phone.page.screenshot({ path: path.join(SHOTS, 'hud-world-phone.png') });
    await phone.close();
  });

  test('the world panel looks again every ten minutes, and when its tab is opened', async () => {
    const hud = await openHud(server, { clock: true, viewport: PHONE });
    const { page } = hud;
    await online(page);
    await until(() => hud.asked('/api/world').length === 1, 'the first look');
    await page.clock.fastForward('09:00');
    await page.waitForTimeout(300);
    assert.equal(hud.asked('/api/world').length, 1, 'not before ten minutes');
    await page.clock.fastForward('01:00');
    await until(() => hud.asked('/api/world').length === 2, 'the look after ten minutes');
    await page.click('#tabs [data-tab="world"]');
    await until(() => hud.asked('/api/world').length === 3, 'the look when the tab opens');
    await hud.close();
  });

  test('the world panel says when nothing could be looked up, and when Tamvo is gone', async () => {
    // Without the simulator every lookup fails, as it would offline.
    const alone = await startTamvo();
    try {
      const hud = await openHud(alone);
      const { page } = hud;
      await page.locator('#wx-none').waitFor(STEP);
      assert.equal(await page.textContent('#wx-none'), 'The weather could not be read just now.');
      assert.equal(await page.textContent('#news-none'), 'No headlines right now.');
      assert.equal(await page.locator('#wx').isVisible(), false);
      assert.equal(await page.locator('#news-topics').isVisible(), false, 'no topics saved');

      await alone.stop();
      await page.click('#world-refresh');
      await page.locator('#world-error')
        .filter({ hasText: 'Could not refresh the weather and news: Tamvo could not be reached.' }).waitFor(STEP);
      assert.equal(await page.locator('#wx-none').isVisible(), true, 'what was shown stays');
      await hud.close();
    } finally {
      await alone.stop();
    }
  });

  // Fills the form and chooses the place found by `search`; the place answer passes `places`.
  async function addMember(page, m) {
    await page.fill('#member-name', m.name);
    await page.selectOption('#member-relation', m.relation);
    await page.fill('#member-dob', m.dob);
    await page.fill('#member-time', m.time);
    await page.fill('#member-place', m.search);
    await page.locator('#member-places button', { hasText: m.place }).click(STEP);
    assert.match(await page.textContent('#member-place-note'), new RegExp(`^Chosen: ${m.place}`));
    await page.click('#member-save');
  }

  test('the family panel lists the members, adds one through the form with a place search, and removes with a confirmation', async () => {
    const hud = await openHud(server);
    const { page } = hud;
    await online(page);
    const demo = await family();
    await until(async () => (await page.locator('#family li').count()) === demo.length, 'the family list');
    assert.deepEqual(await texts(page.locator('#family .member-who b')), demo.map((m) => m.name));
    const building = demo.filter((m) => m.data_status !== 'ready');
    assert.deepEqual(building.map((m) => [m.name, m.data_status]), [['Ramesh Agarwal', 'building']]);
    assert.deepEqual(await texts(page.locator('#family [data-role="status"]')), ['Chart being built']);
    await page.locator('#family li', { hasText: 'Ramesh Agarwal' }).filter({ hasText: 'father-in-law (sasur)' }).waitFor(STEP);
    assert.equal(await page.locator('#family li', { hasText: 'Ramesh Agarwal' }).locator('[data-role="status"]').count(), 1);

    // What the form refuses never reaches the account.
    await page.click('#member-new');
    await page.locator('#member-form').waitFor(STEP);
    const refusals = [
      { dob: '31/02/2020', place: '', says: 'Write the date of birth as DD/MM/YYYY, for example 05/09/1990.' },
      { dob: '1990-09-05', place: '', says: 'Write the date of birth as DD/MM/YYYY, for example 05/09/1990.' },
      { dob: '05/09/2990', place: '', says: 'Write the date of birth as DD/MM/YYYY, for example 05/09/1990.' },
      { dob: '05/09/1990', place: 'Ajm', says: 'Choose the birth place from the places found.' },
    ];
    for (const r of refusals) {
      await page.fill('#member-name', 'Nobody');
      await page.fill('#member-dob', r.dob);
      await page.fill('#member-place', r.place);
      await page.click('#member-save');
      await page.locator('#family-error').filter({ hasText: r.says }).waitFor(STEP);
    }
    assert.equal(hud.posted('/api/cloud/member').length, 0);
    await page.click('#member-cancel');
    assert.equal(await page.locator('#member-form').isVisible(), false);
    assert.equal(await page.textContent('#family-error'), '');

    // The place search knows the time zone, or Tamvo's time zone lookup is asked.
    const kavya = { name: 'Kavya Khandelwal', relation: 'daughter', dob: '5/9/2021', time: '08:15', search: 'ajm', place: 'Ajmer, Rajasthan, India' };
    const guest = { name: 'Guest Sharma', relation: 'other', dob: '11.12.1975', time: '23:40', search: 'jodh', place: 'Jodhpur, Rajasthan, India' };
    await page.click('#member-new');
    await page.fill('#member-place', 'xyzzy');
    await page.locator('#member-places', { hasText: 'No place found. Try the town and the state.' }).waitFor(STEP);
    await addMember(page, kavya);
    await page.locator('#family-info', { hasText: 'Added Kavya Khandelwal.' }).waitFor(STEP);
    assert.equal(await page.locator('#member-form').isVisible(), false);

    const placeSearch = (url) => url.pathname === '/api/cloud/places';
    await page.route(placeSearch, async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      for (const p of body.results) delete p.tz;
      await route.fulfill({ response: res, json: body });
    });
    await page.click('#member-new');
    await addMember(page, guest);
    await page.locator('#family-info', { hasText: 'Added Guest Sharma.' }).waitFor(STEP);
    await page.unroute(placeSearch);
    assert.deepEqual(hud.posted('/api/cloud/member').map((r) => r.json), [
      { name: 'Kavya Khandelwal', dob: '05/09/2021', relation: 'daughter', birth_time: '08:15',
        birth_place: 'Ajmer, Rajasthan, India', birth_lat: 26.4499, birth_lon: 74.6399, tz: 'Asia/Kolkata' },
      { name: 'Guest Sharma', dob: '11/12/1975', relation: 'other', birth_time: '23:40',
        birth_place: 'Jodhpur, Rajasthan, India', birth_lat: 26.2389, birth_lon: 73.0243, tz: 'Asia/Kolkata' },
    ]);
    assert.equal(hud.asked('/api/cloud/tz').length, 1, 'asked for the place without a zone only');

    // Both are listed with the account's word for their chart data.
    const added = (await family()).slice(demo.length);
    assert.deepEqual(added.map((m) => m.name), ['Kavya Khandelwal', 'Guest Sharma']);
    for (const m of added) {
      await page.locator(`#family li[data-id="${m.id}"] [data-role="status"]`).filter({ hasText: 'Waiting for the team' }).waitFor(STEP);
    }
    await page.locator('#panel-family').scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(SHOTS, 'hud-family.png') });

    // Removing asks first; "Keep" keeps.
    const row = (m) => page.locator(`#family li[data-id="${m.id}"]`);
    await row(added[0]).getByRole('button', { name: 'Remove Kavya Khandelwal' }).click();
    await row(added[0]).locator('.confirm', { hasText: 'Remove Kavya Khandelwal and the chart data?' }).waitFor(STEP);
    await row(added[0]).getByRole('button', { name: 'Keep' }).click();
    assert.equal(await row(added[0]).locator('.confirm').count(), 0);
    await row(added[0]).getByRole('button', { name: 'Remove Kavya Khandelwal' }).click();
    await row(added[0]).locator('[data-act="confirm"]').click();
    await row(added[0]).waitFor({ state: 'detached', ...STEP });
    await page.locator('#family-info', { hasText: 'Removed Kavya Khandelwal.' }).waitFor(STEP);

    // A member removed elsewhere meanwhile: the account's words, and the list as it is now.
    await row(added[1]).getByRole('button', { name: 'Remove Guest Sharma' }).click();
    assert.equal((await server.api('/api/cloud/member/delete', { id: added[1].id })).status, 200);
    await row(added[1]).locator('[data-act="confirm"]').click();
    await page.locator('#family-error', { hasText: 'Family member not found.' }).waitFor(STEP);
    await row(added[1]).waitFor({ state: 'detached', ...STEP });
    assert.deepEqual(hud.posted('/api/cloud/member/delete').map((r) => r.json), [{ id: added[0].id }, { id: added[1].id }]);
    assert.deepEqual((await family()).map((m) => m.id), demo.map((m) => m.id));
    await hud.close();
  });

  test('on the phone the family is shown but not changed', async () => {
    const hud = await openPhone(server);
    const { page } = hud;
    await page.click('#tabs [data-tab="family"]');
    const demo = await family();
    await until(async () => (await page.locator('#family li').count()) === demo.length, 'the family list');
    await page.locator('#family-readonly', { hasText: 'Family members can be added or removed only on the PC.' }).waitFor(STEP);
    assert.equal(await page.locator('#family button').count(), 0, 'nothing to remove');
    assert.equal(await page.locator('#member-new').isVisible(), false);
    assert.ok(await fitsPhone(page), 'nothing is wider than the phone screen');
    await page.screenshot({ path: path.join(SHOTS, 'hud-family-phone.png') });
    await hud.close();
  });

  test('asking for a chart shows its card: the PC brings the panel into view, the phone marks its tab and stays on Talk', async () => {
    const pc = await openHud(server);
    const phone = await openHud(server, { viewport: PHONE });
    await online(pc.page);
    await online(phone.page);
    assert.equal(await pc.page.locator('#chart-empty').isVisible(), true, 'no chart open yet');

    await ask(pc.page, 'mummy ka chart dikhao');
    const name = 'Sushila Khandelwal';
    await pc.page.locator('#chart-name').filter({ hasText: name }).waitFor({ timeout: 20000 });
    const viewing = (await server.api('/api/cloud/viewing')).data;
    assert.equal(viewing.card.name, name);
    const mother = (await family()).find((m) => m.name === name);
    assert.equal(viewing.member_id, mother.id);

    // The PC scrolls the panel into view; the phone-sized screen stays on Talk, with a mark on
    // the Chart tab until that is opened.
    await until(() => pc.page.evaluate(() => {
      const r = document.getElementById('chart').getBoundingClientRect();
      return r.top >= 0 && r.bottom <= innerHeight;
    }), 'the card in view on the PC');
    await phone.page.locator('#chart-badge').waitFor(STEP);
    assert.equal(await phone.page.getAttribute('#tabs [data-tab="talk"]', 'aria-selected'), 'true');
    assert.equal(await phone.page.locator('#chat').isVisible(), true);
    await phone.page.click('#tabs [data-tab="family"]');
    assert.equal(await phone.page.locator('#chart-badge').isVisible(), false);
    assert.equal(await phone.page.locator('#chart').isVisible(), true);
    // Every field of the card is shown: figures as tiles, lists as chips, texts as they are.
    const { card } = viewing;
    for (const page of [pc.page, phone.page]) {
      await page.locator('#chart-name').filter({ hasText: name }).waitFor(STEP);
      for (const key of ['moolank', 'bhagyank', 'lagna', 'chandra_rashi']) {
        assert.equal(await page.textContent(`#chart-tiles [data-key="${key}"] b`), String(card[key]), key);
      }
      assert.equal(await page.textContent('#chart-tiles [data-key="chandra_rashi"] small'), card.chandra_rashi_hi);
      for (const key of ['lucky_numbers', 'enemy_numbers', 'neutral_missing', 'rudraksha_must', 'gemstones']) {
        assert.deepEqual(await texts(page.locator(`#chart-rows [data-key="${key}"] .chip`)), card[key].map(String), key);
      }
      for (const key of ['sade_sati', 'shani_dhaiya']) {
        assert.equal(await page.textContent(`#chart-rows [data-key="${key}"] dd`), card[key], key);
      }
      await page.locator(`#family li[data-id="${mother.id}"] [data-role="viewing"]`).waitFor(STEP);
    }

    assert.ok(await fitsPhone(phone.page), 'nothing is wider than the phone screen');
    await pc.page.screenshot({ path: path.join(SHOTS, 'hud-chart.png') });
    await phone.page.screenshot({ path: path.join(SHOTS, 'hud-chart-phone.png') });
    await phone.close();
    await pc.close();

    // A HUD opened later reads the chart on the screen as it starts.
    const later = await openHud(server, { viewport: PHONE });
    await online(later.page);
    await later.page.click('#tabs [data-tab="family"]');
    await later.page.locator('#chart-name').filter({ hasText: name }).waitFor(STEP);
    await later.close();
  });

  test('a sign-in that expired while adding a member says so and leads to the account', async () => {
    const hud = await openHud(server);
    const { page } = hud;
    await online(page);
    await page.locator('#member-new').waitFor(STEP);
    await page.click('#member-new');
    await page.fill('#member-name', 'Late Entry');
    await page.fill('#member-dob', '01/01/2000');
    // The account lets go of this PC meanwhile.
    assert.equal((await server.api('/api/cloud/logout', {})).status, 200);
    await page.click('#member-save');
    await page.locator('#family-error', { hasText: EXPIRED }).waitFor(STEP);
    await page.locator('#acct-form').waitFor(STEP);
    await page.locator('#family-note', { hasText: 'Sign in to your ZARN account (Account) to see the family.' }).waitFor(STEP);
    assert.equal(await page.locator('#family li').count(), 0);
    assert.equal(await page.locator('#member-form').isVisible(), false);
    const refused = await hud.asked('/api/cloud/member')[0].response();
    assert.equal(refused.status(), 400);
    assert.deepEqual(await refused.json(), { error: EXPIRED, signed_out: true });
    await hud.close();
    await server.signIn();
  });
});

// The first ten minutes of a newcomer: signing in on the HUD, the README's questions in order and
// out of order, in Hinglish, English and Hindi, on the PC and on a phone through the tunnel, a
// reload, and another account after him. Every step leaves a PC and a phone screenshot.
describe('The demo a newcomer walks (simulated services)', () => {
  const OTHER = 'guest@mail.test';
  // What a tool tells the model, or a phrase of the simulator itself, never reaches the page.
  const LEAK = /\b(Ask|Tell|ask|tell) him\b|his screen|to him\b|simulator|Done, sir|TEAM IS|Do not|\[TEAM ANSWER\]|Seedhi baat|checked against ZARN/;
  const DEVANAGARI = /[\u0900-\u097F]/;
  const CHECK = /^\d+ points? checked against the engine data, \d+ dropped$/;
  let sim;
  let server;
  let pc;
  let phone;
  let step = 0;

  before(async () => {
    sim = await startSim();
    server = await startTamvo({ sim, mock: false, config: { pin: '2468' } });
  });
  after(async () => {
    await phone?.close();
    await pc?.close();
    await server?.stop();
    await sim?.stop();
  });

  // Both screens as they stand: the phone reloaded, so it shows the conversation as kept.
  async function shoot(what) {
    step += 1;
    const name = `demo-${String(step).padStart(2, '0')}-${what}`;
    await pc.page.screenshot({ path: path.join(SHOTS, `${name}-pc.png`) });
    await phone.page.reload();
    await online(phone.page);
    await phone.page.screenshot({ path: path.join(SHOTS, `${name}-phone.png`) });
  }

  // Asks on the page and checks the answer: about the person, in the script, with its check
  // when the engine was asked, and nothing of the tools' or the simulator's own words.
  async function walk(page, said, { person, script = 'latin', checked = false, tool }) {
    const before = await page.locator('.msg.tamvo:not(.pending)').count();
    await ask(page, said);
    await until(async () => (await page.locator('.msg.tamvo:not(.pending)').count()) > before, `the answer to "${said}"`, 20000);
    const reply = lastReply(page);
    const text = await reply.locator('.md, .text').first().textContent();
    const label = `"${said}" -> ${text}`;
    assert.equal(await reply.getAttribute('class'), 'msg tamvo', label);
    if (person) assert.ok((await texts(reply.locator('.md strong'))).some((t) => t.includes(person)), label);
    assert.equal(DEVANAGARI.test(text), script === 'devanagari', label);
    assert.doesNotMatch(await page.locator('#chat').textContent(), LEAK, label);
    if (tool) await reply.locator('.actions li', { hasText: tool }).waitFor(STEP);
    if (checked) assert.match(await reply.locator('.checked').textContent(), CHECK, label);
    else assert.equal(await reply.locator('.checked').count(), 0, label);
    return text;
  }

  const texts = (locator) => locator.evaluateAll((els) => els.map((e) => e.textContent.trim()));

  test('he signs in on the HUD and walks the README\'s questions in order', async () => {
    pc = await openHud(server, { viewport: { width: 1366, height: 768 } });
    phone = await openPhone(server);
    const { page } = pc;
    await online(page);
    await page.locator('#acct-form').waitFor(STEP);
    await page.fill('#acct-email', DEMO.email);
    await page.fill('#acct-pass', DEMO.password);
    await page.click('#acct-go');
    await page.locator('#acct-gateway[data-on="true"]').waitFor(STEP);
    await shoot('signed-in');

    // The Chart panel sits low in its column on the PC: shown, it comes into view.
    await page.evaluate(() => { document.querySelector('#panel-family').parentElement.scrollTop = 1e6; });
    await walk(page, 'mummy ka chart dikhao', { person: 'Sushila Khandelwal', tool: 'Chart card' });
    await page.locator('#chart-name', { hasText: 'Sushila Khandelwal' }).waitFor(STEP);
    await page.locator('#chart-about', { hasText: 'mother' }).waitFor(STEP);
    await until(() => page.locator('#chart-name').evaluate((el) => {
      const r = el.getBoundingClientRect();
      for (let p = el.parentElement; p; p = p.parentElement) {
        if (!/(auto|scroll)/.test(getComputedStyle(p).overflowY)) continue;
        const c = p.getBoundingClientRect();
        if (r.top < c.top || r.bottom > c.bottom) return false;
      }
      return r.top >= 0 && r.bottom <= innerHeight;
    }), 'the Chart panel in view');
    await shoot('mummy-chart');

    const when = await walk(page, 'meri shaadi kab hogi', { person: 'Rohit Khandelwal', checked: true, tool: 'Engine reading' });
    assert.match(when, /^Timing dasha se aati hai\./, 'a "kab" answer says first where its timing comes from');
    assert.match(when, /aapki shaadi to ho chuki hai: Neha Khandelwal aapki patni hain/, 'his wife is in the family list');
    assert.match(when, /Antardasha [A-Za-z-]+: \d{2} \w{3} \d{4} to \d{2} \w{3} \d{4}/, 'a dated window');
    assert.doesNotMatch(when, /\d+% \(?present/, 'no grid figure left unexplained');
    assert.ok(await lastReply(page).locator('.md li').count() >= 1, 'the points as a list');
    await shoot('shaadi-kab');

    await walk(page, 'hum dono ka rishta kaisa rahega', { person: 'Neha Khandelwal', checked: true });
    assert.match(await lastReply(page).locator('.md').textContent(), /Rohit Khandelwal.*Neha Khandelwal/s);
    await shoot('hum-dono');

    await walk(page, 'sasur ka chart dikhao', { person: 'Ramesh Agarwal' });
    assert.match(await lastReply(page).textContent(), /sasur ji\) ka chart abhi ban raha hai/);
    // On screen by name while the team builds it.
    await page.locator('#chart-name', { hasText: 'Ramesh Agarwal' }).waitFor(STEP);
    await page.locator('#chart-bare', { hasText: 'still being built' }).waitFor(STEP);
    await shoot('sasur');

    await walk(page, 'Neha ki sehat kaisi rahegi', { person: 'Neha Khandelwal', checked: true });
    await page.locator('#chart-name', { hasText: 'Neha Khandelwal' }).waitFor(STEP);
    await shoot('neha-sehat');

    // Memory as he says it, and read back when he asks.
    assert.equal((await walk(page, 'yaad rakhna ki mera car number UP78 AB 1234 hai', { tool: 'Memory' })).trim(), 'Yaad rakh liya.');
    assert.match(await walk(page, 'mera car number kya hai', { tool: 'Memory' }), /UP78 AB 1234/);
    await shoot('memory');

    // Kept in the vault with a Recovery PIN, the memory comes back on a second PC of his.
    await page.fill('#vault-pin', '24681357');
    await page.click('#vault-set');
    await page.locator('#vault-info', { hasText: 'Recovery PIN set. Memory saved to your account (version 1).' }).waitFor(STEP);
    const second = await startTamvo({ sim, mock: false });
    try {
      const other = await openHud(second, { viewport: { width: 1366, height: 768 } });
      await online(other.page);
      await other.page.fill('#acct-email', DEMO.email);
      await other.page.fill('#acct-pass', DEMO.password);
      await other.page.click('#acct-go');
      await other.page.locator('#acct-gateway[data-on="true"]').waitFor(STEP);
      assert.equal(await other.page.textContent('#acct-service'), '', 'the sign-in reached the service');
      assert.doesNotMatch(await walk(other.page, 'mera car number kya hai', {}), /UP78 AB 1234/, 'nothing before the restore');
      await other.page.fill('#vault-pin', '24681357');
      await other.page.click('#vault-restore');
      await other.page.locator('#vault-info', { hasText: 'Memory restored from your account (version 1).' }).waitFor(STEP);
      await until(async () => (await other.page.textContent('#vault-last')) !== '—', 'the restore to count as a sync');
      assert.match(await walk(other.page, 'mera car number kya hai', { tool: 'Memory' }), /UP78 AB 1234/);
      step += 1;
      await other.page.screenshot({ path: path.join(SHOTS, `demo-${String(step).padStart(2, '0')}-vault-second-pc.png`) });
      await other.close();
    } finally {
      await second.stop();
    }

    // The simulated account builds sasur's chart within a minute and says so; then it is there.
    await page.locator('#events li[data-kind="agent"]', { hasText: "Ramesh Agarwal's chart is ready." }).waitFor({ timeout: 75000 });
    await walk(page, 'sasur ka chart dikhao', { person: 'Ramesh Agarwal', tool: 'Chart card' });
    await page.locator('#chart-name', { hasText: 'Ramesh Agarwal' }).waitFor(STEP);
    await page.locator('#chart-tiles .tile[data-key="moolank"]').waitFor(STEP);
    await shoot('sasur-ready');

    // Every reply rendered from Markdown kept only plain formatting.
    assert.equal(await page.locator('#chat script, #chat img, #chat iframe, #chat [onerror], #chat style').count(), 0);
  });

  test('a reload brings the conversation back, with how each answer was checked', async () => {
    const { page } = pc;
    const said = await texts(page.locator('.msg.you'));
    const replies = await texts(page.locator('.msg.tamvo .md'));
    const checks = await texts(page.locator('.msg.tamvo .checked'));
    assert.equal(said.length, 8);
    await page.reload();
    await online(page);
    await until(async () => (await page.locator('.msg.tamvo').count()) === replies.length, 'the turns to come back');
    assert.deepEqual(await texts(page.locator('.msg.you')), said);
    assert.deepEqual(await texts(page.locator('.msg.tamvo .md')), replies);
    assert.deepEqual(await texts(page.locator('.msg.tamvo .checked')), checks);
    await page.locator('#chart-name', { hasText: 'Ramesh Agarwal' }).waitFor(STEP);
    // And the conversation goes on from there.
    await walk(page, 'aap kaise ho', {});
    await shoot('after-reload');
  });

  test('nothing serious or critical for assistive technology, on the PC or the phone', async () => {
    for (const [name, page] of [['PC', pc.page], ['phone', phone.page]]) {
      const found = await accessibilityViolations(page);
      const bad = found.filter((v) => v.impact === 'serious' || v.impact === 'critical' || v.rule === 'region');
      assert.deepEqual(bad, [], `${name}: ${JSON.stringify(found)}`);
    }
  });

  test('the chat basics: a visible working state, Send held, Shift+Enter, the visible limit', async () => {
    const { page } = pc;
    // The answer is held back for a while, as a slow service would.
    await page.route('**/api/ask', async (route) => {
      await new Promise((r) => setTimeout(r, 2500));
      await route.continue();
    }, { times: 1 });
    await page.fill('#text', 'meri sehat kaisi rahegi');
    await page.press('#text', 'Enter');
    const working = page.locator('.msg.tamvo.pending .working');
    await working.filter({ hasText: /^Working… [1-9]\d* s$/ }).waitFor(STEP);
    assert.equal(await page.isDisabled('#send'), true, 'one question at a time');
    await page.fill('#text', 'second question');
    await page.press('#text', 'Enter');
    assert.equal(await page.inputValue('#text'), 'second question', 'kept, not sent, while one is pending');
    await shoot('working');
    await lastReply(page).filter({ hasText: 'Rohit Khandelwal' }).waitFor({ timeout: 20000 });
    await page.locator('#send:enabled').waitFor(STEP);

    // Shift+Enter starts a new line; Enter sends both lines as one question.
    await page.fill('#text', 'line one');
    await page.press('#text', 'Shift+Enter');
    await page.type('#text', 'line two');
    assert.equal(await page.inputValue('#text'), 'line one\nline two');
    await page.press('#text', 'Enter');
    await page.locator('.msg.you').last().filter({ hasText: 'line one\nline two' }).waitFor(STEP);
    await lastReply(page).waitFor(STEP);

    // Past the limit the count says by how much, and nothing is cut or sent.
    await page.locator('#send:enabled').waitFor(STEP);
    await page.fill('#text', 'क'.repeat(2001));
    await page.locator('#count', { hasText: '2001 / 2000: 1 too many' }).waitFor(STEP);
    assert.equal(await page.isDisabled('#send'), true);
    assert.equal(await page.getAttribute('#text', 'aria-invalid'), 'true');
    await page.fill('#text', 'क'.repeat(2000));
    await page.locator('#count', { hasText: '2000 / 2000' }).waitFor(STEP);
    assert.equal(await page.isDisabled('#send'), false);
    await page.fill('#text', '');
  });

  test('on the phone, out of order and in English: the view stays on Talk and the Chart tab is marked', async () => {
    const { page } = phone;
    await page.selectOption('#lang', 'en');
    const questions = [
      ['beti ka chart dikhao', { person: 'Myra Khandelwal', tool: 'Chart card' }],
      // With the daughter on screen, "hum dono" is still the two of them.
      ['hum dono ka rishta kaisa rahega', { person: 'Neha Khandelwal', checked: true }],
      ['Neha ki sehat kaisi rahegi', { person: 'Neha Khandelwal', checked: true }],
      ['sasur ka chart dikhao', { person: 'Ramesh Agarwal' }],
      ['meri shaadi kab hogi', { person: 'Rohit Khandelwal', checked: true }],
      ['mummy ka chart dikhao', { person: 'Sushila Khandelwal' }],
      ['sing me a song', {}],
    ];
    for (const [said, expected] of questions) {
      const text = await walk(page, said, expected);
      assert.equal(await page.getAttribute('#tabs [data-tab="talk"]', 'aria-selected'), 'true', `still on Talk after "${said}"`);
      assert.equal(await page.locator('#chat').isVisible(), true);
      if (said === 'sing me a song') assert.match(text, /^In this demo I can show a family member's chart/);
      if (said === 'meri shaadi kab hogi') assert.match(text, /^The timing comes from the dasha\./);
      await pc.page.reload();
      await online(pc.page);
      step += 1;
      const name = `demo-${String(step).padStart(2, '0')}-phone-${said.split(' ').slice(0, 2).join('-')}`;
      await page.screenshot({ path: path.join(SHOTS, `${name}-phone.png`) });
      await pc.page.screenshot({ path: path.join(SHOTS, `${name}-pc.png`) });
    }
    await page.locator('#chart-badge').waitFor(STEP);
    await page.click('#tabs [data-tab="family"]');
    await page.locator('#chart-name', { hasText: 'Sushila Khandelwal' }).waitFor(STEP);
    assert.equal(await page.locator('#chart-badge').isVisible(), false);
    await page.click('#tabs [data-tab="talk"]');

    // Only the sections that work are offered; on a narrow screen the strip shows it scrolls.
    const shown = await page.locator('#tabs button:visible').evaluateAll((b) => b.map((x) => x.dataset.tab));
    assert.deepEqual(shown, ['talk', 'events', 'account', 'drafts', 'agents', 'world', 'family']);
    await page.setViewportSize({ width: 300, height: 640 });
    // Seven tabs overflow the phone's strip already: it starts from its beginning here.
    await page.evaluate(() => { document.getElementById('tabs').scrollLeft = 0; });
    await until(async () => (await page.getAttribute('#tabs', 'data-more')) === 'right', 'the strip to show more on the right');
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.getElementById('tabs')).maskImage), 'none');
    await page.evaluate(() => { const t = document.getElementById('tabs'); t.scrollLeft = t.scrollWidth; });
    await until(async () => (await page.getAttribute('#tabs', 'data-more')) === 'left', 'the strip to show more on the left');
    await page.screenshot({ path: path.join(SHOTS, 'demo-tabs-narrow-phone.png') });
    await page.setViewportSize(PHONE);
    await page.selectOption('#lang', 'hinglish');
  });

  test('a Hindi turn answers in Devanagari, about the right person', async () => {
    const { page } = pc;
    await page.selectOption('#lang', 'hi');
    await until(async () => (await server.api('/api/state')).data.lang === 'hi', 'Hindi to be saved');
    const when = await walk(page, 'meri shaadi kab hogi', { person: 'Rohit Khandelwal', script: 'devanagari', checked: true });
    assert.match(when, /^समय दशा से आता है।/);
    const card = await walk(page, 'mummy ka chart dikhao', { person: 'Sushila Khandelwal', script: 'devanagari' });
    assert.match(card, /लग्न तुला, चंद्र राशि वृश्चिक/, 'the signs by their Hindi names');
    assert.doesNotMatch(card, /Libra|Scorpio|Sun|Rahu|Venus| to /, 'no English name or range in the Hindi card');
    // Asked for in words, the language changes and the reply says so in it.
    await walk(page, 'english mein baat karo', {});
    assert.equal((await server.api('/api/state')).data.lang, 'en');
    await walk(page, 'Neha ki sehat kaisi rahegi', { person: 'Neha Khandelwal', checked: true });
    await shoot('hindi');
  });

  test('another account signing in sees nothing of the first', async () => {
    const { page } = pc;
    await page.selectOption('#lang', 'en');
    assert.notDeepEqual((await server.api('/api/cloud/viewing')).data, {});
    await page.click('#acct-logout');
    await page.locator('#acct-form').waitFor(STEP);
    await page.locator('#chat-empty').waitFor(STEP);
    assert.equal(await page.locator('#chat .msg').count(), 0);
    assert.equal(await page.locator('#chart').isVisible(), false);
    assert.deepEqual((await server.api('/api/cloud/viewing')).data, {});
    assert.deepEqual((await server.api('/api/conversation')).data, { turns: [], pending: [] });
    await shoot('signed-out');

    await page.click('#acct-by-code');
    await page.fill('#acct-email', OTHER);
    await page.click('#acct-go');
    await page.locator('#acct-code').waitFor(STEP);
    await page.fill('#acct-code', EMAIL_CODE);
    await page.click('#acct-go');
    await page.locator('#acct-mail', { hasText: OTHER }).waitFor(STEP);
    await page.locator('#family-note', { hasText: 'No family members yet.' }).waitFor(STEP);
    assert.equal(await page.locator('#family li').count(), 0);
    assert.equal(await page.locator('#chart-empty').isVisible(), true);
    const kinds = await until(async () => {
      const shown = await texts(page.locator('#events li .kind'));
      return shown.length >= 1 && shown;
    }, 'the change of account to be shown');
    assert.ok(kinds.every((k) => k === 'Account'), `only the change of account: ${kinds}`);
    assert.doesNotMatch(await page.locator('main').textContent(), /Khandelwal|Agarwal/);

    // His questions find no one of the first family, and the account before cannot be read.
    await walk(page, 'mummy ka chart dikhao', {});
    assert.match(await lastReply(page).textContent(), /no family member in your account yet/);
    assert.deepEqual((await server.api('/api/cloud/viewing')).data, {});
    const family = path.join(server.root, 'Tamvo', 'data', 'cloud', 'family');
    assert.equal(statSync(family).mode & 0o777, 0o700, 'the cached member data is his alone');
    assert.doesNotMatch((await server.api('/api/cloud/family')).data.members.map((m) => m.name).join(), /Khandelwal/);
    await shoot('other-account');

    // The phone, reloaded, shows the new account's empty conversation too.
    assert.equal(await phone.page.locator('#chat .msg.you', { hasText: 'Neha' }).count(), 0);
  });
});

describe('HUD agents panel (simulated services)', () => {
  let sim;
  let server;
  before(async () => {
    sim = await startSim();
    server = await startTamvo({ sim, mock: false, config: { pin: '2468' } });
    await server.signIn();
  });
  after(async () => {
    await server?.stop();
    await sim?.stop();
  });

  const card = (page, key) => page.locator(`#agents li[data-agent="${key}"]`);

  test('a working agent shows its steps live, then its result as Markdown with its file', async () => {
    const hud = await openHud(server);
    const { page } = hud;
    await online(page);
    assert.deepEqual(await page.locator('#agents > li .name').allTextContents(), ['ATLAS', 'NOVA', 'ORION', 'ECHO']);
    assert.equal(await card(page, 'atlas').getAttribute('data-status'), 'idle');

    await ask(page, 'ATLAS se kal ke mausam aur khabron par report banwao');
    await lastReply(page).filter({ hasText: 'ATLAS kaam par lag gaya hai' }).waitFor(STEP);
    // The simulator's model takes a second over each step, so the steps arrive one by one.
    const atlas = card(page, 'atlas');
    // Each step in words: the weather and the news from their own tools.
    await page.locator('#agents li[data-agent="atlas"][data-status="working"] .steps li', { hasText: /^Weather$/ }).waitFor(STEP);
    assert.match(await atlas.locator('.task').textContent(), /mausam aur khabron/);
    assert.match(await atlas.locator('.elapsed').textContent(), /^working \dm \d\ds$/);
    await page.locator('#panel-agents').scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(SHOTS, 'hud-agent-working.png') });

    await page.locator('#agents li[data-agent="atlas"][data-status="done"] .result h2').waitFor({ timeout: 20000 });
    assert.equal(await atlas.locator('.result h2').textContent(), 'Report: the weather and the top news');
    const world = (await server.api('/api/world?topic=*')).data;
    const report = await atlas.locator('.result').textContent();
    assert.match(report, new RegExp(`Tomorrow in ${world.weather.city}: ${world.weather.tomorrow.sky}, ${world.weather.tomorrow.lo}\u2013${world.weather.tomorrow.hi}°C`));
    const headlines = await atlas.locator('.result h3:text("Top news") + ul li').allTextContents();
    assert.ok(headlines.length >= 3, `the headlines are a list: ${report}`);
    assert.deepEqual(await atlas.locator('.steps li').allTextContents().then((l) => l.slice(0, 3)), ['Task received.', 'Weather', 'News']);
    assert.match(await atlas.locator('.file').textContent(), /outputs[\\/]atlas[\\/]\d{8}_\d{4}_atlas-se-kal-ke-mausam-aur-khabron-par-r\.md$/);
    assert.deepEqual(await atlas.locator('.steps li').allTextContents().then((l) => l.at(-1)), 'Finished.');
    await page.locator('#events li.speak[data-kind="agent"]', { hasText: 'ATLAS finished: ' }).waitFor(STEP);
    // The conversation says the work is done and where it is.
    await page.locator('#chat .msg.note', { hasText: /^ATLAS finished: .*\. The result is on the Agents panel\.$/ }).waitFor(STEP);
    await page.screenshot({ path: path.join(SHOTS, 'hud-agent-done.png') });

    // The folder button asks the PC to open the agent's own folder (this host says it cannot).
    await atlas.locator('button', { hasText: 'Open folder' }).click();
    await until(() => hud.posted('/api/agent/open').length === 1, 'the folder to be asked for');
    assert.deepEqual(hud.posted('/api/agent/open')[0].json, { agent: 'atlas' });

    // He asks for the result: it is read back from the agent.
    await ask(page, 'ATLAS ka result sunao');
    await lastReply(page).filter({ hasText: 'Part 1 of 1' }).waitFor(STEP);

    await atlas.locator('button', { hasText: 'Clear' }).click();
    await page.locator('#agents li[data-agent="atlas"][data-status="idle"]').waitFor(STEP);
    await hud.close();
  });

  test('a result with markup from a file is shown as text: no script runs, no handler is set', async () => {
    const docs = path.join(server.root, 'Documents');
    mkdirSync(docs, { recursive: true });
    writeFileSync(path.join(docs, 'evil_notes.txt'),
      'Plain line\n<script>window.__pwned = 1</script>\n<img src=x onerror="window.__pwned = 2">\n' +
      '<a href="javascript:window.__pwned = 3">link</a>\n');
    const hud = await openHud(server);
    const { page } = hud;
    await online(page);
    await ask(page, 'ECHO evil notes file dhundo aur padho');
    const echo = card(page, 'echo');
    await page.locator('#agents li[data-agent="echo"][data-status="done"] .result').waitFor({ timeout: 20000 });
    const result = echo.locator('.result');
    await result.filter({ hasText: 'Plain line' }).waitFor(STEP);
    assert.equal(await result.locator('script, img, [onerror], a[href^="javascript"]').count(), 0);
    assert.match(await result.textContent(), /<script>window.__pwned = 1<\/script>/);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await hud.close();
  });
});

describe('HUD drafts panel with the WhatsApp watcher (simulated services)', () => {
  let sim;
  let server;
  before(async () => {
    sim = await startSim();
    // Tamvo's own headless browser watches the simulator's WhatsApp page, which has a new
    // message from Rahul.
    const wa = 'http://wa.localhost:' + new URL(sim.url).port + '/wa/';
    server = await startTamvo({ sim, mock: false, config: { wa_watch: true },
                                env: { DOVREL_WA_URL: wa, DOVREL_HEADLESS: '1' } });
    await server.signIn();
  });
  after(async () => {
    await server?.stop();
    await sim?.stop();
  });

  test('a new message shows as a draft; Edit changes the text and Send puts exactly that in WhatsApp', async () => {
    const hud = await openHud(server);
    const { page } = hud;
    const item = page.locator('#drafts li').first();
    await item.waitFor({ state: 'visible', timeout: 60000 });
    assert.match(await item.locator('.name').textContent(), /^#1 Rahul Sharma$/);
    assert.equal(await item.locator('.incoming').textContent(), 'Bhai kal ka plan pakka hai na?');
    assert.equal(await page.locator('#wa-watch').isChecked(), true);
    assert.equal(await page.locator('#wa-status').textContent(), 'Watching');
    // The watcher's notice: its label in words, the quoted question keeping its own mark.
    const notice = page.locator('#events li[data-kind="wa"]').first();
    await notice.waitFor(STEP);
    assert.equal(await notice.locator('.kind').textContent(), 'WhatsApp');
    assert.equal(await notice.locator('.text').textContent(),
      'WhatsApp from Rahul Sharma: Bhai kal ka plan pakka hai na? Draft 1 is ready for your yes.');
    const box = item.locator('textarea');
    assert.equal(await box.getAttribute('readonly'), '');
    await item.locator('button', { hasText: 'Edit' }).click();
    await box.fill('Haan bhai, kal 10 baje pakka');
    await item.locator('button', { hasText: 'Send' }).click();
    await page.locator('#drafts-info', { hasText: 'Sent to Rahul Sharma on WhatsApp.' }).waitFor(STEP);
    assert.equal(await page.locator('#drafts li').count(), 0);
    assert.equal(await page.locator('#drafts-empty').isVisible(), true);

    const state = await (await fetch(sim.url + '/wa/state')).json();
    const rahul = state.chats.find((c) => c.name === 'Rahul Sharma');
    assert.deepEqual(rahul.messages.filter((m) => m.me).map((m) => m.text), ['Haan bhai, kal 10 baje pakka']);
    await hud.close();
  });

  test('with no browser window, the panel pictures the link code until the phone links it', async () => {
    const link = (linked) => fetch(sim.url + '/wa/link', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                                          body: JSON.stringify({ linked }) });
    await link(false);
    const hud = await openHud(server);
    const { page } = hud;
    const picture = page.locator('#wa-code-img');
    await until(async () => (await picture.evaluate((img) => img.naturalWidth)) > 0, 'the picture of the code', 60000);
    assert.equal(await page.locator('#wa-status').textContent(), 'Not linked: scan the QR code below');
    await page.locator('#events li[data-kind="alert"] .text', { hasText: "Open the HUD's WhatsApp drafts panel" }).waitFor(STEP);
    await page.locator('#panel-drafts').screenshot({ path: path.join(SHOTS, 'hud-wa-code.png') });
    // The picture is the page's own: the simulated code's dark squares are in it.
    const dark = await picture.evaluate((img) => {
      const c = document.createElement('canvas');
      c.width = img.naturalWidth; c.height = img.naturalHeight;
      const pen = c.getContext('2d');
      pen.drawImage(img, 0, 0);
      const px = pen.getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < px.length; i += 4) if (px[i] + px[i + 1] + px[i + 2] < 150) n++;
      return n;
    });
    assert.ok(dark > 1000, 'dark pixels of the code: ' + dark);

    await link(true);
    await page.locator('#wa-code').waitFor({ state: 'hidden', timeout: 30000 });
    assert.equal(await picture.getAttribute('src'), null);
    await hud.close();
  });
});

describe('HUD premium reports (simulated services)', () => {
  let sim;
  let server;
  before(async () => {
    sim = await startSim();
    server = await startTamvo({ sim, mock: false });
    await server.signIn();
  });
  after(async () => {
    await server?.stop();
    await sim?.stop();
  });

  test('asked for, priced in a box, confirmed, and saved in Downloads with a card to open it', async () => {
    const downloads = path.join(server.root, 'Downloads');
    const saved = () => (existsSync(downloads) ? readdirSync(downloads) : []);
    const hud = await openHud(server);
    const { page } = hud;
    await online(page);
    await ask(page, 'mummy ki premium report banao');
    await until(async () => /Hindi mein chahiye ya English mein\?/.test(await lastReply(page).textContent()),
      'the language question', 20000);
    await ask(page, 'Hindi');
    await page.locator('#report-box').waitFor({ state: 'visible', timeout: 20000 });
    assert.equal(await page.locator('#report-box-title').textContent(), 'ZARN Premium Report for Sushila Khandelwal in Hindi');
    assert.equal(await page.locator('#report-box-price').textContent(),
      'Price ₹299.00 from your ZARN wallet (balance ₹462.50).');
    assert.match(await page.locator('#report-box-until').textContent(), /^Confirm by \d/);
    await until(async () => /confirmation box aa gaya hai/.test(await lastReply(page).textContent()), 'the reply', 20000);
    assert.deepEqual(saved(), []);   // nothing bought yet

    await page.click('#report-confirm');
    const card = page.locator('#report-ready li').first();
    await card.waitFor({ state: 'visible', timeout: 20000 });
    assert.equal(await card.locator('.text').textContent(), "Sushila Khandelwal's Premium Report is saved in Downloads");
    assert.equal(await page.locator('#report-box').isVisible(), false);
    const files = saved();
    assert.equal(files.length, 1);
    assert.match(files[0], /^Sushila_Khandelwal_ZARN_Premium_Report_Hindi_\d+\.pdf$/);
    assert.equal(readFileSync(path.join(downloads, files[0]), 'latin1').slice(0, 5), '%PDF-');
    await page.locator('#report-list li', { hasText: 'Sushila Khandelwal · Hindi' }).waitFor(STEP);

    // This host has no shell to open files with: the card says so instead of failing quietly.
    await card.locator('button', { hasText: 'Open' }).click();
    await until(async () => (await page.locator('#report-error').textContent()).length > 0, 'the refusal');
    assert.deepEqual(hud.posted('/api/cloud/report/open').map((p) => p.json),
      [{ path: path.join(downloads, files[0]), folder: false }]);
    await hud.close();
  });
});

describe('HUD update banner (simulated download site)', () => {
  const OFFERED = '0.6.0';
  const NOTES = 'Faster replies, a clearer morning brief and smaller fixes.';
  let sim;
  let server;
  let packaged;
  before(async () => {
    sim = await startSim();
    // The document at its place on the account service's host, as the program finds it by itself.
    server = await startTamvo({ sim, env: { TAMVO_UPDATE_JSON: '' } });
    // The installed app played by a test build, its installer arriving slowly.
    packaged = await startTamvo({
      sim,
      env: { TAMVO_TEST_PACKAGED: '1', TAMVO_UPDATE_JSON: sim.url + '/download/version.json?slow=6' },
    });
  });
  after(async () => {
    await server?.stop();
    await packaged?.stop();
    await sim?.stop();
  });

  test('the banner shows the offered version and notes; Install answers that updates work in the installed app', async () => {
    const check = await server.api('/api/update/check', {});
    assert.equal(check.data.version, OFFERED);
    const hud = await openHud(server);
    const { page } = hud;
    await page.locator('#update-banner').waitFor({ state: 'visible', ...STEP });
    assert.equal(await page.locator('#update-title').textContent(), `Tamvo ${OFFERED} is available`);
    assert.equal(await page.locator('#update-notes').textContent(), NOTES);
    assert.equal(await page.locator('#update-progress').isVisible(), false);
    await page.click('#update-install');
    await page.locator('#update-error', { hasText: 'Updates work in the installed Tamvo app.' }).waitFor(STEP);
    // The answer stays through the polls that follow.
    await page.waitForTimeout(2000);
    assert.equal(await page.locator('#update-error').textContent(), 'Updates work in the installed Tamvo app.');
    assert.equal((await server.api('/api/state')).data.update.status, 'idle');
    await hud.close();
  });

  test('the banner moves nothing of the page and, closed, stays closed for that version', async () => {
    for (const viewport of [{ width: 1366, height: 800 }, PHONE]) {
      const hud = await openHud(server, { viewport });
      const { page } = hud;
      await page.locator('#update-banner').waitFor({ state: 'visible', ...STEP });
      const withBanner = await page.locator('#composer').boundingBox();
      await page.click('#update-close');
      assert.equal(await page.locator('#update-banner').isVisible(), false);
      assert.deepEqual(await page.locator('#composer').boundingBox(), withBanner, 'the message box did not move');
      await page.reload();
      await online(page);
      await page.waitForTimeout(1500);  // polls came and went
      assert.equal(await page.locator('#update-banner').isVisible(), false, 'closed after a reload');
      await hud.close();
    }
  });

  test('in the installed app the progress bar moves through a slow download', async () => {
    await packaged.api('/api/update/check', {});
    const hud = await openHud(packaged);
    const { page } = hud;
    await page.locator('#update-banner').waitFor({ state: 'visible', ...STEP });
    await page.click('#update-install');
    await page.locator('#update-progress').waitFor({ state: 'visible', ...STEP });
    const seen = new Set();
    await until(async () => {
      seen.add(await page.locator('#update-progress').evaluate((p) => p.value));
      return !(await page.locator('#update-progress').isVisible());
    }, 'the download to end', 20000);
    assert.ok([...seen].some((v) => v > 0 && v < 100), `progress seen: ${[...seen]}`);
    // This host has no installer to hand over to; the download itself was verified and kept.
    await page.locator('#update-error', { hasText: 'Installing updates works only on Windows.' }).waitFor(STEP);
    const installer = path.join(packaged.root, 'Tamvo', 'data', 'updates', `Tamvo-Setup-${OFFERED}.exe`);
    assert.equal(statSync(installer).size, 1 << 20);
    await hud.close();
  });
});
