// Docker: the running containers and their ports; routes: GET /api/docker.

const DOCK_MAX = 6;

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
  const rows = list.slice(0, DOCK_MAX).map((c) => {
    const ports = dockerPorts(c.ports).map(
      (p) => html`<a class="dock-port" href="http://localhost:${p}" target="_blank" rel="noopener">:${p}</a>`,
    );
    return html`<div class="dock-row" title="${c.image} · ${c.id}"><i class="sa-dot on"></i><div class="dock-name"><b>${c.name}</b><small>${
      c.image
    }</small></div><span class="dock-status">${String(c.status ?? '').replace(/^Up /, '')}</span>${ports}</div>`;
  });
  if (list.length > DOCK_MAX) rows.push(html`<p class="sa-muted">+${list.length - DOCK_MAX} more</p>`);
  if (!list.length) rows.push(html`<p class="sa-muted">No containers running</p>`);
  const markup = html`${rows}`;
  if ($('dockNote')) $('dockNote').textContent = list.length ? `${list.length} running` : '';
  if (!same('dockList', markup)) $('docker').innerHTML = markup;
}

function loadDocker() {
  return refreshDocker();
}
