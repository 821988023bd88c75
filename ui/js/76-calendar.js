// Calendar: the next meetings from the calendar feeds, with a live label; routes: GET /api/calendar.

let meetings = null;

function dayLabel(date, now) {
  const midnight = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const days = Math.round((midnight(date) - midnight(now)) / 86400000);
  if (days === 0) return 'Today';
  if (days === 1) return 'Tomorrow';
  return localeFormat('day', { weekday: 'short', month: 'short', day: 'numeric' }).format(date);
}

function clockTime(date) {
  return localeFormat('clock', { hour: 'numeric', minute: '2-digit' }).format(date);
}

// The first meeting's state and label at `now`.
function meetingLabel(m, now) {
  const on = m.start <= now;
  const minutes = Math.round(((on ? m.end : m.start) - now) / 60000);
  const soon = !on && minutes <= 10;
  let label;
  if (on) label = `now · ${minutes}m left`;
  else if (minutes < 60) label = `in ${minutes}m`;
  else if (minutes < 1440) label = `in ${Math.floor(minutes / 60)}h ${minutes % 60}m`;
  else label = dayLabel(new Date(m.start), new Date(now));
  return { on, soon, label };
}

function calCardEl() {
  const panel = $('calPanel');
  if (panel && !$('calCard'))
    panel.innerHTML = '<div id="calCard" class="cal-card"></div><small id="calNote" class="sa-err" hidden></small>';
  return $('calCard');
}

async function refreshCalendar() {
  const card = calCardEl();
  let r;
  try {
    r = await api('GET', '/api/calendar');
  } catch (e) {
    meetings = null;
    same('calCard', null);
    if (card) card.innerHTML = html`<p class="sa-err">${e.message}</p>`;
    return;
  }
  const errors = r && Array.isArray(r.errors) ? r.errors : [];
  const note = $('calNote');
  if (note) {
    note.hidden = !errors.length;
    note.textContent = errors.length ? `${errors.length} feed error${errors.length > 1 ? 's' : ''}` : '';
    note.title = errors.map((e) => (typeof e === 'string' ? e : JSON.stringify(e))).join('\n');
  }
  if (!r || !r.configured) {
    meetings = null;
    same('calCard', null);
    if (card) {
      card.innerHTML = 'Add a Google Calendar feed in <a href="#settings" data-cal="settings">⚙ Settings</a>';
    }
    return;
  }
  meetings = (Array.isArray(r.meetings) ? r.meetings : [])
    .map((m) => ({ ...m, start: Date.parse(m.start), end: Date.parse(m.end) }))
    .filter((m) => !isNaN(m.start) && !isNaN(m.end));
  renderCalendar();
}

function loadCalendar() {
  return refreshCalendar();
}

function renderCalendar() {
  const card = calCardEl();
  if (!card || meetings === null) return;
  const now = Date.now();
  const ahead = meetings.filter((m) => m.end > now);
  if (!ahead.length) {
    if (!same('calCard', 'none')) card.innerHTML = '<p class="sa-muted">Nothing in the next 7 days</p>';
    return;
  }
  const [first, ...rest] = ahead;
  const st = meetingLabel(first, now);
  const join = safeUrl(first.link);
  const key = [first, rest.slice(0, 2), st.on, st.soon, dayLabel(new Date(first.start), new Date(now))];
  if (!same('calCard', key)) {
    const start = new Date(first.start);
    const next = rest.slice(0, 2).map((m) => {
      const link = safeUrl(m.link);
      return html`<div class="cal-next"><b>${clockTime(new Date(m.start))}</b> <span class="sa-muted">${dayLabel(new Date(m.start), new Date(now))}</span> <span>${
        m.title || '(no title)'
      }</span> <small>${Math.round((m.end - m.start) / 60000)}m${m.calendar ? ' · ' + m.calendar : ''}</small>${
        link ? html` <a href="${link}" target="_blank" rel="noopener" title="Join">↗</a>` : ''
      }</div>`;
    });
    card.innerHTML = html`<div class="cal-first"><div class="cal-label"></div><div class="cal-title">${first.title || '(no title)'}</div><div class="sa-muted">${dayLabel(
      start,
      new Date(now),
    )} ${clockTime(start)}–${clockTime(new Date(first.end))}${first.calendar ? ' · ' + first.calendar : ''}</div>${
      join ? html`<a class="primary cal-join" href="${join}" target="_blank" rel="noopener">Join</a>` : ''
    }</div>${next}`;
  }
  card.classList.toggle('soon', st.soon);
  card.classList.toggle('on', st.on);
  const label = card.querySelector('.cal-label');
  if (label && label.textContent !== st.label) label.textContent = st.label;
}

// The clock's second: only the label changes between fetches.
function drawCalendarClock() {
  if (meetings && meetings.length) renderCalendar();
}
