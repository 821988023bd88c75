// Questions panel: the operator's own questions in the open session, their answers, dismissing and restoring them,
// and "↳" to the message in the log; calls GET|POST /api/questions, POST /api/questions/dismiss.

let QP = { sid: null, open: new Set(), all: false, records: [], segs: [], sentSig: '', sentAt: 0 };

function userText(ev) {
  const c = ev && ev.message ? ev.message.content : null;
  if (typeof c === 'string') {
    if (/^\s*</.test(c)) return '';
    if (ev.origin && ev.origin.kind === 'peer') return relayedText(c).trim();
    return c.trim();
  }
  if (Array.isArray(c)) {
    if (c.some((b) => b && b.type === 'tool_result')) return '';
    return textOf(c).trim();
  }
  return '';
}

function assistantText(ev) {
  const c = ev && ev.message ? ev.message.content : null;
  if (typeof c === 'string') return c.trim();
  return Array.isArray(c) ? textOf(c.filter((b) => b && b.type === 'text')).trim() : '';
}

// Splits the transcript into question segments, each with the assistant replies that followed it.
function questionSegments(events) {
  const segs = [];
  let cur = null;
  for (const ev of events || []) {
    if (!ev) continue;
    if (ev.type === 'user') {
      const text = userText(ev);
      const id = ev.uuid || ev.id;
      if (!text || !id) continue;
      cur = null;
      if (/\?\s*$/.test(text)) {
        cur = { uuid: id, text, replies: [], closed: false, at: ev.timestamp };
        segs.push(cur);
      }
    } else if (ev.type === 'assistant' && cur) {
      const t = assistantText(ev);
      if (t) cur.replies.push(t);
    }
  }
  for (const s of segs) s.closed = s.replies.length > 0;
  return segs;
}

function questionItems(segs, sid) {
  return segs.map((s) => ({
    uuid: s.uuid,
    sid,
    at: s.at,
    text: s.text,
    n: s.replies.length,
    closed: s.closed,
    replies: s.replies.length <= 4 ? s.replies : [...s.replies.slice(0, 2), ...s.replies.slice(-2)],
  }));
}

function renderQuestions(events, sid) {
  if (QP.sid !== sid) QP = { sid, open: new Set(), all: false, records: [], segs: [], sentSig: '', sentAt: 0 };
  QP.segs = questionSegments(events).slice(-30);
  const sig = JSON.stringify(QP.segs.map((s) => [s.uuid, s.replies.length, s.closed]));
  drawQuestions();
  if (sig === QP.sentSig && Date.now() - QP.sentAt < 4000) return;
  QP.sentSig = sig;
  QP.sentAt = Date.now();
  const req = QP.segs.length
    ? api('POST', '/api/questions', questionItems(QP.segs, sid))
    : api('GET', '/api/questions?sid=' + encodeURIComponent(sid));
  req.then(
    (list) => {
      if (QP.sid !== sid || !Array.isArray(list)) return;
      QP.records = list;
      drawQuestions();
    },
    () => {},
  );
}

function drawQuestions() {
  const panel = $('qPanel');
  const btn = $('qBtn');
  const recs = QP.records.slice().sort((a, b) => String(b.at || '').localeCompare(String(a.at || '')));
  if (btn) {
    if (btn.hidden !== !recs.length) btn.hidden = !recs.length;
    if (btn.textContent !== '? ' + recs.length) btn.textContent = '? ' + recs.length;
  }
  if (!panel) return;
  const shown = (QP.all ? recs : recs.filter((r) => !r.dismissed)).slice(0, 60);
  const active = recs.filter((r) => !r.dismissed).length;
  if (same('q.panel', [QP.sid, shown, QP.all, [...QP.open], QP.segs.map((s) => [s.uuid, s.replies.length])])) return;
  panel.hidden = !shown.length;
  if (!shown.length) {
    panel.replaceChildren();
    return;
  }
  const inView = new Map(QP.segs.map((s) => [s.uuid, s]));
  const cards = [
    html`<div class="q-head"><b>${QP.all ? 'All your questions' : 'Your questions'}</b> <span class="muted">${shown.length}</span>${
      active ? html`<button type="button" class="q-clear">Clear all</button>` : ''
    }</div>`,
  ];
  for (const r of shown) {
    const seg = inView.get(r.uuid);
    const q = String(r.text || '');
    const answer = r.a
      ? md(String(r.a))
      : r.done && (!seg || (+r.n || 0) >= seg.replies.length)
        ? html`<span class="muted">No direct answer yet</span>`
        : html`<span class="muted">Waiting for an answer…</span>`;
    cards.push(
      html`<div class="q-card${QP.open.has(r.uuid) ? ' open' : ''}${r.dismissed ? ' dismissed' : ''}" data-q="${r.uuid}"><div class="q-text" dir="auto">${
        q.length > 220 ? q.slice(0, 220) + '…' : q
      }</div><div class="q-ans">${answer}</div><div class="q-foot"><span class="muted">${ago(r.at)} ago</span>${
        seg ? html`<button type="button" class="q-jump" data-jump="${r.uuid}" title="Show in chat">↳</button>` : ''
      }${
        r.dismissed
          ? html`<button type="button" data-dismiss="${r.uuid}" data-v="0">↺</button>`
          : html`<button type="button" data-dismiss="${r.uuid}" data-v="1">✕</button>`
      }</div></div>`,
    );
  }
  panel.replaceChildren(h(html`${cards}`));
  if (!panel.dataset.wired) {
    panel.dataset.wired = '1';
    panel.addEventListener('click', (e) => {
      const d = e.target.closest('[data-dismiss]');
      const j = e.target.closest('[data-jump]');
      if (d) {
        dismissQuestions([d.dataset.dismiss], d.dataset.v === '1');
        return;
      }
      if (e.target.closest('.q-clear')) {
        dismissQuestions(
          QP.records.filter((r) => !r.dismissed).map((r) => r.uuid),
          true,
        );
        return;
      }
      if (j) {
        jumpTo(j.dataset.jump);
        return;
      }
      if (e.target.closest('a')) return;
      const card = e.target.closest('[data-q]');
      if (!card) return;
      const id = card.dataset.q;
      if (QP.open.has(id)) QP.open.delete(id);
      else QP.open.add(id);
      drawQuestions();
    });
  }
}

function toggleAllQuestions() {
  QP.all = !QP.all;
  drawQuestions();
}

function dismissQuestions(ids, dismissed) {
  const sid = QP.sid;
  for (const uuid of ids) {
    const r = QP.records.find((x) => x.uuid === uuid);
    if (!r) continue;
    const before = !!r.dismissed;
    r.dismissed = dismissed;
    api('POST', '/api/questions/dismiss', { uuid, dismissed }).catch((err) => {
      if (QP.sid === sid) {
        r.dismissed = before;
        drawQuestions();
      }
      toast("Couldn't update the question: " + err.message, true);
    });
  }
  drawQuestions();
}

function jumpTo(uuid) {
  const log = $('sessLog');
  const el = log.querySelector(`[data-uuid="${CSS.escape(uuid)}"]`);
  if (!el) return;
  // The window too, for a log that is partly out of it (on a phone the cards are under the log); then the log keeps
  // the message in view while the rows around it take their real heights.
  el.scrollIntoView({ block: 'center' });
  holdMessage(log, el);
  el.classList.add('flash');
  setTimeout(() => el.classList.remove('flash'), 1600);
}
