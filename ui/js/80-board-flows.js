// Task board and flows canvas; routes: GET and PUT /api/todos, POST /api/todos/add, /api/todos/update,
// /api/todos/delete, GET and PUT /api/flows.

const STATUSES = [
  ['backlog', 'Backlog'],
  ['todo', 'Todo'],
  ['doing', 'In Progress'],
  ['done', 'Done'],
  ['canceled', 'Canceled'],
];
const PRIS = ['No priority', 'Urgent', 'High', 'Medium', 'Low'];

let todos = [];
let dragId = null;
let newStatus = 'todo';
let kview = null;
// Reads of the board that answer while a change is still on its way would
// show the board without it; each change ends with a read of its own.
let boardBusy = 0;
let boardRead = 0;
let upgradeTried = false;

function statusLabel(col) {
  const s = STATUSES.find((x) => x[0] === col);
  return s ? s[1] : col;
}

function statusIcon(col) {
  const colour =
    col === 'doing'
      ? 'var(--attention, var(--warn))'
      : col === 'done'
        ? 'var(--accent)'
        : col === 'todo'
          ? 'var(--text)'
          : 'var(--muted)';
  const c = '<circle cx="8" cy="8" r="6" fill="none" stroke="currentColor" stroke-width="1.5"';
  const body =
    {
      backlog: c + ' stroke-dasharray="2 2"/>',
      todo: c + '/>',
      doing: c + '/><path d="M8 2a6 6 0 0 1 0 12z" fill="currentColor"/>',
      done: '<circle cx="8" cy="8" r="7" fill="currentColor"/><path d="M5 8.2l2 2 4-4.2" fill="none" stroke="var(--bg)" stroke-width="1.6"/>',
      canceled: c + '/><path d="M5.8 5.8l4.4 4.4M10.2 5.8l-4.4 4.4" stroke="currentColor" stroke-width="1.5"/>',
    }[col] || c + '/>';
  // The shapes are this file's own constants.
  return html`<svg width="16" height="16" viewBox="0 0 16 16" style="color:${colour}">${raw(body)}</svg>`;
}

function priIcon(pri) {
  if (pri === 1) {
    return html`<svg width="16" height="16" viewBox="0 0 16 16" style="color:var(--attention, var(--warn))"><rect x="1" y="1" width="14" height="14" rx="3" fill="currentColor"/><path d="M8 4v5M8 11v1.2" stroke="var(--bg)" stroke-width="1.8"/></svg>`;
  }
  if (!pri) {
    return html`<svg width="16" height="16" viewBox="0 0 16 16" style="color:var(--muted)"><path d="M2 8h2.5M6.75 8h2.5M11.5 8H14" stroke="currentColor" stroke-width="1.5"/></svg>`;
  }
  const bars = [0, 1, 2].map(
    (i) =>
      html`<rect x="${2 + i * 4.5}" y="${10 - i * 3}" width="3" height="${4 + i * 3}" rx="0.5" fill="currentColor" opacity="${i < 5 - pri ? 1 : 0.25}"/>`,
  );
  return html`<svg width="16" height="16" viewBox="0 0 16 16" style="color:var(--muted)">${bars}</svg>`;
}

function newIssueId() {
  return crypto.randomUUID ? crypto.randomUUID() : String(Date.now()) + Math.random().toString(36).slice(2);
}

// Fills what issues written by older versions lack. Returns whether any
// issue changed.
function upgradeIssues(list) {
  let top = 0;
  for (const t of list) if (Number.isInteger(t.n) && t.n > top) top = t.n;
  const now = Date.now();
  const before = JSON.stringify(list);
  for (const t of list) {
    if (typeof t.id !== 'string' || !t.id) t.id = newIssueId();
    if (!Number.isInteger(t.n) || t.n < 0) t.n = ++top;
    if (!Number.isInteger(t.pri) || t.pri < 0 || t.pri > 4) t.pri = 0;
    if (typeof t.at !== 'number') t.at = now;
    if (!STATUSES.some((s) => s[0] === t.col)) t.col = 'todo';
  }
  return JSON.stringify(list) !== before;
}

// The server's list in the page's order: the issues the page knows take the
// places the page gives them among themselves; issues it has not seen yet
// (an agent's) keep theirs.
function arrangeIssues(fresh, order) {
  const rank = new Map(order.map((id, i) => [id, i]));
  const known = fresh.filter((t) => rank.has(t.id)).sort((a, b) => rank.get(a.id) - rank.get(b.id));
  let k = 0;
  return fresh.map((t) => (rank.has(t.id) ? known[k++] : t));
}

function saveFailed(e) {
  toast("Couldn't save issues: " + (e && e.message ? e.message : 'save failed'), true);
}

async function loadBoard() {
  const mine = ++boardRead;
  let list;
  try {
    list = await api('GET', '/api/todos');
  } catch {
    list = null;
  }
  if (mine !== boardRead || boardBusy) return;
  if (list !== null) {
    todos = Array.isArray(list) ? list.filter((t) => t && typeof t === 'object') : [];
    if (upgradeIssues(todos) && !upgradeTried) {
      upgradeTried = true;
      saveOrder(todos.map((t) => t.id));
    }
  }
  renderKanban();
}

// One change through the per-issue routes, then a fresh read.
async function boardChange(url, body) {
  boardBusy++;
  let ok = true;
  try {
    await api('POST', url, body);
  } catch (e) {
    saveFailed(e);
    ok = false;
  } finally {
    boardBusy--;
  }
  await loadBoard();
  return ok;
}

// Writes an order of the issues over a fresh read of the server's list. One
// write at a time; an order asked for meanwhile replaces any other waiting
// one and is sent by the running write once its own is done.
let orderWanted = null;
const orderWrite = oneAtATime(async () => {
  boardBusy++;
  try {
    while (orderWanted) {
      const ids = orderWanted;
      orderWanted = null;
      const fresh = await api('GET', '/api/todos');
      if (!Array.isArray(fresh)) throw new Error('the board could not be read');
      const list = arrangeIssues(
        fresh.filter((t) => t && typeof t === 'object'),
        ids,
      );
      upgradeIssues(list);
      await api('PUT', '/api/todos', list);
    }
  } catch (e) {
    orderWanted = null;
    saveFailed(e);
  } finally {
    boardBusy--;
  }
});

async function saveOrder(order) {
  orderWanted = order;
  if (orderWrite.busy()) return;
  await orderWrite.run();
  await loadBoard();
}

function issueVisible(t, q) {
  return (
    !q ||
    String(t.text ?? '')
      .toLowerCase()
      .includes(q) ||
    `corv-${t.n}`.includes(q)
  );
}

function kbHeader(col, label, count) {
  return html`<div class="kb-head">${statusIcon(col)}<b>${label}</b><small>${count}</small><button class="kb-plus" data-kb="new" data-col="${col}" title="New issue in ${
    label
  }" aria-label="New issue in ${label}">+</button></div>`;
}

function kbDate(at) {
  return new Date(at).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

function kbButtons(t) {
  return {
    pri: html`<button class="kb-icon" data-kb="pri" title="${PRIS[t.pri] ?? PRIS[0]}">${priIcon(t.pri)}</button>`,
    col: html`<button class="kb-icon" data-kb="col" title="${statusLabel(t.col)}">${statusIcon(t.col)}</button>`,
    del: html`<button class="kb-del" data-kb="del" title="Delete">✕</button>`,
  };
}

function kbTitle(t) {
  return html`<span class="kb-title" data-kb="title" dir="auto">${linkify(html`${t.text}`)}</span>`;
}

function buildBoard() {
  const box = appBox('kanban');
  if (!box || $('kbBody')) return;
  box.append(
    h(
      `<section class="panel kb-panel"><header class="sa-head"><b>ISSUES</b> <small>drag to change status · click an icon to cycle · double-click a title to edit · C to create</small></header>
<div class="sa-bar kb-bar"><span class="kb-views"><button data-kview="list">☰ List</button><button data-kview="board">▦ Board</button></span>
<input id="kbNew" aria-describedby="kbNewBound" placeholder="New issue…  Enter to create">${boundNote('task', '', 'kbNewBound')}<input id="kbFilter" type="search" placeholder="Filter"></div>
<div id="kbBody" class="kb-body"></div></section>`,
    ),
  );
  const body = $('kbBody');
  box.addEventListener('click', onBoardClick);
  body.addEventListener('dblclick', onBoardDblClick);
  body.addEventListener('dragstart', (e) => {
    const row = e.target.closest && e.target.closest('[data-id]');
    if (!row) return;
    dragId = row.dataset.id;
    row.classList.add('dragging');
    e.dataTransfer.effectAllowed = 'move';
    e.dataTransfer.setData('text/plain', dragId);
  });
  body.addEventListener('dragover', (e) => {
    const target = e.target.closest && e.target.closest('[data-drop]');
    if (!target || !dragId) return;
    e.preventDefault();
    for (const el of body.querySelectorAll('.drop-over')) if (el !== target) el.classList.remove('drop-over');
    target.classList.add('drop-over');
  });
  body.addEventListener('drop', (e) => {
    const target = e.target.closest && e.target.closest('[data-drop]');
    if (!target || !dragId) return;
    e.preventDefault();
    const over = e.target.closest('[data-id]');
    dropIssue(dragId, target.dataset.drop, over && over.dataset.id !== dragId ? over.dataset.id : null);
  });
  body.addEventListener('dragend', () => {
    dragId = null;
    renderKanban(true);
  });
  $('kbNew').addEventListener('input', () => showBound($('kbNew'), $('kbNewBound')));
  $('kbNew').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    addIssue();
  });
  $('kbFilter').addEventListener('input', () => renderKanban());
}

function renderKanban(force) {
  buildBoard();
  const body = $('kbBody');
  if (!body) return;
  if (kview === null) kview = store.get('corv.kview', 'list') === 'board' ? 'board' : 'list';
  for (const b of appBox('kanban').querySelectorAll('[data-kview]'))
    b.classList.toggle('on', b.dataset.kview === kview);
  $('kbNew').placeholder = `New issue in ${statusLabel(newStatus)}…  Enter to create`;
  // A title being edited stays until it is saved or cancelled.
  if (body.querySelector('.kb-edit')) return;
  const q = $('kbFilter').value.trim().toLowerCase();
  const groups = [];
  for (const [col, label] of STATUSES) {
    const all = todos.filter((t) => t.col === col);
    const shown = all.filter((t) => issueVisible(t, q));
    if (kview === 'list') {
      if ((col === 'backlog' || col === 'canceled') && !all.length && !q) continue;
      groups.push(
        html`<div class="kb-group" data-drop="${col}">${kbHeader(col, label, shown.length)}${shown.map((t) => {
          const b = kbButtons(t);
          return html`<div class="kb-row kb-${t.col}" draggable="true" data-id="${t.id}">${b.pri}<span class="kb-n">CORV-${t.n}</span>${b.col}${kbTitle(
            t,
          )}<span class="kb-date">${kbDate(t.at)}</span>${b.del}</div>`;
        })}</div>`,
      );
    } else {
      groups.push(
        html`<div class="kb-col" data-drop="${col}">${kbHeader(col, label, shown.length)}${shown.map((t) => {
          const b = kbButtons(t);
          return html`<div class="kb-card kb-${t.col}" draggable="true" data-id="${t.id}"><div class="kb-card-top"><span class="kb-n">CORV-${t.n}</span>${
            b.del
          }</div>${kbTitle(t)}<div class="kb-card-foot">${b.col}${b.pri}</div></div>`;
        })}</div>`,
      );
    }
  }
  const markup = html`${groups}`;
  body.className = 'kb-body kb-' + kview;
  if (force) same('kbBody', null);
  if (!same('kbBody', [kview, markup])) body.innerHTML = markup;
}

function nextIn(list, value) {
  const i = list.indexOf(value);
  return list[(i + 1) % list.length];
}

function onBoardClick(e) {
  const view = e.target.closest('[data-kview]');
  if (view) {
    kview = view.dataset.kview;
    store.set('corv.kview', kview);
    renderKanban();
    return;
  }
  const btn = e.target.closest('[data-kb]');
  if (!btn) return;
  const kind = btn.dataset.kb;
  if (kind === 'new') {
    newStatus = btn.dataset.col;
    renderKanban();
    $('kbNew').focus();
    return;
  }
  const row = btn.closest('[data-id]');
  const t = row && todos.find((x) => x.id === row.dataset.id);
  if (!t) return;
  if (kind === 'del') {
    todos = todos.filter((x) => x !== t);
    renderKanban();
    boardChange('/api/todos/delete', { id: t.id });
  } else if (kind === 'col') {
    t.col = nextIn(
      STATUSES.map((s) => s[0]),
      t.col,
    );
    renderKanban();
    boardChange('/api/todos/update', { id: t.id, col: t.col });
  } else if (kind === 'pri') {
    t.pri = nextIn([0, 1, 2, 3, 4], t.pri);
    renderKanban();
    boardChange('/api/todos/update', { id: t.id, pri: t.pri });
  }
}

function onBoardDblClick(e) {
  const title = e.target.closest('[data-kb="title"]');
  const row = title && title.closest('[data-id]');
  const t = row && todos.find((x) => x.id === row.dataset.id);
  if (!t) return;
  row.draggable = false;
  const input = document.createElement('input');
  input.className = 'kb-edit';
  input.value = t.text;
  const note = h(boundNote('taskEdit', t.text)).firstChild;
  title.replaceWith(input, note);
  input.addEventListener('input', () => showBound(input, note));
  input.focus();
  let done = false;
  const finish = (save) => {
    if (done) return;
    const text = input.value.trim();
    // Enter on a title over its bound keeps the edit open; leaving it drops the edit, and says so.
    const refused = save && text !== t.text ? boundRefusal('taskEdit', text) : '';
    if (refused && document.activeElement === input) {
      toast(refused, true);
      return;
    }
    if (refused) toast(refused + ': the title was not changed', true);
    done = true;
    input.remove();
    note.remove();
    if (save && !refused && text && text !== t.text) {
      t.text = text;
      renderKanban(true);
      boardChange('/api/todos/update', { id: t.id, text });
    } else {
      renderKanban(true);
    }
  };
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') finish(true);
    else if (ev.key === 'Escape') finish(false);
  });
  input.addEventListener('blur', () => finish(true));
}

async function addIssue() {
  const input = $('kbNew');
  const text = input.value.trim();
  if (!text) return;
  const refused = boundRefusal('task', text);
  if (refused) {
    toast(refused, true);
    return;
  }
  input.value = '';
  showBound(input, $('kbNewBound'));
  if (!(await boardChange('/api/todos/add', { text, col: newStatus }))) input.value = input.value || text;
  showBound(input, $('kbNewBound'));
}

async function dropIssue(id, col, beforeId) {
  const t = todos.find((x) => x.id === id);
  dragId = null;
  if (!t) return;
  const oldOrder = todos.map((x) => x.id).join();
  const moved = t.col !== col;
  t.col = col;
  const rest = todos.filter((x) => x !== t);
  const at = beforeId ? rest.findIndex((x) => x.id === beforeId) : -1;
  rest.splice(at < 0 ? rest.length : at, 0, t);
  todos = rest;
  const order = todos.map((x) => x.id);
  renderKanban(true);
  if (moved) {
    boardBusy++;
    try {
      await api('POST', '/api/todos/update', { id, col });
    } catch (e) {
      saveFailed(e);
      boardBusy--;
      await loadBoard();
      return;
    }
    boardBusy--;
  }
  if (order.join() !== oldOrder) saveOrder(order);
  else await loadBoard();
}

document.addEventListener('keydown', (e) => {
  if (curApp !== 'kanban' || e.ctrlKey || e.metaKey || e.altKey || e.key.toLowerCase() !== 'c') return;
  const el = document.activeElement;
  if (el && (/^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName) || el.isContentEditable)) return;
  if (!$('kbNew')) return;
  e.preventDefault();
  $('kbNew').focus();
});

// Flows

let flows = [];
let flSel = null;
let flSaveTimer = null;
let flDrag = null;

const FL_NODE_W = 220;
const FL_OUT = {
  l: [-60, 0],
  r: [60, 0],
  t: [0, -60],
  b: [0, 60],
};
const FL_OPPOSITE = {
  l: 'r',
  r: 'l',
  t: 'b',
  b: 't',
};

function flowId() {
  let s = '';
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  for (const b of bytes) s += (b % 36).toString(36);
  return s;
}

function curFlow() {
  return flows.find((f) => f.id === flSel) || null;
}

async function loadFlows() {
  let list;
  try {
    list = await api('GET', '/api/flows');
  } catch {
    return;
  }
  flows = Array.isArray(list) ? list : [];
  same('flNodes', null);
  if (!curFlow()) flSel = flows.length ? flows[0].id : null;
  renderFlows();
}

function saveFlows() {
  clearTimeout(flSaveTimer);
  flSaveTimer = setTimeout(async () => {
    flSaveTimer = null;
    // The route takes all flows or none: a name or note over its bound waits, its note beside it saying so.
    if (flows.some((f) => boundOver('flowName', f.name) || f.nodes.some((n) => boundOver('stepNote', n.note)))) return;
    try {
      await api('PUT', '/api/flows', flows);
    } catch (e) {
      toast(e.message, true);
    }
  }, 400);
}

// Running named agents first, then the presets whose team agent is not
// among them.
function flPalette() {
  const known = new Set(presetsCache.map((p) => p.name));
  const running = localSessions()
    .filter((s) => s.name && !s.chat && s.name !== 'orchestrator' && !(s.spawned && s.spawned.flow))
    .map((s) => {
      const recorded = s.spawned && s.spawned.preset;
      const head = String(s.name).split('.')[0];
      return {
        agent: s.name,
        preset: recorded || (known.has(head) ? head : null),
        live: true,
        sub: s.desc || s.last_task || homeShort(s.cwd),
      };
    });
  const names = new Set(running.map((r) => r.agent));
  const ws = state ? activeWs() : null;
  const presets = presetsCache
    .filter((p) => !names.has(teamName(p.name, ws)))
    .map((p) => ({ agent: null, preset: p.name, live: false, sub: p.role }));
  return [...running, ...presets];
}

function buildFlows() {
  const box = appBox('flows');
  if (!box || $('flCanvas')) return;
  box.classList.add('sa-flows');
  box.append(
    h(`
<section class="panel sa-col"><header class="sa-head"><b>FLOWS</b> <small>chains of agents, run by an orchestrator</small></header>
  <div class="sa-bar"><button class="primary" id="flNew">+ New</button></div><div id="flList" class="sa-list"></div></section>
<section class="panel sa-col fl-mid"><header class="sa-head"><b>CANVAS</b> <small>drag agents in from the right · drag a node's ● onto another node to connect · double-click an arrow to remove it</small></header>
  <div class="sa-bar"><input id="flName" aria-describedby="flNameBound" placeholder="flow name">${boundNote('flowName', '', 'flNameBound')}<button class="primary" id="flRun" title="Start an orchestrator session that runs this flow">Run ↗</button><button class="danger" id="flDel">Delete</button></div>
  <div id="flCanvas" class="fl-canvas"><svg id="flEdges" class="fl-edges"><defs><marker id="flHead" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" markerHeight="7" orient="auto-start-reverse"><path d="M0 0L10 5L0 10z" fill="context-stroke"/></marker></defs><g id="flPaths"></g><path id="flTemp" class="fl-temp" hidden/></svg><div id="flNodes"></div><p id="flHint" class="sa-muted fl-hint"></p></div></section>
<section class="panel sa-col"><header class="sa-head"><b>AGENTS</b> <small>drag onto the canvas</small></header><div id="flPalette" class="sa-list"></div></section>`),
  );
  $('flNew').addEventListener('click', () => {
    const f = { id: flowId(), name: 'New flow', nodes: [], edges: [] };
    flows.push(f);
    flSel = f.id;
    saveFlows();
    renderFlows();
    $('flName').focus();
    $('flName').select();
  });
  $('flList').addEventListener('click', (e) => {
    const row = e.target.closest('[data-flow]');
    if (!row) return;
    flSel = row.dataset.flow;
    renderFlows();
  });
  $('flName').addEventListener('input', () => {
    const f = curFlow();
    if (!f) return;
    f.name = $('flName').value;
    showBound($('flName'), $('flNameBound'));
    saveFlows();
  });
  $('flName').addEventListener('change', () => renderFlows());
  $('flDel').addEventListener('click', () => {
    const f = curFlow();
    if (!f || !confirm(`Delete flow "${f.name}"?`)) return;
    flows = flows.filter((x) => x !== f);
    flSel = flows.length ? flows[0].id : null;
    saveFlows();
    renderFlows();
  });
  $('flRun').addEventListener('click', runFlow);
  $('flPalette').addEventListener('dragstart', (e) => {
    const row = e.target.closest && e.target.closest('[data-pal]');
    if (!row) return;
    e.dataTransfer.setData('text/plain', row.dataset.pal);
    e.dataTransfer.effectAllowed = 'copy';
  });
  const canvas = $('flCanvas');
  canvas.addEventListener('dragover', (e) => {
    if (curFlow()) e.preventDefault();
  });
  canvas.addEventListener('drop', (e) => {
    const f = curFlow();
    if (!f) return;
    e.preventDefault();
    let item;
    try {
      item = JSON.parse(e.dataTransfer.getData('text/plain'));
    } catch {
      return;
    }
    if (!item || typeof item !== 'object' || (!item.agent && !item.preset)) return;
    const p = canvasPoint(e);
    f.nodes.push({
      id: flowId(),
      agent: item.agent || null,
      preset: item.preset || null,
      note: '',
      x: Math.max(0, p.x - 110),
      y: Math.max(0, p.y - 16),
    });
    saveFlows();
    renderFlows();
  });
  canvas.addEventListener('pointerdown', onCanvasDown);
  // While a finger drags a node or an arrow the page does not pan (which would cancel the drag halfway), also when
  // the browser gave the touch to the note beside a port.
  canvas.addEventListener(
    'touchmove',
    (e) => {
      if (flDrag && e.cancelable) e.preventDefault();
    },
    { passive: false },
  );
  canvas.addEventListener('input', (e) => {
    const node = e.target.closest('[data-node]');
    const f = curFlow();
    const n = node && f && f.nodes.find((x) => x.id === node.dataset.node);
    if (!n || !e.target.matches('textarea')) return;
    n.note = e.target.value;
    showBound(e.target, e.target.nextElementSibling);
    saveFlows();
  });
  $('flPaths').addEventListener('dblclick', (e) => {
    const path = e.target.closest('[data-edge]');
    const f = curFlow();
    if (!path || !f) return;
    f.edges.splice(Number(path.dataset.edge), 1);
    saveFlows();
    renderFlows();
  });
}

function canvasPoint(e) {
  const c = $('flCanvas');
  const r = c.getBoundingClientRect();
  return { x: e.clientX - r.left - c.clientLeft + c.scrollLeft, y: e.clientY - r.top - c.clientTop + c.scrollTop };
}

function nodeLabel(n) {
  return n.agent || n.preset || '';
}

function renderFlows() {
  buildFlows();
  if (!$('flList')) return;
  const f = curFlow();
  const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
  const list = flows.length
    ? html`${flows.map(
        (x) =>
          html`<button type="button" class="sa-item${x === f ? ' sel' : ''}" data-flow="${x.id}"><b>${x.name}</b><small>${plural(
            x.nodes.length,
            'step',
          )} · ${plural(x.edges.length, 'arrow')}</small></button>`,
      )}`
    : html`<p class="sa-muted">No flows yet.</p>`;
  if (!same('flList', list)) $('flList').innerHTML = list;
  if (document.activeElement !== $('flName')) $('flName').value = f ? f.name : '';
  showBound($('flName'), $('flNameBound'));
  for (const id of ['flName', 'flRun', 'flDel']) $(id).disabled = !f;
  const hint = $('flHint');
  hint.hidden = !!(f && f.nodes.length);
  hint.textContent = f ? 'Drag an agent in from the right.' : 'Pick or create a flow on the left.';
  const nodes = html`${
    f
      ? f.nodes.map((n) => {
          const label = nodeLabel(n);
          return html`<div class="fl-node" data-node="${n.id}" style="left:${Number(n.x) || 0}px;top:${Number(n.y) || 0}px"><div class="fl-node-head"><b title="${
            label
          }">${label}</b>${n.agent && n.preset ? html`<em class="sa-tag">${String(n.preset).toUpperCase()}</em>` : ''}<button class="fl-x" title="Remove step">✕</button></div><textarea placeholder="what this step does (optional)">${n.note}</textarea>${boundNote('stepNote', n.note)}${['l', 'r', 't', 'b'].map((s) => html`<i class="fl-port fl-${s}" data-side="${s}" title="Drag to another node to connect">●</i>`)}</div>`;
        })
      : ''
  }`;
  const nodesBox = $('flNodes');
  // Typing in a step's note keeps its box; other changes redraw the steps.
  if (!same('flNodes', [flSel, f && f.nodes.map((n) => [n.id, n.agent, n.preset, n.x, n.y])]))
    nodesBox.innerHTML = nodes;
  drawEdges();
  const pal = html`${flPalette().map(
    (p) =>
      html`<div class="fl-pal" draggable="true" title="drag onto the canvas" data-pal="${JSON.stringify({
        agent: p.agent,
        preset: p.preset,
      })}"><i class="sa-dot${p.live ? ' on' : ''}"></i><b>${p.agent || p.preset}</b><em class="sa-tag">${
        p.live ? 'RUNNING' : 'PRESET'
      }</em><small>${p.sub}</small></div>`,
  )}`;
  if (!same('flPalette', pal)) $('flPalette').innerHTML = pal;
}

function nodeBox(id) {
  const el = document.querySelector(`#flNodes [data-node="${CSS.escape(id)}"]`);
  if (!el) return null;
  return { x: el.offsetLeft, y: el.offsetTop, w: el.offsetWidth || FL_NODE_W, h: el.offsetHeight };
}

function anchor(box, side) {
  return {
    l: [box.x, box.y + box.h / 2],
    r: [box.x + box.w, box.y + box.h / 2],
    t: [box.x + box.w / 2, box.y],
    b: [box.x + box.w / 2, box.y + box.h],
  }[side];
}

function curve(a, sa, b, sb) {
  const [ox, oy] = FL_OUT[sa];
  const [ix, iy] = FL_OUT[sb];
  return `M${a[0]},${a[1]} C${a[0] + ox},${a[1] + oy} ${b[0] + ix},${b[1] + iy} ${b[0]},${b[1]}`;
}

function drawEdges() {
  const f = curFlow();
  const paths = [];
  if (f) {
    f.edges.forEach((e, i) => {
      const from = nodeBox(e[0]);
      const to = nodeBox(e[1]);
      if (!from || !to) return;
      const sa = FL_OUT[e[2]] ? e[2] : 'r';
      const sb = FL_OUT[e[3]] ? e[3] : 'l';
      paths.push(
        html`<path class="fl-edge" data-edge="${i}" d="${curve(anchor(from, sa), sa, anchor(to, sb), sb)}" marker-end="url(#flHead)"/>`,
      );
    });
  }
  $('flPaths').innerHTML = html`${paths}`;
}

// The side of a node nearest a point, by the larger of |dx|·height and
// |dy|·width from its centre.
function nearestSide(box, p) {
  const dx = p.x - (box.x + box.w / 2);
  const dy = p.y - (box.y + box.h / 2);
  if (Math.abs(dx) * box.h >= Math.abs(dy) * box.w) return dx < 0 ? 'l' : 'r';
  return dy < 0 ? 't' : 'b';
}

// What a pointer went down on. A finger is wide: the browser may hand its touch to the note next to a small port;
// the drag belongs to what lies under the finger's centre.
function pointerTarget(e) {
  const under = e.pointerType === 'touch' ? document.elementFromPoint(e.clientX, e.clientY) : null;
  return under && e.currentTarget.contains(under) ? under : e.target;
}

function onCanvasDown(e) {
  if (e.button !== 0) return;
  const f = curFlow();
  const target = pointerTarget(e);
  const nodeEl = target.closest('[data-node]');
  if (!f || !nodeEl) return;
  const id = nodeEl.dataset.node;
  const n = f.nodes.find((x) => x.id === id);
  if (!n) return;
  if (target.closest('.fl-x')) {
    f.nodes = f.nodes.filter((x) => x !== n);
    f.edges = f.edges.filter((ed) => ed[0] !== id && ed[1] !== id);
    saveFlows();
    renderFlows();
    return;
  }
  const port = target.closest('.fl-port');
  const p = canvasPoint(e);
  if (port) {
    e.preventDefault();
    flDrag = { kind: 'link', from: id, side: port.dataset.side };
  } else if (target.closest('.fl-node-head')) {
    e.preventDefault();
    flDrag = { kind: 'move', id, dx: p.x - n.x, dy: p.y - n.y };
    nodeEl.classList.add('moving');
  } else {
    return;
  }
  window.addEventListener('pointermove', onCanvasMove);
  window.addEventListener('pointerup', onCanvasUp);
  // A gesture the browser takes over ends the drag as well, or it would stay half done.
  window.addEventListener('pointercancel', onCanvasUp);
}

function onCanvasMove(e) {
  const f = curFlow();
  if (!flDrag || !f) return;
  const p = canvasPoint(e);
  if (flDrag.kind === 'move') {
    const n = f.nodes.find((x) => x.id === flDrag.id);
    const el = document.querySelector(`#flNodes [data-node="${CSS.escape(flDrag.id)}"]`);
    if (!n || !el) return;
    n.x = Math.max(0, p.x - flDrag.dx);
    n.y = Math.max(0, p.y - flDrag.dy);
    el.style.left = n.x + 'px';
    el.style.top = n.y + 'px';
    drawEdges();
  } else {
    const box = nodeBox(flDrag.from);
    if (!box) return;
    const temp = $('flTemp');
    temp.hidden = false;
    temp.setAttribute('d', curve(anchor(box, flDrag.side), flDrag.side, [p.x, p.y], FL_OPPOSITE[flDrag.side]));
  }
}

function onCanvasUp(e) {
  window.removeEventListener('pointermove', onCanvasMove);
  window.removeEventListener('pointerup', onCanvasUp);
  window.removeEventListener('pointercancel', onCanvasUp);
  const drag = flDrag;
  flDrag = null;
  const f = curFlow();
  $('flTemp').hidden = true;
  for (const el of document.querySelectorAll('#flNodes .moving')) el.classList.remove('moving');
  if (!drag || !f) return;
  if (drag.kind === 'move') {
    same('flNodes', null);
    saveFlows();
    renderFlows();
    return;
  }
  if (e.type === 'pointercancel') return;
  const under = document.elementFromPoint(e.clientX, e.clientY);
  const target = under && under.closest('[data-node]');
  const to = target && target.dataset.node;
  if (!to || to === drag.from) return;
  if (f.edges.some((ed) => ed[0] === drag.from && ed[1] === to)) return;
  const port = under.closest('.fl-port');
  const side = port ? port.dataset.side : nearestSide(nodeBox(to), canvasPoint(e));
  f.edges.push([drag.from, to, drag.side, side]);
  saveFlows();
  renderFlows();
}

function runFlow() {
  const f = curFlow();
  if (!f) return;
  if (!f.nodes.length) {
    toast('This flow has no steps yet', true);
    return;
  }
  // The composer's draft (50-tabs.js): opening a fresh composer clears its
  // flow, so the flow is set again once the composer is open.
  const setFlow = () => {
    DRAFT.flow = f.id;
    DRAFT.preset = null;
    DRAFT.target = 'local';
    saveDraft();
  };
  setFlow();
  if ($('newBtn')) $('newBtn').click();
  else openComposer();
  setFlow();
  renderComposer();
}
