// Page benchmark of the command center, in Debian's Chromium against the real server, with
// snapshots served by page.route:
//   render   main-thread time of one render (script, style and layout) of a 30-local / 5-Cyrus /
//            10-cloud snapshot and of a 100-local / 40-cloud one, every row new each time;
//   churn    DOM nodes added and removed per poll that brings nothing new;
//   radar    script time per frame of each skin's radar, 140 nodes, 900 x 640 canvas at DPR 2;
//   soak     DOM nodes, listeners and heap after 600 polls (heap after a forced GC), against
//            the same figures once the load history is full (poll 60).
// Run from the source tree after a build:  node bench/page/command-center.mjs [build/asan/corvantis]
import { createRequire } from "node:module";
import path from "node:path";

// playwright-core is pinned in the test tree (tests/package.json).
const fromTests = createRequire(new URL("../../tests/package.json", import.meta.url));
const { chromium } = fromTests("playwright-core");

process.env.CORVANTIS_BIN ||= path.resolve(process.argv[2] || "build/asan/corvantis");
const { startServer, CHROMIUM } = await import("../../tests/e2e/harness.mjs");

function snapshot(nLocal, nCyrus, nCloud, salt) {
  const now = Date.now();
  const local = [];
  for (let i = 0; i < nLocal; i++)
    local.push({
      id: `s${salt}-${i}`, title: `session ${i} ${salt}`, name: null, cwd: `/home/u/proj${i % 7}${i % 9 ? "" : "/.claude/worktrees/w" + i}`,
      status: i % 3 ? "idle" : "busy", doing: i % 3 ? null : "Editing file " + i, human: i % 4 ? null : "Ada", last_task: i % 4 ? null : "Refactor the parser",
      updated: now - i * 37e3, started: now - 3600e3, model: "claude-opus-4", effort: "high", mem_mb: 200 + i * 3, cpu: i % 50, pid: 1000 + i, version: "2.0.1",
      spawned: i % 10 === 5 ? { persona: "critic" } : i % 10 === 7 ? { preset: "reviewer", team: "w" } : null, chat: i % 13 === 3,
      git: { branch: "feat-" + (i % 5), dirty: i % 3, ahead: i % 2, behind: 0, repo: "acme/r" + (i % 7) },
      subagents: i % 6 ? [] : [{ active: true, description: "search", type: "general", model: "haiku" }, { active: false }],
    });
  const cyrus = [];
  for (let i = 0; i < nCyrus; i++)
    cyrus.push({ name: "cy" + i, url: "http://cy" + i + ":3456", status: i === 4 ? "offline" : "idle", version: "1.0", error: i === 4 ? "refused" : undefined,
      tasks: i % 2 ? [] : [{ id: "t" + i, status: i ? "active" : "awaitingInput", updated: new Date(now - 6e4).toISOString(), issue: { identifier: "ENG-" + i, title: "Task " + i }, latest: { text: "working on it" } }] });
  const cloud = [];
  for (let i = 0; i < nCloud; i++)
    cloud.push({ id: `c${salt}-${i}`, title: "cloud " + i, status: i % 4 ? "running" : "requires_action", updated: new Date(now - i * 6e4).toISOString(),
      origin: "web", model: "sonnet", ctx: (i % 10) / 10, branches: { ["acme/r" + (i % 5)]: "b" + i }, worktree: { ["acme/r" + (i % 5)]: { is_dirty: i % 2 === 0, unpushed_count: i % 3 } } });
  return {
    workspace: "w", local, cyrus, cyrus_error: null, cloud, skills: [],
    sys: { cpu: 20 + (salt % 7), mem_mb: 8000 + (salt % 13), total_mb: 32000, cores: 8 },
    usage: { limits: [{ kind: "session", percent: 41, resets_at: new Date(now + 3e6).toISOString() }, { kind: "weekly_all", percent: 63, resets_at: new Date(now + 3e8).toISOString() }],
      fetched: now - 6e4, source: "corvantis", forecast: { bars: Array.from({ length: 42 }, (_, k) => (k * 37) % 11), eta_ms: now + 2e8, hits_before_reset: true, pct_per_hour: 0.31, rate_per_hour: 90000 } },
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x) => x.toFixed(2);

const server = await startServer();
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--js-flags=--expose-gc"] });
try {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, deviceScaleFactor: 2 });
  await context.route((url) => url.host !== `127.0.0.1:${server.port}`, (route) => route.abort("internetdisconnected"));
  const page = await context.newPage();
  let reply = snapshot(0, 0, 0, 0);
  await page.route("**/api/snapshot*", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(reply) }));
  await page.goto(`http://127.0.0.1:${server.port}/`);
  await page.waitForFunction(() => typeof store === "object" && state !== null);
  // A fresh HOME is not onboarded and opens on Settings: the command center is what is measured.
  await page.evaluate(() => showApp("claude"));
  await page.evaluate(() => refreshSnapshot({ fresh: true }));

  // render
  for (const [label, nl, nc, ncl] of [["30 local, 5 Cyrus, 10 cloud", 30, 5, 10], ["100 local, 40 cloud", 100, 0, 40]]) {
    const snaps = Array.from({ length: 40 }, (_, k) => snapshot(nl, nc, ncl, k + 1));
    const times = await page.evaluate((snaps) => {
      const out = [];
      for (const s of snaps) {
        const t0 = performance.now();
        applySnapshot(s);
        void document.body.offsetHeight;
        out.push(performance.now() - t0);
      }
      return out;
    }, snaps);
    console.log(`render ${label}: median ${fmt(median(times))} ms, max ${fmt(Math.max(...times))} ms, first ${fmt(times[0])} ms (n=${times.length})`);
  }

  // churn: the same snapshot polled again and again
  reply = snapshot(30, 5, 10, 999);
  await page.evaluate(() => refreshSnapshot({ fresh: true }));
  const churn = await page.evaluate(async () => {
    const c = { added: 0, removed: 0, text: 0 };
    const mo = new MutationObserver((list) => {
      for (const m of list) {
        c.added += m.addedNodes.length;
        c.removed += m.removedNodes.length;
        if (m.type === "characterData") c.text++;
      }
    });
    mo.observe(document.getElementById("appRoot"), { childList: true, subtree: true, characterData: true });
    for (let i = 0; i < 20; i++) await refreshSnapshot({ fresh: true });
    await new Promise((r) => setTimeout(r, 0));
    mo.disconnect();
    return c;
  });
  console.log(`churn per unchanged poll (20 polls, 30/5/10): ${churn.added / 20} nodes added, ${churn.removed / 20} removed, ${churn.text / 20} text changes`);

  // radar
  reply = snapshot(100, 0, 40, 7);
  await page.evaluate(() => refreshSnapshot({ fresh: true }));
  await page.evaluate(() => {
    const c = document.getElementById("radar");
    c.style.width = "900px";
    c.style.height = "640px";
    c.style.flex = "none";
    resizeRadar();
  });
  for (const skin of ["neon", "dark", "quenmarle", "nature", "halloween", "synthwave"]) {
    const r = await page.evaluate((skin) => {
      document.documentElement.setAttribute("data-skin", skin);
      resizeRadar();
      const times = [];
      let t = performance.now();
      for (let i = 0; i < 150; i++) {
        t += 16.7;
        const t0 = performance.now();
        drawRadarFrame(t);
        times.push(performance.now() - t0);
      }
      return { times: times.slice(30), nodes: radar.order.length, w: radar.canvas.width, h: radar.canvas.height };
    }, skin);
    console.log(`radar ${skin}: median ${fmt(median(r.times))} ms/frame, max ${fmt(Math.max(...r.times))} ms (${r.nodes} nodes, backing ${r.w}x${r.h})`);
  }
  await page.evaluate(() => document.documentElement.setAttribute("data-skin", "quenmarle"));

  // soak: 600 polls with changing load figures and a few sessions coming and going. The page
  // polls in a loop of its own, so that no evaluation from the bench stays behind in its heap.
  const cdp = await context.newCDPSession(page);
  const counters = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    await cdp.send("HeapProfiler.collectGarbage");
    const dom = await cdp.send("Memory.getDOMCounters");
    const heap = await cdp.send("Runtime.getHeapUsage");
    return { nodes: dom.nodes, listeners: dom.jsEventListeners, heap: heap.usedSize };
  };
  let poll = 0;
  await page.unroute("**/api/snapshot*");
  await page.route("**/api/snapshot*", (route) => {
    const i = ++poll;
    const s = snapshot(30, 5, 10, 500);
    s.sys.cpu = (i * 7) % 100;
    s.sys.mem_mb = 8000 + ((i * 13) % 500);
    for (const l of s.local) {
      l.cpu = (i + l.pid) % 100;
      l.mem_mb = 200 + ((i * l.pid) % 300);
    }
    s.local.push({ id: "churn-" + (i % 20), title: "short-lived " + (i % 20), cwd: "/srv/x", status: "busy", mem_mb: 100, cpu: 1, updated: Date.now() });
    return route.fulfill({ contentType: "application/json", body: JSON.stringify(s) });
  });
  const polls = (n) => page.evaluate(async (n) => {
    for (let i = 0; i < n; i++) await refreshSnapshot({ fresh: true });
  }, n);
  await polls(60);
  const at60 = await counters();
  const line = (label, c) => console.log(`soak ${label}: ${c.nodes} nodes, ${c.listeners} listeners, heap ${(c.heap / 1048576).toFixed(2)} MiB`);
  line("poll 60", at60);
  let at600 = at60;
  for (let done = 60; done < 600; done += 135) {
    await polls(135);
    at600 = await counters();
    line("poll " + (done + 135), at600);
  }
  // Two measurements in a row differ by up to a few per cent of the heap: read the trend over
  // the checkpoints, not one figure. The DevTools network agent that page.route needs keeps a
  // record of every routed request in the page's heap (about 290 bytes each, seen in heap
  // snapshots as blink::NetworkResourcesData::ResourceData): that part is the bench's own.
  line("poll 600, measured again", await counters());
  const pct = (a, b) => (((b - a) / a) * 100).toFixed(1) + "%";
  console.log(`soak 60 -> 600: nodes ${pct(at60.nodes, at600.nodes)}, listeners ${pct(at60.listeners, at600.listeners)}, heap ${pct(at60.heap, at600.heap)}`);
} finally {
  await browser.close();
  await server.stop();
}
