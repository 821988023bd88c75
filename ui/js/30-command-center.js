// Command center: snapshot refresh, agent model, status counts, usage gauges, agent feed, machine load, skills list and status board (the radar is in 31-radar.js). Routes: GET /api/snapshot, POST /api/local/{id}/close.

const PERF_POINTS = 60;
const CLOUD_IDLE_HOURS = 72;
const STATUS_RANK = { attention: 0, active: 1, idle: 2, offline: 3 };
const STATUS_LABEL = { attention: 'Needs you', active: 'Working', idle: 'Idle', offline: 'Offline' };
const CYRUS_LABEL = {
  pending: 'starting',
  active: 'working',
  stopping: 'stopping',
  awaitingInput: 'needs you',
  complete: 'done',
  error: 'error',
  stale: 'stale',
};
const CYRUS_OPEN = new Set(['pending', 'active', 'stopping', 'awaitingInput']);
const PINNED_SKILL_GROUPS = ['user', 'quenmarle'];
// A snapshot request that hangs longer than this is given up, so that the
// poll (one request at a time) cannot stall for good behind it.
const SNAP_TIMEOUT_MS = 20000;

function rank(status) {
  return status in STATUS_RANK ? STATUS_RANK[status] : 4;
}

// 32-bit FNV-1a over the id, one step per code point, as a fraction in [0, 1):
// a node's starting angle stays the same across reloads.
function hash(id) {
  let h = 2166136261;
  for (const ch of String(id)) {
    h ^= ch.charCodeAt(0);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return (h >>> 0) / 4294967296;
}

function fmtMb(mb) {
  return mb >= 1024 ? (mb / 1024).toFixed(1) + ' GB' : Math.round(mb) + ' MB';
}

function shortCwd(cwd) {
  return String(cwd || '').replace(/^\/home\/[^/]+/, '~');
}

function lastFolder(path) {
  const parts = String(path || '')
    .split('/')
    .filter(Boolean);
  return parts.length ? parts[parts.length - 1] : '';
}

// Times come as milliseconds (local sessions) or RFC 3339 texts (cloud,
// Linear); the page compares and ages them as milliseconds.
function toMs(v) {
  if (typeof v === 'number' && isFinite(v)) return v < 1e12 ? v * 1000 : v;
  if (typeof v === 'string' && v) {
    const n = Date.parse(v);
    return isNaN(n) ? 0 : n;
  }
  return 0;
}

function isText(v) {
  return typeof v === 'string' && v !== '';
}

function localAgent(s) {
  const sp = s.spawned && typeof s.spawned === 'object' ? s.spawned : null;
  const main = s.name === 'orchestrator';
  const base = s.title || s.name || lastFolder(s.cwd);
  const cwd = isText(s.cwd) ? s.cwd : '';
  const short = shortCwd(cwd);
  const memKnown = typeof s.mem_mb === 'number';
  const meta = [
    isText(s.model) ? s.model.replace(/^claude-/, '') : '',
    isText(s.effort) ? 'effort ' + s.effort : '',
    short,
    memKnown ? (s.cpu == null ? 0 : s.cpu) + '% cpu · ' + fmtMb(s.mem_mb) : '',
    s.pid ? 'pid ' + s.pid : '',
    isText(s.version) ? 'v' + s.version : '',
  ]
    .filter(Boolean)
    .join(' · ');
  const subs = (Array.isArray(s.subagents) ? s.subagents : []).map((x) => ({
    description: x && x.description,
    type: x && x.type,
    model: x && x.model,
    active: !!(x && x.active),
    status: x && x.active ? 'active' : 'idle',
  }));
  return {
    ring: 0,
    kind: 'local',
    id: 'l' + s.id,
    sid: s.id,
    title: (main ? '◆ ' : sp ? '◈ ' : '') + (base || ''),
    sub: s.doing || (sp && sp.persona && !sp.preset ? 'spawned · ' + sp.persona : short),
    status: s.ask ? 'attention' : s.status === 'busy' ? 'active' : 'idle',
    t: toMs(s.updated),
    meta,
    git: s.git && s.git.branch ? s.git : null,
    subs,
    chat: !!s.chat,
    main,
    team: !main && !!(sp && sp.team),
    preset: !main && sp && sp.preset ? sp.preset : null,
    flow: !main && sp && sp.flow ? sp.flow : null,
    spawned: sp && !sp.preset ? sp : null,
    cwd,
    human: s.human || null,
    desc: s.desc && s.desc !== base ? s.desc : null,
    last: s.last_task || null,
    doing: s.doing || null,
    ask: s.ask || null,
    started: toMs(s.started),
  };
}

function cyrusAgent(c) {
  const url = String(c.url || '');
  const tasks = (Array.isArray(c.tasks) ? c.tasks : []).map((t) =>
    Object.assign({}, t, { open: CYRUS_OPEN.has(t && t.status) }),
  );
  const open = tasks.filter((t) => t.open);
  const lead = open[0] || tasks[0];
  let status;
  if (c.status === 'offline') status = 'offline';
  else if (open.some((t) => t.status === 'awaitingInput')) status = 'attention';
  else if (open.length || c.status !== 'idle') status = 'active';
  else status = 'idle';
  const issue = (lead && lead.issue) || {};
  return {
    ring: 1,
    kind: 'cyrus',
    id: 'y' + url,
    sid: url,
    title: (c.name || '') + ' · cyrus',
    sub: lead
      ? (issue.identifier || '') + ' · ' + ((lead.latest && lead.latest.text) || issue.title || '')
      : url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, ''),
    status,
    t: lead ? toMs(lead.updated) : 0,
    meta:
      c.error ||
      'cyrus v' +
        (c.version == null ? '?' : c.version) +
        ' · ' +
        open.length +
        ' open task' +
        (open.length === 1 ? '' : 's'),
    git: null,
    subs: tasks.map((t) => ({
      id: t.id,
      description: ((t.issue && t.issue.identifier) || '') + ' ' + ((t.issue && t.issue.title) || ''),
      model: t.status in CYRUS_LABEL ? CYRUS_LABEL[t.status] : t.status,
      type: 'linear task',
      active: t.open,
      status: t.open ? 'active' : 'idle',
      updated: t.updated,
    })),
    url,
    tasks,
  };
}

function cloudAgent(c, now) {
  const status = c.status === 'requires_action' ? 'attention' : c.status === 'running' ? 'active' : 'idle';
  const t = toMs(c.updated);
  if (c.status === 'idle' && now - t >= CLOUD_IDLE_HOURS * 3600e3) return null;
  const om = [c.origin, c.model].filter(isText).join(' · ');
  const branches = c.branches && typeof c.branches === 'object' ? c.branches : {};
  const repo = Object.keys(branches)[0];
  let git = null;
  if (repo && branches[repo]) {
    const wt = (c.worktree && c.worktree[repo]) || {};
    git = { branch: branches[repo], dirty: wt.is_dirty ? 1 : 0, ahead: wt.unpushed_count || 0, behind: 0, repo };
  }
  return {
    ring: 2,
    kind: 'cloud',
    id: c.id,
    sid: c.id,
    title: c.title || c.id,
    sub: c.detail || om,
    status,
    t,
    meta: c.needs || om,
    git,
    subs: [],
    url: c.url || null,
    ctx: typeof c.ctx === 'number' ? c.ctx : null,
    needs: c.needs || null,
    repo: repo || (Array.isArray(c.repos) && isText(c.repos[0]) ? c.repos[0] : null),
  };
}

// One model per snapshot: views that call agents() many times per poll share
// it (each call gets its own array; the agents themselves are shared).
let agentsOf = null;
let agentsList = [];

function agents() {
  return currentAgents().slice();
}

function currentAgents() {
  if (!snap) return [];
  if (agentsOf !== snap) {
    const now = Date.now();
    const list = [];
    for (const s of Array.isArray(snap.local) ? snap.local : [])
      if (s && typeof s === 'object') list.push(localAgent(s));
    for (const c of Array.isArray(snap.cyrus) ? snap.cyrus : [])
      if (c && typeof c === 'object') list.push(cyrusAgent(c));
    if (Array.isArray(snap.cloud))
      for (const c of snap.cloud) {
        const a = c && typeof c === 'object' ? cloudAgent(c, now) : null;
        if (a) list.push(a);
      }
    agentsOf = snap;
    agentsList = list;
  }
  return agentsList;
}

function liveAgent(id) {
  return currentAgents().find((a) => a.id === id) || null;
}

function byStatusThenNewest(a, b) {
  return rank(a.status) - rank(b.status) || b.t - a.t;
}

function agentTag(a) {
  const tag = (text, tip) => html`<span class="atag" title="${tip}">${text}</span>`;
  if (a.main) return tag('ALWAYS ON', 'Main corvantis session, always on (restarted automatically)');
  if (a.flow) return tag('FLOW', 'Orchestrator running a flow from the Flows page');
  if (a.team) return tag('TEAM', 'Always-on team agent (Agents page); message it with send_message using this name');
  if (a.preset) return tag(String(a.preset).toUpperCase(), 'Premade agent (Agents page)');
  if (a.spawned) return tag('SPAWNED', 'Spawned by an agent; message it with send_message using this name');
  return raw('');
}

function gitTitle(g) {
  const lines = ['branch ' + g.branch + (g.repo ? ' in ' + g.repo : '')];
  lines.push(
    g.dirty
      ? '±' + g.dirty + ': ' + g.dirty + ' file' + (g.dirty > 1 ? 's' : '') + ' with uncommitted changes'
      : 'no uncommitted changes',
  );
  if (g.ahead) lines.push('↑' + g.ahead + ': commits not pushed yet');
  if (g.behind) lines.push('↓' + g.behind + ": commits on the remote you haven't pulled");
  return lines.join('\n');
}

function gitChip(g) {
  if (!g || !g.branch) return raw('');
  let text = '⎇ ' + g.branch;
  if (g.dirty) text += ' ±' + g.dirty;
  if (g.ahead) text += ' ↑' + g.ahead;
  if (g.behind) text += ' ↓' + g.behind;
  return html`<span class="gitchip" title="${gitTitle(g)}">${text}</span>`;
}

// ---- snapshot refresh ----

// One request at a time. Callers that need a snapshot taken after their call
// (after a launch, a close, an answer) wait for the next request that starts
// after them; all of them that arrive during one request share one follow-up.
const snapPoll = oneAtATime(async () => {
  try {
    applySnapshot(await fetchSnapshot());
    return true;
  } catch (e) {
    setLinkLost(true);
    return false;
  }
});
const perf = { machine: [], sessions: new Map(), sys: null };

function refreshSnapshot(opts) {
  return opts && opts.fresh ? snapPoll.fresh() : snapPoll.run();
}

function refresh() {
  return refreshSnapshot();
}

async function fetchSnapshot() {
  if (!state || state.active == null) throw new Error('no settings yet');
  const ctl = typeof AbortController === 'function' ? new AbortController() : null;
  const timer = ctl ? setTimeout(() => ctl.abort(), SNAP_TIMEOUT_MS) : 0;
  try {
    const r = await fetch('/api/snapshot?ws=' + encodeURIComponent(state.active), ctl ? { signal: ctl.signal } : {});
    const text = await r.text();
    if (!r.ok) throw new Error(text || 'HTTP ' + r.status);
    const j = JSON.parse(text);
    if (!j || typeof j !== 'object' || Array.isArray(j)) throw new Error('bad snapshot');
    return j;
  } finally {
    if (ctl) clearTimeout(timer);
  }
}

function setLinkLost(lost) {
  const el = $('live');
  if (el && el.hidden !== !lost) el.hidden = !lost;
  if (!lost) retrySkinMark();
}

function pushPoint(series, p) {
  series.push(p);
  if (series.length > PERF_POINTS) series.shift();
}

function applySnapshot(reply) {
  snap = reply;
  setLinkLost(false);
  const sys = reply.sys;
  if (sys && typeof sys === 'object') {
    pushPoint(perf.machine, { cpu: +sys.cpu || 0, mem: +sys.mem_mb || 0 });
    perf.sys = sys;
  }
  // Histories of sessions that are gone are dropped: the page may stay open
  // for weeks of short sessions.
  const seen = new Set();
  for (const s of Array.isArray(reply.local) ? reply.local : []) {
    if (!s || typeof s.mem_mb !== 'number') continue;
    seen.add(s.id);
    let series = perf.sessions.get(s.id);
    if (!series) perf.sessions.set(s.id, (series = []));
    pushPoint(series, { cpu: +s.cpu || 0, mem: s.mem_mb });
  }
  for (const id of perf.sessions.keys()) if (!seen.has(id)) perf.sessions.delete(id);
  // A failing view of another section must not read as a lost link; it is
  // still reported as the page error it is.
  const step = (f) => {
    try {
      f();
    } catch (e) {
      setTimeout(() => {
        throw e;
      });
    }
  };
  step(render);
  step(drawLoad);
  step(renderInboxFromSnap);
}

// ---- render ----

function render() {
  const list = agents();
  drawCounts(list);
  detectTransitions(list);
  drawGauges();
  drawFeed(list);
  drawSkills();
  syncNodes(list);
  renderTabs();
  renderBoard();
}

function drawCounts(list) {
  const el = $('counts');
  if (!el) return;
  const n = { active: 0, attention: 0, idle: 0 };
  let subs = 0;
  for (const a of list) {
    if (a.status in n) n[a.status]++;
    for (const s of a.subs || []) if (s.active) subs++;
  }
  const markup = String(
    html`${['active', 'attention', 'idle'].map(
      (s) => html`<span class="cnt s-${s}"><b>${n[s]}</b> ${STATUS_LABEL[s].toLowerCase()}</span>`,
    )}<span class="cnt"><b>${subs}</b> subagents</span>`,
  );
  if (el.dataset.html !== markup) {
    el.dataset.html = markup;
    el.innerHTML = markup;
  }
}

// Relative times are the only texts a poll changes without a change of data:
// they are written into their text nodes, so nothing is rebuilt for them.
function updateAgos(root) {
  for (const el of root.querySelectorAll('[data-ago]')) {
    const text = ago(+el.dataset.ago);
    const node = el.firstChild;
    if (node && node.nodeType === 3) {
      if (node.nodeValue !== text) node.nodeValue = text;
    } else el.textContent = text;
  }
}

// Puts exactly `nodes` into `parent`, in order, moving or inserting only what
// is out of place.
function reconcile(parent, nodes) {
  let cur = parent.firstChild;
  for (const n of nodes) {
    if (cur === n) {
      cur = cur.nextSibling;
      continue;
    }
    parent.insertBefore(n, cur);
  }
  while (cur) {
    const next = cur.nextSibling;
    parent.removeChild(cur);
    cur = next;
  }
}

function fromHtml(markup) {
  const frag = h(markup);
  return frag.firstElementChild;
}

// ---- usage gauges ----

const GAUGE_R = 46;
const GAUGE_C = 2 * Math.PI * GAUGE_R;

function gaugeLevel(percent, severity) {
  if (severity === 'critical' || percent >= 90) return 'danger';
  if (severity === 'warning' || percent >= 70) return 'attention';
  return 'accent';
}

function gaugeLabel(l) {
  if (l.kind === 'session') return '5h';
  if (l.kind === 'weekly_all') return 'week';
  const model = l.scope && l.scope.model;
  if (model && isText(model.display_name)) return model.display_name;
  return String(l.kind == null ? '' : l.kind).replace(/_/g, ' ');
}

function gaugeSkeleton() {
  let ticks = '';
  for (let i = 0; i < 28; i++) {
    const ang = ((135 + (i * 270) / 27) * Math.PI) / 180;
    const r2 = i % 9 === 0 ? 60 : 57;
    const c = Math.cos(ang);
    const s = Math.sin(ang);
    ticks +=
      'M' +
      (60 + 54 * c).toFixed(2) +
      ' ' +
      (60 + 54 * s).toFixed(2) +
      'L' +
      (60 + r2 * c).toFixed(2) +
      ' ' +
      (60 + r2 * s).toFixed(2);
  }
  const arc = (cls) =>
    html`<circle class="${cls}" cx="60" cy="60" r="46" transform="rotate(135 60 60)" stroke-dasharray="${(0.75 * GAUGE_C).toFixed(2)} ${GAUGE_C.toFixed(2)}"/>`;
  return html`<div class="gauge"><svg viewBox="0 0 120 104" width="120" height="104" aria-hidden="true">${arc('g-track')}${[
    html`<circle class="g-val" cx="60" cy="60" r="46" transform="rotate(135 60 60)" stroke-dasharray="0 ${GAUGE_C.toFixed(2)}"/>`,
    html`<path class="g-ticks" d="${ticks}"/>`,
    html`<text class="g-pct" x="60" y="64"> <tspan class="g-sign">%</tspan></text>`,
    html`</svg><span class="g-label"> </span><span class="g-reset" data-short="1"> </span></div>`,
  ]}`;
}

function updateGauge(el, g) {
  const level = gaugeLevel(g.percent, g.severity);
  setAttr(el, 'class', 'gauge g-' + level);
  const len = (0.75 * GAUGE_C * Math.max(0, Math.min(g.percent, 100))) / 100;
  setAttr(el.querySelector('.g-val'), 'stroke-dasharray', len.toFixed(2) + ' ' + GAUGE_C.toFixed(2));
  setText(el.querySelector('.g-pct'), String(Math.round(g.percent)));
  // The label is page text over the drawing (or under it, in a smaller gauge): a name too long
  // for its room ends in an ellipsis, the full name its tooltip. Its length lets a full-size
  // gauge set a name a little too wide for the arc's opening a little smaller instead.
  const label = el.querySelector('.g-label');
  setText(label, g.label);
  setAttr(label, 'title', g.label);
  const chars = String(Math.max(1, g.label.length));
  if (label.style.getPropertyValue('--chars') !== chars) label.style.setProperty('--chars', chars);
  const reset = el.querySelector('.g-reset');
  setAttr(reset, 'data-reset', g.reset ? null : g.resetsAt || null);
  setText(reset, g.reset ? 'reset' : g.resetsAt ? until(g.resetsAt) : ' ');
}

function forecastModel(f) {
  const bars = Array.isArray(f.bars) ? f.bars.map((v) => +v || 0) : [];
  let verdict;
  if (f.eta_ms == null) verdict = 'no recent burn';
  else if (f.hits_before_reset) {
    const d = new Date(f.eta_ms);
    verdict =
      'cap ' +
      dayLabel(d, new Date()).slice(0, 3) +
      ' ' +
      localeFormat('hh:mm', { hour: '2-digit', minute: '2-digit' }).format(d);
  } else verdict = '✓ under cap';
  const rate =
    f.pct_per_hour != null
      ? (+f.pct_per_hour).toFixed(2) + '%/h'
      : Math.round((+f.rate_per_hour || 0) / 1000) + 'k tok/h';
  return { bars, verdict, rate, warn: !!f.hits_before_reset };
}

function forecastBars(bars) {
  if (!bars.length) return '';
  const max = Math.max(1, ...bars);
  const w = 120 / bars.length;
  let d = '';
  for (let i = 0; i < bars.length; i++) {
    const bh = Math.max(0.5, (bars[i] / max) * 28);
    d +=
      'M' +
      (i * w).toFixed(2) +
      ' 30h' +
      (w - 0.6).toFixed(2) +
      'v' +
      (-bh).toFixed(2) +
      'h' +
      (-(w - 0.6)).toFixed(2) +
      'z';
  }
  return d;
}

function drawGauges() {
  const el = $('gauges');
  if (!el || !snap) return;
  const u = snap.usage && typeof snap.usage === 'object' ? snap.usage : { error: 'no usage' };
  let shape;
  let gauges = [];
  let fc = null;
  if (u.error != null) shape = 'error:' + u.error;
  else {
    const limits = Array.isArray(u.limits) ? u.limits.filter((l) => l && typeof l === 'object') : [];
    gauges = limits.map((l) => ({
      percent: typeof l.percent === 'number' ? l.percent : 0,
      label: gaugeLabel(l),
      resetsAt: l.reset ? null : l.resets_at || null,
      severity: l.severity,
      reset: !!l.reset,
    }));
    if (u.forecast && typeof u.forecast === 'object' && limits.some((l) => l.kind === 'weekly_all'))
      fc = forecastModel(u.forecast);
    shape = gauges.length ? 'g:' + gauges.length + (fc ? ':f' : '') : 'none';
  }
  if (el.dataset.shape !== shape) {
    el.dataset.shape = shape;
    // How wide the row may grow: the stylesheet gives each gauge at most its full size.
    el.style.setProperty('--cells', String(gauges.length));
    if (shape.startsWith('error:')) el.innerHTML = html`<span class="gauge-err">${u.error}</span>`;
    else if (shape === 'none') el.innerHTML = '<span class="gauge-none">no limits reported</span>';
    else {
      el.innerHTML = html`${gauges.map(gaugeSkeleton)}${
        fc
          ? raw(
              '<div class="forecast" title="Estimate from local transcript tokens; cloud sessions also count toward the limit.">' +
                '<svg viewBox="0 0 120 30" width="120" height="30" aria-hidden="true"><path class="fc-bars"/></svg>' +
                '<div class="fc-verdict"> </div><div class="fc-rate"> </div></div>',
            )
          : ''
      }`;
    }
  }
  if (u.error != null) {
    setAttr(el, 'title', null);
    return;
  }
  const cells = el.querySelectorAll('.gauge');
  gauges.forEach((g, i) => cells[i] && updateGauge(cells[i], g));
  const tip = [];
  const extra = u.extra_usage;
  if (extra && extra.is_enabled) tip.push('extra usage ' + (extra.utilization == null ? 0 : extra.utilization) + '%');
  if (u.fetched) tip.push('read ' + ago(u.fetched) + ' ago from ' + u.source);
  if (u.stale) tip.push(String(u.stale));
  tip.push('refreshes at most every 10 minutes');
  setAttr(el, 'title', tip.join('\n'));
  const cell = el.querySelector('.forecast');
  if (cell && fc) {
    setAttr(cell, 'class', 'forecast' + (fc.warn ? ' warn' : '') + (u.stale ? ' stale' : ''));
    setAttr(cell.querySelector('.fc-bars'), 'd', forecastBars(fc.bars));
    setText(cell.querySelector('.fc-verdict'), fc.verdict);
    setText(cell.querySelector('.fc-rate'), fc.rate);
  }
}

// ---- agent feed ----

const feedRows = new Map(); // agent id -> {html, el}
const feedGroups = new Map(); // section + group key -> {head, el}
const feedSects = new Map(); // section key -> {head, sig, el}

function avatarHue(name) {
  let hh = 7;
  for (const ch of String(name)) hh = (hh * 31 + ch.codePointAt(0)) % 360;
  return hh;
}

function feedRowHtml(a) {
  const person = a.kind === 'local' && (a.human || a.last);
  const right = html`${a.ctx != null ? Math.round(a.ctx * 100) + '% ctx · ' : ''}<span class="ago" data-ago="${a.t || ''}"> </span>${
    a.kind === 'local' && !a.main
      ? html`<button class="fclose" data-close="${a.sid}" title="Close this session's terminal" aria-label="Close this session's terminal">✕</button>`
      : ''
  }`;
  const titleLine = html`<div class="ftitle"><span class="fname" dir="auto">${a.title}</span>${agentTag(a)}${
    a.desc ? html`<span class="fdesc">· ${a.desc}</span>` : ''
  }${gitChip(a.git)}</div>`;
  let body;
  if (person) {
    const who = a.human || a.title.replace(/^[◆◈] /, '') || '?';
    const initial = Array.from(who)[0] || '?';
    body = html`<div class="avatar s-${a.status}" style="--av-h:${avatarHue(who)}">${initial}</div><div class="fmain">${titleLine}<div class="fsub" dir="auto">▸ ${a.last || a.sub}</div>${
      a.status === 'active' && a.doing ? html`<div class="fdoing" dir="auto">⟳ ${a.doing}</div>` : ''
    }</div>`;
  } else {
    body = html`<span class="dot s-${a.status}"></span><div class="fmain">${titleLine}<div class="fsub" dir="auto">${a.sub}</div></div>`;
  }
  const running = (a.subs || []).filter((s) => s.active);
  const moons = running.map(
    (s) =>
      html`<div class="fmoon" title="${[s.type, s.model].filter(Boolean).join(' · ')}">☾ ${
        s.description || 'subagent'
      }${s.model ? html` <span class="fmodel">${s.model}</span>` : ''}</div>`,
  );
  const finished = (a.subs || []).length - running.length;
  if (running.length && finished)
    moons.push(html`<div class="fmoon done">+${finished} finished subagent${finished > 1 ? 's' : ''}</div>`);
  return String(
    html`<div class="fitem"><div class="frow${person ? ' person' : ''} s-${a.status}" data-id="${a.id}" tabindex="0" role="button" title="${
      a.meta
    }">${body}<div class="fright">${right}</div></div>${moons}</div>`,
  );
}

// Row markup of the current drawing, computed once per agent and poll.
let feedHtmlOf = new Map();

function feedRow(a) {
  const markup = feedHtmlOf.get(a.id) || feedRowHtml(a);
  let row = feedRows.get(a.id);
  if (!row || row.html !== markup) {
    row = { html: markup, el: fromHtml(markup) };
    feedRows.set(a.id, row);
  }
  row.used = true;
  return row.el;
}

// Parses the markup of every row that has to be (re)built in one go: one
// parse for a whole feed instead of one per row.
function prebuildRows(list) {
  const todo = [];
  for (const a of list) {
    const markup = feedHtmlOf.get(a.id);
    const row = feedRows.get(a.id);
    if (markup && (!row || row.html !== markup)) todo.push([a.id, markup]);
  }
  if (todo.length < 2) return;
  // Row markup is kept as made by feedRowHtml, so the pieces are joined as they are.
  const frag = h(raw(todo.map(([, markup]) => markup).join('')));
  const els = frag.children;
  if (els.length !== todo.length) return;
  todo.forEach(([id, markup], i) => feedRows.set(id, { html: markup, el: els[i] }));
}

function groupKeyLocal(a) {
  let k = a.cwd;
  const i = k.indexOf('/.claude/worktrees/');
  if (i >= 0) k = k.slice(0, i);
  return shortCwd(k) || '?';
}

function feedGroup(sectKey, key, members) {
  const gk = sectKey + '\n' + key;
  const head = String(
    html`<div class="fghead" data-group="${key}" title="${key}" tabindex="0" role="button"><span class="fgarrow">▸</span><span class="fgname">${
      lastFolder(key) || key
    }</span><span class="fgdots">${members.map((a) => html`<span class="dot s-${a.status}"></span>`)}</span><span class="fgcount">${
      members.length
    }</span></div>`,
  );
  let g = feedGroups.get(gk);
  if (!g) {
    g = { head: null, el: fromHtml('<div class="fgroup"><div class="fghead"></div><div class="fgbody"></div></div>') };
    feedGroups.set(gk, g);
  }
  if (g.head !== head) {
    g.head = head;
    g.el.replaceChild(fromHtml(head), g.el.firstElementChild);
  }
  const stored = (store.get('corv.feedOpen', {}) || {})[key];
  const open =
    typeof stored === 'boolean' ? stored : members.some((a) => a.status === 'active' || a.status === 'attention');
  g.el.classList.toggle('open', open);
  reconcile(g.el.lastElementChild, members.map(feedRow));
  g.used = true;
  return g.el;
}

function feedSections(list) {
  const ws = activeWs();
  const isMain = (a) => a.main;
  const isFlow = (a) => !a.main && !!a.flow;
  const isTeam = (a) => !a.main && !a.flow && a.team;
  const isPreset = (a) => !a.main && !a.flow && !a.team && !!a.preset;
  const special = (a) => a.main || a.flow || a.team || a.preset;
  const pick = (f) => list.filter(f).sort(byStatusThenNewest);
  const sect = (ring, extra) => pick((a) => a.ring === ring && !special(a) && (!extra || extra(a)));
  const out = [];
  const add = (key, title, right, members, opt) => out.push(Object.assign({ key, title, right, members }, opt || {}));
  const main = pick(isMain);
  if (main.length) add('main', 'MAIN · CORVANTIS', 'ALWAYS ON', main);
  const team = pick(isTeam);
  if (team.length) add('team', 'TEAM · ' + String((ws && ws.name) || '').toUpperCase(), String(team.length), team);
  const presets = pick(isPreset);
  if (presets.length) add('preset', 'AGENTS · PREMADE', '', presets);
  const flows = pick(isFlow);
  if (flows.length) add('flow', 'FLOWS · ORCHESTRATORS', '', flows);
  add(
    'local',
    'LOCAL · CLAUDE CODE',
    '',
    sect(0, (a) => !a.chat && !a.spawned),
    { group: groupKeyLocal },
  );
  const temp = sect(0, (a) => !a.chat && !!a.spawned);
  if (temp.length) add('temp', 'TEMP AGENTS · SPAWNED BY AGENTS', '', temp, { boxed: true });
  add(
    'chat',
    'CHATS · TALK ONLY',
    '',
    sect(0, (a) => a.chat && !a.spawned),
  );
  add('cyrus', 'CYRUS · LINEAR AGENTS', '', sect(1));
  const cloudErr =
    snap && snap.cloud && !Array.isArray(snap.cloud) && typeof snap.cloud === 'object'
      ? String(snap.cloud.error || 'cloud sessions unavailable')
      : null;
  add('cloud', 'CLOUD · CLAUDE.AI', '', sect(2), { group: (a) => a.repo || 'no repo', error: cloudErr });
  return out;
}

function drawFeed(list) {
  const root = $('feed');
  if (!root) return;
  for (const r of feedRows.values()) r.used = false;
  for (const g of feedGroups.values()) g.used = false;
  const sections = feedSections(list);
  feedHtmlOf = new Map();
  const htmlFirst = sections.map((s) => {
    if (s.error != null) return null;
    return s.members.map((a) => {
      const markup = feedRowHtml(a);
      feedHtmlOf.set(a.id, markup);
      return markup;
    });
  });
  prebuildRows(list);
  const els = sections.map((s, si) => {
    const head = String(html`<div class="fshead"><span>${s.title}</span><span class="fsright">${s.right}</span></div>`);
    let sig;
    const rows = htmlFirst[si];
    sig =
      s.error != null
        ? 'E' + s.error
        : rows.join('') +
          (s.group ? '\n' + s.members.map(s.group).join('\n') + JSON.stringify(store.get('corv.feedOpen', {})) : '');
    let entry = feedSects.get(s.key);
    if (!entry) {
      entry = {
        head: null,
        sig: null,
        el: fromHtml(
          html`<section class="fsect${s.boxed ? ' boxed' : ''}" data-sect="${s.key}"><div class="fshead"></div><div class="fsbody"></div></section>`,
        ),
      };
      feedSects.set(s.key, entry);
    }
    if (entry.head !== head) {
      entry.head = head;
      entry.el.replaceChild(fromHtml(head), entry.el.firstElementChild);
    }
    const body = entry.el.lastElementChild;
    if (entry.sig !== sig) {
      entry.sig = sig;
      if (s.error != null) body.replaceChildren(fromHtml(html`<div class="ferr">${s.error}</div>`));
      else if (!s.members.length) body.replaceChildren(fromHtml('<div class="fnone">none</div>'));
      else if (s.group) {
        const groups = new Map();
        for (const a of s.members) {
          const k = s.group(a);
          if (!groups.has(k)) groups.set(k, []);
          groups.get(k).push(a);
        }
        reconcile(
          body,
          [...groups].map(([k, m]) => feedGroup(s.key, k, m)),
        );
      } else reconcile(body, s.members.map(feedRow));
    } else {
      // Unchanged: its rows and groups stay as they are.
      for (const el of body.querySelectorAll('.frow')) {
        const r = feedRows.get(el.dataset.id);
        if (r) r.used = true;
      }
      for (const [k, g] of feedGroups) if (k.startsWith(s.key + '\n') && g.el.parentNode === body) g.used = true;
    }
    return entry.el;
  });
  reconcile(root, els);
  for (const [id, r] of feedRows) if (!r.used) feedRows.delete(id);
  for (const [k, g] of feedGroups) if (!g.used) feedGroups.delete(k);
  updateAgos(root);
}

function toggleFeedGroup(head) {
  const g = head.parentNode;
  const open = !g.classList.contains('open');
  g.classList.toggle('open', open);
  const map = Object.assign({}, store.get('corv.feedOpen', {}) || {});
  map[head.dataset.group] = open;
  store.set('corv.feedOpen', map);
}

function openFromEl(ev) {
  const close = ev.target.closest('[data-close]');
  if (close) {
    ev.stopPropagation();
    closeSession(close.dataset.close);
    return;
  }
  const head = ev.target.closest('[data-group]');
  if (head) {
    toggleFeedGroup(head);
    return;
  }
  const el = ev.target.closest('[data-id]');
  if (!el) return;
  const a = liveAgent(el.dataset.id);
  if (a) openTab(a);
}

function keyOpen(ev) {
  if (ev.key !== 'Enter' && ev.key !== ' ') return;
  if (ev.target.closest('button, input, textarea, select')) return;
  if (!ev.target.closest('[data-id], [data-group]')) return;
  ev.preventDefault();
  openFromEl(ev);
}

async function closeSession(sid, ask = true) {
  const a = liveAgent('l' + sid);
  if (ask) {
    const what = a ? '"' + a.title + '"' : 'session';
    if (
      !confirm(
        'Close ' +
          what +
          '?\n\nThis closes its terminal tab and ends the Claude session. You can resume it later from search.',
      )
    )
      return;
  }
  let reply;
  try {
    reply = await api('POST', '/api/local/' + encodeURIComponent(sid) + '/close');
  } catch (e) {
    toast("Couldn't close: " + e.message, true);
    return;
  }
  toast(reply && reply.how === 'tab' ? 'Terminal closed' : 'Session stopped (its terminal tab stays open)');
  closeTabs((t) => t && (t.id === 'l' + sid || (t.kind === 'local' && t.sid === sid)));
  setTimeout(() => refreshSnapshot({ fresh: true }), 1200);
}

// ---- machine load ----

function loadKey(p, sys) {
  let cpu = 'CPU ' + Math.round(p.cpu) + '%';
  if (sys && sys.cores) cpu += ' of ' + sys.cores + ' cores';
  let mem = 'RAM ' + fmtMb(p.mem);
  if (sys && sys.total_mb) mem += ' of ' + fmtMb(sys.total_mb);
  return { cpu, mem };
}

function sparkPaths(series, w, hgt) {
  const cpuMax = Math.max(100, ...series.map((p) => p.cpu)) * 1.1;
  const memMax = Math.max(1024, ...series.map((p) => p.mem)) * 1.1;
  const line = (f, max) =>
    series
      .map(
        (p, i) =>
          (i ? 'L' : 'M') + ((i * w) / (PERF_POINTS - 1)).toFixed(1) + ' ' + (hgt - (f(p) / max) * hgt).toFixed(1),
      )
      .join('');
  return { cpu: line((p) => p.cpu, cpuMax), mem: line((p) => p.mem, memMax) };
}

function spark(series, w, hgt) {
  const d = sparkPaths(series, w, hgt);
  return html`<svg class="spark" viewBox="0 0 ${w} ${hgt}" width="${w}" height="${hgt}" preserveAspectRatio="none" aria-hidden="true"><path class="sp-cpu" d="${
    d.cpu
  }"/><path class="sp-mem" d="${d.mem}"/></svg>`;
}

function drawLoad() {
  const el = $('load');
  if (!el || !perf.machine.length) return;
  const last = perf.machine[perf.machine.length - 1];
  const key = loadKey(last, perf.sys);
  if (!el.firstElementChild) {
    el.innerHTML = html`<div class="ld-key"><span class="ld-cpu"> </span><span class="ld-mem"> </span></div>${spark(perf.machine, 300, 14)}<div class="ld-panel" hidden></div>`;
  }
  setText(el.querySelector('.ld-cpu'), key.cpu);
  setText(el.querySelector('.ld-mem'), key.mem);
  const d = sparkPaths(perf.machine, 300, 14);
  setAttr(el.querySelector('.spark .sp-cpu'), 'd', d.cpu);
  setAttr(el.querySelector('.spark .sp-mem'), 'd', d.mem);
  const panel = el.querySelector('.ld-panel');
  if (!panel.hidden) drawLoadPanel(panel);
}

function drawLoadPanel(panel) {
  const whole = loadKey(perf.machine[perf.machine.length - 1], perf.sys);
  const rows = [];
  for (const s of Array.isArray(snap && snap.local) ? snap.local : []) {
    const series = perf.sessions.get(s.id);
    if (series && series.length) rows.push({ s, series, last: series[series.length - 1] });
  }
  rows.sort((a, b) => b.last.mem - a.last.mem);
  const markup = String(
    html`<div class="ld-row"><div class="ld-name">Whole system</div><div class="ld-k">${whole.cpu + ' · ' + whole.mem}</div>${spark(
      perf.machine,
      200,
      40,
    )}</div>${rows.map((r) => {
      const k = loadKey(r.last, null);
      return html`<div class="ld-row"><div class="ld-name">${r.s.title || r.s.name || lastFolder(r.s.cwd)}</div><div class="ld-k">${
        k.cpu + ' · ' + k.mem
      }</div>${spark(r.series, 200, 22)}</div>`;
    })}`,
  );
  if (panel.dataset.html !== markup) {
    panel.dataset.html = markup;
    panel.innerHTML = markup;
  }
}

// ---- skills list (context app) ----

const skillGroupOpen = new Map();

function drawSkills() {
  const root = $('skillList');
  if (!root || !snap) return;
  const all = Array.isArray(snap.skills) ? snap.skills.filter((s) => s && typeof s === 'object') : [];
  const search = $('skillSearch');
  const q = search ? search.value.trim().toLowerCase() : '';
  const shown = q
    ? all.filter((s) =>
        (String(s.name || '') + String(s.source || '') + String(s.description || '')).toLowerCase().includes(q),
      )
    : all;
  const groups = new Map();
  for (const s of shown) {
    const src = String(s.source || '');
    if (!groups.has(src)) groups.set(src, []);
    groups.get(src).push(s);
  }
  const uses = (s) => +s.uses || 0;
  const total = (list) => list.reduce((n, s) => n + uses(s), 0);
  const pin = (src) => {
    const i = PINNED_SKILL_GROUPS.indexOf(src);
    return i < 0 ? PINNED_SKILL_GROUPS.length : i;
  };
  const ordered = [...groups].sort(
    ([a, la], [b, lb]) => pin(a) - pin(b) || total(lb) - total(la) || (a < b ? -1 : a > b ? 1 : 0),
  );
  const parts = [];
  for (const [src, list] of ordered) {
    list.sort((a, b) => uses(b) - uses(a) || String(a.name).localeCompare(String(b.name)));
    const open = q ? true : skillGroupOpen.has(src) ? skillGroupOpen.get(src) : PINNED_SKILL_GROUPS.includes(src);
    const n = total(list);
    parts.push(
      html`<details class="skgroup" data-source="${src}"${open ? ' open' : ''}><summary>${src === 'user' ? 'your skills' : src} <span class="skn">${
        list.length + (n ? ' · ' + n + ' uses' : '')
      }</span></summary>${list.map(
        (s) =>
          html`<div class="skill">${
            uses(s) ? html`<span class="skuses">×${uses(s)}</span>` : ''
          }<b>${s.name}</b> <span class="skdesc">${s.description}</span></div>`,
      )}</details>`,
    );
  }
  const markup = String(shown.length ? html`${parts}` : html`<div class="fnone">no match</div>`);
  const count = $('skillCount');
  if (count) setText(count, shown.length + '/' + all.length);
  if (root.dataset.html !== markup) {
    root.dataset.html = markup;
    root.innerHTML = markup;
  }
}

// The context app's skills panel: built on first use, drawn from the snapshot.
function renderSkills() {
  const box = $('app-context');
  if (box && !$('skillList')) {
    box.prepend(
      h(
        '<section id="skillsPanel" class="panel sa-col skills-panel"><header class="sa-head"><b>SKILLS</b> <small id="skillCount"></small></header>' +
          '<input id="skillSearch" type="search" placeholder="search skills…" autocomplete="off"><div id="skillList" class="sa-list"></div></section>',
      ),
    );
    $('skillSearch').addEventListener('input', drawSkills);
    $('skillList').addEventListener('toggle', skillToggled, true);
  }
  drawSkills();
}

function skillToggled(ev) {
  const d = ev.target;
  if (!(d instanceof HTMLDetailsElement) || !d.classList.contains('skgroup')) return;
  const search = $('skillSearch');
  if (search && search.value.trim()) return;
  skillGroupOpen.set(d.dataset.source, d.open);
  const root = $('skillList');
  if (root) delete root.dataset.html;
}

// ---- status board (clean skin) ----

function renderBoard() {
  const el = $('board');
  if (!el) return;
  if (curSkin() !== 'clean' || !snap) {
    if (el.firstChild) {
      el.textContent = '';
      delete el.dataset.html;
    }
    return;
  }
  const list = agents().sort(byStatusThenNewest);
  const markup = String(
    html`${['attention', 'active', 'idle', 'offline'].map((st) => {
      const cards = list.filter((a) => a.status === st);
      const running = (a) => (a.subs || []).filter((s) => s.active).length;
      return html`<div class="bcol s-${st}"><div class="bhead">${STATUS_LABEL[st]} <span>${cards.length}</span></div>${
        cards.length
          ? cards.map(
              (a) =>
                html`<div class="bcard s-${a.status}" data-id="${a.id}" tabindex="0" role="button"><div class="bline"><span class="bsrc">${
                  { local: 'Local', cyrus: 'Cyrus', cloud: 'Cloud' }[a.kind]
                }</span><span class="ago" data-ago="${a.t || ''}"> </span></div><div class="btitle" dir="auto">${
                  a.title
                }</div><div class="bsub" dir="auto">${st === 'attention' && a.meta ? a.meta : a.sub}</div>${gitChip(a.git)}${
                  running(a) ? html`<div class="bsubs">☾ ${running(a)} subagents running</div>` : ''
                }</div>`,
            )
          : html`<div class="fnone">Nothing here</div>`
      }</div>`;
    })}`,
  );
  if (el.dataset.html !== markup) {
    el.dataset.html = markup;
    el.innerHTML = markup;
  }
  updateAgos(el);
}

// Delegated handlers of the feed, the board, the load strip and the skills
// list: they exist before any snapshot arrives.
(function wireCommandCenter() {
  const on = (id, type, f) => {
    const el = $(id);
    if (el) el.addEventListener(type, f);
  };
  for (const id of ['feed', 'board']) {
    on(id, 'click', openFromEl);
    on(id, 'keydown', keyOpen);
  }
  on('load', 'mouseenter', () => {
    const panel = document.querySelector('#load .ld-panel');
    if (!panel || !perf.machine.length) return;
    panel.hidden = false;
    drawLoadPanel(panel);
  });
  on('load', 'mouseleave', () => {
    const panel = document.querySelector('#load .ld-panel');
    if (panel) panel.hidden = true;
  });
})();
