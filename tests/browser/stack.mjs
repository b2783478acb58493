// Starts the programs the page talks to (veksim, vekweb, vekcoap) on free loopback ports and
// stops them again, by pid. Their output goes to files in a temporary directory.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { ROOT } from './www.mjs';

export const BUILD = process.env.VEK_BUILD_DIR || path.join(ROOT, 'build', 'release');

export function program(name) {
  const p = path.join(BUILD, name, name);
  if (!fs.existsSync(p)) throw new Error(`${p} is not built (set VEK_BUILD_DIR to the build directory)`);
  return p;
}

// A port the kernel just handed out on 127.0.0.1, released again for the program to take.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const CHROMIUM = process.env.VEK_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Debian's chromium, headless, on a profile directory of its own: `options` go to the launch,
// `args` after the usual switches. close() ends it and removes the profile.
export async function launchChromium(options = {}, args = []) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vek-chromium-'));
  // Chromium's last writes to its profile may still land while it goes.
  const removeProfile = () => fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM, headless: true, ...options, args: [...CHROMIUM_ARGS, ...args],
    });
  } catch (e) {
    removeProfile();
    throw e;
  }
  return {
    context,
    async close() {
      await context.close();
      removeProfile();
    },
  };
}

// Polls `check` every 50 ms until it returns a truthy value, at most `ms`.
export async function waitFor(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(50);
  }
}

export class Stack {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vek-browser-'));
    this.procs = [];
  }

  start(name, args) {
    const out = path.join(this.dir, `${name}.out`);
    const fd = fs.openSync(out, 'w');
    const child = spawn(program(name), args, { cwd: this.dir, stdio: ['ignore', fd, fd] });
    fs.closeSync(fd);
    this.procs.push({ name, child, out });
    return { child, out: () => fs.readFileSync(out, 'utf8') };
  }

  // veksim on a port of its own choosing, with a device file; returns its port.
  async startSim(config, extraArgs = []) {
    const cfg = path.join(this.dir, 'veksim.json');
    fs.writeFileSync(cfg, JSON.stringify(config));
    this.trace = path.join(this.dir, 'trace.jsonl');
    const sim = this.start('veksim', ['--config', cfg, '--listen', '127.0.0.1:0', '--trace', this.trace, ...extraArgs]);
    const m = await waitFor(() => /listening on 127\.0\.0\.1:(\d+)/.exec(sim.out()), 10000, 'veksim to listen');
    return Number(m[1]);
  }

  // Records veksim received, from its trace.
  received() {
    if (!this.trace || !fs.existsSync(this.trace)) return [];
    return fs.readFileSync(this.trace, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
      .filter((r) => r.dir === 'rx');
  }

  // vekweb on a free port, or on `port` (to start it again where the page expects it); `extra`
  // flags follow the usual ones.
  async startWeb(busPort, port = 0, extra = []) {
    port ||= await freePort();
    const www = path.join(ROOT, 'www');
    this.start('vekweb', ['tcp', '--turl', '127.0.0.1', '--tport', String(busPort), '--hport', String(port), '--www', www, ...extra]);
    await waitFor(async () => {
      try {
        const res = await fetch(`http://127.0.0.1:${port}/`);
        return res.ok || res.status === 401;
      } catch {
        return false;
      }
    }, 10000, 'vekweb to serve');
    return port;
  }

  async startCoap(busPort) {
    const port = await freePort();
    const coapPort = await freePort();
    const p = this.start('vekcoap', ['--turl', '127.0.0.1', '--tport', String(busPort), '--hport', String(port), '--cport', String(coapPort)]);
    await waitFor(() => p.out().includes('http server started'), 10000, 'vekcoap to serve');
    return port;
  }

  // Output of every program, for a failed test's report.
  outputs() {
    return this.procs.map((p) => `--- ${p.name} (exit ${p.child.exitCode ?? 'running'}):\n${fs.readFileSync(p.out, 'utf8').slice(-3000)}`).join('\n');
  }

  // Ends one program (the last started of that name) and waits for it.
  async kill(name) {
    const p = [...this.procs].reverse().find((x) => x.name === name);
    if (!p || p.child.exitCode !== null || p.child.signalCode !== null) return;
    const gone = new Promise((r) => p.child.once('exit', r));
    p.child.kill('SIGTERM');
    await gone;
  }

  running(name) {
    const p = [...this.procs].reverse().find((x) => x.name === name);
    return p && p.child.exitCode === null && p.child.signalCode === null;
  }

  async stop() {
    for (const { child } of this.procs) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    }
    await Promise.all(this.procs.map(({ child }) => (child.exitCode !== null || child.signalCode !== null)
      ? null
      : Promise.race([new Promise((r) => child.once('exit', r)), sleep(3000).then(() => child.kill('SIGKILL'))])));
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
