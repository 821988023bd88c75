// The session viewer's first draw of a 200-turn local transcript with long tool results and of a
// 1,000-event cloud session, and the DOM mutations of an unchanged poll of each.
// Run: node bench/page/transcript.mjs (CORVANTIS_BIN picks the server, default build/asan/corvantis).
import fs from "node:fs";
import path from "node:path";
import { startServer, openPage } from "../../tests/e2e/harness.mjs";

const SID = "cccccccc-0000-4000-8000-000000000001";
const CLOUD = "session_bench01";
const RUNS = 7;

let n = 0;
const ev = (type, content) => ({ type, uuid: `u-${++n}`, timestamp: new Date(1.7e12 + n * 1000).toISOString(), message: { role: type, content } });
const longResult = (i) => Array.from({ length: 120 }, (_, k) => `${i}:${k} drwxr-xr-x  src/module_${k}.cpp  ENG-${k} /tmp/out_${k}.log`).join("\n");

// One turn: a question, a tool call, its long result and a markdown answer.
function turn(i) {
  return [
    ev("user", `Please check step ${i} of ENG-${i} and report?`),
    ev("assistant", [{ type: "text", text: `Looking at **step ${i}**.` }, { type: "tool_use", id: `t${i}`, name: "Bash", input: { command: `ls -la src/${i}` } }]),
    ev("user", [{ type: "tool_result", tool_use_id: `t${i}`, content: longResult(i) }]),
    ev("assistant", `Done with ${i}:\n\n- item one\n- item two with \`code\`\n\n\`\`\`\nsome output ${i}\n\`\`\`\n| a | b |\n|---|---|\n| ${i} | ENG-${i} |`),
  ];
}

function median(xs) {
  const s = xs.slice().sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const cloudEvents = [];
for (let i = 0; cloudEvents.length < 1000; i++) cloudEvents.push(...turn(i));
cloudEvents.length = 1000;

const server = await startServer({
  setup: (home) => {
    const dir = path.join(home, ".claude", "projects", "-tmp-bench");
    fs.mkdirSync(dir, { recursive: true });
    const lines = [];
    for (let i = 0; i < 200; i++) for (const e of turn(i)) lines.push(JSON.stringify({ ...e, sessionId: SID }));
    fs.writeFileSync(path.join(dir, SID + ".jsonl"), lines.join("\n") + "\n");
  },
});
try {
  const cloudBody = JSON.stringify({ events: cloudEvents, pending: [] });
  const { page, close } = await openPage(server, {
    beforeGoto: async (p) => {
      await p.route(`**/api/cloud/${CLOUD}/events`, (r) => r.fulfill({ contentType: "application/json", body: cloudBody }));
      await p.route("**/api/links", (r) =>
        r.fulfill({ contentType: "application/json", body: JSON.stringify({ linkers: [{ kind: "linear", pattern: "[A-Z]+-\\d+", url: "https://linear.example/{id}" }], errors: [] }) }),
      );
      await p.route("**/api/questions**", (r) => r.fulfill({ contentType: "application/json", body: "[]" }));
    },
  });
  await page.waitForFunction(() => LINKERS.length === 1);
  await page.evaluate(() => {
    window.pollSessionDone = (ctx) =>
      new Promise((res) => {
        const wait = () => (ctx.drawn ? res() : setTimeout(wait, 0));
        wait();
      });
  });
  // The draw is timed from the moment the events reply is parsed, so the stand-in's transfer is left out.
  await page.evaluate(() => {
    const orig = api;
    window.api = async (...a) => {
      const r = await orig(...a);
      if (String(a[1]).endsWith("/events")) window.__got = performance.now();
      return r;
    };
  });
  for (const [label, tab] of [
    ["local, 200 turns", { id: "l" + SID, kind: "local", sid: SID, title: "bench local" }],
    ["cloud, 1,000 events", { id: CLOUD, kind: "cloud", sid: CLOUD, title: "bench cloud" }],
  ]) {
    const draws = [];
    let events = 0;
    for (let r = 0; r < RUNS; r++) {
      const m = await page.evaluate(async (tab) => {
        selectTab("radar");
        window.__got = 0;
        openTab(tab);
        const ctx = session;
        // pollSession draws synchronously once the reply is in and marks the context drawn
        // right after its layout (the scroll to the end): that moment ends the draw, so that
        // other tasks of the page queued before the check below are not counted.
        let drawn = false;
        Object.defineProperty(ctx, "drawn", {
          configurable: true,
          get: () => drawn,
          set: (v) => {
            if (v && !drawn) window.__drawnAt = performance.now();
            drawn = v;
          },
        });
        await pollSessionDone(ctx);
        return { draw: window.__drawnAt - window.__got, events: session.n, nodes: $("sessLog").querySelectorAll("*").length };
      }, tab);
      draws.push(m.draw);
      events = m.events;
      if (r === 0) console.log(`${label}: ${m.events} events, ${m.nodes} elements in the log`);
    }
    const mut = await page.evaluate(async () => {
      let count = 0;
      const obs = new MutationObserver((l) => (count += l.length));
      obs.observe($("view-session"), { subtree: true, childList: true, attributes: true, characterData: true });
      for (let i = 0; i < 2; i++) {
        renderTabs();
        await pollSession();
      }
      await new Promise((r) => setTimeout(r, 200));
      obs.disconnect();
      return count;
    });
    console.log(`${label}: first draw (from the parsed reply to laid out) median ${median(draws).toFixed(1)} ms, min ${Math.min(...draws).toFixed(1)}, max ${Math.max(...draws).toFixed(1)} over ${RUNS} runs; unchanged poll x2: ${mut} DOM mutations (${events} events)`);
  }
  await close();
} finally {
  await server.stop();
}
