// Helpers of the page-shell browser tests (shell.test.mjs, store.test.mjs).
import fs from "node:fs";
import path from "node:path";
import { startServer, openPage } from "./harness.mjs";

// A HOME whose onboarding is done, so the page opens the app it is asked for.
export const onboarded = (home) => {
  fs.mkdirSync(path.join(home, ".corvantis"), { recursive: true });
  fs.writeFileSync(path.join(home, ".corvantis", "onboarded"), "");
};

export async function withServer(opts, fn) {
  const server = await startServer(opts);
  try {
    await fn(server);
  } finally {
    await server.stop();
  }
}

// Opens the page, runs fn and always closes its context; page errors fail the test.
export async function withPage(server, opts, fn) {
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
export function watchPuts(page) {
  const puts = [];
  page.on("request", (r) => {
    if (r.method() === "PUT" && new URL(r.url()).pathname === "/api/ui") puts.push(JSON.parse(r.postData()));
  });
  return puts;
}

export async function serverValue(server, key) {
  const ui = await server.json("/api/ui");
  return ui.data[key];
}
