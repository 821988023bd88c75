// Helpers shared by the page tests: a HOME past onboarding (so the page opens on the claude app),
// live agents stood in on the page, and waiting for a text to show.
import fs from "node:fs";
import path from "node:path";
import { startServer } from "./harness.mjs";

export function onboarded(home) {
  fs.mkdirSync(path.join(home, ".corvantis"), { recursive: true });
  fs.writeFileSync(path.join(home, ".corvantis", "onboarded"), "");
}

export function startOnboarded(opts = {}) {
  return startServer({
    ...opts,
    setup: async (home, tmp) => {
      onboarded(home);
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

export const waitText = (page, text) => page.waitForFunction((t) => document.body.innerText.includes(t), text);
