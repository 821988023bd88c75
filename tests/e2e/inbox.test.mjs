// The inbox's sources and shapes, its announcements (earcons and desktop
// notifications, spied), the panel and drawer, the alert settings, search
// and the global shortcuts.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {startServer, openPage, shot} from './harness.mjs';
import {awaitPrompts, holdPrompt, openSettingsSection, permissionRequest} from './hook.mjs';

// Spies installed before the page's script runs: a notification class that
// records what it shows, an audio context that records the oscillators it
// starts, and a window that never has the focus.
function spies({permission = 'granted', focused = false, notify = true} = {}) {
  return page => page.addInitScript(({permission, focused, notify}) => {
    window.shown = [];
    window.tones = [];
    class FakeNotification {
      constructor(title, opts) { window.shown.push({title, body: opts.body, tag: opts.tag}); }
      close() {}
    }
    FakeNotification.permission = permission;
    FakeNotification.requestPermission = async () => permission;
    window.Notification = FakeNotification;
    if (!focused) document.hasFocus = () => false;
    const param = () => ({value: 0, setValueAtTime() {}, linearRampToValueAtTime() {}, exponentialRampToValueAtTime() {}});
    const node = extra => Object.assign({connect() {}}, extra);
    window.AudioContext = class {
      constructor() { this.currentTime = 0; this.state = 'running'; this.destination = {}; }
      resume() {}
      createGain() { return node({gain: param()}); }
      createDelay() { return node({delayTime: param(), delay: true}); }
      createBiquadFilter() { return node({frequency: param(), filter: true}); }
      createOscillator() {
        const o = node({frequency: param(), detune: param(), start() {}, stop() {}});
        window.tones.push(o);
        return o;
      }
    };
    if (notify) localStorage.setItem('corv.notify', 'true');
  }, {permission, focused, notify});
}

async function withPage(opts, fn) {
  const server = await startServer(opts.server || {});
  const ui = await openPage(server, {beforeGoto: spies(opts.spies), ...opts.page});
  try {
    // A fresh home is not onboarded yet, which opens Settings first.
    await ui.page.evaluate(() => showApp('claude'));
    await fn(ui.page, server);
  } finally {
    await ui.close();
    await server.stop();
  }
}

const toast = (page, text) => page.waitForFunction(t => document.getElementById('toast')?.textContent === t, text);

test('items come from every source in order, with their shapes', () => withPage({}, async page => {
  const built = await page.evaluate(() => {
    window.agents = () => [
      {kind: 'cloud', id: 's1', sid: 's1', status: 'attention', title: 'Has a request', t: 1},
      {kind: 'cloud', id: 's2', sid: 's2', status: 'attention', title: 'Asks back', needs: 'Pick a branch', t: 2},
      {kind: 'cloud', id: 's3', sid: 's3', status: 'attention', title: 'Quiet', t: 3},
      {kind: 'cloud', id: 's4', sid: 's4', status: 'active', title: 'Busy', t: 4},
      {kind: 'cyrus', id: 'yhttp://c', sid: 'http://c', status: 'attention', title: 'c · cyrus', tasks: [
        {id: 't1', status: 'awaitingInput', url: 'https://linear.example/t1', updated: '2026-01-01T00:00:00Z',
          issue: {identifier: 'ENG-1', title: 'Fix login'}, latest: {text: 'Which database?'}},
        {id: 't2', status: 'active', issue: {identifier: 'ENG-2', title: 'Other'}}]},
    ];
    window.liveAgent = id => (id === 'lloc2' ? {id, title: 'Live title'} : null);
    const ask = {question: 'Which way?', multiSelect: false, options: [{label: 'Left'}, {label: 'Right'}]};
    INBOX.server = [
      {id: 'r1', source: 'cloud', session: 's1', title: 'Has a request', tool: 'Bash', display: 'Run a command',
        input: {command: 'npm test'}, asked: 1},
      {id: 'r2', source: 'cloud', session: 's5', title: 'Picker', tool: 'AskUserQuestion', input: {questions: [ask]}}];
    INBOX.asks = [{id: 'loc1', name: 'asker', ask: {id: 'tu1', questions: [ask]}, updated: 5}];
    INBOX.perms = [{id: 'p1', session: 'loc2', name: 'prompter', tool: 'Bash', input: {command: 'ls'}, asked: 6,
      challenge: 'c'}];
    buildInbox();
    return inboxItems().map(it => {
      const sh = inboxShape(it);
      return [it.id, it.source, it.title, sh.question, sh.preview, sh.choices.map(c => c.label).join('|')];
    });
  });
  assert.deepEqual(built, [
    ['r1', 'cloud', 'Has a request', 'Allow Run a command?', 'npm test', 'Deny|Allow'],
    ['r2', 'cloud', 'Picker', 'Which way?', '', 'Left|Right'],
    ['needs:s2', 'cloud', 'Asks back', 'Pick a branch', '', ''],
    ['needs:s3', 'cloud', 'Quiet', 'Waiting for your reply', '', ''],
    ['cyrus:t1', 'cyrus', 'ENG-1 Fix login', 'Which database?', '', ''],
    ['ask:tu1', 'local', 'asker', 'Which way?', '', ''],
    ['perm:p1', 'local', 'Live title', 'Allow Bash?', 'ls', 'Deny|Allow'],
  ]);

  const summaries = await page.evaluate(() => [
    undefined, 'text', [1, 2], {command: 'x'.repeat(300)}, {command: null, file_path: '/a'},
    {url: 'https://e.example', pattern: 'p'}, {query: 'q', description: 'd'}, {id: 5}, {other: 1, more: [2]},
  ].map(inputSummary));
  assert.deepEqual(summaries, ['', '', '', 'x'.repeat(220), '/a', 'https://e.example', 'q', '5', '{"other":1,"more":[2]}']);

  // Text that hides or reorders itself shows as codes in the full input.
  const shown = await page.evaluate(() => {
    const el = document.createElement('div');
    el.append(h(ibxInputHtml({command: 'echo safe\u202e; rm -rf ~ #\u0007', n: 1, '<k>': null})));
    return [...el.querySelectorAll('.ibx-field')].map(f => [f.querySelector('.ibx-key').textContent, f.querySelector('pre').textContent]);
  });
  assert.deepEqual(shown, [['command', 'echo safe\\u{202e}; rm -rf ~ #\\u{0007}'], ['n', '1'], ['<k>', 'null']]);

  // A cloud picker with two questions, or a multi-select one, offers no options.
  const choices = await page.evaluate(() => [
    {questions: [{question: 'a', options: [{label: 'x'}]}, {question: 'b', options: []}]},
    {questions: [{question: 'a', multiSelect: true, options: [{label: 'x'}]}]},
  ].map(input => inboxShape({source: 'cloud', tool: 'AskUserQuestion', input})).map(s => [s.question, s.choices.length]));
  assert.deepEqual(choices, [['a / b', 0], ['a', 0]]);
}));

test('markup in a tool name, a question, a needs text or a command is shown as text, with or without link patterns',
  () => withPage({spies: {notify: false}}, async page => {
    const bad = '<img src=x onerror="window.__hit=1">';
    const results = await page.evaluate(bad => {
      window.agents = () => [
        {kind: 'cloud', id: 's2', sid: 's2', status: 'attention', title: 'Asks back', needs: 'ENG-7 ' + bad, t: 2},
        {kind: 'cyrus', id: 'yhttp://c', sid: 'http://c', status: 'attention', title: 'c', tasks: [
          {id: 't1', status: 'awaitingInput', issue: {identifier: 'ENG-1', title: 't'}, latest: {text: bad + ' ENG-1'}}]},
      ];
      const ask = {question: 'Pick ' + bad, options: [{label: 'a'}]};
      INBOX.server = [
        {id: 'r1', source: 'cloud', session: 's1', title: 't', tool: bad, input: {command: bad + ' ENG-2'}, asked: 1},
        {id: 'r2', source: 'cloud', session: 's5', title: 't', tool: 'AskUserQuestion', input: {questions: [ask]}}];
      buildInbox();
      const out = [];
      for (const linkers of [[], [{kind: 'linear', re: /ENG-\d+/g, url: 'https://linear.example/{id}'}]]) {
        LINKERS = linkers;
        const box = document.createElement('div');
        box.innerHTML = inboxItems().map(inboxCard).join('');
        out.push({
          injected: box.querySelectorAll('img, script, [onerror]').length,
          questions: [...box.querySelectorAll('.ibx-q, .ibx-preview')].map(e => e.textContent),
          links: [...box.querySelectorAll('a.xlink')].map(a => a.getAttribute('href')),
        });
      }
      LINKERS = [];
      return out;
    }, bad);
    for (const [i, r] of results.entries()) {
      assert.equal(r.injected, 0, 'no element made from the texts, run ' + i);
      for (const q of [`Allow ${bad}?`, `${bad} ENG-2`, `Pick ${bad}`, `ENG-7 ${bad}`, `${bad} ENG-1`])
        assert.ok(r.questions.includes(q), `${q} shown as text in ${JSON.stringify(r.questions)}`);
    }
    assert.deepEqual(results[0].links, []);
    assert.deepEqual(results[1].links.sort(),
        ['https://linear.example/ENG-1', 'https://linear.example/ENG-2', 'https://linear.example/ENG-7']);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
  }));

test('the first build is silent; each later item is announced once with an earcon and a notification', () =>
  withPage({}, async (page, server) => {
    await page.waitForFunction(() => INBOX.built);
    await page.mouse.click(5, 300);  // the gesture that lets the page make sound
    const hook = holdPrompt(server.port, permissionRequest('Bash', {command: 'make deploy'}));
    try {
      const [prompt] = await awaitPrompts(server.base, 1);
      await page.waitForFunction(() => window.shown.length > 0);
      // Another poll that rebuilds with the same prompt announces nothing more.
      await page.evaluate(async () => {
        INBOX.permsText = null;
        await pollApprovals();
      });
      const seen = await page.evaluate(() => ({shown: window.shown,
        tones: window.tones.map(o => [o.frequency.value, o.detune.value, o.type])}));
      assert.deepEqual(seen.shown, [{title: 'Needs you: session', body: 'Allow Bash?', tag: 'Needs you: session'}]);
      // quenmarle: a triangle wave, each note on two oscillators 5 cents apart.
      assert.deepEqual(seen.tones, [659.25, 987.77, 1318.5].flatMap(f => [[f, -5, 'triangle'], [f, 5, 'triangle']]));
      assert.ok(await page.locator(`#inbox .ibx-card[data-id="perm:${prompt.id}"]`).isVisible());
    } finally {
      hook.stop();
    }

    // What the page already held stays silent after a reload.
    const calls = await page.evaluate(() => {
      INBOX.built = false;
      INBOX.seen = new Set();
      INBOX.server = [{id: 'a', session: 'x', tool: 'Bash', title: 'One'}];
      const got = [];
      window.alertUser = (...args) => got.push(args);
      buildInbox();
      INBOX.server.push({id: 'b', session: 'y', tool: 'Read', title: ''});
      buildInbox();
      buildInbox();
      return got;
    });
    assert.deepEqual(calls, [['attention', 'Needs you: Read', 'Allow Read?']]);
  }));

test('notifications wait for a hidden or unfocused page and never announce a launch; transitions alert', () =>
  withPage({spies: {focused: true}}, async page => {
    const got = await page.evaluate(() => {
      const out = [];
      alertUser('attention', 'Needs you: a', 'visible and focused');
      out.push(window.shown.length);
      document.hasFocus = () => false;
      alertUser('launch', 'New session: b', 'x');
      out.push(window.shown.length);
      alertUser('done', 'Finished: c', 'y'.repeat(200));
      out.push(window.shown.map(n => [n.title, n.body.length]));
      return out;
    });
    assert.deepEqual(got, [0, 0, [['Finished: c', 160]]]);

    const alerts = await page.evaluate(() => {
      const got = [];
      window.alertUser = (kind, title) => got.push(kind + ' ' + title);
      // The page's own snapshot poll may have built the first list already.
      PREV_STATUS = null;
      const a = (id, kind, status) => ({id, kind, status, title: id, sub: ''});
      detectTransitions([a('l1', 'local', 'active'), a('l2', 'local', 'attention')]);
      detectTransitions([a('l1', 'local', 'idle'), a('l2', 'local', 'idle'), a('c9', 'cloud', 'active'),
        a('ycyrus', 'cyrus', 'idle')]);
      return got;
    });
    assert.deepEqual(alerts, ['done Finished: l1', 'launch New session: c9']);
  }));

test('earcons follow the skin: wave, detune, filter and echo', () => withPage({spies: {notify: false}}, async page => {
  const sets = await page.evaluate(() => ['synthwave', 'neon', 'dark', 'no-such-skin'].map(skin => {
    document.documentElement.dataset.skin = skin;
    const made = {filters: 0, delays: 0, oscs: []};
    AUDIO.ctx = {
      currentTime: 10, destination: {},
      createGain: () => ({connect() {}, gain: {value: 0, setValueAtTime() {}, linearRampToValueAtTime() {}, exponentialRampToValueAtTime() {}}}),
      createDelay: () => (made.delays++, {connect() {}, delayTime: {value: 0}}),
      createBiquadFilter: () => (made.filters++, {connect() {}, frequency: {value: 0}}),
      createOscillator: () => {
        const o = {connect() {}, frequency: {value: 0}, detune: {value: 0}, start(t) { o.at = t; }, stop(t) { o.end = t; }};
        made.oscs.push(o);
        return o;
      },
    };
    earcon('done');
    return [skin, made.filters, made.delays, made.oscs.map(o => [o.type, o.frequency.value, o.detune.value,
      +(o.at - 10).toFixed(3), +(o.end - o.at).toFixed(3)])];
  }));
  const synth = [783.99, 659.25, 523.25].flatMap((f, i) => [-9, 9].map(d => ['sawtooth', f, d, +(0.02 + i * 0.09).toFixed(3), 0.6]));
  assert.deepEqual(sets, [
    ['synthwave', 3, 1, synth],
    ['neon', 2, 0, [[987.77, 0], [739.99, 1]].map(([f, i]) => ['square', f, 0, +(0.02 + i * 0.07).toFixed(3), 0.13])],
    ['dark', 0, 0, [[659.25, 0], [493.88, 1]].map(([f, i]) => ['sine', f, 0, +(0.02 + i * 0.17).toFixed(3), 1.35])],
    ['no-such-skin', 3, 1, synth],
  ]);
}));

test('panel, dots, rotation and drawer; a failed cloud answer is shown and undone', () =>
  withPage({spies: {notify: false}}, async page => {
    const asked = Date.now() - 90000;
    await page.route('**/api/inbox', r => r.fulfill({json: [
      {id: 'r1', source: 'cloud', session: 's1', title: 'First', tool: 'Bash', input: {command: 'ls'}, asked},
      {id: 'r2', source: 'cloud', session: 's2', title: '<b>Second</b>', tool: 'Edit', input: {file_path: '/x'}}]}));
    await page.route('**/api/cloud/*/permission', r => r.fulfill({status: 404, body: 'no such pending request; refresh the session'}));
    await page.evaluate(() => refreshInbox());
    assert.equal(await page.locator('#inboxCount').textContent(), '1 of 2');
    assert.equal(await page.locator('#inbox .ibx-dot').count(), 2);
    assert.equal(await page.locator('#inbox .ibx-ago').textContent(), ' · 1m ago');
    await page.evaluate(() => rotateInbox());
    assert.equal(await page.locator('#inboxCount').textContent(), '2 of 2');
    assert.equal(await page.locator('#inbox .ibx-title').textContent(), '<b>Second</b>');
    await page.locator('#inbox .ibx-dot').first().click();
    assert.equal(await page.locator('#inbox .ibx-title').textContent(), 'First');
    await page.locator('#inbox').hover();
    await page.evaluate(() => rotateInbox());
    assert.equal(await page.locator('#inboxCount').textContent(), '1 of 2');

    // A redraw with nothing new keeps the card the operator is reading.
    const kept = await page.evaluate(async () => {
      const card = document.querySelector('#inbox .ibx-card');
      await refreshInbox();
      buildInbox();
      return document.querySelector('#inbox .ibx-card') === card;
    });
    assert.equal(kept, true);

    await page.locator('#bellBtn').click();
    assert.equal(await page.locator('#drawerCount').textContent(), '2 waiting');
    assert.equal(await page.locator('#drawerList .ibx-card').count(), 2);
    await shot(page, 'inbox-drawer');
    await page.locator('#drawerList [data-id="r2"][data-ibx="choice"]', {hasText: 'Allow'}).click();
    await toast(page, "Couldn't answer: no such pending request; refresh the session");
    assert.equal(await page.locator('#drawerList .ibx-card').count(), 2);
    assert.deepEqual(await page.locator('#drawerList [data-ibx="choice"]').evaluateAll(bs => bs.map(b => b.disabled)),
      [false, false, false, false]);

    await page.route('**/api/inbox', r => r.fulfill({json: []}));
    await page.evaluate(() => refreshInbox());
    assert.equal(await page.locator('#drawerList').textContent(), 'Nothing needs you. Agents are on their own.');
    assert.equal(await page.locator('#drawerCount').textContent(), '');
    assert.equal(await page.locator('#inbox').isHidden(), true);
    assert.equal(await page.locator('#bellBadge').isHidden(), true);
  }));

test('alert settings: sound box, Test, and notifications the browser blocks', () =>
  withPage({spies: {permission: 'denied', notify: false}}, async page => {
    await openSettingsSection(page, 'alerts');
    assert.equal(await page.locator('#sndChk').isChecked(), true);
    assert.equal(await page.locator('#notifyChk').isChecked(), false);
    await page.locator('#sndChk').uncheck();
    assert.equal(await page.evaluate(() => store.get('corv.sound')), false);
    await page.evaluate(() => {
      window.played = [];
      window.earcon = kind => window.played.push([kind, Date.now()]);
    });
    await page.locator('#sndTest').click();
    await page.waitForFunction(() => window.played.length === 2);
    const played = await page.evaluate(() => window.played);
    assert.deepEqual(played.map(p => p[0]), ['attention', 'done']);
    assert.ok(played[1][1] - played[0][1] >= 850);
    await page.locator('#notifyChk').click();
    await toast(page, 'Notifications are blocked for this page in the browser');
    assert.equal(await page.locator('#notifyChk').isChecked(), false);
    assert.equal(await page.evaluate(() => store.get('corv.notify')), false);
  }));

test('search: recent sessions, no matches, marked snippets, keys and resume', () =>
  withPage({spies: {notify: false}}, async page => {
    await page.locator('#search').focus();
    await page.waitForFunction(() => !document.getElementById('sresults').hidden);
    assert.equal(await page.locator('#sresults').textContent(), 'Recent sessionsNo matches');

    const hits = [
      {session_id: 'aaa', title: null, cwd: '/home/someone/proj', snippet: '<img src=x onerror=alert(1)> says World and world',
        last_ts: Date.now() - 120000},
      {session_id: 'bbb', title: 'Second', cwd: '/srv/x', snippet: 'no hit here', modified_ms: Date.now() - 7200000}];
    const asked = [];
    await page.route('**/api/search?*', r => {
      asked.push(new URL(r.request().url()).searchParams.get('q'));
      r.fulfill({json: hits});
    });
    await page.locator('#search').fill('  wORLD ');
    await page.waitForFunction(() => document.querySelectorAll('#sresults .sr-hit').length === 2);
    assert.equal(asked.at(-1), 'wORLD');
    assert.equal(await page.locator('#sresults img').count(), 0);
    assert.deepEqual(await page.locator('#sresults mark').allTextContents(), ['World']);
    assert.equal(await page.locator('#sresults .sr-hit b').first().textContent(), '(untitled)');
    assert.equal(await page.locator('#sresults .sr-meta').first().textContent(), '~/proj · 2m ago');
    assert.equal(await page.locator('#sresults .sr-head').count(), 0);

    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.locator('#sresults .sr-hit.sel b').textContent(), 'Second');
    await page.keyboard.press('Enter');
    // No such session on this machine: the server's refusal is shown.
    await page.waitForFunction(() => /^Couldn't resume: ./.test(document.getElementById('toast')?.textContent || ''));
    assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('err')), true);
    assert.equal(await page.locator('#sresults').isHidden(), true);

    await page.route('**/api/local/*/resume', r => r.fulfill({json: {ok: true}}));
    await page.evaluate(() => document.activeElement.blur());
    await page.locator('#search').focus();
    await page.locator('#sresults .sr-hit').first().waitFor();
    await page.locator('#sresults .sr-hit').first().dispatchEvent('mousedown');
    await toast(page, 'Resumed in a new terminal tab');

    await page.evaluate(() => document.activeElement.blur());
    await page.locator('#search').focus();
    await page.locator('#sresults .sr-hit').first().waitFor();
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#sresults').isHidden(), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), '');
  }));

test('shortcuts: search, new session and jump', () => withPage({spies: {notify: false}}, async page => {
  await page.evaluate(() => {
    window.newClicks = 0;
    document.getElementById('newBtn').addEventListener('click', () => window.newClicks++);
    const t = document.createElement('textarea');
    t.id = 'scratch';
    document.body.appendChild(t);
  });
  const active = () => page.evaluate(() => document.activeElement.id);
  await page.locator('#scratch').focus();
  await page.keyboard.type('a/n');
  assert.equal(await active(), 'scratch');
  assert.equal(await page.locator('#scratch').inputValue(), 'a/n');
  assert.equal(await page.evaluate(() => window.newClicks), 0);
  await page.keyboard.press('Control+k');
  assert.equal(await active(), 'search');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('/');
  assert.equal(await active(), 'search');
  assert.equal(await page.locator('#search').inputValue(), '');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('n');
  await page.keyboard.press('Alt+KeyN');
  assert.equal(await page.evaluate(() => window.newClicks), 2);

  await page.evaluate(() => { window.agents = () => []; });
  await page.keyboard.press('Control+Space');
  await toast(page, 'No agents to jump to');
  const opened = await page.evaluate(() => {
    const got = [];
    window.openTab = a => got.push(a.id);
    window.agents = () => [
      {id: 'y1', kind: 'cyrus', status: 'active', t: 99},
      {id: 'a', kind: 'local', status: 'idle', t: 50},
      {id: 'b', kind: 'cloud', status: 'attention', t: 40},
      {id: 'c', kind: 'local', status: 'active', t: 10},
      {id: 'd', kind: 'local', status: 'active', t: 20}];
    document.dispatchEvent(new KeyboardEvent('keydown', {key: ' ', code: 'Space', ctrlKey: true}));
    window.agents = () => [{id: 'a', kind: 'local', status: 'idle', t: 50}, {id: 'b', kind: 'cloud', status: 'attention', t: 40}];
    document.dispatchEvent(new KeyboardEvent('keydown', {key: ' ', code: 'Space', ctrlKey: true}));
    window.agents = () => [{id: 'a', kind: 'local', status: 'idle', t: 50}, {id: 'e', kind: 'local', status: 'offline', t: 60}];
    document.dispatchEvent(new KeyboardEvent('keydown', {key: ' ', code: 'Space', metaKey: true}));
    return got;
  });
  assert.deepEqual(opened, ['d', 'b', 'e']);
}));
