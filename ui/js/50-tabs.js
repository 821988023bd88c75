// Session tabs, the new-session composer and broadcast; calls GET /api/dirs, POST /api/local/new, /api/local/{id}/rename, /api/local/{id}/send, /api/cloud/{id}/send.

const MODEL_CHOICES = [
  ['fable', 'Fable', 'Most capable; hardest problems'],
  ['opus', 'Opus', 'Deep, long-running work'],
  ['sonnet', 'Sonnet', 'Fast and strong; everyday coding'],
  ['haiku', 'Haiku', 'Quick, cheap, small tasks'],
];
const EFFORT_CHOICES = ['default', 'low', 'medium', 'high', 'xhigh', 'max'];
const FIXED_TABS = ['radar', 'msgs'];
const TAB_VIEWS = { radar: 'view-radar', new: 'view-new', all: 'view-all', msgs: 'view-msgs', sess: 'view-session' };

let TABS = [];
let ACTIVE = 'radar';
let DRAFT = null;
let RECENT_DIRS = [];
const BC_OFF = new Set();
let TAB_DRAG = null;
let TAB_RENAMING = null;
let LAUNCHING = false;
let BC_SENDING = false;
let TABS_WIRED = false;
// The one tab of the strip in the Tab order (roving tabindex): the selected tab, or the one the arrow keys moved to.
let TAB_FOCUS = null;
// The selection the strip last brought into its view.
let TAB_REVEALED = null;

function composerDefaults() {
  return {
    model: 'opus',
    effort: 'default',
    dir: '',
    prompt: '',
    target: 'local',
    repos: [],
    preset: null,
    flow: null,
    worktree: false,
    wtName: '',
  };
}

function liveAgents() {
  return agents();
}
function liveById(id) {
  return liveAgents().find((a) => a.id === id) || null;
}
// Presets and flows as the Agents and Flows views last loaded them.
function presetList() {
  return Array.isArray(presetsCache) ? presetsCache : [];
}
function flowList() {
  return Array.isArray(flows) ? flows : [];
}
function radarLabel() {
  return viewName();
}
function isPinned(t) {
  return !t || FIXED_TABS.includes(t.id) || !!t.main;
}
function shortHome(p) {
  return String(p || '').replace(/^\/home\/[^/]+/, '~');
}
function dialogOpen() {
  return !!document.querySelector('dialog[open]');
}

function initTabs() {
  const saved = store.get('corv.tabs', []);
  const seen = new Set();
  TABS = (Array.isArray(saved) ? saved : [])
    .filter((t) => t && typeof t.id === 'string' && !FIXED_TABS.includes(t.id) && !seen.has(t.id) && seen.add(t.id))
    .map((t) => ({
      id: t.id,
      kind: String(t.kind || ''),
      sid: t.sid == null ? '' : String(t.sid),
      title: String(t.title || ''),
      main: !!t.main,
    }));
  const a = store.get('corv.active', 'radar');
  ACTIVE = typeof a === 'string' ? a : 'radar';
  const d = store.get('corv.composer', {});
  DRAFT = Object.assign(composerDefaults(), d && typeof d === 'object' && !Array.isArray(d) ? d : {});
  if (!Array.isArray(DRAFT.repos)) DRAFT.repos = [];
  wireTabs();
}

function saveTabs() {
  store.set(
    'corv.tabs',
    TABS.map((t) => ({ id: t.id, kind: t.kind, sid: t.sid, title: t.title, main: !!t.main })),
  );
  store.set('corv.active', ACTIVE);
}
function saveDraft() {
  store.set('corv.composer', DRAFT);
}

function curTab() {
  if (FIXED_TABS.includes(ACTIVE)) return { id: ACTIVE, kind: ACTIVE, sid: '', title: '', main: false };
  return TABS.find((t) => t.id === ACTIVE) || null;
}

// The boot chain re-selects the stored tab once the snapshot is in; a tab the operator
// already opened meanwhile keeps its view and viewing context.
let SHOWN = null;
function selectStoredTab() {
  if (SHOWN !== ACTIVE) selectTab(ACTIVE);
}

function openTab(agent) {
  if (!agent || !agent.id) return;
  if (!TABS.some((t) => t.id === agent.id))
    TABS.push({
      id: agent.id,
      kind: agent.kind,
      sid: String(agent.sid == null ? '' : agent.sid),
      title: agent.title || '',
      main: !!agent.main,
    });
  if (curApp !== 'claude') showApp('claude');
  selectTab(agent.id);
}

function showView(name) {
  for (const [k, id] of Object.entries(TAB_VIEWS)) {
    const el = $(id);
    if (el) el.hidden = k !== name;
  }
}

function selectTab(id) {
  ACTIVE = FIXED_TABS.includes(id) || TABS.some((t) => t.id === id) ? id : 'radar';
  TAB_FOCUS = null;
  saveTabs();
  drawStrip(true);
  const t = curTab();
  const view =
    ACTIVE === 'radar'
      ? 'radar'
      : ACTIVE === 'msgs'
        ? 'msgs'
        : t.kind === 'new'
          ? 'new'
          : t.kind === 'all'
            ? 'all'
            : 'sess';
  showView(view);
  SHOWN = ACTIVE;
  if (view === 'msgs') {
    resetMsgs();
    refreshMsgs();
  } else if (view === 'new') renderComposer();
  else if (view === 'all') {
    renderBroadcast();
    const ta = $('bcText');
    if (ta) ta.focus();
  } else if (view === 'sess') openSession(t);
  else resizeRadar();
  foldInbox();
}

function closeTab(id) {
  closeTabs((t) => t.id === id);
}

function closeTabs(drop) {
  const at = TABS.findIndex((t) => t.id === ACTIVE);
  TABS = TABS.filter((t) => t.main || !drop(t));
  if (!FIXED_TABS.includes(ACTIVE) && !TABS.some((t) => t.id === ACTIVE)) {
    const next = TABS.length ? TABS[Math.min(at, TABS.length - 1)] : null;
    selectTab(!next || next.main ? 'radar' : next.id);
  } else {
    saveTabs();
    drawStrip(true);
  }
}

// Brings the tab list in line with the snapshot: the main session pinned in
// front under its current id, and live titles taken over.
function syncTabsWithAgents() {
  const ags = liveAgents();
  let changed = false;
  let follow = null;
  const main = ags.find((a) => a.main);
  if (main) {
    for (const old of TABS.filter((t) => t.main && t.id !== main.id)) {
      TABS = TABS.filter((t) => t !== old);
      if (ACTIVE === old.id) follow = main.id;
      changed = true;
    }
    let mt = TABS.find((t) => t.id === main.id);
    if (!mt) {
      mt = { id: main.id, kind: main.kind, sid: String(main.sid), title: main.title || '', main: true };
      TABS.unshift(mt);
      changed = true;
    } else if (!mt.main || TABS[0] !== mt) {
      mt.main = true;
      TABS = [mt, ...TABS.filter((t) => t !== mt)];
      changed = true;
    }
  }
  for (const t of TABS) {
    const a = ags.find((x) => x.id === t.id);
    if (a && a.title && a.title !== t.title && TAB_RENAMING !== t.id) {
      t.title = a.title;
      changed = true;
    }
  }
  return { changed, follow };
}

function renderTabs() {
  if (TAB_DRAG && TAB_DRAG.moved) return;
  const { changed, follow } = syncTabsWithAgents();
  if (follow) {
    selectTab(follow);
    return;
  }
  if (changed) saveTabs();
  drawStrip(false);
  const t = curTab();
  if (!t) return;
  if (t.kind === 'all') renderBroadcast();
  else if (!FIXED_TABS.includes(t.id) && t.kind !== 'new') renderSessHead();
}

function tabDot(t, byId) {
  if (t.kind === 'new') return html`<span class="tglyph">✦</span>`;
  if (t.kind === 'all') return html`<span class="tglyph">⇶</span>`;
  const a = byId.get(t.id);
  return html`<span class="dot ${a ? a.status : 'offline'}"></span>`;
}

function drawStrip(force) {
  const strip = $('tabs');
  if (!strip || TAB_RENAMING) return;
  const byId = new Map(liveAgents().map((a) => [a.id, a]));
  if (TAB_FOCUS !== null && !FIXED_TABS.includes(TAB_FOCUS) && !TABS.some((t) => t.id === TAB_FOCUS)) TAB_FOCUS = null;
  const rover = TAB_FOCUS === null ? ACTIVE : TAB_FOCUS;
  const key = [TABS, ACTIVE, rover, radarLabel(), TABS.map((t) => (byId.get(t.id) || {}).status || '')];
  if (same('tabs.strip', key) && !force && strip.firstChild) {
    revealTab(strip);
    return;
  }
  // Drawing anew must not drop the keyboard out of the strip.
  const had = strip.contains(document.activeElement) ? document.activeElement.closest('.tab') : null;
  const keys = (id) =>
    html` role="tab" aria-selected="${ACTIVE === id ? 'true' : 'false'}" tabindex="${rover === id ? '0' : '-1'}" data-id="${id}"`;
  const one = (id, label, title) =>
    html`<div class="tab fixed${ACTIVE === id ? ' on' : ''}"${keys(id)} title="${title}">${label}</div>`;
  const msgs = one(
    'msgs',
    html`<span class="tglyph">✉</span><span class="tt">Messages</span>`,
    'Every message between you and your agents',
  );
  const tabs = [one('radar', html`<span class="tt">${radarLabel()}</span>`, '')];
  const mainFirst = TABS.length && TABS[0].main;
  if (!mainFirst) tabs.push(msgs);
  TABS.forEach((t, i) => {
    tabs.push(
      html`<div class="tab${ACTIVE === t.id ? ' on' : ''}${t.main ? ' pinned' : ''}"${keys(t.id)} title="${t.title}">${tabDot(t, byId)}<span class="tt" dir="auto">${
        t.title
      }</span>${t.main ? '' : html`<span class="tx" data-close="${t.id}" title="Close">✕</span>`}</div>`,
    );
    if (i === 0 && mainFirst) tabs.push(msgs);
  });
  strip.replaceChildren(h(html`${tabs}`));
  if (had) {
    const back =
      strip.querySelector(`.tab[data-id="${CSS.escape(had.dataset.id)}"]`) || strip.querySelector('.tab[tabindex="0"]');
    if (back) back.focus({ preventScroll: true });
  }
  revealTab(strip);
}

// Scrolls the strip (and only the strip) so that the selected tab shows, once per selection: a strip the operator
// scrolled by hand stays where it was until the selection changes.
function revealTab(strip) {
  if (TAB_REVEALED === ACTIVE) return;
  const el = strip.querySelector('.tab.on');
  if (!el || !strip.clientWidth) return;
  TAB_REVEALED = ACTIVE;
  const s = strip.getBoundingClientRect();
  const r = el.getBoundingClientRect();
  if (r.left < s.left) strip.scrollLeft -= s.left - r.left + 8;
  else if (r.right > s.right) strip.scrollLeft += r.right - s.right + 8;
}

// Arrow keys, Home and End move the keyboard along the strip; Enter or Space opens the tab it is on.
function stripKeys(strip, e) {
  if (e.target.closest('.trename') || e.altKey || e.ctrlKey || e.metaKey) return;
  const tab = e.target.closest('.tab');
  if (!tab) return;
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    const t = tabOf(tab);
    if (t && t.id !== ACTIVE) selectTab(t.id);
    return;
  }
  const all = [...strip.querySelectorAll('.tab')];
  const at = all.indexOf(tab);
  const to = { ArrowLeft: at - 1, ArrowRight: at + 1, Home: 0, End: all.length - 1 }[e.key];
  if (to === undefined) return;
  e.preventDefault();
  const next = all[(to + all.length) % all.length];
  for (const el of all) el.tabIndex = el === next ? 0 : -1;
  TAB_FOCUS = next.dataset.id;
  next.focus();
}

function tabOf(el) {
  const tab = el && el.closest ? el.closest('.tab') : null;
  if (!tab) return null;
  const id = tab.dataset.id;
  return FIXED_TABS.includes(id) ? { id, kind: id, fixed: true } : TABS.find((t) => t.id === id) || null;
}

function closeTabAndAgent(t) {
  closeTab(t.id);
  closeSession(t.sid, false);
}

function tabMenu(e) {
  const t = tabOf(e.target);
  if (!t) return;
  e.preventDefault();
  const items = [];
  if (!isPinned(t)) items.push({ label: 'Close', action: () => closeTab(t.id) });
  if (!isPinned(t) && t.kind === 'local')
    items.push({ label: 'Close tab and agent', action: () => closeTabAndAgent(t) });
  items.push({
    label: 'Close other tabs',
    action: () => {
      selectTab(t.id);
      closeTabs((x) => x.id !== t.id);
    },
  });
  items.push({
    label: 'Close tabs to the right',
    action: () => {
      selectTab(t.id);
      const at = TABS.findIndex((x) => x.id === t.id);
      const right = new Set(TABS.slice(at + 1).map((x) => x.id));
      closeTabs((x) => right.has(x.id));
    },
  });
  popMenu(e.clientX, e.clientY, items);
}

function startRename(tabEl, t) {
  const tt = tabEl.querySelector('.tt');
  if (!tt) return;
  TAB_RENAMING = t.id;
  const input = document.createElement('input');
  input.className = 'trename';
  input.maxLength = 80;
  input.value = t.title;
  tt.replaceChildren(input);
  input.focus();
  input.select();
  let done = false;
  const finish = async (save) => {
    if (done) return;
    done = true;
    TAB_RENAMING = null;
    const name = input.value.trim();
    const tab = TABS.find((x) => x.id === t.id);
    if (save && tab && name !== tab.title) {
      if (tab.kind === 'local') {
        try {
          const r = await api('POST', '/api/local/' + encodeURIComponent(tab.sid) + '/rename', { name });
          const live = liveById(tab.id);
          tab.title = (r && r.title) || (live && live.title) || tab.title;
        } catch (err) {
          toast("Couldn't rename: " + err.message, true);
        }
      } else if (name) {
        tab.title = name;
      }
      saveTabs();
      drawStrip(true);
      refreshSnapshot();
    } else {
      drawStrip(true);
    }
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      finish(true);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      finish(false);
    }
    e.stopPropagation();
  });
  input.addEventListener('blur', () => finish(true));
}

function wireStrip(strip) {
  let swallowUntil = 0;
  strip.addEventListener('keydown', (e) => stripKeys(strip, e));
  // Coming back to the strip with Tab lands on the selected tab.
  strip.addEventListener('focusout', (e) => {
    if (strip.contains(e.relatedTarget) || TAB_FOCUS === null) return;
    TAB_FOCUS = null;
    for (const el of strip.querySelectorAll('.tab')) el.tabIndex = el.dataset.id === ACTIVE ? 0 : -1;
  });
  strip.addEventListener('click', (e) => {
    if (Date.now() < swallowUntil) {
      e.preventDefault();
      return;
    }
    if (e.target.closest('.trename')) return;
    const t = tabOf(e.target);
    if (!t) return;
    if (e.target.closest('.tx')) {
      if ((e.ctrlKey || e.metaKey) && t.kind === 'local') closeSession(t.sid, true);
      else if (!isPinned(t)) closeTab(t.id);
      return;
    }
    if (t.id !== ACTIVE) selectTab(t.id);
  });
  strip.addEventListener('mousedown', (e) => {
    if (e.button === 1) e.preventDefault();
  });
  strip.addEventListener('auxclick', (e) => {
    if (e.button !== 1) return;
    const t = tabOf(e.target);
    if (t && !isPinned(t)) {
      e.preventDefault();
      closeTab(t.id);
    }
  });
  strip.addEventListener('contextmenu', tabMenu);
  strip.addEventListener('dblclick', (e) => {
    const tt = e.target.closest('.tt');
    const t = tabOf(e.target);
    if (!tt || !t || isPinned(t) || t.kind === 'new' || t.kind === 'all') return;
    startRename(tt.closest('.tab'), t);
  });
  strip.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || e.target.closest('.tx') || e.target.closest('.trename')) return;
    const t = tabOf(e.target);
    if (!t || isPinned(t)) return;
    TAB_DRAG = { id: t.id, x: e.clientX, moved: false, target: null, after: false };
  });
  window.addEventListener('pointermove', (e) => {
    if (!TAB_DRAG) return;
    if (!TAB_DRAG.moved && Math.abs(e.clientX - TAB_DRAG.x) < 6) return;
    TAB_DRAG.moved = true;
    strip.classList.add('dragging');
    for (const el of strip.querySelectorAll('.drop-l,.drop-r')) el.classList.remove('drop-l', 'drop-r');
    const under = document.elementFromPoint(e.clientX, e.clientY);
    const over = under && strip.contains(under) ? tabOf(under) : null;
    TAB_DRAG.target = null;
    if (!over || isPinned(over) || over.id === TAB_DRAG.id) return;
    const el = under.closest('.tab');
    const r = el.getBoundingClientRect();
    TAB_DRAG.target = over.id;
    TAB_DRAG.after = e.clientX > r.left + r.width / 2;
    el.classList.add(TAB_DRAG.after ? 'drop-r' : 'drop-l');
  });
  window.addEventListener('pointerup', () => {
    const d = TAB_DRAG;
    TAB_DRAG = null;
    if (!d || !d.moved) return;
    strip.classList.remove('dragging');
    swallowUntil = Date.now() + 50;
    if (d.target) {
      const moving = TABS.find((t) => t.id === d.id);
      const rest = TABS.filter((t) => t.id !== d.id);
      const at = rest.findIndex((t) => t.id === d.target);
      if (moving && at >= 0) {
        rest.splice(d.after ? at + 1 : at, 0, moving);
        TABS = rest;
        saveTabs();
      }
    }
    drawStrip(true);
  });
}

function wireTabs() {
  if (TABS_WIRED) return;
  TABS_WIRED = true;
  const strip = $('tabs');
  if (strip) wireStrip(strip);
  const nb = $('newBtn');
  if (nb) nb.addEventListener('click', () => openComposer());
  const ab = $('allBtn');
  if (ab) ab.addEventListener('click', () => openBroadcast());
  document.addEventListener('keydown', composerKeys, true);
}

function openComposer() {
  if (curApp !== 'claude') showApp('claude');
  const have = TABS.find((t) => t.kind === 'new');
  if (have) {
    selectTab(have.id);
    return;
  }
  DRAFT.preset = null;
  DRAFT.flow = null;
  saveDraft();
  const t = { id: 'new-' + Date.now(), kind: 'new', sid: '', title: 'New session', main: false };
  TABS.push(t);
  selectTab(t.id);
}

function openBroadcast() {
  if (curApp !== 'claude') showApp('claude');
  if (!TABS.some((t) => t.id === 'all'))
    TABS.push({ id: 'all', kind: 'all', sid: '', title: 'Broadcast', main: false });
  selectTab('all');
}

function loadRecentDirs() {
  return getJson('/api/dirs').then((list) => {
    RECENT_DIRS = Array.isArray(list) ? list.filter((d) => typeof d === 'string') : [];
    const t = curTab();
    if (t && t.kind === 'new') drawDirChips();
  });
}

function flowRowVisible() {
  return flowList().length > 0 && DRAFT.target === 'local';
}

function folderDefault() {
  const ws = state ? activeWs() : null;
  return (ws && ws.folder) || DRAFT.dir || RECENT_DIRS[0] || '';
}

// label: text or markup; attrs: markup (html`data-x="${v}"`), so its quotes survive.
function chip(label, attrs, on, title) {
  return html`<button type="button" class="chip${on ? ' on' : ''}" aria-pressed="${on ? 'true' : 'false'}" ${attrs}${title ? html` title="${title}"` : ''}>${label}</button>`;
}

function renderComposer() {
  const el = $('view-new');
  if (!el) return;
  if (!['local', 'cloud', 'chat'].includes(DRAFT.target)) DRAFT.target = 'local';
  if (!Array.isArray(DRAFT.repos)) DRAFT.repos = [];
  loadRecentDirs();
  const ws = state ? activeWs() : null;
  const repos = ws && Array.isArray(ws.repos) ? ws.repos : [];
  const targets = [
    ['local', 'Local', 'Alt+⇧1', 'Claude Code in a new terminal tab'],
    ['cloud', 'Cloud', 'Alt+⇧2', 'a cloud session from the repo'],
    ['chat', 'Chat', 'Alt+⇧3', 'Talk only: no tools, nothing to act on'],
  ];
  const flows = flowList();
  const showFlow = flowRowVisible();
  const label =
    DRAFT.target === 'chat'
      ? 'Start chat ↗'
      : DRAFT.target === 'cloud'
        ? 'Launch in cloud ↗'
        : DRAFT.flow && showFlow
          ? 'Run flow ↗'
          : 'Launch ↗';
  const parts = [
    html`<div class="cmp"><div class="cmp-head"><h2>New session</h2><span class="hint">Alt+Shift+1/2/3 where · Alt+1–9 recent folder · Alt+M model · Alt+E effort · Alt+W worktree · Shift reverses</span></div>`,
  ];
  parts.push(
    html`<div class="cmp-targets" role="radiogroup">${targets.map(
      ([v, n, k, note]) =>
        html`<label class="target${DRAFT.target === v ? ' on' : ''}"><input type="radio" name="cmpTarget" data-target="${v}"${DRAFT.target === v ? ' checked' : ''}><b>${n}</b> <kbd>${k}</kbd><span class="note">${note}</span></label>`,
    )}</div>`,
  );
  if (showFlow) {
    parts.push(
      html`<div class="row"><span class="lbl">Flow</span><span class="hint">(from the Flows page; this session orchestrates it and your first message is the kickoff brief)</span><div class="chips">${chip(
        'none',
        html`data-flow=""`,
        !DRAFT.flow,
      )}${flows.map((f) =>
        chip(
          f.name,
          html`data-flow="${f.id}"`,
          DRAFT.flow === f.id,
          (Array.isArray(f.nodes) ? f.nodes.length : 0) + ' steps',
        ),
      )}</div></div>`,
    );
  }
  parts.push(
    html`<div class="row"><span class="lbl">Agent</span><span class="hint">(a premade persona from the Agents page; sets model and effort)</span><div class="chips">${chip(
      'none',
      html`data-preset=""`,
      !DRAFT.preset,
      'Plain Claude Code',
    )}${presetList().map((p) =>
      chip(p.name, html`data-preset="${p.name}"`, DRAFT.preset === p.name, p.role),
    )}</div></div>`,
  );
  parts.push(
    html`<div class="row"><span class="lbl">Model</span> <kbd>Alt+M</kbd><div class="models">${MODEL_CHOICES.map(
      ([v, n, note]) =>
        html`<label class="model${DRAFT.model === v ? ' on' : ''}"><input type="radio" name="cmpModel" data-model="${v}"${DRAFT.model === v ? ' checked' : ''}><b>${n}</b><span class="note">${note}</span></label>`,
    )}</div></div>`,
  );
  if (DRAFT.target === 'cloud') {
    parts.push(
      html`<div class="row"><span class="lbl">Repos</span><span class="hint">(one cloud session per repo; none = the directory's repo)</span><div class="chips">${
        repos.length
          ? repos.map((r) => chip(r, html`data-repo="${r}"`, DRAFT.repos.includes(r)))
          : html`<span class="muted">No repos on this workspace yet: add them in Settings → Workspace.</span>`
      }</div></div>`,
    );
  }
  parts.push(
    html`<div class="cmp-cols"><div class="row cmp-dir"${DRAFT.target === 'chat' ? ' hidden' : ''}><span class="lbl">Directory</span><input id="cmpDir" type="text" spellcheck="false" value="${folderDefault()}"><div class="chips" id="cmpDirs"></div><div class="cmp-wt"${DRAFT.target !== 'local' ? ' hidden' : ''}><label><input type="checkbox" id="cmpWt"${
      DRAFT.worktree ? ' checked' : ''
    }> New worktree <kbd>Alt+W</kbd></label><input id="cmpWtName" type="text" maxlength="100" placeholder="name (optional; Claude picks one)" value="${
      DRAFT.wtName || ''
    }"${DRAFT.worktree ? '' : ' hidden'}></div></div>`,
  );
  parts.push(
    html`<div class="row"><span class="lbl">Effort</span> <kbd>Alt+E</kbd><div class="chips">${EFFORT_CHOICES.map((v) => chip(v, html`data-effort="${v}"`, DRAFT.effort === v))}</div></div>`,
  );
  parts.push(html`</div></div>`);
  parts.push(
    html`<div class="replybar cmp-bar"><textarea id="cmpPrompt" rows="3" placeholder="First message… (Enter to launch, Shift+Enter for newline)"></textarea><button type="button" id="cmpGo" class="primary"${
      LAUNCHING ? ' disabled' : ''
    }>${label}</button></div><div class="err" id="cmpErr"></div>`,
  );
  el.replaceChildren(h(html`${parts}`));
  $('cmpPrompt').value = DRAFT.prompt || '';
  drawDirChips();
  wireComposer(el);
  $('cmpPrompt').focus();
}

function drawDirChips() {
  const box = $('cmpDirs');
  const field = $('cmpDir');
  if (!box || !field) return;
  if (!field.value && !DRAFT.dir && RECENT_DIRS[0] && document.activeElement !== field) field.value = folderDefault();
  box.replaceChildren(
    h(
      html`${RECENT_DIRS.slice(0, 9).map((d, i) =>
        chip(html`<kbd>Alt+${i + 1}</kbd> ${shortHome(d)}`, html`data-dir="${d}"`, field.value === d, d),
      )}`,
    ),
  );
}

function wireComposer(el) {
  if (el.dataset.wired) return;
  el.dataset.wired = '1';
  el.addEventListener('click', (e) => {
    const b = e.target.closest('[data-preset],[data-flow],[data-repo],[data-effort],[data-dir]');
    if (!b) return;
    const d = b.dataset;
    if ('preset' in d) {
      const p = presetList().find((x) => x.name === d.preset);
      DRAFT.preset = p ? p.name : null;
      if (p) {
        DRAFT.target = 'local';
        DRAFT.flow = null;
        if (p.model) DRAFT.model = p.model;
        if (p.effort) DRAFT.effort = p.effort;
      }
    } else if ('flow' in d) {
      const f = flowList().find((x) => x.id === d.flow);
      DRAFT.flow = f ? f.id : null;
      if (f) {
        DRAFT.target = 'local';
        DRAFT.preset = null;
      }
    } else if ('repo' in d) {
      DRAFT.repos = DRAFT.repos.includes(d.repo) ? DRAFT.repos.filter((r) => r !== d.repo) : [...DRAFT.repos, d.repo];
    } else if ('effort' in d) {
      DRAFT.effort = d.effort;
    } else if ('dir' in d) {
      $('cmpDir').value = d.dir;
      DRAFT.dir = d.dir;
      saveDraft();
      drawDirChips();
      return;
    }
    saveDraft();
    renderComposer();
  });
  el.addEventListener('change', (e) => {
    const t = e.target;
    if (t.dataset.target) {
      DRAFT.target = t.dataset.target;
      saveDraft();
      renderComposer();
    } else if (t.dataset.model) {
      DRAFT.model = t.dataset.model;
      saveDraft();
      renderComposer();
    } else if (t.id === 'cmpWt') {
      DRAFT.worktree = t.checked;
      saveDraft();
      $('cmpWtName').hidden = !t.checked;
    } else if (t.id === 'cmpDir') {
      DRAFT.dir = t.value.trim();
      saveDraft();
    }
  });
  el.addEventListener('input', (e) => {
    const t = e.target;
    if (t.id === 'cmpPrompt') {
      DRAFT.prompt = t.value;
      saveDraft();
    } else if (t.id === 'cmpWtName') {
      DRAFT.wtName = t.value;
      saveDraft();
    } else if (t.id === 'cmpDir') drawDirChips();
  });
  el.addEventListener('focusout', (e) => {
    if (e.target.id === 'cmpDir') {
      DRAFT.dir = e.target.value.trim();
      saveDraft();
    }
  });
  el.addEventListener('keydown', (e) => {
    if (e.target.id === 'cmpPrompt' && e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      launch();
    }
  });
  el.addEventListener('click', (e) => {
    if (e.target.closest('#cmpGo')) launch();
  });
}

function cycle(list, cur, back) {
  const i = list.indexOf(cur);
  return list[(i + (back ? -1 : 1) + list.length) % list.length];
}

function composerKeys(e) {
  const t = curTab();
  if (!t || t.kind !== 'new' || !e.altKey || e.ctrlKey || e.metaKey || dialogOpen()) return;
  const dirField = $('cmpDir');
  const take = () => {
    if (dirField && document.activeElement === dirField) DRAFT.dir = dirField.value.trim();
  };
  const m = /^Digit([1-9])$/.exec(e.code);
  if (m && e.shiftKey) {
    const n = +m[1];
    if (n > 3) return;
    e.preventDefault();
    take();
    DRAFT.target = ['local', 'cloud', 'chat'][n - 1];
  } else if (m) {
    const d = RECENT_DIRS[+m[1] - 1];
    if (!d || DRAFT.target === 'chat') return;
    e.preventDefault();
    DRAFT.dir = d;
    if (dirField) dirField.value = d;
  } else if (e.code === 'KeyM') {
    e.preventDefault();
    take();
    DRAFT.model = cycle(
      MODEL_CHOICES.map((x) => x[0]),
      DRAFT.model,
      e.shiftKey,
    );
  } else if (e.code === 'KeyE') {
    e.preventDefault();
    take();
    DRAFT.effort = cycle(EFFORT_CHOICES, DRAFT.effort, e.shiftKey);
  } else if (e.code === 'KeyW') {
    if (DRAFT.target !== 'local') return;
    e.preventDefault();
    take();
    DRAFT.worktree = !DRAFT.worktree;
  } else {
    return;
  }
  saveDraft();
  renderComposer();
}

// The body of POST /api/local/new for the draft as it stands.
function launchBody(cwd) {
  const ws = state ? activeWs() : null;
  const wsRepos = ws && Array.isArray(ws.repos) ? ws.repos : [];
  const target = DRAFT.target;
  const body = {
    cwd: String(cwd || '').trim(),
    model: DRAFT.model,
    prompt: DRAFT.prompt || '',
    target,
    effort: DRAFT.effort === 'default' ? null : DRAFT.effort,
    repos: target === 'cloud' ? DRAFT.repos.filter((r) => wsRepos.includes(r)) : [],
    worktree: target === 'local' && DRAFT.worktree ? DRAFT.wtName || '' : null,
  };
  if (target === 'local') {
    const p = presetList().find((x) => x.name === DRAFT.preset);
    if (p) {
      body.persona = p.persona;
      body.preset = p.name;
    }
    const f = flowList().find((x) => x.id === DRAFT.flow);
    if (f) body.flow = f.id;
  }
  return body;
}

async function launch() {
  if (LAUNCHING) return;
  const prompt = $('cmpPrompt');
  if (prompt) DRAFT.prompt = prompt.value;
  const field = $('cmpDir');
  const body = launchBody(field ? field.value : DRAFT.dir);
  const snapNow = snap || {};
  const knownLocal = new Set((Array.isArray(snapNow.local) ? snapNow.local : []).map((s) => s.id));
  const knownCloud = new Set((Array.isArray(snapNow.cloud) ? snapNow.cloud : []).map((s) => s.id));
  const setErr = (text) => {
    const e = $('cmpErr');
    if (e) e.textContent = text;
  };
  const setBusy = (on) => {
    LAUNCHING = on;
    const b = $('cmpGo');
    if (b) b.disabled = on;
  };
  setBusy(true);
  setErr('');
  let reply;
  try {
    reply = await api('POST', '/api/local/new', body);
  } catch (err) {
    setErr(err.message);
    setBusy(false);
    return;
  }
  const cwd = (reply && reply.cwd) || '';
  const dirs = reply && Array.isArray(reply.dirs) ? reply.dirs : [];
  const launched = (reply && +reply.launched) || Date.now();
  DRAFT.prompt = '';
  if (body.target === 'local') DRAFT.dir = cwd;
  saveDraft();
  if (prompt && curTab() && curTab().kind === 'new') prompt.value = '';
  toast(
    body.target === 'cloud'
      ? 'Starting ' + dirs.length + ' cloud session' + (dirs.length > 1 ? 's' : '') + '…'
      : body.target === 'chat'
        ? 'Starting a chat…'
        : 'Launched in your terminal; waiting for the session…',
  );
  // Optional overrides a test may set on window before the page loads; absent in use.
  const tries = typeof LAUNCH_TRIES !== 'undefined' ? LAUNCH_TRIES : 30;
  const wait = typeof LAUNCH_WAIT_MS !== 'undefined' ? LAUNCH_WAIT_MS : 2000;
  for (let i = 0; i < tries; i++) {
    await new Promise((r) => setTimeout(r, wait));
    try {
      await refreshSnapshot({ fresh: true });
    } catch (_) {
      /* the next try asks again */
    }
    const s = snap || {};
    let found = null;
    if (body.target === 'cloud') {
      const c = (Array.isArray(s.cloud) ? s.cloud : []).find((x) => !knownCloud.has(x.id));
      if (c) found = liveAgents().find((a) => a.kind === 'cloud' && a.sid === c.id);
    } else {
      const l = (Array.isArray(s.local) ? s.local : []).find(
        (x) =>
          !knownLocal.has(x.id) &&
          typeof x.cwd === 'string' &&
          (x.cwd === cwd || x.cwd.startsWith(cwd.replace(/\/$/, '') + '/')) &&
          (+x.started || 0) >= launched - 5000,
      );
      if (l) found = liveAgents().find((a) => a.kind === 'local' && a.sid === l.id);
    }
    if (found) {
      setBusy(false);
      const comp = TABS.find((t) => t.kind === 'new');
      if (comp) TABS = TABS.filter((t) => t !== comp);
      openTab(found);
      return;
    }
  }
  setErr("Launched, but the session hasn't shown up yet. Check the terminal tab.");
  setBusy(false);
}

function bcTargets() {
  return liveAgents().filter((a) => (a.kind === 'local' || a.kind === 'cloud') && a.status !== 'offline');
}

function renderBroadcast() {
  const el = $('view-all');
  if (!el) return;
  if (!$('bcText')) {
    el.replaceChildren(
      h(
        '<div class="bc"><div class="cmp-head"><h2>Broadcast</h2><span class="hint">one message to every agent you pick · Cyrus agents take work through Linear, so they\'re left out</span></div>' +
          '<div class="row"><span class="lbl">Recipients</span> <span id="bcCount"></span><div class="chips" id="bcChips"></div></div></div>' +
          '<div class="replybar"><textarea id="bcText" rows="3" placeholder="Message to all selected agents… (Enter to send, Shift+Enter for newline)"></textarea><button type="button" id="bcGo" class="primary"></button></div>',
      ),
    );
    el.addEventListener('click', (e) => {
      const c = e.target.closest('[data-bc]');
      if (c) {
        const id = c.dataset.bc;
        if (BC_OFF.has(id)) BC_OFF.delete(id);
        else BC_OFF.add(id);
        renderBroadcast();
      } else if (e.target.closest('#bcGo')) sendBroadcast();
    });
    $('bcText').addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        sendBroadcast();
      }
    });
  }
  const all = bcTargets();
  const on = all.filter((a) => !BC_OFF.has(a.id));
  if (same('bc.view', [all.map((a) => [a.id, a.status, a.title, a.kind, a.sub]), [...BC_OFF], BC_SENDING])) return;
  $('bcCount').textContent = '(' + on.length + ' of ' + all.length + ')';
  $('bcChips').replaceChildren(
    h(
      all.length
        ? html`${all.map((a) =>
            chip(
              html`<span class="dot ${a.status}"></span>${a.title}`,
              html`data-bc="${a.id}"`,
              !BC_OFF.has(a.id),
              a.kind + ' · ' + (a.sub || ''),
            ),
          )}`
        : '<span class="muted">No local or cloud agents running.</span>',
    ),
  );
  const b = $('bcGo');
  b.textContent = on.length ? 'Send to ' + on.length : 'Send to all';
  b.disabled = BC_SENDING;
}

function sendPath(a) {
  return (a.kind === 'cloud' ? '/api/cloud/' : '/api/local/') + encodeURIComponent(a.sid) + '/send';
}

async function sendBroadcast() {
  const ta = $('bcText');
  const text = ta ? ta.value.trim() : '';
  const to = bcTargets().filter((a) => !BC_OFF.has(a.id));
  if (!text || !to.length || BC_SENDING) return;
  BC_SENDING = true;
  renderBroadcast();
  const results = await Promise.all(
    to.map((a) =>
      api('POST', sendPath(a), { text }).then(
        () => null,
        (err) => a.title + ': ' + err.message,
      ),
    ),
  );
  BC_SENDING = false;
  const failed = results.filter(Boolean);
  if (!failed.length) {
    if ($('bcText') && $('bcText').value.trim() === text) $('bcText').value = '';
    toast('Sent to ' + to.length + ' agent' + (to.length === 1 ? '' : 's'));
  } else {
    toast('Sent to ' + (to.length - failed.length) + ' of ' + to.length + '. Failed: ' + failed.join('; '), true);
  }
  renderBroadcast();
}
