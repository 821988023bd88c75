// Connectors: the context app's list of MCP servers and their state; routes: GET /api/connectors.

const WEB_CONNECTORS = 'claude.ai';
const CONN_STATE = {
  failed: { label: 'Failed', colour: 'var(--danger, var(--bad))', rank: 0 },
  auth: { label: 'Needs sign-in', colour: 'var(--attention, var(--warn))', rank: 1 },
  connected: { label: 'Connected', colour: 'var(--active, var(--ok))', rank: 2 },
};

let conn = { servers: null, checked: 0, loading: false };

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
  conn.servers = r && Array.isArray(r.servers) ? r.servers : [];
  conn.checked = (r && r.checked) || Date.now();
  conn.loading = false;
  renderConnectors();
}

function renderConnectors() {
  const list = $('connList');
  if (!list) return;
  const q = ($('connQ') ? $('connQ').value : '').trim().toLowerCase();
  const all = conn.servers || [];
  const shown = all.filter((s) => [s.name, s.source, s.target].join(' ').toLowerCase().includes(q));
  const up = shown.filter((s) => s.state === 'connected').length;
  if ($('connCount')) {
    $('connCount').innerHTML =
      html`${up}/${shown.length} up <button class="sa-mini" data-conn="refresh" title="Check again">↻</button>`;
  }
  const groups = [
    [WEB_CONNECTORS, WEB_CONNECTORS],
    ['plugin', 'plugins'],
    ['local', 'your config'],
  ];
  const known = new Set(groups.map((g) => g[0]));
  const markup = html`${conn.loading && conn.servers === null ? html`<p class="sa-muted">Checking every server (about 10s)…</p>` : ''}${groups.map(
    ([source, label]) => {
      const items = shown
        .filter((s) => s.source === source || (source === WEB_CONNECTORS && !known.has(s.source)))
        .sort(
          (a, b) =>
            (CONN_STATE[a.state] || { rank: 3 }).rank - (CONN_STATE[b.state] || { rank: 3 }).rank ||
            String(a.name).localeCompare(String(b.name)),
        );
      if (!items.length) return '';
      const rows = items.map((s) => {
        const st = CONN_STATE[s.state] || { label: s.state, colour: 'var(--muted)' };
        const tip = s.target + (s.state !== 'connected' && s.detail ? '\n' + s.detail : '');
        return html`<div class="conn-row" title="${tip}"><i class="sa-dot" style="background:${st.colour}"></i><b>${
          s.name
        }</b> <span style="color:${st.colour}">${st.label}</span></div>`;
      });
      return html`<details open class="conn-group"><summary>${label} <small>${items.length}</small></summary>${rows}</details>`;
    },
  )}${
    conn.servers !== null
      ? html`<p class="sa-muted">checked ${ago(conn.checked)} ago${conn.loading ? ' · rechecking…' : ''}</p>`
      : ''
  }`;
  if (!same('connList', markup)) list.innerHTML = markup;
}
