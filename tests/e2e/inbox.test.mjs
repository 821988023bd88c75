// The inbox's sources and shapes, the panel and drawer, search and the global shortcuts (its
// announcements: alerts.test.mjs).
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {shot} from './harness.mjs';
import {withPage, toast} from './inbox.mjs';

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
