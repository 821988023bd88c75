// WhatsApp app: link state and QR, the last day's counts, the sessions in the chat and the self-chat log; routes:
// GET /api/wa, PUT /api/state (switch on/off).

const WA_STATE = {
  off: 'Off',
  starting: 'Starting bridge',
  connecting: 'Connecting',
  qr: 'Scan to link',
  open: 'Linked',
  closed: 'Reconnecting',
  logged_out: 'Unlinked from phone',
  stopped: 'Bridge restarting',
  error: 'Error',
};

let waKey = '';

function buildWaApp() {
  const box = appBox('wa');
  if (!box || $('waLink')) return;
  box.classList.add('sa-wa');
  box.append(
    h(`
<div class="sa-col">
  <section class="panel"><header class="sa-head"><b>WHATSAPP LINK</b></header><div id="waLink"></div></section>
  <section class="panel"><header class="sa-head"><b>LAST 24H</b></header><div id="waDay" class="wa-day"></div></section>
  <section class="panel"><header class="sa-head"><b>SESSIONS</b> <small>agents in the chat</small></header><div id="waAgents"></div></section>
</div>
<section class="panel sa-col"><header class="sa-head"><b>SELF-CHAT</b> <small>what went through "Message yourself" · swipe-replies go to the agent that wrote</small></header>
  <div id="waLog" class="wa-log"></div></section>`),
  );
  box.addEventListener('click', (e) => {
    const link = e.target.closest('[data-sid]');
    if (link) {
      e.preventDefault();
      openSessionById(link.dataset.sid);
      return;
    }
    if (e.target.closest('#waSwitch')) switchWa();
  });
}

// Opens the tab of a running local session named by its id.
function openSessionById(sid) {
  const agent = liveAgent('l' + sid);
  if (!agent) {
    toast("That session isn't running");
    return;
  }
  showApp('claude');
  openTab(agent);
}

async function switchWa() {
  try {
    await saveState({ whatsapp: !state.whatsapp });
  } catch (e) {
    toast(e.message, true);
    return;
  }
  waKey = '';
  setTimeout(() => refreshWa(true), 500);
}

function waRows(wa) {
  const rows = [];
  if (wa.me) rows.push(['Number', String(wa.me).split('@')[0]]);
  if (wa.opened) rows.push(['Linked', ago(wa.opened) + ' ago']);
  if (wa.lost) rows.push(['Last drop', ago(wa.lost) + ' ago']);
  if (wa.started) {
    const n = wa.restarts || 0;
    rows.push(['Bridge up', `${ago(wa.started)} · ${n} restart${n === 1 ? '' : 's'}`]);
  }
  const o = wa.orchestrator;
  if (o) {
    rows.push([
      'Orchestrator',
      html`<a href="#" data-sid="${o.id}">${o.status || 'running'}</a>${o.doing ? ' · ' + o.doing : ''}`,
    ]);
  } else {
    rows.push(['Orchestrator', wa.enabled ? 'not running' : '—']);
  }
  if (wa.queued) rows.push(['Queued', `${wa.queued} waiting for the orchestrator`]);
  return html`${rows.map(([k, v]) => html`<dt>${k}</dt><dd>${v}</dd>`)}`;
}

async function refreshWa(keepKey) {
  if (!keepKey) waKey = '';
  let wa;
  try {
    wa = await api('GET', '/api/wa');
  } catch {
    return;
  }
  if (!wa || typeof wa !== 'object') return;
  const log = Array.isArray(wa.log) ? wa.log : [];
  const key = JSON.stringify([
    wa.state,
    wa.qr,
    wa.enabled,
    wa.error,
    wa.orchestrator,
    wa.queued,
    wa.day,
    wa.agents,
    log.length ? log[log.length - 1].seq : null,
    wa.restarts,
  ]);
  if (key === waKey) return;
  waKey = key;
  buildWaApp();
  if (!$('waLink')) return;
  const st = wa.enabled ? wa.state : 'off';
  const label = wa.enabled ? (WA_STATE[wa.state] ?? wa.state) : 'Off';
  const qr = safeImg(wa.qr);
  $('waLink').innerHTML = html`<div class="wa-state" data-s="${st}"><i class="sa-dot"></i>${label}</div>${
    qr
      ? html`<img class="wa-qr" src="${qr}" alt="QR code to link WhatsApp" width="220" height="220"><p class="sa-muted">On your phone: WhatsApp › Settings › Linked devices › Link a device.</p>`
      : ''
  }${wa.error ? html`<p class="sa-err">${wa.error}</p>` : ''}<dl class="sa-kv">${waRows(wa)}</dl>${
    wa.enabled
      ? html`<button id="waSwitch">Switch off</button>`
      : html`<button id="waSwitch" class="primary">Switch on WhatsApp</button><p class="sa-muted">Links your own number as a device. Only the "Message yourself" chat is read or written.</p>`
  }`;
  const day = wa.day || {};
  $('waDay').innerHTML = html`${[
    ['in', 'from you'],
    ['out', 'to you'],
    ['needs', 'needs you'],
    ['done', 'finished'],
    ['errors', 'failed'],
  ].map(([k, l]) => html`<div class="wa-tile"><b>${day[k] ?? 0}</b><small>${l}</small></div>`)}`;
  const agentsList = Array.isArray(wa.agents) ? wa.agents : [];
  $('waAgents').innerHTML = agentsList.length
    ? html`${agentsList.map(
        (a) =>
          html`<div class="wa-agent"><i class="sa-dot${a.live ? ' on' : ''}" title="${a.live ? 'running' : 'not running'}"></i>${
            a.sid ? html`<a href="#" data-sid="${a.sid}">${a.name}</a>` : html`<b>${a.name}</b>`
          } <small>${a.in ?? 0} in · ${a.out ?? 0} out · ${ago(a.last)} ago</small>${
            a.doing ? html`<div class="sa-muted">${a.doing}</div>` : ''
          }</div>`,
      )}`
    : '<p class="sa-muted">No messages yet.</p>';
  const box = $('waLog');
  const atEnd = box.scrollHeight - box.scrollTop - box.clientHeight <= 40;
  box.innerHTML = log.length
    ? html`${log.map(
        (m) =>
          html`<div class="wa-msg ${m.dir === 'in' ? 'in' : 'out'}${m.error ? ' err' : ''}" title="${new Date(m.ts).toLocaleString()}"><div class="wa-msg-head"><b>${
            m.dir === 'in' ? 'You → ' + m.agent : m.agent
          }</b><em class="sa-tag">${m.kind}</em><small>${ago(m.ts)} ago</small></div><div class="wa-text">${m.text}</div>${
            m.error ? html`<div class="sa-err">${m.error}</div>` : ''
          }</div>`,
      )}`
    : '<p class="sa-muted">Nothing yet. Send "status" in your WhatsApp "Message yourself" chat.</p>';
  if (atEnd) box.scrollTop = box.scrollHeight;
}

// The timer polls every 3 seconds while the app is open; a longer gap means
// the app was just opened, which draws it afresh.
let waPolled = 0;

function pollWa() {
  if (curApp !== 'wa' || document.hidden) return;
  const opened = Date.now() - waPolled > 4000;
  waPolled = Date.now();
  return refreshWa(!opened);
}
