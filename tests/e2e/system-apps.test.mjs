// The machine's apps against the real server: Docker through a fake
// `docker`, the calendar on a fixed clock, ideas, restart against a fake
// build, cleaning up terminals, and the power menu's questions.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

import {fakeProgram, openPage, shot, startServer, until} from './harness.mjs';
import {onboarded, waitText} from './onboarded.mjs';

test('Docker: six rows, "+N more", host ports as chips', async () => {
  const line = i => JSON.stringify({
    ID: 'c' + i,
    Names: 'svc-' + i,
    Image: 'img/' + i,
    Status: 'Up 2 hours',
    Ports: i === 0 ? '0.0.0.0:8080->80/tcp, :::8080->80/tcp, 0.0.0.0:9443->443/tcp, 0.0.0.0:7000->7000/tcp' : '',
  });
  const docker = fakeProgram('docker', {'docker.out': Array.from({length: 8}, (_, i) => line(i)).join('\n') + '\n'});
  const server =
      await startServer({setup: (home, tmp) => (onboarded(home), docker.link(path.join(tmp, 'bin'))), env: docker.env});
  const p = await openPage(server);
  try {
    const {page} = p;
    await page.waitForSelector('#dockerPanel:not([hidden]) .dock-row');
    assert.equal(await page.locator('#docker .dock-row').count(), 6);
    assert.equal(await page.textContent('#dockNote'), '8 running');
    await waitText(page, '+2 more');
    const first = page.locator('#docker .dock-row').first();
    assert.equal(await first.getAttribute('title'), 'img/0 · c0');
    assert.equal(await first.locator('.dock-status').textContent(), '2 hours');
    assert.deepEqual(await first.locator('.dock-port').allTextContents(), [':8080', ':9443']);
    assert.equal(await first.locator('.dock-port').first().getAttribute('href'), 'http://localhost:8080');
    await p.close();
  } finally {
    await server.stop();
    fs.rmSync(docker.dir, {recursive: true, force: true});
  }
});

test('calendar: labels on a fixed clock, a label that ticks without redrawing the card, links checked', async () => {
  const server = await startServer({setup: onboarded});
  const t0 = new Date('2026-03-02T10:00:00').getTime();
  const iso = ms => new Date(ms).toISOString();
  const min = 60000;
  let meetings = [
    {
      title: 'Standup',
      start: iso(t0 + 9 * min + 20000),
      end: iso(t0 + 24 * min),
      calendar: 'Work',
      link: 'https://meet.example/abc'
    },
    {title: '', start: iso(t0 + 61 * min), end: iso(t0 + 91 * min), link: 'javascript:alert(1)'},
    {title: 'Offsite', start: iso(t0 + 2 * 1440 * min), end: iso(t0 + 2 * 1440 * min + 30 * min), calendar: 'Team'},
  ];
  const p = await openPage(server, {
    clock: t0,
    beforeGoto: page => page.route('**/api/calendar', route => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({configured: true, meetings, errors: ['feed 2: 404']}),
    })),
  });
  try {
    const {page} = p;
    const cases = await page.evaluate(([t0, min]) => {
      const m = (s, e) => meetingLabel({start: t0 + s * min, end: t0 + e * min}, t0);
      return [m(9, 30), m(61, 90), m(-5, 25), m(10, 20), m(11, 20), m(1500, 1530)];
    }, [t0, min]);
    assert.deepEqual(cases.map(c => [c.label, c.on, c.soon]), [
      ['in 9m', false, true],
      ['in 1h 1m', false, false],
      ['now · 25m left', true, false],
      ['in 10m', false, true],
      ['in 11m', false, false],
      [cases[5].label, false, false],
    ]);
    assert.equal(cases[5].label, 'Tomorrow');

    await page.waitForSelector('#calCard .cal-label');
    assert.equal(await page.textContent('#calCard .cal-label'), 'in 9m');
    assert.ok(await page.locator('#calCard.soon').count());
    assert.equal(await page.textContent('#calCard .cal-title'), 'Standup');
    assert.equal(await page.getAttribute('#calCard .cal-join', 'href'), 'https://meet.example/abc');
    assert.equal(await page.locator('#calCard .cal-next').count(), 2);
    assert.match(await page.locator('#calCard .cal-next').first().textContent(), /\(no title\) 30m/);
    assert.equal(await page.locator('#calCard .cal-next').first().locator('a').count(), 0);
    assert.match(await page.locator('#calCard .cal-next').nth(1).textContent(), /Offsite 30m · Team/);
    assert.equal(await page.textContent('#calNote'), '1 feed error');
    assert.equal(await page.getAttribute('#calNote', 'title'), 'feed 2: 404');

    await page.evaluate(() => (document.querySelector('#calCard .cal-title').dataset.mark = 'same'));
    await page.clock.fastForward(2 * min);
    await page.waitForFunction(() => document.querySelector('#calCard .cal-label').textContent === 'in 7m');
    assert.equal(await page.evaluate(() => document.querySelector('#calCard .cal-title').dataset.mark), 'same');
    await page.clock.fastForward(10 * min);
    await page.waitForFunction(() => document.querySelector('#calCard .cal-label').textContent === 'now · 12m left');
    assert.ok(await page.locator('#calCard.on').count());
    await shot(page, 'calendar');

    meetings = [];
    await page.route(
        '**/api/calendar',
        route => route.fulfill(
            {contentType: 'application/json', body: JSON.stringify({configured: false, meetings: [], errors: []})}));
    await page.evaluate(() => loadCalendar());
    await page.click('#calCard [data-cal="settings"]');
    await page.waitForFunction(() => curApp === 'settings' && store.get('corv.section') === 'integrations');
    await p.close();
  } finally {
    await server.stop();
  }
});

test('ideas: added through the dialog and drawn from IDEAS.md, bounded in bytes as the route counts them', async () => {
  const source = fs.mkdtempSync(path.join(os.tmpdir(), 'corv-src-'));
  fs.writeFileSync(
      path.join(source, 'IDEAS.md'), '# Ideas\n\n- a wrapped\n  line\n* [docs](https://example.com/docs) first\n');
  const server = await startServer({setup: onboarded, env: {CORVANTIS_SOURCE_DIR: source}});
  const p = await openPage(server);
  try {
    const {page} = p;
    await page.click('.ribbon [data-app="ideas"]');
    await page.waitForSelector('#ideasDlg[open] #ideaList h3');
    assert.equal(await page.textContent('#ideaList h3'), 'Ideas');
    assert.deepEqual(await page.locator('#ideaList li').allTextContents(), ['a wrapped line', 'docs first']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ideaInput');
    await page.fill('#ideaInput', 'paste screenshots <b>into</b> the reply box');
    await page.press('#ideaInput', 'Enter');
    await waitText(page, 'Added to IDEAS.md');
    await page.locator('#ideaList', {hasText: 'paste screenshots <b>into</b> the reply box'}).waitFor();
    assert.match(
        fs.readFileSync(path.join(source, 'IDEAS.md'), 'utf8'), /paste screenshots <b>into<\/b> the reply box/);
    // An idea is bounded in UTF-8 bytes of its trimmed text, as the route counts: 700 "€" are 2100 bytes, refused
    // before anything is sent; 666 of them and "ab" inside white space are 2000, taken whole.
    const posted = [];
    page.on('request', r => r.method() === 'POST' && posted.push(r.url()));
    await page.fill('#ideaInput', '€'.repeat(700));
    assert.equal(await page.textContent('#ideaBound'), '2100/2000 bytes: too long, not saved');
    await page.press('#ideaInput', 'Enter');
    await waitText(page, 'Too long: 2100 bytes, at most 2000');
    assert.equal(await page.inputValue('#ideaInput'), '€'.repeat(700));
    assert.deepEqual(posted, []);
    const most = '€'.repeat(666) + 'ab';
    await page.fill('#ideaInput', '\u3000 ' + most + ' ');
    assert.equal(await page.textContent('#ideaBound'), '2000/2000 bytes');
    await page.press('#ideaInput', 'Enter');
    await waitText(page, 'Added to IDEAS.md');
    assert.ok(fs.readFileSync(path.join(source, 'IDEAS.md'), 'utf8').includes('- ' + most + ' _(added '));
    assert.equal(await page.textContent('#ideaBound'), '0/2000 bytes');
    await page.click('#ideaClose');
    assert.equal(await page.locator('#ideasDlg[open]').count(), 0);
    await p.close();
  } finally {
    await server.stop();
    fs.rmSync(source, {recursive: true, force: true});
  }
});

test('restart: reloads once the rebuilt server answers with a new version; gives up after 60 tries', async () => {
  const build = fakeProgram('build', {});
  const opts = {
    env: {...build.env, CORVANTIS_RESTART_DELAY_MS: '50'},
    setup(home, tmp) {
      onboarded(home);
      build.link(path.join(tmp, 'bin'));
      opts.env.CORVANTIS_BUILD = path.join(tmp, 'bin', 'build');
    },
  };
  const server = await startServer(opts);
  try {
    const {version} = await server.json('/api/dev/version');
    const p = await openPage(server);
    await p.page.evaluate(() => (window.beforeRestart = true));
    await p.page.click('#restartBtn');
    await p.page.waitForFunction(
        () => window.beforeRestart === undefined && typeof store === 'object', null, {timeout: 20000});
    assert.notEqual((await server.json('/api/dev/version')).version, version);
    assert.ok(fs.existsSync(path.join(build.dir, 'calls', 'build.0')));
    await p.close();

    // A server that never comes back: the watch stops after 60 reads.
    let reads = 0;
    let clicked = false;
    const q = await openPage(server, {
      clock: Date.now(),
      beforeGoto: page => Promise.all([
        page.route('**/api/restart', route => route.fulfill({contentType: 'application/json', body: '{"ok":true}'})),
        page.route(
            '**/api/dev/version',
            route => {
              if (clicked) reads++;
              route.fulfill({contentType: 'application/json', body: '{"dev":false,"version":"v1"}'});
            }),
      ]),
    });
    await q.page.waitForTimeout(200);
    clicked = true;
    await q.page.click('#restartBtn');
    await q.page.waitForFunction(() => document.getElementById('restartBtn').textContent === '…');
    const failed = () =>
        q.page.evaluate(() => document.body.innerText.includes('Restart failed: server didn\'t come back'));
    for (let i = 0; i < 300 && !(await failed()); i++) {
      await q.page.clock.runFor(500);
      await new Promise(r => setTimeout(r, 30));
    }
    assert.ok(await failed());
    assert.equal(reads, 61);
    assert.equal(await q.page.textContent('#restartBtn'), '⟳');
    await q.close();
  } finally {
    await server.stop();
    fs.rmSync(build.dir, {recursive: true, force: true});
  }
});

test('clean up counts only the terminals that really closed and names the others', async () => {
  const server = await startServer({setup: onboarded});
  const p = await openPage(server, {
    beforeGoto: page => page.route(
        '**/api/local/*/close',
        route =>
            (route.request().url().includes('/s2/') ?
                 route.fulfill({status: 500, contentType: 'text/plain', body: 'couldn\'t stop the session'}) :
                 route.fulfill({contentType: 'application/json', body: '{"how":"tab","ok":true}'}))),
  });
  try {
    const {page} = p;
    await page.evaluate(() => {
      window.agents = () =>
          [{kind: 'local', sid: 's0', status: 'idle', main: true, human: 'orchestrator'},
           {kind: 'local', sid: 's1', status: 'idle', human: 'alpha'},
           {kind: 'local', sid: 's2', status: 'idle', human: 'beta'},
           {kind: 'local', sid: 's4', status: 'active', human: 'busy'},
      ];
      window.dropped = [];
      const open = ['s1', 's2', 's3', 's4'].map(sid => ({id: 'l' + sid, kind: 'local', sid, title: sid}));
      window.closeTabs = drop => (window.dropped = open.filter(drop).map(t => t.sid));
      // The tab strip's own list (a poll would write it over a stored one).
      TABS.splice(0, TABS.length, ...open);
    });
    page.once('dialog', d => {
      assert.equal(
          d.message(),
          'Close 2 idle terminal(s) and drop 1 tab(s) for sessions that aren\'t running? Closed sessions can be resumed.');
      d.accept();
    });
    await page.click('#powerBtn');
    await page.click('#popmenu button:has-text("Clean up finished terminals")');
    await waitText(page, 'Cleaned up 2 terminal(s); couldn\'t close beta (couldn\'t stop the session)');
    assert.ok(await page.locator('#toast.err').count());
    assert.deepEqual((await page.evaluate(() => window.dropped)).sort(), ['s1', 's3']);
    await p.close();
  } finally {
    await server.stop();
  }
});

test('power menu: shutting down and rebooting ask first, and a refusal sends nothing', async () => {
  const server = await startServer({setup: onboarded});
  // The reboot's restart is stood in: its server answers with a new version
  // once asked to restart.
  let restarted = false;
  const p = await openPage(server, {
    beforeGoto: page => Promise.all([
      page.route('**/api/restart', route => {
        restarted = true;
        route.fulfill({contentType: 'application/json', body: '{"ok":true}'});
      }),
      page.route('**/api/dev/version', route => route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({dev: false, version: restarted ? 'v2' : 'v1'}),
      })),
    ]),
  });
  try {
    const {page} = p;
    const posts = [];
    page.on('request', r => {
      if (r.method() === 'POST' && /\/api\/(shutdown|restart)$/.test(r.url())) posts.push(new URL(r.url()).pathname);
    });
    const shutdownAsk = 'Shut down all agents? Each leaves notes on where to pick up, then its tab closes within ' +
        '2 minutes. Always-on agents stay off until Corvantis restarts.';
    const rebootAsk =
        'Reboot? Every agent leaves notes and closes (up to 2 minutes), then Corvantis rebuilds and restarts.';
    // Picks an entry of the menu and answers its question; resolves once the
    // page has gone on past the answer.
    const pick = async (label, accept) => {
      const asked = new Promise(resolve => page.once('dialog', async d => {
        resolve(d.message());
        await (accept ? d.accept() : d.dismiss());
      }));
      await page.click('#powerBtn');
      await page.click(`#popmenu button:has-text("${label}")`);
      const message = await asked;
      await page.evaluate(() => 0);
      return message;
    };

    const entries = [['Shut down all agents', shutdownAsk], ['Reboot (shut down, then restart)', rebootAsk]];
    for (const [label, ask] of entries) {
      assert.equal(await pick(label, false), ask);
      assert.deepEqual(posts, [], label);
      assert.equal(await page.isDisabled('#powerBtn'), false, label);
    }

    assert.equal(await pick('Shut down all agents', true), shutdownAsk);
    await page.waitForFunction(() => document.getElementById('toast')?.textContent ===
                                   'Shutting down 0 agent(s); tabs close within 2 minutes');
    assert.deepEqual(posts, ['/api/shutdown']);
    assert.equal(await page.isDisabled('#powerBtn'), true);

    // The button stays disabled for the shutdown's two minutes; a reload
    // gives a page whose button works, to reboot from.
    await page.reload({waitUntil: 'domcontentloaded'});
    await page.waitForFunction(() => typeof store === 'object' && typeof TIMERS === 'object');
    await page.evaluate(() => (window.beforeReboot = true));
    posts.length = 0;
    assert.equal(await pick('Reboot (shut down, then restart)', true), rebootAsk);
    await page.waitForFunction(() => window.beforeReboot === undefined && typeof store === 'object');
    assert.deepEqual(posts, ['/api/shutdown', '/api/restart']);
    await p.close();
  } finally {
    await server.stop();
  }
});
