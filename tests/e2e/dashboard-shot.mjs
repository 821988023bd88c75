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
  await close();
  // Kept small for the repository: 1280 pixels wide, 256 colours (ImageMagick, as scripts/images).
  execFileSync("convert", [out, "-resize", "1280x", "-dither", "None", "-colors", "256", "-strip", "PNG8:" + out]);
  console.log("wrote " + out);
} finally {
  await server.stop();
}
