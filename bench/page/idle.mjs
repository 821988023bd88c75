// What a page left alone costs: renderer plus GPU process CPU over a while (CDP
// SystemInfo.getProcessInfo), at 1440 x 900 in Debian's Chromium without GPU compositing,
// in each of the six radar skins, on the radar (12 agents moving) and on the tab of an
// active session (its working strip showing), with the radar's frames counted. Given a
// second executable (an older build), each skin and view is measured on both, one after
// the other in the same run, one browser per build. The radar draws every frame throughout.
// Run from the source tree after a build:
//   node bench/page/idle.mjs [build/release/corvantis] [seconds, default 30] [older build]
// VIEWS=radar measures the radar only; SKINS=neon,dark a part of the skins.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";

const fromTests = createRequire(new URL("../../tests/package.json", import.meta.url));
const { chromium } = fromTests("playwright-core");

process.env.CORVANTIS_BIN ||= path.resolve(process.argv[2] || "build/asan/corvantis");
const SECONDS = Number(process.argv[3] || 30);
const OLDER = process.argv[4] ? path.resolve(process.argv[4]) : null;
const SKINS = (process.env.SKINS || "neon,dark,quenmarle,nature,halloween,synthwave").split(",");
const VIEWS = (process.env.VIEWS || "radar,active session").split(",");
const { startServer, CHROMIUM } = await import("../../tests/e2e/harness.mjs");

const SID = "dddddddd-0000-4000-8000-000000000001";

function snapshot() {
  const now = Date.now();
  const local = Array.from({ length: 8 }, (_, i) => ({
    id: i ? `s-${i}` : SID, title: `session ${i}`, cwd: `/home/u/proj${i}`, status: i % 3 ? "idle" : "busy", doing: i % 3 ? null : "Editing",
    updated: now - i * 37e3, started: now - 3600e3, model: "claude-opus-4", effort: "high", mem_mb: 200, cpu: 5, pid: 1000 + i, version: "2.0.1",
    git: { branch: "main", dirty: 0, ahead: 0, behind: 0, repo: "acme/r" + i }, subagents: [],
  }));
  const cloud = Array.from({ length: 4 }, (_, i) => ({ id: `c-${i}`, title: "cloud " + i, status: "running", updated: new Date(now - i * 6e4).toISOString() }));
  return { workspace: "w", local, cyrus: [], cyrus_error: null, cloud, skills: [], sys: { cpu: 20, mem_mb: 8000, total_mb: 32000, cores: 8 }, usage: { limits: [] } };
}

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
  await page.route("**/api/snapshot*", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(snapshot()) }));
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

// Renderer plus GPU CPU (per cent of a core) and radar frames per second over SECONDS.
async function measure({ page, cpu }, skin, view) {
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
    const real = (window.realRadarDraw ||= drawRadarFrame);
    window.drawRadarFrame = (t, still) => (real(t, still) ? (window.radarDraws++, true) : false);
  });
  const a = await cpu();
  await page.waitForTimeout(SECONDS * 1000);
  const b = await cpu();
  const pct = (k) => (100 * ((b[k] || 0) - (a[k] || 0))) / SECONDS;
  const draws = await page.evaluate(() => window.radarDraws);
  if (view !== "radar") await page.evaluate(() => selectTab("radar"));
  return { renderer: pct("renderer"), gpu: pct("GPU"), total: pct("renderer") + pct("GPU"), fps: draws / SECONDS };
}

const line = (r) =>
  `renderer ${r.renderer.toFixed(1)} % + GPU ${r.gpu.toFixed(1)} % = ${r.total.toFixed(1)} % of a core, radar ${r.fps.toFixed(1)} frames/s`;

const builds = [{ name: "this build", ...(await open(process.env.CORVANTIS_BIN)) }];
if (OLDER) builds.unshift({ name: "older build", ...(await open(OLDER)) });
try {
  console.log(`over ${SECONDS} s each, 1440 x 900${OLDER ? `; older build ${OLDER}` : ""}`);
  for (const skin of SKINS) {
    for (const view of VIEWS) {
      const got = [];
      for (const b of builds) {
        const r = await measure(b, skin, view);
        got.push(r);
        console.log(`${skin}, ${view}, ${b.name}: ${line(r)}`);
      }
      if (got.length === 2) {
        const [old, now] = got;
        const frames = old.fps ? ((now.fps / old.fps - 1) * 100).toFixed(1) : "-";
        const perFrame = old.fps && now.fps ? (now.total / now.fps / (old.total / old.fps)).toFixed(2) : "-";
        console.log(
          `${skin}, ${view}: this build's CPU ${(now.total / old.total).toFixed(2)} x the older's (${now.total.toFixed(1)} % against ${old.total.toFixed(1)} %), radar frames ${frames} %, CPU per frame ${perFrame} x`,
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
