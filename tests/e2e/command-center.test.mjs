// The command center: the agent model, the gauges, hostile texts, the radar, the skills list and
// closing a session from the feed (the snapshot poll itself: snapshot-poll.test.mjs).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startServer, openPage, pollPage, shot, FAKES } from "./harness.mjs";
import { HOUR, withRoutedPage, fresh } from "./snapshot-stand-in.mjs";

test("the agent model turns locals, Cyrus servers and cloud sessions into one shape", async () => {
  await withRoutedPage(async (page) => {
    const now = Date.now();
    const rows = await page.evaluate(([now, HOUR]) => {
      snap = {
        local: [
          { id: "a", name: "orchestrator", title: "Corvantis_Orchestrator", cwd: "/home/ann/corv", status: "idle", updated: now },
          { id: "b", title: "Fix login", cwd: "/home/ann/app/.claude/worktrees/x", status: "busy", ask: { q: 1 }, updated: now,
            model: "claude-opus-4", effort: "high", cpu: 12.5, mem_mb: 1536, pid: 42, version: "2.0.1", desc: "Fix login" },
          { id: "c", name: "helper", cwd: "/srv/x", status: "busy", doing: "Reading files", spawned: { persona: "critic" }, mem_mb: 800, cpu: 1 },
          { id: "d", title: "Rev", cwd: "/srv/y", spawned: { preset: "reviewer", team: "ws1" }, desc: "checks PRs" },
          { id: "e", cwd: "/srv/last-folder", chat: true, subagents: [{ active: true, description: "scan" }, { active: false }] },
        ],
        cyrus: [
          { name: "alpha", url: "https://alpha.example.com", status: "idle", version: "1.2",
            tasks: [{ id: "t1", status: "awaitingInput", updated: "2026-01-01T00:00:00Z", issue: { identifier: "ENG-1", title: "Do it" } }] },
          { name: "beta", url: "http://beta:3456", status: "idle", version: null, tasks: [] },
          { name: "gamma", url: "http://gamma", status: "offline", error: "connect refused" },
          { name: "delta", url: "http://delta", status: "busy", tasks: [{ id: "t2", status: "complete", issue: { identifier: "ENG-2", title: "Done" }, latest: { text: "all good" } }] },
        ],
        cloud: [
          { id: "old", title: "Old idle", status: "idle", updated: new Date(now - 73 * HOUR).toISOString() },
          { id: "oldrun", title: "Old running", status: "running", updated: new Date(now - 73 * HOUR).toISOString(),
            branches: { "acme/web": "feat" }, worktree: { "acme/web": { is_dirty: true, unpushed_count: 2 } } },
          { id: "ask", status: "requires_action", origin: "web", model: "sonnet", needs: "Approve Bash", updated: new Date(now).toISOString() },
        ],
      };
      return agents().map((a) => ({ id: a.id, ring: a.ring, title: a.title, sub: a.sub, status: a.status, meta: a.meta,
        main: a.main || false, team: a.team || false, preset: a.preset || null, spawned: !!a.spawned, desc: a.desc || null,
        git: a.git, subs: a.subs.map((s) => s.status) }));
    }, [now, HOUR]);
    const byId = Object.fromEntries(rows.map((r) => [r.id, r]));
    const cases = [
      ["la", { ring: 0, title: "◆ Corvantis_Orchestrator", status: "idle", main: true, sub: "~/corv" }],
      ["lb", { status: "attention", desc: null, meta: "opus-4 · effort high · ~/app/.claude/worktrees/x · 12.5% cpu · 1.5 GB · pid 42 · v2.0.1" }],
      ["lc", { title: "◈ helper", status: "active", sub: "Reading files", spawned: true, meta: "/srv/x · 1% cpu · 800 MB" }],
      ["ld", { title: "◈ Rev", status: "idle", team: true, preset: "reviewer", spawned: false, desc: "checks PRs", sub: "/srv/y" }],
      ["le", { title: "last-folder", subs: ["active", "idle"] }],
      ["yhttps://alpha.example.com", { ring: 1, title: "alpha · cyrus", status: "attention", sub: "ENG-1 · Do it", meta: "cyrus v1.2 · 1 open task" }],
      ["yhttp://beta:3456", { status: "idle", sub: "beta:3456", meta: "cyrus v? · 0 open tasks" }],
      ["yhttp://gamma", { status: "offline", meta: "connect refused" }],
      ["yhttp://delta", { status: "active", sub: "ENG-2 · all good", subs: ["idle"] }],
      ["oldrun", { ring: 2, status: "active", git: { branch: "feat", dirty: 1, ahead: 2, behind: 0, repo: "acme/web" } }],
      ["ask", { title: "ask", status: "attention", sub: "web · sonnet", meta: "Approve Bash" }],
    ];
    for (const [id, want] of cases) {
      assert.ok(byId[id], "missing agent " + id);
      for (const [k, v] of Object.entries(want)) assert.deepEqual(byId[id][k], v, `${id}.${k}`);
    }
    assert.equal(byId.old, undefined, "an idle cloud session 73 hours old is history");
    assert.deepEqual(rows.map((r) => r.ring), [0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2]);

    const small = await page.evaluate(() => ({
      mb: [0, 812.4, 1023, 1024, 5222].map(fmtMb),
      hashes: ["", "a", "l123", "ünï🙂"].map(hash),
      tag: [{ main: true }, { flow: "f", team: true }, { team: true, preset: "p" }, { preset: "rev" }, { spawned: {} }, {}].map((a) => h(agentTag(a)).textContent),
      chip: [gitChip({ branch: "main", dirty: 0, ahead: 0, behind: 0 }), gitChip({ branch: "b", dirty: 2, ahead: 1, behind: 3 }), gitChip(null)].map((x) => h(x).textContent),
      tip: gitTitle({ branch: "b", repo: "r", dirty: 1, ahead: 0, behind: 3 }),
    }));
    assert.deepEqual(small.mb, ["0 MB", "812 MB", "1023 MB", "1.0 GB", "5.1 GB"]);
    for (const v of small.hashes) assert.ok(v >= 0 && v < 1);
    assert.equal(small.hashes[0], 2166136261 / 4294967296);
    assert.deepEqual(small.tag, ["ALWAYS ON", "FLOW", "TEAM", "REV", "SPAWNED", ""]);
    assert.deepEqual(small.chip, ["⎇ main", "⎇ b ±2 ↑1 ↓3", ""]);
    assert.equal(small.tip, "branch b in r\n±1: 1 file with uncommitted changes\n↓3: commits on the remote you haven't pulled");
  });
});

test("gauges: thresholds, labels, a full arc above 100 %, the forecast and a usage error", async () => {
  await withRoutedPage(async (page, serve) => {
    const resets = new Date(Date.now() + 5 * HOUR).toISOString();
    serve.reply = {
      local: [], cloud: [], cyrus: [],
      usage: {
        limits: [
          { kind: "session", percent: 70, resets_at: resets },
          { kind: "weekly_all", percent: 69.9, resets_at: resets },
          { kind: "weekly_opus", percent: 10, severity: "critical", scope: { model: { display_name: "Opus" } } },
          { kind: "weekly_other_thing", percent: 0, severity: "warning" },
          { kind: "x", percent: 90 },
          { kind: "y", percent: 150, reset: true },
        ],
        fetched: Date.now() - 120e3, source: "corvantis",
        extra_usage: { is_enabled: true, utilization: 12 },
        forecast: { bars: [0, 2, 4], eta_ms: null, hits_before_reset: false, pct_per_hour: 0.256, rate_per_hour: 5000 },
      },
    };
    assert.equal(await fresh(page), true);
    const g = await page.evaluate(() => [...document.querySelectorAll("#gauges .gauge")].map((el) => ({
      level: el.getAttribute("class"), pct: el.querySelector(".g-pct").textContent, label: el.querySelector(".g-label").textContent,
      dash: el.querySelector(".g-val").getAttribute("stroke-dasharray").split(" ").map(Number),
      reset: el.querySelector(".g-reset").textContent,
    })));
    assert.deepEqual(g.map((x) => x.level), ["gauge g-attention", "gauge g-accent", "gauge g-danger", "gauge g-attention", "gauge g-danger", "gauge g-danger"]);
    assert.deepEqual(g.map((x) => x.label), ["5h", "week", "Opus", "weekly other thing", "x", "y"]);
    assert.deepEqual(g.map((x) => x.pct), ["70%", "70%", "10%", "0%", "90%", "150%"]);
    const full = 0.75 * 2 * Math.PI * 46;
    assert.ok(Math.abs(g[5].dash[0] - full) < 0.01, "above 100 % fills the arc");
    assert.ok(Math.abs(g[0].dash[0] - 0.7 * full) < 0.01);
    assert.match(g[0].reset, /^4h 5\dm$/);
    assert.equal(g[5].reset, "reset");
    const fc = await page.evaluate(() => ({ verdict: $("gauges").querySelector(".fc-verdict").textContent, rate: $("gauges").querySelector(".fc-rate").textContent, title: $("gauges").title }));
    assert.deepEqual(fc, { verdict: "no recent burn", rate: "0.26%/h", title: "extra usage 12%\nread 2m ago from corvantis\nrefreshes at most every 10 minutes" });
    assert.deepEqual(
      await page.evaluate(() => [[69.9, undefined], [70, undefined], [10, "critical"], [0, "warning"], [89.9, "normal"], [90, "normal"]].map(([p, s]) => gaugeLevel(p, s))),
      ["accent", "attention", "danger", "attention", "attention", "danger"],
    );

    // Without a weekly limit there is no forecast cell; a usage error replaces the gauges.
    serve.reply = { ...serve.reply, usage: { ...serve.reply.usage, limits: [{ kind: "session", percent: 5 }] } };
    await fresh(page);
    assert.equal(await page.locator("#gauges .forecast").count(), 0);
    serve.reply = { ...serve.reply, usage: { error: "no usage data yet" } };
    await fresh(page);
    assert.equal(await page.locator("#gauges").innerText(), "no usage data yet");
    assert.equal(await page.locator("#gauges .gauge-err").count(), 1);
  });
});

test("hostile texts are shown as text", async () => {
  await withRoutedPage(async (page, serve) => {
    const bad = '<img src=x onerror="window.__pwned=1">';
    serve.reply = {
      local: [
        { id: "h1", title: bad, cwd: "/home/u/<b>x</b>", status: "busy", doing: bad, human: bad, last_task: bad, desc: bad,
          git: { branch: bad, dirty: 1, ahead: 0, behind: 0, repo: bad }, subagents: [{ active: true, description: bad, model: bad }] },
        { id: "h2", title: "plain", cwd: "/srv/<script>alert(1)</script>", status: "idle", spawned: { preset: bad } },
      ],
      cyrus: [{ name: bad, url: "http://" + bad, status: "offline", error: bad }],
      cloud: [{ id: "c1", title: bad, status: "running", detail: bad, branches: { [bad]: bad }, updated: new Date().toISOString() }],
      usage: { limits: [{ kind: bad, percent: 5, scope: { model: { display_name: bad } } }] },
      skills: [{ name: bad, source: bad, description: bad, uses: 1 }],
    };
    await fresh(page);
    const found = await page.evaluate(() => ({
      imgs: document.querySelectorAll("#feed img, #gauges img, #counts img, #board img").length,
      scripts: document.querySelectorAll("#feed script").length,
      bold: document.querySelectorAll("#feed b").length,
      pwned: window.__pwned === 1,
      text: $("feed").textContent,
      gauge: $("gauges").textContent,
    }));
    assert.equal(found.imgs, 0);
    assert.equal(found.scripts, 0);
    assert.equal(found.bold, 0);
    assert.equal(found.pwned, false);
    assert.ok(found.text.includes(bad), "the title is shown as it is");
    assert.ok(found.text.includes("/srv/<script>alert(1)</script>"), "the folder is shown as it is");
    assert.ok(found.gauge.includes(bad));
    // The clean skin's board shows the same agents, as text.
    await page.evaluate(() => {
      document.documentElement.setAttribute("data-skin", "clean");
      renderBoard();
    });
    assert.equal(await page.locator("#board .bcol").count(), 4);
    assert.equal(await page.locator("#board img").count(), 0);
    assert.equal(await page.locator("#board .bcard").count(), 4);
    await page.evaluate(() => {
      document.documentElement.setAttribute("data-skin", "neon");
      renderBoard();
    });
    assert.equal(await page.locator("#board .bcard").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned === 1), false);
  });
});

test("radar: nodes outlive status changes, cloud nodes stop at 40, every radar skin draws", async () => {
  await withRoutedPage(async (page, serve) => {
    const now = new Date().toISOString();
    const cloud = Array.from({ length: 50 }, (_, i) => ({ id: "c" + i, title: "cloud " + i, status: "running", updated: now }));
    const local = [{ id: "a", title: "alpha", cwd: "/srv/a", status: "idle", subagents: [{ active: true }, { active: true }] }];
    serve.reply = { local, cloud, cyrus: [{ name: "cy", url: "http://cy", status: "idle", tasks: [] }], usage: { limits: [] } };
    await fresh(page);
    const first = await page.evaluate(() => ({ nodes: radar.order.length, born: radar.nodes.get("la").born, rows: document.querySelectorAll("#feed .frow").length }));
    assert.equal(first.nodes, 1 + 1 + 40);
    assert.equal(first.rows, 1 + 1 + 50);
    serve.reply = { ...serve.reply, local: [{ ...local[0], status: "busy" }] };
    await fresh(page);
    assert.equal(await page.evaluate(() => radar.nodes.get("la").born), first.born, "a status change keeps the node");

    for (const skin of ["neon", "dark", "quenmarle", "nature", "halloween", "synthwave", "clean", "no-such-skin"]) {
      const painted = await page.evaluate((skin) => {
        document.documentElement.setAttribute("data-skin", skin);
        resizeRadar();
        // The transparent canvas, drawn into until the picture of what lies beneath is made for this skin.
        radarUnder.parts = null;
        const c = $("radar");
        const x = c.getContext("2d");
        x.setTransform(1, 0, 0, 1, 0, 0);
        x.clearRect(0, 0, c.width, c.height);
        drawRadarFrame(performance.now() + 5000);
        const data = x.getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 3; i < data.length; i += 16) if (data[i]) n++;
        renderBoard();
        return { n, cards: document.querySelectorAll("#board .bcard").length };
      }, skin);
      const drawn = !["clean", "no-such-skin"].includes(skin);
      assert.equal(painted.n > 0, drawn, skin);
      assert.equal(painted.cards, skin === "clean" ? 52 : 0, skin);
      await shot(page, "radar-" + skin);
    }
  });
});

// Whether the radar's picture of what lies beneath it is made for the page as it is now, and none is being made.
const underReady = (page) =>
  page.waitForFunction(() => {
    const p = radarUnder.parts;
    return !!p && p.key === underKey(radar.canvas.getBoundingClientRect()) && !radarUnder.busy;
  }, null, { timeout: 15000 });

// The share of the radar's visible pixels that differ between its opaque canvas over the picture and its transparent
// one over the page, both drawn at one time; the loop is held meanwhile.
async function opaqueAgainstClear(page, skin) {
  const box = await page.evaluate(() => {
    cancelAnimationFrame(radar.frame);
    radar.running = false;
    const r = $("radar").getBoundingClientRect();
    const top = Math.max(0, r.top);
    return { x: r.left, y: top, width: r.width, height: Math.min(r.bottom, innerHeight) - top };
  });
  // Twice at one time, so a canvas's state left from its last frame is the same for both.
  const at = (opaque) =>
    page.evaluate((opaque) => {
      // Without the picture (and none being made) the radar draws on its transparent canvas.
      if (!opaque) [window.kept, radarUnder.parts, radarUnder.busy] = [radarUnder.parts, null, true];
      drawRadarFrame(123456);
      drawRadarFrame(123456);
      return { on: radarUnder.on, shown: getComputedStyle(radarUnder.solid).display !== "none" };
    }, opaque);
  assert.deepEqual(await at(true), { on: true, shown: true }, skin);
  const a = await page.screenshot({ clip: box });
  assert.deepEqual(await at(false), { on: false, shown: false }, skin);
  const b = await page.screenshot({ clip: box });
  const off = await page.evaluate(async ([a, b]) => {
    const pixels = async (s) => {
      const img = new Image();
      img.src = "data:image/png;base64," + s;
      await img.decode();
      const c = document.createElement("canvas");
      [c.width, c.height] = [img.width, img.height];
      const x = c.getContext("2d");
      x.drawImage(img, 0, 0);
      return x.getImageData(0, 0, c.width, c.height).data;
    };
    const [p, q] = [await pixels(a), await pixels(b)];
    let n = 0;
    for (let i = 0; i < p.length; i += 4)
      if (Math.max(Math.abs(p[i] - q[i]), Math.abs(p[i + 1] - q[i + 1]), Math.abs(p[i + 2] - q[i + 2])) > 4) n++;
    return n / (p.length / 4);
  }, [a.toString("base64"), b.toString("base64")]);
  // Pointer events still reach the radar's own canvas below.
  const hit = await page.evaluate(({ x, y, width, height }) => document.elementFromPoint(x + width / 2, y + height / 2).id, box);
  assert.equal(hit, "radar", skin);
  await page.evaluate(() => {
    [radarUnder.parts, radarUnder.busy] = [window.kept || radarUnder.parts, false];
    radar.running = true;
    radar.frame = 0;
    wakeRadar();
  });
  return off;
}

test("radar: once it has a picture of what lies beneath, it draws on an opaque canvas that looks as the transparent one did", async () => {
  // The phone at three device pixels per CSS pixel: the photo skins' fixed backgrounds are placed in the viewport's CSS size.
  for (const opts of [{}, { viewport: { width: 390, height: 844 }, touch: true, scale: 3 }]) await withRoutedPage(async (page, serve) => {
    serve.reply = { ...serve.reply, local: [{ id: "a", title: "alpha", cwd: "/srv/a", status: "busy", subagents: [{ active: true }] }] };
    await fresh(page);
    for (const skin of ["neon", "dark", "quenmarle", "nature", "halloween", "synthwave"]) {
      await page.evaluate((skin) => applySkin(skin), skin);
      // A frame asks for the picture; frames are then drawn at one time below.
      await page.evaluate(() => drawRadarFrame(performance.now()));
      await underReady(page);
      const off = await opaqueAgainstClear(page, skin);
      // Antialiasing of the page's own layers apart (synthwave's tilted floor: some 0.3 %), the same picture.
      assert.ok(off < 0.005, `${skin}: ${(off * 100).toFixed(2)} % of the radar's pixels differ`);
    }
  }, opts);
});

test("radar: a scroll makes no new picture of what lies beneath, which is right at the radar's new place; a resize makes one once it stops", async () => {
  const opts = { viewport: { width: 390, height: 844 }, touch: true, scale: 3, nativeFrames: true };
  await withRoutedPage(async (page, serve) => {
    serve.reply = { ...serve.reply, local: [{ id: "a", title: "alpha", cwd: "/srv/a", status: "busy", subagents: [{ active: true }] }] };
    await fresh(page);
    // Room below the app, so the radar can leave the window by half.
    await page.evaluate(() => document.body.append(Object.assign(document.createElement("div"), { style: "height: 900px" })));
    const cdp = await page.context().newCDPSession(page);
    // Pauses between wheel steps are the input itself: one shorter and one longer than the wait before a new picture.
    const pause = (ms) => page.evaluate((ms) => new Promise((ok) => setTimeout(ok, ms)), ms);
    const made = () => page.evaluate(() => radarUnder.made);
    for (const skin of ["quenmarle", "dark", "synthwave"]) {
      await page.evaluate((skin) => (scrollTo(0, 0), applySkin(skin)), skin);
      await underReady(page);
      const before = await made();
      await page.mouse.move(195, 500);
      for (const apart of [100, 300])
        for (let i = 0; i < 6; i++) {
          await page.mouse.wheel(0, i % 2 ? -40 : 40);
          await pause(apart);
        }
      await cdp.send("Input.synthesizeScrollGesture", { x: 195, y: 600, yDistance: -500, speed: 3000, gestureSourceType: "touch" });
      // Half the radar above the window, then a few steps more there.
      await page.evaluate(() => {
        const r = radar.canvas.getBoundingClientRect();
        scrollBy(0, r.top + r.height / 2);
      });
      for (let i = 0; i < 4; i++) {
        await page.mouse.wheel(0, i % 2 ? -40 : 40);
        await pause(100);
      }
      await pause(400);
      const now = await page.evaluate(() => ({ top: radar.canvas.getBoundingClientRect().top, on: radarUnder.on }));
      assert.ok(now.top < 0, `${skin}: the radar is half out of the window (${now.top})`);
      assert.equal(now.on, true, skin);
      assert.equal(await made(), before, `${skin}: pictures made while scrolling`);
      const off = await opaqueAgainstClear(page, skin);
      assert.ok(off < 0.005, `${skin} after a scroll: ${(off * 100).toFixed(2)} % of the radar's pixels differ`);
    }
    // A box around the canvas with a background fixed to the window: its picture is made for one place, and again
    // once the page is still at another.
    await page.evaluate(() => {
      scrollTo(0, 0);
      document.querySelector(".col-main").style.background = "linear-gradient(#402, #024) fixed";
      radarUnder.parts = null;
    });
    await underReady(page);
    assert.equal(await page.evaluate(() => radarUnder.parts.pinned), true);
    for (let i = 0; i < 3; i++) {
      await page.mouse.wheel(0, 40);
      await pause(100);
    }
    await page.waitForFunction(() => radarUnder.on && window.scrollY > 0, null, { timeout: 15000 });
    const pinned = await opaqueAgainstClear(page, "synthwave, pinned");
    assert.ok(pinned < 0.005, `a picture made for one place: ${(pinned * 100).toFixed(2)} % of the radar's pixels differ`);
    await page.evaluate(() => document.querySelector(".col-main").style.removeProperty("background"));

    // A resize: the transparent canvas while it goes on, one new picture once it stops.
    await page.evaluate(() => scrollTo(0, 0));
    const before = await made();
    for (const width of [380, 370, 360]) await page.setViewportSize({ width, height: 844 });
    assert.equal(await page.evaluate(() => (drawRadarFrame(performance.now()), radarUnder.on)), false);
    await underReady(page);
    assert.ok((await made()) > before);
    const off = await opaqueAgainstClear(page, "synthwave");
    assert.ok(off < 0.005, `after a resize: ${(off * 100).toFixed(2)} % of the radar's pixels differ`);
  }, opts);
});

test("radar: the ring labels stay inside the canvas on a phone in every skin; the dark skin's aurora takes its colours from the stylesheet", async () => {
  await withRoutedPage(async (page) => {
    await fresh(page);
    for (const skin of ["neon", "dark", "quenmarle", "nature", "halloween", "synthwave"]) {
      const got = await page.evaluate((skin) => {
        applySkin(skin);
        resizeRadar();
        radarStillLayer.key = "";
        const seen = [];
        const real = CanvasRenderingContext2D.prototype.fillText;
        CanvasRenderingContext2D.prototype.fillText = function (text, x, y) {
          if (["LOCAL", "CYRUS", "CLOUD"].includes(text)) seen.push({ text, x, y, w: this.measureText(text).width });
          return real.apply(this, arguments);
        };
        try {
          drawRadarFrame(performance.now());
        } finally {
          CanvasRenderingContext2D.prototype.fillText = real;
        }
        return { seen, W: radar.w, H: radar.h };
      }, skin);
      assert.deepEqual(got.seen.map((l) => l.text), ["LOCAL", "CYRUS", "CLOUD"], skin);
      for (const l of got.seen) assert.ok(l.x - l.w / 2 >= 0 && l.x + l.w / 2 <= got.W && l.y > 0 && l.y <= got.H, `${skin}: ${l.text} at ${l.x}, ${l.y} in ${got.W} x ${got.H}`);
    }
    // One source for the aurora's colours: another value on the root turns the picture behind the page red.
    const red = await page.evaluate(() => {
      applySkin("dark");
      document.documentElement.style.setProperty("--aurora", "rgb(255, 0, 0), rgb(255, 0, 0)");
      document.documentElement.style.setProperty("--aurora-blur", "0px");
      turnAurora();
      const c = AURORA.canvas;
      const px = c.getContext("2d").getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
      document.documentElement.style.removeProperty("--aurora");
      document.documentElement.style.removeProperty("--aurora-blur");
      return [...px];
    });
    assert.deepEqual(red, [255, 0, 0, 255]);
  }, { viewport: { width: 390, height: 844 }, touch: true, scale: 3 });
});

test("radar: a core's glow stamped once and the still layer's inked part leave the same pixels as stamping and blending anew", async () => {
  await withRoutedPage(async (page) => {
    await fresh(page);
    const off = await page.evaluate(() => {
      cancelAnimationFrame(radar.frame);
      radar.running = false;
      // Two opaque canvases with the same lines on them, drawn under the radar's transform.
      const pair = (w, h, dpr) =>
        [0, 1].map(() => {
          const c = document.createElement("canvas");
          [c.width, c.height] = [w, h];
          const x = c.getContext("2d", { alpha: false });
          x.fillStyle = "#1a2b3c";
          x.fillRect(0, 0, w, h);
          x.strokeStyle = "#ffee88";
          for (let i = 0; i < 60; i++) {
            x.beginPath();
            x.moveTo((i * 37) % w, 0);
            x.lineTo(w - ((i * 53) % w), h);
            x.stroke();
          }
          x.setTransform(dpr, 0, 0, dpr, 0, 0);
          return x;
        });
      const differ = ([a, b]) => {
        const [p, q] = [a, b].map((x) => x.getImageData(0, 0, x.canvas.width, x.canvas.height).data);
        let n = 0;
        for (let i = 0; i < p.length; i++) if (p[i] !== q[i]) n++;
        return n;
      };
      const out = {};
      const dpr0 = radar.dpr;
      // Fractional places and radii, at the device scales a screen has.
      for (const dpr of [1, 1.25, 2, 3])
        for (const [colour, x, y, r, a] of [["#ff8a1f", 466, 380, 148.2, 0.5], ["#5a63e8", 179, 422.5, 60.06, 0.55]]) {
          radar.dpr = dpr;
          const ctx = pair(Math.ceil(2 * (x + r) * dpr), Math.ceil(2 * (y + r) * dpr), dpr);
          stampGlow(ctx[0], colour, x, y, r, a);
          stampStillGlow(ctx[1], colour, x, y, r, a);
          out[`glow ${colour} at ${dpr}`] = differ(ctx);
        }
      radar.dpr = dpr0;
      // The halloween skin's dotted rings, blended whole and then only where they are inked.
      document.documentElement.setAttribute("data-skin", "halloween");
      const c = radar.canvas;
      const g = { W: radar.w, H: radar.h, cx: radar.w / 2, cy: radar.h / 2, S: Math.min(radar.w, radar.h), t: 1 };
      const pal = radarPalette();
      const paint = (lx) => dottedRings(lx, g, pal, "rgba(255,138,31,0.55)", 1.5, 7);
      const ctx = pair(c.width, c.height, radar.dpr);
      radarStillLayer.key = "";
      stillLayer(ctx[1], g, pal, paint);
      const inked = radarStillLayer.box;
      radarStillLayer.box = null;
      stillLayer(ctx[0], g, pal, paint);
      radarStillLayer.key = "";
      out.still = differ(ctx);
      out.inked = !!inked && inked.w > 0 && inked.w * inked.h < c.width * c.height;
      return out;
    });
    for (const [what, n] of Object.entries(off)) if (what !== "inked") assert.equal(n, 0, what);
    assert.equal(off.inked, true, "the still layer's inked rectangle is smaller than the canvas");
  });
});

test("radar: draws only while shown, and whatever shows it again starts it", async () => {
  await withRoutedPage(async (page, serve) => {
    serve.reply = { ...serve.reply, local: [{ id: "a", title: "alpha", cwd: "/srv/a", status: "busy" }] };
    await fresh(page);
    // Frames the radar drew (not merely asked for) within a while, at the display's rate.
    const drawn = (ms) =>
      page.evaluate(
        (ms) =>
          new Promise((done) => {
            let n = 0;
            const real = (window.realDraw ||= drawRadarFrame);
            window.drawRadarFrame = (t) => (real(t) ? (n++, true) : false);
            setTimeout(() => done(n), ms);
          }),
        ms,
      );
    // Whether the radar draws a frame within a while; answers at the first
    // one, so a loaded machine's slow frames only make it wait longer.
    const draws = () =>
      page.evaluate(
        () =>
          new Promise((done) => {
            const real = (window.realDraw ||= drawRadarFrame);
            const late = setTimeout(() => done(false), 10000);
            window.drawRadarFrame = (t) => {
              const drew = real(t);
              if (drew) {
                clearTimeout(late);
                done(true);
              }
              return drew;
            };
          }),
      );
    // The frame asked for before the radar went out of sight still comes, finds nothing to draw, and asks for no other.
    const stopped = () => page.waitForFunction(() => radar.frame === 0, null, { timeout: 5000 });
    assert.ok(await draws(), "shown at start");
    const cases = [
      ["another app", () => showApp("settings"), () => showApp("claude")],
      ["the messages tab", () => selectTab("msgs"), () => selectTab("radar")],
      ["a skin without a painter", () => applySkin("clean"), () => applySkin("neon")],
      ["the canvas at no size", () => ($("radar").style.display = "none"), () => ($("radar").style.display = "")],
    ];
    for (const [what, hide, show] of cases) {
      await page.evaluate(hide);
      await stopped();
      assert.equal(await drawn(500), 0, what + ": nothing drawn");
      // A poll arriving meanwhile may wake it for one frame, which finds it
      // hidden and asks for no other: the loop settles back to none.
      await stopped();
      await page.evaluate(show);
      assert.ok(await draws(), what + ": drawn again");
    }
    // A stopped loop does not start twice: one pending frame at most.
    await page.evaluate(() => showApp("settings"));
    await stopped();
    const pending = await page.evaluate(() => {
      showApp("claude");
      resizeRadar();
      syncNodes(agents());
      return radar.frame !== 0;
    });
    assert.equal(pending, true);
    assert.ok((await drawn(500)) <= 45, "one loop at the display's rate");
  }, { nativeFrames: true });
});

test("radar with reduced motion: still frames only, redrawn on a snapshot, a resize and a skin change; motion again once the preference goes", async () => {
  await withRoutedPage(async (page, serve) => {
    serve.reply = { ...serve.reply, local: [{ id: "a", title: "alpha", cwd: "/srv/a", status: "busy" }] };
    await fresh(page);
    // Every frame the radar draws is counted, with whether it asked for the next one.
    await page.evaluate(() => {
      window.radarDraws = 0;
      const real = drawRadarFrame;
      window.drawRadarFrame = (t, still) => {
        window.radarDraws++;
        return real(t, still);
      };
    });
    const frames = () => page.evaluate(() => window.radarDraws);
    const settle = async () => {
      // The picture of what lies beneath the radar, made a moment after a change, brings a frame of its own.
      await page.waitForFunction(() => radar.frame === 0 && !radarUnder.timer && !radarUnder.busy, null, { timeout: 5000 });
      return frames();
    };
    await page.waitForFunction(() => window.radarDraws >= 3);
    await page.emulateMedia({ reducedMotion: "reduce" });
    const still = await settle();
    await page.waitForTimeout(1000);
    assert.equal(await frames(), still, "no frame while nothing changes");
    const cases = [
      ["a new snapshot", async () => { serve.reply = { ...serve.reply, local: [...serve.reply.local, { id: "b", title: "beta", cwd: "/srv/b", status: "idle" }] }; await fresh(page); }],
      ["a resize", () => page.setViewportSize({ width: 1200, height: 800 })],
      ["a skin change", () => page.evaluate(() => applySkin("dark"))],
    ];
    let n = still;
    for (const [what, act] of cases) {
      await act();
      await page.waitForFunction((n) => window.radarDraws > n, n, { timeout: 10000 });
      const after = await settle();
      // A change may bring a few still frames (a skin's fonts, once loaded, resize the canvas),
      // but no loop: a while later no frame is asked for.
      await page.waitForTimeout(500);
      assert.equal(await page.evaluate(() => radar.frame), 0, what + ": no next frame asked for");
      n = after;
    }
    // The new node shows in the still frame at full strength, where the motion stopped.
    const c = await page.evaluate(() => { const n = radar.nodes.get("lb"); return { x: n.x, y: n.y, w: radar.w }; });
    assert.ok(c.w > 0 && Number.isFinite(c.x) && Number.isFinite(c.y));
    await shot(page, "radar-reduced-motion");
    await page.emulateMedia({ reducedMotion: "no-preference" });
    await page.waitForFunction((n) => window.radarDraws >= n + 5, n, { timeout: 10000 });
    assert.notEqual(await page.evaluate(() => radar.frame), 0, "the loop runs again");
  }, { nativeFrames: true });
});

test("skills list: pinned groups first, then by uses; the search filters and opens groups", async () => {
  await withRoutedPage(async (page, serve) => {
    serve.reply = {
      local: [], cloud: [], cyrus: [], usage: { limits: [] },
      skills: [
        { name: "b", source: "plugin-x", description: "bee", uses: 5 }, { name: "a", source: "user", description: "ay", uses: 0 },
        { name: "c", source: "quenmarle", description: "sea", uses: 1 }, { name: "d", source: "zzz", description: "dee", uses: 10 },
        { name: "e", source: "aaa", description: "plugged", uses: 0 }, { name: "f", source: "plugin-x", description: "eff", uses: 7 },
      ],
    };
    await fresh(page);
    await page.evaluate(() => showApp("context"));
    const read = () => page.evaluate(() => {
      renderSkills();
      return {
        count: $("skillCount").textContent,
        groups: [...document.querySelectorAll("#skillList .skgroup")].map((d) => [d.querySelector("summary").textContent, d.open,
          [...d.querySelectorAll(".skill b")].map((b) => b.textContent).join("")]),
        text: $("skillList").textContent,
      };
    });
    assert.deepEqual(await read(), {
      count: "6/6",
      groups: [["your skills 1", true, "a"], ["quenmarle 1 · 1 uses", true, "c"], ["plugin-x 2 · 12 uses", false, "fb"], ["zzz 1 · 10 uses", false, "d"], ["aaa 1", false, "e"]],
      text: (await read()).text,
    });
    await page.fill("#skillSearch", "PLUG");
    const found = await read();
    assert.equal(found.count, "3/6");
    assert.deepEqual(found.groups.map((g) => [g[0].split(" ")[0], g[1]]), [["plugin-x", true], ["aaa", true]]);
    await page.fill("#skillSearch", "nothing like it");
    assert.equal((await read()).text, "no match");
  });
});

// A fake agent in a window of the server's own tmux server: closing it from the feed closes that window.
test("closing a session from the feed closes its terminal", async () => {
  const server = await startServer({ fakeClaude: true });
  try {
    const project = path.join(server.tmp, "project");
    fs.mkdirSync(project);
    const r = spawnSync("tmux", ["-S", server.socket, "new-session", "-d", "-x", "120", "-y", "30",
      "-e", "HOME=" + server.home, "-e", "CORVANTIS_FAKE_CLAUDE_DIR=" + server.log, "-c", project,
      path.join(FAKES, "fake_claude"), "--name", "closable"], { encoding: "utf8" });
    assert.equal(r.status, 0, r.stderr);
    const { page, close } = await openPage(server);
    await page.waitForFunction(() => state !== null);
    await page.evaluate(() => showApp("claude"));
    // The agent registers itself shortly after it starts.
    await pollPage(page, async () => {
      await refreshSnapshot({ fresh: true });
      return !!document.querySelector("#feed .frow .fclose");
    }, { timeout: 20000, interval: 300 });
    const pid = await page.evaluate(() => snap.local[0].pid);
    page.once("dialog", (d) => {
      assert.match(d.message(), /^Close "closable"\?\n\nThis closes its terminal tab and ends the Claude session\. You can resume it later from search\.$/);
      d.accept();
    });
    // Its folder's group starts closed (nothing is working in it); opening it is remembered.
    await page.locator("#feed .fghead").first().click();
    assert.equal(await page.evaluate(() => Object.values(store.get("corv.feedOpen", {}))[0]), true);
    await page.locator("#feed .frow").first().hover();
    await page.locator("#feed .fclose").first().click();
    await page.waitForFunction(() => $("toast") && $("toast").textContent === "Terminal closed", null, { timeout: 15000 });
    const windows = spawnSync("tmux", ["-S", server.socket, "list-windows", "-a"], { encoding: "utf8" });
    assert.ok(windows.status !== 0 || !windows.stdout.trim(), "the terminal window is gone: " + windows.stdout);
    let alive = true;
    for (let i = 0; i < 50 && alive; i++) {
      try {
        process.kill(pid, 0);
        await new Promise((r2) => setTimeout(r2, 100));
      } catch {
        alive = false;
      }
    }
    assert.equal(alive, false, "the agent process ended");
    await pollPage(page, async () => {
      await refreshSnapshot({ fresh: true });
      // The default workspace's Cyrus row stays; the local session's row leaves.
      return snap.local.length === 0 && !document.querySelector('#feed .frow[data-id^="l"]');
    }, { timeout: 15000, interval: 300 });

    // A refused close says so with the server's text.
    await page.evaluate(() => closeSession("not a valid id", false));
    await page.waitForFunction(() => $("toast").textContent.startsWith("Couldn't close: "));
    assert.equal(await page.evaluate(() => $("toast").classList.contains("err")), true);
    assert.equal(await page.evaluate(() => $("toast").textContent), "Couldn't close: bad session id");
    await close();
  } finally {
    await server.stop();
  }
});
