// Session tabs: the strip survives a reload, closing picks the right neighbour, the composer's
// launch body, a local launch that opens the new session's tab, broadcast with one failure.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { openPage, shot, until } from "./harness.mjs";
import { startOnboarded, standInAgents } from "./onboarded.mjs";

const agent = (n, extra = {}) => ({ id: "l" + n, kind: "local", sid: n, title: "agent " + n, ...extra });

test("tabs come back after a reload in order with the selection; closing selects the neighbour", async () => {
  const server = await startOnboarded();
  try {
    let { page, close } = await openPage(server);
    await page.evaluate(() => {
      for (const n of ["a1", "b2", "c3", "d4", "e5"]) openTab({ id: "l" + n, kind: "local", sid: n, title: "<b>agent</b> " + n });
      selectTab("lc3");
    });
    // The hostile title shows as text.
    assert.equal(await page.locator("#tabs .tab.on .tt").textContent(), "<b>agent</b> c3");
    // The store's batch goes out 300 ms after the last change: the page is
    // closed once the server holds the strip and its selection.
    await until("the tabs saved", async () => {
      const data = (await server.json("/api/ui")).data;
      return data["corv.active"] === "lc3" && (data["corv.tabs"] || []).length === 5;
    });
    await close();

    ({ page, close } = await openPage(server));
    await page.waitForFunction(() => document.querySelector("#tabs .tab.on"));
    const strip = await page.$$eval("#tabs .tab", (els) => els.map((e) => e.dataset.id));
    assert.deepEqual(strip, ["radar", "msgs", "la1", "lb2", "lc3", "ld4", "le5"]);
    assert.equal(await page.evaluate(() => ACTIVE), "lc3");
    assert.equal(await page.isVisible("#view-session"), true);
    // Agents that are not live show the offline dot.
    assert.equal(await page.locator('#tabs .tab[data-id="la1"] .dot.offline').count(), 1);

    // Closing rules, as a table: what is closed, and what is selected after.
    const cases = await page.evaluate(() => {
      const out = [];
      const reset = (sel, tabs) => {
        TABS = tabs.map((id) => ({ id, kind: "local", sid: id.slice(1), title: id, main: id === "lmain" }));
        selectTab(sel);
      };
      const five = ["la1", "lb2", "lc3", "ld4", "le5"];
      reset("lc3", five);
      closeTab("lc3");
      out.push(["middle", ACTIVE]);
      reset("le5", five);
      closeTab("le5");
      out.push(["last", ACTIVE]);
      reset("la1", ["lmain", "la1"]);
      closeTab("la1");
      out.push(["only main left", ACTIVE]);
      reset("lb2", ["lmain", ...five]);
      closeTab("lmain");
      out.push(["main stays", TABS.map((t) => t.id).join(",")]);
      reset("lb2", ["lmain", ...five]);
      selectTab("lc3");
      closeTabs((t) => t.id !== "lc3");
      out.push(["close others", TABS.map((t) => t.id).join(",") + "|" + ACTIVE]);
      reset("la1", five);
      closeTab("la1");
      out.push(["first", ACTIVE]);
      return out;
    });
    assert.deepEqual(cases, [
      ["middle", "ld4"],
      ["last", "ld4"],
      ["only main left", "radar"],
      ["main stays", "lmain,la1,lb2,lc3,ld4,le5"],
      ["close others", "lmain,lc3|lc3"],
      ["first", "lb2"],
    ]);
    // The cases' last strip must reach the server before the page goes: a
    // batch still pending at close leaves on pagehide and could land after
    // the stored selection written below.
    await until("the last strip saved", async () => {
      const data = (await server.json("/api/ui")).data;
      return data["corv.active"] === "lb2" && (data["corv.tabs"] || []).length === 4;
    });
    await close();

    // A stored selection that no longer exists selects the radar.
    await server.fetch("/api/ui", {
      method: "PUT",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ ws: (await server.json("/api/ui")).ws, values: { "corv.active": "lgone" } }),
    });
    ({ page, close } = await openPage(server));
    await page.waitForFunction(() => document.querySelector("#tabs .tab.on"));
    assert.equal(await page.evaluate(() => ACTIVE), "radar");
    await close();
  } finally {
    await server.stop();
  }
});

test("the strip follows the orchestrator to its new id, takes live titles, and keeps an open rename", async () => {
  const server = await startOnboarded();
  try {
    const { page, close } = await openPage(server);
    await page.evaluate(() => {
      openTab({ id: "lold", kind: "local", sid: "old", title: "◆ orchestrator", main: true });
      openTab({ id: "lx1", kind: "local", sid: "x1", title: "worker" });
      selectTab("lold");
    });
    await standInAgents(page, [agent("new", { title: "◆ orchestrator", main: true, status: "idle" }), agent("x1", { title: "worker renamed", status: "active" })]);
    await page.evaluate(() => renderTabs());
    assert.deepEqual(await page.$$eval("#tabs .tab", (els) => els.map((e) => e.dataset.id)), ["radar", "lnew", "msgs", "lx1"]);
    assert.equal(await page.evaluate(() => ACTIVE), "lnew");
    assert.equal(await page.locator('#tabs .tab[data-id="lx1"] .tt').textContent(), "worker renamed");
    assert.equal(await page.locator('#tabs .tab[data-id="lnew"] .tx').count(), 0, "the main tab has no close mark");

    // A rename in progress survives the snapshot redraw.
    await page.dblclick('#tabs .tab[data-id="lx1"] .tt');
    await page.fill("#tabs .trename", "half typ");
    await page.evaluate(() => renderTabs());
    assert.equal(await page.inputValue("#tabs .trename"), "half typ");
    // A refused rename is reported and the title stays.
    await page.route("**/api/local/x1/rename", (r) => r.fulfill({ status: 400, contentType: "text/plain", body: "bad session id" }));
    await page.press("#tabs .trename", "Enter");
    await page.waitForFunction(() => document.querySelector("#toast.show"));
    assert.match(await page.textContent("#toast"), /Couldn't rename: bad session id/);
    assert.equal(await page.locator('#tabs .tab[data-id="lx1"] .tt').textContent(), "worker renamed");

    // The context menu of a tab offers the closing entries in order.
    await page.click('#tabs .tab[data-id="lx1"]', { button: "right" });
    assert.deepEqual(await page.$$eval("#popmenu button", (els) => els.map((e) => e.textContent)), [
      "Close",
      "Close tab and agent",
      "Close other tabs",
      "Close tabs to the right",
    ]);
    await page.keyboard.press("Escape");
    await close();
  } finally {
    await server.stop();
  }
});

test("the composer sends the launch body, keeps the draft on a refusal, and opens one tab", async () => {
  const server = await startOnboarded();
  try {
    const { page, close } = await openPage(server);
    await page.waitForSelector("#wsSel");
    await page.click("#newBtn");
    await page.click("#newBtn");
    assert.equal(await page.evaluate(() => TABS.filter((t) => t.kind === "new").length), 1);
    const bodies = [];
    await page.route("**/api/local/new", async (r) => {
      bodies.push(JSON.parse(r.request().postData()));
      await r.fulfill({ status: 400, contentType: "text/plain", body: "directory does not exist" });
    });
    // The bodies for a table of drafts.
    const table = await page.evaluate(() => {
      state = { active: "w", workspaces: [{ id: "w", name: "w", repos: ["o/kept"] }] };
      const out = [];
      for (const d of [
        { target: "local", effort: "default", worktree: false },
        { target: "local", effort: "high", worktree: true, wtName: "feat" },
        { target: "cloud", effort: "low", worktree: true, repos: ["o/kept", "o/gone"] },
        { target: "chat", effort: "max", worktree: true },
      ]) {
        Object.assign(DRAFT, { model: "sonnet", prompt: "  hi  ", repos: [], wtName: "" }, d);
        out.push(launchBody(" /tmp/x "));
      }
      return out;
    });
    const base = { cwd: "/tmp/x", model: "sonnet", prompt: "  hi  " };
    assert.deepEqual(table, [
      { ...base, target: "local", effort: null, repos: [], worktree: null },
      { ...base, target: "local", effort: "high", repos: [], worktree: "feat" },
      { ...base, target: "cloud", effort: "low", repos: ["o/kept"], worktree: null },
      { ...base, target: "chat", effort: "max", repos: [], worktree: null },
    ]);

    await page.evaluate(() => Object.assign(DRAFT, { target: "local", effort: "default", worktree: false }));
    await page.evaluate(() => renderComposer());
    await page.fill("#cmpDir", "/nowhere");
    await page.fill("#cmpPrompt", "first message");
    await page.press("#cmpPrompt", "Enter");
    await page.waitForFunction(() => document.querySelector("#cmpErr").textContent);
    assert.equal(await page.textContent("#cmpErr"), "directory does not exist");
    assert.equal(bodies.at(-1).prompt, "first message");
    assert.equal(bodies.at(-1).cwd, "/nowhere");
    assert.equal(await page.evaluate(() => DRAFT.prompt), "first message", "the draft stays after a refusal");
    assert.equal(await page.isEnabled("#cmpGo"), true);
    await shot(page, "tabs-composer");
    await close();
  } finally {
    await server.stop();
  }
});

test("a local launch opens the new session's tab", { timeout: 120000 }, async () => {
  const server = await startOnboarded({
    fakeClaude: true,
    setup: (home) => fs.mkdirSync(path.join(home, "project"), { recursive: true }),
  });
  try {
    // The page looks for the new session every 2 s; a quarter second here, within the same minute.
    const { page, close } = await openPage(server, {
      beforeGoto: (p) => p.addInitScript(() => Object.assign(window, { LAUNCH_WAIT_MS: 250, LAUNCH_TRIES: 240 })),
    });
    await page.waitForSelector("#wsSel");
    // Until the command center draws the snapshot, its refresh and agent list are stood in here
    // from the real snapshot route.
    await page.evaluate(() => {
      if (typeof agents === "function") return;
      window.refreshSnapshot = async () => {
        snap = await api("GET", "/api/snapshot?ws=" + encodeURIComponent(state.active));
      };
      window.agents = () =>
        ((snap && snap.local) || []).map((s) => ({ id: "l" + s.id, kind: "local", sid: s.id, title: s.title || s.name || "session", status: "idle", cwd: s.cwd }));
    });
    await page.click("#newBtn");
    await page.fill("#cmpDir", path.join(server.home, "project"));
    await page.fill("#cmpPrompt", "hello from the composer");
    await page.click("#cmpGo");
    await page.waitForFunction(() => curTab() && curTab().kind === "local", null, { timeout: 90000 });
    const tab = await page.evaluate(() => curTab());
    assert.equal(await page.evaluate(() => TABS.some((t) => t.kind === "new")), false, "the composer tab closed");
    // Sessions only: the server's one-shot prompts (titles) run the agent too.
    const ran = fs
      .readdirSync(server.log)
      .filter((f) => f.endsWith(".json"))
      .map((f) => JSON.parse(fs.readFileSync(path.join(server.log, f), "utf8")))
      .filter((r) => !r.argv.includes("-p"));
    assert.deepEqual(ran.map((r) => [r.sessionId, r.cwd]), [[tab.sid, path.join(server.home, "project")]], "the tab is the session the launch started");
    assert.equal(await page.evaluate(() => DRAFT.prompt), "");
    assert.equal(await page.evaluate(() => DRAFT.dir), path.join(server.home, "project"));
    await close();
  } finally {
    await server.stop();
  }
});

test("broadcast sends to the ticked agents and keeps the text when one fails", async () => {
  const server = await startOnboarded();
  try {
    const { page, close } = await openPage(server);
    await standInAgents(page, [
      agent("a1", { status: "idle" }),
      agent("b2", { status: "active", title: "<i>b</i>" }),
      { id: "c3", kind: "cloud", sid: "c3", title: "cloud c3", status: "idle" },
      { id: "yhttp://cy", kind: "cyrus", sid: "http://cy", title: "cy", status: "idle" },
      agent("d4", { status: "offline" }),
    ]);
    const sent = [];
    await page.route(/\/api\/(local|cloud)\/[^/]+\/send$/, async (r) => {
      sent.push([new URL(r.request().url()).pathname, JSON.parse(r.request().postData())]);
      if (r.request().url().includes("/b2/")) await r.fulfill({ status: 409, contentType: "text/plain", body: "session is busy" });
      else await r.fulfill({ status: 200, contentType: "application/json", body: '{"ok":true}' });
    });
    await page.click("#allBtn");
    assert.equal(await page.textContent("#bcCount"), "(3 of 3)");
    // Unticking one leaves it out.
    await page.click('#bcChips [data-bc="c3"]');
    assert.equal(await page.textContent("#bcGo"), "Send to 2");
    await page.fill("#bcText", "  ship it  ");
    // A snapshot redraw keeps the typed text.
    await page.evaluate(() => renderTabs());
    assert.equal(await page.inputValue("#bcText"), "  ship it  ");
    await page.press("#bcText", "Enter");
    await page.waitForFunction(() => document.querySelector("#toast.show"));
    assert.equal(await page.textContent("#toast"), "Sent to 1 of 2. Failed: <i>b</i>: session is busy");
    assert.equal(await page.evaluate(() => $("toast").classList.contains("err")), true);
    assert.equal(await page.inputValue("#bcText"), "  ship it  ");
    assert.deepEqual(sent.map((s) => s[0]).sort(), ["/api/local/a1/send", "/api/local/b2/send"]);
    assert.deepEqual(sent[0][1], { text: "ship it" });

    await page.unroute(/\/api\/(local|cloud)\/[^/]+\/send$/);
    await page.route(/\/api\/(local|cloud)\/[^/]+\/send$/, (r) => r.fulfill({ status: 200, contentType: "application/json", body: "{}" }));
    await page.click('#bcChips [data-bc="c3"]');
    await page.click("#bcGo");
    await page.waitForFunction(() => $("toast") && $("toast").textContent === "Sent to 3 agents");
    assert.equal(await page.inputValue("#bcText"), "");
    await close();
  } finally {
    await server.stop();
  }
});

test("questions are the operator's messages ending in a question mark, synced with their replies", async () => {
  const server = await startOnboarded();
  try {
    const { page, close } = await openPage(server);
    const r = await page.evaluate(() => {
      const u = (uuid, content, extra = {}) => ({ type: "user", uuid, timestamp: "t-" + uuid, message: { content }, ...extra });
      const a = (text) => ({ type: "assistant", uuid: "a" + text, message: { content: [{ type: "text", text }] } });
      const events = [
        u("q1", "Does it build?   \n"),
        ...[1, 2, 3, 4, 5, 6, 7, 8].map((i) => a("r" + i)),
        u("n1", "Is it? I think not"),
        a("ignored"),
        u("q2", "<system-reminder>why?</system-reminder>"),
        u("q3", [{ type: "text", text: "And the tests?" }]),
        u("tr", [{ type: "tool_result", content: "fine?" }]),
        u("q4", "sent a message:\nready?\n\nThis came from another session", { origin: { kind: "peer" } }),
      ];
      const segs = questionSegments(events);
      return { segs: segs.map((s) => [s.uuid, s.text, s.replies.length, s.closed]), items: questionItems(segs, "sid1") };
    });
    assert.deepEqual(r.segs, [
      ["q1", "Does it build?", 8, true],
      ["q3", "And the tests?", 0, false],
      ["q4", "ready?", 0, false],
    ]);
    assert.deepEqual(r.items[0], { uuid: "q1", sid: "sid1", at: "t-q1", text: "Does it build?", n: 8, closed: true, replies: ["r1", "r2", "r7", "r8"] });
    await close();
  } finally {
    await server.stop();
  }
});

test("composer keys pick target, model, effort, folder and worktree while typing", async () => {
  const server = await startOnboarded({ setup: (home) => fs.mkdirSync(path.join(home, "p1"), { recursive: true }) });
  try {
    const { page, close } = await openPage(server);
    await page.route("**/api/dirs", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify(["/srv/one", "/srv/two"]) }));
    await page.click("#newBtn");
    await page.fill("#cmpPrompt", "typing");
    // The folder list arrives after the composer opens.
    await page.waitForFunction(() => $("cmpDir").value === "/srv/one");
    const seen = [];
    for (const key of ["Alt+Shift+Digit2", "Alt+Shift+Digit3", "Alt+Shift+Digit9", "Alt+Shift+Digit1", "Alt+KeyM", "Alt+Shift+KeyM", "Alt+Shift+KeyM", "Alt+KeyE", "Alt+Shift+KeyE", "Alt+Shift+KeyE", "Alt+Digit2", "Alt+KeyW"]) {
      await page.keyboard.press(key);
      seen.push(await page.evaluate(() => [DRAFT.target, DRAFT.model, DRAFT.effort, $("cmpDir").value, DRAFT.worktree].join(" ")));
    }
    assert.deepEqual(seen, [
      "cloud opus default /srv/one false",
      "chat opus default /srv/one false",
      "chat opus default /srv/one false",
      "local opus default /srv/one false",
      "local sonnet default /srv/one false",
      "local opus default /srv/one false",
      "local fable default /srv/one false",
      "local fable low /srv/one false",
      "local fable default /srv/one false",
      "local fable max /srv/one false",
      "local fable max /srv/two false",
      "local fable max /srv/two true",
    ]);
    assert.equal(await page.inputValue("#cmpPrompt"), "typing", "the prompt keeps what was typed");
    assert.equal(await page.textContent("#cmpGo"), "Launch ↗");
    await close();
  } finally {
    await server.stop();
  }
});

test("the keyboard walks the strip with the arrows and opens a tab with Enter; the selected tab is scrolled into view", async () => {
  const server = await startOnboarded();
  try {
    const { page, close } = await openPage(server, { viewport: { width: 1024, height: 768 } });
    // Twelve tabs: far more than the strip shows; the last opened is selected and in view.
    await page.evaluate(() => {
      for (let n = 1; n <= 12; n++) openTab({ id: "lt" + n, kind: "local", sid: "t" + n, title: "a rather long session title " + n });
    });
    const inView = (id) => page.evaluate((id) => {
      const strip = document.getElementById("tabs").getBoundingClientRect();
      const tab = document.querySelector(`#tabs .tab[data-id="${id}"]`).getBoundingClientRect();
      return tab.left >= strip.left - 1 && tab.right <= strip.right + 1;
    }, id);
    assert.equal(await page.evaluate(() => document.getElementById("tabs").scrollWidth > document.getElementById("tabs").clientWidth), true);
    assert.equal(await inView("lt12"), true);
    // One tab of the strip is in the Tab order: the selected one.
    const order = () => page.$$eval("#tabs .tab", (els) => els.filter((e) => e.tabIndex === 0).map((e) => e.dataset.id));
    assert.deepEqual(await order(), ["lt12"]);

    // Tab from the element before the strip lands on the selected tab, with a visible focus.
    await page.locator("#tabs .tab.on").focus();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    const focused = () => page.evaluate(() => {
      const el = document.activeElement;
      return { id: el.dataset.id, outline: getComputedStyle(el).outlineStyle, visible: el.matches(":focus-visible") };
    });
    assert.deepEqual(await focused(), { id: "lt12", outline: "solid", visible: true });
    // Arrows move the keyboard (wrapping at the ends), Home and End jump; the selection stays.
    await page.keyboard.press("ArrowRight");
    assert.equal((await focused()).id, "radar");
    await page.keyboard.press("ArrowRight");
    assert.equal((await focused()).id, "msgs");
    await page.keyboard.press("End");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    assert.equal((await focused()).id, "lt10");
    assert.deepEqual(await order(), ["lt10"]);
    assert.equal(await page.evaluate(() => ACTIVE), "lt12");
    await page.keyboard.press("Home");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    assert.equal((await focused()).id, "lt2");
    // Enter opens it; the keyboard stays on it through the redraw, and it is in view.
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => ACTIVE === "lt2" && !document.getElementById("view-session").hidden);
    assert.deepEqual(await focused(), { id: "lt2", outline: "solid", visible: true });
    assert.equal(await inView("lt2"), true);
    assert.equal(await page.evaluate(() => document.querySelector("#tabs .tab.on").getAttribute("aria-selected")), "true");
    // Space opens too.
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press(" ");
    await page.waitForFunction(() => ACTIVE === "lt1");
    // Leaving the strip puts the Tab order back on the selected tab.
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Tab");
    assert.deepEqual(await order(), ["lt1"]);
    await shot(page, "tabs-keyboard");
    await close();
  } finally {
    await server.stop();
  }
});
