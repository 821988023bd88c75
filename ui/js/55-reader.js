// The reader's place in a log: held at its end, or on one message, while its rows take their real heights; a redraw
// that keeps the rows whose markup did not change, and with them what the reader was looking at. No routes.

// Holding a log at its end, or a message of it in view. Its children lay out
// only near the screen (content-visibility), so their real heights arrive
// after the scroll that showed the place and push it away again; while a log
// is held, every change of its size or of a child's puts the place back. The
// hold ends as soon as the reader scrolls: wheel, keys, a touch drag, the
// scrollbar; a hold at the end also ends with any scroll that leaves the end,
// and one on a message with a press in the log (opening a result is reading).
const LOG_ENDS = new WeakMap();

function fromEnd(log) {
  return log.scrollHeight - log.scrollTop - log.clientHeight;
}

const SCROLL_KEYS = ['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End', ' '];

function logEnd(log, threshold) {
  let s = LOG_ENDS.get(log);
  if (s) return s;
  s = { held: false, top: 0, threshold, target: null, watch: null };
  LOG_ENDS.set(log, s);
  const away = () => releaseEnd(log);
  log.addEventListener(
    'wheel',
    (e) => {
      if (e.deltaY < 0 || s.target) away();
    },
    { passive: true },
  );
  log.addEventListener('touchmove', away, { passive: true });
  log.addEventListener('keydown', (e) => {
    if (
      s.target
        ? SCROLL_KEYS.includes(e.key)
        : ['ArrowUp', 'PageUp', 'Home'].includes(e.key) || (e.key === ' ' && e.shiftKey)
    )
      away();
  });
  // A press on the scrollbar lands on the log itself, outside its client area.
  log.addEventListener('pointerdown', (e) => {
    if (s.target || (e.target === log && (e.offsetX >= log.clientWidth || e.offsetY >= log.clientHeight))) away();
  });
  // A scroll above where the hold put the log; a log that only shrank is clamped back at its end.
  log.addEventListener(
    'scroll',
    () => {
      if (s.held && !s.target && log.scrollTop < s.top - 1 && fromEnd(log) > s.threshold) away();
    },
    { passive: true },
  );
  return s;
}

// The held place: the end, or the message centred in the log (its top at the
// log's top when it is taller than the log).
function putHeld(log, s) {
  if (!s.target) log.scrollTop = log.scrollHeight;
  else if (s.target.parentNode !== log) return releaseEnd(log);
  else {
    const box = log.getBoundingClientRect().top + log.clientTop;
    const r = s.target.getBoundingClientRect();
    log.scrollTop += r.top - box - Math.max(0, (log.clientHeight - r.height) / 2);
  }
  s.top = log.scrollTop;
}

function holdPlace(log, threshold, target) {
  const s = logEnd(log, threshold);
  s.held = true;
  s.target = target;
  if (!s.watch && typeof ResizeObserver === 'function')
    s.watch = new ResizeObserver(() => {
      if (s.held) putHeld(log, s);
    });
  if (s.watch) {
    s.watch.disconnect();
    s.watch.observe(log);
    for (const c of log.children) s.watch.observe(c);
  }
  putHeld(log, s);
}

function holdEnd(log, threshold) {
  holdPlace(log, threshold, null);
}

// Keeps one message of the log in view until the reader scrolls.
function holdMessage(log, el) {
  holdPlace(log, 80, el);
}

function releaseEnd(log) {
  const s = LOG_ENDS.get(log);
  if (!s || !s.held) return;
  s.held = false;
  s.target = null;
  if (s.watch) s.watch.disconnect();
}

// At the end for a redraw: held there, or within the threshold of it.
function atLogEnd(log, threshold) {
  const s = LOG_ENDS.get(log);
  return !!(s && s.held && !s.target) || fromEnd(log) <= threshold;
}

// Redraws a log from the markup of its rows (one row: an event's elements). A
// row whose markup is unchanged keeps its elements, and with them the height
// they were laid out at (a fresh element starts at the content-visibility
// estimate): new events only add elements. When the reader is not at the end,
// whatever still moves (a row above changed or dropped) is made up for: the
// first kept element in view stays where it was.
const LOG_ROWS = new WeakMap();

function drawRows(log, rows, keepPlace) {
  const before = LOG_ROWS.get(log) || new Map();
  const parts = rows.map((markup) => {
    const kept = before.get(markup);
    while (kept && kept.length) {
      const els = kept.shift();
      if (els.every((n) => n.parentNode === log)) return els;
    }
    return null;
  });
  const fresh = [];
  parts.forEach((els, i) => els || fresh.push(i));
  rowNodes(fresh.map((i) => rows[i])).forEach((els, k) => (parts[fresh[k]] = els));
  const after = new Map();
  rows.forEach((markup, i) => {
    if (!after.has(markup)) after.set(markup, []);
    after.get(markup).push(parts[i]);
  });
  const nodes = parts.flat();
  const anchor = keepPlace ? keptInView(log, new Set(nodes)) : null;
  const was = anchor && anchor.getBoundingClientRect().top;
  if (fresh.length < rows.length) reconcile(log, nodes);
  else {
    // Nothing kept (a first drawing): the rows go in at once, as one fragment.
    const all = document.createDocumentFragment();
    for (const n of nodes) all.appendChild(n);
    log.replaceChildren(all);
  }
  LOG_ROWS.set(log, after);
  if (anchor) log.scrollTop += anchor.getBoundingClientRect().top - was;
}

// The nodes of each row's markup, parsed at once: rows are joined with a
// comment between them, which no escaped text can hold.
function rowNodes(rows) {
  if (!rows.length) return [];
  const all = [...h(rows.join('<!--row-->')).childNodes];
  const out = [[]];
  for (const n of all) {
    if (n.nodeType === Node.COMMENT_NODE && n.data === 'row') out.push([]);
    else out[out.length - 1].push(n);
  }
  // A row whose markup left an element open would take the next rows inside it.
  return out.length === rows.length ? out : rows.map((m) => [...h(m).childNodes]);
}

// The first element in the log's view that the redraw keeps.
function keptInView(log, kept) {
  const kids = log.children;
  const top = log.getBoundingClientRect().top + log.clientTop;
  const bottom = top + log.clientHeight;
  let lo = 0;
  let hi = kids.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (kids[mid].getBoundingClientRect().bottom <= top) lo = mid + 1;
    else hi = mid;
  }
  for (let i = lo; i < kids.length && kids[i].getBoundingClientRect().top < bottom; i++)
    if (kept.has(kids[i])) return kids[i];
  return null;
}
