// The page shell: skeleton, first app, workspaces, skins and their stored names; screenshots of
// every skin as artifacts (the page-state store: store.test.mjs).
import { test } from "node:test";
import assert from "node:assert/strict";
import { shot, until } from "./harness.mjs";
import { onboarded, withServer, withPage, serverValue } from "./shell.mjs";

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

test("a skin chosen while the server is away gets its header mark once the server is back", async () => {
  await withServer({ setup: onboarded }, async (server) => {
    await withPage(server, {}, async (page) => {
      await page.waitForFunction(() => snap !== null);
      const mark = () => page.evaluate(() => {
        const img = document.getElementById("skinMark");
        return { src: img.getAttribute("src"), loaded: img.complete && img.naturalWidth > 0 };
      });
      assert.deepEqual(await mark(), { src: "/logo/quenmarle.png", loaded: true });
      // The server goes away: every request to it fails.
      const all = () => true;
      const away = (route) => route.abort("connectionrefused");
      await page.route(all, away);
      await page.evaluate(() => refreshSnapshot());
      await page.waitForSelector("#live:not([hidden])");
      await page.evaluate(() => setSkin("dark"));
      await page.waitForFunction(() => document.getElementById("skinMark").complete);
      assert.deepEqual(await mark(), { src: "/logo/dark.png", loaded: false });
      // Back: the next snapshot brings the mark with it.
      await page.unroute(all, away);
      await page.evaluate(() => refreshSnapshot());
      await page.waitForSelector("#live", { state: "hidden" });
      await page.waitForFunction(() => document.getElementById("skinMark").naturalWidth > 0);
      assert.deepEqual(await mark(), { src: "/logo/dark.png", loaded: true });
    });
  });
});

test("a photo skin chosen while the server is away gets its photo, in the page and in the radar's picture, once the server is back, and is asked for once per return", async () => {
  await withServer({ setup: onboarded }, async (server) => {
    await withPage(server, {}, async (page) => {
      await page.waitForFunction(() => snap !== null);
      await page.evaluate(() => (showApp("claude"), selectTab("radar")));
      const asked = [];
      page.on("request", (r) => r.url().includes("/photo/") && asked.push(new URL(r.url()).pathname));
      const state = (url) => page.evaluate((url) => SKIN_PHOTOS.get(url), url);
      const all = () => true;
      const away = (route) => route.abort("connectionrefused");
      // Gone and back as the page's own snapshot poll finds it.
      const back = async () => {
        await page.unroute(all, away);
        await page.waitForSelector("#live", { state: "hidden", timeout: 15000 });
      };
      // A skin chosen as the operator does: in Settings, then back to the radar.
      const choose = async (skin) => {
        await page.click('.rbtn[data-app="settings"]');
        await page.click('#setMenu [data-sec="appearance"]');
        await page.check(`#skinPicker input[name=skin][value="${skin}"]`);
        await page.click('.rbtn[data-app="claude"]');
      };
      // Gone for a while: the skin's photo and the radar's copy of it both fail.
      await page.route(all, away);
      await page.waitForSelector("#live:not([hidden])", { timeout: 15000 });
      await choose("nature");
      await page.waitForFunction(() => SKIN_PHOTOS.get("/photo/nature.jpg") === "failed" && radarUnder.parts && radarUnder.parts.missing, null, { timeout: 15000 });
      // What the page's layers fetched and got.
      const got = () => page.evaluate(() => performance.getEntriesByType("resource").filter((e) => e.name.endsWith("/photo/nature.jpg") && e.initiatorType === "css" && e.responseStatus === 200).length);
      assert.equal(await got(), 0);
      await back();
      await page.waitForFunction(() => SKIN_PHOTOS.get("/photo/nature.jpg") === "again", null, { timeout: 15000 });
      // The page shows it (its background image arrived) and the radar's picture is made again with it.
      await page.waitForFunction(() => {
        const p = radarUnder.parts;
        return getComputedStyle(document.body, "::before").backgroundImage.includes("nature.jpg") && p && !p.missing && !radarUnder.busy;
      }, null, { timeout: 15000 });
      await page.waitForFunction(() => performance.getEntriesByType("resource").some((e) => e.name.endsWith("/photo/nature.jpg") && e.initiatorType === "css" && e.responseStatus === 200));
      // Another skin and back: still shown through the root's copy, and not asked for again and again.
      await choose("dark");
      await choose("nature");
      assert.match(await page.evaluate(() => document.documentElement.style.getPropertyValue("--photo")), /nature\.jpg/);
      // A photo the server answers without is not asked for at each answer; one that failed while it was away is
      // asked for once per return.
      await page.route("**/photo/halloween.jpg", (route) => route.fulfill({ status: 404, body: "" }));
      await choose("halloween");
      await page.waitForFunction(() => SKIN_PHOTOS.get("/photo/halloween.jpg") === "failed");
      asked.length = 0;
      for (let i = 0; i < 3; i++) await page.evaluate(() => refreshSnapshot({ fresh: true }));
      await page.waitForFunction(() => SKIN_PHOTOS.get("/photo/halloween.jpg") === "gone");
      assert.deepEqual(asked, ["/photo/halloween.jpg"]);
    });
  });
});
