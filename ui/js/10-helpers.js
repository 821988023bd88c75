// Shared page helpers: escaping, URL checks, requests, times, toast, menus, render-skip; no routes of their own.

const $ = (id) => document.getElementById(id);

// Every text from the server, an agent or an outside service goes through esc before it meets markup.
function esc(s) {
  if (s === null || s === undefined) return '';
  return String(s).replace(
    /[&<>"']/g,
    (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c],
  );
}

// Markup is made only through the html`` tag: every interpolated value is
// escaped unless it is already markup (a Safe, which only html`` and raw()
// make), and arrays are joined piece by piece, so a forgotten escape cannot
// happen. A Safe turns into its text wherever a string is wanted (innerHTML,
// h(), same()), so callers need no unwrapping.
class Safe {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
  toJSON() {
    return this.text;
  }
}

function markupOf(v) {
  if (v instanceof Safe) return v.text;
  if (Array.isArray(v)) return v.map(markupOf).join('');
  return esc(v);
}

function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += markupOf(values[i]) + strings[i + 1];
  return new Safe(out);
}

// For the few pieces that are markup by construction (icons, the markdown
// renderer's output, constant fragments); never for outside text.
function raw(text) {
  return text instanceof Safe ? text : new Safe(text == null ? '' : String(text));
}

// Outside links: only http and https reach an href; anything else (javascript:, data:, file:) gives "".
function safeUrl(u) {
  if (typeof u !== 'string' || !u.trim()) return '';
  try {
    const url = new URL(u.trim(), location.href);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : '';
  } catch (e) {
    return '';
  }
}

// Image addresses: inline pictures of the four common raster types, or http(s).
function safeImg(u) {
  if (typeof u !== 'string') return '';
  if (/^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/=\s]*$/.test(u)) return u;
  return safeUrl(u);
}

// Markup built from escaped text only, parsed once into nodes.
function h(markup) {
  const t = document.createElement('template');
  t.innerHTML = String(markup);
  return t.content;
}

// Render-skip: true when the inputs under this key are the same as last time.
const SAME = new Map();
function same(key, value) {
  const text = JSON.stringify(value === undefined ? null : value);
  if (SAME.get(key) === text) return true;
  SAME.set(key, text);
  return false;
}

function css(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

let ALPHA_CTX = null;
// Answers kept: the radar asks for the same few on every frame, and each costs the canvas a colour parse.
const ALPHA_SEEN = new Map();
function alpha(colour, a) {
  const key = colour + ' ' + a;
  let out = ALPHA_SEEN.get(key);
  if (out !== undefined) return out;
  if (!ALPHA_CTX) ALPHA_CTX = document.createElement('canvas').getContext('2d');
  ALPHA_CTX.fillStyle = '#000000';
  ALPHA_CTX.fillStyle = colour;
  const c = ALPHA_CTX.fillStyle;
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(c);
  out = m ? `rgba(${parseInt(m[1], 16)},${parseInt(m[2], 16)},${parseInt(m[3], 16)},${a})` : c;
  if (ALPHA_SEEN.size > 512) ALPHA_SEEN.clear();
  ALPHA_SEEN.set(key, out);
  return out;
}

function ago(t) {
  if (!t) return '';
  const ms = typeof t === 'number' ? t : Date.parse(t);
  if (!Number.isFinite(ms)) return '';
  const s = Math.max(0, Math.floor((Date.now() - ms) / 1000));
  if (s < 60) return s + 's';
  if (s < 3600) return Math.floor(s / 60) + 'm';
  if (s < 86400) return Math.floor(s / 3600) + 'h';
  return Math.floor(s / 86400) + 'd';
}

function until(t) {
  const ms = typeof t === 'number' ? t : Date.parse(t);
  const s = Math.floor((ms - Date.now()) / 1000);
  if (!Number.isFinite(s) || s <= 0) return 'now';
  const d = Math.floor(s / 86400),
    hh = Math.floor((s % 86400) / 3600),
    m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d}d ${hh}h`;
  if (hh > 0) return `${hh}h ${m}m`;
  return `${m}m`;
}

let TOAST_TIMER = 0;
function toast(message, isError) {
  let el = $('toast');
  if (!el) {
    el = document.createElement('div');
    el.id = 'toast';
    el.className = 'toast';
    el.setAttribute('role', 'status');
    document.body.appendChild(el);
  }
  el.textContent = String(message ?? '');
  el.classList.toggle('err', !!isError);
  el.classList.add('show');
  clearTimeout(TOAST_TIMER);
  TOAST_TIMER = setTimeout(() => el.classList.remove('show'), 3500);
}

function popMenu(x, y, items) {
  closeMenu();
  const m = document.createElement('div');
  m.id = 'popmenu';
  m.className = 'popmenu';
  items.forEach((it, i) => {
    const b = document.createElement('button');
    b.textContent = it.label;
    b.dataset.i = String(i);
    if (it.danger) b.classList.add('danger');
    m.appendChild(b);
  });
  m.addEventListener('click', (e) => {
    const b = e.target.closest('button[data-i]');
    if (!b) return;
    closeMenu();
    items[Number(b.dataset.i)].action();
  });
  m.style.left = Math.max(0, Math.min(x, innerWidth - 200)) + 'px';
  m.style.top = Math.max(0, Math.min(y, innerHeight - 40 * items.length)) + 'px';
  document.body.appendChild(m);
}
function closeMenu() {
  const m = $('popmenu');
  if (m) m.remove();
}
document.addEventListener(
  'pointerdown',
  (e) => {
    const m = $('popmenu');
    if (m && !m.contains(e.target)) m.remove();
  },
  true,
);
document.addEventListener('keydown', () => closeMenu(), true);

// One way to call the server: JSON in, JSON (or text) out; any non-2xx rejects with the server's own text.
async function api(method, url, body) {
  const opt = { method, headers: {} };
  if (body !== undefined) {
    opt.headers['Content-Type'] = 'application/json';
    opt.body = JSON.stringify(body);
  }
  let r;
  try {
    r = await fetch(url, opt);
  } catch (e) {
    throw new Error('network error');
  }
  const text = await r.text().catch(() => '');
  if (!r.ok) {
    const err = new Error(text.trim() || 'HTTP ' + r.status);
    err.status = r.status;
    throw err;
  }
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch (e) {
    return text;
  }
}

// One run at a time of a request or a write (a poll, a save), the guard every poller uses.
// `run(...args)` joins the run under way or starts one with these arguments; `fresh()` resolves
// with the result of a run that starts after the call, all callers that arrive during one run
// sharing one follow-up; `busy()` says whether a run is under way.
function oneAtATime(job) {
  let running = null;
  let waiters = [];
  function start(args) {
    const waiting = waiters;
    waiters = [];
    running = (async () => {
      let result;
      try {
        result = await job(...args);
      } finally {
        running = null;
        for (const w of waiting) w(result);
        if (waiters.length) start([]).catch(() => {});
      }
      return result;
    })();
    return running;
  }
  return {
    run: (...args) => running || start(args),
    fresh: () =>
      new Promise((resolve) => {
        waiters.push(resolve);
        if (!running) start([]);
      }),
    busy: () => running !== null,
  };
}

// Writes only what changed, so a poll that brings nothing new leaves the
// DOM alone (no node replaced, no layout).
function setText(el, text) {
  const node = el.firstChild;
  if (node && node.nodeType === 3) {
    if (node.nodeValue !== text) node.nodeValue = text;
  } else if (el.textContent !== text) el.textContent = text;
}

function setAttr(el, name, value) {
  if (value == null) {
    if (el.hasAttribute(name)) el.removeAttribute(name);
  } else if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

// The text boxes whose routes refuse longer text, each bound counted as its route counts it: an idea in UTF-8
// bytes once trimmed of white space; a task, a flow's name and a step's note in characters (code points), a new
// task once trimmed, an edited one, a name and a note as they are sent (the page trims an edited task itself). A
// box's note, its check and the unit said beside it all come from here; `maxlength` counts UTF-16 units, which is
// neither.
const WHITE_ENDS =
  /^[\t-\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t-\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;
const UTF8 = new TextEncoder();
const codePoints = (s) => [...s].length;
const TEXT_BOUNDS = {
  idea: { max: 2000, unit: 'bytes', count: (s) => UTF8.encode(s.trim().replace(WHITE_ENDS, '')).length },
  task: { max: 2000, unit: 'characters', count: (s) => codePoints(s.trim().replace(WHITE_ENDS, '')) },
  taskEdit: { max: 2000, unit: 'characters', count: (s) => codePoints(s.trim()) },
  flowName: { max: 80, unit: 'characters', count: codePoints },
  stepNote: { max: 4000, unit: 'characters', count: codePoints },
};

function boundCount(kind, text) {
  return TEXT_BOUNDS[kind].count(String(text ?? ''));
}

function boundOver(kind, text) {
  return boundCount(kind, text) > TEXT_BOUNDS[kind].max;
}

function boundText(kind, text) {
  const b = TEXT_BOUNDS[kind];
  const n = boundCount(kind, text);
  return n + '/' + b.max + ' ' + b.unit + (n > b.max ? ': too long, not saved' : '');
}

// The note beside a box: its count against the bound, in the bound's unit.
function boundNote(kind, text, id) {
  return html`<small class="bound${boundOver(kind, text) ? ' over' : ''}" data-bound="${kind}"${
    id ? html` id="${id}"` : ''
  } aria-live="polite">${boundText(kind, text)}</small>`;
}

// Brings a box's note up to date with what the box holds.
function showBound(box, note) {
  if (!box || !note) return;
  const kind = note.dataset.bound;
  const over = boundOver(kind, box.value);
  setText(note, boundText(kind, box.value));
  note.classList.toggle('over', over);
  setAttr(box, 'aria-invalid', over ? 'true' : null);
}

// Why a text cannot be sent, or '' when it can.
function boundRefusal(kind, text) {
  const b = TEXT_BOUNDS[kind];
  const n = boundCount(kind, text);
  return n > b.max ? 'Too long: ' + n + ' ' + b.unit + ', at most ' + b.max : '';
}

// Date formatters by name: making one costs far more than using it, and the
// gauges and the calendar card format on every poll and every second.
const LOCALE_FORMATS = new Map();
function localeFormat(name, options) {
  let f = LOCALE_FORMATS.get(name);
  if (!f) LOCALE_FORMATS.set(name, (f = new Intl.DateTimeFormat(undefined, options)));
  return f;
}
