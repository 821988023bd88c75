// Shutdown: the power menu (shut down all agents, reboot, clean up finished terminals); routes: POST /api/shutdown,
// POST /api/local/{id}/close, GET /api/dev/version.

const REBOOT_TRIES = 25;

function liveLocals() {
  return agents().filter((a) => a.kind === 'local' && a.status !== 'offline');
}

function openTabs() {
  if (Array.isArray(TABS)) return TABS;
  return store.get('corv.tabs', []);
}

async function shutdownAgents(reboot) {
  const btn = $('powerBtn');
  const ask = reboot
    ? 'Reboot? Every agent leaves notes and closes (up to 2 minutes), then Corvantis rebuilds and restarts.'
    : 'Shut down all agents? Each leaves notes on where to pick up, then its tab closes within 2 minutes. Always-on agents stay off until Corvantis restarts.';
  if (!confirm(ask)) return;
  if (!reboot) btn.disabled = true;
  let r;
  try {
    r = await api('POST', '/api/shutdown');
  } catch (e) {
    btn.disabled = false;
    toast(e.message, true);
    return;
  }
  const n = r && r.agents != null ? r.agents : 0;
  if (!reboot) {
    toast(`Shutting down ${n} agent(s); tabs close within 2 minutes`);
    setTimeout(() => (btn.disabled = false), 120000);
    return;
  }
  toast(`Shutting down ${n} agent(s), then restarting`);
  for (let i = 0; i < REBOOT_TRIES && liveLocals().length; i++) await sleep(5000);
  restartServer();
}

function agentName(a) {
  return a.human || a.title || a.sid;
}

// Closes idle terminals and drops tabs of sessions that are gone; only the
// sessions the server really closed count, and the others are named.
async function cleanUp() {
  const live = liveLocals();
  const liveIds = new Set(live.map((a) => a.sid));
  const idle = live.filter((a) => !a.main && a.status === 'idle');
  const gone = openTabs().filter((t) => t.kind === 'local' && !t.main && !liveIds.has(t.sid));
  if (!idle.length && !gone.length) {
    toast('Nothing to clean up');
    return;
  }
  if (
    !confirm(
      `Close ${idle.length} idle terminal(s) and drop ${
        gone.length
      } tab(s) for sessions that aren't running? Closed sessions can be resumed.`,
    )
  ) {
    return;
  }
  const results = await Promise.allSettled(
    idle.map((a) => api('POST', `/api/local/${encodeURIComponent(a.sid)}/close`)),
  );
  const closed = new Set(idle.filter((a, i) => results[i].status === 'fulfilled').map((a) => a.sid));
  const failed = idle
    .map((a, i) => [a, results[i]])
    .filter(([, r]) => r.status === 'rejected')
    .map(([a, r]) => `${agentName(a)} (${r.reason.message})`);
  const dropped = new Set([...closed, ...gone.map((t) => t.sid)]);
  closeTabs((t) => t.kind === 'local' && dropped.has(t.sid));
  const done = `Cleaned up ${closed.size + gone.length} terminal(s)`;
  if (failed.length) toast(`${done}; couldn't close ${failed.join(', ')}`, true);
  else toast(done);
}

function shutdownMenu() {
  const btn = $('powerBtn');
  if (!btn || btn.disabled) return;
  const r = btn.getBoundingClientRect();
  const guard = (fn) => () => fn().catch((e) => toast(e.message, true));
  popMenu(r.left, r.bottom + 4, [
    { label: 'Shut down all agents', action: guard(() => shutdownAgents(false)) },
    { label: 'Reboot (shut down, then restart)', action: guard(() => shutdownAgents(true)) },
    { label: 'Clean up finished terminals', action: guard(cleanUp) },
  ]);
}
