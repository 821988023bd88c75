// The page-state store: batching, retries, a failing read at boot, leaving the page, and the keys
// an older page kept locally.
import { test } from "node:test";
import assert from "node:assert/strict";
import { until } from "./harness.mjs";
import { onboarded, withServer, withPage, watchPuts, serverValue } from "./shell.mjs";

test("three changes within 300 ms go out in one PUT and survive a reload", async () => {
  await withServer({ setup: onboarded }, async (server) => {
    await withPage(server, {}, async (page) => {
      await page.waitForTimeout(400); // let the start-up's own change (corv.app) go out first
      const puts = watchPuts(page);
      await page.evaluate(() => {
        store.set("corv.kview", "board");
        store.set("corv.msgsCh", "bus");
        store.set("corv.kview", "list");
        setSkin("dark");
      });
      // Start-up's own keys (tabs, the selected tab) may still be on their way
      // on a slow machine, alone or in the same batch: only this test's keys count.
      const mine = () => puts.filter((p) => ["corv.kview", "corv.msgsCh", "corv.skin"].some((k) => k in p.values));
      await until("the PUT", () => mine().length > 0);
      await page.waitForTimeout(400);
      assert.equal(mine().length, 1);
      const pick = (v) => ({ "corv.kview": v["corv.kview"], "corv.msgsCh": v["corv.msgsCh"], "corv.skin": v["corv.skin"] });
      assert.deepEqual(pick(mine()[0].values), { "corv.kview": "list", "corv.msgsCh": "bus", "corv.skin": "dark" });
      assert.equal(mine()[0].ws, (await server.json("/api/ui")).ws);
      assert.equal(await page.evaluate(() => localStorage.getItem("corv.skin")), '"dark"');
      await page.reload();
      await page.waitForFunction(() => typeof TIMERS === "object");
      assert.equal(await page.evaluate(() => store.get("corv.kview")), "list");
      assert.equal(await page.evaluate(() => document.documentElement.dataset.skin), "dark");
    });
  });
});

test("a failed PUT is merged back under newer values and sent again", async () => {
  await withServer({ setup: onboarded }, async (server) => {
    await withPage(server, {}, async (page) => {
      let refuse = 2;
      // The first refusal is held until a newer value was set, so the newer
      // value is certainly there when the failed batch comes back.
      let release;
      const held = new Promise((r) => (release = r));
      // Only the PUTs that carry this test's keys: start-up may flush keys of its own first.
      const puts = [];
      await page.route("**/api/ui", async (route) => {
        if (route.request().method() !== "PUT") return route.continue();
        const values = JSON.parse(route.request().postData()).values;
        if (!("corv.entity" in values) && !("corv.kview" in values)) return route.continue();
        puts.push(values);
        if (puts.length === 1) await held;
        if (refuse-- > 0) return route.fulfill({ status: 500, contentType: "text/plain", body: "disk full" });
        return route.continue();
      });
      await page.evaluate(() => {
        store.set("corv.entity", "Mission");
        store.set("corv.kview", "board");
      });
      await until("first PUT", () => puts.length === 1);
      await page.evaluate(() => store.set("corv.kview", "list"));
      release();
      await until("toast", () => page.evaluate(() => document.getElementById("toast")?.textContent || ""));
      assert.match(await page.locator("#toast").textContent(), /Couldn't save the page state: disk full/);
      // Retries wait a growing delay (1 s, then 2 s).
      await until("third PUT", () => puts.length === 3, 30000);
      const pick = (v) => ({ kview: v["corv.kview"], entity: v["corv.entity"] });
      assert.deepEqual(pick(puts[0]), { kview: "board", entity: "Mission" });
      assert.deepEqual(pick(puts[1]), { kview: "list", entity: "Mission" });
      assert.deepEqual(pick(puts[2]), pick(puts[1]));
      await until("saved", async () => (await serverValue(server, "corv.entity")) === "Mission");
      assert.equal(await serverValue(server, "corv.kview"), "list");
    });
  });
});

test("a failing page-state read at boot is retried and shown; changes made meanwhile are kept", async () => {
  await withServer({ setup: onboarded }, async (server) => {
    // The read fails until the test has seen the failure shown, so a fast
    // retry cannot replace the toast before it is read.
    let failing = true;
    await withPage(server, {
      beforeGoto: (p) =>
        p.route("**/api/ui", (route) => {
          if (route.request().method() === "GET" && failing) return route.fulfill({ status: 500, contentType: "text/plain", body: "state.json is corrupt, not overwriting: x" });
          return route.continue();
        }),
    }, async (page) => {
      assert.equal(await page.evaluate(() => store.ws), null);
      await page.evaluate(() => store.set("corv.msgsCh", "wa"));
      await until("toast", () => page.evaluate(() => document.getElementById("toast")?.textContent || ""));
      assert.match(await page.locator("#toast").textContent(), /Couldn't load the page state: state\.json is corrupt/);
      failing = false;
      await until("the kept change saved", async () => (await serverValue(server, "corv.msgsCh")) === "wa", 15000);
      assert.equal(await page.evaluate(() => store.ws), (await server.json("/api/ui")).ws);
    });
  });
});

test("leaving the page keeps changes: a small one leaves with the page, a large one with the next load", async () => {
  await withServer({ setup: onboarded }, async (server) => {
    await withPage(server, {}, async (page) => {
      await page.waitForTimeout(400);
      const big = "x".repeat(100 * 1024); // beyond what a keep-alive request may carry
      await page.evaluate((big) => {
        store.set("corv.entity", "Value");
        store.set("corv.big", big);
      }, big);
      // Gone at once, before the 300 ms flush.
      await page.goto("about:blank");
      await until("the small value", async () => (await serverValue(server, "corv.entity")) === "Value");
      assert.equal(await serverValue(server, "corv.big"), undefined);
      await page.goto(server.base + "/");
      await page.waitForFunction(() => typeof TIMERS === "object");
      await until("the large value", async () => (await serverValue(server, "corv.big")) === big);
      assert.equal(await serverValue(server, "corv.entity"), "Value");
      // The local copy goes once the page has read the server's answer, a moment after the server wrote it.
      await until("the local copy cleared", async () => (await page.evaluate(() => localStorage.getItem("pending:corv-ui"))) === null);
    });
  });
});

test("a first visit uploads the corv.* keys an older page kept locally", async () => {
  await withServer({ setup: onboarded }, async (server) => {
    await withPage(server, {
      beforeGoto: (p) =>
        p.addInitScript(() => {
          if (sessionStorage.getItem("seeded")) return;
          sessionStorage.setItem("seeded", "1");
          localStorage.setItem("corv.skin", '"synthwave"');
          localStorage.setItem("corv.sound", "false");
          localStorage.setItem("corv.bad", "{not json");
          localStorage.setItem("other", '"x"');
        }),
    }, async (page) => {
      await until("upload", async () => (await serverValue(server, "corv.sound")) === false);
      const data = (await server.json("/api/ui")).data;
      assert.equal(data["corv.skin"], "synthwave");
      assert.equal("corv.bad" in data, false);
      assert.equal("other" in data, false);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.skin), "synthwave");
    });
  });
});
