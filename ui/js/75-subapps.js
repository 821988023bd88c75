// Sub-apps: what the apps in 76-*.js share (the snapshot's local sessions, home-relative paths, an app's box, the
// context app's frame, sleep) and the one delegated click handler of the header's restart and power buttons and the
// apps' panels; no routes of its own.

// The local sessions of the last snapshot, as the server lists them.
function localSessions() {
  return snap && Array.isArray(snap.local) ? snap.local : [];
}

function homeShort(path) {
  return String(path ?? '')
    .replace(/^\/home\/[^/]+/, '~')
    .replace(/^\/Users\/[^/]+/, '~');
}

function appBox(id) {
  return $('app-' + id);
}

// The context app's memory and connector panels, beside its skills list.
function buildContextApp() {
  const box = appBox('context');
  if (!box || $('memList')) return;
  box.append(
    h(`
<section class="panel sa-col"><header class="sa-head"><b>MEMORY</b> <small id="memCount"></small></header>
  <input id="memQ" type="search" placeholder="search memory…"><div id="memList" class="sa-list mem-list"></div></section>
<section class="panel sa-col"><header class="sa-head"><b>CONNECTORS · MCP SERVERS</b> <small id="connCount"></small></header>
  <input id="connQ" type="search" placeholder="search servers…"><div id="connList" class="sa-list"></div></section>`),
  );
  $('memQ').addEventListener('input', () => renderMemory());
  $('connQ').addEventListener('input', () => renderConnectors());
}

function loadSkills() {
  buildContextApp();
  renderSkills();
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

document.addEventListener('click', (e) => {
  const t = e.target;
  if (!(t instanceof Element)) return;
  if (t.closest('#restartBtn')) restartServer();
  else if (t.closest('#powerBtn')) shutdownMenu();
  else if (t.closest('[data-cal="settings"]')) {
    e.preventDefault();
    store.set('corv.section', 'integrations');
    showApp('settings');
  } else if (t.closest('[data-mem]')) {
    e.preventDefault();
    memAction(t.closest('[data-mem]'));
  } else if (t.closest('[data-conn="refresh"]')) {
    loadConnectors(true);
  }
});
