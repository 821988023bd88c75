// Agents app: the persona list and editor, the workspace's team (with the team-name rule the server shares) and the
// app's memory panel; routes: GET/PUT /api/presets, POST /api/presets/reset, PUT /api/state.

let presetsCache = [];
let prSel = null;
let prDirty = false;
// A team box the operator ticked whose save is still under way: redraws keep
// it as they set it instead of the older state's answer.
let prTeamSaving = null;

const PR_MODELS = [
  ['fable', 'Fable'],
  ['opus', 'Opus'],
  ['sonnet', 'Sonnet'],
  ['haiku', 'Haiku'],
];
const PR_EFFORTS = ['low', 'medium', 'high', 'xhigh', 'max'];
// The server shortens team agent names to this many bytes.
const TEAM_NAME_MAX = 40;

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

function buildAgentsApp() {
  const box = appBox('agents');
  if (!box || $('prList')) return;
  box.classList.add('sa-agents');
  box.append(
    h(`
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
  <input id="agMemQ" type="search" placeholder="search memory…"><div id="agMemList" class="sa-list mem-list"></div></section>`),
  );
  $('prModel').innerHTML = html`${PR_MODELS.map(([v, l]) => html`<option value="${v}">${l}</option>`)}`;
  $('prEffort').innerHTML = html`${PR_EFFORTS.map((v) => html`<option value="${v}">${v}</option>`)}`;
  $('prList').addEventListener('click', (e) => {
    const row = e.target.closest('[data-preset]');
    if (row) pickPreset(row.dataset.preset);
  });
  $('prNew').addEventListener('click', () => {
    if (pickPreset('')) $('prName').focus();
  });
  $('prForm').addEventListener('input', (e) => {
    if (e.target.id !== 'prTeam') prDirty = true;
  });
  $('prTeam').addEventListener('change', (e) => setTeam(prSel, e.target.checked));
  $('prForm').addEventListener('submit', (e) => {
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
  if (prSel === null || (prSel !== '' && !list.some((p) => p.name === prSel))) prSel = list.length ? list[0].name : '';
  // A load while the operator is editing redraws only the list.
  renderPresets(prDirty);
}

function teamOf(ws) {
  return ws && Array.isArray(ws.team) ? ws.team : [];
}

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
  const running = new Set(
    localSessions()
      .map((s) => s.name)
      .filter(Boolean),
  );
  const rows = String(
    html`${presetsCache.map((p) => {
      const inTeam = team.includes(p.name);
      const lit = inTeam && running.has(teamName(p.name, ws));
      const dot = inTeam ? html`<i class="sa-dot${lit ? ' on' : ''}" title="${lit ? 'running' : 'starting'}"></i>` : '';
      const tag = inTeam ? 'TEAM' : p.builtin ? (p.edited ? 'EDITED' : 'BUILT-IN') : 'CUSTOM';
      return html`<button type="button" class="sa-item${p.name === prSel ? ' sel' : ''}" data-preset="${p.name}"><span class="sa-name">${dot}${
        p.name
      }<em class="sa-tag">${tag}</em></span><small>${p.model} · ${p.effort} · ${p.role}</small></button>`;
    })}`,
  );
  if (!same('prList', rows)) $('prList').innerHTML = rows;
  if (listOnly) return;
  const p = presetsCache.find((x) => x.name === prSel) || {
    name: '',
    role: '',
    model: 'opus',
    effort: 'high',
    persona: '',
    builtin: false,
    edited: false,
  };
  const isNew = !presetsCache.some((x) => x.name === prSel);
  $('prTitle').textContent = isNew ? 'NEW PERSONA' : p.name.toUpperCase();
  $('prName').value = p.name;
  $('prName').readOnly = !isNew;
  $('prModel').value = p.model;
  $('prEffort').value = p.effort;
  $('prRole').value = p.role ?? '';
  $('prPersona').value = p.persona ?? '';
  $('prTeam').checked =
    prTeamSaving && prTeamSaving.name === p.name ? prTeamSaving.on : !isNew && team.includes(p.name);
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
  const team = teamOf(ws).filter((n) => n !== name);
  if (on) team.push(name);
  const workspaces = state.workspaces.map((w) => (w.id === ws.id ? { ...w, team } : w));
  const saving = { name, on };
  prTeamSaving = saving;
  try {
    await saveState({ workspaces });
    toast(
      on
        ? `${teamName(name, ws)} is starting…`
        : `${name} left the team (its session keeps running until you close it)`,
    );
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
    teamOf(activeWs()).includes(body.name)
      ? 'Saved. A running team agent keeps its old persona until it restarts.'
      : 'Saved',
  );
}

async function resetPreset() {
  const p = presetsCache.find((x) => x.name === prSel);
  if (!p) return;
  if (!confirm(p.builtin ? `Reset ${p.name} to the built-in persona?` : `Delete ${p.name}?`)) return;
  let list;
  try {
    list = await api('POST', '/api/presets/reset', { name: p.name });
  } catch (e) {
    toast(e.message, true);
    return;
  }
  if (Array.isArray(list)) presetsCache = list;
  if (!presetsCache.some((x) => x.name === prSel)) prSel = presetsCache.length ? presetsCache[0].name : '';
  prDirty = false;
  renderPresets();
}
