// The bridge's packages install wholly from the npm registry: the library's
// two dependencies that point at source repositories are overridden, and the
// lock pins exact registry versions.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { test } from "node:test";

const load = async (name) => JSON.parse(await readFile(new URL(`../${name}`, import.meta.url), "utf8"));

test("the lock holds no git source and pins baileys exactly", async () => {
  const text = await readFile(new URL("../package-lock.json", import.meta.url), "utf8");
  for (const marker of ["git+", "github:", "git://", "gitlab:", "bitbucket:"]) {
    assert.ok(
      !text.includes(marker),
      `package-lock.json mentions "${marker}": a dependency would be fetched from a source repository; ` +
        `map it to a registry package in "overrides" and write that spec into the lock`,
    );
  }
  const pkg = await load("package.json");
  const lock = await load("package-lock.json");
  assert.match(pkg.dependencies.baileys, /^\d+\.\d+\.\d+$/, "baileys is pinned to one exact version");
  assert.equal(lock.packages["node_modules/baileys"].version, pkg.dependencies.baileys);
  assert.equal(pkg.overrides.libsignal, "npm:libsignal@6.0.0");
  assert.ok(pkg.overrides["@whiskeysockets/eslint-config"].startsWith("npm:"));
  for (const [path, entry] of Object.entries(lock.packages)) {
    if (path === "") continue;
    assert.ok(entry.integrity || entry.link, `${path} has no integrity: not from the registry`);
  }
});
