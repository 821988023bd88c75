// The page boots offline: with every other host failing at once and with every other host hanging.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startServer, openPage } from "./harness.mjs";

for (const hang of [false, true]) {
  test(`boots with other hosts ${hang ? "hanging" : "unreachable"}`, async () => {
    const server = await startServer();
    try {
      const { page, outside, close } = await openPage(server, { hang });
      assert.equal(await page.title(), "Corvantis");
      assert.equal(await page.evaluate(() => document.documentElement.dataset.skin), "quenmarle");
      // The main chain ran past the settings read: the workspace picker is drawn.
      await page.waitForSelector("#wsSel");
      assert.ok(outside.every((u) => !u.startsWith(server.base)));
      assert.equal(await page.locator("#live").isHidden(), true);
      await close();
    } finally {
      await server.stop();
    }
  });
}
