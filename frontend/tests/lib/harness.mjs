// Runs the loopback bridge (the real application against the loopback fakes) and Chromium on it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { test as nodeTest } from 'node:test';
import { chromium, CHROMIUM_ARGS, repoDir } from './npm.mjs';

export const buildDir = process.env.KV_BUILD_DIR || path.join(repoDir, 'build');
export const bridgeExe = process.env.KV_TEST_BRIDGE || path.join(buildDir, 'shell', 'kavrimonde-test-bridge');
export const artefactDir = process.env.KV_PAGE_ARTEFACTS || path.join(buildDir, 'page-tests');
export const VIEWPORT = { width: 360, height: 550 };

// Waits grow with the machine as the C++ tests' do: by KV_TEST_TIME_SCALE when it is set, else by
// a factor from the cores this run may use (two test files run at once, each with a Chromium and a
// bridge, so a 2-core machine is four times as busy as the 8 cores these limits were first set on).
export function timeScale() {
  const set = Number(process.env.KV_TEST_TIME_SCALE);
  if (set > 0) return set;
  const cores = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  return Math.min(4, Math.max(1, 8 / Math.max(1, cores)));
}
export const TIME_SCALE = timeScale();
// `ms`, scaled for this machine.
export const patient = (ms) => Math.round(ms * TIME_SCALE);

// Waits that hold on a loaded machine running sanitizer builds beside us.
export const SLOW = Number(process.env.KV_PAGE_TIMEOUT) || patient(60_000);

const temporaries = [];
export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `kv-page-${prefix}-`));
  temporaries.push(dir);
  return dir;
}
export async function removeTemporaries() {
  await closeBrowser();
  while (temporaries.length) fs.rmSync(temporaries.pop(), { recursive: true, force: true });
}

// A Steam folder in which the given games are installed (an app manifest and a game folder each).
// exe: the content of the game's "Trailmakers.exe", written executable.
export function makeSteamDir(games) {
  const steam = tempDir('steam');
  const apps = path.join(steam, 'steamapps');
  fs.mkdirSync(path.join(apps, 'common'), { recursive: true });
  for (const g of games) {
    fs.writeFileSync(path.join(apps, `appmanifest_${g.appId}.acf`), `"AppState"\n{\n\t"appid"\t\t"${g.appId}"\n\t"installdir"\t\t"${g.folderName}"\n}\n`);
    const folder = path.join(apps, 'common', g.folderName);
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, 'modern.txt'), 'modern');
    if (g.exe) fs.writeFileSync(path.join(folder, 'Trailmakers.exe'), g.exe, { mode: 0o755 });
  }
  return steam;
}

export function writeJson(prefix, value) {
  const file = path.join(tempDir(prefix), `${prefix}.json`);
  fs.writeFileSync(file, JSON.stringify(value, null, 2));
  return file;
}

export function writeText(prefix, name, text) {
  const file = path.join(tempDir(prefix), name);
  fs.writeFileSync(file, text);
  return file;
}

// A lock shared by every run of these tests on this machine, for what the machine has only one of:
// the process list, in which a running game is found by its executable's name. A child process
// holds it (flock), so the kernel lets go of it when a run dies.
export async function machineLock(name, timeout = 3 * SLOW) {
  const file = path.join('/tmp', `kavrimonde-page-${name}.lock`);
  const child = spawn('flock', ['-w', String(Math.ceil(timeout / 1000)), file, 'sh', '-c', 'echo held; exec cat'], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`${file} not taken within ${timeout} ms (flock: ${code})`)));
  });
  return () =>
    new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', resolve);
      child.stdin.end();
    });
}

// What promise gives, or why it gave nothing within 5 s: for explanations, which must not hang.
function withinFiveSeconds(promise) {
  const quiet = new Promise((resolve) => setTimeout(() => resolve('(no answer within 5 s)'), 5000).unref());
  return Promise.race([promise, quiet]).catch((e) => `(${e.message})`);
}

// The bridges started and not stopped yet.
const liveBridges = new Set();

// node:test's test, whose failure also says what each running bridge showed then (a failure in a
// run nobody watched carries its cause).
export function test(name, ...rest) {
  const fn = rest.pop();
  // The runner names this file as the test's place: the test's own line goes with its failure.
  const where = (new Error().stack.split('\n')[2] ?? '').trim().replace(/^at /, '');
  return nodeTest(name, ...rest, async (t) => {
    try {
      return await fn(t);
    } catch (err) {
      if (err instanceof Error && !err.explained) {
        err.message += `\ntest: ${where}`;
        for (const b of liveBridges) await b.explain(err);
      }
      throw err;
    }
  });
}

export class Bridge {
  static async start(options = {}) {
    const args = [];
    const flags = { freeSpaceBytes: '--free-space-bytes', dataDir: '--data-dir', steamDir: '--steam-dir', homeDir: '--home-dir', saveManifest: '--save-manifest', catalogue: '--catalogue', discordDir: '--discord-dir', productInfo: '--product-info', reconnectMs: '--reconnect-ms' };
    for (const [key, flag] of Object.entries(flags)) if (options[key]) args.push(flag, options[key]);
    // Each chunk answer of the fake content server waits this long, so that a download can be watched.
    if (options.contentDelayMs !== undefined) args.push('--content-delay-ms', String(options.contentDelayMs));
    if (options.askAfterMs !== undefined) args.push('--ask-after-ms', String(options.askAfterMs));
    const env = { ...process.env, ...(options.env ?? {}) };
    const child = spawn(bridgeExe, args, { stdio: ['pipe', 'pipe', 'pipe'], env });
    const bridge = new Bridge(child);
    liveBridges.add(bridge);
    const url = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the bridge did not start')), SLOW);
      child.once('error', reject);
      child.once('exit', (code) => reject(new Error(`the bridge exited with ${code}: ${bridge.stderr}`)));
      readline.createInterface({ input: child.stdout }).on('line', (line) => {
        bridge.stdout.push(line);
        const m = /^KV_BRIDGE_URL=(.*)$/.exec(line);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
    });
    bridge.url = url;
    const parsed = new URL(url);
    bridge.origin = parsed.origin;
    bridge.token = parsed.searchParams.get('token');
    return bridge;
  }

  constructor(child) {
    this.child = child;
    this.stdout = [];
    this.stderr = '';
    // The same output with the time each piece came, kept in the artefacts when the bridge stops.
    this.started = Date.now();
    this.timed = [];
    child.stderr.on('data', (d) => {
      this.stderr += d;
      this.timed.push(`[${((Date.now() - this.started) / 1000).toFixed(3)}] ${d}`);
      if (process.env.KV_PAGE_VERBOSE) process.stderr.write(d);
    });
  }

  async request(method, route, body) {
    const res = await fetch(`${this.origin}${route}`, {
      method,
      headers: { 'Content-Type': 'application/json', 'X-Kv-Token': this.token },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await res.json().catch(() => null);
    if (!res.ok) throw new Error(`${route}: ${res.status} ${JSON.stringify(answer)}`);
    return answer;
  }

  // An operation of the application, as the page calls it.
  async call(method, ...args) {
    const answer = await this.request('POST', '/bridge/call', { method, args });
    // A failure's text for the message; its kind and field as the page sees them.
    if (answer && answer.error) throw Object.assign(new Error(answer.error.text), answer.error);
    return answer ? answer.result : null;
  }

  test(route, body = {}) {
    return this.request('POST', `/test/${route}`, body);
  }

  testGet(route) {
    return this.request('GET', `/test/${route}`);
  }

  // Test-only scripting of the fakes behind the bridge.
  // script: accountName, password, confirmation ("none" | "email" | "device" | "mobile"),
  // pendingPolls, tokensOnlyAfterCode, refusePassword.
  scriptSignIn(script) {
    return this.test('webapi', script);
  }
  webApiRecord() {
    return this.testGet('webapi');
  }
  dropConnection() {
    return this.test('cm/drop');
  }
  refuseNextLogon(result = 5) {
    return this.test('cm/refuse-logon', { result });
  }
  queuePicker(folder) {
    return this.test('picker', { answer: folder });
  }
  async openedFolders() {
    return (await this.testGet('opened')).folders;
  }
  setCatalogueStatus(status) {
    return this.test('catalogue', { status });
  }
  state() {
    return this.testGet('state');
  }

  // The program's debug.log, or why it cannot be read; never waits long on a bridge gone quiet.
  debugLog() {
    return withinFiveSeconds(this.state().then(({ dataDir }) => fs.readFileSync(path.join(dataDir, 'debug.log'), 'utf8')));
  }

  // Adds to a wait that ran out what the program showed then: the card's text, the answers of the
  // given calls, the end of its debug.log and of this bridge's output.
  async explain(err, { card = null, calls = [] } = {}) {
    const lines = [];
    if (card) lines.push(`card: ${await card.textContent({ timeout: 5000 }).catch((e) => e.message)}`);
    for (const method of calls) lines.push(`${method}: ${JSON.stringify(await withinFiveSeconds(this.call(method)))}`);
    // What hangs shows as a call begun and not answered.
    const open = this.openCalls();
    lines.push(`calls not answered: ${open.length ? open.map((c) => `${c.method} for ${c.seconds.toFixed(1)} s`).join(', ') : 'none'}`);
    // A bridge that no longer answers must not put its own failure in place of the wait's.
    const tail = (await this.debugLog()).split('\n').slice(-25).join('\n');
    lines.push(`debug.log:\n${tail}`, `bridge output:\n${this.stderr.split('\n').slice(-30).join('\n')}`);
    err.message += `\n${lines.join('\n')}`;
    err.explained = true;
    return err;
  }

  // The page calls the bridge has begun and not answered, from its log: method, seconds since.
  openCalls() {
    const open = new Map();
    for (const piece of this.timed) {
      const at = Number(/^\[([\d.]+)\]/.exec(piece)?.[1] ?? 0);
      for (const line of piece.split('\n')) {
        const begun = /^(?:\[[\d.]+\] )?bridge: call (\S+) #(\d+)$/.exec(line);
        if (begun) open.set(begun[2], { method: begun[1], at });
        const ended = /^(?:\[[\d.]+\] )?bridge: call \S+ #(\d+) (?:answered|failed)/.exec(line);
        if (ended) open.delete(ended[1]);
      }
    }
    const now = (Date.now() - this.started) / 1000;
    return [...open.values()].map((c) => ({ method: c.method, seconds: now - c.at }));
  }

  // The bridge's output and the program's debug.log, in BUILD/page-tests/bridges, named after the
  // test file: what a failure in a run nobody watched leaves to read.
  async keepLog() {
    const debugLog = await this.debugLog();
    const dir = path.join(artefactDir, 'bridges');
    fs.mkdirSync(dir, { recursive: true });
    const name = `${path.basename(process.argv[1] ?? 'bridge', '.mjs')}-${this.child.pid}.log`;
    fs.writeFileSync(path.join(dir, name), `${this.timed.join('')}\n== debug.log\n${debugLog}`);
  }

  async stop() {
    liveBridges.delete(this);
    await this.keepLog();
    if (this.child.exitCode !== null) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10_000);
    this.child.kill('SIGTERM');
    await exited;
    clearTimeout(timer);
  }
}

// One Chromium per test file (launched with a fresh profile of its own), a new context per test.
let browser = null;
async function sharedBrowser() {
  if (!browser) {
    browser = await chromium.launch({ executablePath: process.env.KV_CHROMIUM || '/usr/bin/chromium', args: CHROMIUM_ARGS });
  }
  return browser;
}
export async function closeBrowser() {
  if (browser) await browser.close();
  browser = null;
}

// Pages a test opened and has not closed; closePages() ends them after each test.
const openSessions = new Set();
export async function closePages() {
  for (const session of [...openSessions]) await session.close();
}

export async function openPage(bridge, { clock = false, headers = undefined } = {}) {
  const context = await (await sharedBrowser()).newContext({ viewport: VIEWPORT, extraHTTPHeaders: headers });
  const page = await context.newPage();
  page.setDefaultTimeout(SLOW);
  const logs = [];
  page.on('console', (m) => {
    logs.push(`${m.type()}: ${m.text()}`);
    if (process.env.KV_PAGE_VERBOSE) console.log(`page ${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => logs.push(`pageerror: ${e.message}`));
  page.dialogs = [];
  page.on('dialog', (d) => {
    logs.push(`dialog: ${d.message()}`);
    page.dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.logs = logs;
  // For steps that wait for the list: the bridge, and the page's list requests not yet answered.
  page.kvBridge = bridge;
  page.kvListsPending = 0;
  const isList = (r) => r.url().endsWith('/bridge/call') && (r.postData() ?? '').includes('"GetCuratedGames"');
  page.on('request', (r) => {
    if (isList(r)) page.kvListsPending += 1;
  });
  const settled = (r) => {
    if (isList(r)) page.kvListsPending -= 1;
  };
  page.on('requestfinished', settled);
  page.on('requestfailed', settled);
  const session = {
    context,
    page,
    close: () => {
      openSessions.delete(session);
      return context.close();
    },
  };
  openSessions.add(session);
  if (clock) await page.clock.install();
  if (bridge) await page.goto(bridge.url);
  return session;
}

export async function screenshot(page, name) {
  fs.mkdirSync(artefactDir, { recursive: true });
  // Finite animations run to their end, endless ones (the splash's bobbing) stop.
  await page.screenshot({ path: path.join(artefactDir, `${name}.png`), animations: 'disabled' });
}
