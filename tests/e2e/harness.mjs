// The browser-test harness: the real server in a temporary HOME, Debian's Chromium driven by
// playwright-core, every other host unreachable, and uncaught page errors as failures.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after } from "node:test";
import { chromium } from "playwright-core";

export const BIN = process.env.CORVANTIS_BIN || path.resolve("build/asan/corvantis");
export const SOURCE = process.env.CORVANTIS_SOURCE || path.resolve(".");
export const FAKES = process.env.CORVANTIS_FAKES || path.join(SOURCE, "tests/fakes");
export const ARTIFACTS = process.env.CORVANTIS_ARTIFACTS || path.join(SOURCE, "build/e2e-artifacts");
export const CHROMIUM = process.env.CORVANTIS_CHROMIUM || "/usr/bin/chromium";

export const NO_INTERNET = {
  http_proxy: "http://127.0.0.1:9",
  https_proxy: "http://127.0.0.1:9",
  HTTPS_PROXY: "http://127.0.0.1:9",
  ALL_PROXY: "http://127.0.0.1:9",
  no_proxy: "127.0.0.1,localhost,::1",
  NO_PROXY: "127.0.0.1,localhost,::1",
};

function listenOnce(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once("error", () => resolve(0));
    s.listen(port, "127.0.0.1", () => {
      const got = s.address().port;
      s.close(() => resolve(got));
    });
  });
}

function ephemeralLow() {
  try {
    const lo = Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]);
    if (lo > 0 && lo < 65536) return lo;
  } catch {}
  return 49152;
}

// Drawn below the ephemeral range: a port the system gave to listen(0) goes
// next to some outgoing connection of another test running beside this one,
// and the server started on it a moment later would find it taken.
export async function freePort() {
  const low = ephemeralLow();
  if (low > 11024) {
    for (let i = 0; i < 200; i++) {
      const port = 10000 + Math.floor(Math.random() * (low - 10000));
      if ((await listenOnce(port)) === port) return port;
    }
  }
  return listenOnce(0);
}

// Starts the server. Options: bin (the executable; default CORVANTIS_BIN), env (extra variables), home (a folder to use; default a fresh one),
// setup(home, tmp) run before start, fakeClaude (the fake agent as `claude` on PATH).
export async function startServer(opts = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "corv-e2e-"));
  const home = opts.home || path.join(tmp, "home");
  const bin = path.join(tmp, "bin");
  const log = path.join(tmp, "log");
  for (const d of [home, bin, log]) fs.mkdirSync(d, { recursive: true });
  const socket = path.join(tmp, "tmux.sock");
  const env = {
    ...process.env,
    HOME: home,
    TMUX_TMPDIR: tmp,
    CORVANTIS_TMUX_SOCKET: socket,
    CORVANTIS_TEAM_FIRST_MS: "3600000",
    // No orchestrator window the test did not ask for.
    CORVANTIS_WA_KEEP_ORCHESTRATOR: "0",
    PATH: bin + ":" + process.env.PATH,
    // Requests to outside hosts (the default workspace's Cyrus, say) fail at
    // once at a closed loopback port instead of reaching the internet.
    ...NO_INTERNET,
  };
  delete env.TMUX;
  delete env.TMUX_PANE;
  if (opts.fakeClaude) {
    fs.symlinkSync(path.join(FAKES, "fake_claude"), path.join(bin, "claude"));
    env.CORVANTIS_FAKE_CLAUDE_DIR = log;
  }
  if (opts.setup) await opts.setup(home, tmp);
  // Another test may draw the same port in the same moment; a port the test
  // did not name is drawn again.
  const ownPort = !opts.port && !(opts.env && opts.env.CORVANTIS_PORT);
  let port, child, out, err;
  for (let attempt = 0; ; attempt++) {
    port = opts.port || (await freePort());
    env.CORVANTIS_PORT = String(port);
    Object.assign(env, opts.env || {});
    child = spawn(opts.bin || BIN, [], { env, stdio: ["ignore", "pipe", "pipe"] });
    out = "";
    err = "";
    child.stderr.on("data", (d) => (err += d));
    try {
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error("server did not start: " + err)), 30000);
        child.stdout.on("data", (d) => {
          out += d;
          if (out.includes("\n")) {
            clearTimeout(timer);
            resolve();
          }
        });
        child.once("exit", (code) => {
          clearTimeout(timer);
          reject(new Error(`server exited (${code}): ${err}`));
        });
      });
      break;
    } catch (e) {
      // A server that comes up after the test gave up on it would hold the
      // file's process open until ctest's timeout: nobody stops it later.
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      child.stdout.destroy();
      child.stderr.destroy();
      if (ownPort && attempt < 4 && err.includes("Address already in use")) continue;
      spawnSync("tmux", ["-S", socket, "kill-server"], { stdio: "ignore" });
      fs.rmSync(tmp, { recursive: true, force: true });
      throw e;
    }
  }
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    port,
    home,
    tmp,
    bin,
    log,
    socket,
    child,
    stderr: () => err,
    // Plain requests from the test itself (not the page).
    async fetch(p, init) {
      return fetch(base + p, init);
    },
    async json(p, init) {
      const r = await fetch(base + p, init);
      const t = await r.text();
      if (!r.ok) throw new Error(`${p}: ${r.status} ${t}`);
      return t ? JSON.parse(t) : null;
    },
    async stop() {
      for (const c of this.contexts || []) await c.close().catch(() => {});
      // A process ended by a signal has a null exitCode: waiting for its
      // "exit" again would never end.
      if (child.exitCode === null && child.signalCode === null) {
        const done = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        const t = setTimeout(() => child.kill("SIGKILL"), 5000);
        await done;
        clearTimeout(t);
      }
      // Children of the server (tmux) may hold its pipes open.
      child.stdout.destroy();
      child.stderr.destroy();
      spawnSync("tmux", ["-S", socket, "kill-server"], { stdio: "ignore" });
      fs.rmSync(tmp, { recursive: true, force: true });
    },
  };
}

// Every new context opens a browser window, and Chromium builds each
// window's address-bar popup as a page of its own: some 2.7 s of a core per
// context, about 40 % of what opening our page costs, for a bar nobody sees.
// Chromium keeps only the last --disable-features, so the features Playwright
// turns off for its own launch are named again here.
const PLAYWRIGHT_DISABLED = [
  "AvoidUnnecessaryBeforeUnloadCheckSync",
  "DestroyProfileOnBrowserClose",
  "HttpsUpgrades",
  "HttpsFirstBalancedModeAutoEnable",
  "LensOverlay",
  "MediaRouter",
  "PaintHolding",
  "SuppressFullscreenFromUnfocusedView",
  "ThirdPartyStoragePartitioning",
  "AvoidCorsURLLoaderRestartOnRedirect",
  "OptimizationHints",
  "NetworkTimeServiceQuerying",
  "AimEnabled",
  "PreconnectToSearch",
];
const DISABLED_FEATURES = [
  ...PLAYWRIGHT_DISABLED,
  "WebUIOmniboxPopup",
  "WebUIOmniboxAimPopup",
  "WebUIOmniboxFullPopup",
].join(",");

// One browser per test file: starting Chromium costs seconds of a busy
// machine, a context costs milliseconds and shares nothing with the others
// (cookies, storage, routes, permissions). Launched on first use, again if
// it went away; closed when the file's tests are done.
let browser = null;
function sharedBrowser() {
  if (!browser) {
    const launched = chromium.launch({
      executablePath: CHROMIUM,
      args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-features=" + DISABLED_FEATURES],
    });
    // Only this launch is forgotten when it goes: a newer one may be in use.
    const forget = () => browser === launched && (browser = null);
    launched.then((b) => b.on("disconnected", forget), forget);
    browser = launched;
  }
  return browser;
}

export async function closeBrowser() {
  const b = browser;
  browser = null;
  if (b) await (await b.catch(() => null))?.close().catch(() => {});
}

// In a test file the browser lives until its last test is done; a script
// (a benchmark, a screenshot) closes it with its last page, so node can exit.
const underTest = /\.test\.mjs$/.test(process.argv[1] || "");
if (underTest) after(closeBrowser);
const contexts = new Set();

// Opens the page in a context of its own. Options: hang (requests to other hosts never answer instead
// of failing at once), path ("/" by default), host ("127.0.0.1" or "localhost": passkeys need
// "localhost"), clock (a time to install Playwright's fake clock at; `true` for now: the clock
// runs on with real time until the test pauses or advances it), viewport, touch (a touch screen
// without hover), scale (device pixels per CSS pixel), permissions, nativeFrames (animation frames
// at the display's rate), beforeGoto(page, context).
export async function openPage(server, opts = {}) {
  const context = await (await sharedBrowser()).newContext({
    viewport: opts.viewport || { width: 1440, height: 900 },
    permissions: opts.permissions || [],
    ...(opts.touch ? { hasTouch: true, isMobile: true } : {}),
    ...(opts.scale ? { deviceScaleFactor: opts.scale } : {}),
  });
  // A test that fails before it closes its page still ends: the server's
  // stop closes the contexts opened on it.
  (server.contexts ||= new Set()).add(context);
  contexts.add(context);
  context.on("close", () => {
    server.contexts.delete(context);
    contexts.delete(context);
    if (!underTest && !contexts.size) closeBrowser();
  });
  // Nobody watches a test's page, yet each frame of the radar repaints the
  // blurred panels above it in software, some 0.3 s of a core: at the
  // display's rate one open page keeps more than a core busy and starves the
  // servers and the other tests of a parallel run. The page's own animation
  // gets its first frame at once (a screenshot shows the radar drawn) and
  // then one every few seconds; Playwright's waits keep the display's rate.
  if (!opts.nativeFrames) await context.addInitScript(throttleFrames);
  const host = opts.host || "127.0.0.1";
  const own = new Set([`127.0.0.1:${server.port}`, `localhost:${server.port}`]);
  const outside = [];
  await context.route(
    (url) => !own.has(url.host),
    (route) => {
      outside.push(route.request().url());
      if (!opts.hang) return route.abort("internetdisconnected");
      // Left unanswered: proves that nothing on the page waits for another host.
    },
  );
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  if (opts.clock === true) await page.clock.install();
  else if (opts.clock !== undefined) await page.clock.install({ time: opts.clock });
  if (opts.beforeGoto) await opts.beforeGoto(page, context);
  await page.goto(`http://${host}:${server.port}${opts.path || "/"}`, { waitUntil: "domcontentloaded" });
  // app.js is appended by the boot script once /api/ui and /api/setup answered.
  await page.waitForFunction(() => typeof store === "object" && typeof TIMERS === "object", null, { timeout: 15000 });
  return {
    page,
    context,
    errors,
    outside,
    async close() {
      await context.close();
      if (errors.length) throw new Error("uncaught page errors:\n" + errors.map((e) => e.stack || e.message).join("\n"));
    },
  };
}

function throttleFrames() {
  const frame = window.requestAnimationFrame.bind(window);
  const cancel = window.cancelAnimationFrame.bind(window);
  const every = 5000;
  const slowed = new Set();
  let last = -Infinity;
  window.requestAnimationFrame = (cb) => {
    if (!/\/ui\/app\.js/.test(new Error().stack)) return frame(cb);
    // Looked up now, so a fake clock the test installs drives these frames too.
    const id = setTimeout(() => {
      slowed.delete(id);
      last = performance.now();
      cb(last);
    }, Math.max(0, last + every - performance.now()));
    slowed.add(id);
    return id;
  };
  window.cancelAnimationFrame = (id) => (slowed.delete(id) ? clearTimeout(id) : cancel(id));
}

// Runs the page's timer named `what` in the table of timers (TIMERS) now,
// instead of waiting out its interval: the clock (installed with the
// page's `clock` option) jumps to the timer's next turn, firing what falls
// due on the way once.
export async function nextTurn(page, what) {
  const every = await page.evaluate((w) => TIMERS.find((t) => t.what === w)?.every, what);
  if (!every) throw new Error("no timer " + what);
  await page.clock.fastForward(every);
}

// A screenshot for people to look at (never compared). JPEG: the browser
// makes it in about two thirds of a PNG's time, a sixth of its size.
export async function shot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name + ".jpg"), quality: 85 });
}

// Runs an async check in the page until it answers truthy. waitForFunction
// cannot do this: it takes the promise an async function returns as its answer.
export function pollPage(page, fn, { timeout = 15000, interval = 250 } = {}) {
  return until(fn.toString(), () => page.evaluate(fn), timeout, interval);
}

// Pauses the page's installed clock a second from its now. On a loaded
// machine that second may have passed before the pause arrives (the clock
// refuses to go back): then it tries again from the newer now.
export async function pauseClock(page) {
  for (let i = 0; ; i++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 1000);
      return;
    } catch (e) {
      if (i >= 10 || !/past/.test(String(e && e.message))) throw e;
    }
  }
}

// A fake program `name` (tests/fakes/fake) for the server's PATH, answering
// from files in a folder of its own: `files` maps file names (name.out,
// name.sh, name.rc...) to their text. link(bin) puts it on the PATH; env
// tells it where its folder is; calls() lists the argument vectors it was
// run with, oldest first.
export function fakeProgram(name, files = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "corv-fake-"));
  for (const [file, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, file), text);
  return {
    dir,
    env: { CORVANTIS_FAKE_DIR: dir },
    link(bin) {
      fs.symlinkSync(path.join(FAKES, "fake"), path.join(bin, name));
    },
    calls() {
      const calls = path.join(dir, "calls");
      if (!fs.existsSync(calls)) return [];
      return fs
        .readdirSync(calls)
        .filter((c) => c.startsWith(name + ".") && fs.existsSync(path.join(calls, c, "done")))
        .sort((a, b) => Number(a.slice(name.length + 1)) - Number(b.slice(name.length + 1)))
        .map((c) => fs.readFileSync(path.join(calls, c, "argv"), "utf8").split("\0").slice(0, -1));
    },
    remove() {
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Polls a check until it answers truthy and gives its answer; `what` names
// it in the failure. The limit is a number of milliseconds or {timeout,
// interval}: an options object read as a number would never run out, and a
// failing wait would hang the file instead of failing its test.
export async function until(what, check, timeout = 30000, interval = 50) {
  if (typeof timeout === "object") ({ timeout = 30000, interval = 50 } = timeout);
  const end = Date.now() + timeout;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > end) throw new Error("still not true after " + timeout + " ms: " + what);
    await new Promise((r) => setTimeout(r, interval));
  }
}
