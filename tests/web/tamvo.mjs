// Starts the real tamvo program for a browser test: a free port, a fresh data root, the AI client
// in mock mode, every outside service pointed at a closed local port, and no window or tunnel.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const MOCK_TRANSCRIPT = 'aap kaise ho';

// Outside services: nothing in a test may leave this machine.
const OUTSIDE = [
  'DOVREL_OPENAI_BASE', 'TAMVO_API', 'TAMVO_ZARN', 'DOVREL_TG_API', 'DOVREL_WA_URL',
  'TAMVO_HOST_WEB_SEARCH', 'TAMVO_HOST_HTML_SEARCH', 'TAMVO_HOST_NEWS', 'TAMVO_HOST_GEOCODING',
  'TAMVO_HOST_FORECAST', 'TAMVO_HOST_YOUTUBE', 'TAMVO_HOST_GOOGLE', 'TAMVO_HOST_TUNNEL_RELEASE',
  'TAMVO_UPDATE_JSON',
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

// config: written as <root>/Tamvo/data/config.json before the start.
export async function startTamvo({ config } = {}) {
  const exe = process.env.TAMVO_EXE;
  if (!exe || !existsSync(exe)) throw new Error(`TAMVO_EXE must name the built tamvo program (got ${exe})`);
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
    DOVREL_PORT: String(port),
    DOVREL_CDP_PORT: String(await freePort()),
    DOVREL_NO_BROWSER: '1',
    DOVREL_NO_TUNNEL: '1',
    DOVREL_MOCK: '1',
    DOVREL_MOCK_STT: MOCK_TRANSCRIPT,
    BROWSER: 'true',
  });
  for (const name of OUTSIDE) env[name] = 'http://127.0.0.1:9';

  const child = spawn(exe, [], { env, cwd: root, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  let output = '';
  child.stdout.on('data', (b) => { output += b; });
  child.stderr.on('data', (b) => { output += b; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    running.delete(child);
    resolve({ code, signal });
  }));

  const stop = async () => {
    if (running.has(child)) {
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(t);
    }
    rmSync(root, { recursive: true, force: true });
  };

  try {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`tamvo did not come online in 20 s:\n${output}`)), 20000);
      const check = () => {
        if (/online at /.test(output)) { clearTimeout(timer); resolve(); }
      };
      child.stdout.on('data', check);
      check();
      exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`tamvo ended before coming online (${code ?? signal}):\n${output}`));
      });
    });
  } catch (e) {
    await stop();
    throw e;
  }

  const url = `http://localhost:${port}`;
  return {
    url,
    port,
    root,
    output: () => output,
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
  };
}
