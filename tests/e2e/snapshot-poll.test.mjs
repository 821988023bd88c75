// The snapshot poll: one request at a time, fresh callers coalesced, LINK LOST, a request that
// never answers given up, and no DOM churn when a poll brings nothing new.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pauseClock, shot } from "./harness.mjs";
import { withRoutedPage, fresh } from "./snapshot-stand-in.mjs";

test("LINK LOST while the snapshot fails; one request at a time; fresh callers share one follow-up", async () => {
  await withRoutedPage(async (page, serve) => {
    serve.reply = { status: 500, body: "state.json is corrupt" };
    assert.equal(await fresh(page), false);
    assert.equal(await page.locator("#live").isVisible(), true);
    assert.equal(await page.locator("#live").innerText(), "LINK LOST");
    serve.reply = { local: [{ id: "s1", title: "one", cwd: "/srv/one", status: "idle" }], cloud: [], cyrus: [], usage: { limits: [] } };
    assert.equal(await fresh(page), true);
    assert.equal(await page.locator("#live").isHidden(), true);
    assert.equal(await page.locator('#feed .frow[data-id="ls1"]').count(), 1);

    // A failure keeps the last data on screen.
    serve.reply = { status: 502, body: "bad gateway" };
    await fresh(page);
    assert.equal(await page.locator("#live").isVisible(), true);
    assert.equal(await page.locator('#feed .frow[data-id="ls1"]').count(), 1);

    // While one request is held: plain polls join it, fresh callers wait for exactly one more.
    serve.reply = { local: [{ id: "s2", title: "two", cwd: "/srv/two", status: "idle" }], cloud: [], cyrus: [], usage: { limits: [] } };
    serve.delay = 300;
    const before = serve.count;
    const result = await page.evaluate(async () => {
      const first = refreshSnapshot();
      const plain = [refreshSnapshot(), refreshSnapshot()];
      const waiters = [refreshSnapshot({ fresh: true }), refreshSnapshot({ fresh: true }), refreshSnapshot({ fresh: true })];
      const same = plain.every((p) => p === first);
      const results = await Promise.all([first, ...waiters]);
      return { same, results };
    });
    assert.equal(result.same, true);
    assert.deepEqual(result.results, [true, true, true, true]);
    assert.equal(serve.count - before, 2, "the held request and one follow-up");
    assert.equal(await page.locator("#live").isHidden(), true);
    assert.equal(await page.locator('#feed .frow[data-id="ls2"]').count(), 1);
  });
});

test("a snapshot request that never answers is given up, so the poll goes on", async () => {
  await withRoutedPage(async (page, serve) => {
    const before = serve.count;
    // The page's time moves only when the test says, however slow the machine;
    // it jumps to the limit rather than playing every frame and tick on the way.
    await pauseClock(page);
    // A poll of the page's own timer may be under way: it is answered first,
    // so that the request measured is the one started here.
    await page.waitForFunction(() => !snapPoll.busy(), null, { polling: 50 });
    serve.hang = true;
    await page.evaluate(() => {
      window.__held = refreshSnapshot();
    });
    await page.clock.fastForward(19000);
    assert.equal(await page.evaluate(() => snapPoll.busy()), true, "still waiting before the limit");
    await page.clock.fastForward(2000);
    assert.equal(await page.evaluate(() => window.__held), false);
    assert.equal(await page.locator("#live").isVisible(), true);
    await page.clock.resume();
    serve.hang = false;
    serve.reply = { local: [{ id: "back", title: "back", cwd: "/srv/b", status: "idle" }], cloud: [], cyrus: [], usage: { limits: [] } };
    assert.equal(await fresh(page), true);
    assert.equal(await page.locator("#live").isHidden(), true);
    assert.ok(serve.count - before >= 2);
  }, { clock: Date.now() });
});


test("an unchanged poll adds or removes no DOM nodes; a changed row is rebuilt alone", async () => {
  await withRoutedPage(async (page, serve) => {
    const now = Date.now();
    const local = [];
    for (let i = 0; i < 30; i++)
      local.push({ id: "s" + i, title: "session " + i, cwd: "/home/u/proj" + (i % 4), status: i % 3 ? "idle" : "busy", updated: now - i * 60e3,
        mem_mb: 300 + i, cpu: i, pid: 1000 + i, human: i % 5 ? null : "Ada", git: { branch: "main", dirty: i % 2, ahead: 0, behind: 0, repo: "r" } });
    serve.reply = {
      local, cyrus: [{ name: "alpha", url: "http://alpha", status: "idle", tasks: [] }],
      cloud: [{ id: "c1", title: "cloud one", status: "running", updated: new Date(now).toISOString(), branches: { "a/b": "x" } }],
      usage: { limits: [{ kind: "session", percent: 40 }, { kind: "weekly_all", percent: 20 }], forecast: { bars: [1, 2], eta_ms: null } },
      sys: { cpu: 12, mem_mb: 4000, total_mb: 16000, cores: 8 },
    };
    await fresh(page);
    // The calendar card is first filled by its own request at boot: a first build, not churn.
    await page.waitForFunction(() => $("calCard") && $("calCard").childNodes.length > 0);
    await page.evaluate(() => {
      window.__churn = { added: 0, removed: 0 };
      window.__what = [];
      const name = (n) => n.nodeType === 3 ? "#text " + n.nodeValue.slice(0, 20) : n.nodeName + "#" + n.id + "." + n.className;
      window.__mo = new MutationObserver((list) => {
        for (const m of list) {
          window.__churn.added += m.addedNodes.length;
          window.__churn.removed += m.removedNodes.length;
          for (const n of [...m.addedNodes, ...m.removedNodes]) window.__what.push(name(m.target) + " <- " + name(n));
        }
      });
      // The whole page, badges and counters included.
      window.__mo.observe($("appRoot"), { childList: true, subtree: true });
    });
    // Other parts of the page fill in from their own requests at boot (the
    // agents' presets, say), later on a loaded machine: counting starts once
    // the page has been still for a while.
    for (let last = -1, still = 0, tries = 0; still < 4 && tries < 50; tries++) {
      await new Promise((r) => setTimeout(r, 300));
      const seen = await page.evaluate(() => window.__churn.added + window.__churn.removed);
      still = seen === last ? still + 1 : 0;
      last = seen;
    }
    await page.evaluate(() => {
      window.__churn = { added: 0, removed: 0 };
      window.__what = [];
    });
    await fresh(page);
    await fresh(page);
    assert.deepEqual(await page.evaluate(() => window.__churn), { added: 0, removed: 0 }, await page.evaluate(() => window.__what.join("\n")));

    // One session changes: only its row is rebuilt; the others keep their elements.
    serve.reply = { ...serve.reply, local: local.map((s) => (s.id === "s7" ? { ...s, status: "busy" } : s)) };
    await page.evaluate(() => (window.__rows = new Set(document.querySelectorAll("#feed .frow"))));
    await fresh(page);
    const rebuilt = await page.evaluate(() => [...document.querySelectorAll("#feed .frow")].filter((el) => !window.__rows.has(el)).map((el) => el.dataset.id));
    assert.deepEqual(rebuilt, ["ls7"]);
    await shot(page, "command-center");
  });
});

