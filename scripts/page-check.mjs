// Parses the page's script without running it:
//   node scripts/page-check.mjs UI_DIR app.js section.js…
// Each section is parsed alone first, by the engine, so a syntax error names
// its own file and line (an unclosed block would otherwise show only at the
// end of the joined script). The sections share one global scope, where a
// name declared at the top of two of them either stops the whole page (a
// second `const`) or silently replaces the first (a second `function`, a
// `var` beside a `function`, a function declared in a top-level block, which
// a classic script hoists to the top): every such name fails the build here,
// found with a full parser (acorn, from the page's npm packages), naming both
// places. The joined script is parsed by the engine once more last.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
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

const [uiDir, joined, ...sections] = process.argv.slice(2);
const bodies = sections.map((s) => readFileSync(s, "utf8"));
sections.forEach((section, i) => {
  const fault = parse(bodies[i], section);
  if (fault) fail(section, fault.line, fault.message);
});

let acorn;
try {
  acorn = await import(pathToFileURL(join(uiDir, "node_modules/acorn/dist/acorn.mjs")).href);
} catch {
  console.error(`${uiDir}/node_modules/acorn is missing: run scripts/deps (it installs the page's npm packages)`);
  process.exit(1);
}

// The names a binding pattern declares.
function bound(pattern, out) {
  if (!pattern) return out;
  switch (pattern.type) {
    case "Identifier":
      out.push(pattern);
      break;
    case "ObjectPattern":
      for (const p of pattern.properties) bound(p.type === "RestElement" ? p.argument : p.value, out);
      break;
    case "ArrayPattern":
      for (const p of pattern.elements) bound(p, out);
      break;
    case "RestElement":
      bound(pattern.argument, out);
      break;
    case "AssignmentPattern":
      bound(pattern.left, out);
      break;
  }
  return out;
}

// Every name a statement declares in the script's global scope: at the top,
// its declarations of any kind; within the blocks, loops, branches and
// handlers below it (never within a function), `var` and function
// declarations, which a classic script hoists to the top.
function topNames(node, top, out) {
  if (!node) return;
  const add = (id, kind) => out.push({ name: id.name, kind, line: id.loc.start.line });
  switch (node.type) {
    case "FunctionDeclaration":
      add(node.id, top ? "function" : "function in a block");
      return;
    case "ClassDeclaration":
      if (top) add(node.id, "class");
      return;
    case "VariableDeclaration":
      if (top || node.kind === "var")
        for (const d of node.declarations) for (const id of bound(d.id, [])) add(id, node.kind);
      return;
    case "BlockStatement":
    case "StaticBlock":
      for (const s of node.body) topNames(s, false, out);
      return;
    case "IfStatement":
      topNames(node.consequent, false, out);
      topNames(node.alternate, false, out);
      return;
    case "ForStatement":
      topNames(node.init, false, out);
      topNames(node.body, false, out);
      return;
    case "ForInStatement":
    case "ForOfStatement":
      topNames(node.left, false, out);
      topNames(node.body, false, out);
      return;
    case "WhileStatement":
    case "DoWhileStatement":
    case "LabeledStatement":
    case "WithStatement":
      topNames(node.body, false, out);
      return;
    case "TryStatement":
      topNames(node.block, false, out);
      if (node.handler) topNames(node.handler.body, false, out);
      topNames(node.finalizer, false, out);
      return;
    case "SwitchStatement":
      for (const c of node.cases) for (const s of c.consequent) topNames(s, false, out);
      return;
  }
}

const first = new Map();
const twice = [];
sections.forEach((section, i) => {
  let program;
  try {
    program = acorn.parse(bodies[i], { ecmaVersion: "latest", sourceType: "script", locations: true });
  } catch (e) {
    fail(section, e.loc ? e.loc.line : 0, e.message);
  }
  const names = [];
  for (const s of program.body) topNames(s, true, names);
  for (const d of names) {
    const at = { ...d, section };
    const before = first.get(d.name);
    if (before) twice.push([before, at]);
    else first.set(d.name, at);
  }
});
for (const [a, b] of twice)
  console.error(
    `${b.section}:${b.line}: '${b.name}' (${b.kind}) is declared at the top of the page's script again; ` +
      `first at ${a.section}:${a.line} (${a.kind})`,
  );
if (twice.length) process.exit(1);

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
