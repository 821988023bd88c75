// The page shell: skeleton, first app, the page-state store (batching, retries, leaving the page),
// skins and their stored names; screenshots of every skin as artifacts.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startServer, openPage, shot, until } from "./harness.mjs";

// A HOME whose onboarding is done, so the page opens the app it is asked for.
const onboarded = (home) => {
  fs.mkdirSync(path.join(home, ".corvantis"), { recursive: true });
  fs.writeFileSync(path.join(home, ".corvantis", "onboarded"), "");
};

async function withServer(opts, fn) {
  const server = await startServer(opts);
  try {
    await fn(server);
  } finally {
    await server.stop();
  }
}

// Opens the page, runs fn and always closes its context; page errors fail the test.
async function withPage(server, opts, fn) {
  const p = await openPage(server, opts);
  try {
    await fn(p.page, p);
  } catch (e) {
    await p.context.close().catch(() => {});
    throw e;
  }
  await p.close();
}

// The page's PUTs of page state, as parsed bodies.
function watchPuts(page) {
  const puts = [];
  page.on("request", (r) => {
    if (r.method() === "PUT" && new URL(r.url()).pathname === "/api/ui") puts.push(JSON.parse(r.postData()));
  });
  return puts;
}

async function serverValue(server, key) {
  const ui = await server.json("/api/ui");
  return ui.data[key];
}

for (const hang of [false, true]) {
  test(`a fresh HOME boots the whole skeleton (other hosts ${hang ? "hanging" : "failing"})`, async () => {
    await withServer({}, async (server) => {
      await withPage(server, { hang }, async (page) => {
        assert.equal(await page.title(), "Corvantis");
        const root = await page.evaluate(() => ({
          skin: document.documentElement.dataset.skin,
          favicon: document.getElementById("favicon").getAttribute("href"),
          mark: document.getElementById("skinMark").getAttribute("src"),
        }));
        assert.deepEqual(root, { skin: "quenmarle", favicon: "/logo/quenmarle.png", mark: "/logo/quenmarle.png" });
        for (const id of ["skinMark", "logo", "restartBtn", "powerBtn", "ws", "search", "sresults", "live", "newBtn", "allBtn", "gauges", "bellBtn", "bellBadge", "rapps", "drawer"])
          assert.ok(await page.$("#" + id), "#" + id);
        assert.equal(await page.locator("#logo").getAttribute("data-text"), "CORVANTIS");
        assert.equal(await page.locator("#search").getAttribute("placeholder"), "Search sessions…  Ctrl+K");
        const apps = await page.$$eval(".subapp", (els) => els.map((e) => e.dataset.app).sort());
        assert.deepEqual(apps, ["agents", "claude", "context", "docs", "flows", "kanban", "mcp", "onto", "settings", "wa"]);
        const ribbon = await page.$$eval("#rapps .rbtn", (els) => els.map((e) => e.getAttribute("aria-label")));
        assert.deepEqual(ribbon, [
          "Claude", "Todo board", "WhatsApp", "Agents: premade personas and the workspace team",
          "Context: skills, memory, connectors", "Flows: chain agents into a workflow an orchestrator runs", "Ontology",
        ]);
        assert.equal(await page.locator("#app-docs h1").textContent(), "Every agent you run, in one place.");
      assert.equal(await page.locator("#app-mcp h1").textContent(), "The Corvantis MCP server.");
      // A fresh HOME has not finished onboarding: the settings open on their set-up section.
        assert.equal(await page.evaluate(() => curApp), "settings");
        assert.equal(await page.evaluate(() => store.get("corv.section")), "setup");
        await page.waitForSelector("#wsSel");
        // The fonts are the only outside request and nothing waited for them.
        assert.equal(await page.locator("#live").isHidden(), true);
      });
    });
  });
}

test("the first app: the hash, then the stored app, else claude; setup wins while onboarding is not done", async () => {
  await withServer({ setup: onboarded }, async (server) => {
    const cases = [
      { path: "/#kanban", want: "kanban" },
      { path: "/#nothing", want: "claude" },
      { path: "/#docs", want: "docs" },
    ];
    for (const c of cases) {
      await withPage(server, { path: c.path }, async (page) => {
        assert.equal(await page.evaluate(() => curApp), c.want, c.path);
        assert.equal(await page.locator(`.subapp[data-app="${c.want}"]`).isVisible(), true);
        assert.equal(await page.evaluate(() => location.hash), "#" + c.want);
      });
    }
    // Without a hash the stored app opens.
    await withPage(server, { path: "/#agents" }, async (page) => {
      await page.evaluate(() => store.flush());
      await until("corv.app", async () => (await serverValue(server, "corv.app")) === "agents");
      await page.goto(server.base + "/");
      await page.waitForFunction(() => typeof TIMERS === "object");
      assert.equal(await page.evaluate(() => curApp), "agents");
    });
  });
  await withServer({}, async (server) => {
    await withPage(server, { path: "/#kanban" }, async (page) => {
      assert.equal(await page.evaluate(() => curApp), "settings");
    });
  });
});

test("workspaces: a new one is saved, made active and opens its settings; another one reloads the page", async () => {
  await withServer({ setup: onboarded }, async (server) => {
    await withPage(server, { path: "/#claude" }, async (page) => {
      await page.waitForSelector("#wsSel");
      const first = (await server.json("/api/state")).active;
      await Promise.all([page.waitForEvent("load"), page.selectOption("#wsSel", "")]);
      await page.waitForFunction(() => typeof TIMERS === "object" && state);
      const st = await server.json("/api/state");
      assert.equal(st.workspaces.length, 2);
      assert.notEqual(st.active, first);
      assert.equal(st.workspaces[1].name, "New workspace");
      assert.equal(await page.evaluate(() => location.hash), "#settings");
      assert.deepEqual(await page.evaluate(() => [curApp, store.ws]), ["settings", st.active]);
      // The hue of the active workspace drives the accent.
      assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--h")), String(st.workspaces[1].hue));
      await page.waitForSelector("#wsSel");
      await Promise.all([page.waitForEvent("load"), page.selectOption("#wsSel", first)]);
      await page.waitForFunction(() => typeof TIMERS === "object");
      assert.equal((await server.json("/api/state")).active, first);
      assert.equal(await page.evaluate(() => store.ws), first);
    });
  });
});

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

test("stored skin names never make a path; an unknown one shows the base look", async () => {
  await withServer({ setup: onboarded }, async (server) => {
    const cases = [
      { stored: '"../../etc/passwd"', skin: "quenmarle", logo: "/logo/quenmarle.png" },
      { stored: '"<b>x"', skin: "quenmarle", logo: "/logo/quenmarle.png" },
      { stored: '"retro"', skin: "retro", logo: "/logo/neon.png" },
      { stored: "42", skin: "quenmarle", logo: "/logo/quenmarle.png" },
      { stored: '"clean"', skin: "clean", logo: "/logo/clean.png" },
    ];
    const ws = (await server.json("/api/ui")).ws;
    const put = (values) =>
      server.json("/api/ui", { method: "PUT", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ ws, values }) });
    for (const c of cases) {
      // The same name in local storage (read before paint) and in the page state (read by the store).
      await put({ "corv.skin": JSON.parse(c.stored) });
      await withPage(server, {
        beforeGoto: (p) => p.addInitScript((v) => localStorage.setItem("corv.skin", v), c.stored),
      }, async (page) => {
        const got = await page.evaluate(() => ({
          skin: document.documentElement.dataset.skin,
          logo: document.getElementById("favicon").getAttribute("href"),
          mark: document.getElementById("skinMark").getAttribute("src"),
        }));
        assert.deepEqual(got, { skin: c.skin, logo: c.logo, mark: c.logo }, c.stored);
      });
    }
    // A page-state value that names no skin, with nothing in local storage, keeps the path safe as well.
    await put({ "corv.skin": "retro" });
    await withPage(server, {}, async (page) => {
      await page.waitForFunction(() => document.documentElement.dataset.skin === "retro");
      assert.equal(await page.locator("#favicon").getAttribute("href"), "/logo/neon.png");
      assert.equal(await page.evaluate(() => viewName()), "◎ Radar");
      // The picker refuses what is not in the list.
      await page.evaluate(() => setSkin("nope"));
      assert.equal(await page.evaluate(() => document.documentElement.dataset.skin), "retro");
      // Applied from anywhere, a name that is not plain falls back to the default skin.
      await page.evaluate(() => applySkin("../x"));
      assert.equal(await page.evaluate(() => document.documentElement.dataset.skin), "quenmarle");
    });
  });
});

test("every skin, with the accent from the workspace hue; screenshots as artifacts", async () => {
  await withServer({ setup: onboarded }, async (server) => {
    await withPage(server, { path: "/#claude" }, async (page) => {
      await page.waitForSelector("#wsSel");
      const ids = await page.evaluate(() => SKINS.map((s) => s.id));
      assert.deepEqual(ids, ["quenmarle", "synthwave", "neon", "dark", "clean", "nature", "halloween"]);
      for (const id of ids) {
        await page.evaluate((id) => setSkin(id), id);
        const got = await page.evaluate(() => ({
          skin: document.documentElement.dataset.skin,
          fav: document.getElementById("favicon").getAttribute("href"),
          view: viewName(),
          bg: getComputedStyle(document.documentElement).getPropertyValue("--bg").trim(),
        }));
        assert.equal(got.skin, id);
        assert.equal(got.fav, `/logo/${id}.png`);
        assert.equal(got.view, id === "clean" ? "▦ Board" : "◎ Radar");
        assert.ok(got.bg, "skin tokens apply");
        await shot(page, "skin-" + id);
        for (const app of ["docs", "settings"]) {
          await page.evaluate((a) => showApp(a), app);
          await shot(page, `skin-${id}-${app}`);
        }
        await page.evaluate(() => showApp("claude"));
      }
      // Hue 0 gives a red accent in every skin (the accent is an hsl() of the hue).
      await page.evaluate(() => document.documentElement.style.setProperty("--h", "0"));
      for (const id of ids) {
        await page.evaluate((id) => setSkin(id), id);
        const rgb = await page.evaluate(() => {
          const probe = document.createElement("i");
          probe.style.color = "var(--accent)";
          document.body.appendChild(probe);
          const c = getComputedStyle(probe).color;
          probe.remove();
          return c.match(/\d+(\.\d+)?/g).map(Number);
        });
        assert.ok(rgb[0] > rgb[1] && rgb[0] > rgb[2], `${id}: ${rgb}`);
      }
    });
  });
});
