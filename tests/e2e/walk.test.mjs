// A walk through the page for people to look at: every app (and every
// section of the settings, the ideas dialog and the inbox drawer) in every
// skin, one screenshot each under the artifacts folder; then every app again
// in every skin on a 390×844 touch screen (walk-phone-*). The apps and skins
// are read from the page itself, so a new one is walked without a change
// here. The page has something to show in each: memories, connectors from a
// fake `claude mcp list`, issues, a flow, ideas, and containers and meetings
// (their routes stood in). Any uncaught error on the page, and any file of the
// page's own the server does not serve, fails the walk at the view it
// happened in.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {withFurnishedServer} from './furnished.mjs';
import {openPage, shot} from './harness.mjs';

// What shows that an app has drawn what it loads; an app not listed here
// only has to be the one shown.
const READY = {
  claude: ['#dockerPanel:not([hidden]) .dock-row', '#calCard .cal-title'],
  kanban: ['#kbBody [data-id]'],
  wa: ['#waLink .wa-state'],
  agents: ['#prList .sa-item', '#agMemList .mem-item'],
  context: ['#memList .mem-item', '#connList .conn-row'],
  flows: ['#flNodes [data-node]'],
  onto: ['#oMenu'],
  settings: ['#setForm'],
};

function seed(home) {
  fs.mkdirSync(path.join(home, '.corvantis'), {recursive: true});
  fs.writeFileSync(path.join(home, '.corvantis', 'onboarded'), '');
  const issue = (n, text, col, pri) => ({id: 'id' + n, text, col, pri, n, at: 1700000000000 + n});
  fs.writeFileSync(path.join(home, '.corvantis', 'todos.json'), JSON.stringify([
    issue(1, 'write the release notes', 'todo', 2),
    issue(2, 'ship the build', 'doing', 4),
    issue(3, 'triage the crash reports', 'done', 1),
  ]));
  const mem = path.join(home, '.claude', 'projects', '-tmp-proj', 'memory');
  fs.mkdirSync(mem, {recursive: true});
  fs.writeFileSync(
      path.join(mem, 'deploy.md'),
      '---\nname: Deploy notes\ndescription: how we ship\ntype: project\n---\nTag, then push.\n');
}

// One screen's walk, with a server of its own: the two screens run as two
// tests, which the test runner may run side by side.
async function walkScreen(phone) {
  // `mcp list` names three servers.
  await withFurnishedServer({
    seed,
    ideas: '# Ideas\n\n- a dark mode for the docs\n- keyboard help on ?\n',
    mcp: 'alpha: npx alpha - ✔ Connected\nbeta: node beta.js - ✘ Failed to connect\n' +
        'claude.ai Notes: https://notes.example/mcp - ! Needs authentication\n',
  }, async server => {
    const min = 60000;
    const now = Date.now();
    const containers = [0, 1, 2].map(i => ({
      id: 'c' + i,
      name: 'svc-' + i,
      image: 'img/' + i,
      status: 'Up 2 hours',
      ports: i === 0 ? '0.0.0.0:8080->80/tcp' : '',
    }));
    const at = m => new Date(now + m * min).toISOString();
    const meetings = [
      {title: 'Standup', start: at(20), end: at(35), calendar: 'Work'},
      {title: 'Review', start: at(180), end: at(240)},
    ];
    // A page that reports its errors and its own files the server did not serve.
    const open = async (phone = false) => {
      const missing = [];
      const p = await openPage(server, {
        ...(phone ? {viewport: {width: 390, height: 844}, touch: true} : {}),
        beforeGoto: page => {
          page.on('response', r => {
            const u = new URL(r.url());
            if (u.port === String(server.port) && !u.pathname.startsWith('/api/') && r.status() >= 400)
              missing.push(`${r.status()} ${u.pathname}`);
          });
          // Docker's and the calendar's answers are stood in: the page hides
          // the Docker panel after one late answer, which `docker ps` gives
          // on a loaded machine (its limit is 4 seconds); the Docker test
          // drives the real route.
          const reply = body => route => route.fulfill({contentType: 'application/json', body: JSON.stringify(body)});
          return Promise.all([
            page.route('**/api/calendar', reply({configured: true, meetings, errors: []})),
            page.route('**/api/docker', reply({available: true, containers})),
          ]);
        },
      });
      return {...p, missing};
    };

    // Walks skins taken from `queue` until it is empty.
    const walker = async (p, queue, {apps, sections}, prefix = 'walk') => {
      const {page} = p;
      // Several pages drawing the radar on a loaded machine are slow to
      // answer; slow is no failure here.
      page.setDefaultTimeout(120000);
      let where = 'the first load';
      const clean = () => {
        assert.deepEqual(p.errors.map(e => e.stack || e.message), [], 'page errors at ' + where);
        assert.deepEqual(p.missing, [], 'files not served at ' + where);
      };
      const show = async app => {
        await page.evaluate(id => showApp(id), app);
        await page.waitForSelector(`#app-${app}:not([hidden])`);
        for (const sel of READY[app] || []) await page.waitForSelector(sel);
      };
      clean();
      for (let skin; (skin = queue.shift());) {
        where = skin;
        await page.evaluate(id => setSkin(id), skin);
        assert.equal(await page.getAttribute('html', 'data-skin'), skin);
        for (const app of apps) {
          where = `${skin}/${app}`;
          await show(app);
          if (app === 'settings') {
            for (const sec of sections) {
              where = `${skin}/settings/${sec}`;
              await page.evaluate(id => openSection(id), sec);
              await page.waitForSelector(`#setForm .set-sec[data-sec="${sec}"]:not([hidden])`);
              await shot(page, `${prefix}-${skin}-settings-${sec}`);
              clean();
            }
          } else {
            await shot(page, `${prefix}-${skin}-${app}`);
            clean();
          }
        }

        // An overlay: opened by a click, shot, closed again.
        const overlay = async (name, [open, shown], [close, gone]) => {
          where = `${skin}/${name}`;
          await page.click(open);
          await page.waitForSelector(shown);
          await shot(page, `${prefix}-${skin}-${name}`);
          await page.click(close);
          await page.waitForSelector(gone, {state: 'attached'});
          clean();
        };
        await overlay('ideas', ['.ribbon [data-app="ideas"]', '#ideasDlg[open] #ideaList li'],
                      ['#ideaClose', '#ideasDlg:not([open])']);
        await show('claude');
        await overlay('inbox', ['#bellBtn', '#drawer:not([hidden])'], ['#drawerClose', '#drawer[hidden]']);
      }
      await p.close();
    };

    const first = await open(phone);
    const lists = await first.page.evaluate(() => ({
      apps: [...APPS.map(a => a.id), ...FOOT_APPS],
      skins: SKINS.map(s => s.id),
      sections: SECTIONS.map(s => s.id),
    }));
    assert.ok(lists.apps.length >= 10 && lists.skins.length >= 2, JSON.stringify(lists));
    // A screenshot mostly waits for the page's drawing, one core's work:
    // three pages side by side walk the skins in about half the time. Each
    // skin is set on its own page only (no page loads the page state again),
    // so the pages do not change each other's skin. The phone shows
    // Settings on its first section only.
    const queue = [...lists.skins];
    const pages = [first, ...(await Promise.all([1, 2].map(() => open(phone))))];
    const walked = phone ? {apps: lists.apps, sections: lists.sections.slice(0, 1)} : lists;
    await Promise.all(pages.map(p => walker(p, queue, walked, phone ? 'walk-phone' : 'walk')));
  });
}

test('desktop: every app in every skin, screenshots, no page errors, every own file served', () => walkScreen(false));
test('phone: every app in every skin on a 390×844 touch screen, no page errors', () => walkScreen(true));
