// Starts the real tamvo program for a browser test: a free port, a fresh data root, no window or
// tunnel, and every outside service pointed at a closed local port, except those the simulator
// (startSim) stands in for: the account service and the brand site, the public web lookups (search,
// news, weather), and the AI service too unless the AI client is in mock mode.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const MOCK_TRANSCRIPT = 'aap kaise ho';
// The simulator's demo account.
export const DEMO = { email: 'demo@zarn.test', password: 'demo-pass-2026' };

// Outside services: nothing in a test may leave this machine.
const OUTSIDE = [
  'DOVREL_OPENAI_BASE', 'TAMVO_API', 'TAMVO_ZARN', 'DOVREL_TG_API', 'DOVREL_WA_URL',
  'TAMVO_HOST_WEB_SEARCH', 'TAMVO_HOST_HTML_SEARCH', 'TAMVO_HOST_NEWS', 'TAMVO_HOST_GEOCODING',
  'TAMVO_HOST_FORECAST', 'TAMVO_HOST_YOUTUBE', 'TAMVO_HOST_GOOGLE', 'TAMVO_HOST_TUNNEL_RELEASE',
  'TAMVO_UPDATE_JSON',
];

// The public web lookups the simulator plays.
const WEB = [
  'TAMVO_HOST_WEB_SEARCH', 'TAMVO_HOST_HTML_SEARCH', 'TAMVO_HOST_NEWS', 'TAMVO_HOST_GEOCODING',
  'TAMVO_HOST_FORECAST',
];

const running = new Set();
// A test that dies half-way must not leave a tamvo behind.
process.on('exit', () => { for (const child of running) child.kill('SIGKILL'); });

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function program(variable, what) {
  const exe = process.env[variable];
  if (!exe || !existsSync(exe)) throw new Error(`${variable} must name the built ${what} program (got ${exe})`);
  return exe;
}

// Runs a program until `ready` matches its standard output; answers that match, output() (all it
// wrote so far) and stop(). A program that ends, or does not print `ready` within 20 s, fails.
async function launch(exe, args, options, ready) {
  const child = spawn(exe, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  let output = '';
  child.stdout.on('data', (b) => { output += b; });
  child.stderr.on('data', (b) => { output += b; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    running.delete(child);
    resolve({ code, signal });
  }));
  const stop = async () => {
    if (!running.has(child)) return;
    child.kill('SIGTERM');
    const t = setTimeout(() => child.kill('SIGKILL'), 3000);
    await exited;
    clearTimeout(t);
  };
  const name = path.basename(exe);
  try {
    const match = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${name} did not start in 20 s:\n${output}`)), 20000);
      const check = () => {
        const m = ready.exec(output);
        if (m) { clearTimeout(timer); resolve(m); }
      };
      child.stdout.on('data', check);
      check();
      exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`${name} ended before it started (${code ?? signal}):\n${output}`));
      });
    });
    return { match, stop, output: () => output };
  } catch (e) {
    await stop();
    throw e;
  }
}

// The simulator of the outside services (tamvo-sim) on a free port.
export async function startSim() {
  const exe = program('TAMVO_SIM_EXE', 'tamvo-sim');
  const { match, stop, output } = await launch(exe, ['--port', '0'], {}, /listening at (http:\/\/\S+)/);
  return { url: match[1], stop, output };
}

// config: written as <root>/Tamvo/data/config.json before the start.
// sim: a running simulator (startSim); mock: the AI client answers by itself; env: more
// variables for the program (they win over the ones set here).
export async function startTamvo({ config, sim, mock = true, env: extra = {} } = {}) {
  const exe = program('TAMVO_EXE', 'tamvo');
  const root = mkdtempSync(path.join(tmpdir(), 'tamvo-hud-'));
  const data = path.join(root, 'Tamvo', 'data');
  mkdirSync(data, { recursive: true });
  if (config) writeFileSync(path.join(data, 'config.json'), JSON.stringify(config));
  const port = await freePort();

  const env = { ...process.env };
  delete env.TAMVO_DATA;
  Object.assign(env, {
    LOCALAPPDATA: root,
    HOME: root,
    // The key sealing the account state lives in the user's configuration folder.
    XDG_CONFIG_HOME: path.join(root, 'config'),
    DOVREL_PORT: String(port),
    DOVREL_CDP_PORT: String(await freePort()),
    DOVREL_NO_BROWSER: '1',
    DOVREL_NO_TUNNEL: '1',
    DOVREL_MOCK: '1',
    DOVREL_MOCK_STT: MOCK_TRANSCRIPT,
    BROWSER: 'true',
  });
  for (const name of OUTSIDE) env[name] = 'http://127.0.0.1:9';
  if (sim) {
    env.TAMVO_API = env.TAMVO_ZARN = sim.url;
    for (const name of WEB) env[name] = sim.url;
    if (!mock) env.DOVREL_OPENAI_BASE = sim.url;
  }
  if (!mock) {
    delete env.DOVREL_MOCK;
    delete env.DOVREL_MOCK_STT;
  }
  Object.assign(env, extra);

  let started;
  try {
    started = await launch(exe, [], { env, cwd: root }, /online at /);
  } catch (e) {
    rmSync(root, { recursive: true, force: true });
    throw e;
  }
  const { output } = started;
  const stop = async () => {
    await started.stop();
    // The assistant's own browser outlives it by design; the test's one goes with its profile.
    spawnSync('pkill', ['-KILL', '-f', '--', root]);
    rmSync(root, { recursive: true, force: true });
  };

  const url = `http://localhost:${port}`;
  return {
    url,
    port,
    root,
    output,
    stop,
    micFile: path.join(root, 'TamvoShared', 'mic.json'),
    readMic() {
      try { return JSON.parse(readFileSync(this.micFile, 'utf8')); } catch { return null; }
    },
    // The program's event log, one record per line; a line cut short is skipped.
    readLog() {
      let text = '';
      try { text = readFileSync(path.join(data, 'log.jsonl'), 'utf8'); } catch { return []; }
      return text.split('\n').filter(Boolean).map((line) => {
        try { return JSON.parse(line); } catch { return null; }
      }).filter(Boolean);
    },
    // Another copy of Tamvo on the next port holding the microphone right now.
    claimMicElsewhere() {
      mkdirSync(path.dirname(this.micFile), { recursive: true });
      writeFileSync(this.micFile, JSON.stringify({ owner: port + 1, at: Date.now() / 1000 }));
    },
    // A request from this PC, as the program's own HUD would make it.
    async api(route, body) {
      const res = await fetch(url + route, body === undefined ? {} : {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      return { status: res.status, data: await res.json() };
    },
    // Signs in to the simulator's demo account, as every conversation turn needs, and waits for
    // the AI gateway to be on.
    async signIn() {
      const r = await this.api('/api/cloud/login', DEMO);
      if (r.status !== 200) throw new Error(`the sign-in failed: ${JSON.stringify(r)}`);
      for (const end = Date.now() + 10000; !(await this.api('/api/state')).data.proxy;) {
        if (Date.now() > end) throw new Error('the AI gateway did not switch on in 10 s');
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    },
  };
}
