// Ontology app: browse and edit the company ontology in the operator's Supabase project straight from the browser (the client served at /ui/supabase.js, publishable key and the operator's sign-in); no server route.

const ONTO_VIEW = {
  'Company OKR': { cols: ['name', 'owner_id', 'period', 'progress', 'status'] },
  'Department OKR': { cols: ['name', 'department_id', 'owner_id', 'period', 'progress', 'status'] },
  'Product OKR': { cols: ['name', 'product_id', 'owner_id', 'period', 'progress', 'status'] },
  'Personal OKR': { cols: ['name', 'person_id', 'period', 'progress', 'status'] },
  'Revenue Stream': { cols: ['name', 'model', 'annual_amount', 'segment_id', 'status'] },
};

const ONTO_RENDER = { progress: 'progress', annual_amount: 'money' };

// The project as the page loaded it; the client is made once, with these.
const O_PROJECT = (() => {
  const url = (SETUP && SETUP.supabase_url) || '';
  return { url, key: url ? (SETUP && SETUP.supabase_publishable) || '' : '' };
})();
// The key the page's client is made with; empty when the page has none.
let oClientKey = O_PROJECT.url && O_PROJECT.key ? O_PROJECT.key : '';
let oClient = null;
let oReady = null;
let oNoClient = '';
let oSession = null;
let oAuthKnown = false;
let oAuthUid = null;
const oAuthSubs = [];
let oEnt = null;
let oRows = [];
let oRefs = {};
let oSel = null;
let oUI = { q: '', sort: null, filters: {} };
let oLoadSeq = 0;
let oLinkSeq = 0;
let oBuilt = false;

// The table of an entity: the listed override, else the name lowercased,
// runs of other characters made one "_", pluralised.
function otbl(entity) {
  if (ONTO_TABLE[entity]) return ONTO_TABLE[entity];
  const base = String(entity)
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '_');
  return /[^aeiou]y$/.test(base) ? base.slice(0, -1) + 'ies' : base + 's';
}

function oEntities() {
  const out = [];
  for (const group of Object.keys(ONTO)) for (const name of Object.keys(ONTO[group])) out.push(name);
  return out;
}

function oEntityOf(table) {
  return oEntities().find((n) => otbl(n) === table) || null;
}

function oLabel(key) {
  return String(key).replace(/_id$/, '').replace(/_/g, ' ');
}

function oSchema(entity) {
  const fields = [
    { key: 'name', label: 'Name', type: 'text', required: true },
    { key: 'description', label: 'Description', type: 'longtext' },
    { key: 'status', label: 'Status', type: 'status' },
  ];
  for (const [key, spec] of ONTO_FIELDS[otbl(entity)] || []) {
    const at = spec.indexOf(':');
    const type = at < 0 ? spec : spec.slice(0, at);
    const rest = at < 0 ? '' : spec.slice(at + 1);
    fields.push({
      key,
      label: oLabel(key),
      type,
      ref: type === 'ref' ? rest : undefined,
      opts: type === 'enum' ? rest.split('|') : undefined,
    });
  }
  return fields;
}

function oColumns(entity) {
  const schema = oSchema(entity);
  const keys = ONTO_VIEW[entity] ? ONTO_VIEW[entity].cols : ['name', ...schema.slice(3, 7).map((f) => f.key), 'status'];
  return keys.map((k) => schema.find((f) => f.key === k)).filter(Boolean);
}

function oHue(value) {
  let h = 7;
  const s = String(value);
  for (let i = 0; i < s.length; i++) h = (h * 31 + s.charCodeAt(i)) % 360;
  return h;
}

function oEmpty(v) {
  return v === null || v === undefined || v === '';
}

const O_DASH = html`<span class="o-dash">—</span>`;

function oPill(v) {
  return html`<span class="o-pill" style="--ph:${oHue(v)}">${String(v).replace(/_/g, ' ')}</span>`;
}

function oRefName(table, id) {
  const hit = (oRefs[table] || []).find((r) => r.id === id);
  return hit ? hit.name : null;
}

// Cell renderers: (value, row, field) → markup (a Safe).
const O_RENDER = {
  title: (v, row) => {
    const d = row && row.description;
    return html`<b class="o-title">${v}</b>${oEmpty(d) ? '' : html`<span class="o-sub">${d}</span>`}`;
  },
  text: (v) => (oEmpty(v) ? O_DASH : html`${v}`),
  longtext: (v) => (oEmpty(v) ? O_DASH : html`${v}`),
  status: (v) => (oEmpty(v) ? O_DASH : oPill(v)),
  enum: (v) => (oEmpty(v) ? O_DASH : oPill(v)),
  pill: (v) => (oEmpty(v) ? O_DASH : oPill(v)),
  numeric: (v) => (oEmpty(v) ? O_DASH : html`${Number(v).toLocaleString()}`),
  money: (v) => (oEmpty(v) ? O_DASH : html`$${Number(v).toLocaleString()}`),
  progress: (v) => {
    if (oEmpty(v)) return O_DASH;
    const n = Number(v);
    const fill = Math.max(0, Math.min(100, Number.isFinite(n) ? n : 0));
    return html`<span class="o-bar"><i style="width:${fill}%"></i></span> ${v}%`;
  },
  date: (v) => {
    if (oEmpty(v)) return O_DASH;
    const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(v));
    if (!m) return html`${v}`;
    const d = new Date(+m[1], +m[2] - 1, +m[3]);
    return html`${d.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' })}`;
  },
  bool: (v) => (v === true ? html`✓` : oEmpty(v) ? O_DASH : html``),
  ref: (v, row, f) => {
    if (oEmpty(v)) return O_DASH;
    const name = oRefName(f && f.ref, v);
    return name === null ? O_DASH : html`${name}`;
  },
  ago: (v) => {
    if (oEmpty(v)) return O_DASH;
    const t = new Date(v).getTime();
    return Number.isFinite(t) ? html`${ago(t) + ' ago'}` : O_DASH;
  },
};

function oRendererOf(entity, f) {
  if (f.key === 'name') return 'title';
  const view = ONTO_VIEW[entity];
  const name = (view && view.render && view.render[f.key]) || ONTO_RENDER[f.key] || (f.type === 'ref' ? 'ref' : f.type);
  return O_RENDER[name] ? name : 'text';
}

// The cell's markup as a string (what the table and its checks compare).
function oCell(entity, f, row) {
  return String(O_RENDER[oRendererOf(entity, f)](row[f.key], row, f));
}

// The text a cell shows, for search and sort: reference names instead of ids.
function oShown(f, row) {
  const v = row[f.key];
  if (oEmpty(v)) return '';
  if (f.type === 'ref') return oRefName(f.ref, v) || '';
  return String(v);
}

function oGroupOf(name) {
  const groups = Object.keys(ONTO);
  return groups.find((g) => Object.prototype.hasOwnProperty.call(ONTO[g], name)) || groups[0];
}

function oDefinition(name) {
  return ONTO[oGroupOf(name)][name] || '';
}

// The client library loads on its own (async) and may still be on its way,
// or may have failed already without a trace: ask for it once more and wait.
function oLibrary() {
  const ok = () => !!(window.supabase && typeof window.supabase.createClient === 'function');
  if (ok()) return Promise.resolve(true);
  return new Promise((resolve) => {
    const s = document.createElement('script');
    s.src = '/ui/supabase.js';
    s.onload = () => resolve(ok());
    s.onerror = () => resolve(ok());
    document.head.appendChild(s);
  });
}

// Supabase client, made once from the project address and publishable key.
function oInit() {
  if (!oReady) oReady = oMakeClient();
  return oReady;
}

async function oMakeClient() {
  if (!oClientKey) {
    oNoClient = "Supabase isn't set up: Settings → Setup.";
  } else if (!(await oLibrary())) {
    oNoClient = "Couldn't load supabase-js (offline?).";
  } else {
    try {
      oClient = window.supabase.createClient(O_PROJECT.url, oClientKey, {
        auth: { flowType: 'pkce', persistSession: true, autoRefreshToken: true, detectSessionInUrl: true },
      });
    } catch (e) {
      console.error(e);
      oNoClient = "Couldn't load supabase-js (offline?).";
    }
  }
  if (!oClient) {
    oClientKey = '';
    oAuthEvent(null);
    return;
  }
  oClient.auth.onAuthStateChange((event, session) => oAuthEvent(session));
}

// Subscribers hear of a change of user only, and on a later turn: calling
// the client from inside its own event handler deadlocks it.
function oAuthEvent(session) {
  oSession = session || null;
  const uid = (oSession && oSession.user && oSession.user.id) || null;
  if (oAuthKnown && uid === oAuthUid) return;
  oAuthKnown = true;
  oAuthUid = uid;
  setTimeout(() => {
    for (const cb of oAuthSubs) cb(oSession);
  }, 0);
}

function onAuth(callback) {
  oAuthSubs.push(callback);
  if (oAuthKnown) setTimeout(() => callback(oSession), 0);
}

function ontoHost() {
  return $('app-onto');
}

function oHtml() {
  return `
  <div class="o-wrap">
    <nav class="o-menu" id="oMenu" aria-label="Entity types"></nav>
    <div class="o-main">
      <div class="o-userbar" id="oUserBar" hidden><span id="oUser"></span><button type="button" class="btn" id="oSignOut">Sign out</button></div>
      <h2 class="o-ent" id="oTitle"></h2>
      <p class="o-def" id="oDef"></p>
      <form class="o-signin" id="oSignIn" hidden>
        <h3>SIGN IN <small>to read and edit the ontology</small></h3>
        <input id="oEmail" type="email" placeholder="email" required autocomplete="username">
        <input id="oPass" type="password" placeholder="password" autocomplete="current-password">
        <div class="o-row"><button type="submit" class="btn primary" id="oSignBtn">Sign in</button>
          <button type="button" class="btn" id="oMagic">Send magic link</button></div>
        <p class="o-msg" id="oSignMsg"></p>
      </form>
      <div class="o-grid" id="oGrid" hidden>
        <div class="o-tools">
          <input id="oSearch" type="search" placeholder="Search…" autocomplete="off">
          <span id="oFilters"></span>
          <span class="o-count" id="oCount"></span>
          <button type="button" class="btn primary" id="oNew">+ New</button>
        </div>
        <div class="o-body">
          <div class="o-list" id="oList"></div>
          <form class="o-form" id="oForm" hidden></form>
        </div>
      </div>
    </div>
  </div>`;
}

function oBuild() {
  const host = ontoHost();
  if (oBuilt || !host) return;
  oBuilt = true;
  host.appendChild(h(oHtml()));
  $('oMenu').addEventListener('click', (e) => {
    const b = e.target.closest('[data-ent]');
    if (b) showEntity(b.dataset.ent);
  });
  $('oSignIn').addEventListener('submit', (e) => {
    e.preventDefault();
    oSignIn();
  });
  $('oMagic').addEventListener('click', oMagicLink);
  $('oSignOut').addEventListener('click', () => oClient && oClient.auth.signOut());
  $('oSearch').addEventListener('input', () => {
    oUI.q = $('oSearch').value;
    oRender();
  });
  $('oFilters').addEventListener('change', (e) => {
    const s = e.target.closest('select[data-filter]');
    if (!s) return;
    oUI.filters[s.dataset.filter] = s.value;
    oRender();
  });
  $('oNew').addEventListener('click', () => oOpen(null));
  $('oList').addEventListener('click', (e) => {
    const th = e.target.closest('th[data-sort]');
    if (th) return oSortBy(th.dataset.sort);
    const tr = e.target.closest('tr[data-id]');
    if (!tr) return;
    if (e.target.closest('[data-del]')) return oDelete(tr.dataset.id);
    oOpen(tr.dataset.id);
  });
  $('oForm').addEventListener('submit', (e) => {
    e.preventDefault();
    oSave();
  });
  $('oForm').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-act]');
    if (!b) return;
    const act = b.dataset.act;
    if (act === 'close') oClose();
    else if (act === 'delete') oDelete(b.dataset.id);
    else if (act === 'unlink') oUnlink(b.dataset.id, b.dataset.rel);
    else if (act === 'link') oAddLink(b.dataset.id);
  });
  $('oForm').addEventListener('change', (e) => {
    if (e.target.id === 'oLinkRule') oPickRule(e.target.dataset.id);
  });
  $('oForm').addEventListener('keydown', (e) => {
    if (e.key === 'Escape') oClose();
  });
  onAuth(() => {
    oAuthView();
    oLoad();
  });
}

function loadOnto() {
  oBuild();
  if (!$('oMenu')) return;
  oAuthView();
  if (oEnt === null) showEntity(store.get('corv.entity', 'Vision'));
  return oInit();
}

function oAuthView() {
  if (!$('oMenu')) return;
  const signedIn = !!(oClient && oSession);
  $('oUserBar').hidden = !signedIn;
  $('oUser').textContent = signedIn ? (oSession.user && oSession.user.email) || '' : '';
  $('oSignIn').hidden = signedIn;
  $('oGrid').hidden = !signedIn;
  for (const id of ['oEmail', 'oPass', 'oSignBtn', 'oMagic']) $(id).disabled = !oClient;
  if (oNoClient) $('oSignMsg').textContent = oNoClient;
}

async function oSignIn() {
  if (!oClient) return;
  const msg = $('oSignMsg');
  if (!$('oPass').value) {
    msg.textContent = 'Enter a password, or use the magic link.';
    return;
  }
  msg.textContent = '…';
  try {
    const { error } = await oClient.auth.signInWithPassword({
      email: $('oEmail').value.trim(),
      password: $('oPass').value,
    });
    if (error) {
      msg.textContent = error.message;
      return;
    }
    msg.textContent = '';
    $('oSignIn').reset();
  } catch (e) {
    msg.textContent = (e && e.message) || String(e);
  }
}

async function oMagicLink() {
  if (!oClient) return;
  const email = $('oEmail');
  if (!email.reportValidity()) return;
  const msg = $('oSignMsg');
  msg.textContent = '…';
  try {
    const { error } = await oClient.auth.signInWithOtp({
      email: email.value.trim(),
      options: { emailRedirectTo: location.origin + '/', shouldCreateUser: false },
    });
    msg.textContent = error ? error.message : 'Check your email for the link.';
  } catch (e) {
    msg.textContent = (e && e.message) || String(e);
  }
}

function showEntity(name) {
  oBuild();
  const group = oGroupOf(name);
  const names = Object.keys(ONTO[group]);
  const ent = names.includes(name) ? name : names[0];
  store.set('corv.entity', ent);
  const changed = ent !== oEnt;
  oEnt = ent;
  $('oMenu').innerHTML = html`${Object.keys(ONTO).map(
    (g) =>
      html`<div class="o-group">${g}</div>${Object.keys(ONTO[g]).map(
        (n) =>
          html`<button type="button" class="o-item" data-ent="${n}"${n === ent ? raw(' aria-current="page"') : ''}>${n}</button>`,
      )}`,
  )}`;
  $('oTitle').textContent = ent.toUpperCase();
  $('oDef').textContent = oDefinition(ent);
  if (changed) {
    oUI = { q: '', sort: null, filters: {} };
    $('oSearch').value = '';
    oLoad();
  }
}

async function oLoad() {
  if (!oEnt || !$('oList')) return;
  oSel = null;
  oClose();
  const seq = ++oLoadSeq;
  const ent = oEnt;
  if (!oAuthKnown) {
    $('oList').innerHTML = '<p class="o-note">Loading…</p>';
    return;
  }
  if (!oClient || !oSession) {
    oRows = [];
    oRefs = {};
    $('oCount').textContent = '';
    $('oFilters').innerHTML = '';
    $('oList').innerHTML =
      html`<p class="o-note">${!oClient ? "Supabase isn't connected." : 'Sign in to load records.'}</p>`;
    return;
  }
  $('oList').innerHTML = '<p class="o-note">Loading…</p>';
  const refTables = [
    ...new Set(
      oSchema(ent)
        .filter((f) => f.type === 'ref')
        .map((f) => f.ref),
    ),
  ];
  const main = oClient.from(otbl(ent)).select('*').order('created_at');
  const refs = refTables.map((t) =>
    Promise.resolve(oClient.from(t).select('id,name').order('name')).then(
      (r) => (r && !r.error && Array.isArray(r.data) ? r.data : []),
      () => [],
    ),
  );
  let res;
  let lists;
  try {
    [res, lists] = await Promise.all([main, Promise.all(refs)]);
  } catch (e) {
    res = { error: e };
    lists = [];
  }
  if (seq !== oLoadSeq || ent !== oEnt) return;
  if (res.error) {
    oRows = [];
    $('oCount').textContent = '';
    $('oList').innerHTML = html`<p class="o-note o-error">${res.error.message || String(res.error)}</p>`;
    return;
  }
  oRows = Array.isArray(res.data) ? res.data : [];
  oRefs = {};
  refTables.forEach((t, i) => (oRefs[t] = lists[i] || []));
  oRender();
}

function oChoices(f) {
  if (f.type === 'enum') return f.opts.map((o) => ({ value: o, text: o.replace(/_/g, ' ') }));
  if (f.type === 'ref') return (oRefs[f.ref] || []).map((r) => ({ value: r.id, text: r.name }));
  if (f.key === 'status') {
    const all = [...new Set(oRows.map((r) => r.status).filter((s) => !oEmpty(s)))].sort();
    return all.map((s) => ({ value: s, text: s }));
  }
  return null;
}

function oVisible(cols) {
  const q = oUI.q.trim().toLowerCase();
  return oRows.filter((row) => {
    for (const [k, v] of Object.entries(oUI.filters)) if (v && String(row[k] ?? '') !== v) return false;
    if (!q) return true;
    const parts = [row.name, row.description, ...cols.map((f) => oShown(f, row))];
    return parts
      .filter((p) => !oEmpty(p))
      .join('\n')
      .toLowerCase()
      .includes(q);
  });
}

function oSortBy(key) {
  const s = oUI.sort;
  if (!s || s.key !== key) oUI.sort = { key, dir: 1 };
  else if (s.dir === 1) oUI.sort = { key, dir: -1 };
  else oUI.sort = null;
  oRender();
}

function oRender() {
  if (!oEnt || !$('oList')) return;
  const cols = oColumns(oEnt);
  const filterCols = cols.filter((f) => oChoices(f));
  $('oFilters').innerHTML = html`${filterCols.map((f) => {
    const cur = oUI.filters[f.key] || '';
    const opts = oChoices(f).map(
      (c) => html`<option value="${c.value}"${c.value === cur ? ' selected' : ''}>${c.text}</option>`,
    );
    return html`<select data-filter="${f.key}"><option value="">All ${f.label.toLowerCase()}</option>${opts}</select>`;
  })}`;
  let rows = oVisible(cols);
  const s = oUI.sort;
  if (s) {
    const f = s.key === 'updated_at' ? { key: 'updated_at', type: 'text' } : cols.find((c) => c.key === s.key);
    if (f)
      rows = rows
        .slice()
        .sort((a, b) => s.dir * oShown(f, a).localeCompare(oShown(f, b), undefined, { numeric: true }));
  }
  $('oCount').textContent = rows.length === oRows.length ? `${oRows.length}` : `${rows.length} of ${oRows.length}`;
  if (!oRows.length) {
    $('oList').innerHTML = html`<p class="o-note">${`No ${oEnt} records yet. Press “+ New” to add one.`}</p>`;
    return;
  }
  if (!rows.length) {
    $('oList').innerHTML = '<p class="o-note">Nothing matches.</p>';
    return;
  }
  const arrow = (key) => (s && s.key === key ? (s.dir === 1 ? ' ▲' : ' ▼') : '');
  const head = html`${cols.map((f) => html`<th data-sort="${f.key}">${f.label}${arrow(f.key)}</th>`)}<th data-sort="updated_at">Updated${arrow('updated_at')}</th><th></th>`;
  const body = rows.map((row) => {
    const cells = cols.map((f) => html`<td>${raw(oCell(oEnt, f, row))}</td>`);
    return html`<tr data-id="${row.id}"${row.id === oSel ? raw(' class="o-sel"') : ''}>${cells}<td class="o-upd">${O_RENDER.ago(row.updated_at)}</td><td class="o-acts"><button type="button" class="o-act" title="Edit" aria-label="Edit">✎</button><button type="button" class="o-act" data-del="1" title="Delete" aria-label="Delete"><svg class="ico" viewBox="0 0 24 24" aria-hidden="true"><path d="M4 7h16 M9 7V4h6v3 M6 7l1 13h10l1-13 M10 11v6 M14 11v6"/></svg></button></td></tr>`;
  });
  $('oList').innerHTML = html`<table class="o-table"><thead><tr>${head}</tr></thead><tbody>${body}</tbody></table>`;
}

function oInput(f, row) {
  const v = row ? row[f.key] : null;
  const val = oEmpty(v) ? '' : String(v);
  const id = `of-${f.key}`;
  const label = f.label + (f.required ? ' *' : '');
  if (f.type === 'bool')
    return html`<label class="o-check"><input type="checkbox" id="${id}" data-key="${f.key}"${v === true ? ' checked' : ''}> ${label}</label>`;
  let control;
  if (f.type === 'enum' || f.type === 'ref') {
    const choices =
      f.type === 'enum'
        ? f.opts.map((o) => ({ value: o, text: o.replace(/_/g, ' ') }))
        : (oRefs[f.ref] || [])
            .filter((r) => !(row && f.ref === otbl(oEnt) && r.id === row.id))
            .map((r) => ({ value: r.id, text: r.name }));
    control = html`<select id="${id}" data-key="${f.key}"><option value=""></option>${choices.map(
      (c) => html`<option value="${c.value}"${c.value === val ? ' selected' : ''}>${c.text}</option>`,
    )}</select>`;
  } else if (f.type === 'longtext') {
    control = html`<textarea id="${id}" data-key="${f.key}" rows="4">${val}</textarea>`;
  } else if (f.type === 'status') {
    const all = [...new Set(oRows.map((r) => r.status).filter((s) => !oEmpty(s)))].sort();
    control = html`<input id="${id}" data-key="${f.key}" type="text" list="oStatusList" value="${val}" autocomplete="off"><datalist id="oStatusList">${all.map(
      (s) => html`<option value="${s}"></option>`,
    )}</datalist>`;
  } else {
    const type = f.type === 'numeric' ? 'number' : f.type === 'date' ? 'date' : 'text';
    const extra = html`${f.type === 'numeric' ? raw(' step="any"') : ''}${f.required ? ' required' : ''}`;
    const shown = f.type === 'date' ? val.slice(0, 10) : val;
    control = html`<input id="${id}" data-key="${f.key}" type="${type}"${extra} value="${shown}" autocomplete="off">`;
  }
  return html`<label class="o-field"><span>${label}</span>${control}</label>`;
}

function oOpen(id) {
  const row = id === null ? null : oRows.find((r) => r.id === id);
  if (id !== null && !row) return;
  oSel = id === null ? 'new' : id;
  const fields = oSchema(oEnt).map((f) => oInput(f, row));
  const links = row && oRules().length ? html`<div class="o-links" id="oLinks" data-id="${row.id}"></div>` : '';
  const rid = row ? row.id : '';
  $('oForm').innerHTML = html`<h3>${(row ? 'Edit ' : 'New ') + oEnt}</h3>${fields}${links}
    <div class="o-row"><button type="submit" class="btn primary">${row ? 'Save' : 'Create'}</button>
    <button type="button" class="btn" data-act="close">Close</button>
    ${row ? html`<button type="button" class="btn danger" data-act="delete" data-id="${rid}">Delete</button>` : ''}</div>`;
  $('oForm').hidden = false;
  $('oForm').dataset.id = row ? row.id : '';
  oRender();
  const name = $('of-name');
  if (name) name.focus();
  if (links) oLinks(row.id);
}

function oClose() {
  const form = $('oForm');
  if (!form) return;
  form.hidden = true;
  form.innerHTML = '';
  form.dataset.id = '';
  if (oSel !== null) {
    oSel = null;
    oRender();
  }
}

function oValues() {
  const values = {};
  for (const f of oSchema(oEnt)) {
    const el = $(`of-${f.key}`);
    if (!el) continue;
    if (f.type === 'bool') {
      values[f.key] = el.checked;
      continue;
    }
    const text = el.value.trim();
    values[f.key] = text === '' ? null : f.type === 'numeric' ? Number(text) : text;
  }
  return values;
}

async function oSave() {
  const values = oValues();
  if (!values.name) {
    toast('Name is required', true);
    return;
  }
  const ent = oEnt;
  const editing = $('oForm').dataset.id || null;
  const table = oClient.from(otbl(ent));
  let res;
  try {
    res = await (editing ? table.update(values).eq('id', editing) : table.insert(values)).select().single();
  } catch (e) {
    res = { error: e };
  }
  if (res.error) {
    toast(res.error.message || String(res.error), true);
    return;
  }
  if (ent !== oEnt) return;
  const row = res.data;
  const at = oRows.findIndex((r) => r.id === row.id);
  if (at >= 0) oRows[at] = row;
  else oRows.push(row);
  oOpen(row.id);
  toast(editing ? 'Saved' : 'Created');
}

async function oDelete(id) {
  const row = oRows.find((r) => r.id === id);
  if (!row || !oClient) return;
  if (!confirm(`Delete “${row.name}”?`)) return;
  const ent = oEnt;
  let res;
  try {
    res = await oClient.from(otbl(ent)).delete().eq('id', id);
  } catch (e) {
    res = { error: e };
  }
  if (res && res.error) {
    toast(res.error.message || String(res.error), true);
    return;
  }
  // Links have no foreign key to cascade: remove them here.
  try {
    await oClient.from('relationships').delete().or(`from_id.eq.${id},to_id.eq.${id}`);
  } catch (e) {
    console.error(e);
  }
  if (ent === oEnt) {
    oRows = oRows.filter((r) => r.id !== id);
    if ($('oForm').dataset.id === id) oClose();
    oRender();
  }
  toast('Deleted');
}

// Link rules seen from the open entity: outgoing and incoming.
function oRules() {
  const out = [];
  ONTO_LINKS.forEach(([from, kind, to]) => {
    if (from === oEnt) out.push({ dir: 'out', kind, other: to });
    if (to === oEnt) out.push({ dir: 'in', kind, other: from });
  });
  return out;
}

async function oLinks(id) {
  const area = $('oLinks');
  if (!area || !oClient) return;
  const seq = ++oLinkSeq;
  const table = otbl(oEnt);
  const stale = () => seq !== oLinkSeq || oSel !== id || !$('oLinks');
  let res;
  try {
    res = await oClient
      .from('relationships')
      .select('*')
      .or(`and(from_type.eq.${table},from_id.eq.${id}),and(to_type.eq.${table},to_id.eq.${id})`);
  } catch (e) {
    res = { error: e };
  }
  if (stale()) return;
  if (res.error) {
    $('oLinks').innerHTML = html`<p class="o-error">${res.error.message || String(res.error)}</p>`;
    return;
  }
  const links = (res.data || []).map((r) => {
    const out = r.from_id === id && r.from_type === table;
    return { rel: r.id, out, kind: r.kind, type: out ? r.to_type : r.from_type, other: out ? r.to_id : r.from_id };
  });
  const byTable = {};
  for (const l of links) (byTable[l.type] = byTable[l.type] || new Set()).add(l.other);
  const names = {};
  await Promise.all(
    Object.entries(byTable).map(async ([t, ids]) => {
      try {
        const r = await oClient
          .from(t)
          .select('id,name')
          .in('id', [...ids]);
        for (const rec of (r && r.data) || []) names[t + ':' + rec.id] = rec.name;
      } catch (e) {
        console.error(e);
      }
    }),
  );
  if (stale()) return;
  const rid = id;
  const lines = links.map((l) => {
    const name = names[l.type + ':' + l.other];
    const label = oEntityOf(l.type) || l.type;
    return html`<div class="o-link">${l.out ? '' : '← '}${l.kind} <b>${name === undefined ? '(deleted)' : name}</b> <small>${
      label
    }</small> <button type="button" class="o-act" data-act="unlink" data-id="${rid}" data-rel="${l.rel}" title="Remove link">×</button></div>`;
  });
  const rules = oRules().map(
    (r, i) => html`<option value="${i}">${(r.dir === 'in' ? '← ' : '') + r.kind + ' ' + r.other}</option>`,
  );
  $('oLinks').innerHTML = html`<div class="o-links-head">links</div>${lines}
    <div class="o-row"><select id="oLinkRule" data-id="${rid}"><option value="">+ add link…</option>${rules}</select>
    <select id="oLinkTarget" hidden></select>
    <button type="button" class="btn" id="oLinkAdd" data-act="link" data-id="${rid}" hidden>Add</button></div>`;
}

async function oPickRule(id) {
  const sel = $('oLinkRule');
  const target = $('oLinkTarget');
  const add = $('oLinkAdd');
  const pick = sel.value;
  const rule = oRules()[pick];
  if (!rule) {
    target.hidden = true;
    add.hidden = true;
    return;
  }
  target.hidden = false;
  add.hidden = false;
  target.innerHTML = '';
  let res;
  try {
    res = await oClient.from(otbl(rule.other)).select('id,name').order('name');
  } catch (e) {
    res = { error: e };
  }
  if (res.error) {
    toast(res.error.message || String(res.error), true);
    return;
  }
  // The operator may have picked another rule, or another record, meanwhile.
  if ($('oLinkRule') !== sel || sel.value !== pick) return;
  const recs = (res.data || []).filter((r) => !(rule.other === oEnt && r.id === id));
  target.innerHTML = recs.length
    ? html`${recs.map((r) => html`<option value="${r.id}">${r.name}</option>`)}`
    : html`<option value="">${`no ${rule.other} records`}</option>`;
}

async function oAddLink(id) {
  const rule = oRules()[$('oLinkRule').value];
  const target = $('oLinkTarget').value;
  if (!rule || !target) return;
  const mine = { type: otbl(oEnt), id };
  const other = { type: otbl(rule.other), id: target };
  const [from, to] = rule.dir === 'out' ? [mine, other] : [other, mine];
  let res;
  try {
    res = await oClient
      .from('relationships')
      .insert({ from_type: from.type, from_id: from.id, to_type: to.type, to_id: to.id, kind: rule.kind });
  } catch (e) {
    res = { error: e };
  }
  if (res && res.error) {
    toast(res.error.code === '23505' ? 'Already linked' : res.error.message || String(res.error), true);
    return;
  }
  oLinks(id);
}

async function oUnlink(id, rel) {
  let res;
  try {
    res = await oClient.from('relationships').delete().eq('id', rel);
  } catch (e) {
    res = { error: e };
  }
  if (res && res.error) toast(res.error.message || String(res.error), true);
  oLinks(id);
}
