// Shell: globals, the page-state store, workspaces, ribbon and apps; calls GET/PUT /api/ui, GET/PUT /api/state.

let state = null;
let snap = null;
let curApp = 'claude';

const APPS = [
  { id: 'claude', label: 'Claude', icon: 'M4 5h16v11H4z M8 20h8 M12 16v4' },
  { id: 'kanban', label: 'Todo board', icon: 'M4 4h4v16H4z M10 4h4v10h-4z M16 4h4v13h-4z' },
  { id: 'wa', label: 'WhatsApp', icon: 'M4 20l1.5-4A8 8 0 1 1 8 19z' },
  {
    id: 'agents',
    label: 'Agents: premade personas and the workspace team',
    icon: 'M9 8a3 3 0 1 0 0 .1 M3 20a6 6 0 0 1 12 0 M17 7a2.5 2.5 0 1 0 0 .1 M15 14a5 5 0 0 1 6 6',
  },
  { id: 'context', label: 'Context: skills, memory, connectors', icon: 'M4 6h16 M4 12h16 M4 18h10' },
  {
    id: 'flows',
    label: 'Flows: chain agents into a workflow an orchestrator runs',
    icon: 'M5 6h4v4H5z M15 14h4v4h-4z M9 8h3a2 2 0 0 1 2 2v6h1',
  },
  { id: 'onto', label: 'Ontology', icon: 'M12 3l8 5v8l-8 5-8-5V8z M12 3v18 M4 8l16 8 M20 8L4 16' },
];
const FOOT_APPS = ['docs', 'mcp', 'settings'];

// The page-state store, per workspace on the server (GET/PUT /api/ui). A change is never dropped:
// one PUT is in flight at a time; a batch whose PUT fails is merged back under any newer values and
// goes out with the next flush (retried with a growing delay); without a workspace (GET /api/ui
// failed at boot) changes wait, shown, while the page state is fetched again; what has not been
// confirmed when the page goes away waits in local storage for the next load, since a keep-alive
// request carries at most 64 KiB.
const STORE_PENDING = 'pending:corv-ui';
const store = (() => {
  const KEEPALIVE_MAX = 60 * 1024;
  const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  let ws = typeof UI_STATE.ws === 'string' && UI_STATE.ws ? UI_STATE.ws : null;
  let data = isObj(UI_STATE.data) ? UI_STATE.data : {};
  let pending = {};
  let inFlight = null; // the values of the PUT under way
  let timer = 0;
  let retry = 0;
  let failing = false;
  let told = false;

  const has = (o) => Object.keys(o).length > 0;
  const bytes = (text) => new Blob([text]).size;
  function local(key, value) {
    try {
      if (value === undefined) localStorage.removeItem(key);
      else localStorage.setItem(key, value);
    } catch (e) {}
  }
  function schedule(ms) {
    clearTimeout(timer);
    timer = setTimeout(flush, ms);
  }

  const put = oneAtATime(send);
  async function flush() {
    clearTimeout(timer);
    timer = 0;
    if (!ws || put.busy() || !has(pending)) return;
    await put.run();
  }

  async function send() {
    const batch = pending;
    pending = {};
    inFlight = batch;
    const body = JSON.stringify({ ws, values: batch });
    try {
      const r = await fetch('/api/ui', {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body,
        keepalive: bytes(body) <= KEEPALIVE_MAX,
      });
      if (!r.ok) throw new Error((await r.text().catch(() => '')).trim() || 'HTTP ' + r.status);
      inFlight = null;
      retry = 0;
      if (failing && told) toast('Page state saved');
      failing = false;
      if (has(pending)) schedule(300);
      else local(STORE_PENDING, undefined);
    } catch (e) {
      inFlight = null;
      for (const k of Object.keys(batch)) if (!(k in pending)) pending[k] = batch[k];
      // Said once per outage, and not over an error the operator is still reading (a failed
      // send in the same outage says more); then the outage passes without this line.
      if (!failing) {
        const shown = $('toast');
        told = !(shown && shown.classList.contains('show') && shown.classList.contains('err'));
        if (told)
          toast(
            "Couldn't save the page state: " + (e instanceof TypeError ? 'network error' : e.message) + ' (retrying)',
            true,
          );
      }
      failing = true;
      retry = Math.min(retry + 1, 6);
      schedule(Math.min(1000 * 2 ** (retry - 1), 30000));
    }
  }

  // The page is going away: one keep-alive PUT with as much of what is left as the browser lets it
  // carry, and everything not yet confirmed (the PUT under way too) kept for the next load.
  function leave() {
    clearTimeout(timer);
    const left = Object.assign({}, inFlight || {}, pending);
    if (!has(left)) return;
    if (ws) local(STORE_PENDING, JSON.stringify({ ws, values: left }));
    if (!ws || !has(pending)) return;
    const values = {};
    let size = bytes(JSON.stringify({ ws, values }));
    for (const [k, v] of Object.entries(pending)) {
      const add = bytes(JSON.stringify({ [k]: v })) - 1; // the pair and its comma
      if (size + add > KEEPALIVE_MAX) continue;
      values[k] = v;
      size += add;
    }
    if (!has(values)) return;
    const body = JSON.stringify({ ws, values });
    fetch('/api/ui', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body, keepalive: true }).catch(
      () => {},
    );
  }

  function set(key, value) {
    data[key] = value;
    pending[key] = value;
    if (key === 'corv.skin') local('corv.skin', JSON.stringify(value));
    schedule(300);
  }

  // Runs once the workspace is known: uploads what an older page kept locally on a first visit,
  // resends what the last load could not confirm, and applies the workspace's skin.
  function begin(fresh) {
    if (fresh) {
      try {
        for (let i = 0; i < localStorage.length; i++) {
          const k = localStorage.key(i);
          if (!k || !k.startsWith('corv.')) continue;
          try {
            set(k, JSON.parse(localStorage.getItem(k)));
          } catch (e) {}
        }
      } catch (e) {}
    }
    try {
      const p = JSON.parse(localStorage.getItem(STORE_PENDING) || 'null');
      if (p && p.ws === ws && isObj(p.values))
        for (const [k, v] of Object.entries(p.values)) if (!(k in pending)) set(k, v);
    } catch (e) {}
    const skin = data['corv.skin'];
    if (typeof skin === 'string' && skin && skin !== document.documentElement.getAttribute('data-skin')) {
      local('corv.skin', JSON.stringify(skin));
      // The skins section further down the script is not set up yet while the store is being made.
      queueMicrotask(() => applySkin(skin));
    }
    if (has(pending)) schedule(300);
  }

  async function recover() {
    for (let i = 1; !ws; i++) {
      await new Promise((r) => setTimeout(r, Math.min(1000 * i, 10000)));
      let u;
      try {
        u = await api('GET', '/api/ui');
      } catch (e) {
        if (i === 1)
          toast(
            "Couldn't load the page state: " + e.message + '; your changes are kept until the server answers',
            true,
          );
        continue;
      }
      if (!u || typeof u.ws !== 'string' || !u.ws) continue;
      ws = u.ws;
      UI_STATE = u;
      data = Object.assign(isObj(u.data) ? u.data : {}, pending);
      if (i > 1) toast('Page state loaded');
      begin(u.fresh === true);
    }
  }

  addEventListener('pagehide', leave);
  // Back from the browser's page cache: what waited at pagehide goes out again.
  addEventListener('pageshow', (e) => {
    if (e.persisted && has(pending)) schedule(300);
  });
  if (ws) begin(UI_STATE.fresh === true);
  else recover();
  return {
    get ws() {
      return ws;
    },
    get(key, def) {
      const v = data[key];
      return v === null || v === undefined ? def : v;
    },
    set,
    flush,
  };
})();

async function loadState() {
  state = await api('GET', '/api/state');
  applyWs();
  if (curApp === 'settings') refreshSettings();
}

function activeWs() {
  const list = (state && state.workspaces) || [];
  return list.find((w) => w.id === state.active) || list[0] || null;
}

function applyWs() {
  const w = activeWs();
  if (!w) return;
  document.documentElement.style.setProperty('--h', String(Number(w.hue) || 0));
  // Redrawn only when the workspaces changed, so an open or focused picker is not replaced under the pointer.
  if (same('ws', [state.workspaces, w.id])) return;
  const el = $('ws');
  const opts = (state.workspaces || []).map(
    (x) => html`<option value="${x.id}"${x.id === w.id ? ' selected' : ''}>${x.name}</option>`,
  );
  el.innerHTML = html`<span class="swatch" style="background:hsl(${Number(w.hue) || 0} 100% 60%)"></span>${[
    html`<select id="wsSel" aria-label="Workspace">${opts}<option value="">+ New workspace…</option></select>`,
    html`<button id="wsEdit" class="hbtn" title="Edit workspace">✎</button>`,
  ]}`;
}

async function saveState(changes) {
  state = await api('PUT', '/api/state', Object.assign({}, state, changes));
  applyWs();
  return state;
}

async function switchWs(id) {
  try {
    if (id === '') {
      const nw = {
        id: crypto.randomUUID ? crypto.randomUUID() : String(Date.now()),
        name: 'New workspace',
        hue: Math.floor(Math.random() * 360),
        filters: [],
        cyrus: [],
        folder: null,
        repos: [],
        gemini_key: null,
        team: [],
      };
      await saveState({ workspaces: [...(state.workspaces || []), nw], active: nw.id });
      location.replace(location.pathname + '#settings');
      location.reload();
    } else if (state && id === state.active) {
      showApp('settings');
    } else {
      await saveState({ active: id });
      location.replace(location.pathname);
    }
  } catch (e) {
    toast("Couldn't switch workspace: " + e.message, true);
    SAME.delete('ws'); // the select shows the refused choice; draw it again from the settings
    applyWs();
  }
}

function inboxCount() {
  return inboxItems().length;
}

function renderRibbon() {
  const buttons = html`${APPS.map(
    (a) =>
      html`<button class="rbtn" data-app="${a.id}" title="${a.label}" aria-label="${a.label}"${a.id === curApp ? raw(' aria-current="page"') : ''}><svg viewBox="0 0 24 24" aria-hidden="true"><path d="${a.icon}"/></svg></button>`,
  )}`;
  if (!same('ribbon', [curApp])) $('rapps').innerHTML = buttons;
  drawBell(inboxCount());
}

// The bell's count, written only when it changes.
function drawBell(n) {
  const b = $('bellBadge');
  if (!b) return;
  setText(b, String(n));
  if (b.hidden !== (n === 0)) b.hidden = n === 0;
}

function showApp(id) {
  const app = FOOT_APPS.includes(id) ? id : (APPS.find((a) => a.id === id) || APPS[0]).id;
  const opening = app !== curApp;
  for (const el of document.querySelectorAll('.subapp')) el.hidden = el.dataset.app !== app;
  curApp = app;
  renderRibbon();
  if (state) applyWs();
  for (const b of document.querySelectorAll('.rfoot .rbtn')) b.classList.toggle('on', b.dataset.app === app);
  store.set('corv.app', app);
  if (location.hash !== '#' + app) history.replaceState(null, '', '#' + app);
  if (app === 'claude') resizeRadar();
  else if (app === 'context') {
    loadSkills();
    loadMemory();
    loadConnectors();
  } else if (app === 'wa') pollWa();
  else if (app === 'agents') {
    loadPresets();
    loadMemory();
  } else if (app === 'flows') Promise.resolve(loadPresets()).then(() => loadFlows());
  else if (app === 'kanban') loadBoard();
  else if (app === 'onto') loadOnto();
  else if (app === 'settings') {
    if (state) (opening ? openSettings : refreshSettings)();
    openSection(store.get('corv.section', 'workspace'));
  }
}

function toggleDrawer(open) {
  const d = $('drawer');
  const show = open === undefined ? d.hidden : open;
  d.hidden = !show;
  $('bellBtn').setAttribute('aria-expanded', String(show));
  if (show) renderDrawer();
}

document.addEventListener('click', (e) => {
  const b = e.target.closest('.ribbon [data-app]');
  if (!b) return;
  if (b.dataset.app === 'ideas') openIdeas();
  else showApp(b.dataset.app);
});
addEventListener('hashchange', () => showApp(location.hash.slice(1)));
$('bellBtn').addEventListener('click', () => toggleDrawer());
$('drawerClose').addEventListener('click', () => toggleDrawer(false));
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && !$('drawer').hidden) toggleDrawer(false);
});
$('ws').addEventListener('change', (e) => {
  if (e.target.id === 'wsSel') switchWs(e.target.value);
});
$('ws').addEventListener('click', (e) => {
  if (e.target.id === 'wsEdit' && state) switchWs(state.active);
});
