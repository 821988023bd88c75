// What a page left alone costs: renderer plus GPU process CPU over a while (CDP
// SystemInfo.getProcessInfo), at 1440 x 900 in Debian's Chromium without GPU compositing,
// in each of the six radar skins, on the radar (12 agents moving) and on the tab of an
// active session (its working strip showing), with the radar's frames counted and the
// script time each one took. Given a second executable (an older build), each skin and view
// is measured on both in alternating rounds (older, this, older, this…), one browser per
// build, and the medians are set side by side with the goal (this build at most half the
// older's CPU, its radar frames within 5 % of the older's) and the machine's load average,
// since other work on the machine moves every figure. The radar draws every frame throughout.
// Run from the source tree after a build:
//   node bench/page/idle.mjs [build/release/corvantis] [seconds, default 30] [older build]
// VIEWS=radar measures the radar only; SKINS=neon,dark a part of the skins; ROUNDS=n the
// rounds per build (default 3 with an older build, else 1). FLOOR=1 has this build's radar
// draw, on each frame, only what lies under its canvas and one flat fill over the whole of it,
// with no painter: what any frame costs before a skin draws anything, set beside the older
// build's full frames. UNDER=off has this build's radar draw on its transparent canvas
// throughout, without the picture of what lies beneath it.
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { snapshot } from "./snapshot.mjs";

const fromTests = createRequire(new URL("../../tests/package.json", import.meta.url));
const { chromium } = fromTests("playwright-core");

process.env.CORVANTIS_BIN ||= path.resolve(process.argv[2] || "build/asan/corvantis");
const SECONDS = Number(process.argv[3] || 30);
const OLDER = process.argv[4] ? path.resolve(process.argv[4]) : null;
const SKINS = (process.env.SKINS || "neon,dark,quenmarle,nature,halloween,synthwave").split(",");
const VIEWS = (process.env.VIEWS || "radar,active session").split(",");
const { startServer, CHROMIUM } = await import("../../tests/e2e/harness.mjs");

const SID = "dddddddd-0000-4000-8000-000000000001";

function setup(home) {
  fs.mkdirSync(path.join(home, ".corvantis"), { recursive: true });
  fs.writeFileSync(path.join(home, ".corvantis", "onboarded"), "");
  const dir = path.join(home, ".claude", "projects", "-tmp-idle");
  fs.mkdirSync(dir, { recursive: true });
  const lines = [];
  for (let i = 0; i < 40; i++) {
    lines.push(JSON.stringify({ type: "user", uuid: `u${i}`, sessionId: SID, timestamp: "2026-01-01T00:00:00Z", message: { role: "user", content: `Question ${i}?` } }));
    lines.push(JSON.stringify({ type: "assistant", uuid: `a${i}`, sessionId: SID, timestamp: "2026-01-01T00:00:00Z", message: { role: "assistant", content: `Answer ${i}: ` + "words ".repeat(60) } }));
  }
  fs.writeFileSync(path.join(dir, SID + ".jsonl"), lines.join("\n") + "\n");
}

// One build: its server, a browser of its own and one page on the command center.
async function open(bin) {
  const server = await startServer({ bin, setup });
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"] });
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.route((url) => url.host !== `127.0.0.1:${server.port}`, (route) => route.abort("internetdisconnected"));
  const page = await context.newPage();
  await page.route("**/api/snapshot*", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(snapshot(SID)) }));
  await page.goto(`http://127.0.0.1:${server.port}/`);
  await page.waitForFunction(() => typeof store === "object" && state !== null);
  await page.evaluate(() => showApp("claude"));
  await page.evaluate(() => refreshSnapshot({ fresh: true }));
  const cdp = await browser.newBrowserCDPSession();
  const cpu = async () => {
    const { processInfo } = await cdp.send("SystemInfo.getProcessInfo");
    const by = {};
    for (const p of processInfo) by[p.type] = (by[p.type] || 0) + p.cpuTime;
    return by;
  };
  return { server, browser, page, cpu, close: async () => (await browser.close(), await server.stop()) };
}

// Renderer plus GPU CPU (per cent of a core), radar frames per second and script ms per frame over SECONDS.
async function measure({ page, cpu }, skin, view, floor, under) {
  await page.evaluate(
    ([skin, view, sid]) => {
      applySkin(skin);
      if (view === "radar") selectTab("radar");
      else {
        // The session shows as working, so its strip is on screen.
        const list = agents().map((a) => (a.sid === sid ? { ...a, status: "active" } : a));
        window.agents = () => list;
        openTab({ id: "l" + sid, kind: "local", sid, title: "active session" });
      }
    },
    [skin, view, SID],
  );
  if (view !== "radar") await page.waitForFunction(() => !$("sessWork").hidden && session && session.drawn);
  await page.waitForTimeout(2000);
  await page.evaluate(() => {
    window.radarDraws = 0;
    window.radarMs = 0;
    const real = (window.realRadarDraw ||= drawRadarFrame);
    window.drawRadarFrame = (t, still) => {
      const t0 = performance.now();
      const drawn = real(t, still);
      if (drawn) (window.radarDraws++, (window.radarMs += performance.now() - t0));
      return drawn;
    };
  });
  if (under === "off" && !floor)
    await page.evaluate(() => {
      window.underWant = () => {};
      radarUnder.parts = null;
    });
  if (floor)
    await page.evaluate(() => {
      window.drawRadarFrame = (t) => {
        if (!radarVisible()) return false;
        const ctx = underFrame();
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        ctx.fillStyle = `rgba(${Math.floor(t) % 256}, 0, 0, 0.02)`;
        ctx.fillRect(0, 0, radar.canvas.width, radar.canvas.height);
        window.radarDraws++;
        return true;
      };
    });
  const a = await cpu();
  await page.waitForTimeout(SECONDS * 1000);
  const b = await cpu();
  const pct = (k) => (100 * ((b[k] || 0) - (a[k] || 0))) / SECONDS;
  const [draws, ms] = await page.evaluate(() => [window.radarDraws, window.radarMs]);
  if (view !== "radar") await page.evaluate(() => selectTab("radar"));
  return { renderer: pct("renderer"), gpu: pct("GPU"), total: pct("renderer") + pct("GPU"), fps: draws / SECONDS, ms: draws ? ms / draws : 0 };
}

const line = (r) =>
  `renderer ${r.renderer.toFixed(1)} % + GPU ${r.gpu.toFixed(1)} % = ${r.total.toFixed(1)} % of a core, radar ${r.fps.toFixed(1)} frames/s, ${r.ms.toFixed(2)} ms script a frame`;
const median = (xs) => {
  const v = [...xs].sort((p, q) => p - q);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const medians = (rs) => Object.fromEntries(["renderer", "gpu", "total", "fps", "ms"].map((k) => [k, median(rs.map((r) => r[k]))]));
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(" ");

const builds = [{ name: "this build", ...(await open(process.env.CORVANTIS_BIN)) }];
if (OLDER) builds.unshift({ name: "older build", ...(await open(OLDER)) });
const ROUNDS = Number(process.env.ROUNDS || (OLDER ? 3 : 1));
const FLOOR = process.env.FLOOR === "1";
try {
  console.log(`over ${SECONDS} s each, ${ROUNDS} round(s) per build, 1440 x 900${OLDER ? `; older build ${OLDER}` : ""}${FLOOR ? "; this build draws no painter (FLOOR)" : ""}${process.env.UNDER === "off" ? "; this build without its picture beneath the radar (UNDER=off)" : ""}; load average ${load()}`);
  for (const skin of SKINS) {
    for (const view of VIEWS) {
      const got = builds.map(() => []);
      for (let round = 0; round < ROUNDS; round++)
        for (const [i, b] of builds.entries()) {
          const r = await measure(b, skin, view, FLOOR && b.name === "this build", b.name === "this build" ? process.env.UNDER : "");
          got[i].push(r);
          console.log(`${skin}, ${view}, ${b.name}, round ${round + 1}: ${line(r)}`);
        }
      const meds = got.map(medians);
      for (const [i, b] of builds.entries()) console.log(`${skin}, ${view}, ${b.name}, median: ${line(meds[i])}`);
      if (meds.length === 2) {
        const [old, now] = meds;
        const frames = old.fps ? ((now.fps / old.fps - 1) * 100).toFixed(1) : "-";
        const perFrame = old.fps && now.fps ? (now.total / now.fps / (old.total / old.fps)).toFixed(2) : "-";
        console.log(
          `${skin}, ${view}: this build's CPU ${(now.total / old.total).toFixed(2)} x the older's (goal at most 0.50 x; ${now.total.toFixed(1)} % against ${old.total.toFixed(1)} %, beside 15 % of a core), radar frames ${frames} % (goal within 5 %), CPU per frame ${perFrame} x, script ${now.ms.toFixed(2)} ms a frame against ${old.ms.toFixed(2)} ms; load average ${load()}`,
        );
      }
    }
  }
  if (process.env.SHOTS)
    for (const skin of SKINS) {
      const { page } = builds[builds.length - 1];
      await page.evaluate((s) => applySkin(s), skin);
      await page.screenshot({ path: path.join(process.env.SHOTS, "idle-" + skin + ".png") });
    }
} finally {
  for (const b of builds) await b.close();
}
