// Layout at a desktop, a small laptop and a phone window in every skin,
// measured on the page (boxes and computed styles, never pictures): app grids
// one column when narrow and never a 0-px column, nothing past the right edge,
// no button in the browser's own style, no control drawn only with an emoji; a
// long held prompt leaves the tab strip and the reply box their room; feed
// dots in the status colours, Allow styled as approval, gauges at full size.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {withFurnishedServer} from './furnished.mjs';
import {openPage} from './harness.mjs';
import {awaitPrompts, holdPrompt, permissionRequest} from './hook.mjs';

const SIZES = [
  {name: 'desktop', viewport: {width: 1440, height: 900}},
  {name: 'laptop', viewport: {width: 1024, height: 768}},
  {name: 'phone', viewport: {width: 390, height: 844}, touch: true},
];
const SID = 'aaaaaaaa-0000-4000-8000-000000000001';
const LONG_DIR = '/home/ann/' + 'a-rather-long-folder-name-'.repeat(5) + 'end';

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
// long folder, two usage limits with a forecast, and a skill.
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
      limits: [{kind: 'session', percent: 42, resets_at: resets}, {kind: 'weekly_all', percent: 71, resets_at: resets}],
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
                   JSON.stringify([issue(1, 'write the notes', 'todo'), issue(2, 'ship the build', 'doing')]));
  const project = path.join(home, '.claude', 'projects', '-tmp-proj');
  fs.mkdirSync(path.join(project, 'memory'), {recursive: true});
  fs.writeFileSync(path.join(project, 'memory', 'deploy.md'),
                   '---\nname: Deploy notes\ndescription: how we ship\ntype: project\n---\nTag, then push.\n');
  const line = (type, content, n) => JSON.stringify({type, uuid: 'u' + n, timestamp: '2026-01-01T00:00:00Z',
    sessionId: SID, message: {role: type, content}}) + '\n';
  fs.writeFileSync(path.join(project, SID + '.jsonl'),
                   line('user', 'fix the login form', 1) + line('assistant', 'Looking at it now.', 2));
}

// One server for a test, with the fixture above; `mcp list` names two servers.
const withServer = fn => withFurnishedServer({
  seed,
  ideas: '# Ideas\n\n- see [a link](javascript:alert(1)) here\n',
  mcp: 'alpha: npx alpha - ✔ Connected\nbeta: node beta.js - ✘ Failed to connect\n',
}, fn);

// A page at one size with the fixture's snapshot (and no Docker or calendar).
async function open(server, size) {
  const p = await openPage(server, {
    viewport: size.viewport,
    touch: size.touch,
    beforeGoto: page => {
      const reply = body => route => route.fulfill({contentType: 'application/json', body: JSON.stringify(body)});
      return Promise.all([
        page.route('**/api/snapshot*', route => reply(snapshot())(route)),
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
        await check(`${skin}/session`, ['#app-claude']);
        const title = await page.$eval('#sessTitle', el => el.getBoundingClientRect().width);
        assert.ok(title >= 150, `${size.name} ${skin}: the session title is ${title} px wide`);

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

test('a long held prompt leaves the tab strip and the reply box their room; Allow looks like approval', async () => {
  await withServer(async server => {
    const script = Array.from({length: 40}, (_, i) => `echo "step ${i + 1}" && make target-${i + 1}`).join('\n');
    // Held for as long as the server allows: three sizes in every skin take
    // minutes on a loaded machine, longer than the hook's usual wait.
    const hook = holdPrompt(server.port, permissionRequest('Bash', {command: script, description: 'Run the build'}, SID), '580');
    try {
      await awaitPrompts(server.base, 1);
      for (const size of SIZES) {
        const p = await open(server, size);
        const {page} = p;
        await openSession(page);
        await page.waitForSelector('#inbox:not([hidden]) .btn.approve');
        const skins = await page.evaluate(() => SKINS.map(s => s.id));
        for (const skin of skins) {
          await page.evaluate(id => setSkin(id), skin);
          const got = await page.evaluate(() => {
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
            const strip = document.getElementById('tabs');
            const tab = strip.querySelector('.tab.on');
            const out = {strip: Math.round(strip.getBoundingClientRect().height),
              tab: Math.round(tab.getBoundingClientRect().height), tabHit: reach(tab).hit,
              reply: reach(document.getElementById('replyText'))};
            // Every part of the held prompt is reachable within its panel.
            const inbox = document.getElementById('inbox');
            out.inbox = Math.round(inbox.getBoundingClientRect().height);
            inbox.scrollTop = inbox.scrollHeight;
            out.allow = reach(inbox.querySelector('.btn.approve')).hit;
            inbox.scrollTop = 0;
            const allow = getComputedStyle(inbox.querySelector('.btn.approve'));
            const deny = getComputedStyle(inbox.querySelector('.btn.danger'));
            const token = name => {
              const probe = document.createElement('i');
              probe.style.color = `var(${name})`;
              document.body.append(probe);
              const c = getComputedStyle(probe).color;
              probe.remove();
              return c;
            };
            out.style = {allowBg: allow.backgroundColor === token('--active'), denyText: deny.color === token('--danger')};
            scrollTo(0, 0);
            return out;
          });
          const at = `${size.name} ${skin}: ${JSON.stringify(got)}`;
          assert.ok(got.strip >= got.tab && got.tab >= 24 && got.tabHit, 'tab strip squeezed at ' + at);
          assert.ok(got.reply.hit && got.reply.height >= 40 && got.reply.top >= 0 && got.reply.bottom <= size.viewport.height,
                    'reply box out of reach at ' + at);
          assert.ok(got.allow, 'Allow out of reach at ' + at);
          assert.ok(got.inbox <= size.viewport.height * 0.4, 'the prompt panel takes too much room at ' + at);
          assert.deepEqual(got.style, {allowBg: true, denyText: true}, 'Allow and Deny styles at ' + at);
        }
        await p.close();
      }
    } finally {
      hook.stop();
    }
  });
});

test('feed dots in the status colours, gauges at full size, in every skin', async () => {
  await withServer(async server => {
    const p = await open(server, SIZES[0]);
    const {page} = p;
    await page.evaluate(() => showApp('claude'));
    await page.waitForSelector('#feed .frow .dot.s-active');
    const skins = await page.evaluate(() => SKINS.map(s => s.id));
    for (const skin of skins) {
      await page.evaluate(id => setSkin(id), skin);
      const got = await page.evaluate(() => {
        const token = name => {
          const probe = document.createElement('i');
          probe.style.color = `var(${name})`;
          document.body.append(probe);
          const c = getComputedStyle(probe).color;
          probe.remove();
          return c;
        };
        const want = {active: token('--active'), attention: token('--attention'), idle: token('--accent'),
          offline: token('--offline')};
        const wrong = [];
        for (const [st, colour] of Object.entries(want)) {
          const dots = [...document.querySelectorAll(`#feed .dot.s-${st}`)];
          if (!dots.length) wrong.push('no feed dot ' + st);
          for (const d of dots)
            if (getComputedStyle(d).backgroundColor !== colour) wrong.push(`${st}: ${getComputedStyle(d).backgroundColor} not ${colour}`);
        }
        const gauges = [...document.querySelectorAll('#gauges .gauge svg')].map(s => {
          const r = s.getBoundingClientRect();
          return [Math.round(r.width), Math.round(r.height)];
        });
        return {wrong, gauges};
      });
      assert.deepEqual(got.wrong, [], skin);
      assert.deepEqual(got.gauges, [[120, 104], [120, 104]], skin);
    }
    await p.close();
  });
});
