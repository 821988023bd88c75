// Every button of the session view and of the sub-apps, pressed once by a real click: each shows its first effect,
// and a request it sends leaves once (a control with two handlers acts twice, or undoes itself; one with none does
// nothing).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { openPage, shot, until } from "./harness.mjs";
import { startOnboarded, standInAgents } from "./onboarded.mjs";

const SID = "aaaaaaaa-0000-4000-8000-000000000001";
const AGENT = { id: "l" + SID, kind: "local", sid: SID, title: "fix the login form", status: "idle", cwd: "/tmp/proj" };

let seq = 0;
const line = (type, content) =>
  JSON.stringify({ type, uuid: `u-${++seq}`, timestamp: "2026-01-01T00:00:00Z", sessionId: SID, message: { role: type, content } }) + "\n";

function seed(home) {
  fs.writeFileSync(path.join(home, ".claude.json"), JSON.stringify({ projects: { "/tmp/proj": {} } }));
  const project = path.join(home, ".claude", "projects", "-tmp-proj");
  fs.mkdirSync(path.join(project, "memory"), { recursive: true });
  fs.writeFileSync(path.join(project, "memory", "MEMORY.md"), "- [Deploy notes](deploy.md) — how we ship\n");
  fs.writeFileSync(path.join(project, "memory", "deploy.md"), "---\nname: Deploy notes\ndescription: how we ship\ntype: project\n---\nTag, then push.\n");
  fs.writeFileSync(
    path.join(project, SID + ".jsonl"),
    line("user", "Why does the login form fail?") +
      line("assistant", [{ type: "text", text: "Reading it." }, { type: "tool_use", id: "t1", name: "Bash", input: { command: "ls" } }]) +
      line("user", [{ type: "tool_result", tool_use_id: "t1", content: "login.js\nform.css" }]) +
      line("assistant", "The form posts to the old address.") +
      line("user", "Can you fix it?") +
      line("assistant", "Fixed: it posts to the new one."),
  );
}

const json = (body) => (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(body) });

test("each button of the session view and the sub-apps answers one click with its first effect", async () => {
  const server = await startOnboarded({ setup: seed });
  try {
    // Requests by "METHOD path", counted as they leave the page.
    const sent = new Map();
    const count = (what) => sent.get(what) || 0;
    const { page, close } = await openPage(server, {
      beforeGoto: async (p) => {
        p.on("request", (r) => {
          const what = r.method() + " " + new URL(r.url()).pathname + new URL(r.url()).search;
          sent.set(what, (sent.get(what) || 0) + 1);
        });
        await Promise.all([
          p.route(`**/api/local/${SID}/focus`, json({ ok: true })),
          p.route(`**/api/local/${SID}/vscode`, json({ ok: true })),
          p.route(`**/api/local/${SID}/send`, json({})),
          p.route("**/api/connectors*", json({ servers: [{ name: "alpha", source: "local", target: "npx alpha", state: "connected" }], checked: Date.now() })),
          p.route("**/api/calendar", json({ configured: false, meetings: [], errors: [] })),
          p.route("**/api/docker", json({ available: false, containers: [] })),
          p.route("**/api/ideas", (r) => (r.request().method() === "POST" ? json({ ok: true })(r) : json({ markdown: "# Ideas\n" })(r))),
          p.route("**/api/restart", json({ ok: true })),
          p.route("**/api/dev/version", json({ dev: false, version: "v1" })),
          p.route("**/api/state", (r) => (r.request().method() === "PUT" ? r.fulfill({ status: 503, contentType: "text/plain", body: "stood in: not saved" }) : r.continue())),
        ]);
      },
    });
    await standInAgents(page, [AGENT]);
    await page.evaluate((a) => openTab(a), AGENT);
    await page.waitForFunction(() => session && session.drawn);
    await page.waitForSelector("#qPanel .q-card");
    const toastIs = (text) => page.waitForFunction((t) => document.getElementById("toast")?.textContent === t, text);
    const shown = (sel) => page.waitForSelector(sel, { state: "visible" });
    const gone = (sel) => page.waitForSelector(sel, { state: "hidden" });
    const ribbon = (app) => page.click(`.ribbon [data-app="${app}"]`);

    // name, what to press (a selector, or a function doing the press), its first effect, and the requests it sends once.
    const rows = [
      ["Memory opens its panel", "#memBtn", () => page.locator("#memPanel .mem-item", { hasText: "Deploy notes" }).waitFor()],
      ["Memory closes its panel", "#memBtn", () => gone("#memPanel")],
      ["? shows every question", "#qBtn", () => page.locator("#qPanel .q-head b", { hasText: "All your questions" }).waitFor()],
      ["? shows the active ones again", "#qBtn", () => page.locator("#qPanel .q-head b", { hasText: /^Your questions$/ }).waitFor()],
      ["a card opens", "#qPanel .q-card .q-text", () => shown("#qPanel .q-card.open")],
      ["↳ flashes the message", "#qPanel .q-jump", () => shown("#sessLog .msg.flash")],
      ["✕ dismisses a card", "#qPanel .q-card [data-dismiss]", () => page.waitForFunction(() => document.querySelectorAll("#qPanel .q-card").length === 1), ["POST /api/questions/dismiss"]],
      ["Clear all dismisses the rest", "#qPanel .q-clear", () => gone("#qPanel"), ["POST /api/questions/dismiss"]],
      ["a result opens", "#sessLog details.result summary", () => shown("#sessLog details.result pre")],
      ["Focus terminal", "#sessMain", () => toastIs("Terminal focused"), [`POST /api/local/${SID}/focus`]],
      ["🔗 opens the key links", "#keyBtn", () => shown("#keyMenu")],
      ["🔗 closes them", "#keyBtn", () => gone("#keyMenu")],
      ["Open in VSCode", async () => { await page.click("#keyBtn"); await page.click('#keyMenu [data-act="vscode"]'); }, () => gone("#keyMenu"), [`POST /api/local/${SID}/vscode`]],
      ["a memory's Edit", async () => { await page.click("#memBtn"); await page.click("#memPanel .mem-item summary"); await page.click('#memPanel [data-mem="edit"]'); }, () => shown("#memPanel textarea")],
      ["a memory's Cancel", '#memPanel [data-mem="cancel"]', () => page.locator('#memPanel [data-mem="edit"]').waitFor({ state: "attached" })],
      ["Send", async () => { await page.fill("#replyText", "please push it"); await page.click("#replySend"); }, () => shown("#sessLog .msg.pending"), [`POST /api/local/${SID}/send`]],
      ["✕ closes the session's tab", "#sessClose", () => gone("#view-session")],
      ["↻ checks the connectors again", async () => { await ribbon("context"); await page.click('[data-conn="refresh"]'); }, () => page.locator("#connList", { hasText: "alpha" }).waitFor(), ["GET /api/connectors?refresh=1"]],
      ["an agent preset", async () => { await ribbon("agents"); await page.click('#prList [data-preset="qa"]'); }, () => page.locator("#prTitle", { hasText: "QA" }).waitFor()],
      ["+ New persona", "#prNew", () => page.locator("#prTitle", { hasText: "NEW PERSONA" }).waitFor()],
      ["Save an empty persona", "#prSave", () => page.waitForFunction(() => document.getElementById("prErr").textContent !== ""), ["PUT /api/presets"]],
      ["Switch on WhatsApp", async () => { await ribbon("wa"); await page.click("#waSwitch"); }, () => toastIs("stood in: not saved"), ["PUT /api/state"]],
      ["the ideas button", () => ribbon("ideas"), () => shown("#ideasDlg")],
      ["Add an idea", async () => { await page.fill("#ideaInput", "a quieter radar"); await page.click("#ideaAdd"); }, () => toastIs("Added to IDEAS.md"), ["POST /api/ideas"]],
      ["Close the ideas", "#ideaClose", () => gone("#ideasDlg")],
      ["the calendar's settings link", async () => { await ribbon("claude"); await page.click('[data-cal="settings"]'); }, () => shown("#app-settings")],
      ["the power menu", "#powerBtn", () => shown("#popmenu")],
      ["restart", async () => { await page.keyboard.press("Escape"); await page.click("#restartBtn"); }, () => toastIs("Rebuilding…"), ["POST /api/restart"]],
    ];
    // The label counts the project's memories once they are in.
    await page.locator("#memBtn", { hasText: /^Memory 1$/ }).waitFor();
    for (const [name, press, effect, requests = []] of rows) {
      const before = requests.map(count);
      if (typeof press === "string") await page.click(press);
      else await press();
      await effect().catch((e) => assert.fail(`${name}: no effect (${e.message.split("\n")[0]})`));
      // Another handler of the same click would have sent its request by the time the page has answered a round trip.
      await page.evaluate(() => fetch("/api/ui").then((r) => r.text()));
      for (const [i, what] of requests.entries()) {
        await until(`${name}: ${what} sent`, () => count(what) > before[i]);
        assert.equal(count(what) - before[i], 1, `${name}: ${what} sent ${count(what) - before[i]} times`);
      }
      if (name === "Memory opens its panel") await shot(page, "controls-memory");
    }
    await close();
  } finally {
    await server.stop();
  }
});
