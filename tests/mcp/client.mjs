// Drives `corvantis mcp` with the official MCP client over stdio, the way an
// agent's Claude Code does, and prints what the client saw as one JSON
// object: the server's identity and instructions, the tool list and the
// result of each call.
//
//   node client.mjs <corvantis executable> '<JSON list of {name, arguments}>'
//
// The server process inherits this process's environment (HOME,
// CORVANTIS_PORT, CLAUDE_CODE_SESSION_ID, ...).
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [bin, callsText = "[]"] = process.argv.slice(2);
const calls = JSON.parse(callsText);

const transport = new StdioClientTransport({
  command: bin,
  args: ["mcp"],
  env: { ...process.env },
  stderr: "inherit",
});
const client = new Client({ name: "corvantis-test", version: "1.0.0" });
await client.connect(transport);

const report = {
  clientPid: process.pid,
  server: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  instructions: client.getInstructions(),
  tools: (await client.listTools()).tools,
  results: [],
};
for (const call of calls) {
  report.results.push(await client.callTool(call));
}
await client.close();
process.stdout.write(JSON.stringify(report));
