// What scrolling the command center and resizing the window cost with the radar shown, in Debian's Chromium without
// GPU compositing: the main thread's long tasks (over 50 ms: their sum and the longest), the input's wall time and the
// page's frames per second, for
//   wheel   390 x 844 at 3 device pixels per CSS pixel, quenmarle: 30 wheel steps of 40 px, 100 ms apart, five down
//           and five up in turn (the page scrolls some 200 px there, so every step moves it);
//   resize  1440 x 900, quenmarle: the window's width dragged from 1440 to 1160 and back in 30 steps, 100 ms apart.
// Measured side by side in alternating rounds: this build, this build with the radar's picture of what lies beneath
// it switched off (it draws on its transparent canvas throughout), and an older build when one is given. The goal:
// this build's long tasks within 1.2 x those with the picture off. Run from the source tree after a build:
//   node bench/page/scroll.mjs [build/release/corvantis] [older build]
// ROUNDS=n rounds per build (default 3); SKIN=dark another skin; STEP=ms another pause between steps.
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { snapshot } from "./snapshot.mjs";

const fromTests = createRequire(new URL("../../tests/package.json", import.meta.url));
const { chromium } = fromTests("playwright-core");

process.env.CORVANTIS_BIN ||= path.resolve(process.argv[2] || "build/release/corvantis");
const OLDER = process.argv[3] ? path.resolve(process.argv[3]) : null;
const ROUNDS = Number(process.env.ROUNDS || 3);
const SKIN = process.env.SKIN || "quenmarle";
const STEP = Number(process.env.STEP || 100);
const { startServer, CHROMIUM } = await import("../../tests/e2e/harness.mjs");

function setup(home) {
  fs.mkdirSync(path.join(home, ".corvantis"), { recursive: true });
  fs.writeFileSync(path.join(home, ".corvantis", "onboarded"), "");
}

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"] });

// One page of one build on the command center, the radar shown and its picture made (or switched off).
async function open(server, input, off) {
  const phone = input === "wheel";
  const context = await browser.newContext(
    phone ? { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, hasTouch: true, isMobile: true } : { viewport: { width: 1440, height: 900 } },
  );
  await context.route((url) => url.host !== `127.0.0.1:${server.port}`, (route) => route.abort("internetdisconnected"));
  const page = await context.newPage();
  await page.route("**/api/snapshot*", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(snapshot()) }));
  await page.goto(`http://127.0.0.1:${server.port}/`);
  await page.waitForFunction(() => typeof store === "object" && state !== null);
  await page.evaluate((skin) => {
    showApp("claude");
    applySkin(skin);
    selectTab("radar");
    return refreshSnapshot({ fresh: true });
  }, SKIN);
  if (off) await page.evaluate(() => (window.underWant = () => {}));
  // An older build has no such picture; this one waits until it is on.
  await page.waitForFunction((off) => off || typeof radarUnder !== "object" || radarUnder.on, off, { timeout: 20000 });
  await page.waitForTimeout(1500);
  return { page, close: () => context.close() };
}

// Long tasks, wall time and frames over one input.
async function measure(page, input) {
  await page.evaluate(() => {
    window.benchLong = [];
    window.benchFrames = 0;
    new PerformanceObserver((l) => window.benchLong.push(...l.getEntries().map((e) => e.duration))).observe({ type: "longtask" });
    const tick = () => (window.benchFrames++, requestAnimationFrame(tick));
    requestAnimationFrame(tick);
  });
  const t0 = Date.now();
  if (input === "wheel") {
    await page.mouse.move(195, 600);
    for (let i = 0; i < 30; i++) {
      await page.mouse.wheel(0, Math.floor(i / 5) % 2 ? -40 : 40);
      await page.waitForTimeout(STEP);
    }
  } else {
    for (let i = 1; i <= 30; i++) {
      const width = Math.round(i <= 15 ? 1440 - (280 * i) / 15 : 1160 + (280 * (i - 15)) / 15);
      await page.setViewportSize({ width, height: 900 });
      await page.waitForTimeout(STEP);
    }
  }
  // Until the page is still again: what the input left to do counts too.
  await page.waitForTimeout(1000);
  const wall = (Date.now() - t0) / 1000;
  const [long, frames] = await page.evaluate(() => [window.benchLong, window.benchFrames]);
  return { long: long.reduce((a, b) => a + b, 0) / 1000, longest: Math.max(0, ...long), wall, fps: frames / wall };
}

const line = (r) => `long tasks ${r.long.toFixed(2)} s (longest ${r.longest.toFixed(0)} ms), ${r.wall.toFixed(1)} s, ${r.fps.toFixed(0)} frames/s`;
const median = (xs) => {
  const v = [...xs].sort((p, q) => p - q);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(" ");

const servers = { "this build": await startServer({ bin: process.env.CORVANTIS_BIN, setup }) };
if (OLDER) servers["older build"] = await startServer({ bin: OLDER, setup });
const runs = [
  ...(OLDER ? [{ name: "older build", server: servers["older build"], off: false }] : []),
  { name: "this build, picture off", server: servers["this build"], off: true },
  { name: "this build", server: servers["this build"], off: false },
];
try {
  console.log(`${SKIN}, ${ROUNDS} round(s), steps ${STEP} ms apart; load average ${load()}`);
  for (const input of ["wheel", "resize"]) {
    const got = runs.map(() => []);
    for (let round = 0; round < ROUNDS; round++)
      for (const [i, run] of runs.entries()) {
        const { page, close } = await open(run.server, input, run.off);
        const r = await measure(page, input);
        await close();
        got[i].push(r);
        console.log(`${input}, ${run.name}, round ${round + 1}: ${line(r)}`);
      }
    const meds = got.map((rs) => Object.fromEntries(["long", "longest", "wall", "fps"].map((k) => [k, median(rs.map((r) => r[k]))])));
    for (const [i, run] of runs.entries()) console.log(`${input}, ${run.name}, median: ${line(meds[i])}`);
    const on = meds[runs.length - 1];
    const off = meds[runs.length - 2];
    console.log(`${input}: long tasks ${(on.long / Math.max(off.long, 1e-3)).toFixed(2)} x those with the picture off (goal at most 1.2 x); load average ${load()}`);
  }
} finally {
  await browser.close();
  for (const s of Object.values(servers)) await s.stop();
}
