// Layout at a desktop, a small laptop and a phone window in every skin,
// measured on the page (boxes and computed styles, never pictures): app grids
// one column when narrow and never a 0-px column, nothing past the right edge,
// no button in the browser's own style, no control drawn only with an emoji;
// on a phone the header leaves the ribbon near the top and every ribbon app in
// reach, the session log keeps the view's width above its questions, the
// status board stacks its columns in order; a long held prompt leaves the tab
// strip and the reply box their room and its Allow in view; an opened session
// shows its log's end and the reply box; feed dots in the status colours, Allow
// styled as approval, the header on one line with four gauges (full size where
// there is room), their percent, label and countdown whole and apart; a phone's task list row gives its
// title a line of its own; right-to-left texts run right to left.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {withFurnishedServer} from './furnished.mjs';
import {openPage, shot} from './harness.mjs';
import {awaitPrompts, holdPrompt, permissionRequest} from './hook.mjs';

const SIZES = [
  {name: 'desktop', viewport: {width: 1440, height: 900}},
  {name: 'laptop', viewport: {width: 1024, height: 768}},
  {name: 'phone', viewport: {width: 390, height: 844}, touch: true},
];
const SID = 'aaaaaaaa-0000-4000-8000-000000000001';
const LONG_DIR = '/home/ann/' + 'a-rather-long-folder-name-'.repeat(5) + 'end';
const QUESTIONS = 21;
// 141 characters, in words of ordinary length.
const LONG_ISSUE = 'Make the retry of the upload grow its wait exponentially up to a cap, and show the operator ' +
  'which attempt is running and when the next starts';
const HEBREW = 'מה השתנה בטופס (גרסה 2.1)';
const ARABIC = 'تم إصلاح نموذج الدخول';

// What shows that an app has drawn what it loads.
const READY = {
  kanban: ['#kbBody [data-id]'],
  wa: ['#waLink .wa-state'],
  agents: ['#prList .sa-item'],
  context: ['#memList .mem-item', '#connList .conn-row'],
  flows: ['#flNodes [data-node]'],
  onto: ['#oMenu'],
  settings: ['#setForm'],
};

// The snapshot every page here is served: one agent in each status, one in a
// long folder, four usage limits (one whose label just fits a full-size gauge,
// one whose label fits none) with a forecast, and a skill.
function snapshot() {
  const now = Date.now();
  const resets = new Date(now + 5 * 3600e3).toISOString();
  return {
    local: [
      {id: SID, title: 'Fix the login form', cwd: '/tmp/proj', status: 'busy', doing: 'Editing files', updated: now},
      {id: 'bbbbbbbb-0000-4000-8000-000000000002', title: 'Asks a question', cwd: '/tmp/q', status: 'idle', ask: {q: 1},
        updated: now},
      {id: 'cccccccc-0000-4000-8000-000000000003', title: 'Waiting quietly', cwd: LONG_DIR, status: 'idle', updated: now},
    ],
    cyrus: [{name: 'gamma', url: 'http://gamma', status: 'offline', error: 'connect refused'}],
    cloud: [],
    skills: [{name: 'deploy', source: 'user', description: 'ship a build', uses: 3}],
    usage: {
      limits: [{kind: 'session', percent: 42, resets_at: resets}, {kind: 'weekly_all', percent: 71, resets_at: resets},
        {kind: 'weekly_opus', percent: 18, resets_at: resets}, {kind: 'weekly_oauth_apps', percent: 9, resets_at: resets}],
      fetched: now, source: 'corvantis',
      forecast: {bars: [0, 2, 4], eta_ms: null, hits_before_reset: false, pct_per_hour: 0.25, rate_per_hour: 5000},
    },
  };
}

function seed(home) {
  fs.mkdirSync(path.join(home, '.corvantis'), {recursive: true});
  fs.writeFileSync(path.join(home, '.corvantis', 'onboarded'), '');
  const issue = (n, text, col) => ({id: 'id' + n, text, col, pri: 2, n, at: 1700000000000 + n});
  fs.writeFileSync(path.join(home, '.corvantis', 'todos.json'),
                   JSON.stringify([issue(1, 'write the notes', 'todo'), issue(2, 'ship the build', 'doing'),
                                   issue(3, LONG_ISSUE, 'todo')]));
  const project = path.join(home, '.claude', 'projects', '-tmp-proj');
  fs.mkdirSync(path.join(project, 'memory'), {recursive: true});
  fs.writeFileSync(path.join(project, 'memory', 'deploy.md'),
                   '---\nname: Deploy notes\ndescription: how we ship\ntype: project\n---\nTag, then push.\n');
  const line = (type, content, n) => JSON.stringify({type, uuid: 'u' + n, timestamp: '2026-01-01T00:00:00Z',
    sessionId: SID, message: {role: type, content}}) + '\n';
  // The operator's 21 questions, each with a long answer: 21 cards in the questions panel.
  const asked = Array.from({length: QUESTIONS}, (_, i) =>
    line('user', `Why does step ${i + 1} of the retry grow exponentially?`, 10 + 2 * i) +
    line('assistant', `Step ${i + 1} doubles its wait each time: ` + 'the backoff grows exponentially until the cap. '.repeat(8),
         11 + 2 * i)).join('');
  fs.writeFileSync(path.join(project, SID + '.jsonl'),
                   line('user', 'fix the login form', 1) + line('assistant', 'Looking at it now.', 2) +
                   line('user', HEBREW, 3) + line('assistant', ARABIC, 4) + asked);
}

// The colours that style tokens (custom properties) of the current skin give, by name; run in the page.
function tokenColours(names) {
  const out = {};
  for (const name of names) {
    const probe = document.createElement('i');
    probe.style.color = `var(${name})`;
    document.body.append(probe);
    out[name] = getComputedStyle(probe).color;
    probe.remove();
  }
  return out;
}

// One server for a test, with the fixture above; `mcp list` names two servers.
const withServer = fn => withFurnishedServer({
  seed,
  ideas: '# Ideas\n\n- see [a link](javascript:alert(1)) here\n',
  mcp: 'alpha: npx alpha - ✔ Connected\nbeta: node beta.js - ✘ Failed to connect\n',
}, fn);

// A page at one size with the fixture's snapshot (or the one given) and no Docker or calendar.
async function open(server, size, shown = snapshot) {
  const p = await openPage(server, {
    viewport: size.viewport,
    touch: size.touch,
    beforeGoto: page => {
      const reply = body => route => route.fulfill({contentType: 'application/json', body: JSON.stringify(body)});
      return Promise.all([
        page.route('**/api/snapshot*', route => reply(shown())(route)),
        page.route('**/api/docker', reply({available: false, containers: []})),
        page.route('**/api/calendar', reply({configured: false, meetings: [], errors: []})),
      ]);
    },
  });
  p.page.setDefaultTimeout(60000);
  await p.page.waitForFunction(() => state !== null && snap !== null && snap.local && snap.local.length === 3);
  return p;
}

const show = async (page, app) => {
  await page.evaluate(id => showApp(id), app);
  await page.waitForSelector(`#app-${app}:not([hidden])`);
  for (const sel of READY[app] || []) await page.waitForSelector(sel);
};

const openSession = async page => {
  await page.evaluate(sid => openTab({id: 'l' + sid, kind: 'local', sid, title: 'Fix the login form'}), SID);
  await page.waitForFunction(() => session && session.drawn);
};

// What is wrong with the layout of the elements under `roots` (selectors):
// anything drawn past the window's right edge (inside what clips it), a
// grid column 0 px wide, an app grid of several columns in a narrow or
// portrait window, a button in the browser's own style, a control whose
// only content is an emoji (an empty box without an emoji font).
function layoutProblems(roots) {
  const W = innerWidth;
  const narrow = matchMedia('(max-width: 1100px), (orientation: portrait)').matches;
  const out = [];
  const name = el => el.id ? '#' + el.id
    : el.tagName.toLowerCase() + (typeof el.className === 'string' && el.className.trim()
      ? '.' + el.className.trim().split(/\s+/).join('.') : '');
  const where = el => {
    const parts = [];
    for (let e = el; e && e !== document.body && parts.length < 4; e = e.parentElement) parts.unshift(name(e));
    return parts.join(' > ');
  };
  const probe = document.createElement('button');
  probe.style.all = 'revert';
  probe.textContent = 'x';
  document.body.append(probe);
  const ua = getComputedStyle(probe);
  const uaBg = ua.backgroundColor;
  const uaBorder = ua.borderTopStyle;
  probe.remove();
  const emojiOnly = /^(?:[\p{Emoji_Presentation}\u{1F000}-\u{1FFFF}\uFE0F\u200D]|\s)+$/u;
  if (document.documentElement.scrollWidth > W + 1)
    out.push(`the page is ${document.documentElement.scrollWidth} px wide in a ${W} px window`);
  for (const root of roots.map(s => document.querySelector(s)).filter(Boolean)) {
    for (const el of [root, ...root.querySelectorAll('*')]) {
      const r = el.getBoundingClientRect();
      const cs = getComputedStyle(el);
      if (!r.width || !r.height || cs.visibility === 'hidden') continue;
      let right = r.right;
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement)
        if (getComputedStyle(a).overflowX !== 'visible') right = Math.min(right, a.getBoundingClientRect().right);
      if (right > W + 1 && r.left < W) out.push(`${where(el)} reaches x=${Math.round(right)}`);
      if (cs.display === 'grid' && el.children.length) {
        const cols = cs.gridTemplateColumns.match(/[\d.]+px/g) || [];
        if (cols.some(c => parseFloat(c) === 0)) out.push(`${where(el)} has a 0-px column (${cs.gridTemplateColumns})`);
        if (narrow && root.classList.contains('subapp') && (el === root || el.parentElement === root) && cols.length > 1)
          out.push(`${where(el)} keeps ${cols.length} columns (${cs.gridTemplateColumns})`);
      }
      if (el.tagName === 'BUTTON' && (cs.backgroundColor === uaBg || (cs.borderTopStyle === uaBorder && uaBorder !== 'solid')))
        out.push(`${where(el)} "${el.textContent.trim()}" is in the browser's own style`);
      if (el.matches('button, a, summary, [role="button"]') && !el.querySelector('svg, img')) {
        const text = el.textContent.trim();
        if (text && emojiOnly.test(text)) out.push(`${where(el)} is drawn only with "${text}"`);
      }
    }
  }
  return out;
}

// The header and the ribbon: where the ribbon starts, the ribbon buttons that
// cannot be hit where they are drawn (off the window or under something), and
// whether the narrow rules hold (search alone on its line, labels and key
// hints hidden).
function headerLayout() {
  scrollTo(0, 0);
  const narrow = matchMedia('(max-width: 1100px), (orientation: portrait)').matches;
  const phone = matchMedia('(max-width: 700px), (orientation: portrait)').matches;
  const ribbon = document.getElementById('ribbon').getBoundingClientRect();
  const unreachable = [];
  for (const b of document.querySelectorAll('#ribbon button')) {
    const r = b.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (r.left < 0 || r.right > innerWidth || r.top < 0 || r.bottom > innerHeight || !hit || !b.contains(hit))
      unreachable.push(b.getAttribute('aria-label') || b.dataset.app);
  }
  const search = document.querySelector('.search-wrap').getBoundingClientRect();
  const beside = [...document.getElementById('hdr').children].filter(el => {
    const r = el.getBoundingClientRect();
    return el.className !== 'search-wrap' && r.height && r.bottom > search.top + 1 && r.top < search.bottom - 1;
  }).map(el => el.id || el.className);
  const shown = [...document.querySelectorAll('#hdr .wide, #hdr kbd')].filter(el => el.getBoundingClientRect().width);
  return {narrow, phone, ribbonTop: Math.round(ribbon.top), unreachable, beside, labels: shown.length};
}

// The session view: the log's share of the view's width and how far below the
// log's end the reply box starts.
function sessionLayout() {
  const view = document.getElementById('view-session').getBoundingClientRect();
  const log = document.getElementById('sessLog').getBoundingClientRect();
  const reply = document.getElementById('replyText').getBoundingClientRect();
  return {share: log.width / view.width, below: Math.round(reply.top - log.bottom),
    cards: document.querySelectorAll('#qPanel .q-card').length};
}

// The clean skin's status board: its columns, and its status columns' heads in
// reading order (top to bottom, then left to right).
function boardLayout() {
  const board = document.getElementById('board');
  const cols = getComputedStyle(board).gridTemplateColumns.split(' ').length;
  const heads = [...board.querySelectorAll('.bcol')].map(c => ({st: c.className.match(/s-(\w+)/)[1],
    r: c.getBoundingClientRect()})).sort((a, b) => Math.round(a.r.top - b.r.top) || a.r.left - b.r.left).map(c => c.st);
  return {cols, heads};
}

test('every app at every size in every skin: one column when narrow, nothing cut or past the edge', async () => {
  await withServer(async server => {
    const run = async size => {
      const p = await open(server, size);
      const {page} = p;
      const {apps, skins} = await page.evaluate(() => ({
        apps: [...APPS.map(a => a.id), ...FOOT_APPS],
        skins: SKINS.map(s => s.id),
      }));
      const problems = [];
      const check = async (what, roots) => {
        for (const problem of await page.evaluate(layoutProblems, roots)) problems.push(`${size.name} ${what}: ${problem}`);
      };
      for (const skin of skins) {
        await page.evaluate(id => setSkin(id), skin);
        for (const app of apps) {
          await show(page, app);
          await check(`${skin}/${app}`, ['#hdr', '#ribbon', `#app-${app}`]);
        }
        await show(page, 'claude');
        const head = await page.evaluate(headerLayout);
        const at = `${size.name} ${skin}: ${JSON.stringify(head)}`;
        assert.deepEqual(head.unreachable, [], 'ribbon apps out of reach at ' + at);
        if (head.phone) assert.deepEqual(head.beside, [], 'the search box shares its line at ' + at);
        if (head.narrow) assert.equal(head.labels, 0, 'labels or key hints shown at ' + at);
        if (size.name === 'phone') assert.ok(head.ribbonTop <= 200, 'the ribbon starts too low at ' + at);
        await show(page, 'claude');
        await page.evaluate(() => openComposer());
        await page.waitForSelector('#view-new:not([hidden]) #cmpGo');
        await check(`${skin}/composer`, ['#app-claude']);
        // The three places for a session: one width each, their key hints no wider than the hint.
        const targets = await page.$$eval('.cmp-targets .target', ts => ts.map(t => ({
          w: Math.round(t.getBoundingClientRect().width),
          kbd: t.querySelector('kbd').getBoundingClientRect().width,
        })));
        assert.equal(targets.length, 3);
        assert.equal(new Set(targets.map(t => t.w)).size, 1, `${size.name} ${skin}: target widths ${JSON.stringify(targets)}`);
        for (const t of targets) assert.ok(t.kbd < t.w / 2, `${size.name} ${skin}: a key hint as wide as its card`);
        await openSession(page);
        await page.waitForFunction(n => document.querySelectorAll('#qPanel .q-card').length === n, QUESTIONS);
        await check(`${skin}/session`, ['#app-claude']);
        const title = await page.$eval('#sessTitle', el => el.getBoundingClientRect().width);
        assert.ok(title >= 150, `${size.name} ${skin}: the session title is ${title} px wide`);
        if (head.phone) {
          // The questions go under the log, which keeps the width; the reply box follows within a screen.
          const sess = await page.evaluate(sessionLayout);
          assert.ok(sess.share >= 0.9 && sess.below <= size.viewport.height,
                    `${size.name} ${skin}: session view ${JSON.stringify(sess)}`);
        }

        await page.evaluate(() => selectTab('radar'));
        if (skin === 'clean') {
          // The status board's cards hold their texts, however long a folder.
          await page.waitForSelector('#board .bcard');
          const over = await page.$$eval('#board .bcard', cards => cards.flatMap(card => {
            const edge = card.getBoundingClientRect().right;
            return [...card.querySelectorAll('*')].filter(e => e.getBoundingClientRect().right > edge + 0.5)
              .map(e => e.className + ': ' + e.textContent);
          }));
          assert.deepEqual(over, [], size.name + ': texts past their card');
          if (head.narrow) {
            const board = await page.evaluate(boardLayout);
            assert.ok(board.cols <= (size.name === 'phone' ? 1 : 2), `${size.name}: ${board.cols} board columns`);
            assert.deepEqual(board.heads, ['attention', 'active', 'idle', 'offline'], size.name + ': board column order');
          }
        }
      }
      // The context app's panels stand apart.
      await show(page, 'context');
      const gaps = await page.$$eval('#app-context > .panel', ps => ps.map(p => p.getBoundingClientRect())
        .flatMap((r, i, rs) => i ? [Math.max(r.left - rs[i - 1].right, r.top - rs[i - 1].bottom)] : []));
      assert.equal(gaps.length, 2);
      for (const g of gaps) assert.ok(g >= 8, `${size.name}: context panels ${g} px apart`);
      // The ideas dialog: its controls, and a link to a refused address shows its text alone.
      await page.click('.ribbon [data-app="ideas"]');
      await page.waitForSelector('#ideasDlg[open] #ideaList li');
      await check('ideas', ['#ideasDlg']);
      assert.equal(await page.textContent('#ideaList li'), 'see a link here');
      await p.close();
      return problems;
    };
    const problems = (await Promise.all(SIZES.map(run))).flat();
    assert.deepEqual(problems, [], problems.join('\n'));
  });
});

test('long held prompts leave the tab strip and the reply box their room, Allow in view; Allow looks like approval', async () => {
  await withServer(async server => {
    const script = Array.from({length: 40}, (_, i) => `echo "step ${i + 1}" && make target-${i + 1}`).join('\n');
    const file = Array.from({length: 60}, (_, i) => `export const line${i + 1} = ${i + 1}; // the file's line ${i + 1}`).join('\n');
    // Held for as long as the server allows: three sizes in every skin take
    // minutes on a loaded machine, longer than the hook's usual wait.
    const hooks = [
      holdPrompt(server.port, permissionRequest('Bash', {command: script, description: 'Run the build'}, SID), '580'),
      holdPrompt(server.port, permissionRequest('Write', {file_path: '/tmp/proj/src/lines.js', content: file}, SID), '580'),
    ];
    try {
      await awaitPrompts(server.base, 2);
      const seen = new Set();
      for (const size of SIZES) {
        const p = await open(server, size);
        const {page} = p;
        await openSession(page);
        await page.waitForFunction(() => session && session.drawn && !document.getElementById('inbox').hidden);
        // Where the panel would leave the log too little room it is folded to its head: one click opens it.
        if (await page.evaluate(() => INBOX.folded)) await page.click('#inbox .ibx-bar');
        await page.waitForSelector('#inbox:not([hidden]) .btn.approve');
        const skins = await page.evaluate(() => SKINS.map(s => s.id));
        for (const [skin, shown] of skins.flatMap(skin => [[skin, 0], [skin, 1]])) {
          await page.evaluate(id => setSkin(id), skin);
          const got = await page.evaluate(([shown, tokens]) => {
            // Brings an element into the window by scrolling the page only
            // (a wide window does not scroll: there it must already be in view),
            // then asks what is drawn at its centre.
            const reach = el => {
              let r = el.getBoundingClientRect();
              if (r.top < 0 || r.bottom > innerHeight) {
                scrollBy(0, r.top - 20);
                r = el.getBoundingClientRect();
              }
              const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
              // What the scrolling and clipping boxes around it leave visible.
              let top = r.top, bottom = r.bottom;
              // (the body's overflow belongs to the window, which the page scroll above moved)
              for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
                if (getComputedStyle(a).overflowY === 'visible') continue;
                const ar = a.getBoundingClientRect();
                top = Math.max(top, ar.top);
                bottom = Math.min(bottom, ar.bottom);
              }
              return {top: Math.round(r.top), bottom: Math.round(r.bottom), height: Math.round(r.height),
                hit: !!hit && (hit === el || el.contains(hit)) && bottom - top >= r.height - 1};
            };
            scrollTo(0, 0);
            // The prompt to measure, picked with its dot in the panel's bar.
            document.querySelectorAll('#inbox .ibx-dot')[shown].click();
            const strip = document.getElementById('tabs');
            const tab = strip.querySelector('.tab.on');
            const out = {strip: Math.round(strip.getBoundingClientRect().height),
              tab: Math.round(tab.getBoundingClientRect().height), tabHit: reach(tab).hit,
              reply: reach(document.getElementById('replyText'))};
            // Allow is in view as the panel is drawn, and the whole input is
            // reachable within its own scrolling box.
            const inbox = document.getElementById('inbox');
            out.inbox = Math.round(inbox.getBoundingClientRect().height);
            out.tool = inbox.querySelector('.ibx-q').textContent;
            out.allow = inbox.scrollTop === 0 && reach(inbox.querySelector('.btn.approve')).hit;
            const input = inbox.querySelector('.ibx-input');
            input.scrollTop = input.scrollHeight;
            const last = [...input.querySelectorAll('pre')].pop().getBoundingClientRect();
            const box = input.getBoundingClientRect();
            out.input = {height: Math.round(box.height), end: last.bottom <= box.bottom + 1 && last.bottom > box.top};
            input.scrollTop = 0;
            const allow = getComputedStyle(inbox.querySelector('.btn.approve'));
            const deny = getComputedStyle(inbox.querySelector('.btn.danger'));
            out.style = {allowBg: allow.backgroundColor === tokens['--active'], denyText: deny.color === tokens['--danger']};
            scrollTo(0, 0);
            return out;
          }, [shown, await page.evaluate(tokenColours, ['--active', '--danger'])]);
          const at = `${size.name} ${skin}: ${JSON.stringify(got)}`;
          seen.add(got.tool);
          assert.ok(got.strip >= got.tab && got.tab >= 24 && got.tabHit, 'tab strip squeezed at ' + at);
          assert.ok(got.reply.hit && got.reply.height >= 40 && got.reply.top >= 0 && got.reply.bottom <= size.viewport.height,
                    'reply box out of reach at ' + at);
          assert.ok(got.allow, 'Allow out of view at ' + at);
          assert.ok(got.input.height >= 40 && got.input.end, 'the tool input out of reach at ' + at);
          assert.ok(got.inbox <= size.viewport.height * 0.4, 'the prompt panel takes too much room at ' + at);
          assert.deepEqual(got.style, {allowBg: true, denyText: true}, 'Allow and Deny styles at ' + at);
        }
        await p.close();
      }
      assert.deepEqual([...seen].sort(), ['Allow Bash?', 'Allow Write?']);
    } finally {
      for (const hook of hooks) hook.stop();
    }
  });
});

test('opening a session at 1440x900 and 1024x768 shows the log\'s last line and the whole reply box, with a prompt held', async () => {
  await withServer(async server => {
    const hook = holdPrompt(server.port, permissionRequest('Bash', {command: 'make build', description: 'Build'}, SID), '580');
    try {
      await awaitPrompts(server.base, 1);
      for (const size of SIZES.slice(0, 2)) {
        const p = await open(server, size);
        const {page} = p;
        // (folded to its head where the page opens on the session and the log needs the room)
        await page.waitForSelector('#inbox:not([hidden]) .btn.approve', {state: 'attached'});
        const skins = await page.evaluate(() => SKINS.map(s => s.id));
        for (const skin of skins) {
          // The session's tab is open already; it is chosen in the tab strip at the page's top.
          await page.evaluate(([id, sid]) => {
            setSkin(id);
            openTab({id: 'l' + sid, kind: 'local', sid, title: 'Fix the login form'});
            selectTab('radar');
            scrollTo(0, 0);
          }, [skin, SID]);
          await page.click(`#tabs .tab[data-id="l${SID}"]`);
          await page.waitForFunction(() => session && session.drawn && document.querySelectorAll('#sessLog .msg').length > 40);
          // Held at its end by the page once drawn.
          await page.waitForFunction(() => {
            const log = document.getElementById('sessLog');
            return log.scrollHeight - log.scrollTop - log.clientHeight < 2;
          });
          const got = await page.evaluate(() => {
            const log = document.getElementById('sessLog').getBoundingClientRect();
            const last = [...document.querySelectorAll('#sessLog .msg')].pop().getBoundingClientRect();
            const reply = document.getElementById('replyBar').getBoundingClientRect();
            return {scroll: scrollY, window: innerHeight, log: [Math.round(log.top), Math.round(log.bottom)],
              last: Math.round(last.bottom), reply: [Math.round(reply.top), Math.round(reply.bottom)]};
          });
          await shot(page, `session-opened-${size.name}-${skin}`);
          const at = `${size.name} ${skin}: ${JSON.stringify(got)}`;
          assert.equal(got.scroll, 0, at);
          assert.ok(got.log[1] <= got.window && got.last <= got.log[1] + 1 && got.last > got.log[0],
                    'the log\'s last line is out of view at ' + at);
          assert.ok(got.reply[0] >= 0 && got.reply[1] <= got.window, 'the reply box is out of view at ' + at);
        }
        await p.close();
      }
    } finally {
      hook.stop();
    }
  });
});

test('feed dots in the status colours; four gauges and the forecast on the header\'s one line, full size where there is room, their texts whole and apart, in every skin', async () => {
  await withServer(async server => {
    const sizes = [{name: 'wide', viewport: {width: 1920, height: 1080}}, SIZES[0], SIZES[1]];
    for (const size of sizes) {
      const p = await open(server, size);
      const {page} = p;
      await page.evaluate(() => showApp('claude'));
      await page.waitForSelector('#feed .frow .dot.s-active');
      await page.waitForSelector('#gauges .forecast');
      const skins = await page.evaluate(() => SKINS.map(s => s.id));
      for (const skin of skins) {
        await page.evaluate(id => setSkin(id), skin);
        const tokens = await page.evaluate(tokenColours, ['--active', '--attention', '--accent', '--offline']);
        const got = await page.evaluate(tokens => {
          const want = {active: tokens['--active'], attention: tokens['--attention'], idle: tokens['--accent'],
            offline: tokens['--offline']};
          const wrong = [];
          for (const [st, colour] of Object.entries(want)) {
            const dots = [...document.querySelectorAll(`#feed .dot.s-${st}`)];
            if (!dots.length) wrong.push('no feed dot ' + st);
            for (const d of dots)
              if (getComputedStyle(d).backgroundColor !== colour) wrong.push(`${st}: ${getComputedStyle(d).backgroundColor} not ${colour}`);
          }
          const gauges = [...document.querySelectorAll('#gauges .gauge')].map(g => {
            const r = g.querySelector('svg').getBoundingClientRect();
            const pct = g.querySelector('.g-pct');
            return {w: Math.round(r.width), h: Math.round(r.height),
              pct: parseFloat(getComputedStyle(pct).fontSize) * r.width / 120};
          });
          // Each label stays inside its gauge, whole unless it fits no gauge (then its full text is the tooltip);
          // the percent, the label and the countdown never overlap.
          const labels = [...document.querySelectorAll('#gauges .gauge')].map(g => {
            const label = g.querySelector('.g-label');
            const [outer, inner] = [g.getBoundingClientRect(), label.getBoundingClientRect()];
            const texts = ['.g-pct', '.g-label', '.g-reset'].map(sel => g.querySelector(sel).getBoundingClientRect());
            const over = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 &&
              Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
            return {text: label.textContent, title: label.title,
              inside: inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5,
              cut: label.scrollWidth > label.clientWidth || label.scrollHeight > label.clientHeight + 1,
              overlap: texts.some((a, i) => texts.slice(i + 1).some(b => over(a, b))),
              reset: g.querySelector('.g-reset').textContent};
          });
          // The header's parts, in the page's order, left to right on one line.
          const parts = [...document.getElementById('hdr').children].filter(el => el.getBoundingClientRect().height)
            .map(el => ({id: el.id || el.className, r: el.getBoundingClientRect()}));
          const oneLine = Math.max(...parts.map(p => p.r.top)) < Math.min(...parts.map(p => p.r.bottom));
          const inOrder = parts.every((p, i) => !i || p.r.left >= parts[i - 1].r.right);
          const forecast = document.querySelector('#gauges .forecast').getBoundingClientRect();
          return {wrong, gauges, labels, oneLine, inOrder, order: parts.map(p => p.id), forecast: forecast.width > 0,
            header: Math.round(document.getElementById('hdr').getBoundingClientRect().height)};
        }, tokens);
        const at = `${size.name} ${skin}: ${JSON.stringify(got)}`;
        assert.deepEqual(got.wrong, [], at);
        assert.ok(got.oneLine && got.inOrder, 'the header is not one line in order at ' + at);
        assert.deepEqual(got.order, ['skinMark', 'logo', 'restartBtn', 'powerBtn', 'ws', 'search-wrap', 'newBtn', 'allBtn',
          'gauges'], at);
        assert.ok(got.forecast, 'no forecast at ' + at);
        assert.equal(got.gauges.length, 4, at);
        for (const g of got.gauges) {
          assert.ok(g.pct >= 11, 'a gauge\'s percent under 11 px at ' + at);
          assert.ok(Math.abs(g.w * 104 / 120 - g.h) <= 1, 'a gauge out of proportion at ' + at);
          if (size.name === 'wide') assert.deepEqual([g.w, g.h], [120, 104], at);
        }
        assert.deepEqual(got.labels.map(l => [l.text, l.title, l.inside, l.overlap]), [
          ['5h', '5h', true, false], ['week', 'week', true, false], ['weekly opus', 'weekly opus', true, false],
          ['weekly oauth apps', 'weekly oauth apps', true, false]], at);
        assert.deepEqual(got.labels.slice(0, 3).map(l => l.cut), [false, false, false], 'a label cut at ' + at);
        for (const l of got.labels) assert.match(l.reset, /^4h \d\dm$/, at);
      }
      await p.close();
    }
  });
});

test('on a phone a task list row gives its title the row\'s width on a line of its own', async () => {
  await withServer(async server => {
    const p = await open(server, SIZES[2]);
    const {page} = p;
    await page.click('.ribbon [data-app="kanban"]');
    await page.waitForSelector('#kbBody .kb-row[data-id="id3"]');
    const skins = await page.evaluate(() => SKINS.map(s => s.id));
    for (const skin of skins) {
      await page.evaluate(id => setSkin(id), skin);
      const got = await page.$eval('#kbBody .kb-row[data-id="id3"]', row => {
        const box = el => el.getBoundingClientRect();
        const title = row.querySelector('.kb-title');
        const cs = getComputedStyle(row);
        const inner = box(row).width - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
        const above = ['.kb-n', '.kb-date', '[data-kb="col"]'].map(sel => box(row.querySelector(sel)));
        return {text: title.textContent.length, width: Math.round(box(title).width), inner: Math.round(inner),
          under: above.every(r => box(title).top >= r.bottom - 0.5),
          lines: Math.round(box(title).height / parseFloat(getComputedStyle(title).lineHeight))};
      });
      const at = `${skin}: ${JSON.stringify(got)}`;
      assert.equal(got.text, 141, at);
      assert.ok(got.width >= got.inner - 1 && got.under, 'the title is not on a line of its own at ' + at);
      assert.ok(got.lines <= 4, 'the title takes more than four lines at ' + at);
    }
    await p.close();
  });
});

test('right-to-left texts run right to left in bubbles, titles and list lines', async () => {
  await withServer(async server => {
    const rtl = () => {
      const s = snapshot();
      s.local[0].title = HEBREW;
      return s;
    };
    const p = await open(server, SIZES[0], rtl);
    const {page} = p;
    await page.evaluate(sid => openTab({id: 'l' + sid, kind: 'local', sid, title: 'מה השתנה'}), SID);
    await page.waitForFunction(() => session && session.drawn && document.querySelectorAll('#sessLog .msg').length > 4);
    const got = await page.evaluate(([he, ar, sid]) => {
      // The direction a text runs in, and whether a short line of it ends at its box's right edge.
      const look = el => {
        const text = [...el.querySelectorAll('*'), el].flatMap(e => [...e.childNodes]).find(n => n.nodeType === 3 && n.data.trim());
        const range = document.createRange();
        range.selectNodeContents(text);
        const box = text.parentElement.getBoundingClientRect();
        const pad = parseFloat(getComputedStyle(text.parentElement).paddingRight);
        return {rtl: el.matches(':dir(rtl)'), right: Math.abs(box.right - pad - range.getBoundingClientRect().right) < 2};
      };
      const bubble = t => [...document.querySelectorAll('#sessLog .msg .md')].find(el => el.textContent.includes(t));
      return {
        hebrew: look(bubble(he)),
        arabic: look(bubble(ar)),
        english: bubble('Looking at it now.').matches(':dir(rtl)'),
        title: document.getElementById('sessTitle').matches(':dir(rtl)'),
        tab: document.querySelector('#tabs .tab.on .tt').matches(':dir(rtl)'),
        feed: document.querySelector(`#feed .frow[data-id="l${sid}"] .fname`).matches(':dir(rtl)'),
        others: document.querySelector('#feed .frow:not([data-id$="1"]) .fname').matches(':dir(rtl)'),
      };
    }, [HEBREW, ARABIC, SID]);
    assert.deepEqual(got, {hebrew: {rtl: true, right: true}, arabic: {rtl: true, right: true}, english: false, title: true,
      tab: true, feed: true, others: false});
    await p.close();
  });
});
