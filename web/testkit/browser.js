// Headless Debian chromium driven by playwright-core against the built pages, which a small
// static server of the test serves under the shell's content-security policy. Every page gets
// a scripted stand-in for the shell's bridge before its own scripts run.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, extname, normalize, delimiter } from 'node:path';
import { chromium } from 'playwright-core';

export const CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob:",
  "connect-src 'self' ipc: http://ipc.localhost",
].join('; ');

const dist = join(import.meta.dirname, '..', 'dist');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

function findChromium() {
  if (process.env.QEL_CHROMIUM) return process.env.QEL_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = join(dir, name);
      if (dir && existsSync(p)) return p;
    }
  }
  throw new Error('chromium not found on PATH (or set QEL_CHROMIUM)');
}

function serve() {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^[/\\]+/, '');
    if (path === 'favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    if (path.startsWith('..')) {
      res.writeHead(403).end();
      return;
    }
    // The program's frozen frames: "capture/<label>/<width>x<height>" gives that many grey RGBA
    // pixels (an overlay page's frame).
    const frame = /^capture\/[^/]+\/(\d+)x(\d+)$/.exec(path);
    if (frame) {
      const body = Buffer.alloc(Number(frame[1]) * Number(frame[2]) * 4, 0x80);
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'cache-control': 'no-store' }).end(body);
      return;
    }
    try {
      const body = await readFile(join(dist, path || 'index.html'));
      const type = types[extname(path)] ?? 'application/octet-stream';
      const headers = { 'content-type': type, 'cache-control': 'no-store' };
      if (type === 'text/html') headers['content-security-policy'] = CSP;
      res.writeHead(200, headers).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Runs in the page before anything else: the bridge stand-in. `script` maps a command to
// {ok: value} or {err: text} or {hold: true} (answered later with release()).
function installBridge({ label, script }) {
  const calls = [];
  const handlers = {};
  const held = {};
  const invoke = (command, args = {}) => {
    calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) });
    const r = script[command];
    if (r && r.hold) {
      return new Promise((resolve, reject) => {
        (held[command] ??= []).push({ resolve, reject });
      });
    }
    if (r && 'err' in r) return Promise.reject(r.err);
    return Promise.resolve(r && 'ok' in r ? structuredClone(r.ok) : null);
  };
  window.__test = {
    calls,
    handlers,
    script,
    emit(event, payload) {
      for (const h of handlers[event] ?? []) h({ event, id: 1, payload });
    },
    release(command, outcome) {
      const p = held[command]?.shift();
      if (!p) throw new Error(`no held ${command}`);
      if ('err' in outcome) p.reject(outcome.err);
      else p.resolve(outcome.ok ?? null);
    },
  };
  const own = (op) => () => invoke(`window.${op}`);
  window.__QEL__ = {
    invoke,
    listen(event, handler) {
      calls.push({ command: 'listen', args: { event } });
      (handlers[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
    window: {
      label,
      minimize: own('minimize'),
      hide: own('hide'),
      close: own('close'),
      startDragging: own('startDragging'),
      toggleMaximize: own('toggleMaximize'),
    },
  };
}

export async function startBrowser() {
  const server = await serve();
  const profile = mkdtempSync(join(tmpdir(), 'qel-pages-'));
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ];
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    args,
    viewport: { width: 420, height: 660 },
  });
  const base = `http://127.0.0.1:${server.address().port}`;
  const errors = [];
  return {
    base,
    errors,
    // Opens a page with a fresh bridge and, unless told otherwise, a fake clock.
    async open(page, { label = 'main', script = {}, clock = true, viewport, before } = {}) {
      const p = await context.newPage();
      if (viewport) await p.setViewportSize(viewport);
      // Uncaught errors fail the file; console errors are the test's to judge.
      p.consoleErrors = [];
      p.on('pageerror', (e) => errors.push(`${page}: ${e.message}`));
      p.on('console', (m) => {
        if (m.type() === 'error') p.consoleErrors.push(m.text());
      });
      // A paused clock: page time moves only when a test runs it forward.
      if (clock) {
        await p.clock.install({ time: 1_000_000 });
        await p.clock.pauseAt(1_001_000);
      }
      await p.addInitScript(installBridge, { label, script });
      if (before) await before(p);
      await p.goto(`${base}/${page}`);
      return p;
    },
    async close() {
      await context.close();
      await new Promise((r) => server.close(r));
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls from the test's side (the page's own timers may be fake) until fn(arg) is truthy.
export async function until(page, fn, arg, { timeout = 5000 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${fn.toString()}`);
    await sleep(10);
  }
}

export const calls = (page, command) =>
  page.evaluate((c) => window.__test.calls.filter((x) => !c || x.command === c), command);

export const waitCall = (page, command, count = 1) =>
  until(page, ([c, n]) => window.__test.calls.filter((x) => x.command === c).length >= n, [command, count]);

export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__test.emit(e, p), [event, payload]);

export const release = (page, command, outcome) =>
  page.evaluate(([c, o]) => window.__test.release(c, o), [command, outcome]);

export const text = (page, sel) => page.textContent(sel);

export const isHidden = (page, sel) => page.$eval(sel, (el) => el.classList.contains('hidden'));

// Lets pending promise callbacks of the page run.
export const settle = (page) => page.evaluate(() => new Promise((r) => queueMicrotask(r)));
