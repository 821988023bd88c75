// Writes the page's schema section from the ontology schema's one source:
//   node scripts/schema-section.mjs ui/js/00-schema.json OUT.js
// Each member of the source becomes "const NAME = " followed by its value as
// strict JSON, so the page uses the constants directly. The server embeds
// the source itself and never reads this section.
import { readFileSync, writeFileSync } from "node:fs";
import { basename } from "node:path";

const [source, out] = process.argv.slice(2);
let schema;
try {
  schema = JSON.parse(readFileSync(source, "utf8"));
} catch (e) {
  console.error(`${source}: ${e.message}`);
  process.exit(1);
}

// Objects one member per line; arrays on one line, except a constant that is
// itself an array, which lists one element per line.
function write(value, indent, top) {
  if (value === null || typeof value !== "object") return JSON.stringify(value);
  const inner = indent + "  ";
  if (Array.isArray(value)) {
    if (!top || value.length === 0) return `[${value.map((v) => write(v, inner, false)).join(", ")}]`;
    return `[\n${value.map((v) => inner + write(v, inner, false)).join(",\n")}\n${indent}]`;
  }
  const members = Object.entries(value);
  if (members.length === 0) return "{}";
  return `{\n${members.map(([k, v]) => `${inner}${JSON.stringify(k)}: ${write(v, inner, false)}`).join(",\n")}\n${indent}}`;
}

const names = Object.keys(schema);
const constants = names.map((name) => `const ${name} = ${write(schema[name], "", true)};\n`);
writeFileSync(
  out,
  `// Ontology schema: the constants ${names.join(", ")}, written by the build from ${basename(source)}, ` +
    `which the server embeds too; no routes.\n\n${constants.join("\n")}`,
);
