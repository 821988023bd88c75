// A page of the command center whose snapshots come from the test, shared by the command-center
// and snapshot-poll browser tests.
import { startServer, openPage } from "./harness.mjs";

export const HOUR = 3600e3;

// A page whose snapshots come from the test: `serve.reply` is the next answer (an object, or
// {status, body} for a failure), `serve.delay` holds each answer back, `serve.count` counts requests.
export async function withRoutedPage(fn, opts = {}) {
  const server = await startServer();
  const serve = { reply: { local: [], cyrus: [], cloud: [], usage: { limits: [] }, skills: [] }, delay: 0, count: 0 };
  let opened;
  try {
    opened = await openPage(server, {
      ...opts,
      beforeGoto: async (page) => {
        await page.route("**/api/snapshot*", async (route) => {
          serve.count++;
          if (serve.hang) return; // never answered
          const reply = serve.reply;
          if (serve.delay) await new Promise((r) => setTimeout(r, serve.delay));
          if (reply && reply.status) return route.fulfill({ status: reply.status, contentType: "text/plain", body: reply.body });
          return route.fulfill({ contentType: "application/json", body: JSON.stringify(reply) });
        });
      },
    });
    await opened.page.waitForFunction(() => state !== null);
    // A fresh HOME is not onboarded, so the page opens on Settings.
    await opened.page.evaluate(() => showApp("claude"));
    await fn(opened.page, serve, server);
    await opened.close();
  } finally {
    await server.stop();
  }
}

export const fresh = (page) => page.evaluate(() => refreshSnapshot({ fresh: true }));
