// Session viewer (header, transcript, held cloud approvals, reply box, Cyrus tasks), markdown with live links and their hover card, the messages timeline; calls GET /api/local/{id}/events, /api/cloud/{id}/events, POST /api/local/{id}/send|focus|resume|vscode, /api/cloud/{id}/send|permission, GET /api/bus, /api/wa, /api/links, /api/preview/{kind}/{id}, /api/cyrus/{id}/activities, /api/code/pr, images from /api/image.

const MSG_CH = [
  ['all', 'All'],
  ['bus', 'Agents'],
  ['wa', 'WhatsApp'],
];
const SENT_KEEP_MS = 15 * 60 * 1000;
let LINKERS = [];
let session = null;
let PR_CACHE = new Map();
const CYRUS_ACTS = new Map();
const PREVIEWS = new Map();
const APPROVING = new Set();
const RESULTS = new Map();
const OPEN_RESULTS = new Set();
let MSGS_SIG = '';

// Text of the entities `esc` writes, back to the raw characters.
function unesc(s) {
  return s.replace(/&(amp|lt|gt|quot|#39);/g, (_, e) => ({ amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'" })[e]);
}

function loadLinks() {
  return api('GET', '/api/links').then(
    (r) => {
      const list = [];
      for (const l of r && Array.isArray(r.linkers) ? r.linkers : []) {
        if (!l || typeof l.pattern !== 'string' || typeof l.url !== 'string') continue;
        try {
          list.push({ kind: String(l.kind || ''), re: new RegExp(l.pattern, 'g'), url: l.url });
        } catch (err) {
          console.warn('link pattern ' + l.pattern + ': ' + err.message);
        }
      }
      for (const e of r && Array.isArray(r.errors) ? r.errors : []) console.warn('links: ' + e);
      LINKERS = list;
      if (session && LINKERS.length) {
        session.sig = '';
        pollSession();
      }
    },
    () => {
      LINKERS = [];
    },
  );
}

// One pattern over one run of escaped text: the match is found in the raw
// text, every piece escaped again, the id encoded into the address.
function linkText(escaped, l) {
  const plain = unesc(escaped);
  l.re.lastIndex = 0;
  let out = '';
  let at = 0;
  let m;
  while ((m = l.re.exec(plain)) !== null) {
    if (!m[0]) {
      l.re.lastIndex++;
      continue;
    }
    const href = safeUrl(l.url.split('{id}').join(encodeURIComponent(m[0])));
    if (!href) continue;
    out += html`${plain.slice(at, m.index)}<a class="xlink" href="${href}" target="_blank" rel="noopener" data-kind="${l.kind}" data-id="${m[0]}">${m[0]}</a>`;
    at = m.index + m[0].length;
  }
  return at === 0 ? escaped : out + esc(plain.slice(at));
}

// Takes markup (a Safe) and gives markup: only the text runs between tags
// are searched, and every piece is escaped again by linkText.
function linkify(markup) {
  let out = String(markup);
  if (!LINKERS.length || !out) return raw(out);
  for (const l of LINKERS) {
    const parts = out.split(/(<[^>]*>)/);
    let inLink = 0;
    for (let i = 0; i < parts.length; i++) {
      const p = parts[i];
      if (i % 2) {
        if (/^<a[\s>]/i.test(p)) inLink++;
        else if (/^<\/a>/i.test(p)) inLink = Math.max(0, inLink - 1);
      } else if (p && !inLink) {
        parts[i] = linkText(p, l);
      }
    }
    out = parts.join('');
  }
  return raw(out);
}

// Inline markdown over escaped text; code spans are set aside first so
// nothing inside them is read as markup. The renderer works on text it has
// escaped itself (esc, then patterns over the escaped text), so its result is
// markup by construction.
function mdPlain(text) {
  const kept = [];
  const keep = (markup) => '\u0000' + (kept.push(markup) - 1) + '\u0000';
  let s = esc(String(text == null ? '' : text).replace(/\u0000/g, ''));
  // c is a piece of the text escaped above.
  s = s.replace(/```[\w+-]*\n?([\s\S]*?)```/g, (_, c) => keep(html`<pre class="code"><code>${raw(c)}</code></pre>`));
  s = s.replace(/`([^`\n]+)`/g, (_, c) => keep(html`<code>${raw(c)}</code>`));
  s = s.replace(/\[([^\]\n]+)\]\((https?:\/\/[^\s)]+)\)/g, (all, label, url) => {
    const href = safeUrl(unesc(url));
    return href ? keep(html`<a href="${href}" target="_blank" rel="noopener">${raw(label)}</a>`) : all;
  });
  s = s.replace(/\*\*(?=\S)([^\n]*?\S)\*\*/g, '<b>$1</b>');
  s = s.replace(/~~(?=\S)([^\n]*?\S)~~/g, '<s>$1</s>');
  s = s.replace(/(^|[^\w*])\*(?=[^\s*])([^\n*]*?[^\s*])\*(?![\w*])/g, '$1<i>$2</i>');
  s = s.replace(/(^|[^\w])_(?=[^\s_])([^\n_]*?[^\s_])_(?!\w)/g, '$1<i>$2</i>');
  return raw(s.replace(/\u0000(\d+)\u0000/g, (_, n) => kept[+n]));
}

function mdBlocks(text) {
  const src = String(text == null ? '' : text);
  const out = [];
  const fence = /```([\w+-]*)[^\n]*\n?([\s\S]*?)```/g;
  let at = 0;
  let m;
  while ((m = fence.exec(src)) !== null) {
    out.push(mdLines(src.slice(at, m.index)));
    out.push(html`<pre class="code"><code>${m[2]}</code></pre>`);
    at = m.index + m[0].length;
  }
  out.push(mdLines(src.slice(at)));
  return html`${out}`;
}

function cells(line) {
  return line
    .trim()
    .replace(/^\|/, '')
    .replace(/\|$/, '')
    .split('|')
    .map((c) => mdPlain(c.trim()));
}

function mdLines(text) {
  const lines = text.split('\n');
  const out = [];
  let para = [];
  let list = null;
  const endPara = () => {
    if (para.length) out.push(html`<p>${para.map((p, i) => html`${i ? raw('<br>') : ''}${mdPlain(p)}`)}</p>`);
    para = [];
  };
  const endList = () => {
    if (list) out.push(html`</${list}>`);
    list = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    let m;
    if (!line.trim()) {
      endPara();
      continue;
    }
    if ((m = /^(#{1,4}) (.*)$/.exec(line))) {
      endPara();
      endList();
      const lv = [3, 4, 5, 5][m[1].length - 1];
      out.push(html`<h${lv}>${mdPlain(m[2])}</h${lv}>`);
    } else if (/^ *([-*_])( *\1){2,} *$/.test(line)) {
      endPara();
      endList();
      out.push(html`<hr>`);
    } else if ((m = /^\s*([-*+]|\d+\.) (.*)$/.exec(line))) {
      endPara();
      const kind = /\d/.test(m[1]) ? 'ol' : 'ul';
      if (list !== kind) {
        endList();
        list = kind;
        out.push(html`<${kind}>`);
      }
      out.push(html`<li>${mdPlain(m[2])}</li>`);
    } else if ((m = /^>\s?(.*)$/.exec(line))) {
      endPara();
      endList();
      out.push(html`<blockquote>${mdPlain(m[1])}</blockquote>`);
    } else if (
      /^\s*\|.*\|\s*$/.test(line) &&
      i + 1 < lines.length &&
      /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/.test(lines[i + 1]) &&
      lines[i + 1].includes('-')
    ) {
      endPara();
      endList();
      const rows = [];
      i += 2;
      while (i < lines.length && /^\s*\|.*\|\s*$/.test(lines[i])) {
        rows.push(html`<tr>${cells(lines[i]).map((c) => html`<td>${c}</td>`)}</tr>`);
        i++;
      }
      i--;
      out.push(
        html`<table><thead><tr>${cells(line).map((c) => html`<th>${c}</th>`)}</tr></thead><tbody>${rows}</tbody></table>`,
      );
    } else {
      endList();
      para.push(line);
    }
  }
  endPara();
  endList();
  return html`${out}`;
}

function md(text) {
  return linkify(mdBlocks(text));
}

function textOf(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content
    .map((b) => (!b ? '' : b.type === 'text' ? String(b.text || '') : b.type === 'image' ? '[image]' : ''))
    .join('\n');
}

// The inner text of a message relayed from another session.
function relayedText(text) {
  const s = String(text);
  const m = /sent a message:\r?\n([\s\S]*?)\n\s*\n(?=This came from another)/.exec(s);
  return m ? m[1] : s;
}

function toolSummary(name, input) {
  const inp = input && typeof input === 'object' ? input : {};
  if (/question/i.test(String(name || '')) && Array.isArray(inp.questions))
    return inp.questions
      .map(
        (q) =>
          String((q && q.question) || '') +
          ' [' +
          (Array.isArray(q && q.options) ? q.options : []).map((o) => String((o && o.label) || '')).join(' | ') +
          ']',
      )
      .join('  ·  ');
  for (const k of ['command', 'file_path', 'pattern', 'url', 'query', 'skill', 'description', 'prompt'])
    if (inp[k] != null && inp[k] !== '') return String(inp[k]);
  try {
    return JSON.stringify(input);
  } catch (_) {
    return '';
  }
}

const IMG_PATH = /(?:^|[\s`'"[(])(\/[^\s`'"()[\]]*?\.(?:png|jpe?g|webp|gif))(?=$|[\s'").,:;\]])/gi;

function imagePaths(text) {
  const found = [];
  IMG_PATH.lastIndex = 0;
  let m;
  while ((m = IMG_PATH.exec(String(text))) !== null && found.length < 6) if (!found.includes(m[1])) found.push(m[1]);
  return found;
}

function thumb(path) {
  const url = '/api/image?path=' + encodeURIComponent(path);
  return html`<a class="thumb" href="${url}" target="_blank" rel="noopener"><img loading="lazy" alt="" src="${url}"></a>`;
}

function bubble(role, bodyHtml, text, tag, uuid, pending) {
  const ps = imagePaths(text);
  return html`<div class="msg ${role === 'user' ? 'user' : 'assistant'}${pending ? ' pending' : ''}"${uuid ? html` data-uuid="${uuid}"` : ''}>${
    tag ? html`<div class="tag">${tag}</div>` : ''
  }<div class="md" dir="auto">${bodyHtml}</div>${ps.length ? html`<div class="thumbs">${ps.map(thumb)}</div>` : ''}</div>`;
}

// A message the page sent that the session has not taken yet.
function pendingBubble(text) {
  return bubble('user', md(text), text, 'queued · delivers when the session takes it', '', true);
}

const SYSTEM_LINE = /^\s*<(command-|local-command|system-reminder|task-notification)/;

function renderEvent(ev) {
  if (!ev || !ev.message) return raw('');
  const role = ev.type === 'user' ? 'user' : 'assistant';
  const uuid = role === 'user' ? ev.uuid || '' : '';
  const c = ev.message.content;
  if (typeof c === 'string') {
    if (ev.origin && ev.origin.kind === 'peer') {
      const inner = relayedText(c);
      return bubble('user', md(inner), inner, 'via Corvantis' + (ev.queued ? ' · sent while busy' : ''), uuid);
    }
    if (SYSTEM_LINE.test(c))
      return html`<div class="sysline">${c
        .replace(/<[^>]*>/g, ' ')
        .trim()
        .slice(0, 200)}</div>`;
    return bubble(role, md(c), c, ev.queued ? 'sent while busy' : '', uuid);
  }
  if (!Array.isArray(c)) return raw('');
  const out = [];
  for (const b of c) {
    if (!b) continue;
    if (b.type === 'text' && String(b.text || '').trim()) {
      out.push(bubble(role, md(b.text), b.text, '', uuid));
    } else if (b.type === 'tool_use') {
      const sum = toolSummary(b.name, b.input);
      out.push(
        html`<div class="toolline" title="${sum}"><b>${b.name}</b> ${linkify(html`${sum.slice(0, 200)}`)}</div>`,
      );
    } else if (b.type === 'tool_result') {
      const text = typeof b.content === 'string' ? b.content : textOf(b.content);
      const saved = /^Saved image to (\/\S.*)$/m.exec(text);
      if (saved) out.push(html`<div class="thumbs">${thumb(saved[1].trim())}</div>`);
      else if (text.trim()) {
        // The folded text is put in only when opened: long results cost nothing until read.
        const key = (ev.uuid || ev.id || '') + ':' + c.indexOf(b);
        RESULTS.set(key, text);
        const open = OPEN_RESULTS.has(key);
        out.push(
          html`<details class="result${b.is_error ? ' error' : ''}" data-r="${key}"${open ? ' open' : ''}><summary>${b.is_error ? '⚠ ERROR' : 'RESULT'} · ${
            text.split('\n').length
          } lines</summary>${open ? html`<pre>${text}</pre>` : ''}</details>`,
        );
      }
    }
  }
  return html`${out}`;
}

function normText(s) {
  return String(s || '')
    .replace(/\s+/g, ' ')
    .trim()
    .toLowerCase();
}

function sessPath(t, what) {
  return '/api/' + (t.kind === 'cloud' ? 'cloud' : 'local') + '/' + encodeURIComponent(t.sid) + '/' + what;
}

function replyDrafts() {
  const d = store.get('corv.replies', {});
  return d && typeof d === 'object' && !Array.isArray(d) ? d : {};
}
function setReplyDraft(tabId, text) {
  const d = Object.assign({}, replyDrafts());
  if (text) d[tabId] = text;
  else delete d[tabId];
  store.set('corv.replies', d);
}

// In a landscape window too narrow for the desktop layout the page scrolls, and the log's 62vh could leave its
// end and the reply box below the window: the log is held short enough that both show with the page at its top
// (not below 120 px). Wide, the stage holds them; on a phone the page is meant to be scrolled.
const SESS_FIT =
  typeof matchMedia === 'function'
    ? matchMedia('(min-width: 701px) and (max-width: 1100px) and (orientation: landscape)')
    : null;

let FOLD_LATER = 0;

// The height the window leaves the log: held to it on a landscape laptop, given by the stage's layout when wide.
function sessLogRoom(log) {
  if (!SESS_FIT || !SESS_FIT.matches) return log.getBoundingClientRect().height;
  const b = log.parentElement.getBoundingClientRect();
  const pad = log.getBoundingClientRect().top - b.top;
  const below = $('replyBar').getBoundingClientRect().bottom - b.bottom;
  return Math.floor(Math.min(0.62 * innerHeight, innerHeight - (b.top + scrollY) - pad - below - 8));
}

function fitSessLog() {
  const log = $('sessLog');
  if (!log) return;
  // The questions beside the log scroll within the same height.
  const body = log.parentElement;
  const fit = (el, px) => {
    const want = px === null ? '' : px + 'px';
    if (el.style.maxHeight !== want) el.style.maxHeight = want;
  };
  if (!SESS_FIT || !SESS_FIT.matches || !log.offsetHeight) {
    fit(log, null);
    fit(body, null);
  } else {
    const pad = log.getBoundingClientRect().top - body.getBoundingClientRect().top;
    const room = Math.max(120, sessLogRoom(log));
    fit(log, room);
    fit(body, room + pad);
  }
  // Whether the NEEDS YOU panel folds follows from the log's room; decided after this round of size changes, so
  // that its own change of size is seen as a new one.
  clearTimeout(FOLD_LATER);
  FOLD_LATER = setTimeout(foldInbox, 0);
}

function buildSessView() {
  const el = $('view-session');
  if (!el || $('sessLog')) return;
  el.replaceChildren(
    h(
      '<div class="sess-head"><span class="dot" id="sessDot"></span><div class="sess-titles"><div class="sess-title" id="sessTitle" dir="auto"></div>' +
        '<div class="sess-meta" id="sessMeta"></div><div class="sess-chips" id="sessChips"></div></div><div class="sess-actions">' +
        '<button type="button" id="qBtn" hidden title="Your questions in this session (incl. dismissed)">?</button>' +
        '<button type="button" id="memBtn" title="Auto-memory for this agent\'s project">Memory</button>' +
        '<button type="button" id="sessMain"></button><button type="button" id="keyBtn" title="Key links" aria-label="Key links">' +
        '<svg class="ico" viewBox="0 0 24 24" aria-hidden="true"><path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1 M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/></svg></button>' +
        '<div class="keymenu" id="keyMenu" hidden></div><button type="button" id="sessClose" title="Close">✕</button></div></div>' +
        '<div class="sess-body"><div class="log" id="sessLog"></div><div class="sess-side"><div class="qpanel" id="qPanel" hidden></div><div class="mempanel" id="memPanel" hidden></div></div></div>' +
        '<div class="working" id="sessWork" hidden></div>' +
        '<div class="approvals" id="sessApprovals"></div>' +
        '<div class="replybar" id="replyBar"><textarea id="replyText" rows="2" placeholder="Reply to this session… (Enter to send, Shift+Enter for newline)"></textarea><button type="button" id="replySend" class="primary">Send</button></div>',
    ),
  );
  const box = $('replyText');
  box.addEventListener('input', () => setReplyDraft(box.dataset.id, box.value));
  box.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      sendReply();
    }
  });
  $('replySend').addEventListener('click', sendReply);
  $('sessClose').addEventListener('click', () => {
    const t = curTab();
    if (t && !isPinned(t)) closeTab(t.id);
  });
  $('qBtn').addEventListener('click', () => toggleAllQuestions());
  $('memBtn').addEventListener('click', () => toggleMemory());
  $('sessMain').addEventListener('click', (e) => mainAction(e.currentTarget.dataset.id));
  // Whatever moves the log or what follows it fits the log again.
  if (typeof ResizeObserver === 'function') {
    const watch = new ResizeObserver(fitSessLog);
    for (const id of ['hdr', 'ribbon', 'inbox', 'view-session', 'replyBar']) if ($(id)) watch.observe($(id));
  }
  $('keyBtn').addEventListener('click', (e) => {
    e.stopPropagation();
    toggleKeyMenu();
  });
  document.addEventListener('click', (e) => {
    const m = $('keyMenu');
    if (m && !m.hidden && !m.contains(e.target)) m.hidden = true;
  });
  $('keyMenu').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-act]');
    if (!b || b.disabled) return;
    $('keyMenu').hidden = true;
    keyAction(b.dataset.act, b.dataset.id, b.dataset.url);
  });
  $('sessApprovals').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-req]');
    if (b) answerApproval(b.dataset.sid, b.dataset.req, b.dataset.allow === '1');
  });
  const log = $('sessLog');
  log.addEventListener(
    'toggle',
    (e) => {
      const d = e.target;
      if (!d.dataset || !d.dataset.r) return;
      if (d.open) {
        OPEN_RESULTS.add(d.dataset.r);
        if (!d.querySelector('pre')) {
          const pre = document.createElement('pre');
          pre.textContent = RESULTS.get(d.dataset.r) || '';
          d.append(pre);
        }
      } else {
        OPEN_RESULTS.delete(d.dataset.r);
      }
    },
    true,
  );
  log.addEventListener(
    'error',
    (e) => {
      const a = e.target.closest && e.target.closest('.thumb');
      if (a) a.remove();
    },
    true,
  );
  wireThumbHover(log);
  wireLinkCard();
}

// Opens a fresh viewing context for an agent tab.
function openSession(t) {
  buildSessView();
  if (!$('sessLog')) return;
  session = {
    id: t.id,
    sig: '',
    pending: [],
    sent: [],
    n: 0,
    scrolled: false,
    approvalSig: '',
    drawn: false,
    events: oneAtATime((path) => api('GET', path)),
  };
  releaseEnd($('sessLog'));
  $('sessLog').replaceChildren();
  $('sessApprovals').replaceChildren();
  RESULTS.clear();
  OPEN_RESULTS.clear();
  $('keyMenu').hidden = true;
  const box = $('replyText');
  box.dataset.id = t.id;
  box.value = replyDrafts()[t.id] || '';
  renderSessHead();
  pollSession();
}

function prOf(a) {
  const g = a && a.git;
  if (!g || !g.repo || !g.branch) return null;
  const key = g.repo + '#' + g.branch;
  if (!PR_CACHE.has(key)) {
    PR_CACHE.set(
      key,
      getJson('/api/code/pr?repo=' + encodeURIComponent(g.repo) + '&branch=' + encodeURIComponent(g.branch)).then(
        (p) => (p && p.number ? p : null),
        () => null,
      ),
    );
  }
  return PR_CACHE.get(key);
}

function clearPrCache() {
  PR_CACHE = new Map();
}

function prChip(p) {
  const c = p.checks || {};
  const checks = c.failed ? ' ✗' + c.failed : c.pending ? ' ◷' + c.pending : c.passed ? ' ✓' + c.passed : '';
  const href = safeUrl(p.url);
  return html`<a class="chip pr" ${href ? html`href="${href}" target="_blank" rel="noopener"` : ''} title="${p.title}">PR #${p.number} · ${String(p.state || '').toLowerCase()}${checks}</a>`;
}

function renderSessHead() {
  const t = curTab();
  if (!t || !session || session.id !== t.id || !$('sessTitle')) return;
  const a = liveById(t.id);
  const chips = a ? html`${agentTag(a)}${gitChip(a.git)}` : raw('');
  const view = {
    id: t.id,
    dot: 'dot ' + (a ? a.status : 'offline'),
    title: (a && a.title) || t.title,
    meta: [String(t.kind).toUpperCase(), a && a.sub, a && a.meta, a ? a.status : 'not running']
      .filter(Boolean)
      .join(' · '),
    main:
      t.kind === 'local'
        ? a
          ? 'Focus terminal'
          : 'Resume in terminal'
        : t.kind === 'cyrus'
          ? 'Open agent'
          : 'Open in ' + (a && safeUrl(a.url) ? new URL(a.url).host : 'the web'),
    working: !!(a && a.status === 'active'),
    strip: workingStrip(),
    noReply: t.kind === 'cyrus' || (t.kind === 'local' && !a),
    memory: a ? [a.id, a.cwd] : null,
    chips,
    git: a && a.git ? [a.git.repo, a.git.branch] : null,
  };
  if (same('sess.head', view)) return;
  $('sessDot').className = view.dot;
  $('sessTitle').textContent = view.title;
  // Set again so the title's direction follows its new text: the browser does not redo it for an element first
  // drawn empty.
  $('sessTitle').dir = 'auto';
  $('sessMeta').textContent = view.meta;
  $('sessMain').dataset.id = t.id;
  $('sessMain').textContent = view.main;
  $('sessWork').hidden = !view.working;
  $('sessWork').replaceChildren(h(view.strip));
  $('replyBar').hidden = view.noReply;
  drawMemory(a || {});
  $('sessChips').replaceChildren(h(chips));
  const pr = prOf(a);
  if (pr)
    pr.then((p) => {
      if (!p || !session || session.id !== t.id || curTab() !== t) return;
      const box = $('sessChips');
      if (!box.querySelector('.pr')) box.append(h(prChip(p)));
    });
}

async function mainAction(id) {
  const t = TABS.find((x) => x.id === id);
  if (!t) return;
  const a = liveById(t.id);
  if (t.kind === 'local') {
    const resume = !a;
    try {
      await api('POST', sessPath(t, resume ? 'resume' : 'focus'));
      toast(resume ? 'Resumed in a new terminal tab' : 'Terminal focused');
    } catch (err) {
      toast((resume ? "Couldn't resume: " : "Couldn't focus: ") + err.message, true);
    }
    return;
  }
  const url = a && safeUrl(a.url);
  if (!url) return;
  if (t.kind === 'cloud') window.open(url, '_blank', 'popup,width=1280,height=900,noopener');
  else window.open(url, '_blank', 'noopener');
}

async function toggleKeyMenu() {
  const m = $('keyMenu');
  if (!m.hidden) {
    m.hidden = true;
    return;
  }
  const t = curTab();
  if (!t) return;
  const a = liveById(t.id);
  const p = a ? await prOf(a) : null;
  const g = a && a.git;
  const branch =
    g && g.repo && g.branch && g.branch !== 'HEAD' ? 'https://github.com/' + g.repo + '/tree/' + g.branch : '';
  const item = (act, label, on, url) =>
    html`<button type="button" data-act="${act}" data-id="${t.id}" data-url="${url || ''}"${on ? '' : ' disabled'}>${label}</button>`;
  m.replaceChildren(
    h(
      html`${[
        item('vscode', 'Open in VSCode', t.kind === 'local' && !!a),
        item('url', 'Open PR', !!(p && safeUrl(p.url)), p && safeUrl(p.url)),
        item('url', 'Open branch', !!safeUrl(branch), safeUrl(branch)),
        item('url', 'Open preview', !!(p && safeUrl(p.preview)), p && safeUrl(p.preview)),
      ]}`,
    ),
  );
  m.hidden = false;
}

function keyAction(act, id, url) {
  if (act === 'url') {
    if (safeUrl(url)) window.open(safeUrl(url), '_blank', 'noopener');
    return;
  }
  const t = TABS.find((x) => x.id === id);
  if (t && act === 'vscode')
    api('POST', sessPath(t, 'vscode')).catch((err) => toast("Couldn't open VSCode: " + err.message, true));
}

function pollTranscript() {
  if (document.hidden) return;
  const t = curTab();
  if (t && session && session.id === t.id) pollSession();
}

async function pollSession() {
  const t = curTab();
  const ctx = session;
  if (!t || !ctx || ctx.id !== t.id || FIXED_TABS.includes(t.id) || t.kind === 'new' || t.kind === 'all') return;
  if (t.kind === 'cyrus') {
    drawCyrus(ctx, t);
    return;
  }
  if (ctx.events.busy()) return;
  let r;
  try {
    r = await ctx.events.run(sessPath(t, 'events'));
  } catch (err) {
    if (session === ctx && !ctx.drawn)
      $('sessLog').replaceChildren(h(html`<div class="muted err">${err.message}</div>`));
    return;
  }
  if (session !== ctx) return;
  const events = r && Array.isArray(r.events) ? r.events : [];
  drawApprovals(ctx, t, r && Array.isArray(r.pending) ? r.pending : []);
  const said = events
    .filter((e) => e && e.type === 'user' && e.message)
    .map((e) => normText(textOf(e.message.content)));
  const now = Date.now();
  ctx.sent = ctx.sent.filter(
    (s) => now - s.at < SENT_KEEP_MS && !said.some((u) => u.includes(normText(s.text).slice(0, 80))),
  );
  const last = events[events.length - 1];
  const sig = events.length + ':' + (last ? last.uuid || last.id || '' : '') + ':' + ctx.sent.length;
  if (sig === ctx.sig) return;
  const chime =
    ctx.drawn &&
    events.length > ctx.n &&
    last &&
    last.type === 'assistant' &&
    !document.hidden &&
    document.hasFocus() &&
    store.get('corv.sound', true);
  ctx.n = events.length;
  ctx.sig = sig;
  const log = $('sessLog');
  const atEnd = atLogEnd(log, 80);
  RESULTS.clear();
  const rows = [...events.map(renderEvent), ...ctx.sent.map((s) => pendingBubble(s.text))].map(String).filter(Boolean);
  drawRows(log, rows.length ? rows : ['<div class="muted empty">No messages yet</div>'], !atEnd && ctx.drawn);
  if (t.kind !== 'cyrus') renderQuestions(events, t.sid);
  if (atEnd || !ctx.drawn) holdEnd(log, 80);
  ctx.drawn = true;
  if (chime) requestAnimationFrame(() => requestAnimationFrame(() => earcon('msg', 0.3)));
}

function drawApprovals(ctx, t, pending) {
  const sig = pending.map((p) => p.request_id).join('\n');
  if (sig === ctx.approvalSig) return;
  ctx.approvalSig = sig;
  $('sessApprovals').replaceChildren(
    h(
      html`${pending.map((p) => {
        const q = p.request || {};
        const off = APPROVING.has(p.request_id) ? ' disabled' : '';
        let input = '';
        try {
          input = JSON.stringify(q.input, null, 2) || '';
        } catch (_) {
          input = '';
        }
        return html`<div class="approval" data-card="${p.request_id}"><div class="ap-head"><b>NEEDS APPROVAL</b> ${q.display_name || q.tool_name}</div><div class="muted">${
          q.tool_name
        } · asked ${ago(p.created_at)} ago</div><pre class="ap-input">${linkify(html`${input}`)}</pre><div class="ap-btns"><button type="button" data-sid="${
          t.sid
        }" data-req="${p.request_id}" data-allow="0"${off}>Deny</button><button type="button" class="primary" data-sid="${t.sid}" data-req="${
          p.request_id
        }" data-allow="1"${off}>Allow</button></div></div>`;
      })}`,
    ),
  );
}

async function answerApproval(sid, requestId, allow) {
  const cardSel = `[data-card="${CSS.escape(requestId)}"]`;
  const buttons = () => document.querySelectorAll(cardSel + ' button');
  APPROVING.add(requestId);
  buttons().forEach((b) => {
    b.disabled = true;
  });
  try {
    await api('POST', '/api/cloud/' + encodeURIComponent(sid) + '/permission', { request_id: requestId, allow });
    APPROVING.delete(requestId);
    const card = document.querySelector(cardSel);
    if (card) card.remove();
    toast(allow ? 'Allowed' : 'Denied');
    setTimeout(pollSession, 1500);
  } catch (err) {
    APPROVING.delete(requestId);
    buttons().forEach((b) => {
      b.disabled = false;
    });
    toast("Couldn't answer: " + err.message, true);
  }
}

async function sendReply() {
  const box = $('replyText');
  const tabId = box.dataset.id;
  const t = TABS.find((x) => x.id === tabId);
  const ctx = session;
  const text = box.value.trim();
  if (!t || !ctx || ctx.id !== tabId || !text) return;
  const item = { text, at: Date.now() };
  ctx.sent.push(item);
  ctx.sig = '';
  const log = $('sessLog');
  log.querySelector('.empty')?.remove();
  const drawn = h(pendingBubble(text));
  const bubbleEl = drawn.firstElementChild;
  log.append(drawn);
  holdEnd(log, 80);
  box.value = '';
  setReplyDraft(tabId, '');
  try {
    await api('POST', sessPath(t, 'send'), { text });
    setTimeout(() => {
      if (session === ctx) pollSession();
    }, 1200);
  } catch (err) {
    ctx.sent = ctx.sent.filter((s) => s !== item);
    ctx.sig = '';
    // The redraw below needs the server, which may be what failed.
    bubbleEl.remove();
    const back = (replyDrafts()[tabId] ? replyDrafts()[tabId] + '\n' : '') + text;
    setReplyDraft(tabId, back);
    if (session === ctx) {
      box.value = back;
      pollSession();
    }
    toast('Send failed: ' + err.message, true);
  }
}

function cyrusActivities(taskId) {
  const hit = CYRUS_ACTS.get(taskId);
  if (hit && Date.now() - hit.at < 15000) return hit.p;
  const p = getJson('/api/cyrus/' + encodeURIComponent(taskId) + '/activities').then((r) =>
    Array.isArray(r) ? r : [],
  );
  CYRUS_ACTS.set(taskId, { at: Date.now(), p });
  return p;
}

// What the context last drew, so a reopened tab always draws.
function cyrusChanged(ctx, key) {
  const text = JSON.stringify(key);
  if (ctx.cyrusSig === text) return false;
  ctx.cyrusSig = text;
  return true;
}

async function drawCyrus(ctx, t) {
  const log = $('sessLog');
  const a = liveById(t.id);
  if (!a) {
    if (!cyrusChanged(ctx, 'gone')) return;
    log.replaceChildren(h('<div class="muted empty">This Cyrus agent isn\'t in the current workspace.</div>'));
    return;
  }
  const tasks = Array.isArray(a.tasks) ? a.tasks : [];
  if (!tasks.length) {
    const e = snap && snap.cyrus_error;
    const text = e
      ? e + ' (add it in ⚙ Settings)'
      : 'No tasks in the last 12 hours. Delegate a Linear issue to start one.';
    if (!cyrusChanged(ctx, text)) return;
    log.replaceChildren(h(html`<div class="muted empty">${text}</div>`));
    return;
  }
  const shown = [...tasks.filter((x) => x.open), ...tasks.filter((x) => !x.open).slice(0, 3)];
  const acts = await Promise.all(shown.map((x) => cyrusActivities(x.id)));
  if (session !== ctx) return;
  const key = shown.map((x, i) => [x.id, x.updated, acts[i].length]);
  if (!cyrusChanged(ctx, key)) return;
  const label = (s) => CYRUS_LABEL[s] || s;
  const out = [];
  shown.forEach((x, i) => {
    const issue = x.issue || {};
    const dot = x.status === 'awaitingInput' ? 'attention' : x.open ? 'active' : 'idle';
    const href = safeUrl(x.url);
    out.push(
      html`<div class="ctask"><div class="ctask-head"><span class="dot ${dot}"></span>${linkify(html`${issue.identifier || ''}`)} <b>${issue.title}</b> <span class="muted">${label(
        x.status,
      )} · ${ago(x.updated)} ago</span>${href ? html` <a href="${href}" target="_blank" rel="noopener">Open in Linear ↗</a>` : ''}</div>`,
    );
    const list = acts[i].slice().sort((p, q) => String(p.at || '').localeCompare(String(q.at || '')));
    if (!list.length) out.push(raw('<div class="muted">No activity yet</div>'));
    for (const v of list) {
      const text = String(v.text || '');
      if (v.kind === 'action') {
        const sp = text.indexOf(' ');
        const head = sp < 0 ? text : text.slice(0, sp);
        const rest = sp < 0 ? '' : text.slice(sp);
        out.push(
          html`<div class="toolline"><b>${head.slice(0, 200)}</b>${linkify(html`${rest.slice(0, Math.max(0, 200 - head.length))}`)}</div>`,
        );
      } else if (v.kind === 'prompt') out.push(bubble('user', md(text), text, '', ''));
      else if (v.kind === 'elicitation') out.push(bubble('assistant', md(text), text, 'question', ''));
      else if (v.kind === 'error') out.push(html`<div class="err">${md(text)}</div>`);
      else if (v.kind === 'thought') out.push(html`<div class="sysline left">${md(text.slice(0, 300))}</div>`);
      else out.push(bubble('assistant', md(text), text, '', ''));
    }
    out.push(raw('</div>'));
  });
  log.replaceChildren(h(html`${out}`));
  holdEnd(log, 80);
}

// Messages timeline: the agent bus and WhatsApp in one list.
// Selecting the tab redraws it at its end.
let MSGS_OPENING = false;
function resetMsgs() {
  MSGS_SIG = '';
  MSGS_OPENING = true;
}

function pollMessages() {
  if (document.hidden || ACTIVE !== 'msgs' || curApp !== 'claude') return;
  refreshMsgs();
}

function msgWho(m, names) {
  const from = m.from_name || names.get(m.from) || String(m.from || '').slice(0, 8);
  const to =
    m.kind === 'done'
      ? 'everyone'
      : (Array.isArray(m.to) ? m.to : []).map((id) => names.get(id) || String(id).slice(0, 8)).join(', ');
  return from + ' → ' + to;
}

async function refreshMsgs() {
  const el = $('view-msgs');
  if (!el) return;
  let bus;
  let wa;
  try {
    [bus, wa] = await Promise.all([api('GET', '/api/bus'), api('GET', '/api/wa')]);
  } catch (_) {
    return;
  }
  const names = new Map();
  for (const a of liveAgents()) {
    names.set(a.sid, a.title);
    names.set(a.id, a.title);
  }
  const all = [];
  for (const m of Array.isArray(bus) ? bus : [])
    all.push({ channel: 'bus', ts: m.ts, kind: m.kind, text: m.text, direction: 'out', who: msgWho(m, names) });
  for (const w of wa && Array.isArray(wa.log) ? wa.log : [])
    all.push({
      channel: 'wa',
      ts: w.ts,
      kind: w.kind,
      text: w.text,
      error: w.error,
      direction: w.direction,
      who: w.direction === 'in' ? 'You → ' + (w.agent || 'corvantis') : (w.agent || 'corvantis') + ' → You',
    });
  const tsOf = (x) => (typeof x.ts === 'number' ? x.ts : Date.parse(x.ts) || 0);
  all.sort((p, q) => tsOf(p) - tsOf(q));
  let ch = store.get('corv.msgsCh', 'all');
  if (!MSG_CH.some((c) => c[0] === ch)) ch = 'all';
  const shown = ch === 'all' ? all : all.filter((m) => m.channel === ch);
  const sig = [ch, all.length, all.length ? tsOf(all[all.length - 1]) : 0].join(':');
  if (sig === MSGS_SIG) return;
  MSGS_SIG = sig;
  if (!$('msgList')) {
    el.replaceChildren(
      h(
        '<div class="msgs-head"><div class="chips" id="msgChips"></div><span class="muted">newest at the bottom · last 200 per channel</span></div><div class="log" id="msgList"></div>',
      ),
    );
    $('msgChips').addEventListener('click', (e) => {
      const b = e.target.closest('[data-ch]');
      if (!b) return;
      store.set('corv.msgsCh', b.dataset.ch);
      MSGS_SIG = '';
      refreshMsgs();
    });
  }
  const count = (c) => (c === 'all' ? all.length : all.filter((m) => m.channel === c).length);
  $('msgChips').replaceChildren(
    h(
      html`${MSG_CH.map(([id, label]) => chip(html`${label} <span class="n">${count(id)}</span>`, html`data-ch="${id}"`, ch === id))}`,
    ),
  );
  wireLinkCard();
  const list = $('msgList');
  const atEnd = MSGS_OPENING || atLogEnd(list, 40);
  MSGS_OPENING = false;
  const label = (c) => (MSG_CH.find((x) => x[0] === c) || [c, c])[1];
  drawRows(
    list,
    shown.length
      ? shown.map((m) => {
          const when = tsOf(m) ? new Date(tsOf(m)).toLocaleString() : '';
          return String(
            html`<div class="bmsg ${m.channel} ${m.direction === 'in' ? 'in' : 'out'}"><div class="bmeta"><span class="chl">${label(m.channel)}</span> <b>${
              m.who
            }</b> <span class="kind">${m.kind}</span> <span class="muted" title="${when}" data-ts="${tsOf(m)}"></span></div><div class="md" dir="auto">${md(m.text)}</div>${
              m.error ? html`<div class="err">${m.error}</div>` : ''
            }</div>`,
          );
        })
      : [
          '<div class="muted empty">No messages yet. Agents post here with send_message / announce_done; WhatsApp shows up once it\'s switched on.</div>',
        ],
    !atEnd,
  );
  // The relative times are written apart, so a row's markup stays the same as it ages.
  for (const el of list.querySelectorAll('[data-ts]')) setText(el, ago(+el.dataset.ts) + ' ago');
  if (atEnd) holdEnd(list, 40);
}

// Link hover card.
const CARD = { link: null, showT: 0, hideT: 0 };

function cardEl() {
  let c = $('linkCard');
  if (!c) {
    c = document.createElement('div');
    c.id = 'linkCard';
    c.className = 'linkcard';
    c.hidden = true;
    document.body.append(c);
    c.addEventListener('mouseenter', () => clearTimeout(CARD.hideT));
    c.addEventListener('mouseleave', () => scheduleHide());
  }
  return c;
}

function scheduleHide() {
  clearTimeout(CARD.showT);
  clearTimeout(CARD.hideT);
  CARD.hideT = setTimeout(hideCard, 220);
}
function hideCard() {
  cardEl().hidden = true;
  CARD.link = null;
}

function badgeHtml(b) {
  if (!b || !b.text) return raw('');
  const c = /^#[0-9a-fA-F]{3,8}$/.test(String(b.color || '')) ? b.color : '';
  return html`<span class="badge"${c ? html` style="--badge:${c}"` : ''}>${b.text}</span>`;
}

function placeCard(c, link) {
  const r = link.getBoundingClientRect();
  const cr = c.getBoundingClientRect();
  let top = r.bottom + 8;
  if (top + cr.height > innerHeight - 8) top = r.top - 8 - cr.height;
  top = Math.max(8, Math.min(top, innerHeight - 8 - cr.height));
  const left = Math.max(8, Math.min(r.left, innerWidth - 8 - cr.width));
  c.style.top = top + 'px';
  c.style.left = left + 'px';
}

function preview(kind, id) {
  const key = kind + '/' + id;
  const hit = PREVIEWS.get(key);
  if (hit && Date.now() - hit.at < 60000) return hit.p;
  const p = api('GET', '/api/preview/' + encodeURIComponent(kind) + '/' + encodeURIComponent(id));
  PREVIEWS.set(key, { at: Date.now(), p });
  p.catch(() => PREVIEWS.delete(key));
  return p;
}

function cardHtml(card) {
  const href = safeUrl(card.url);
  return html`<div class="lc-top"><b>${card.id}</b> ${badgeHtml(card.badge)}</div><div class="lc-title">${card.title}</div>${
    card.subtitle ? html`<div class="muted">${card.subtitle}</div>` : ''
  }${
    Array.isArray(card.fields) && card.fields.length
      ? html`<dl>${card.fields.map((f) => html`<dt>${f && f[0]}</dt><dd>${f && f[1]}</dd>`)}</dl>`
      : ''
  }${
    Array.isArray(card.chips) && card.chips.length ? html`<div class="lc-chips">${card.chips.map(badgeHtml)}</div>` : ''
  }${card.body ? html`<div class="lc-body md">${mdPlain(card.body)}</div>` : ''}${
    Array.isArray(card.related) && card.related.length
      ? html`<div class="lc-rel"><div class="muted">Sub-issues</div>${card.related.map(
          (x) => html`<div><b>${x.id}</b> ${x.title} ${badgeHtml(x.badge)}</div>`,
        )}</div>`
      : ''
  }<div class="lc-foot">${
    card.updated ? html`<span class="muted">updated ${ago(card.updated)} ago</span>` : ''
  }${href ? html` <a href="${href}" target="_blank" rel="noopener">Open ↗</a>` : ''}</div>`;
}

function showCard(link) {
  const c = cardEl();
  const kind = link.dataset.kind || '';
  const id = link.dataset.id || '';
  CARD.link = link;
  c.replaceChildren(h(html`<div class="lc-top"><b>${id}</b></div><div class="muted">Loading…</div>`));
  c.hidden = false;
  placeCard(c, link);
  preview(kind, id).then(
    (card) => {
      if (CARD.link !== link) return;
      c.replaceChildren(h(cardHtml(card || {})));
      placeCard(c, link);
    },
    (err) => {
      if (CARD.link !== link) return;
      c.replaceChildren(h(html`<div class="lc-top"><b>${id}</b></div><div class="err">${err.message}</div>`));
    },
  );
}

let CARD_WIRED = false;
function wireLinkCard() {
  if (CARD_WIRED) return;
  CARD_WIRED = true;
  const root = document.body;
  const enter = (e) => {
    const a = e.target.closest && e.target.closest('a.xlink');
    if (!a) return;
    clearTimeout(CARD.hideT);
    if (CARD.link === a && !cardEl().hidden) return;
    clearTimeout(CARD.showT);
    CARD.showT = setTimeout(() => showCard(a), 250);
  };
  const leave = (e) => {
    if (e.target.closest && e.target.closest('a.xlink')) scheduleHide();
  };
  root.addEventListener('mouseover', enter);
  root.addEventListener('focusin', enter);
  root.addEventListener('mouseout', leave);
  root.addEventListener('focusout', leave);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !cardEl().hidden) hideCard();
  });
}

function wireThumbHover(root) {
  const big = () => {
    let b = $('thumbBig');
    if (!b) {
      b = document.createElement('img');
      b.id = 'thumbBig';
      b.className = 'thumbbig';
      b.alt = '';
      b.hidden = true;
      document.body.append(b);
    }
    return b;
  };
  const show = (e) => {
    const a = e.target.closest && e.target.closest('.thumb');
    if (!a) return;
    const img = a.querySelector('img');
    if (!img) return;
    const b = big();
    b.src = img.src;
    b.hidden = false;
  };
  const hide = (e) => {
    if (e.target.closest && e.target.closest('.thumb')) big().hidden = true;
  };
  root.addEventListener('mouseover', show);
  root.addEventListener('focusin', show);
  root.addEventListener('mouseout', hide);
  root.addEventListener('focusout', hide);
}
