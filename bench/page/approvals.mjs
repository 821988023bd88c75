// The approvals poll handler with 50 held prompts when nothing changed:
// main-thread time per poll (fetch, read, compare) in the real page against
// the real server. Run: CORVANTIS_BIN=build/release/corvantis node bench/page/approvals.mjs
import {startServer, openPage} from '../../tests/e2e/harness.mjs';
import {awaitPrompts, holdPrompt, permissionRequest} from '../../tests/e2e/hook.mjs';

const PROMPTS = Number(process.env.PROMPTS || 50);
const POLLS = Number(process.env.POLLS || 400);

const server = await startServer();
const hooks = [];
try {
  for (let i = 0; i < PROMPTS; i++) {
    hooks.push(holdPrompt(server.port, permissionRequest('Bash', {
      command: `cd /work/project-${i} && npm run build -- --verbose ` + 'x'.repeat(200), description: 'Build ' + i},
    `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`), '580'));
  }
  await awaitPrompts(server.base, PROMPTS, 30000);
  const ui = await openPage(server);
  const {page} = ui;
  await page.waitForFunction(n => inboxItems().length === n, PROMPTS);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () => {
    const {metrics} = await cdp.send('Performance.getMetrics');
    const get = n => metrics.find(m => m.name === n).value;
    return {task: get('TaskDuration'), script: get('ScriptDuration')};
  };
  // The page's own 2-second timer keeps running; it costs the same as ours.
  const run = async () => {
    const before = await metric();
    const wall = await page.evaluate(async n => {
      const t0 = performance.now();
      let rebuilt = 0;
      const real = buildInbox;
      window.buildInbox = () => { rebuilt++; real(); };
      for (let i = 0; i < n; i++) await pollApprovals();
      window.buildInbox = real;
      return {ms: performance.now() - t0, rebuilt};
    }, POLLS);
    const after = await metric();
    return {wall, task: (after.task - before.task) * 1000 / POLLS, script: (after.script - before.script) * 1000 / POLLS};
  };
  // The page's own timers (clock, snapshot, inbox) also use the main
  // thread: their share over the same time, measured on the idle page, is
  // taken off.
  const idle = async ms => {
    const before = await metric();
    await page.waitForTimeout(ms);
    const after = await metric();
    return (after.task - before.task) * 1000 / ms;  // ms of tasks per ms
  };
  await run();  // warm up
  const r = await run();
  const background = await idle(r.wall.ms);
  const own = r.task - background * r.wall.ms / POLLS;
  console.log(`approvals poll, ${PROMPTS} held prompts, unchanged, ${POLLS} polls:`);
  console.log(`  main-thread time ${own.toFixed(3)} ms/poll (all tasks ${r.task.toFixed(3)}, idle page's own ` +
    `${(background * r.wall.ms / POLLS).toFixed(3)}), of it script ${r.script.toFixed(3)} ms/poll`);
  console.log(`  wall time ${(r.wall.ms / POLLS).toFixed(3)} ms/poll (network included), rebuilds ${r.wall.rebuilt}`);
  // For comparison: a poll whose list changed (parse and rebuild of 50 cards).
  const changed = await page.evaluate(async n => {
    let total = 0;
    for (let i = 0; i < n; i++) {
      INBOX.permsText = null;
      const t0 = performance.now();
      await pollApprovals();
      total += performance.now() - t0;
    }
    return total / n;
  }, 50);
  console.log(`  changed list (parse, rebuild, redraw): ${changed.toFixed(3)} ms/poll wall`);
  await ui.close();
} finally {
  hooks.forEach(h => h.stop());
  await server.stop();
}
