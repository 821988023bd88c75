// The NEEDS YOU panel with prompts held through the real hook, at a laptop's
// 1024x768 beside a desktop and a phone: on the radar the card's input box
// shows an Edit's new text and a long command's end without being scrolled;
// while a session is shown the panel folds to one line when it would leave the
// log less than 320 px, so the log keeps that room and the reply box stays in
// the window; a prompt that comes while it is folded rings and shows in the
// head, and one click opens the panel.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {openPage, shot, startServer} from './harness.mjs';
import {awaitPrompts, holdPrompt, permissionRequest} from './hook.mjs';

const SID = 'aaaaaaaa-0000-4000-8000-000000000001';
const LAPTOP = {width: 1024, height: 768};
const NEW_TEXT = '<script>alert(1)</script> new';
// 170 characters; its end is what Allow would run last.
const COMMAND = ('cd /work/project && make build TARGET=release FLAGS="-O2 -g" && ./scripts/run-all-the-tests ' +
  '--with-a-long-flag --and-another-one && echo ').padEnd(160, '-') + 'TAIL-OF-IT';
const FILE = Array.from({length: 60}, (_, i) => `line ${i + 1} of the file`).join('\n');

function seed(home) {
  fs.mkdirSync(path.join(home, '.corvantis'), {recursive: true});
  fs.writeFileSync(path.join(home, '.corvantis', 'onboarded'), '');
  const project = path.join(home, '.claude', 'projects', '-tmp-proj');
  fs.mkdirSync(project, {recursive: true});
  const line = (type, content, n) => JSON.stringify({type, uuid: 'u' + n, timestamp: '2026-01-01T00:00:00Z',
    sessionId: SID, message: {role: type, content}}) + '\n';
  let text = '';
  for (let i = 0; i < 30; i++)
    text += line('user', `step ${i} of the build`, 2 * i) + line('assistant', `Step ${i}: ` + 'done and checked. '.repeat(12), 2 * i + 1);
  fs.writeFileSync(path.join(project, SID + '.jsonl'), text);
}

const PROMPTS = [
  ['Edit', {file_path: '/work/project/src/page.html', old_string: 'old', new_string: NEW_TEXT}],
  ['Bash', {command: COMMAND, description: 'Build and test'}],
  ['Write', {file_path: '/work/project/src/lines.txt', content: FILE}],
  ['Bash', {command: 'ls -la', description: 'List the folder'}],
  ['Read', {file_path: '/etc/hosts'}],
];

// A server holding the first n prompts, in order; `more(i)` holds the i-th of the rest.
async function withPrompts(n, fn) {
  const server = await startServer({setup: seed});
  const hooks = [];
  const hold = async i => {
    hooks.push(holdPrompt(server.port, permissionRequest(PROMPTS[i][0], PROMPTS[i][1], SID), '580'));
    await awaitPrompts(server.base, hooks.length);
  };
  try {
    for (let i = 0; i < n; i++) await hold(i);
    await fn(server, hold);
  } finally {
    for (const h of hooks) h.stop();
    await server.stop();
  }
}

async function open(server, viewport, touch) {
  const now = Date.now();
  const snap = {local: [{id: SID, title: 'Fix the login form', cwd: '/tmp/proj', status: 'busy', doing: 'Editing',
    updated: now}], cyrus: [], cloud: [], skills: [], usage: {limits: []}};
  const p = await openPage(server, {viewport, touch, beforeGoto: page =>
    page.route('**/api/snapshot*', r => r.fulfill({contentType: 'application/json', body: JSON.stringify(snap)}))});
  p.page.setDefaultTimeout(30000);
  await p.page.waitForSelector('#inbox:not([hidden]) .btn.approve');
  return p;
}

// The input box of the card shown, scrolled to its top as drawn: whether the whole of the field `key` shows in it.
function fieldInView(key) {
  const box = document.querySelector('#inbox .ibx-input');
  const field = [...box.querySelectorAll('.ibx-field')].find(f => f.querySelector('.ibx-key').textContent === key);
  // The text's own lines (its box has room around them).
  const range = document.createRange();
  range.selectNodeContents(field.querySelector('pre'));
  const pre = range.getBoundingClientRect();
  const r = box.getBoundingClientRect();
  return {box: Math.round(r.height), scrolled: box.scrollTop, whole: pre.top >= r.top - 0.5 && pre.bottom <= r.bottom + 0.5,
    window: r.bottom <= innerHeight, text: field.querySelector('pre').textContent};
}

// Picks a card with its dot in the panel's bar, as the operator does: the one whose input has `key` set to `value`.
async function showCard(page, key, value) {
  const dots = (await page.$$('#inbox .ibx-dot')).length;
  for (let i = 0; i < dots; i++) {
    await page.click(`#inbox .ibx-dot >> nth=${i}`);
    const got = await page.evaluate(key => {
      const field = [...document.querySelectorAll('#inbox .ibx-field')].find(f => f.querySelector('.ibx-key').textContent === key);
      return field && field.querySelector('pre').textContent;
    }, key);
    if (got === value) return;
  }
  throw new Error('no card with ' + key + ' ' + value);
}

test('at 1024x768 on the radar the card shows an Edit\'s new text and a long command\'s end without scrolling, with three and with five prompts', async () => {
  for (const n of [3, 5]) {
    await withPrompts(n, async server => {
      const p = await open(server, LAPTOP);
      const {page} = p;
      for (const [key, value, what] of [['new_string', NEW_TEXT, 'edit'], ['command', COMMAND, 'bash']]) {
        await showCard(page, key, value);
        const got = await page.evaluate(fieldInView, key);
        await shot(page, `needs-you-radar-${n}-${what}`);
        assert.ok(got.whole && got.scrolled === 0 && got.window, `${key} is not in view with ${n} prompts: ${JSON.stringify(got)}`);
      }
      assert.equal(await page.evaluate(() => scrollY), 0);
      await p.close();
    });
  }
});

test('with a session open the panel folds to one line where it would leave the log under 320 px; the log and the reply box keep their room, a new prompt rings and shows in the head, one click opens it', async () => {
  await withPrompts(3, async (server, hold) => {
    const sizes = [
      {name: 'laptop', viewport: LAPTOP, folds: true},
      {name: 'short-desktop', viewport: {width: 1280, height: 720}, folds: true},
      {name: 'desktop', viewport: {width: 1440, height: 900}, folds: false},
      {name: 'phone', viewport: {width: 390, height: 844}, touch: true, folds: false},
    ];
    let next = 3;
    let held = 3;
    for (const size of sizes) {
      const p = await open(server, size.viewport, size.touch);
      const {page} = p;
      await page.evaluate(() => {
        window.rang = [];
        const alert = alertUser;
        alertUser = (kind, title, body) => {
          rang.push([kind, title, body]);
          return alert(kind, title, body);
        };
      });
      await page.evaluate(sid => {
        openTab({id: 'l' + sid, kind: 'local', sid, title: 'Fix the login form'});
        selectTab('radar');
        scrollTo(0, 0);
      }, SID);
      await page.click(`#tabs .tab[data-id="l${SID}"]`);
      await page.waitForFunction(() => session && session.drawn && document.querySelectorAll('#sessLog .msg').length > 40);
      const measure = () => page.evaluate(() => {
        const log = document.getElementById('sessLog').getBoundingClientRect();
        const reply = document.getElementById('replyBar').getBoundingClientRect();
        const inbox = document.getElementById('inbox');
        const allow = inbox.querySelector('.btn.approve').getBoundingClientRect();
        return {scroll: scrollY, window: innerHeight, log: Math.round(log.height), reply: [Math.round(reply.top), Math.round(reply.bottom)],
          inbox: Math.round(inbox.getBoundingClientRect().height), folded: inbox.classList.contains('folded'),
          head: document.getElementById('inboxPeek').textContent, allow: allow.height > 0 && allow.bottom <= innerHeight};
      });
      const inWindow = got => got.reply[0] >= 0 && got.reply[1] <= got.window;
      await page.waitForFunction(folds => document.getElementById('inbox').classList.contains('folded') === folds, size.folds);
      let got = await measure();
      await shot(page, `needs-you-session-${size.name}`);
      const at = `${size.name}: ${JSON.stringify(got)}`;
      if (!size.folds) {
        // Nothing changes where the log keeps its room (a phone's page scrolls, and the panel takes nothing from it).
        assert.ok(got.allow || size.touch, at);
        if (!size.touch) assert.ok(got.log >= 320 && inWindow(got) && got.scroll === 0, at);
        await p.close();
        continue;
      }
      assert.ok(got.folded && got.inbox <= 60 && !got.allow, 'not folded to one line at ' + at);
      assert.ok(got.log >= 320, 'the log is short at ' + at);
      assert.ok(inWindow(got) && got.scroll === 0, 'the reply box is out of the window at ' + at);
      assert.match(got.head, new RegExp('^' + held + ' waiting'), at);

      // A new prompt rings and shows in the head, still folded.
      await hold(next);
      const question = 'Allow ' + PROMPTS[next][0] + '?';
      next++;
      held++;
      await page.waitForFunction(([q, n]) => document.getElementById('inboxPeek').textContent.startsWith(n + ' waiting' + q),
        [question, held]);
      got = await measure();
      assert.ok(got.folded && got.log >= 320 && inWindow(got), 'the new prompt unfolded the panel at ' + JSON.stringify(got));
      assert.deepEqual(await page.evaluate(() => rang.map(r => r[0] + ' ' + r[2])), ['attention ' + question]);
      await shot(page, `needs-you-session-${size.name}-new`);

      // One click on the head opens the panel on that prompt, Allow in view and the reply box still in the window.
      await page.click('#inbox .ibx-bar', {position: {x: 40, y: 10}});
      await page.waitForFunction(() => !document.getElementById('inbox').classList.contains('folded'));
      got = await measure();
      await shot(page, `needs-you-session-${size.name}-opened`);
      assert.ok(got.allow && inWindow(got) && got.scroll === 0, 'opened, Allow or the reply box is out of view at ' + JSON.stringify(got));
      assert.equal(await page.textContent('#inbox .ibx-q'), question);
      // Its button folds it again; on the radar it is open, with the room it had.
      await page.click('#inboxFold');
      await page.waitForFunction(() => document.getElementById('inbox').classList.contains('folded'));
      await page.click('#tabs .tab[data-id="radar"]');
      await page.waitForFunction(() => !document.getElementById('inbox').classList.contains('folded'));
      assert.ok(await page.isVisible('#inbox .btn.approve'));
      assert.equal(await page.isVisible('#inboxFold'), false);
      await p.close();
    }
  });
});
