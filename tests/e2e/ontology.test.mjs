// The ontology app in Chromium: the table names and cell renderers as tables,
// the sign-in card without a project and without the client library, and the
// record grid, form and links against a stand-in of the Supabase browser
// client served in place of /ui/supabase.js.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {startServer, openPage, shot} from './harness.mjs';

// West of UTC, a date read as UTC midnight would show the day before.
process.env.TZ = 'America/Los_Angeles';

const PROJECT = {SUPABASE_URL: 'https://abc.supabase.co', SUPABASE_PUBLISHABLE: 'sb_publishable_onto'};

function setupHome(home) {
  const state = {active: 'w1', workspaces: [{id: 'w1', name: 'Alpha', hue: 200, filters: [], cyrus: [], folder: null, repos: [], gemini_key: null, team: []}],
    calendars: [], linear_key: null, agent_chat: true, whatsapp: false};
  fs.mkdirSync(path.join(home, '.corvantis'), {recursive: true});
  fs.writeFileSync(path.join(home, '.corvantis', 'state.json'), JSON.stringify(state));
  fs.writeFileSync(path.join(home, '.corvantis', 'onboarded'), '');
}

// Opens the ontology app, with /ui/supabase.js answered by `supabaseJs`
// (a script text) or aborted (null).
async function openOnto(server, supabaseJs) {
  const ui = await openPage(server, {
    path: '/#onto',
    beforeGoto: (page, context) => context.route('**/ui/supabase.js', route =>
      supabaseJs === null ? route.abort() : route.fulfill({status: 200, contentType: 'text/javascript', body: supabaseJs})),
  });
  await ui.page.waitForSelector('#oMenu .o-item');
  return ui;
}

// A stand-in of the browser client: tables in memory, the query calls the app
// makes (select, insert, update, delete, eq, in, or, order, single), PostgREST's
// unique-violation code for a duplicate link, and password and magic-link
// sign-in. Everything it was asked is kept in window.__db.
function stubClient(seed) {
  return `(() => {
  if (window.supabase) return;
  const db = window.__db = {tables: ${JSON.stringify(seed)}, session: null, created: [], otp: null, calls: []};
  let n = 0;
  const stamp = () => new Date(Date.now() - 3600e3).toISOString();
  const newId = () => 'new-' + (++n);
  const cond = text => {
    const [col, op, ...rest] = text.split('.');
    const val = rest.join('.');
    if (op !== 'eq') throw new Error('unsupported ' + op);
    return r => String(r[col]) === val;
  };
  const parts = text => {
    const out = []; let depth = 0, cur = '';
    for (const ch of text) {
      if (ch === '(') depth++;
      if (ch === ')') depth--;
      if (ch === ',' && depth === 0) { out.push(cur); cur = ''; } else cur += ch;
    }
    out.push(cur);
    return out;
  };
  const orOf = text => {
    const tests = parts(text).map(p => {
      if (p.startsWith('and(')) { const all = parts(p.slice(4, -1)).map(cond); return r => all.every(t => t(r)); }
      return cond(p);
    });
    return r => tests.some(t => t(r));
  };
  class Query {
    constructor(table) { this.table = table; this.op = 'select'; this.filters = []; this.cols = '*'; }
    select(cols) { if (this.op === 'select') this.cols = cols || '*'; return this; }
    insert(v) { this.op = 'insert'; this.values = v; return this; }
    update(v) { this.op = 'update'; this.values = v; return this; }
    delete() { this.op = 'delete'; return this; }
    eq(c, v) { this.filters.push(r => String(r[c]) === String(v)); return this; }
    in(c, vs) { this.filters.push(r => vs.map(String).includes(String(r[c]))); return this; }
    or(text) { this.filters.push(orOf(text)); this.orText = text; return this; }
    order(c) { this.orderBy = c; return this; }
    single() { this.one = true; return this; }
    then(ok, fail) { return new Promise(r => setTimeout(r, 5)).then(() => this.run()).then(ok, fail); }
    run() {
      db.calls.push({table: this.table, op: this.op, or: this.orText});
      if (!db.session) return {data: null, error: {message: 'JWT expired'}};
      const rows = db.tables[this.table] = db.tables[this.table] || [];
      const hit = r => this.filters.every(f => f(r));
      if (this.op === 'select') {
        let out = rows.filter(hit);
        if (this.orderBy) out = out.slice().sort((a, b) => String(a[this.orderBy]).localeCompare(String(b[this.orderBy])));
        if (this.cols !== '*') out = out.map(r => Object.fromEntries(this.cols.split(',').map(c => [c, r[c]])));
        return {data: JSON.parse(JSON.stringify(out)), error: null};
      }
      if (this.op === 'insert') {
        const v = this.values;
        if (this.table === 'relationships' && rows.some(r => ['from_type', 'from_id', 'kind', 'to_type', 'to_id'].every(k => r[k] === v[k])))
          return {data: null, error: {code: '23505', message: 'duplicate key value violates unique constraint'}};
        const row = {id: newId(), created_at: stamp(), updated_at: stamp(), ...v};
        rows.push(row);
        return {data: this.one ? {...row} : [{...row}], error: null};
      }
      if (this.op === 'update') {
        const list = rows.filter(hit);
        list.forEach(r => Object.assign(r, this.values, {updated_at: new Date().toISOString()}));
        return {data: this.one ? {...list[0]} : list, error: null};
      }
      db.tables[this.table] = rows.filter(r => !hit(r));
      return {data: null, error: null};
    }
  }
  const subs = [];
  const tell = (event) => subs.forEach(cb => cb(event, db.session));
  window.supabase = {createClient(url, key, options) {
    db.created.push({url, key, flow: options && options.auth && options.auth.flowType});
    return {
      from: t => new Query(t),
      auth: {
        onAuthStateChange(cb) { subs.push(cb); setTimeout(() => cb('INITIAL_SESSION', db.session), 0); return {data: {subscription: {unsubscribe() {}}}}; },
        async signInWithPassword({email, password}) {
          if (password !== 'right') return {data: {}, error: {message: 'Invalid login credentials'}};
          db.session = {user: {id: 'u1', email}};
          tell('SIGNED_IN');
          tell('TOKEN_REFRESHED');
          return {data: {session: db.session}, error: null};
        },
        async signInWithOtp(args) { db.otp = args; return {data: {}, error: null}; },
        async signOut() { db.session = null; tell('SIGNED_OUT'); return {error: null}; },
      },
    };
  }};
})();`;
}

test('table names and cell renderers', async () => {
  const server = await startServer({setup: setupHome});
  const ui = await openPage(server, {path: '/#onto'});
  try {
    const {page} = ui;
    await page.waitForSelector('#oMenu .o-item');
    const sql = await (await fetch(server.base + '/api/setup/sql')).text();
    const tables = await page.evaluate(() => Object.fromEntries(oEntities().map(e => [e, otbl(e)])));
    assert.equal(Object.keys(tables).length, 53);
    for (const [entity, table] of [['Key Activity', 'key_activities'], ['Specialty', 'specialties'], ['Task Force', 'task_forces'],
      ['Value', 'company_values'], ['Person', 'people'], ['Customer Segment', 'customer_segments'], ['Key Result', 'key_results']])
      assert.equal(tables[entity], table, entity);
    // The page and the setup SQL the server serves agree on every table.
    for (const table of Object.values(tables)) assert.ok(sql.includes(`create table public.${table} (`), table);
    // The schema holds together: extra fields belong to tables, references
    // point at tables, links join entities.
    const schema = await page.evaluate(() => ({
      groups: Object.keys(ONTO).length,
      fields: Object.keys(ONTO_FIELDS),
      refs: Object.values(ONTO_FIELDS).flat().filter(([, t]) => t.startsWith('ref:')).map(([, t]) => t.slice(4)),
      links: ONTO_LINKS,
    }));
    const known = new Set(Object.values(tables));
    assert.equal(schema.groups, 8);
    assert.equal(schema.fields.length, 46);
    assert.deepEqual(schema.fields.filter(t => !known.has(t)), []);
    assert.deepEqual(schema.refs.filter(t => !known.has(t)), []);
    assert.equal(schema.links.length, 39);
    assert.deepEqual(schema.links.filter(([from, , to]) => !(from in tables) || !(to in tables)), []);

    const cells = await page.evaluate(() => {
      oRefs = {people: [{id: 'p1', name: 'Ada <Lovelace>'}]};
      const f = (entity, key) => oSchema(entity).find(x => x.key === key);
      const html = (entity, key, row) => oCell(entity, f(entity, key), row);
      const text = markup => {
        const d = document.createElement('div');
        d.innerHTML = markup;
        return d.textContent;
      };
      return {
        title: html('Goal', 'name', {name: 'Grow <fast>', description: 'Because'}),
        titleBare: html('Goal', 'name', {name: 'Solo', description: null}),
        text: html('Metric', 'unit', {unit: '<i>x</i>'}),
        textEmpty: html('Metric', 'unit', {unit: ''}),
        pill: html('Goal', 'status', {status: 'in_progress'}),
        pillHue: oHue('in_progress'),
        enum: text(html('Metric', 'kind', {kind: 'leading'})),
        numeric: text(html('Key Result', 'target', {target: 1234.5})),
        numericZero: text(html('Key Result', 'target', {target: 0})),
        money: text(html('Revenue Stream', 'annual_amount', {annual_amount: 2500})),
        progressFull: html('Company OKR', 'progress', {progress: 140}),
        progressText: text(html('Company OKR', 'progress', {progress: 140})),
        progressLow: html('Company OKR', 'progress', {progress: -5}),
        date: text(html('Key Result', 'due_date', {due_date: '2026-03-05'})),
        dateLocal: new Date(2026, 2, 5).toLocaleDateString(undefined, {year: 'numeric', month: 'short', day: 'numeric'}),
        boolTrue: text(html('Win Condition', 'met', {met: true})),
        boolEmpty: html('Win Condition', 'met', {met: null}),
        ref: text(html('Goal', 'owner_id', {owner_id: 'p1'})),
        refGone: html('Goal', 'owner_id', {owner_id: 'p9'}),
        ago: text(O_RENDER.ago(new Date(Date.now() - 3 * 3600e3).toISOString())),
        renderers: ['name', 'progress', 'owner_id', 'period', 'status'].map(k => oRendererOf('Company OKR', f('Company OKR', k)))
          .concat([oRendererOf('Revenue Stream', f('Revenue Stream', 'annual_amount'))]),
        colsOkr: oColumns('Department OKR').map(c => c.key),
        colsKr: oColumns('Key Result').map(c => c.key),
        colsMission: oColumns('Mission').map(c => c.key),
        labels: oSchema('Key Result').map(x => x.label),
      };
    });
    const dash = '<span class="o-dash">—</span>';
    assert.equal(cells.title, '<b class="o-title">Grow &lt;fast&gt;</b><span class="o-sub">Because</span>');
    assert.equal(cells.titleBare, '<b class="o-title">Solo</b>');
    assert.equal(cells.text, '&lt;i&gt;x&lt;/i&gt;');
    assert.equal(cells.textEmpty, dash);
    assert.equal(cells.pill, `<span class="o-pill" style="--ph:${cells.pillHue}">in progress</span>`);
    let hue = 7;
    for (const ch of 'in_progress') hue = (hue * 31 + ch.charCodeAt(0)) % 360;
    assert.equal(cells.pillHue, hue);
    assert.equal(cells.enum, 'leading');
    assert.equal(cells.numeric, (1234.5).toLocaleString('en-US'));
    assert.equal(cells.numericZero, '0');
    assert.equal(cells.money, '$2,500');
    assert.match(cells.progressFull, /width:100%/);
    assert.equal(cells.progressText.trim(), '140%');
    assert.match(cells.progressLow, /width:0%/);
    assert.equal(cells.date, cells.dateLocal);
    assert.equal(cells.date, 'Mar 5, 2026');
    assert.equal(cells.boolTrue, '✓');
    assert.equal(cells.boolEmpty, dash);
    assert.equal(cells.ref, 'Ada <Lovelace>');
    assert.equal(cells.refGone, dash);
    assert.equal(cells.ago, '3h ago');
    assert.deepEqual(cells.renderers, ['title', 'progress', 'ref', 'text', 'status', 'money']);
    assert.deepEqual(cells.colsOkr, ['name', 'department_id', 'owner_id', 'period', 'progress', 'status']);
    assert.deepEqual(cells.colsKr, ['name', 'objective_id', 'owner_id', 'target', 'current', 'status']);
    assert.deepEqual(cells.colsMission, ['name', 'status']);
    assert.deepEqual(cells.labels, ['Name', 'Description', 'Status', 'objective', 'owner', 'target', 'current', 'unit', 'due date']);

    // An unknown stored entity opens Vision.
    const title = await page.evaluate(() => {
      store.set('corv.entity', 'No Such Thing');
      showEntity(store.get('corv.entity'));
      return [$('oTitle').textContent, store.get('corv.entity')];
    });
    assert.deepEqual(title, ['VISION', 'Vision']);
  } finally {
    await ui.close();
    await server.stop();
  }
});

test('sign-in card: no project, and a project whose client library cannot be loaded', async () => {
  const cases = [
    {what: 'no project', env: {}, text: "Supabase isn't set up: Settings → Setup."},
    {what: 'library aborted', env: PROJECT, text: "Couldn't load supabase-js (offline?)."},
  ];
  for (const c of cases) {
    const server = await startServer({env: c.env, setup: setupHome});
    const ui = await openOnto(server, null);
    try {
      const {page} = ui;
      await page.waitForFunction(t => $('oSignMsg').textContent === t, c.text);
      const seen = await page.evaluate(() => ({
        card: !$('oSignIn').hidden,
        grid: !$('oGrid').hidden,
        disabled: ['oEmail', 'oPass', 'oSignBtn', 'oMagic'].every(id => $(id).disabled),
        list: $('oList').textContent,
      }));
      assert.deepEqual(seen, {card: true, grid: false, disabled: true, list: "Supabase isn't connected."}, c.what);
      await shot(page, `onto-${c.what.replace(/ /g, '-')}`);
    } finally {
      await ui.close();
      await server.stop();
    }
  }
});

test('records against a client stand-in: sign-in, grid, filters, sort, form, links and delete', async () => {
  const ago = h => new Date(Date.now() - h * 3600e3).toISOString();
  const seed = {
    objectives: [{id: 'ob1', name: 'Ship v2'}, {id: 'ob2', name: 'Hire'}],
    people: [{id: 'p1', name: 'Ada', created_at: ago(9), updated_at: ago(9)}],
    roles: [{id: 'r1', name: 'Tech Lead', created_at: ago(9), updated_at: ago(9)}, {id: 'r2', name: 'Reviewer', created_at: ago(9), updated_at: ago(9)}],
    key_results: [
      {id: 'k1', name: 'Latency p95 under 200ms', description: 'API', status: 'on_track', objective_id: 'ob1', owner_id: 'p1', target: 200, current: 250, created_at: ago(5), updated_at: ago(5)},
      {id: 'k2', name: 'Ten hires', status: 'at_risk', objective_id: 'ob2', target: 10, current: 2, created_at: ago(4), updated_at: ago(2)},
      {id: 'k3', name: 'Item 9', status: 'on_track', objective_id: 'ob1', created_at: ago(3), updated_at: ago(1)},
    ],
    relationships: [{id: 'l0', from_type: 'people', from_id: 'p1', kind: 'performs', to_type: 'roles', to_id: 'r2'}],
  };
  const server = await startServer({env: PROJECT, setup: setupHome});
  const ui = await openOnto(server, stubClient(seed));
  try {
    const {page} = ui;
    const created = await page.evaluate(() => window.__db.created);
    assert.deepEqual(created, [{url: PROJECT.SUPABASE_URL, key: PROJECT.SUPABASE_PUBLISHABLE, flow: 'pkce'}]);
    await page.waitForFunction(() => !$('oSignIn').hidden && !$('oEmail').disabled);
    assert.equal(await page.textContent('#oSignIn h3'), 'SIGN IN to read and edit the ontology');

    await page.fill('#oEmail', 'op@example.com');
    await page.click('#oSignBtn');
    assert.equal(await page.textContent('#oSignMsg'), 'Enter a password, or use the magic link.');
    await page.fill('#oPass', 'wrong');
    await page.click('#oSignBtn');
    await page.waitForFunction(() => $('oSignMsg').textContent === 'Invalid login credentials');
    await page.click('#oMagic');
    await page.waitForFunction(() => $('oSignMsg').textContent === 'Check your email for the link.');
    assert.deepEqual(await page.evaluate(() => window.__db.otp),
      {email: 'op@example.com', options: {emailRedirectTo: server.base + '/', shouldCreateUser: false}});

    await page.fill('#oPass', 'right');
    await page.click('#oSignBtn');
    await page.waitForFunction(() => !$('oGrid').hidden && $('oUser').textContent === 'op@example.com');
    assert.equal(await page.inputValue('#oPass'), '');

    // Key Results: three records, filters, search and sort.
    await page.click('#oMenu [data-ent="Key Result"]');
    await page.waitForFunction(() => document.querySelectorAll('#oList tbody tr').length === 3);
    const names = () => page.$$eval('#oList tbody tr .o-title', els => els.map(e => e.textContent));
    assert.equal(await page.textContent('#oCount'), '3');
    assert.deepEqual(await page.$$eval('#oFilters select', ss => ss.map(s => [s.dataset.filter, [...s.options].map(o => o.textContent)])), [
      ['objective_id', ['All objective', 'Hire', 'Ship v2']],
      ['owner_id', ['All owner', 'Ada']],
      ['status', ['All status', 'at_risk', 'on_track']],
    ]);
    await page.selectOption('#oFilters select[data-filter="objective_id"]', 'ob1');
    assert.equal(await page.textContent('#oCount'), '2 of 3');
    await page.fill('#oSearch', 'ADA');  // the owner's name, not the id, is searched
    assert.deepEqual(await names(), ['Latency p95 under 200ms']);
    await page.fill('#oSearch', 'zzz');
    assert.equal(await page.textContent('#oList'), 'Nothing matches.');
    await page.fill('#oSearch', '');
    await page.selectOption('#oFilters select[data-filter="objective_id"]', '');
    await page.click('#oList th[data-sort="name"]');
    assert.deepEqual(await names(), ['Item 9', 'Latency p95 under 200ms', 'Ten hires']);
    assert.equal(await page.textContent('#oList th[data-sort="name"]'), 'Name ▲');
    await page.click('#oList th[data-sort="name"]');
    assert.deepEqual(await names(), ['Ten hires', 'Latency p95 under 200ms', 'Item 9']);
    await page.click('#oList th[data-sort="name"]');
    assert.deepEqual(await names(), ['Latency p95 under 200ms', 'Ten hires', 'Item 9']);
    await page.click('#oList th[data-sort="updated_at"]');
    assert.deepEqual(await names(), ['Latency p95 under 200ms', 'Ten hires', 'Item 9']);
    await shot(page, 'onto-grid');

    // Create, then edit: an emptied number is saved as null.
    await page.click('#oNew');
    assert.equal(await page.textContent('#oForm h3'), 'New Key Result');
    // The browser refuses an empty name; blanks get past it and are refused here.
    await page.fill('#of-name', '   ');
    await page.click('#oForm button[type="submit"]');
    await page.waitForFunction(() => document.body.textContent.includes('Name is required'));
    await page.fill('#of-name', '  Churn below 2%  ');
    await page.fill('#of-target', '2.5');
    await page.selectOption('#of-objective_id', 'ob2');
    await page.click('#oForm button[type="submit"]');
    await page.waitForFunction(() => $('oForm').querySelector('h3')?.textContent === 'Edit Key Result');
    let row = await page.evaluate(() => window.__db.tables.key_results.find(r => r.name === 'Churn below 2%'));
    assert.deepEqual({target: row.target, current: row.current, objective: row.objective_id, due: row.due_date},
      {target: 2.5, current: null, objective: 'ob2', due: null});
    assert.equal(await page.textContent('#oCount'), '4');
    await page.fill('#of-target', '');
    await page.click('#oForm button[type="submit"]');
    await page.waitForFunction(id => window.__db.tables.key_results.find(r => r.id === id).target === null, row.id);

    // Links of a Person: add one, refuse the duplicate, show a deleted end.
    await page.click('#oMenu [data-ent="Person"]');
    await page.waitForFunction(() => document.querySelectorAll('#oList tbody tr').length === 1);
    await page.click('#oList tbody tr[data-id="p1"]');
    await page.waitForFunction(() => $('oLinks')?.textContent.includes('performs'));
    assert.match(await page.textContent('#oLinks'), /performs Reviewer\s*Role/);
    await page.selectOption('#oLinkRule', {label: 'performs Role'});
    await page.waitForFunction(() => $('oLinkTarget').options.length === 2);
    await page.selectOption('#oLinkTarget', 'r1');
    await page.click('#oLinkAdd');
    await page.waitForFunction(() => $('oLinks').querySelectorAll('.o-link').length === 2);
    await page.selectOption('#oLinkRule', {label: 'performs Role'});
    await page.waitForFunction(() => $('oLinkTarget').options.length === 2);
    await page.selectOption('#oLinkTarget', 'r1');
    await page.click('#oLinkAdd');
    await page.waitForFunction(() => document.body.textContent.includes('Already linked'));
    assert.equal(await page.evaluate(() => window.__db.tables.relationships.length), 2);
    await page.evaluate(() => {
      window.__db.tables.roles = window.__db.tables.roles.filter(r => r.id !== 'r2');
      oLinks('p1');
    });
    await page.waitForFunction(() => $('oLinks').textContent.includes('(deleted)'));
    await shot(page, 'onto-links');

    // Deleting the Tech Lead role removes the links that point at it.
    await page.click('#oMenu [data-ent="Role"]');
    await page.waitForFunction(() => document.querySelectorAll('#oList tbody tr').length === 1);
    page.once('dialog', d => {
      assert.equal(d.message(), 'Delete “Tech Lead”?');
      d.accept();
    });
    // The row's buttons show on hover.
    await page.hover('#oList tbody tr[data-id="r1"]');
    await page.click('#oList tbody tr[data-id="r1"] [data-del]');
    await page.waitForFunction(() => $('oList').textContent.startsWith('No Role records yet.'));
    assert.equal(await page.textContent('#oList'), 'No Role records yet. Press “+ New” to add one.');
    assert.deepEqual(await page.evaluate(() => window.__db.tables.relationships.map(r => r.id)), ['l0']);

    // Signing out hides the grid and shows the card again.
    await page.click('#oSignOut');
    await page.waitForFunction(() => $('oGrid').hidden && !$('oSignIn').hidden);
  } finally {
    await ui.close();
    await server.stop();
  }
});
