// Parses the page's script without running it:
//   node scripts/page-check.mjs app.js section.js…
// Each section is parsed alone first, so a syntax error names its own file
// and line (an unclosed block would otherwise show only at the end of the
// joined script). The sections share one global scope, so the joined script
// is parsed too: a name declared at the top of two sections stops the whole
// page in the browser, and fails the build here instead.
import { readFileSync } from "node:fs";
import { Script } from "node:vm";

function parse(text, filename) {
  try {
    new Script(text, { filename });
    return null;
  } catch (e) {
    if (!(e instanceof SyntaxError)) throw e;
    const at = new RegExp(`${filename.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}:(\\d+)`).exec(String(e.stack));
    return { line: at ? Number(at[1]) : 0, message: e.message };
  }
}

function fail(where, line, message) {
  console.error(`${where}:${line}: ${message}`);
  process.exit(1);
}

const [joined, ...sections] = process.argv.slice(2);
const bodies = sections.map((s) => readFileSync(s, "utf8"));
sections.forEach((section, i) => {
  const fault = parse(bodies[i], section);
  if (fault) fail(section, fault.line, fault.message);
});

const fault = parse(readFileSync(joined, "utf8"), "app.js");
if (fault) {
  // Walk the sections in the order they were joined; each ends with a line
  // feed (the build adds one where a section lacks it).
  let line = fault.line;
  for (const [i, section] of sections.entries()) {
    const lines = bodies[i].split("\n").length - (bodies[i].endsWith("\n") ? 1 : 0);
    if (line <= lines) fail(section, line, fault.message);
    line -= lines;
  }
  fail("app.js", fault.line, fault.message);
}
