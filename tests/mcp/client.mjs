// Drives `corvantis mcp` with the official MCP client over stdio, the way an
// agent's Claude Code does, and prints what the client saw as one JSON
// object: the server's identity and instructions, the tool list and the
// result of each call.
//
//   node client.mjs <corvantis executable> '<JSON list of steps>'
//
// A step is a tool call {name, arguments}, {"list": true} for one more
// "tools/list" in the same session, or {"http": {method, path, body}} for a
// request to the Corvantis server on CORVANTIS_PORT between two calls.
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
for (const step of calls) {
  if (step.list) {
    report.results.push((await client.listTools()).tools);
  } else if (step.http) {
    const { method = "GET", path, body } = step.http;
    const reply = await fetch(`http://127.0.0.1:${process.env.CORVANTIS_PORT}${path}`, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    report.results.push({ status: reply.status, body: await reply.text() });
  } else {
    report.results.push(await client.callTool(step));
  }
}
await client.close();
process.stdout.write(JSON.stringify(report));
