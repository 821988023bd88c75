// Session viewer: a hostile transcript renders as text, an unchanged poll touches nothing, sent
// bubbles, per-tab reply drafts, live links with their hover card, and the messages timeline.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { openPage, pauseClock, pollPage, shot, until } from "./harness.mjs";
import { startOnboarded, standInAgents } from "./onboarded.mjs";

const SID = "aaaaaaaa-0000-4000-8000-000000000001";
const SID2 = "bbbbbbbb-0000-4000-8000-000000000002";
const live = [SID, SID2].map((sid) => ({ id: "l" + sid, kind: "local", sid, title: "live " + sid.slice(0, 4), status: "idle" }));
let seq = 0;
const line = (type, content, extra = {}) =>
  JSON.stringify({
    type,
    uuid: `u-${++seq}`,
    timestamp: "2026-01-01T00:00:00Z",
    sessionId: SID,
    message: { role: type, content },
    ...extra,
  }) + "\n";

function transcriptPath(home, sid) {
  const dir = path.join(home, ".claude", "projects", "-tmp-proj");
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, sid + ".jsonl");
}

const XSS = `<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>`;
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");
const hostile = (home) => [
  line("user", `look ${XSS} [click](javascript:window.__pwned=3) and [ok](https://example.com/a?b=1&c="x") ENG-42?`),
  line("user", `<command-name>${XSS}</command-name>`),
  line("assistant", [
    { type: "text", text: "```html\n</code></pre>" + XSS + "\n```\n**bold** `<b>` _it_ see " + home + "/shot.png and /tmp/a\"onerror=\".png" },
    { type: "tool_use", id: "t1", name: `Bash${XSS}`, input: { command: `echo ${XSS} ENG-7` } },
  ]),
  line("user", [{ type: "tool_result", tool_use_id: "t1", content: `out ${XSS}\nline 2`, is_error: true }]),
  line("user", [{ type: "tool_result", tool_use_id: "t2", content: "Saved image to " + home + "/gen.png" }]),
  line("assistant", "| a | b |\n|---|---|\n| " + XSS + " | [x](https://example.com) ENG-9 |\n\n- one\n- two\n\n1. first"),
];

const LINKERS = {
  linkers: [
    { kind: "linear", pattern: "[A-Z]+-\\d+", url: "https://linear.example/issue/{id}" },
    { kind: "empty", pattern: "(?:)", url: "https://never.example/{id}" },
    { kind: "bad", pattern: "ENG", url: "javascript:alert('{id}')" },
    { kind: "broken", pattern: "(", url: "https://x.example/{id}" },
  ],
  errors: [],
};

async function routeLinks(page, previews) {
  await page.route("**/api/links", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify(LINKERS) }));
  await page.route("**/api/preview/**", (r) => {
    previews.push(new URL(r.request().url()).pathname);
    return r.fulfill({
      contentType: "application/json",
      body: JSON.stringify({
        kind: "linear",
        id: "ENG-42",
        title: "Fix <the> thing",
        url: "https://linear.example/ENG-42",
        badge: { text: "In Progress", color: "red" },
        subtitle: "Core · Q1",
        fields: [["Assignee", "<Ann>"]],
        chips: [{ text: "bug", color: "#ff0000" }],
        body: "Some **body** " + XSS,
        related: [{ id: "ENG-43", title: "child", badge: null }],
        // "2m ago" whether the page's clock is a little behind this one or not.
        updated: new Date(Date.now() - 150000).toISOString(),
      }),
    });
  });
}

async function openSessionTab(page, sid) {
  await page.evaluate((sid) => openTab({ id: "l" + sid, kind: "local", sid, title: "session " + sid.slice(0, 4) }), sid);
  await page.waitForFunction(() => session && session.drawn);
}

test("a hostile transcript renders as text: nothing injected, only safe links", async () => {
  const server = await startOnboarded({
    setup: (home) => {
      fs.writeFileSync(transcriptPath(home, SID), hostile(home).join(""));
      for (const f of ["shot.png", "gen.png"]) fs.writeFileSync(path.join(home, f), PNG);
    },
  });
  try {
    const previews = [];
    const { page, close } = await openPage(server, { beforeGoto: (p) => routeLinks(p, previews) });
    await page.waitForFunction(() => LINKERS.length === 3);
    await openSessionTab(page, SID);
    await page.click("#sessLog details.result summary");
    // A folded result gets its text only once opened.
    await pollPage(page, () => !!$("sessLog").querySelector("details.result pre"));
    const r = await page.evaluate(() => {
      const log = $("sessLog");
      return {
        pwned: window.__pwned,
        scripts: log.querySelectorAll("script").length,
        handlers: [...log.querySelectorAll("*")].filter((e) => [...e.attributes].some((a) => a.name.startsWith("on"))).length,
        imgs: [...log.querySelectorAll("img")].map((i) => i.getAttribute("src")),
        hrefs: [...log.querySelectorAll("a[href]")].map((a) => a.getAttribute("href")),
        xlinks: [...log.querySelectorAll("a.xlink")].map((a) => a.dataset.id),
        sys: log.querySelector(".sysline").textContent,
        tool: log.querySelector(".toolline b").textContent,
        result: log.querySelector("details.result summary").textContent,
        resultText: log.querySelector("details.result pre").textContent,
        text: log.textContent,
        table: log.querySelectorAll("table td").length,
        lists: [log.querySelectorAll("ul li").length, log.querySelectorAll("ol li").length],
      };
    });
    assert.equal(r.pwned, undefined);
    assert.equal(r.scripts, 0);
    assert.equal(r.handlers, 0);
    assert.ok(r.imgs.every((s) => s.startsWith("/api/image?path=")), r.imgs.join(" "));
    const enc = (f) => "/api/image?path=" + encodeURIComponent(path.join(server.home, f));
    assert.deepEqual(r.imgs, [enc("shot.png"), enc("gen.png")], "the mentioned and the saved image show as thumbnails");
    for (const h of r.hrefs) assert.match(h, /^(https:\/\/|\/api\/image\?path=)/);
    assert.ok(r.hrefs.includes('https://example.com/a?b=1&c=%22x%22'));
    assert.deepEqual(r.xlinks.sort(), ["ENG-42", "ENG-7", "ENG-9"]);
    assert.ok(r.text.includes(XSS), "the markup shows as text");
    assert.ok(r.text.includes("[click](javascript:window.__pwned=3)"), "a javascript: link stays text");
    assert.equal(r.sys, 'window.__pwned=2');
    assert.equal(r.tool, `Bash${XSS}`);
    assert.equal(r.result, "⚠ ERROR · 2 lines");
    assert.equal(r.resultText, `out ${XSS}\nline 2`);
    assert.equal(r.table, 2);
    assert.deepEqual(r.lists, [2, 1]);
    await shot(page, "viewer-hostile");
    await close();
  } finally {
    await server.stop();
  }
});

test("an unchanged transcript is not touched by polls; new events, sent bubbles and drafts", async () => {
  const file = (home) => transcriptPath(home, SID);
  const server = await startOnboarded({
    setup: (home) => {
      fs.writeFileSync(file(home), [line("user", "hello"), line("assistant", "hi there")].join(""));
      fs.writeFileSync(transcriptPath(home, SID2), line("user", "other"));
    },
  });
  try {
    const { page, close } = await openPage(server);
    // Both sessions live, as the snapshot would list them.
    await standInAgents(page, live);
    await openSessionTab(page, SID);
    await page.evaluate(() => {
      window.__mut = 0;
      new MutationObserver((m) => { window.__mut += m.length; window.__what = (window.__what || []).concat(m.map((r) => r.type + ":" + (r.target.id || r.target.className) + ":" + (r.attributeName || ""))); }).observe($("view-session"), { subtree: true, childList: true, attributes: true, characterData: true });
    });
    for (let i = 0; i < 2; i++) await page.evaluate(async () => { renderTabs(); await pollSession(); });
    assert.equal(await page.evaluate(() => window.__mut), 0, await page.evaluate(() => String(window.__what)));

    // A reply shows at once as queued and leaves when its copy (here relayed) is in the transcript.
    await page.route(`**/api/local/${SID}/send`, (r) => r.fulfill({ contentType: "application/json", body: "{}" }));
    await page.fill("#replyText", "please   Run the tests");
    await page.press("#replyText", "Enter");
    assert.equal(await page.locator("#sessLog .msg.pending .tag").textContent(), "queued · delivers when the session takes it");
    assert.equal(await page.inputValue("#replyText"), "");
    fs.appendFileSync(file(server.home), line("user", "<x> sent a message:\nplease run the tests\n\nThis came from another session", { origin: { kind: "peer" } }));
    // A poll already under way may still hold the older transcript: poll until the copy is seen.
    await pollPage(page, async () => {
      await pollSession();
      const tags = document.querySelectorAll("#sessLog .msg.user .tag");
      return !document.querySelector("#sessLog .msg.pending") && tags.length > 0 && tags[tags.length - 1].textContent === "via Corvantis";
    }, { timeout: 20000 });
    assert.equal(await page.locator("#sessLog .msg.user .tag").last().textContent(), "via Corvantis");
    assert.equal(await page.locator("#sessLog .msg.user .md").last().textContent(), "please run the tests");

    // Drafts belong to their tab and survive a reload.
    await page.fill("#replyText", "draft for one");
    await openSessionTab(page, SID2);
    assert.equal(await page.inputValue("#replyText"), "");
    await page.fill("#replyText", "draft for two");
    // A failed send puts the text back in its own tab's draft.
    await page.route(`**/api/local/${SID2}/send`, (r) => r.fulfill({ status: 409, contentType: "text/plain", body: "not running" }));
    await page.press("#replyText", "Enter");
    await page.waitForFunction(() => $("toast") && $("toast").textContent.startsWith("Send failed"));
    assert.equal(await page.textContent("#toast"), "Send failed: not running");
    assert.equal(await page.inputValue("#replyText"), "draft for two");
    // The queued bubble leaves with the redraw that follows the failure.
    await page.waitForFunction(() => !document.querySelector("#sessLog .msg.pending"));
    await openSessionTab(page, SID);
    assert.equal(await page.inputValue("#replyText"), "draft for one");
    await page.waitForTimeout(500);
    await close();
    const again = await openPage(server);
    await standInAgents(again.page, live);
    await again.page.waitForFunction(() => session && session.drawn);
    assert.equal(await again.page.inputValue("#replyText"), "draft for one");
    await again.close();
  } finally {
    await server.stop();
  }
});

// Bubbles of mixed, long heights: a short question, a long answer, a code block.
function longAnswer(i) {
  const para = (k) => `Paragraph ${k} of answer ${i}: ` + "a sentence that wraps over the width of the log. ".repeat(2 + ((i + k) % 6));
  return Array.from({ length: 3 + (i % 7) * 3 }, (_, k) => para(k)).join("\n\n") + (i % 3 ? "" : "\n\n```\n" + Array.from({ length: 30 }, (_, k) => `out ${k}`).join("\n") + "\n```");
}

// How far the log is from its end once nothing has moved for a while, and again a second later
// (the heights of its children arrive late), with a screenshot for people to look at.
async function endGap(page, sel, name) {
  const measure = () => page.evaluate((sel) => { const l = document.querySelector(sel); return [l.scrollHeight, l.scrollTop, l.clientHeight]; }, sel);
  let last = "";
  let still = 0;
  await until("the log " + sel + " is still", async () => {
    const now = String(await measure());
    still = now === last ? still + 1 : 0;
    last = now;
    return still >= 4;
  }, { timeout: 20000, interval: 100 });
  const gap = ([sh, st, ch]) => sh - st - ch;
  const first = gap(await measure());
  await page.waitForTimeout(1000);
  const later = gap(await measure());
  if (name) await shot(page, name);
  return [first, later];
}

// A server whose session SID holds 60 questions, each with a long answer: a log far taller than its view.
function sixtyQuestions() {
  return startOnboarded({
    setup: (home) => {
      const lines = [];
      for (let i = 0; i < 60; i++) lines.push(line("user", `Question ${i}?`), line("assistant", longAnswer(i)));
      fs.writeFileSync(transcriptPath(home, SID), lines.join(""));
    },
  });
}

test("logs stay at their end: on opening, after a poll brings events, after Send; not once the reader scrolls away", async () => {
  const file = (home) => transcriptPath(home, SID);
  const server = await sixtyQuestions();
  try {
    const busLog = Array.from({ length: 40 }, (_, i) => ({ ts: Date.now() - (60 - i) * 1000, kind: "message", from: "f1", from_name: "builder", to: ["t1"], text: longAnswer(i) }));
    const activities = Array.from({ length: 30 }, (_, i) => ({ kind: i % 2 ? "thought" : "response", text: longAnswer(i), at: new Date(Date.parse("2026-01-01T00:00:00Z") + i * 1000).toISOString() }));
    const { page, close } = await openPage(server, {
      beforeGoto: async (p) => {
        await p.route("**/api/bus", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify(busLog) }));
        await p.route("**/api/wa", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify({ log: [] }) }));
        await p.route("**/api/cyrus/*/activities", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify(activities) }));
        await p.route(`**/api/local/${SID}/send`, (r) => r.fulfill({ contentType: "application/json", body: "{}" }));
      },
    });
    const task = { id: "t1", open: true, status: "active", issue: { identifier: "ENG-1", title: "long task" }, updated: new Date().toISOString(), url: "https://linear.example/t1" };
    await standInAgents(page, [...live, { id: "yhttp://cy", kind: "cyrus", sid: "http://cy", title: "cy · cyrus", status: "active", tasks: [task] }]);

    await openSessionTab(page, SID);
    for (const g of await endGap(page, "#sessLog", "viewer-end-opened")) assert.ok(g <= 80, "opened: " + g);

    // A poll that brings an answer while the reader is at the end.
    fs.appendFileSync(file(server.home), line("user", "One more?") + line("assistant", longAnswer(61)));
    await pollPage(page, async () => { await pollSession(); return session.n === 122; });
    for (const g of await endGap(page, "#sessLog", "viewer-end-polled")) assert.ok(g <= 80, "polled: " + g);

    // Send of a long reply.
    await page.fill("#replyText", longAnswer(62));
    await page.press("#replyText", "Enter");
    for (const g of await endGap(page, "#sessLog", "viewer-end-sent")) assert.ok(g <= 80, "sent: " + g);

    // The reader scrolls up with the wheel: new events leave the view where it is.
    await page.hover("#sessLog");
    await page.mouse.wheel(0, -1500);
    await until("the wheel moved the log", () => page.evaluate(() => { const l = $("sessLog"); return l.scrollHeight - l.scrollTop - l.clientHeight > 600; }));
    fs.appendFileSync(file(server.home), line("assistant", longAnswer(63)));
    await pollPage(page, async () => { await pollSession(); return session.n === 123; });
    const [away] = await endGap(page, "#sessLog");
    assert.ok(away > 80, "scrolled away: " + away);

    // The messages timeline and a Cyrus tab, opened.
    await page.evaluate(() => selectTab("msgs"));
    await page.waitForSelector("#msgList .bmsg");
    for (const g of await endGap(page, "#msgList", "viewer-end-messages")) assert.ok(g <= 40, "messages: " + g);
    await page.evaluate(() => openTab({ id: "yhttp://cy", kind: "cyrus", sid: "http://cy", title: "cy · cyrus" }));
    await page.waitForSelector("#sessLog .ctask");
    for (const g of await endGap(page, "#sessLog", "viewer-end-cyrus")) assert.ok(g <= 80, "cyrus: " + g);
    await close();
  } finally {
    await server.stop();
  }
});

test("a send while the server is unreachable: the text comes back, no queued bubble stays, the send-failed toast is not replaced", async () => {
  const server = await startOnboarded({ setup: (home) => fs.writeFileSync(transcriptPath(home, SID), line("assistant", "ready")) });
  try {
    const { page, close } = await openPage(server);
    await standInAgents(page, live);
    await openSessionTab(page, SID);
    // The server goes away: every request fails as one to a closed port does.
    const puts = [];
    await page.route("**/api/**", (r) => {
      if (r.request().method() === "PUT") puts.push(r.request().url());
      return r.abort("connectionrefused");
    });
    await page.fill("#replyText", "are you there?");
    await page.press("#replyText", "Enter");
    await page.waitForFunction(() => $("toast") && $("toast").textContent.startsWith("Send failed"));
    assert.equal(await page.inputValue("#replyText"), "are you there?");
    assert.equal(await page.locator("#sessLog .msg.pending").count(), 0, "no queued bubble for a message never sent");
    // The page state's save fails in the same outage, just after.
    await until("the page state's save was tried", () => puts.length > 0);
    await page.waitForTimeout(600);
    assert.equal(await page.textContent("#toast"), "Send failed: network error");
    assert.equal(await page.evaluate(() => $("toast").classList.contains("show")), true);
    await shot(page, "viewer-send-failed");
    await close();
  } finally {
    await server.stop();
  }
});

test("live links show a hover card; a short hover shows none; the card is cached", async () => {
  const server = await startOnboarded({
    setup: (home) => fs.writeFileSync(transcriptPath(home, SID), line("assistant", "Working on ENG-42 and [ENG-5](https://linear.example/x)")),
  });
  try {
    const previews = [];
    const { page, close } = await openPage(server, { clock: Date.now(), beforeGoto: (p) => routeLinks(p, previews) });
    await page.waitForFunction(() => LINKERS.length === 3);
    await openSessionTab(page, SID);
    // A markdown link keeps its own target and gets no second link inside.
    assert.equal(await page.locator("#sessLog a.xlink").count(), 1);
    assert.equal(await page.locator('#sessLog a[href="https://linear.example/x"] a').count(), 0);
    const link = page.locator("#sessLog a.xlink");
    assert.equal(await link.getAttribute("href"), "https://linear.example/issue/ENG-42");
    assert.equal(await link.getAttribute("rel"), "noopener");

    // From here the page's time moves only when the test says: a loaded
    // machine must not turn a short hover into a long one.
    await pauseClock(page);
    await link.hover();
    await page.clock.runFor(150);
    await page.mouse.move(0, 0);
    await page.clock.runFor(400);
    assert.equal(previews.length, 0, "a hover shorter than 250 ms asks for nothing");
    assert.equal(await page.locator("#linkCard:visible").count(), 0);

    await link.hover();
    await page.clock.runFor(300);
    await page.waitForSelector("#linkCard .lc-title");
    const card = await page.evaluate(() => ({
      title: $("linkCard").querySelector(".lc-title").textContent,
      badge: $("linkCard").querySelector(".lc-top .badge").getAttribute("style"),
      chip: $("linkCard").querySelector(".lc-chips .badge").getAttribute("style"),
      field: $("linkCard").querySelector("dd").textContent,
      imgs: $("linkCard").querySelectorAll("img").length,
      foot: $("linkCard").querySelector(".lc-foot").textContent,
    }));
    assert.deepEqual(card, { title: "Fix <the> thing", badge: null, chip: "--badge:#ff0000", field: "<Ann>", imgs: 0, foot: "updated 2m ago Open ↗" });
    await shot(page, "viewer-linkcard");
    await page.keyboard.press("Escape");
    await page.mouse.move(0, 0);
    await page.clock.runFor(400);
    await link.hover();
    await page.clock.runFor(300);
    await page.waitForSelector("#linkCard .lc-title");
    assert.equal(previews.length, 1, "the second hover uses the cached card");
    await close();
  } finally {
    await server.stop();
  }
});

test("the messages timeline merges the bus and WhatsApp, filters by channel and keeps counting", async () => {
  const server = await startOnboarded();
  try {
    const now = Date.now();
    const { page, close } = await openPage(server, {
      beforeGoto: async (p) => {
        await p.route("**/api/wa", (r) =>
          r.fulfill({
            contentType: "application/json",
            body: JSON.stringify({
              log: [
                { ts: now - 60000, direction: "in", kind: "text", text: "status? <b>", agent: null },
                { ts: now - 30000, direction: "out", kind: "reply", text: "all **good**", agent: "orchestrator", error: "<late>" },
              ],
            }),
          }),
        );
        await p.route("**/api/bus", (r) =>
          r.fulfill({
            contentType: "application/json",
            body: JSON.stringify([{ ts: now - 45000, kind: "done", from: "f1", from_name: "builder", to: [], text: "built" }]),
          }),
        );
      },
    });
    await page.waitForFunction(() => typeof selectTab === "function");
    await page.evaluate(() => selectTab("msgs"));
    await page.waitForSelector("#msgList .bmsg");
    const rows = await page.$$eval("#msgList .bmsg .bmeta b", (els) => els.map((e) => e.textContent));
    assert.deepEqual(rows, ["You → corvantis", "builder → everyone", "orchestrator → You"]);
    assert.equal(await page.locator("#msgList .err").textContent(), "<late>");
    await page.click('#msgChips [data-ch="bus"]');
    await page.waitForFunction(() => document.querySelectorAll("#msgList .bmsg").length === 1);
    assert.deepEqual(await page.$$eval("#msgList .bmsg .bmeta b", (els) => els.map((e) => e.textContent)), ["builder → everyone"]);
    assert.deepEqual(await page.$$eval("#msgChips .chip", (els) => els.map((e) => e.textContent)), ["All 3", "Agents 1", "WhatsApp 2"]);
    assert.equal(await page.evaluate(() => store.get("corv.msgsCh")), "bus");
    await close();
  } finally {
    await server.stop();
  }
});

test("a Cyrus tab shows its Linear tasks with their activity, oldest first, and no reply box", async () => {
  const server = await startOnboarded();
  try {
    const { page, close } = await openPage(server);
    const acts = [];
    await page.route("**/api/cyrus/*/activities", (r) => {
      acts.push(new URL(r.request().url()).pathname);
      return r.fulfill({
        contentType: "application/json",
        body: JSON.stringify([
          { kind: "thought", text: "second <i>", at: "2026-01-01T00:00:02Z" },
          { kind: "action", text: "Read src/<x>.ts", at: "2026-01-01T00:00:01Z" },
          { kind: "elicitation", text: "Which **branch**?", at: "2026-01-01T00:00:03Z" },
        ]),
      });
    });
    const task = (id, open, status) => ({ id, open, status, issue: { identifier: "ENG-" + id, title: "<b>task " + id + "</b>" }, updated: new Date().toISOString(), url: "https://linear.example/" + id });
    await standInAgents(page, [
      { id: "yhttp://cy", kind: "cyrus", sid: "http://cy", title: "cy · cyrus", status: "attention", tasks: [task("1", false, "complete"), task("2", true, "awaitingInput")] },
    ]);
    await page.evaluate(() => openTab({ id: "yhttp://cy", kind: "cyrus", sid: "http://cy", title: "cy · cyrus" }));
    await page.waitForSelector("#sessLog .ctask");
    const view = await page.evaluate(() => ({
      heads: [...document.querySelectorAll("#sessLog .ctask-head b")].map((b) => b.textContent),
      dots: [...document.querySelectorAll("#sessLog .ctask-head .dot")].map((d) => d.className),
      first: [...document.querySelector("#sessLog .ctask").children].slice(1).map((e) => e.className + ":" + e.textContent.trim()),
      reply: $("replyBar").hidden,
    }));
    assert.deepEqual(view.heads, ["<b>task 2</b>", "<b>task 1</b>"], "open tasks first");
    assert.deepEqual(view.dots, ["dot attention", "dot idle"]);
    assert.deepEqual(view.first, ["toolline:Read src/<x>.ts", "sysline left:second <i>", "msg assistant:questionWhich branch?"]);
    assert.equal(view.reply, true);
    // Reopening the tab draws it again, from the 15-second activity cache.
    await page.evaluate(() => { selectTab("radar"); selectTab("yhttp://cy"); });
    await page.waitForSelector("#sessLog .ctask");
    assert.equal(acts.length, 2);
    await close();
  } finally {
    await server.stop();
  }
});

test("held approvals of a cloud session: the whole input shown, each button acts on its own request", async () => {
  const server = await startOnboarded();
  try {
    const { page, close } = await openPage(server);
    const pending = [
      { request_id: "r1", created_at: new Date().toISOString(), request: { tool_name: "Bash", display_name: null, input: { command: "rm -rf <x> && echo " + "y".repeat(400) } } },
      { request_id: "r2", created_at: new Date().toISOString(), request: { tool_name: "Write", display_name: "Write file", input: { file_path: "/a" } } },
    ];
    const posts = [];
    await page.route("**/api/cloud/cs1/events", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify({ events: [], pending }) }));
    await page.route("**/api/cloud/cs1/permission", (r) => {
      const body = JSON.parse(r.request().postData());
      posts.push(body);
      if (body.request_id === "r2") return r.fulfill({ status: 404, contentType: "text/plain", body: "no such pending request; refresh the session" });
      return r.fulfill({ contentType: "application/json", body: "{}" });
    });
    await standInAgents(page, [{ id: "cs1", kind: "cloud", sid: "cs1", title: "cloud one", status: "attention", url: "https://claude.example/s/cs1" }]);
    await page.evaluate(() => openTab({ id: "cs1", kind: "cloud", sid: "cs1", title: "cloud one" }));
    await page.waitForSelector('#sessApprovals [data-card="r2"]');
    assert.equal(await page.textContent("#sessMain"), "Open in claude.example");
    assert.equal(await page.textContent('[data-card="r1"] .ap-input'), JSON.stringify(pending[0].request.input, null, 2));
    assert.match(await page.textContent('[data-card="r2"] .ap-head'), /NEEDS APPROVAL Write file/);
    await page.click('[data-card="r2"] button[data-allow="1"]');
    await page.waitForFunction(() => $("toast") && $("toast").textContent.startsWith("Couldn't answer"));
    assert.equal(await page.textContent("#toast"), "Couldn't answer: no such pending request; refresh the session");
    assert.equal(await page.isEnabled('[data-card="r2"] button[data-allow="1"]'), true, "the buttons come back");
    await page.click('[data-card="r1"] button[data-allow="0"]');
    await page.waitForFunction(() => !document.querySelector('[data-card="r1"]'));
    assert.deepEqual(posts, [{ request_id: "r2", allow: true }, { request_id: "r1", allow: false }]);
    assert.equal(await page.textContent("#toast"), "Denied");
    await close();
  } finally {
    await server.stop();
  }
});

// Waits until `measure` (run in the page) gives the same answer several times in a row, and gives it.
async function settled(page, measure, arg) {
  let last = "";
  let still = 0;
  let got;
  await until("the page is still", async () => {
    got = await page.evaluate(measure, arg);
    const now = JSON.stringify(got);
    still = now === last ? still + 1 : 0;
    last = now;
    return still >= 4;
  }, { timeout: 20000, interval: 100 });
  return got;
}

// Where the row of `sel` that holds `text` sits from the top of the log's view.
function rowTop([sel, text]) {
  const log = document.querySelector(sel);
  const row = [...log.children].find((c) => (c.querySelector(".md") || c).textContent.includes(text));
  return row ? Math.round(row.getBoundingClientRect().top - log.getBoundingClientRect().top) : null;
}

// The text of the row in the middle of the log's view: what the reader is reading.
function rowUnderReader(sel) {
  const log = document.querySelector(sel);
  const r = log.getBoundingClientRect();
  const mid = r.top + log.clientHeight / 2;
  const row = [...log.children].find((c) => { const b = c.getBoundingClientRect(); return b.top <= mid && b.bottom > mid; });
  return (row.querySelector(".md") || row).textContent.slice(0, 60);
}

test("a reader scrolled up keeps their place when new events arrive, in the session log and the messages timeline", async () => {
  const file = (home) => transcriptPath(home, SID);
  const server = await sixtyQuestions();
  try {
    const busLog = Array.from({ length: 60 }, (_, i) => ({ ts: Date.now() - (90 - i) * 1000, kind: "message", from: "f1", from_name: "builder", to: ["t1"], text: `bus ${i}: ` + longAnswer(i) }));
    const { page, close } = await openPage(server, {
      beforeGoto: async (p) => {
        await p.route("**/api/bus", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify(busLog) }));
        await p.route("**/api/wa", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify({ log: [] }) }));
      },
    });
    await standInAgents(page, live);
    await openSessionTab(page, SID);

    for (const [sel, bring, arrived, name] of [
      [
        "#sessLog",
        () => fs.appendFileSync(file(server.home), line("assistant", "A new line at the end.")),
        () => session.n === 121 && $("sessLog").lastElementChild.textContent.includes("A new line at the end."),
        "viewer-place-session",
      ],
      [
        "#msgList",
        () => busLog.push({ ts: Date.now(), kind: "message", from: "f1", from_name: "builder", to: ["t1"], text: "A new message at the end." }),
        () => $("msgList").lastElementChild.textContent.includes("A new message at the end."),
        "viewer-place-messages",
      ],
    ]) {
      if (sel === "#msgList") await page.click('#tabs .tab[data-id="msgs"]');
      await page.waitForSelector(sel + " > *");
      await endGap(page, sel);
      await page.hover(sel);
      await page.mouse.wheel(0, -600);
      await until("the wheel moved " + sel, () => page.evaluate((sel) => { const l = document.querySelector(sel); return l.scrollHeight - l.scrollTop - l.clientHeight > 400; }, sel));
      await settled(page, (sel) => document.querySelector(sel).scrollTop, sel);
      const text = await page.evaluate(rowUnderReader, sel);
      const before = await page.evaluate(rowTop, [sel, text]);
      bring();
      // The page's own poll brings it.
      await page.waitForFunction(arrived, null, { timeout: 20000 });
      const after = await settled(page, rowTop, [sel, text]);
      assert.ok(after !== null && Math.abs(after - before) <= 40, `${sel}: the row under the reader moved from ${before} to ${after} px`);
      await shot(page, name);
    }
    await close();
  } finally {
    await server.stop();
  }
});

for (const size of [
  { name: "desktop", viewport: { width: 1440, height: 900 } },
  { name: "phone", viewport: { width: 390, height: 844 }, touch: true },
]) {
  test(`"↳" on every question card shows its message in the log, and it stays there (${size.name})`, async () => {
    const QUESTIONS = 21;
    const server = await startOnboarded({
      setup: (home) => {
        const lines = [line("user", "fix the login form"), line("assistant", "Looking at it now.")];
        // Answers a few lines long: the rows between a card's message and the end start at the estimated height.
        for (let i = 0; i < QUESTIONS; i++)
          lines.push(
            line("user", `Why does step ${i + 1} of the retry grow exponentially?`),
            line("assistant", `Step ${i + 1} doubles its wait each time: ` + "the backoff grows exponentially until the cap. ".repeat(8)),
          );
        fs.writeFileSync(transcriptPath(home, SID), lines.join(""));
      },
    });
    try {
      const { page, close } = await openPage(server, { viewport: size.viewport, touch: size.touch });
      await standInAgents(page, live);
      await openSessionTab(page, SID);
      await page.waitForFunction((n) => document.querySelectorAll("#qPanel .q-jump").length === n, QUESTIONS);
      // Where the flashed message lies against the log's visible box, once nothing moves.
      const place = (uuid) => {
        const log = $("sessLog");
        const box = log.getBoundingClientRect();
        const top = box.top + log.clientTop;
        const el = log.querySelector(`[data-uuid="${uuid}"]`);
        const r = el.getBoundingClientRect();
        return { inside: r.top >= top - 1 && r.bottom <= top + log.clientHeight + 1, top: Math.round(r.top - top), scroll: log.scrollTop, flash: el.classList.contains("flash") };
      };
      const cards = await page.$$eval("#qPanel .q-jump", (bs) => bs.map((b) => b.dataset.jump));
      // Cards further down first, from the log held at its end, then every other one.
      const order = [2, 5, 11, ...cards.keys()].filter((i, k, all) => all.indexOf(i) === k);
      for (const i of order) {
        const uuid = cards[i];
        const button = page.locator(`#qPanel .q-jump[data-jump="${uuid}"]`);
        await (size.touch ? button.tap() : button.click());
        const first = await settled(page, place, uuid);
        assert.ok(first.inside, `card ${i + 1}: the message is out of the log's view: ${JSON.stringify(first)}`);
        await page.waitForTimeout(1000);
        const later = await page.evaluate(place, uuid);
        assert.ok(later.inside, `card ${i + 1}: the message left the log's view: ${JSON.stringify(later)}`);
        if (i === 2) await shot(page, `viewer-jump-${size.name}`);
      }
      // A scroll by the reader ends the hold: the wheel moves the log away from the last message, and it stays there.
      if (!size.touch) {
        const last = cards[order[order.length - 1]];
        const held = await page.evaluate(place, last);
        await page.hover("#sessLog");
        await page.mouse.wheel(0, held.scroll > 600 ? -600 : 600);
        const moved = await settled(page, place, last);
        assert.ok(Math.abs(moved.top - held.top) >= 300, `the wheel scrolled the log: ${JSON.stringify([held, moved])}`);
      }
      await close();
    } finally {
      await server.stop();
    }
  });
}
