// Helpers shared by the tabs and viewer tests: a HOME past onboarding (so the page opens on the
// claude app) and live agents stood in on the page.
import fs from "node:fs";
import path from "node:path";
import { startServer } from "./harness.mjs";

export function startOnboarded(opts = {}) {
  return startServer({
    ...opts,
    setup: async (home, tmp) => {
      fs.mkdirSync(path.join(home, ".corvantis"), { recursive: true });
      fs.writeFileSync(path.join(home, ".corvantis", "onboarded"), "");
      if (opts.setup) await opts.setup(home, tmp);
    },
  });
}

// The agent list the page works from, fixed, so the tests do not depend on the snapshot's drawing.
export async function standInAgents(page, list) {
  await page.evaluate((list) => {
    window.agents = () => list;
  }, list);
}
