// What the browser tests stand on: the real server binary in a temporary installation, the
// system's Chromium driven by playwright-core, and the project's .proto files to decode what
// the page received.
import { spawn } from 'node:child_process';
import {
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import protobuf from 'protobufjs';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const repo = join(here, '..', '..');
export const serverBin = process.env.KORVU_SERVER_BIN || join(repo, 'build', 'bin', 'korvu-server');
export const webRoot = join(repo, 'web', 'dist');
export const artifacts = process.env.KORVU_BROWSER_ARTIFACTS || join(repo, 'build', 'browser-artifacts');
const chromiumBin = process.env.KORVU_CHROMIUM || '/usr/bin/chromium';

// ---- messages -----------------------------------------------------------------------

const root = protobuf.loadSync([join(repo, 'proto', 'auth2.proto'), join(repo, 'proto', 'slot.proto')]);

export function decode(typeName, bytes) {
  const type = root.lookupType(typeName);
  return type.toObject(type.decode(bytes), { longs: Number, defaults: true });
}

export function encode(typeName, fields) {
  const type = root.lookupType(typeName);
  return type.encode(type.create(fields)).finish();
}

export const round9 = (v) => Math.round(v * 1e9) / 1e9;

// An amount as the page writes it in dollars.
export const dollars = (v) =>
  `${v < 0 ? '-' : ''}$${Math.abs(v).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 9 })}`;

// The JSON document of a bytes field.
export const jsonOfBytes = (bytes) => JSON.parse(Buffer.from(bytes).toString('utf8'));

// ---- the server -----------------------------------------------------------------------

// The address the page and the tests use: a listener of the harness's own on a port the kernel
// chose (port 0), held for the test's whole life, that relays each connection to the server
// process of the moment. The server asks the kernel for its own port too and reports it in its
// ready file. No port is ever picked, let go and handed on, where another process could take
// it meanwhile; and a restart keeps the page's address while the process behind it changes.
class Front {
  constructor() {
    this.target = 0; // the server's port; 0 while no server runs
    this.sockets = new Set();
    this.listener = net.createServer((client) => this.relay(client));
  }

  open() {
    return new Promise((resolve, reject) => {
      this.listener.once('error', reject);
      this.listener.listen(0, '127.0.0.1', () => resolve(this.listener.address().port));
    });
  }

  // Bytes both ways; an end is passed on as an end (so that a reply is never cut short), an
  // error or a close as a close.
  relay(client) {
    if (!this.target) return client.destroy();
    const upstream = net.connect(this.target, '127.0.0.1');
    for (const s of [client, upstream]) this.sockets.add(s);
    client.pipe(upstream);
    upstream.pipe(client);
    const drop = () => {
      client.destroy();
      upstream.destroy();
    };
    client.once('error', drop);
    upstream.once('error', drop);
    client.once('close', () => {
      this.sockets.delete(client);
      upstream.destroy();
    });
    upstream.once('close', () => {
      this.sockets.delete(upstream);
      client.end();
    });
  }

  close() {
    this.target = 0;
    for (const s of this.sockets) s.destroy();
    return new Promise((resolve) => this.listener.close(() => resolve()));
  }
}

// The process id and game port in a server's ready file ("<pid> <port> <admin port>"), or
// zeros while there is none.
function readyFile(path) {
  try {
    const [pid, port] = readFileSync(path, 'utf8').split(' ').map((f) => Number.parseInt(f, 10) || 0);
    return { pid, port };
  } catch {
    return { pid: 0, port: 0 };
  }
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// The server laid out as it expects: <dir>/conf/server.yml, <dir>/config/korvu/, run from
// <dir>/run/bin, serving the built page from web/dist.
// options.market: the market it runs for (a shipped rule file, or `rules` written under that
// name in its conf/markets/).
export class KorvuServer {
  constructor(options = {}) {
    this.options = options;
  }

  async start() {
    if (!existsSync(serverBin)) throw new Error(`no server binary at ${serverBin}: build korvu-server first`);
    if (!existsSync(join(webRoot, 'index.html')))
      throw new Error(`no page in ${webRoot}: run node build.mjs first`);
    if (!this.front) {
      this.front = new Front();
      this.port = await this.front.open();
    }
    this.dir = mkdtempSync(join(tmpdir(), 'korvu-browser-'));
    mkdirSync(join(this.dir, 'conf'));
    mkdirSync(join(this.dir, 'run', 'bin'), { recursive: true });
    cpSync(join(repo, 'config', 'korvu'), join(this.dir, 'config', 'korvu'), { recursive: true });
    const { market, rules } = this.options;
    if (market) {
      cpSync(join(repo, 'conf', 'markets'), join(this.dir, 'conf', 'markets'), { recursive: true });
      if (rules) writeFileSync(join(this.dir, 'conf', 'markets', `${market}.yml`), rules);
    }
    writeFileSync(
      join(this.dir, 'conf', 'server.yml'),
      [
        'Logger:',
        '  Stdout: stdout',
        '  Level: info',
        'KORVU:',
        '  Server:',
        '    Listen: 127.0.0.1:0',
        '    Name: browser-test',
        `    WebRoot: ${webRoot}`,
        ...(market ? [`  Market: ${market}`] : []),
        '',
      ].join('\n'),
    );
    const out = openSync(join(this.dir, 'server.log'), 'w');
    const ready = join(this.dir, 'ready.txt');
    this.process = spawn(serverBin, [], {
      cwd: join(this.dir, 'run', 'bin'),
      stdio: ['ignore', out, out],
      env: { ...process.env, KORVU_READY_FILE: ready },
    });
    this.exited = new Promise((resolve) => this.process.once('exit', (code, signal) => resolve({ code, signal })));
    // Ready once this very process reports the port it listens on, and that port accepts.
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline) {
      if (this.process.exitCode !== null || this.process.signalCode !== null)
        throw new Error(`the server exited:\n${this.log()}`);
      const { pid, port } = readyFile(ready);
      if (pid === this.process.pid && port && (await canConnect(port))) {
        this.front.target = port;
        return this;
      }
      await new Promise((r) => setTimeout(r, 30));
    }
    throw new Error(`the server did not report that it listens:\n${this.log()}`);
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  log() {
    try {
      return readFileSync(join(this.dir, 'server.log'), 'utf8');
    } catch {
      return '';
    }
  }

  // Stops the server as an operator does (SIGTERM) and throws unless it had kept running
  // until then, ended with status 0 within the limit, and reported no sanitizer finding.
  // Then lets the page's address go.
  async stop() {
    try {
      await this.stopProcess();
    } finally {
      await this.front?.close();
      this.front = null;
    }
  }

  async stopProcess() {
    const proc = this.process;
    this.process = null;
    if (this.front) this.front.target = 0;
    if (!proc) return;
    let fault = '';
    if (proc.exitCode !== null || proc.signalCode !== null) {
      fault = `the server ended on its own (status ${proc.exitCode}, signal ${proc.signalCode})`;
    } else {
      proc.kill('SIGTERM');
      const timeout = new Promise((resolve) => setTimeout(() => resolve(null), 30000));
      const end = await Promise.race([this.exited, timeout]);
      if (end === null) {
        proc.kill('SIGKILL');
        await this.exited;
        fault = 'the server did not stop within 30 s of SIGTERM';
      } else if (end.code !== 0) {
        fault = `the server stopped with status ${end.code}, signal ${end.signal}`;
      }
    }
    const log = this.log();
    for (const report of ['ERROR: AddressSanitizer', 'ERROR: LeakSanitizer', 'runtime error:', 'ThreadSanitizer']) {
      if (log.includes(report)) fault ||= `the server reported: ${report}`;
    }
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
    if (fault) throw new Error(`${fault}\n${log}`);
  }

  // A new process behind the same address: every session and token of the old one is gone.
  async restart() {
    await this.stopProcess();
    return this.start();
  }

  // A game request as another client of the same player would send it.
  async call(path, reqType, fields, retType, player) {
    const headers = { 'Content-Type': 'application/x-protobuf' };
    if (player) Object.assign(headers, { uid: player.uid, gt: 'KORVU', token: player.token });
    const res = await fetch(this.url + path, { method: 'POST', headers, body: encode(reqType, fields) });
    return decode(retType, new Uint8Array(await res.arrayBuffer()));
  }
}

// ---- the browser ----------------------------------------------------------------------

// Debian's Chromium, never a downloaded browser. playwright-core gives every launch a
// fresh temporary profile (its own --user-data-dir).
export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumBin,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A page of a fresh browser context that records every console error and uncaught
// exception; the test checks `errors` is empty at its end.
export async function openPage(browser, contextOptions = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, ...contextOptions });
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  return { context, page, errors };
}

export async function screenshot(page, name, options = {}) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true, ...options });
}

// ---- reading the page -------------------------------------------------------------------

export const waitIdle = (page) =>
  page.waitForFunction(
    () => document.body.dataset.busy === '0' && document.querySelector('#board').dataset.state === 'idle',
  );

// The reply to the next request to `path`, decoded.
export function nextReply(page, path, typeName) {
  return page
    .waitForResponse((r) => new URL(r.url()).pathname === path, { timeout: 45000 })
    .then(async (r) => ({ response: r, request: r.request(), message: decode(typeName, await r.body()) }));
}

// The board on screen, reel by reel as the server writes it.
export async function boardOnScreen(page) {
  const cells = await page.$$eval('#board .cell', (els) =>
    els.map((c) => [Number(c.dataset.x), Number(c.dataset.y), Number(c.dataset.symbol)]),
  );
  const cards = [0, 1, 2, 3, 4].map(() => [0, 0, 0]);
  for (const [x, y, s] of cells) cards[x][y] = s;
  return cards;
}

export const creditOnScreen = (page) => page.$eval('#credit', (e) => Number(e.dataset.value));
