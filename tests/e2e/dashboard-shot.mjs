// Takes the README's picture of the dashboard, docs/dashboard.png, from fixture data: the real
// server in a fresh HOME with its snapshot route stood in by tests/fixtures/dashboard-snapshot.json
// (times moved to now). Run by hand after a change of the look: node tests/e2e/dashboard-shot.mjs
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startServer, openPage, SOURCE } from "./harness.mjs";

const fixture = JSON.parse(fs.readFileSync(path.join(SOURCE, "tests/fixtures/dashboard-snapshot.json"), "utf8"));
const shift = Date.now() - fixture.taken;
const moved = JSON.parse(JSON.stringify(fixture), (k, v) => ((k === "updated" || k === "started") && typeof v === "number" ? v + shift : v));

const server = await startServer({
  setup: (home) => {
    fs.mkdirSync(path.join(home, ".corvantis"), { recursive: true });
    fs.writeFileSync(path.join(home, ".corvantis", "onboarded"), "");
  },
});
try {
  const { page, close } = await openPage(server, {
    path: "/#claude",
    beforeGoto: (p) =>
      p.route("**/api/snapshot*", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(moved) })),
  });
  await page.waitForSelector("#wsSel");
  await page.waitForTimeout(1500); // a few radar frames
  const out = path.join(SOURCE, "docs/dashboard.png");
  await page.screenshot({ path: out });
  // The task board with a few issues, one of them added by an agent, and Settings.
  for (const [text, col] of [["Write the release notes", "todo"], ["Fix the flaky login test", "doing"], ["Ship the calendar card", "done"]])
    await server.json("/api/todos/add", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ text, col }) });
  await page.evaluate(() => store.set("corv.kview", "board"));
  await page.evaluate(() => showApp("kanban"));
  await page.waitForTimeout(800);
  const board = path.join(SOURCE, "docs/img/board.png");
  await page.screenshot({ path: board });
  await page.evaluate(() => showApp("settings"));
  await page.waitForTimeout(800);
  const settings = path.join(SOURCE, "docs/img/settings.png");
  await page.screenshot({ path: settings });
  await close();
  // Kept small for the repository: 1280 pixels wide, 256 colours (ImageMagick, as scripts/images).
  for (const file of [out, board, settings]) {
    execFileSync("convert", [file, "-resize", "1280x", "-dither", "None", "-colors", "256", "-strip", "PNG8:" + file]);
    console.log("wrote " + file);
  }
} finally {
  await server.stop();
}
