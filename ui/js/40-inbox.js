// Inbox ("NEEDS YOU" panel and bell drawer), passkey approvals, sound and desktop alerts, header search and global shortcuts; calls GET /api/inbox, POST /api/cloud/{id}/permission, GET /api/local/asks, GET /api/local/approvals, POST /api/local/approvals/{id}, GET|POST /api/passkey, POST /api/passkey/challenge, GET /api/search, POST /api/local/{id}/resume.

// Tone sets per skin; a skin not listed sounds like synthwave.
const EARCONS = {
  synthwave: {
    wave: 'sawtooth',
    detune: 9,
    filter: 1700,
    decay: 0.55,
    gap: 0.09,
    volume: 0.07,
    echo: 0.27,
    attention: [523.25, 659.25, 783.99, 1046.5],
    done: [783.99, 659.25, 523.25],
    msg: [1046.5],
    launch: [392, 587.33],
  },
  neon: {
    wave: 'square',
    detune: 0,
    filter: 3800,
    decay: 0.08,
    gap: 0.07,
    volume: 0.05,
    echo: 0,
    attention: [1318.5, 1318.5, 1760],
    done: [987.77, 739.99],
    msg: [1318.5],
    launch: [659.25, 987.77, 1318.5],
  },
  dark: {
    wave: 'sine',
    detune: 0,
    filter: 0,
    decay: 1.3,
    gap: 0.17,
    volume: 0.2,
    echo: 0,
    attention: [880, 1318.5],
    done: [659.25, 493.88],
    msg: [880],
    launch: [587.33],
  },
  quenmarle: {
    wave: 'triangle',
    detune: 5,
    filter: 0,
    decay: 0.8,
    gap: 0.11,
    volume: 0.14,
    echo: 0.19,
    attention: [659.25, 987.77, 1318.5],
    done: [1318.5, 987.77, 659.25],
    msg: [987.77, 1318.5],
    launch: [493.88, 739.99],
  },
  nature: {
    wave: 'sine',
    detune: 0,
    filter: 0,
    decay: 1.1,
    gap: 0.15,
    volume: 0.17,
    echo: 0.22,
    attention: [587.33, 880, 1174.66],
    done: [880, 659.25, 587.33],
    msg: [1174.66],
    launch: [440, 659.25],
  },
  halloween: {
    wave: 'sine',
    detune: 14,
    filter: 0,
    decay: 1,
    gap: 0.16,
    volume: 0.15,
    echo: 0.31,
    attention: [440, 622.25, 880],
    done: [659.25, 523.25, 415.3],
    msg: [622.25],
    launch: [329.63, 466.16],
  },
  clean: {
    wave: 'triangle',
    detune: 0,
    filter: 0,
    decay: 0.35,
    gap: 0.11,
    volume: 0.18,
    echo: 0,
    attention: [739.99, 987.77],
    done: [587.33, 440],
    msg: [739.99],
    launch: [523.25],
  },
};

// Page-side inbox state. `busy` holds the ids of items whose answer is in
// flight (a passkey ceremony may take a minute): their buttons stay
// disabled across every redraw until the answer settles.
const INBOX = {
  server: [],
  asks: [],
  perms: [],
  asksText: null,
  permsText: null,
  items: [],
  idx: 0,
  // Folded to its head while a session needs the room; `opened` is the tab the operator opened it on.
  folded: false,
  opened: null,
  built: false,
  seen: new Set(),
  busy: new Set(),
};
const AUDIO = { ctx: null };
let PREV_STATUS = null;

function ibxAgents() {
  try {
    return agents();
  } catch (e) {
    return [];
  }
}

function ibxMs(t) {
  if (t == null || t === '') return null;
  if (typeof t === 'number') return t;
  const ms = Date.parse(t);
  return isNaN(ms) ? null : ms;
}

function ibxText(v) {
  return typeof v === 'string' ? v : JSON.stringify(v);
}

function inputSummary(input) {
  if (!input || typeof input !== 'object' || Array.isArray(input)) return '';
  for (const k of ['command', 'file_path', 'url', 'pattern', 'query', 'description', 'id']) {
    if (input[k] != null) return ibxText(input[k]).slice(0, 220);
  }
  return JSON.stringify(input).slice(0, 220);
}

// The question, preview and choices an item offers.
function inboxShape(it) {
  if (it.needs) return { question: it.needs, preview: '', choices: [] };
  const qs = it.input && Array.isArray(it.input.questions) ? it.input.questions : null;
  if (it.tool === 'AskUserQuestion' && qs) {
    const question = qs.map((q) => (q && q.question) || '').join(' / ');
    const q = qs[0];
    const choices =
      qs.length === 1 && q && !q.multiSelect && it.source !== 'local' && Array.isArray(q.options)
        ? q.options.map((o) => ({
            label: String((o && o.label) || ''),
            answer: String((o && o.label) || ''),
            allow: true,
            cls: 'primary',
          }))
        : [];
    return { question, preview: '', choices };
  }
  return {
    question: 'Allow ' + (it.display || it.tool || '') + '?',
    preview: inputSummary(it.input),
    choices: [
      { label: 'Deny', allow: false, cls: 'danger' },
      { label: 'Allow', allow: true, cls: 'approve' },
    ],
  };
}

function ibxLocalTitle(session, name) {
  const a = liveAgent('l' + session);
  return (a && a.title) || name || 'session';
}

function buildInbox() {
  const all = ibxAgents();
  const items = INBOX.server.map((s) => Object.assign({}, s, { source: 'cloud' }));
  const asked = new Set(INBOX.server.map((s) => s.session));
  for (const a of all) {
    if (a.kind === 'cloud' && a.status === 'attention' && !asked.has(a.sid)) {
      items.push({
        id: 'needs:' + a.sid,
        source: 'cloud',
        session: a.sid,
        title: a.title,
        needs: a.needs || 'Waiting for your reply',
        asked: a.t,
      });
    }
  }
  for (const a of all) {
    if (a.kind !== 'cyrus' || !Array.isArray(a.tasks)) continue;
    for (const t of a.tasks) {
      if (!t || t.status !== 'awaitingInput') continue;
      const issue = t.issue || {};
      items.push({
        id: 'cyrus:' + t.id,
        source: 'cyrus',
        session: a.id,
        url: t.url,
        title: (issue.identifier || '') + ' ' + (issue.title || ''),
        needs: (t.latest && t.latest.text) || 'Waiting for your reply',
        asked: t.updated,
      });
    }
  }
  for (const s of INBOX.asks) {
    if (!s || !s.ask) continue;
    items.push({
      id: 'ask:' + s.ask.id,
      source: 'local',
      session: s.id,
      title: ibxLocalTitle(s.id, s.name),
      tool: 'AskUserQuestion',
      input: { questions: s.ask.questions },
      asked: s.updated,
    });
  }
  for (const p of INBOX.perms) {
    if (!p) continue;
    items.push({
      id: 'perm:' + p.id,
      source: 'local',
      session: p.session,
      title: ibxLocalTitle(p.session, p.name),
      tool: p.tool,
      input: p.input,
      asked: p.asked,
      perm: p,
    });
  }
  let fresh = -1;
  items.forEach((it, i) => {
    if (INBOX.seen.has(it.id)) return;
    INBOX.seen.add(it.id);
    if (!INBOX.built) return;
    alertUser('attention', 'Needs you: ' + (it.title || it.tool), inboxShape(it).question);
    fresh = i;
  });
  INBOX.built = true;
  INBOX.items = items;
  if (INBOX.idx >= items.length) INBOX.idx = 0;
  // Folded, the head shows one prompt: the one that just came.
  if (fresh >= 0 && INBOX.folded) INBOX.idx = fresh;
  drawInbox();
}

function renderInboxFromSnap() {
  buildInbox();
}

function inboxItems() {
  return INBOX.items;
}

function ibxOpenTab(agent) {
  openTab(agent);
}

function drawInbox() {
  renderInbox();
  renderQueue();
  ibxAges();
  renderRibbon();
}

// Unicode that hides or reorders text (controls, bidirectional overrides,
// zero-width marks) is shown as a visible code, so an input cannot look
// harmless while Allow approves something else.
function ibxVisible(s) {
  return s.replace(
    /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff]/g,
    (c) => '\\u{' + c.charCodeAt(0).toString(16).padStart(4, '0') + '}',
  );
}

// The whole tool input Allow would approve, every field in full.
function ibxInputHtml(input) {
  if (input == null) return raw('');
  const rows =
    input && typeof input === 'object' && !Array.isArray(input)
      ? Object.keys(input).map((k) => [k, input[k]])
      : [['input', input]];
  if (!rows.length) return raw('');
  return html`<div class="ibx-input" tabindex="0" aria-label="Full tool input">${rows.map(
    ([k, v]) =>
      html`<div class="ibx-field"><span class="ibx-key">${ibxVisible(k)}</span><pre>${ibxVisible(
        typeof v === 'string' ? v : JSON.stringify(v, null, 2),
      )}</pre></div>`,
  )}</div>`;
}

function ibxLinks(text) {
  return linkify(html`${text}`);
}

function inboxCard(it) {
  const sh = inboxShape(it);
  const busy = INBOX.busy.has(it.id) ? ' disabled' : '';
  const id = it.id;
  const when = ibxMs(it.asked);
  return html`<div class="ibx-card" data-id="${id}"><div class="ibx-head"><span class="ibx-chip">${it.source}</span><a href="#" class="ibx-title" dir="auto" data-ibx="open" data-id="${
    id
  }">${it.title || 'session'}</a>${when ? html`<span class="ibx-ago" data-t="${when}"></span>` : ''}</div><div class="ibx-q" dir="auto">${ibxLinks(sh.question)}</div>${
    sh.preview ? html`<div class="ibx-preview">${ibxLinks(ibxVisible(sh.preview))}</div>` : ''
  }${sh.choices.length && !sh.choices[0].answer ? ibxInputHtml(it.input) : ''}<div class="ibx-btns">${sh.choices.map(
    (c, i) =>
      html`<button type="button" class="btn ${c.cls}" data-ibx="choice" data-id="${id}" data-i="${i}"${busy}>${c.label}</button>`,
  )}<button type="button" class="btn" data-ibx="open" data-id="${id}">Open</button></div></div>`;
}

// What a card is drawn from. Its age is not part of it: ages are updated
// in place, so a card the operator is reading (or scrolling) is not drawn
// anew on every poll.
function ibxKey(it) {
  return [it, INBOX.busy.has(it.id)];
}

function ibxAges() {
  for (const el of document.querySelectorAll('.ibx-ago[data-t]')) {
    const text = ' · ' + ago(Number(el.dataset.t)) + ' ago';
    if (el.textContent !== text) el.textContent = text;
  }
}

function renderInbox() {
  const panel = $('inbox');
  if (!panel) return;
  if (!$('inboxBody')) {
    panel.replaceChildren(
      h(
        '<div class="ibx-bar" data-ibx="unfold"><span class="ibx-label">NEEDS YOU</span>' +
          '<span id="inboxCount" class="ibx-count"></span><span id="inboxPeek" class="ibx-peek" dir="auto"></span>' +
          '<span id="inboxDots" class="ibx-dots"></span>' +
          '<button type="button" id="inboxFold" class="ibx-fold" data-ibx="fold" aria-controls="inboxBody" hidden></button></div>' +
          '<div id="inboxBody"></div>',
      ),
    );
  }
  const items = INBOX.items;
  const shown = items[INBOX.idx];
  if (same('inbox.panel', [items.length, INBOX.idx, shown ? ibxKey(shown) : null])) return;
  const wasHidden = panel.hidden;
  panel.hidden = items.length === 0;
  if (wasHidden !== panel.hidden) resizeRadar();
  const count = $('inboxCount');
  if (count) count.textContent = items.length >= 2 ? INBOX.idx + 1 + ' of ' + items.length : '';
  // What the folded head says: how many wait, and the prompt it would open on.
  const peek = $('inboxPeek');
  if (peek) {
    peek.replaceChildren(
      h(
        shown
          ? html`<span class="ibx-waiting">${items.length} waiting</span><b>${inboxShape(shown).question}</b> <span class="ibx-from">${
              shown.title || 'session'
            }</span>`
          : '',
      ),
    );
  }
  const dots = $('inboxDots');
  if (dots) {
    dots.replaceChildren(
      h(
        html`${
          items.length >= 2
            ? items.map(
                (it, i) =>
                  html`<button type="button" class="ibx-dot${i === INBOX.idx ? ' on' : ''}" data-ibx="dot" data-i="${i}" aria-label="Show item ${i + 1}"></button>`,
              )
            : ''
        }`,
      ),
    );
  }
  const body = $('inboxBody');
  if (body) body.replaceChildren(h(shown ? inboxCard(shown) : ''));
  foldInbox();
}

// While a session is shown in a window that bounds its log, and the NEEDS YOU
// panel would leave the log less than INBOX_LOG_MIN px, the panel folds to its
// head, one line; a click on it opens the panel for as long as that tab stays
// selected. On a phone or in portrait the page scrolls, and the panel takes
// nothing from the log.
const INBOX_LOG_MIN = 320;
const SESS_BOUNDED =
  typeof matchMedia === 'function' ? matchMedia('(min-width: 701px) and (orientation: landscape)') : null;

function foldInbox() {
  const panel = $('inbox');
  const btn = $('inboxFold');
  if (!panel || !btn) return;
  const view = $('view-session');
  const log = $('sessLog');
  const shown = !!(view && !view.hidden && log && log.offsetHeight && !panel.hidden);
  if (!shown && panel.offsetParent === null && !panel.hidden) return; // another app is shown: nothing to measure
  if (!shown || INBOX.opened !== ACTIVE) INBOX.opened = null;
  let tight = false;
  if (shown && SESS_BOUNDED && SESS_BOUNDED.matches) {
    // The log's room with the panel open, measured with it open for a moment.
    const was = panel.classList.contains('folded');
    if (was) panel.classList.remove('folded');
    tight = sessLogRoom(log) < INBOX_LOG_MIN;
    if (was) panel.classList.add('folded');
  }
  const fold = tight && INBOX.opened === null;
  if (fold !== INBOX.folded) {
    INBOX.folded = fold;
    panel.classList.toggle('folded', fold);
  }
  if (btn.hidden !== !tight) btn.hidden = !tight;
  setText(btn, fold ? 'Open' : 'Fold');
  setAttr(btn, 'aria-expanded', String(!fold));
  setAttr(btn, 'title', fold ? 'Show the waiting prompt' : 'Fold to one line, leaving the log its room');
}

// The folded head's click, or its button, opens the panel for this tab; the button folds it again.
function toggleInboxFold(open) {
  INBOX.opened = open ? ACTIVE : null;
  foldInbox();
}

function renderQueue() {
  const items = INBOX.items;
  const count = $('drawerCount');
  if (count) setText(count, items.length ? items.length + ' waiting' : '');
  drawBell(items.length);
  const list = $('drawerList');
  if (!list || same('inbox.queue', items.map(ibxKey))) return;
  list.replaceChildren(
    h(
      items.length
        ? html`${items.map(inboxCard)}`
        : '<div class="ibx-empty">Nothing needs you. Agents are on their own.</div>',
    ),
  );
}

function renderDrawer() {
  renderQueue();
  ibxAges();
}

function rotateInbox() {
  // Folded, the head keeps the prompt that came last.
  if (INBOX.items.length < 2 || INBOX.folded || document.querySelector('#inbox:hover')) return;
  INBOX.idx = (INBOX.idx + 1) % INBOX.items.length;
  renderInbox();
  ibxAges();
}

async function refreshInbox() {
  try {
    const list = await api('GET', '/api/inbox');
    if (Array.isArray(list)) INBOX.server = list;
  } catch (e) {
    console.warn('inbox: ' + e.message);
  }
  buildInbox();
}

function pollInbox() {
  return refreshInbox();
}

// One poll of a list: the reply text is compared before it is parsed, so an
// unchanged poll costs one string comparison. Failures keep the last list.
async function ibxPoll(url, textKey, listKey) {
  let text;
  try {
    const r = await fetch(url);
    if (!r.ok) return;
    text = await r.text();
  } catch (e) {
    return;
  }
  if (text === INBOX[textKey]) return;
  let list;
  try {
    list = JSON.parse(text);
  } catch (e) {
    return;
  }
  if (!Array.isArray(list)) return;
  INBOX[textKey] = text;
  INBOX[listKey] = list;
  buildInbox();
}

function pollApprovals() {
  return ibxPoll('/api/local/approvals', 'permsText', 'perms');
}

function pollAsks() {
  if (document.hidden) return Promise.resolve();
  return ibxPoll('/api/local/asks', 'asksText', 'asks');
}

function ibxOpen(it) {
  if (it.source === 'cyrus' && safeUrl(it.url)) {
    window.open(safeUrl(it.url), '_blank', 'noopener');
    return;
  }
  showApp('claude');
  const live = liveAgent(it.source === 'local' ? 'l' + it.session : it.session);
  ibxOpenTab(live || { id: it.session, kind: 'cloud', sid: it.session, title: it.title });
}

async function ibxChoose(it, i) {
  const sh = inboxShape(it);
  const ch = sh.choices[i];
  if (!ch || INBOX.busy.has(it.id)) return;
  INBOX.busy.add(it.id);
  drawInbox();
  let after = null;
  try {
    if (it.perm) {
      const body = { allow: ch.allow };
      if (ch.allow) body.assertion = await passkeyAssert(it.perm.challenge);
      await api('POST', '/api/local/approvals/' + encodeURIComponent(it.perm.id), body);
      INBOX.perms = INBOX.perms.filter((p) => p.id !== it.perm.id);
      INBOX.permsText = null;
    } else {
      const body =
        ch.answer != null
          ? { request_id: it.id, allow: true, answers: { [sh.question]: ch.answer } }
          : { request_id: it.id, allow: ch.allow };
      await api('POST', '/api/cloud/' + encodeURIComponent(it.session) + '/permission', body);
      INBOX.server = INBOX.server.filter((s) => s.id !== it.id);
      INBOX.idx = 0;
      after = () =>
        setTimeout(async () => {
          await refreshInbox();
          refreshSnapshot();
        }, 1500);
    }
    toast(ch.label + ' sent');
  } catch (e) {
    toast("Couldn't answer: " + e.message, true);
  } finally {
    INBOX.busy.delete(it.id);
    buildInbox();
  }
  if (after) after();
}

function ibxClick(ev) {
  const el = ev.target.closest('[data-ibx]');
  if (!el) return;
  const act = el.dataset.ibx;
  if (act === 'dot') {
    INBOX.idx = Number(el.dataset.i) || 0;
    renderInbox();
    ibxAges();
    return;
  }
  if (act === 'unfold' || act === 'fold') {
    if (act === 'fold' || INBOX.folded) toggleInboxFold(INBOX.folded);
    return;
  }
  ev.preventDefault();
  const it = INBOX.items.find((x) => x.id === el.dataset.id);
  if (!it) return;
  if (act === 'open') ibxOpen(it);
  else if (act === 'choice') ibxChoose(it, Number(el.dataset.i));
}

// RFC 4648 base64url without padding.
function b64u(buf) {
  const bytes = new Uint8Array(buf);
  let s = '';
  for (let i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function b64uBytes(text) {
  const b = atob(String(text).replace(/-/g, '+').replace(/_/g, '/'));
  const out = new Uint8Array(b.length);
  for (let i = 0; i < b.length; i++) out[i] = b.charCodeAt(i);
  return out;
}

// WebAuthn refuses an IP address as the relying party.
function needLocalhost() {
  if (location.hostname !== 'localhost') {
    throw new Error('open Corvantis at http://localhost:' + (location.port || '80') + ' to use your passkey');
  }
}

async function passkeyAssert(challenge) {
  needLocalhost();
  const st = await api('GET', '/api/passkey');
  const keys = st && Array.isArray(st.keys) ? st.keys : [];
  if (!keys.length) throw new Error('register a passkey first (⚙ Settings → Approvals)');
  const cred = await navigator.credentials.get({
    publicKey: {
      challenge: b64uBytes(challenge),
      rpId: 'localhost',
      userVerification: 'required',
      timeout: 60000,
      allowCredentials: keys.map((k) => ({ type: 'public-key', id: b64uBytes(k.id) })),
    },
  });
  if (!cred) throw new Error('no passkey was chosen');
  const r = cred.response;
  return {
    id: cred.id,
    client_data: b64u(r.clientDataJSON),
    auth_data: b64u(r.authenticatorData),
    signature: b64u(r.signature),
  };
}

function ibxSettingsError(text) {
  const line = $('settingsErr');
  if (line) line.textContent = text;
  else toast(text, true);
}

async function registerPasskey() {
  try {
    needLocalhost();
    const c = await api('POST', '/api/passkey/challenge', {});
    const cred = await navigator.credentials.create({
      publicKey: {
        rp: { id: 'localhost', name: 'Corvantis' },
        challenge: b64uBytes(c.challenge),
        user: { id: b64uBytes(c.user), name: 'corvantis-approvals', displayName: 'Corvantis approvals' },
        pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
        authenticatorSelection: { userVerification: 'required', residentKey: 'preferred' },
        attestation: 'none',
        timeout: 60000,
      },
    });
    if (!cred) throw new Error('no passkey was made');
    const r = cred.response;
    await api('POST', '/api/passkey', {
      id: cred.id,
      client_data: b64u(r.clientDataJSON),
      spki: b64u(r.getPublicKey()),
      alg: r.getPublicKeyAlgorithm(),
    });
    toast('Passkey registered');
    await renderPasskey();
  } catch (e) {
    ibxSettingsError('Passkey: ' + e.message);
  }
}

async function renderPasskey() {
  const line = $('pkStatus');
  const btn = $('pkRegister');
  if (!line) return;
  try {
    const st = await api('GET', '/api/passkey');
    const key = st && Array.isArray(st.keys) ? st.keys[0] : null;
    line.textContent = key
      ? 'Passkey registered ' + new Date(key.created).toLocaleString() + '. Allow asks for it every time.'
      : 'No passkey yet: Allow is disabled until you register one.';
    if (btn) btn.hidden = !!key;
  } catch (e) {
    line.textContent = "Couldn't read passkey status.";
  }
}

function renderApprovalsBlock(el) {
  el.replaceChildren(
    h(
      '<p id="pkStatus" class="ibx-pk"></p>' +
        '<button type="button" id="pkRegister" class="btn primary" hidden>Register passkey</button>',
    ),
  );
  $('pkRegister').addEventListener('click', registerPasskey);
  return renderPasskey();
}

function notifyGranted() {
  return 'Notification' in window && Notification.permission === 'granted';
}

function syncAlertBoxes() {
  const snd = $('sndChk');
  if (snd) snd.checked = !!store.get('corv.sound', true);
  const nt = $('notifyChk');
  if (nt) nt.checked = !!store.get('corv.notify', false) && notifyGranted();
}

function renderAlertsBlock(el) {
  el.replaceChildren(
    h(
      '<label class="ibx-check"><input type="checkbox" id="sndChk"> Sounds (each skin has its own)</label> ' +
        '<button type="button" id="sndTest" class="btn">Test</button>' +
        '<label class="ibx-check"><input type="checkbox" id="notifyChk"> Desktop notifications</label>',
    ),
  );
  syncAlertBoxes();
  $('sndChk').addEventListener('change', (e) => store.set('corv.sound', e.target.checked));
  $('sndTest').addEventListener('click', () => {
    unlockAudio();
    earcon('attention');
    setTimeout(() => earcon('done'), 900);
  });
  $('notifyChk').addEventListener('change', async (e) => {
    const box = e.target;
    if (!box.checked) {
      store.set('corv.notify', false);
      return;
    }
    let granted = false;
    try {
      granted = 'Notification' in window && (await Notification.requestPermission()) === 'granted';
    } catch (err) {
      /* refused */
    }
    store.set('corv.notify', granted);
    if (!granted) {
      box.checked = false;
      toast('Notifications are blocked for this page in the browser', true);
    }
  });
}

// Browsers allow sound only after a gesture: the context is made on the
// first pointer or key press.
function unlockAudio() {
  try {
    if (!AUDIO.ctx) {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      if (Ctx) AUDIO.ctx = new Ctx();
    }
    if (AUDIO.ctx && AUDIO.ctx.state === 'suspended') AUDIO.ctx.resume();
  } catch (e) {
    /* no sound */
  }
}

function initAlerts() {
  syncAlertBoxes();
}

function earcon(kind, level = 1) {
  const ctx = AUDIO.ctx;
  if (!ctx) return;
  const skin = document.documentElement.dataset.skin;
  const set = EARCONS[skin] || EARCONS.synthwave;
  const notes = set[kind];
  if (!notes) return;
  const t0 = ctx.currentTime + 0.02;
  const out = ctx.createGain();
  out.gain.value = set.volume * level;
  out.connect(ctx.destination);
  if (set.echo) {
    const delay = ctx.createDelay(1);
    delay.delayTime.value = set.echo;
    const feedback = ctx.createGain();
    feedback.gain.value = 0.32;
    out.connect(delay);
    delay.connect(feedback);
    feedback.connect(delay);
    delay.connect(ctx.destination);
  }
  notes.forEach((freq, i) => {
    const start = t0 + i * set.gap;
    const env = ctx.createGain();
    env.gain.setValueAtTime(0, start);
    env.gain.linearRampToValueAtTime(1, start + 0.012);
    env.gain.exponentialRampToValueAtTime(0.001, start + set.decay);
    if (set.filter) {
      const lp = ctx.createBiquadFilter();
      lp.type = 'lowpass';
      lp.frequency.value = set.filter;
      env.connect(lp);
      lp.connect(out);
    } else {
      env.connect(out);
    }
    for (const cents of set.detune ? [-set.detune, set.detune] : [0]) {
      const osc = ctx.createOscillator();
      osc.type = set.wave;
      osc.frequency.value = freq;
      osc.detune.value = cents;
      osc.connect(env);
      osc.start(start);
      osc.stop(start + set.decay + 0.05);
    }
  });
}

function alertUser(kind, title, body) {
  if (store.get('corv.sound', true)) earcon(kind);
  if (kind === 'launch' || !store.get('corv.notify', false) || !notifyGranted()) return;
  if (!document.hidden && document.hasFocus()) return;
  try {
    const n = new Notification(title, { body: String(body == null ? '' : body).slice(0, 160), tag: title });
    n.onclick = () => {
      window.focus();
      n.close();
    };
  } catch (e) {
    /* the browser refused */
  }
}

function detectTransitions(list) {
  const now = new Map();
  for (const a of list) now.set(a.id, a.status);
  if (PREV_STATUS) {
    for (const a of list) {
      const before = PREV_STATUS.get(a.id);
      if (before === undefined) {
        if (a.kind !== 'cyrus') alertUser('launch', 'New session: ' + a.title, a.sub);
      } else if (before === 'active' && a.status === 'idle') {
        alertUser('done', 'Finished: ' + a.title, a.sub);
      }
    }
  }
  PREV_STATUS = now;
}

// Header search over past sessions.
const SEARCH = { timer: 0, closer: 0, seq: 0, hits: [], sel: -1, q: '' };

function ibxHome(p) {
  return String(p || '').replace(/^\/home\/[^/]+/, '~');
}

// The raw text is split around the first match, each part escaped, then
// the match marked: nothing of the text itself can become markup.
function markFirst(text, q) {
  const s = String(text == null ? '' : text);
  if (!q) return html`${s}`;
  const m = new RegExp(q.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), 'i').exec(s);
  if (!m) return html`${s}`;
  return html`${s.slice(0, m.index)}<mark>${m[0]}</mark>${s.slice(m.index + m[0].length)}`;
}

function searchLive(hit) {
  return liveAgent('l' + hit.session_id);
}

function renderSearch() {
  const box = $('sresults');
  if (!box) return;
  const q = SEARCH.q;
  const hits = SEARCH.hits.map((hit, i) => {
    const when = ibxMs(hit.last_ts) || ibxMs(hit.modified_ms);
    return html`<div class="sr-hit${i === SEARCH.sel ? ' sel' : ''}" data-i="${i}"><b dir="auto">${hit.title || '(untitled)'}</b><div class="sr-meta">${ibxHome(
      hit.cwd,
    )} · ${when ? ago(when) : ''} ago${searchLive(hit) ? ' · running' : ''}</div><div class="sr-snip" dir="auto">${markFirst(hit.snippet, q)}</div></div>`;
  });
  box.replaceChildren(
    h(
      html`${q ? '' : raw('<div class="sr-head">Recent sessions</div>')}${
        SEARCH.hits.length ? '' : raw('<div class="sr-none">No matches</div>')
      }${hits}`,
    ),
  );
  box.hidden = false;
}

async function runSearch() {
  const box = $('search');
  if (!box) return;
  const q = box.value.trim();
  const seq = ++SEARCH.seq;
  let hits = [];
  try {
    const r = await api('GET', '/api/search?q=' + encodeURIComponent(q));
    if (Array.isArray(r)) hits = r;
  } catch (e) {
    /* no hits */
  }
  if (seq !== SEARCH.seq || document.activeElement !== box) return;
  SEARCH.q = q;
  SEARCH.hits = hits;
  SEARCH.sel = -1;
  renderSearch();
}

function closeSearch() {
  clearTimeout(SEARCH.timer);
  SEARCH.seq++;
  const box = $('sresults');
  if (box) box.hidden = true;
}

async function openHit(hit) {
  closeSearch();
  const live = searchLive(hit);
  if (live) {
    showApp('claude');
    ibxOpenTab(live);
    return;
  }
  try {
    await api('POST', '/api/local/' + encodeURIComponent(hit.session_id) + '/resume');
    toast('Resumed in a new terminal tab');
  } catch (e) {
    toast("Couldn't resume: " + e.message, true);
  }
}

function searchKey(ev) {
  const n = SEARCH.hits.length;
  if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
    ev.preventDefault();
    if (!n) return;
    SEARCH.sel = ev.key === 'ArrowDown' ? Math.min(n - 1, SEARCH.sel + 1) : Math.max(0, SEARCH.sel - 1);
    renderSearch();
  } else if (ev.key === 'Enter') {
    ev.preventDefault();
    if (n) openHit(SEARCH.hits[SEARCH.sel >= 0 ? SEARCH.sel : 0]);
  } else if (ev.key === 'Escape') {
    ev.preventDefault();
    closeSearch();
    ev.target.blur();
  }
}

// Global shortcuts.
function ibxTyping() {
  const a = document.activeElement;
  return !!a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA');
}

function jumpToAgent() {
  const list = ibxAgents().filter((a) => a.kind !== 'cyrus');
  const newest = (xs) => xs.reduce((b, a) => (!b || (ibxMs(a.t) || 0) > (ibxMs(b.t) || 0) ? a : b), null);
  const pick =
    newest(list.filter((a) => a.status === 'active')) ||
    newest(list.filter((a) => a.status === 'attention')) ||
    newest(list);
  if (!pick) {
    toast('No agents to jump to');
    return;
  }
  showApp('claude');
  ibxOpenTab(pick);
}

function ibxShortcut(ev) {
  if (document.querySelector('dialog[open]')) return;
  const mod = ev.ctrlKey || ev.metaKey;
  const typing = ibxTyping();
  if ((mod && (ev.key === 'k' || ev.key === 'K')) || (ev.key === '/' && !typing && !mod && !ev.altKey)) {
    const box = $('search');
    if (!box) return;
    ev.preventDefault();
    box.focus();
    box.select();
  } else if (
    ((mod || ev.altKey) && ev.code === 'KeyN') ||
    (ev.key === 'n' && !typing && !mod && !ev.altKey && !ev.shiftKey)
  ) {
    const btn = $('newBtn');
    if (!btn) return;
    ev.preventDefault();
    btn.click();
  } else if (mod && (ev.code === 'Space' || ev.key === ' ')) {
    ev.preventDefault();
    jumpToAgent();
  }
}

document.addEventListener('click', ibxClick);
document.addEventListener('keydown', ibxShortcut);
document.addEventListener('pointerdown', unlockAudio, true);
document.addEventListener('keydown', unlockAudio, true);
document.addEventListener('input', (ev) => {
  if (ev.target.id !== 'search') return;
  clearTimeout(SEARCH.timer);
  SEARCH.timer = setTimeout(runSearch, 250);
});
document.addEventListener('focusin', (ev) => {
  if (ev.target.id !== 'search') return;
  clearTimeout(SEARCH.closer);
  runSearch();
});
document.addEventListener('focusout', (ev) => {
  if (ev.target.id !== 'search') return;
  SEARCH.closer = setTimeout(closeSearch, 150);
});
document.addEventListener('keydown', (ev) => {
  if (ev.target.id === 'search') searchKey(ev);
});
document.addEventListener('mousedown', (ev) => {
  const el = ev.target.closest('#sresults .sr-hit');
  if (!el) return;
  ev.preventDefault();
  const hit = SEARCH.hits[Number(el.dataset.i)];
  if (hit) openHit(hit);
});
