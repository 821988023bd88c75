// Sub-apps (agents and team, WhatsApp, memories, connectors, ideas, image paste, Docker, calendar, restart, shutdown);
// routes: /api/presets, /api/presets/reset, /api/state, /api/wa, /api/memory, /api/connectors, /api/ideas, /api/upload,
// /api/docker, /api/calendar, /api/dev/version, /api/restart, /api/shutdown, /api/local/{id}/close.

let presetsCache = [];
let prSel = null;
let prDirty = false;
// A team box the operator ticked whose save is still under way: redraws keep
// it as they set it instead of the older state's answer.
let prTeamSaving = null;

const PR_MODELS = [['fable', 'Fable'], ['opus', 'Opus'], ['sonnet', 'Sonnet'], ['haiku', 'Haiku']];
const PR_EFFORTS = ['low', 'medium', 'high', 'xhigh', 'max'];
// The server shortens team agent names to this many bytes.
const TEAM_NAME_MAX = 40;

const WA_STATE = {
  off: 'Off',
  starting: 'Starting bridge',
  connecting: 'Connecting',
  qr: 'Scan to link',
  open: 'Linked',
  closed: 'Reconnecting',
  logged_out: 'Unlinked from phone',
  stopped: 'Bridge restarting',
  error: 'Error',
};
const WEB_CONNECTORS = 'claude.ai';
const CONN_STATE = {
  failed: {label: 'Failed', colour: 'var(--danger, var(--bad))', rank: 0},
  auth: {label: 'Needs sign-in', colour: 'var(--attention, var(--warn))', rank: 1},
  connected: {label: 'Connected', colour: 'var(--active, var(--ok))', rank: 2},
};
const DOCK_MAX = 6;
const RESTART_TRIES = 60;
const REBOOT_TRIES = 25;

// The local sessions of the last snapshot, as the server lists them.
function localSessions() { return (snap && Array.isArray(snap.local)) ? snap.local : []; }

function homeShort(path) { return String(path ?? '').replace(/^\/home\/[^/]+/, '~').replace(/^\/Users\/[^/]+/, '~'); }

// The server's name part of a workspace name: lower-cased, every character
// that is not an ASCII letter or digit one "-", trimmed of "-", 20 long.
function namePart(text) {
  let out = '';
  for (const ch of String(text ?? '').toLowerCase()) out += /^[a-z0-9]$/.test(ch) ? ch : '-';
  return out.replace(/^-+/, '').replace(/-+$/, '').slice(0, 20);
}

function teamName(preset, ws) {
  const name = String(preset ?? '');
  let suffix = namePart(ws && ws.name);
  if (!suffix) return name;
  const bytes = new TextEncoder().encode(name).length;
  if (bytes + 1 + suffix.length > TEAM_NAME_MAX) {
    const room = bytes + 1 < TEAM_NAME_MAX ? TEAM_NAME_MAX - bytes - 1 : 0;
    if (!room) return name;
    suffix = suffix.slice(0, room);
  }
  return name + '.' + suffix;
}

function appBox(id) { return $('app-' + id); }

// Agents app

function buildAgentsApp() {
  const box = appBox('agents');
  if (!box || $('prList')) return;
  box.classList.add('sa-agents');
  box.append(h(`
<section class="panel sa-col"><header class="sa-head"><b>AGENTS</b> <small>tick Team to keep one running in this workspace</small></header>
  <div class="sa-bar"><span id="prWs" class="sa-muted"></span><button class="primary" id="prNew">+ New</button></div>
  <div id="prList" class="sa-list"></div></section>
<section class="panel sa-col"><header class="sa-head"><b id="prTitle">NEW PERSONA</b></header>
  <form id="prForm" class="sa-form" novalidate>
    <label>Name <input id="prName" placeholder="e.g. growth-lead" pattern="[a-z0-9][a-z0-9-]{0,23}" required></label>
    <div class="sa-row"><label>Model <select id="prModel"></select></label><label>Effort <select id="prEffort"></select></label></div>
    <label>Role <small>(one line, shown in lists and to teammates)</small> <input id="prRole" required></label>
    <label>Persona <small>(standing instructions: role, voice, rules, how to report back)</small> <textarea id="prPersona" required></textarea></label>
    <label class="sa-check"><input type="checkbox" id="prTeam"> Run in this workspace's team (always on, knows its teammates)</label>
    <div class="sa-bar"><button class="primary" id="prSave" type="submit">Save</button><button type="button" id="prReset" hidden></button><span id="prErr" class="sa-err"></span></div>
  </form></section>
<section class="panel sa-col"><header class="sa-head"><b>MEMORY</b> <small id="agMemCount"></small></header>
  <input id="agMemQ" type="search" placeholder="search memory…"><div id="agMemList" class="sa-list mem-list"></div></section>`));
  $('prModel').innerHTML = html`${PR_MODELS.map(([v, l]) => html`<option value="${v}">${l}</option>`)}`;
  $('prEffort').innerHTML = html`${PR_EFFORTS.map(v => html`<option value="${v}">${v}</option>`)}`;
  $('prList').addEventListener('click', e => {
    const row = e.target.closest('[data-preset]');
    if (row) pickPreset(row.dataset.preset);
  });
  $('prNew').addEventListener('click', () => {
    if (pickPreset('')) $('prName').focus();
  });
  $('prForm').addEventListener('input', e => {
    if (e.target.id !== 'prTeam') prDirty = true;
  });
  $('prTeam').addEventListener('change', e => setTeam(prSel, e.target.checked));
  $('prForm').addEventListener('submit', e => {
    e.preventDefault();
    savePreset();
  });
  $('prReset').addEventListener('click', resetPreset);
  $('agMemQ').addEventListener('input', () => renderMemory());
  renderMemory();
}

function pickPreset(name) {
  if (prDirty && !confirm('Discard unsaved changes?')) return false;
  prSel = name;
  prDirty = false;
  renderPresets();
  return true;
}

async function loadPresets() {
  let list;
  try {
    list = await api('GET', '/api/presets');
  } catch {
    return;
  }
  if (!Array.isArray(list)) return;
  presetsCache = list;
  if (prSel === null || (prSel !== '' && !list.some(p => p.name === prSel))) prSel = list.length ? list[0].name : '';
  // A load while the operator is editing redraws only the list.
  renderPresets(prDirty);
}

function teamOf(ws) { return (ws && Array.isArray(ws.team)) ? ws.team : []; }

// The list needs the settings (the team); until they arrive it is drawn
// again shortly.
let prWaiting = false;

function renderPresets(listOnly) {
  if (!state) {
    if (!prWaiting) {
      prWaiting = true;
      setTimeout(() => {
        prWaiting = false;
        renderPresets(prDirty);
      }, 200);
    }
    return;
  }
  buildAgentsApp();
  if (!$('prList')) return;
  const ws = activeWs();
  const team = teamOf(ws);
  $('prWs').textContent = `Team for ${ws ? ws.name : ''}: ${team.length || 'none'}`;
  const running = new Set(localSessions().map(s => s.name).filter(Boolean));
  const rows = String(html`${presetsCache.map(p => {
    const inTeam = team.includes(p.name);
    const lit = inTeam && running.has(teamName(p.name, ws));
    const dot = inTeam ? html`<i class="sa-dot${lit ? ' on' : ''}" title="${lit ? 'running' : 'starting'}"></i>` : '';
    const tag = inTeam ? 'TEAM' : p.builtin ? (p.edited ? 'EDITED' : 'BUILT-IN') : 'CUSTOM';
    return html`<button type="button" class="sa-item${p.name === prSel ? ' sel' : ''}" data-preset="${p.name}"><span class="sa-name">${dot}${
      p.name}<em class="sa-tag">${tag}</em></span><small>${p.model} · ${p.effort} · ${p.role}</small></button>`;
  })}`);
  if (!same('prList', rows)) $('prList').innerHTML = rows;
  if (listOnly) return;
  const p = presetsCache.find(x => x.name === prSel) ||
      {name: '', role: '', model: 'opus', effort: 'high', persona: '', builtin: false, edited: false};
  const isNew = !presetsCache.some(x => x.name === prSel);
  $('prTitle').textContent = isNew ? 'NEW PERSONA' : p.name.toUpperCase();
  $('prName').value = p.name;
  $('prName').readOnly = !isNew;
  $('prModel').value = p.model;
  $('prEffort').value = p.effort;
  $('prRole').value = p.role ?? '';
  $('prPersona').value = p.persona ?? '';
  $('prTeam').checked = prTeamSaving && prTeamSaving.name === p.name ? prTeamSaving.on : !isNew && team.includes(p.name);
  $('prTeam').disabled = isNew;
  const reset = $('prReset');
  reset.hidden = isNew || !p.edited;
  reset.textContent = p.builtin ? 'Reset to built-in' : 'Delete';
  $('prErr').textContent = '';
  prDirty = false;
}

// The timer's redraw: running dots follow the snapshot, edits stay.
function redrawAgents() {
  if (curApp === 'agents' && !document.hidden) renderPresets(prDirty);
}

async function setTeam(name, on) {
  const ws = activeWs();
  if (!ws || !name) return;
  const team = teamOf(ws).filter(n => n !== name);
  if (on) team.push(name);
  const workspaces = state.workspaces.map(w => (w.id === ws.id ? {...w, team} : w));
  const saving = {name, on};
  prTeamSaving = saving;
  try {
    await saveState({workspaces});
    toast(
        on ? `${teamName(name, ws)} is starting…` :
             `${name} left the team (its session keeps running until you close it)`);
  } catch (e) {
    if ($('prTeam')) $('prTeam').checked = !on;
    toast(e.message, true);
  } finally {
    if (prTeamSaving === saving) prTeamSaving = null;
  }
  renderPresets(prDirty);
}

async function savePreset() {
  const body = {
    name: $('prName').value.trim(),
    role: $('prRole').value.trim(),
    model: $('prModel').value,
    effort: $('prEffort').value,
    persona: $('prPersona').value,
  };
  let list;
  try {
    list = await api('PUT', '/api/presets', body);
  } catch (e) {
    $('prErr').textContent = e.message;
    return;
  }
  if (Array.isArray(list)) presetsCache = list;
  prSel = body.name;
  prDirty = false;
  renderPresets();
  toast(
      teamOf(activeWs()).includes(body.name) ? 'Saved. A running team agent keeps its old persona until it restarts.' :
                                               'Saved');
}

async function resetPreset() {
  const p = presetsCache.find(x => x.name === prSel);
  if (!p) return;
  if (!confirm(p.builtin ? `Reset ${p.name} to the built-in persona?` : `Delete ${p.name}?`)) return;
  let list;
  try {
    list = await api('POST', '/api/presets/reset', {name: p.name});
  } catch (e) {
    toast(e.message, true);
    return;
  }
  if (Array.isArray(list)) presetsCache = list;
  if (!presetsCache.some(x => x.name === prSel)) prSel = presetsCache.length ? presetsCache[0].name : '';
  prDirty = false;
  renderPresets();
}

// WhatsApp app

let waKey = '';

function buildWaApp() {
  const box = appBox('wa');
  if (!box || $('waLink')) return;
  box.classList.add('sa-wa');
  box.append(h(`
<div class="sa-col">
  <section class="panel"><header class="sa-head"><b>WHATSAPP LINK</b></header><div id="waLink"></div></section>
  <section class="panel"><header class="sa-head"><b>LAST 24H</b></header><div id="waDay" class="wa-day"></div></section>
  <section class="panel"><header class="sa-head"><b>SESSIONS</b> <small>agents in the chat</small></header><div id="waAgents"></div></section>
</div>
<section class="panel sa-col"><header class="sa-head"><b>SELF-CHAT</b> <small>what went through "Message yourself" · swipe-replies go to the agent that wrote</small></header>
  <div id="waLog" class="wa-log"></div></section>`));
  box.addEventListener('click', e => {
    const link = e.target.closest('[data-sid]');
    if (link) {
      e.preventDefault();
      openSessionById(link.dataset.sid);
      return;
    }
    if (e.target.closest('#waSwitch')) switchWa();
  });
}

// Opens the tab of a running local session named by its id.
function openSessionById(sid) {
  const agent = liveAgent('l' + sid);
  if (!agent) {
    toast('That session isn\'t running');
    return;
  }
  showApp('claude');
  openTab(agent);
}

async function switchWa() {
  try {
    await saveState({whatsapp: !state.whatsapp});
  } catch (e) {
    toast(e.message, true);
    return;
  }
  waKey = '';
  setTimeout(() => refreshWa(true), 500);
}

function waRows(wa) {
  const rows = [];
  if (wa.me) rows.push(['Number', String(wa.me).split('@')[0]]);
  if (wa.opened) rows.push(['Linked', ago(wa.opened) + ' ago']);
  if (wa.lost) rows.push(['Last drop', ago(wa.lost) + ' ago']);
  if (wa.started) {
    const n = wa.restarts || 0;
    rows.push(['Bridge up', `${ago(wa.started)} · ${n} restart${n === 1 ? '' : 's'}`]);
  }
  const o = wa.orchestrator;
  if (o) {
    rows.push(['Orchestrator', html`<a href="#" data-sid="${o.id}">${o.status || 'running'}</a>${o.doing ? ' · ' + o.doing : ''}`]);
  } else {
    rows.push(['Orchestrator', wa.enabled ? 'not running' : '—']);
  }
  if (wa.queued) rows.push(['Queued', `${wa.queued} waiting for the orchestrator`]);
  return html`${rows.map(([k, v]) => html`<dt>${k}</dt><dd>${v}</dd>`)}`;
}

async function refreshWa(keepKey) {
  if (!keepKey) waKey = '';
  let wa;
  try {
    wa = await api('GET', '/api/wa');
  } catch {
    return;
  }
  if (!wa || typeof wa !== 'object') return;
  const log = Array.isArray(wa.log) ? wa.log : [];
  const key = JSON.stringify([
    wa.state, wa.qr, wa.enabled, wa.error, wa.orchestrator, wa.queued, wa.day, wa.agents,
    log.length ? log[log.length - 1].seq : null, wa.restarts
  ]);
  if (key === waKey) return;
  waKey = key;
  buildWaApp();
  if (!$('waLink')) return;
  const st = wa.enabled ? wa.state : 'off';
  const label = wa.enabled ? (WA_STATE[wa.state] ?? wa.state) : 'Off';
  const qr = safeImg(wa.qr);
  $('waLink').innerHTML = html`<div class="wa-state" data-s="${st}"><i class="sa-dot"></i>${label}</div>${
    qr ? html`<img class="wa-qr" src="${qr}" alt="QR code to link WhatsApp" width="220" height="220"><p class="sa-muted">On your phone: WhatsApp › Settings › Linked devices › Link a device.</p>` : ''}${
    wa.error ? html`<p class="sa-err">${wa.error}</p>` : ''}<dl class="sa-kv">${waRows(wa)}</dl>${
    wa.enabled ? html`<button id="waSwitch">Switch off</button>`
      : html`<button id="waSwitch" class="primary">Switch on WhatsApp</button><p class="sa-muted">Links your own number as a device. Only the "Message yourself" chat is read or written.</p>`}`;
  const day = wa.day || {};
  $('waDay').innerHTML = html`${[['in', 'from you'], ['out', 'to you'], ['needs', 'needs you'], ['done', 'finished'], ['errors', 'failed']].map(
    ([k, l]) => html`<div class="wa-tile"><b>${day[k] ?? 0}</b><small>${l}</small></div>`)}`;
  const agentsList = Array.isArray(wa.agents) ? wa.agents : [];
  $('waAgents').innerHTML = agentsList.length
    ? html`${agentsList.map(a => html`<div class="wa-agent"><i class="sa-dot${a.live ? ' on' : ''}" title="${a.live ? 'running' : 'not running'}"></i>${
      a.sid ? html`<a href="#" data-sid="${a.sid}">${a.name}</a>` : html`<b>${a.name}</b>`} <small>${a.in ?? 0} in · ${a.out ?? 0} out · ${ago(a.last)} ago</small>${
      a.doing ? html`<div class="sa-muted">${a.doing}</div>` : ''}</div>`)}`
    : '<p class="sa-muted">No messages yet.</p>';
  const box = $('waLog');
  const atEnd = box.scrollHeight - box.scrollTop - box.clientHeight <= 40;
  box.innerHTML = log.length
    ? html`${log.map(m => html`<div class="wa-msg ${m.dir === 'in' ? 'in' : 'out'}${m.error ? ' err' : ''}" title="${new Date(m.ts).toLocaleString()}"><div class="wa-msg-head"><b>${
      m.dir === 'in' ? 'You → ' + m.agent : m.agent}</b><em class="sa-tag">${m.kind}</em><small>${ago(m.ts)} ago</small></div><div class="wa-text">${m.text}</div>${
      m.error ? html`<div class="sa-err">${m.error}</div>` : ''}</div>`)}`
    : '<p class="sa-muted">Nothing yet. Send "status" in your WhatsApp "Message yourself" chat.</p>';
  if (atEnd) box.scrollTop = box.scrollHeight;
}

// The timer polls every 3 seconds while the app is open; a longer gap means
// the app was just opened, which draws it afresh.
let waPolled = 0;

function pollWa() {
  if (curApp !== 'wa' || document.hidden) return;
  const opened = Date.now() - waPolled > 4000;
  waPolled = Date.now();
  return refreshWa(!opened);
}

// Memories

let memItems = null;
let memOpen = false;
let memAgent = null;

function memText(m) { return [m.name, m.description, m.body, m.project].join(' ').toLowerCase(); }

function memItemHtml(m) {
  return html`<details class="mem-item" data-dir="${m.dir}" data-file="${m.file}"><summary><b>${m.name}</b>${
    m.type ? html` <em class="sa-tag">${m.type}</em>` : ''} <span class="sa-muted">${m.description}</span></summary><div class="mem-body"><pre>${
    m.body}</pre></div><div class="sa-bar mem-actions"><button data-mem="edit">Edit</button><button data-mem="strike" class="danger">Strike</button></div></details>`;
}

function memListHtml(list, q) {
  if (!memItems) return '<p class="sa-muted">Loading…</p>';
  const shown = q ? list.filter(m => memText(m).includes(q)) : list;
  if (!shown.length) return '<p class="sa-muted">No memories</p>';
  const groups = new Map();
  for (const m of shown) {
    if (!groups.has(m.project)) groups.set(m.project, []);
    groups.get(m.project).push(m);
  }
  const newest = g => Math.max(...g.map(m => m.modified || 0));
  return html`${[...groups.entries()]
    .sort((a, b) => newest(b[1]) - newest(a[1]))
    .map(([project, items]) => html`<details open class="mem-group"><summary>${homeShort(project)} <small>${
      items.length}</small></summary>${items.map(memItemHtml)}</details>`)}`;
}

// An open editor keeps its list as it is until it is saved or cancelled.
function memEditing(list) { return !!(list && list.querySelector('.mem-edit')); }

function renderMemory() {
  const all = memItems || [];
  for (const [q, count, list] of [['memQ', 'memCount', 'memList'], ['agMemQ', 'agMemCount', 'agMemList']]) {
    if (!$(list) || memEditing($(list))) continue;
    const text = ($(q) ? $(q).value : '').trim().toLowerCase();
    const shown = text ? all.filter(m => memText(m).includes(text)).length : all.length;
    if ($(count)) $(count).textContent = `${shown}/${all.length}`;
    const markup = memListHtml(all, text);
    if (!same('mem.' + list, markup)) $(list).innerHTML = markup;
  }
}

async function loadMemory() {
  buildContextApp();
  let list;
  try {
    list = await api('GET', '/api/memory');
  } catch {
    list = [];
  }
  memItems = Array.isArray(list) ? list : [];
  renderMemory();
  if (memAgent) drawMemory(memAgent);
}

function memProject(agent) {
  const cwd = String((agent && agent.cwd) || '');
  const i = cwd.indexOf('/.claude/worktrees/');
  return i >= 0 ? cwd.slice(0, i) : cwd;
}

// The session view's memory button and panel, redrawn with the session.
function drawMemory(agent) {
  memAgent = agent;
  const btn = $('memBtn');
  const panel = $('memPanel');
  const project = memProject(agent);
  const mine =
      (memItems || []).filter(m => m.project === project).sort((a, b) => (b.modified || 0) - (a.modified || 0));
  if (btn) {
    btn.hidden = !project || (memItems !== null && !mine.length);
    btn.textContent = 'Memory' + (mine.length ? ' ' + mine.length : '');
    btn.classList.toggle('on', memOpen);
  }
  if (!panel) return;
  panel.hidden = !memOpen || !project;
  if (panel.hidden || memEditing(panel)) return;
  const markup = html`<header class="sa-head"><b>Memory</b> <small>${mine.length}</small></header>${
    memItems === null ? html`<p class="sa-muted">Loading…</p>`
      : mine.length ? mine.map(memItemHtml)
        : html`<p class="sa-muted">No memories for ${homeShort(project)}</p>`}`;
  if (!same('mem.panel', markup)) panel.innerHTML = markup;
}

function toggleMemory() {
  memOpen = !memOpen;
  if (memAgent) drawMemory(memAgent);
  if (memOpen) loadMemory();
}

async function memAction(btn) {
  const item = btn.closest('.mem-item');
  if (!item) return;
  const dir = item.dataset.dir;
  const file = item.dataset.file;
  const m = (memItems || []).find(x => x.dir === dir && x.file === file);
  const act = btn.dataset.mem;
  if (act === 'edit') {
    if (!m) return;
    item.open = true;
    item.querySelector('.mem-body').innerHTML = html`<textarea class="mem-edit">${m.md}</textarea>`;
    item.querySelector('.mem-actions').innerHTML =
        '<button class="primary" data-mem="save">Save</button><button data-mem="cancel">Cancel</button>';
    item.querySelector('.mem-edit').focus();
  } else if (act === 'cancel') {
    item.querySelector('.mem-edit').classList.remove('mem-edit');
    await reloadMemory();
  } else if (act === 'save') {
    const md = item.querySelector('.mem-edit').value;
    try {
      await api('PUT', '/api/memory', {dir, file, md});
      toast('Memory saved');
    } catch (e) {
      toast('Couldn\'t save: ' + e.message, true);
      return;
    }
    item.querySelector('.mem-edit').classList.remove('mem-edit');
    await reloadMemory();
  } else if (act === 'strike') {
    const name = m ? m.name : file;
    if (!confirm(`Strike "${name}"? This deletes ${file} for good.`)) return;
    try {
      await api('DELETE', '/api/memory', {dir, file});
      toast('Memory struck');
    } catch (e) {
      toast('Couldn\'t delete: ' + e.message, true);
    }
    await reloadMemory();
  }
}

// A redraw after an edit must not be skipped as unchanged.
async function reloadMemory() {
  same('mem.memList', null);
  same('mem.agMemList', null);
  same('mem.panel', null);
  await loadMemory();
}

// Connectors

let conn = {servers: null, checked: 0, loading: false};

async function loadConnectors(refresh) {
  buildContextApp();
  // Checking every server takes seconds: opening the app shows the last check.
  if (!refresh && (conn.servers !== null || conn.loading)) {
    renderConnectors();
    return;
  }
  conn.loading = true;
  renderConnectors();
  let r;
  try {
    r = await api('GET', '/api/connectors' + (refresh ? '?refresh=1' : ''));
  } catch {
    r = null;
  }
  conn.servers = (r && Array.isArray(r.servers)) ? r.servers : [];
  conn.checked = (r && r.checked) || Date.now();
  conn.loading = false;
  renderConnectors();
}

function renderConnectors() {
  const list = $('connList');
  if (!list) return;
  const q = ($('connQ') ? $('connQ').value : '').trim().toLowerCase();
  const all = conn.servers || [];
  const shown = all.filter(s => [s.name, s.source, s.target].join(' ').toLowerCase().includes(q));
  const up = shown.filter(s => s.state === 'connected').length;
  if ($('connCount')) {
    $('connCount').innerHTML = html`${up}/${shown.length} up <button class="sa-mini" data-conn="refresh" title="Check again">↻</button>`;
  }
  const groups = [[WEB_CONNECTORS, WEB_CONNECTORS], ['plugin', 'plugins'], ['local', 'your config']];
  const known = new Set(groups.map(g => g[0]));
  const markup = html`${conn.loading && conn.servers === null ? html`<p class="sa-muted">Checking every server (about 10s)…</p>` : ''}${
      groups
          .map(([source, label]) => {
            const items =
                shown.filter(s => s.source === source || (source === WEB_CONNECTORS && !known.has(s.source)))
                    .sort(
                        (a, b) => ((CONN_STATE[a.state] || {rank: 3}).rank - (CONN_STATE[b.state] || {rank: 3}).rank) ||
                            String(a.name).localeCompare(String(b.name)));
            if (!items.length) return '';
            const rows = items.map(s => {
              const st = CONN_STATE[s.state] || {label: s.state, colour: 'var(--muted)'};
              const tip = s.target + (s.state !== 'connected' && s.detail ? '\n' + s.detail : '');
              return html`<div class="conn-row" title="${tip}"><i class="sa-dot" style="background:${st.colour}"></i><b>${
                s.name}</b> <span style="color:${st.colour}">${st.label}</span></div>`;
            });
            return html`<details open class="conn-group"><summary>${label} <small>${items.length}</small></summary>${rows}</details>`;
          })}${
      conn.servers !== null ? html`<p class="sa-muted">checked ${ago(conn.checked)} ago${conn.loading ? ' · rechecking…' : ''}</p>` : ''}`;
  if (!same('connList', markup)) list.innerHTML = markup;
}

// The context app's memory and connector panels, beside its skills list.
function buildContextApp() {
  const box = appBox('context');
  if (!box || $('memList')) return;
  box.append(h(`
<section class="panel sa-col"><header class="sa-head"><b>MEMORY</b> <small id="memCount"></small></header>
  <input id="memQ" type="search" placeholder="search memory…"><div id="memList" class="sa-list mem-list"></div></section>
<section class="panel sa-col"><header class="sa-head"><b>CONNECTORS · MCP SERVERS</b> <small id="connCount"></small></header>
  <input id="connQ" type="search" placeholder="search servers…"><div id="connList" class="sa-list"></div></section>`));
  $('memQ').addEventListener('input', () => renderMemory());
  $('connQ').addEventListener('input', () => renderConnectors());
}

function loadSkills() {
  buildContextApp();
  renderSkills();
}

function loadContext() {
  loadSkills();
  if (memItems === null)
    loadMemory();
  else
    renderMemory();
  loadConnectors();
}

// Ideas

function ideasHtml(markdown) {
  const joined = String(markdown ?? '').replace(/\n[ \t]+(?=\S)/g, ' ');
  // A link's target may hold one level of parentheses ("alert(1)"): all of it goes with the link.
  // The leftover link syntax is dropped from markup the renderer made; only text characters go.
  const text = s => raw(String(linkify(mdPlain(s))).replace(/\[([^\]]*)\]\((?:[^()]|\([^()]*\))*\)/g, '$1'));
  return html`${joined.split('\n').map(line => {
    const head = /^(#{1,3}) (.*)$/.exec(line);
    if (head) {
      const n = head[1].length + 2;
      return html`<h${n}>${text(head[2])}</h${n}>`;
    }
    const item = /^\s*[-*] (.*)$/.exec(line);
    if (item) return html`<li>${text(item[1])}</li>`;
    return line.trim() ? html`<p>${text(line)}</p>` : '';
  })}`;
}

function buildIdeas() {
  const box = $('ideasDlg');
  if (!box || $('ideaInput')) return;
  box.innerHTML = `<div class="sa-ideas"><header class="sa-head"><b>IDEAS</b></header>
<div class="sa-bar"><input id="ideaInput" maxlength="2000" placeholder="Quick idea… (Enter to add to IDEAS.md)"><button class="primary" id="ideaAdd">Add</button></div>
<div id="ideaList" class="idea-list"></div><div class="sa-bar"><button id="ideaClose">Close</button></div></div>`;
  $('ideaInput').addEventListener('keydown', e => {
    if (e.key === 'Enter') {
      e.preventDefault();
      addIdea();
    }
  });
  $('ideaAdd').addEventListener('click', addIdea);
  $('ideaClose').addEventListener('click', () => (box.close ? box.close() : (box.hidden = true)));
}

function openIdeas() {
  const box = $('ideasDlg');
  if (!box) return;
  buildIdeas();
  $('ideaInput').value = '';
  loadIdeas();
  if (box.showModal) {
    if (!box.open) box.showModal();
  } else {
    box.hidden = false;
  }
  $('ideaInput').focus();
}

async function loadIdeas() {
  try {
    const r = await api('GET', '/api/ideas');
    $('ideaList').innerHTML = ideasHtml(r && r.markdown);
  } catch {
    $('ideaList').innerHTML = `<p class="sa-err">Couldn't read IDEAS.md</p>`;
  }
}

async function addIdea() {
  const text = $('ideaInput').value.trim();
  if (!text) return;
  try {
    await api('POST', '/api/ideas', {text});
  } catch (e) {
    toast('Couldn\'t add: ' + e.message, true);
    return;
  }
  $('ideaInput').value = '';
  toast('Added to IDEAS.md');
  loadIdeas();
}

// Pasting images into the message boxes

async function pasteImage(event, box, allowed) {
  const items = [...((event.clipboardData && event.clipboardData.items) || [])];
  const item = items.find(i => i.kind === 'file' && String(i.type).startsWith('image/'));
  if (!item) return;
  event.preventDefault();
  if (!allowed) {
    toast('Images can only be sent to local sessions', true);
    return;
  }
  const file = item.getAsFile();
  let path;
  try {
    const r = await fetch('/api/upload', {method: 'POST', headers: {'Content-Type': item.type}, body: file});
    const text = await r.text();
    if (!r.ok) throw new Error(text || 'HTTP ' + r.status);
    path = JSON.parse(text).path;
  } catch (e) {
    toast('Couldn\'t attach: ' + e.message, true);
    return;
  }
  const at = box.selectionStart ?? box.value.length;
  const to = box.selectionEnd ?? at;
  const before = box.value.slice(0, at);
  const insert = (at > 0 && !/\s$/.test(before) ? ' ' : '') + `[image: ${path}] `;
  box.value = before + insert + box.value.slice(to);
  box.selectionStart = box.selectionEnd = at + insert.length;
  box.dispatchEvent(new Event('input', {bubbles: true}));
  toast('Image attached');
}

// Docker

// The host ports of a "docker ps" ports text, two at most.
function dockerPorts(text) {
  const out = [];
  for (const part of String(text ?? '').split(',')) {
    const m = /:(\d+)->/.exec(part);
    if (m && !out.includes(m[1])) out.push(m[1]);
  }
  return out.slice(0, 2);
}

async function refreshDocker() {
  const panel = $('dockerPanel');
  if (!panel) return;
  if (!$('dockNote')) panel.querySelector('.panel-head').append(h(' <small id="dockNote" class="sa-muted"></small>'));
  let r;
  try {
    r = await api('GET', '/api/docker');
  } catch {
    r = null;
  }
  if (!r || !r.available) {
    panel.hidden = true;
    return;
  }
  panel.hidden = false;
  const list = Array.isArray(r.containers) ? r.containers : [];
  const rows = list.slice(0, DOCK_MAX).map(c => {
    const ports = dockerPorts(c.ports).map(p => html`<a class="dock-port" href="http://localhost:${p}" target="_blank" rel="noopener">:${p}</a>`);
    return html`<div class="dock-row" title="${c.image} · ${c.id}"><i class="sa-dot on"></i><div class="dock-name"><b>${c.name}</b><small>${
      c.image}</small></div><span class="dock-status">${String(c.status ?? '').replace(/^Up /, '')}</span>${ports}</div>`;
  });
  if (list.length > DOCK_MAX) rows.push(html`<p class="sa-muted">+${list.length - DOCK_MAX} more</p>`);
  if (!list.length) rows.push(html`<p class="sa-muted">No containers running</p>`);
  const markup = html`${rows}`;
  if ($('dockNote')) $('dockNote').textContent = list.length ? `${list.length} running` : '';
  if (!same('dockList', markup)) $('docker').innerHTML = markup;
}

function loadDocker() { return refreshDocker(); }

// Calendar

let meetings = null;

function dayLabel(date, now) {
  const midnight = d => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const days = Math.round((midnight(date) - midnight(now)) / 86400000);
  if (days === 0) return 'Today';
  if (days === 1) return 'Tomorrow';
  return localeFormat('day', {weekday: 'short', month: 'short', day: 'numeric'}).format(date);
}

function clockTime(date) { return localeFormat('clock', {hour: 'numeric', minute: '2-digit'}).format(date); }

// The first meeting's state and label at `now`.
function meetingLabel(m, now) {
  const on = m.start <= now;
  const minutes = Math.round(((on ? m.end : m.start) - now) / 60000);
  const soon = !on && minutes <= 10;
  let label;
  if (on)
    label = `now · ${minutes}m left`;
  else if (minutes < 60)
    label = `in ${minutes}m`;
  else if (minutes < 1440)
    label = `in ${Math.floor(minutes / 60)}h ${minutes % 60}m`;
  else
    label = dayLabel(new Date(m.start), new Date(now));
  return {on, soon, label};
}

function calCardEl() {
  const panel = $('calPanel');
  if (panel && !$('calCard'))
    panel.innerHTML = '<div id="calCard" class="cal-card"></div><small id="calNote" class="sa-err" hidden></small>';
  return $('calCard');
}

async function refreshCalendar() {
  const card = calCardEl();
  let r;
  try {
    r = await api('GET', '/api/calendar');
  } catch (e) {
    meetings = null;
    same('calCard', null);
    if (card) card.innerHTML = html`<p class="sa-err">${e.message}</p>`;
    return;
  }
  const errors = (r && Array.isArray(r.errors)) ? r.errors : [];
  const note = $('calNote');
  if (note) {
    note.hidden = !errors.length;
    note.textContent = errors.length ? `${errors.length} feed error${errors.length > 1 ? 's' : ''}` : '';
    note.title = errors.map(e => (typeof e === 'string' ? e : JSON.stringify(e))).join('\n');
  }
  if (!r || !r.configured) {
    meetings = null;
    same('calCard', null);
    if (card) {
      card.innerHTML = 'Add a Google Calendar feed in <a href="#settings" data-cal="settings">⚙ Settings</a>';
    }
    return;
  }
  meetings = (Array.isArray(r.meetings) ? r.meetings : [])
                 .map(m => ({...m, start: Date.parse(m.start), end: Date.parse(m.end)}))
                 .filter(m => !isNaN(m.start) && !isNaN(m.end));
  renderCalendar();
}

function loadCalendar() { return refreshCalendar(); }

function renderCalendar() {
  const card = calCardEl();
  if (!card || meetings === null) return;
  const now = Date.now();
  const ahead = meetings.filter(m => m.end > now);
  if (!ahead.length) {
    if (!same('calCard', 'none')) card.innerHTML = '<p class="sa-muted">Nothing in the next 7 days</p>';
    return;
  }
  const [first, ...rest] = ahead;
  const st = meetingLabel(first, now);
  const join = safeUrl(first.link);
  const key = [first, rest.slice(0, 2), st.on, st.soon, dayLabel(new Date(first.start), new Date(now))];
  if (!same('calCard', key)) {
    const start = new Date(first.start);
    const next = rest.slice(0, 2).map(m => {
      const link = safeUrl(m.link);
      return html`<div class="cal-next"><b>${clockTime(new Date(m.start))}</b> <span class="sa-muted">${dayLabel(new Date(m.start), new Date(now))}</span> <span>${
        m.title || '(no title)'}</span> <small>${Math.round((m.end - m.start) / 60000)}m${m.calendar ? ' · ' + m.calendar : ''}</small>${
        link ? html` <a href="${link}" target="_blank" rel="noopener" title="Join">↗</a>` : ''}</div>`;
    });
    card.innerHTML = html`<div class="cal-first"><div class="cal-label"></div><div class="cal-title">${first.title || '(no title)'}</div><div class="sa-muted">${
      dayLabel(start, new Date(now))} ${clockTime(start)}–${clockTime(new Date(first.end))}${first.calendar ? ' · ' + first.calendar : ''}</div>${
      join ? html`<a class="primary cal-join" href="${join}" target="_blank" rel="noopener">Join</a>` : ''}</div>${next}`;
  }
  card.classList.toggle('soon', st.soon);
  card.classList.toggle('on', st.on);
  const label = card.querySelector('.cal-label');
  if (label && label.textContent !== st.label) label.textContent = st.label;
}

// The clock's second: only the label changes between fetches.
function drawCalendarClock() {
  if (meetings && meetings.length) renderCalendar();
}

// Restart and shutdown

function sleep(ms) { return new Promise(resolve => setTimeout(resolve, ms)); }

async function restartServer() {
  const btn = $('restartBtn');
  if (!btn || btn.disabled) return;
  btn.disabled = true;
  btn.textContent = '…';
  try {
    const first = (await getJson('/api/dev/version')).version;
    toast('Rebuilding…');
    await api('POST', '/api/restart');
    for (let i = 0; i < RESTART_TRIES; i++) {
      await sleep(500);
      const v = (await getJson('/api/dev/version')).version;
      if (v && v !== first) {
        location.reload();
        return;
      }
    }
    throw new Error('server didn\'t come back');
  } catch (e) {
    toast('Restart failed: ' + e.message, true);
    btn.disabled = false;
    btn.textContent = '⟳';
  }
}

function liveLocals() {
  return agents().filter(a => a.kind === 'local' && a.status !== 'offline');
}

function openTabs() {
  if (Array.isArray(TABS)) return TABS;
  return store.get('corv.tabs', []);
}

async function shutdownAgents(reboot) {
  const btn = $('powerBtn');
  const ask = reboot ?
      'Reboot? Every agent leaves notes and closes (up to 2 minutes), then Corvantis rebuilds and restarts.' :
      'Shut down all agents? Each leaves notes on where to pick up, then its tab closes within 2 minutes. Always-on agents stay off until Corvantis restarts.';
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

function agentName(a) { return a.human || a.title || a.sid; }

// Closes idle terminals and drops tabs of sessions that are gone; only the
// sessions the server really closed count, and the others are named.
async function cleanUp() {
  const live = liveLocals();
  const liveIds = new Set(live.map(a => a.sid));
  const idle = live.filter(a => !a.main && a.status === 'idle');
  const gone = openTabs().filter(t => t.kind === 'local' && !t.main && !liveIds.has(t.sid));
  if (!idle.length && !gone.length) {
    toast('Nothing to clean up');
    return;
  }
  if (!confirm(`Close ${idle.length} idle terminal(s) and drop ${
          gone.length} tab(s) for sessions that aren't running? Closed sessions can be resumed.`)) {
    return;
  }
  const results = await Promise.allSettled(idle.map(a => api('POST', `/api/local/${encodeURIComponent(a.sid)}/close`)));
  const closed = new Set(idle.filter((a, i) => results[i].status === 'fulfilled').map(a => a.sid));
  const failed = idle.map((a, i) => [a, results[i]])
                     .filter(([, r]) => r.status === 'rejected')
                     .map(([a, r]) => `${agentName(a)} (${r.reason.message})`);
  const dropped = new Set([...closed, ...gone.map(t => t.sid)]);
  closeTabs(t => t.kind === 'local' && dropped.has(t.sid));
  const done = `Cleaned up ${closed.size + gone.length} terminal(s)`;
  if (failed.length)
    toast(`${done}; couldn't close ${failed.join(', ')}`, true);
  else
    toast(done);
}

function shutdownMenu() {
  const btn = $('powerBtn');
  if (!btn || btn.disabled) return;
  const r = btn.getBoundingClientRect();
  const guard = fn => () => fn().catch(e => toast(e.message, true));
  popMenu(r.left, r.bottom + 4, [
    {label: 'Shut down all agents', action: guard(() => shutdownAgents(false))},
    {label: 'Reboot (shut down, then restart)', action: guard(() => shutdownAgents(true))},
    {label: 'Clean up finished terminals', action: guard(cleanUp)},
  ]);
}

document.addEventListener('click', e => {
  const t = e.target;
  if (!(t instanceof Element)) return;
  if (t.closest('#restartBtn'))
    restartServer();
  else if (t.closest('#powerBtn'))
    shutdownMenu();
  else if (t.closest('[data-cal="settings"]')) {
    e.preventDefault();
    store.set('corv.section', 'integrations');
    showApp('settings');
  } else if (t.closest('[data-mem]')) {
    e.preventDefault();
    memAction(t.closest('[data-mem]'));
  } else if (t.closest('[data-conn="refresh"]')) {
    loadConnectors(true);
  } else if (t.closest('#memBtn')) {
    toggleMemory();
  }
});
