// Memories: the context app's memory list and the session view's memory panel, edit and strike; routes: GET/PUT/DELETE
// /api/memory.

let memItems = null;
let memOpen = false;
let memAgent = null;

function memText(m) {
  return [m.name, m.description, m.body, m.project].join(' ').toLowerCase();
}

function memItemHtml(m) {
  return html`<details class="mem-item" data-dir="${m.dir}" data-file="${m.file}"><summary><b>${m.name}</b>${
    m.type ? html` <em class="sa-tag">${m.type}</em>` : ''
  } <span class="sa-muted">${m.description}</span></summary><div class="mem-body"><pre>${
    m.body
  }</pre></div><div class="sa-bar mem-actions"><button data-mem="edit">Edit</button><button data-mem="strike" class="danger">Strike</button></div></details>`;
}

function memListHtml(list, q) {
  if (!memItems) return '<p class="sa-muted">Loading…</p>';
  const shown = q ? list.filter((m) => memText(m).includes(q)) : list;
  if (!shown.length) return '<p class="sa-muted">No memories</p>';
  const groups = new Map();
  for (const m of shown) {
    if (!groups.has(m.project)) groups.set(m.project, []);
    groups.get(m.project).push(m);
  }
  const newest = (g) => Math.max(...g.map((m) => m.modified || 0));
  return html`${[...groups.entries()]
    .sort((a, b) => newest(b[1]) - newest(a[1]))
    .map(
      ([project, items]) =>
        html`<details open class="mem-group"><summary>${homeShort(project)} <small>${
          items.length
        }</small></summary>${items.map(memItemHtml)}</details>`,
    )}`;
}

// An open editor keeps its list as it is until it is saved or cancelled.
function memEditing(list) {
  return !!(list && list.querySelector('.mem-edit'));
}

function renderMemory() {
  const all = memItems || [];
  for (const [q, count, list] of [
    ['memQ', 'memCount', 'memList'],
    ['agMemQ', 'agMemCount', 'agMemList'],
  ]) {
    if (!$(list) || memEditing($(list))) continue;
    const text = ($(q) ? $(q).value : '').trim().toLowerCase();
    const shown = text ? all.filter((m) => memText(m).includes(text)).length : all.length;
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
  const mine = (memItems || [])
    .filter((m) => m.project === project)
    .sort((a, b) => (b.modified || 0) - (a.modified || 0));
  if (btn) {
    btn.hidden = !project || (memItems !== null && !mine.length);
    btn.textContent = 'Memory' + (mine.length ? ' ' + mine.length : '');
    btn.classList.toggle('on', memOpen);
  }
  if (!panel) return;
  panel.hidden = !memOpen || !project;
  if (panel.hidden || memEditing(panel)) return;
  const markup = html`<header class="sa-head"><b>Memory</b> <small>${mine.length}</small></header>${
    memItems === null
      ? html`<p class="sa-muted">Loading…</p>`
      : mine.length
        ? mine.map(memItemHtml)
        : html`<p class="sa-muted">No memories for ${homeShort(project)}</p>`
  }`;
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
  const m = (memItems || []).find((x) => x.dir === dir && x.file === file);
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
      await api('PUT', '/api/memory', { dir, file, md });
      toast('Memory saved');
    } catch (e) {
      toast("Couldn't save: " + e.message, true);
      return;
    }
    item.querySelector('.mem-edit').classList.remove('mem-edit');
    await reloadMemory();
  } else if (act === 'strike') {
    const name = m ? m.name : file;
    if (!confirm(`Strike "${name}"? This deletes ${file} for good.`)) return;
    try {
      await api('DELETE', '/api/memory', { dir, file });
      toast('Memory struck');
    } catch (e) {
      toast("Couldn't delete: " + e.message, true);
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
