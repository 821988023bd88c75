// Start-up and the one table of timers of the whole page; calls POST /api/restore, /api/restore/done, /api/local/{id}/resume, GET /api/dev/version.

async function restoreLast() {
  const list = await api('POST', '/api/restore').catch(() => []);
  const ids = Array.isArray(list) ? list : [];
  if (!ids.length) return;
  let failed = 0;
  for (const s of ids) {
    const id = s && s.id;
    try {
      await api('POST', '/api/local/' + encodeURIComponent(id) + '/resume');
    } catch (e) {
      failed++;
    }
  }
  await api('POST', '/api/restore/done').catch(() => {});
  const n = ids.length;
  if (failed) toast('Reopened ' + (n - failed) + ' of ' + n + ' sessions', true);
  else toast('Reopened ' + n + ' session' + (n > 1 ? 's' : '') + ' in terminal tabs');
}

function tickClock() {
  drawCalendarClock();
  for (const el of document.querySelectorAll('[data-reset]')) {
    const t = el.dataset.reset;
    if (!t) continue;
    const text = (el.hasAttribute('data-short') ? '' : 'resets ') + until(t);
    if (el.textContent !== text) el.textContent = text;
  }
}

async function devWatch() {
  let first = null;
  for (;;) {
    try {
      const v = await api('GET', '/api/dev/version');
      if (!v || v.dev !== true) return;
      if (first === null) first = v.version;
      else if (v.version !== first) {
        const a = document.activeElement;
        const typing = a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.isContentEditable);
        if (!typing) return location.reload();
      }
    } catch (e) {}
    await new Promise((r) => setTimeout(r, 1000));
  }
}

const visible = () => document.visibilityState === 'visible';
const pointerOverInbox = () => !!document.querySelector('#inbox:hover');

// Every repeating timer of the page: what it runs, how often, and when it is skipped.
const TIMERS = [
  { what: 'clock and countdowns', every: 1000, run: tickClock },
  { what: 'dark skin aurora', every: 200, run: turnAurora, when: visible },
  { what: 'snapshot', every: 6000, run: () => refreshSnapshot() },
  { what: 'inbox', every: 10000, run: () => pollInbox() },
  { what: 'held permission prompts', every: 2000, run: () => pollApprovals() },
  { what: 'local question pickers', every: 2000, run: () => pollAsks(), when: visible },
  {
    what: 'inbox rotation',
    every: 15000,
    run: () => rotateInbox(),
    when: () => inboxItems().length > 1 && !pointerOverInbox(),
  },
  { what: 'open transcript', every: 4000, run: () => pollTranscript(), when: visible },
  { what: 'messages tab', every: 3000, run: () => pollMessages(), when: () => curApp === 'claude' && visible() },
  { what: 'pull-request cache', every: 120000, run: () => clearPrCache() },
  { what: 'calendar', every: 60000, run: () => loadCalendar() },
  { what: 'docker', every: 15000, run: () => loadDocker() },
  { what: 'whatsapp app', every: 3000, run: () => pollWa(), when: () => curApp === 'wa' && visible() },
  { what: 'agents list', every: 5000, run: () => redrawAgents(), when: () => curApp === 'agents' && visible() },
];

function startTimers() {
  for (const t of TIMERS) {
    setInterval(() => {
      if (t.when && !t.when()) return;
      try {
        const p = t.run();
        if (p && p.catch) p.catch(() => {});
      } catch (e) {
        console.warn(t.what, e);
      }
    }, t.every);
  }
}

function firstApp() {
  if (SETUP.onboarded === false) {
    store.set('corv.section', 'setup');
    return 'settings';
  }
  const hash = location.hash.slice(1);
  return hash || store.get('corv.app', 'claude');
}

// Start-up, in order: handlers are wired by each section's own top-level code above.
initTabs();
showApp(firstApp());
startRadar();
loadDocker();
loadPresets();
loadMemory();
loadFlows();
initAlerts();
startTimers();
devWatch();
loadLinks();
(async () => {
  await loadState();
  await refreshSnapshot();
  await selectStoredTab();
  await restoreLast();
  await loadCalendar();
  await pollInbox();
  await loadRecentDirs();
})().catch((e) => console.warn('start-up stopped:', e && e.message));
