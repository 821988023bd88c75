// Shell: globals, the page-state store, workspaces, ribbon and apps; calls GET/PUT /api/ui, GET/PUT /api/state.

let state = null;
let snap = null;
let curApp = "claude";

const APPS = [
  { id: "claude", label: "Claude", icon: "M4 5h16v11H4z M8 20h8 M12 16v4" },
  { id: "kanban", label: "Todo board", icon: "M4 4h4v16H4z M10 4h4v10h-4z M16 4h4v13h-4z" },
  { id: "wa", label: "WhatsApp", icon: "M4 20l1.5-4A8 8 0 1 1 8 19z" },
  { id: "agents", label: "Agents: premade personas and the workspace team", icon: "M9 8a3 3 0 1 0 0 .1 M3 20a6 6 0 0 1 12 0 M17 7a2.5 2.5 0 1 0 0 .1 M15 14a5 5 0 0 1 6 6" },
  { id: "context", label: "Context: skills, memory, connectors", icon: "M4 6h16 M4 12h16 M4 18h10" },
  { id: "flows", label: "Flows: chain agents into a workflow an orchestrator runs", icon: "M5 6h4v4H5z M15 14h4v4h-4z M9 8h3a2 2 0 0 1 2 2v6h1" },
  { id: "onto", label: "Ontology", icon: "M12 3l8 5v8l-8 5-8-5V8z M12 3v18 M4 8l16 8 M20 8L4 16" },
];
const FOOT_APPS = ["docs", "mcp", "settings"];

// The page-state store. A change is never dropped: a batch whose PUT fails is merged back under
// any newer values and goes out with the next flush; without a workspace (GET /api/ui failed at
// boot) changes wait while the page state is fetched again.
const store = (() => {
  let ws = UI_STATE.ws;
  const data = UI_STATE.data && typeof UI_STATE.data === "object" ? UI_STATE.data : {};
  let pending = {};
  let timer = 0;
  let inFlight = false;
  let retry = 0;
  const KEEPALIVE_MAX = 60 * 1024;

  function schedule(ms) {
    clearTimeout(timer);
    timer = setTimeout(flush, ms);
  }
  async function flush(unloading) {
    if (!Object.keys(pending).length || inFlight) return;
    if (!ws) return recover();
    const batch = pending;
    pending = {};
    const body = JSON.stringify({ ws, values: batch });
    inFlight = true;
    try {
      const r = await fetch("/api/ui", {
        method: "PUT",
        headers: { "Content-Type": "application/json" },
        body,
        keepalive: unloading === true && body.length < KEEPALIVE_MAX,
      });
      if (!r.ok) throw new Error((await r.text().catch(() => "")) || "HTTP " + r.status);
      retry = 0;
    } catch (e) {
      pending = Object.assign(batch, pending);
      retry = Math.min(retry + 1, 6);
      if (retry === 2) toast("Couldn't save the page state: " + e.message + " (retrying)", true);
      if (unloading !== true) schedule(1000 * retry);
    } finally {
      inFlight = false;
    }
    if (Object.keys(pending).length && !timer) schedule(300);
  }
  let recovering = false;
  async function recover() {
    if (recovering) return;
    recovering = true;
    for (let i = 1; !ws; i++) {
      if (i === 1) toast("Page state is unavailable; your changes are kept until the server answers", true);
      await new Promise((r) => setTimeout(r, Math.min(1000 * i, 10000)));
      const u = await getJson("/api/ui");
      if (u && u.ws) {
        ws = u.ws;
        UI_STATE = u;
        const theirs = u.data && typeof u.data === "object" ? u.data : {};
        for (const k of Object.keys(theirs)) if (!(k in pending)) data[k] = theirs[k];
      }
    }
    recovering = false;
    schedule(0);
  }

  const api = {
    get ws() {
      return ws;
    },
    get(key, def) {
      const v = data[key];
      return v === null || v === undefined ? def : v;
    },
    set(key, value) {
      data[key] = value;
      pending[key] = value;
      if (key === "corv.skin") {
        try {
          localStorage.setItem("corv.skin", JSON.stringify(value));
        } catch (e) {}
      }
      schedule(300);
    },
    flush,
  };
  addEventListener("pagehide", () => {
    clearTimeout(timer);
    flush(true);
  });
  if (!ws) recover();
  if (UI_STATE.fresh === true) {
    try {
      for (let i = 0; i < localStorage.length; i++) {
        const k = localStorage.key(i);
        if (!k || !k.startsWith("corv.")) continue;
        try {
          api.set(k, JSON.parse(localStorage.getItem(k)));
        } catch (e) {}
      }
    } catch (e) {}
  }
  return api;
})();

async function loadState() {
  const r = await fetch("/api/state");
  if (!r.ok) throw new Error("HTTP " + r.status);
  state = await r.json();
  applyWs();
  if (curApp === "settings") refreshSettings();
}

function activeWs() {
  const list = (state && state.workspaces) || [];
  return list.find((w) => w.id === state.active) || list[0] || null;
}

function applyWs() {
  const w = activeWs();
  if (!w) return;
  document.documentElement.style.setProperty("--h", String(Number(w.hue) || 0));
  const el = $("ws");
  const opts = (state.workspaces || [])
    .map((x) => `<option value="${esc(x.id)}"${x.id === w.id ? " selected" : ""}>${esc(x.name)}</option>`)
    .join("");
  el.innerHTML = `<span class="swatch" style="background:hsl(${Number(w.hue) || 0} 100% 60%)"></span>` +
    `<select id="wsSel" aria-label="Workspace">${opts}<option value="">+ New workspace…</option></select>` +
    `<button id="wsEdit" class="hbtn" title="Edit workspace">✎</button>`;
}

async function saveState(changes) {
  const body = Object.assign({}, state, changes);
  const r = await fetch("/api/state", {
    method: "PUT",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const text = await r.text();
  if (!r.ok) throw new Error(text || "HTTP " + r.status);
  state = JSON.parse(text);
  applyWs();
  return state;
}

async function switchWs(id) {
  try {
    if (id === "") {
      const nw = {
        id: crypto.randomUUID ? crypto.randomUUID() : String(Date.now()),
        name: "New workspace",
        hue: Math.floor(Math.random() * 360),
        filters: [], cyrus: [], folder: null, repos: [], gemini_key: null, team: [],
      };
      await saveState({ workspaces: [...(state.workspaces || []), nw], active: nw.id });
      location.replace(location.pathname + "#settings");
      location.reload();
    } else if (state && id === state.active) {
      showApp("settings");
    } else {
      await saveState({ active: id });
      location.replace(location.pathname);
    }
  } catch (e) {
    toast(e.message, true);
    applyWs();
  }
}

function inboxCount() {
  return typeof inboxItems === "function" ? inboxItems().length : 0;
}

function renderRibbon() {
  const html = APPS.map((a) =>
    `<button class="rbtn" data-app="${a.id}" title="${esc(a.label)}" aria-label="${esc(a.label)}"` +
    `${a.id === curApp ? ' aria-current="page"' : ""}><svg viewBox="0 0 24 24" aria-hidden="true"><path d="${a.icon}"/></svg></button>`
  ).join("");
  if (!same("ribbon", [curApp])) $("rapps").innerHTML = html;
  const n = inboxCount();
  const b = $("bellBadge");
  b.textContent = String(n);
  b.hidden = n === 0;
}

function showApp(id) {
  const app = FOOT_APPS.includes(id) ? id : (APPS.find((a) => a.id === id) || APPS[0]).id;
  for (const el of document.querySelectorAll(".subapp")) el.hidden = el.dataset.app !== app;
  curApp = app;
  renderRibbon();
  if (state) applyWs();
  for (const b of document.querySelectorAll(".rfoot .rbtn")) b.classList.toggle("on", b.dataset.app === app);
  store.set("corv.app", app);
  if (location.hash !== "#" + app) history.replaceState(null, "", "#" + app);
  if (app === "claude") resizeRadar();
  else if (app === "context") { loadSkills(); loadMemory(); loadConnectors(); }
  else if (app === "wa") pollWa();
  else if (app === "agents") { loadPresets(); loadMemory(); }
  else if (app === "flows") Promise.resolve(loadPresets()).then(() => loadFlows());
  else if (app === "kanban") loadBoard();
  else if (app === "onto") loadOnto();
  else if (app === "settings") {
    if (state) refreshSettings();
    openSection(store.get("corv.section", "workspace"));
  }
}

function toggleDrawer(open) {
  const d = $("drawer");
  const show = open === undefined ? d.hidden : open;
  d.hidden = !show;
  $("bellBtn").setAttribute("aria-expanded", String(show));
  if (show) renderDrawer();
}

document.addEventListener("click", (e) => {
  const b = e.target.closest(".ribbon [data-app]");
  if (!b) return;
  if (b.dataset.app === "ideas") openIdeas();
  else showApp(b.dataset.app);
});
addEventListener("hashchange", () => showApp(location.hash.slice(1)));
$("bellBtn").addEventListener("click", () => toggleDrawer());
$("drawerClose").addEventListener("click", () => toggleDrawer(false));
document.addEventListener("keydown", (e) => {
  if (e.key === "Escape" && !$("drawer").hidden) toggleDrawer(false);
});
$("ws").addEventListener("change", (e) => {
  if (e.target.id === "wsSel") switchWs(e.target.value);
});
$("ws").addEventListener("click", (e) => {
  if (e.target.id === "wsEdit" && state) switchWs(state.active);
});
