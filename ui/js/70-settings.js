// Settings: workspace, integrations, appearance, alerts, approvals and first-run setup; calls GET/PUT /api/state (saveState), GET /api/setup, POST /api/setup/claude, GET /api/setup/sql, POST /api/setup/supabase, POST /api/setup/done.

const SECTIONS = [
  { id: 'setup', label: 'Setup', head: 'SETUP', save: false },
  { id: 'workspace', label: 'Workspace', head: 'WORKSPACE', save: true },
  { id: 'integrations', label: 'Integrations', head: 'INTEGRATIONS', save: true },
  { id: 'appearance', label: 'Appearance', head: 'APPEARANCE', save: false },
  { id: 'alerts', label: 'Alerts & agents', head: 'ALERTS & AGENTS', save: true },
  { id: 'approvals', label: 'Approvals', head: 'APPROVALS', save: false },
];

const SET_INSTALL = 'curl -fsSL https://claude.ai/install.sh | bash';

// What each field was last filled with: a refill (the settings reloaded while
// the app is open, a setup re-check) replaces only the fields the operator has
// not changed since, so nothing typed is lost to a redraw.
const setFilled = {};

function setFill(id, value) {
  const el = $(id);
  if (!el) return;
  const isBox = el.type === 'checkbox';
  const now = isBox ? el.checked : el.value;
  if (id in setFilled && now !== setFilled[id]) return;
  if (isBox) el.checked = !!value;
  else el.value = value;
  setFilled[id] = isBox ? el.checked : el.value;
}

// Forget what was filled, so the next fill writes these fields whatever they hold.
function setForget(ids) {
  for (const id of ids) delete setFilled[id];
}

function setErr(text) {
  const el = $('settingsErr');
  if (el) el.textContent = text || '';
}

function setMessage(e) {
  return (e && e.message) || String(e);
}

function settingsHost() {
  return $('app-settings');
}

function setupSectionHtml() {
  const here = location.origin;
  return html`
    <p class="set-intro" id="setupIntro"></p>
    <div class="set-step">
      <h3>1 · Claude Code (required)</h3>
      <div class="set-status-row"><span class="set-status" id="loginState"></span>
        <button type="button" class="btn" id="setupCheck">Check again</button></div>
      <p class="set-help">Corvantis shows what Claude Code is doing, so it needs
        <a href="https://docs.anthropic.com/en/docs/claude-code/overview" target="_blank" rel="noopener">Claude Code</a>
        installed and logged in with a Claude Pro or Max subscription<span class="set-os" data-os="macos"> (in Terminal:
        <code>${SET_INSTALL}</code>, then <code>claude</code>)</span><span class="set-os" data-os="linux">, on Linux
        (in a terminal: <code>${SET_INSTALL}</code>, then <code>claude</code>)</span>.</p>
    </div>
    <div class="set-step">
      <h3>2 · Connect Claude Code (recommended)</h3>
      <div class="set-status-row"><span class="set-status" id="claudeState"></span>
        <button type="button" class="btn" id="claudeConnect">Connect</button></div>
      <p class="set-help">Adds the corvantis MCP server (agents' tasks, messages, ontology) to Claude Code for all your projects, and the approvals hook to ~/.claude/settings.json. New sessions pick it up.</p>
    </div>
    <div class="set-step">
      <h3>3 · Your Supabase project (optional: ontology and settings sync across machines)</h3>
      <p class="set-help">Without it everything else works and stays on this machine. To add one:</p>
      <ol class="set-steps">
        <li>Create a free project at <a href="https://supabase.com/dashboard" target="_blank" rel="noopener">supabase.com</a>.</li>
        <li><button type="button" class="btn" id="setupSql">Copy setup SQL</button> and run it in the project's SQL Editor.</li>
        <li>Paste the keys below from Project Settings → API Keys, and the URL from Project Settings → Data API.</li>
        <li>To sign in to the ontology: Authentication → Users → add yourself, and URL Configuration → add <code>${here}</code></li>
      </ol>
      <label class="set-field">Project URL
        <input id="sbUrl" type="text" placeholder="https://&lt;ref&gt;.supabase.co" spellcheck="false" autocomplete="off"></label>
      <label class="set-field">Publishable key
        <input id="sbPub" type="text" placeholder="sb_publishable_…" spellcheck="false" autocomplete="off"></label>
      <label class="set-field">Secret key
        <input id="sbSecret" type="password" placeholder="sb_secret_…" spellcheck="false" autocomplete="off"></label>
      <div class="set-status-row"><span class="set-status" id="sbState"></span>
        <button type="button" class="btn" id="sbSave">Save Supabase</button></div>
    </div>
    <div class="set-step">
      <h3>4 · Later, in Integrations</h3>
      <p class="set-help">Linear key (ticket previews), calendar feeds (next meeting), Gemini key (agents' images). All optional.</p>
    </div>
    <div class="set-finish"><button type="button" class="btn primary" id="setupDone">Finish setup</button></div>`;
}

function settingsHtml() {
  const menu = SECTIONS.map((s) => html`<button type="button" class="set-tab" data-sec="${s.id}">${s.label}</button>`);
  return html`
  <div class="set-wrap">
    <nav class="set-menu" id="setMenu" aria-label="Settings sections">${menu}</nav>
    <form class="set-form" id="setForm">
      <h2 class="set-head" id="setHead"></h2>
      <div class="set-sec" data-sec="setup">${setupSectionHtml()}</div>
      <div class="set-sec" data-sec="workspace">
        <label class="set-field">Name <input id="sName" type="text" required maxlength="40" autocomplete="off"></label>
        <label class="set-field">Signal hue
          <span class="set-hue"><input id="sHue" type="range" min="0" max="359" step="1"><span class="set-swatch" id="sHueSwatch"></span><output id="sHueVal"></output></span></label>
        <label class="set-field">Filters (comma separated; matches cwd, repo, title)
          <input id="sFilters" type="text" placeholder="webshop, billing-api" autocomplete="off"></label>
        <label class="set-field">Cyrus agents (one URL per line)
          <textarea id="sCyrus" rows="3" placeholder="https://agents.example.dev"></textarea></label>
        <label class="set-field">Default folder for new sessions
          <input id="sFolder" type="text" list="dirList" placeholder="~/code/webshop" autocomplete="off"></label>
        <label class="set-field">Cloud repos (owner/name, comma separated)
          <input id="sRepos" type="text" placeholder="acme/webshop, acme/billing-api" autocomplete="off"></label>
        <button type="button" class="btn danger" id="sDelWs">Delete workspace</button>
      </div>
      <div class="set-sec" data-sec="integrations">
        <label class="set-field">Calendar feeds (one per line)
          <textarea id="sCal" rows="3" placeholder="https://calendar.google.com/calendar/ical/you%40example.com/private-…/basic.ics"></textarea></label>
        <p class="set-help">Google Calendar → Settings → your calendar → Integrate calendar → <b>Secret address in iCal format</b>. Stored only in ~/.corvantis/state.json.</p>
        <label class="set-field">Linear API key (live TASK-123 previews)
          <input id="sLinear" type="password" placeholder="lin_api_…" autocomplete="off"></label>
        <p class="set-help">Linear → Settings → Account → Security &amp; access → Personal API keys.</p>
        <label class="set-field">Nano Banana API key (agents' generate_image; from <a href="https://aistudio.google.com/apikey" target="_blank" rel="noopener">aistudio.google.com</a>)
          <input id="sGemini" type="password" placeholder="AIza…" autocomplete="off"></label>
      </div>
      <div class="set-sec" data-sec="appearance">
        <div class="set-field">Skin <div id="skinPicker" class="set-skins"></div></div>
      </div>
      <div class="set-sec" data-sec="alerts">
        <label class="set-check"><input id="sAgentChat" type="checkbox"> Let agents message each other across chats</label>
        <p class="set-help">Local sessions can announce finished work and send messages through the corvantis MCP tools. Off: those calls are refused.</p>
        <div id="alertsBlock" class="set-block"></div>
      </div>
      <div class="set-sec" data-sec="approvals">
        <p class="set-help">Local tool prompts reach the inbox through the hook in hooks/permission-request.sh (see README). Allow needs this passkey, so agents can't approve their own prompts.</p>
        <div id="approvalsBlock" class="set-block"></div>
      </div>
      <p class="set-err" id="settingsErr" role="alert"></p>
      <div class="set-save" id="sSave"><button type="submit" class="btn primary">Save</button></div>
    </form>
  </div>`;
}

// Builds the form once, inside the settings app's container.
function settingsBuild() {
  const host = settingsHost();
  if (!host || $('setForm')) return;
  host.appendChild(h(settingsHtml()));
  // What the operator types before the first fill is kept too.
  for (const el of host.querySelectorAll('#setForm input[id], #setForm textarea[id]'))
    setFilled[el.id] = el.type === 'checkbox' ? el.checked : el.value;
  $('setMenu').addEventListener('click', (e) => {
    const b = e.target.closest('[data-sec]');
    if (b) showSection(b.dataset.sec);
  });
  $('setForm').addEventListener('submit', (e) => {
    e.preventDefault();
    settingsSave();
  });
  // A required name left blank while another section is open: show it, so
  // the browser can point at the field instead of refusing silently.
  $('sName').addEventListener('invalid', () => showSection('workspace'));
  $('sHue').addEventListener('input', () => setHuePreview($('sHue').value));
  $('sDelWs').addEventListener('click', deleteWorkspace);
  $('setupCheck').addEventListener('click', () => renderSetup());
  $('claudeConnect').addEventListener('click', connectClaude);
  $('setupSql').addEventListener('click', copySetupSql);
  $('sbSave').addEventListener('click', saveSupabase);
  $('setupDone').addEventListener('click', finishSetup);
}

function setHuePreview(value) {
  document.documentElement.style.setProperty('--h', String(value));
  const out = $('sHueVal');
  if (out) out.textContent = String(value);
}

let setShown = '';

function showSection(id) {
  settingsBuild();
  const sec = SECTIONS.find((s) => s.id === id) || SECTIONS.find((s) => s.id === 'workspace');
  // The error line speaks of the section it came from.
  if (sec.id !== setShown) setErr('');
  setShown = sec.id;
  document.querySelectorAll('#setForm .set-sec').forEach((el) => {
    el.hidden = el.dataset.sec !== sec.id;
  });
  document.querySelectorAll('#setMenu .set-tab').forEach((b) => {
    if (b.dataset.sec === sec.id) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  });
  $('setHead').textContent = sec.head;
  $('sSave').hidden = !sec.save;
  store.set('corv.section', sec.id);
}

function openSection(name) {
  showSection(name);
}

// Lists kept as text in the form: split, trimmed, empty items dropped.
function splitList(text, sep) {
  return String(text || '')
    .split(sep)
    .map((s) => s.trim())
    .filter(Boolean);
}

function loadSettings() {
  settingsBuild();
  if (!$('setForm')) return;
  if (state) {
    const ws = activeWs() || {};
    setFill('sName', ws.name || '');
    setFill('sHue', String(Number.isFinite(+ws.hue) ? Math.round(+ws.hue) : 185));
    setFill('sFilters', (ws.filters || []).join(', '));
    setFill('sCyrus', (ws.cyrus || []).join('\n'));
    setFill('sFolder', ws.folder || '');
    setFill('sRepos', (ws.repos || []).join(', '));
    setFill('sGemini', ws.gemini_key || '');
    setFill('sCal', (state.calendars || []).join('\n'));
    setFill('sLinear', state.linear_key || '');
    setFill('sAgentChat', state.agent_chat !== false);
    $('sDelWs').hidden = (state.workspaces || []).length < 2;
    // The slider may hold an unsaved value the operator kept: show it.
    setHuePreview($('sHue').value);
  }
  setErr('');
  // Drawn by their own sections (skins, alerts and approvals).
  renderSkins();
  renderAlertsBlock($('alertsBlock'));
  renderApprovalsBlock($('approvalsBlock'));
  return renderSetup();
}

function refreshSettings() {
  return loadSettings();
}

// The app opening: what was typed and left unsaved is dropped, and the form
// shows the saved settings again (an unsaved hue with it).
function openSettings() {
  for (const id of Object.keys(setFilled)) delete setFilled[id];
  return loadSettings();
}

async function renderSetup() {
  settingsBuild();
  if (!$('setForm')) return;
  let s;
  try {
    s = await api('GET', '/api/setup');
    if (!s || typeof s !== 'object') throw new Error('bad reply');
  } catch (e) {
    $('claudeState').textContent = "Couldn't read setup status.";
    return;
  }
  SETUP = s;
  document.querySelectorAll('#setForm .set-os').forEach((el) => {
    el.hidden = el.dataset.os !== s.os;
  });
  $('setupIntro').textContent = s.onboarded
    ? 'Everything here can be changed any time.'
    : "Welcome to Corvantis. Step 1 is required; the rest can wait. Finish setup when you're done.";
  $('loginState').textContent = s.claude_login
    ? '✓ Logged in.'
    : 'Not found: install Claude Code and log in, then Check again.';
  const mcp = s.mcp !== null && s.mcp !== undefined && s.mcp !== false && s.mcp !== '';
  $('claudeState').textContent =
    mcp && s.hook
      ? `✓ Connected (${s.mcp}).`
      : mcp
        ? "MCP server added; the approvals hook isn't."
        : s.hook
          ? "Approvals hook added; the MCP server isn't."
          : 'Not connected.';
  $('claudeConnect').textContent = mcp && s.hook ? 'Reconnect' : 'Connect';
  setFill('sbUrl', s.supabase_url || '');
  setFill('sbPub', s.supabase_publishable || '');
  setFill('sbSecret', '');
  $('sbState').textContent =
    s.supabase_url && s.supabase
      ? '✓ Syncing. Keys are kept in ~/.corvantis/.env on this machine; the secret is never sent to the page. Type a new key to replace it.'
      : 'Off.';
}

async function connectClaude() {
  const b = $('claudeConnect');
  b.disabled = true;
  try {
    await api('POST', '/api/setup/claude', {});
    toast('Claude Code connected');
    await renderSetup();
  } catch (e) {
    setErr(setMessage(e));
  } finally {
    b.disabled = false;
  }
}

async function fetchSetupSql() {
  let r;
  try {
    r = await fetch('/api/setup/sql');
  } catch (e) {
    throw new Error('network error');
  }
  const text = await r.text();
  if (!r.ok) throw new Error(text || `HTTP ${r.status}`);
  return text;
}

async function copySetupSql() {
  setErr('');
  // The clipboard write is started within the click, with the text still on
  // its way: browsers that allow a write only right after a click would
  // refuse one made after the fetch.
  let fetchFailure = null;
  const text = fetchSetupSql().catch((e) => {
    fetchFailure = e;
    throw e;
  });
  try {
    if (window.ClipboardItem && navigator.clipboard && navigator.clipboard.write) {
      const blob = text.then((t) => new Blob([t], { type: 'text/plain' }));
      await navigator.clipboard.write([new ClipboardItem({ 'text/plain': blob })]);
    } else {
      await navigator.clipboard.writeText(await text);
    }
    toast('Setup SQL copied');
  } catch (e) {
    setErr("Couldn't copy: " + setMessage(fetchFailure || e));
  }
}

async function saveSupabase() {
  setErr('');
  const body = { url: $('sbUrl').value, publishable: $('sbPub').value, secret: $('sbSecret').value };
  let reply;
  try {
    reply = await api('POST', '/api/setup/supabase', body);
  } catch (e) {
    setErr(setMessage(e));
    return;
  }
  toast('Supabase saved');
  setForget(['sbUrl', 'sbPub', 'sbSecret']);
  await renderSetup();
  // The ontology's sign-in needs a client made with the new key, and pulled
  // settings files change what every section shows.
  if ((reply && reply.pulled === true) || $('sbPub').value !== oClientKey) location.reload();
}

async function finishSetup() {
  setErr('');
  try {
    await api('POST', '/api/setup/done', {});
  } catch (e) {
    setErr(setMessage(e));
    return;
  }
  SETUP.onboarded = true;
  showApp('claude');
}

async function settingsSave() {
  if (!state) return;
  setErr('');
  const ws = activeWs();
  if (!ws) return;
  const hue = parseInt($('sHue').value, 10);
  const edited = Object.assign({}, ws, {
    name: $('sName').value.trim(),
    hue: Number.isFinite(hue) ? hue : 0,
    filters: splitList($('sFilters').value, ','),
    cyrus: splitList($('sCyrus').value, /\r?\n/),
    folder: $('sFolder').value.trim() || null,
    repos: splitList($('sRepos').value, ','),
    gemini_key: $('sGemini').value.trim() || null,
  });
  const changes = {
    workspaces: (state.workspaces || []).map((w) => (w.id === ws.id ? edited : w)),
    calendars: splitList($('sCal').value, /\r?\n/),
    linear_key: $('sLinear').value.trim() || null,
    agent_chat: $('sAgentChat').checked,
  };
  try {
    await saveState(changes);
  } catch (e) {
    setErr(setMessage(e));
    return;
  }
  toast('Saved');
  setForget(['sName', 'sHue', 'sFilters', 'sCyrus', 'sFolder', 'sRepos', 'sGemini', 'sCal', 'sLinear', 'sAgentChat']);
  loadSettings();
  // Filters, feeds and the Linear key change what these show.
  snap = null;
  for (const refresh of [() => refreshSnapshot(), () => loadCalendar(), () => loadLinks()]) {
    try {
      Promise.resolve(refresh()).catch(() => {});
    } catch (e) {
      console.error(e);
    }
  }
}

async function deleteWorkspace() {
  if (!state) return;
  const ws = activeWs();
  const rest = (state.workspaces || []).filter((w) => w.id !== ws.id);
  if (!rest.length) return;
  if (!confirm(`Delete workspace "${ws.name}"?`)) return;
  setErr('');
  try {
    await saveState({ workspaces: rest, active: rest[0].id });
  } catch (e) {
    setErr("Couldn't delete: " + setMessage(e));
    return;
  }
  location.replace(location.pathname);
}
