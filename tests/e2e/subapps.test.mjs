// The sub-apps against the real server: agents and team names, WhatsApp (its
// route stood in, then against the fake bridge), memories, connectors from a
// fake `claude mcp list`, and image paste. The machine's apps (Docker, the
// calendar, ideas, restart, the power menu) are in system-apps.test.mjs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

import {FAKES, fakeProgram, openPage, shot, startServer, until} from './harness.mjs';
import {onboarded, standInAgents, waitText} from './onboarded.mjs';


test('team agent names follow the server rule', async () => {
  const server = await startServer({setup: onboarded});
  const p = await openPage(server);
  try {
    const cases = [
      ['qa', 'Growth & Ads', 'qa.growth---ads'],
      ['qa', '  --Ops--  ', 'qa.ops'],
      ['pm', '!!!', 'pm'],
      ['pm', 'İstanbul Team', 'pm.i-stanbul-team'],
      ['pm', 'Kelvin', 'pm.kelvin'],
      ['ceo', 'A workspace with a very long name', 'ceo.a-workspace-with-a-v'],
      ['abcdefghijklmnopqrstuvw', 'A workspace with a very long name', 'abcdefghijklmnopqrstuvw.a-workspace-with'],
      ['a'.repeat(38), 'Ops', 'a'.repeat(38) + '.o'],
      ['a'.repeat(39), 'Ops', 'a'.repeat(39)],
      ['é'.repeat(19), 'Ops', 'é'.repeat(19) + '.o'],
    ];
    const got = await p.page.evaluate(cs => cs.map(([preset, ws]) => teamName(preset, {name: ws})), cases);
    assert.deepEqual(got, cases.map(c => c[2]));
    await p.close();
  } finally {
    await server.stop();
  }
});

test('agents app: ticking the team box names the team agent; an edited form survives redraws', async () => {
  const server = await startServer({setup: onboarded});
  try {
    const st = await server.json('/api/state');
    st.workspaces[0].name = 'Growth & Ads';
    await server.json(
        '/api/state', {method: 'PUT', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(st)});
    const p = await openPage(server, {path: '/#agents'});
    const {page} = p;
    await page.locator('#agMemList', {hasText: 'No memories'}).waitFor();
    assert.equal(await page.textContent('#agMemCount'), '0/0');
    await page.locator('#prList [data-preset="qa"]').click();
    await page.waitForFunction(() => document.getElementById('prTitle').textContent === 'QA');
    // While its save is under way, the timer's redraw keeps the box as ticked.
    let release;
    const held = new Promise(r => (release = r));
    await page.route('**/api/state', async route => {
      if (route.request().method() === 'PUT') await held;
      await route.continue();
    });
    await page.check('#prTeam');
    await page.evaluate(() => redrawAgents());
    assert.equal(await page.isChecked('#prTeam'), true);
    release();
    await waitText(page, 'qa.growth---ads is starting…');
    await page.unroute('**/api/state');
    assert.deepEqual((await server.json('/api/state')).workspaces[0].team, ['qa']);
    await page.locator('#prList [data-preset="qa"] .sa-tag', {hasText: 'TEAM'}).waitFor();

    await page.fill('#prRole', 'QA, but stricter');
    await page.evaluate(async () => {
      redrawAgents();
      await loadPresets();
    });
    assert.equal(await page.inputValue('#prRole'), 'QA, but stricter');
    page.once('dialog', d => d.dismiss());
    await page.locator('#prList [data-preset="pm"]').click();
    assert.equal(await page.inputValue('#prRole'), 'QA, but stricter');

    await page.uncheck('#prTeam');
    await waitText(page, 'qa left the team (its session keeps running until you close it)');
    assert.equal(await page.inputValue('#prRole'), 'QA, but stricter');
    await page.click('#prSave');
    await waitText(page, 'Saved');
    const qa = (await server.json('/api/presets')).find(x => x.name === 'qa');
    assert.equal(qa.role, 'QA, but stricter');
    assert.ok(await page.locator('#prReset', {hasText: 'Reset to built-in'}).isVisible());
    await shot(page, 'agents');
    await p.close();
  } finally {
    await server.stop();
  }
});

function waStatus(over) {
  return {
    enabled: true,
    state: 'qr',
    qr: 'data:image/png;base64,iVBORw0KGgo=',
    error: null,
    me: null,
    opened: 0,
    lost: 0,
    started: Date.now() - 60000,
    restarts: 1,
    orchestrator: null,
    queued: 0,
    day: {in : 0, out: 0, needs: 0, done: 0, errors: 0},
    agents: [],
    log: [],
    ...over,
  };
}

test('WhatsApp app: QR, then linked with agents and a log that keeps the reader place', async () => {
  const server = await startServer({setup: onboarded});
  let status = waStatus({});
  let hits = 0;
  const p = await openPage(server, {
    path: '/#wa',
    beforeGoto: page => page.route(
        '**/api/wa',
        route => {
          hits++;
          route.fulfill({contentType: 'application/json', body: JSON.stringify(status)});
        }),
  });
  try {
    const {page} = p;
    await page.waitForSelector('#waLink img.wa-qr');
    assert.equal(await page.getAttribute('#waLink img', 'src'), status.qr);
    assert.equal(await page.textContent('#waLink .wa-state'), 'Scan to link');
    assert.equal(await page.getAttribute('#waLink .wa-state', 'data-s'), 'qr');
    assert.match(await page.textContent('#waLink .sa-kv'), /Bridge up1m · 1 restartOrchestratornot running/);

    // A QR that is no image address is never shown.
    status = waStatus({qr: 'javascript:alert(1)'});
    await page.waitForFunction(() => !document.querySelector('#waLink img'));

    const log = Array.from({length: 30}, (_, i) => ({
                                           seq: i + 1,
                                           dir: i % 2 ? 'out' : 'in',
                                           agent: 'qa.ops',
                                           kind: i % 2 ? 'done' : 'ask',
                                           ts: Date.now() - 1000,
                                           text: 'message <' + i + '>',
                                           error: i === 29 ? 'not delivered' : null,
                                         }));
    status = waStatus({
      state: 'open',
      qr: null,
      me: '15550001111@s.whatsapp.net',
      opened: Date.now() - 120000,
      orchestrator: {id: 'o1', status: 'idle', doing: 'waiting'},
      queued: 2,
      day: {in : 4, out: 3, needs: 1, done: 2, errors: 1},
      agents: [{name: 'qa.ops', sid: 's1', live: true, in : 4, out: 3, last: Date.now() - 5000, doing: 'testing'}],
      log,
    });
    await page.waitForSelector('#waLog .wa-msg');
    assert.equal(await page.textContent('#waLink .wa-state'), 'Linked');
    assert.match(
        await page.textContent('#waLink .sa-kv'),
        /Number15550001111Linked2m ago.*Queued2 waiting for the orchestrator/);
    assert.deepEqual(await page.locator('#waDay .wa-tile b').allTextContents(), ['4', '3', '1', '2', '1']);
    assert.equal(await page.locator('#waLog .wa-msg').count(), 30);
    assert.equal(await page.locator('#waLog .wa-msg.err').count(), 1);
    assert.equal(await page.locator('#waLog .wa-msg.in').first().locator('b').textContent(), 'You → qa.ops');
    assert.ok(await page.evaluate(() => {
      const b = document.getElementById('waLog');
      return b.scrollHeight - b.scrollTop - b.clientHeight <= 40;
    }));

    // Replies that differ only outside the change key draw nothing anew.
    const marker = await page.evaluate(() => (document.querySelector('#waLog .wa-msg').dataset.mark = 'kept'));
    status = {...status, opened: status.opened - 1000};
    const before = hits;
    await page.evaluate(() => refreshWa(true));
    assert.ok(hits > before);
    assert.equal(await page.evaluate(() => document.querySelector('#waLog .wa-msg').dataset.mark), marker);

    // A reader scrolled up stays there when a new entry arrives.
    await page.evaluate(() => (document.getElementById('waLog').scrollTop = 0));
    status = {...status, log: [...log, {...log[0], seq: 31, text: 'newest'}]};
    await page.evaluate(() => refreshWa(true));
    await page.locator('#waLog .wa-msg', {hasText: 'newest'}).waitFor();
    assert.equal(await page.evaluate(() => document.getElementById('waLog').scrollTop), 0);

    await page.click('#waAgents a[data-sid="s1"]');
    await waitText(page, 'That session isn\'t running');
    await shot(page, 'whatsapp');
    await p.close();
  } finally {
    await server.stop();
  }
});

// A PNG of one pixel, as the bridge's QR address.
const QR_PNG = 'data:image/png;base64,' +
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

// The fake bridge (tests/fakes/fake_bridge) the server starts in place of
// node: emit() hands it a line to write to the server as the bridge would.
function fakeBridge() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corv-bridge-'));
  const lines = file => {
    try {
      return fs.readFileSync(path.join(dir, file), 'utf8').split('\n').filter(Boolean).map(l => JSON.parse(l));
    } catch {
      return [];
    }
  };
  return {
    dir,
    env: {CORVANTIS_NODE: path.join(FAKES, 'fake_bridge'), CORVANTIS_FAKE_BRIDGE_DIR: dir},
    emit(event) { fs.appendFileSync(path.join(dir, 'emit.jsonl'), JSON.stringify(event) + '\n'); },
    starts: () => lines('starts.jsonl').filter(l => l.argv),
    commands: () => lines('commands.jsonl'),
  };
}

function running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

test('WhatsApp app against the bridge: switched on, QR, linked, a message from the phone, switched off', async () => {
  const bridge = fakeBridge();
  // pgrep finds no orchestrator of some other server on this machine.
  const pgrep = fakeProgram('pgrep', {'pgrep.rc': '1'});
  const server = await startServer({
    fakeClaude: true,
    setup: (home, tmp) => (onboarded(home), pgrep.link(path.join(tmp, 'bin'))),
    env: {
      ...bridge.env,
      ...pgrep.env,
      CORVANTIS_WA_CHECK_MS: '100',
      CORVANTIS_WA_RESTART_MS: '100',
      CORVANTIS_WA_TICK_MS: '200',
    },
  });
  const p = await openPage(server, {path: '/#wa'});
  try {
    const {page} = p;
    // The app polls every 3 seconds; each step draws it at once instead, until
    // it shows what the step waits for.
    const drawn = sel => until(sel, () => page.evaluate(async sel => {
      await refreshWa(true);
      return !!document.querySelector(sel);
    }, sel), {timeout: 60000});
    const stateIs = s => drawn(`#waLink .wa-state[data-s="${s}"]`);
    await stateIs('off');
    assert.equal(await page.textContent('#waSwitch'), 'Switch on WhatsApp');
    assert.equal(bridge.starts().length, 0);

    await page.click('#waSwitch');
    await stateIs('starting');
    assert.equal(await page.textContent('#waLink .wa-state'), 'Starting bridge');
    assert.equal(await page.textContent('#waSwitch'), 'Switch off');
    assert.equal((await server.json('/api/state')).whatsapp, true);

    bridge.emit({ev: 'status', state: 'qr', qr: QR_PNG});
    await drawn('#waLink img.wa-qr');
    // The bridge wrote what it was given, so it has started: once.
    assert.equal(bridge.starts().length, 1);
    const {pid} = bridge.starts()[0];
    assert.equal(await page.getAttribute('#waLink img.wa-qr', 'src'), QR_PNG);
    assert.equal(await page.textContent('#waLink .wa-state'), 'Scan to link');
    await shot(page, 'whatsapp-bridge-qr');

    bridge.emit({ev: 'status', state: 'open', me: '4915112345678@s.whatsapp.net'});
    await stateIs('open');
    assert.equal(await page.textContent('#waLink .wa-state'), 'Linked');
    assert.equal(await page.locator('#waLink img').count(), 0);
    assert.match(await page.textContent('#waLink .sa-kv'), /Number4915112345678Linked\d+[sm] ago/);
    assert.equal(
        await page.textContent('#waLog'), 'Nothing yet. Send "status" in your WhatsApp "Message yourself" chat.');

    // A message from the phone: logged as a command to the orchestrator,
    // which is started for it; the phone hears that it waits in the queue.
    bridge.emit({ev: 'in', id: 'I1', text: '  status please  '});
    await drawn('#waLog .wa-msg.in');
    const asked = page.locator('#waLog .wa-msg.in', {hasText: 'status please'});
    assert.equal(await asked.locator('b').textContent(), 'You → orchestrator');
    assert.equal(await asked.locator('.sa-tag').textContent(), 'command');
    assert.equal(await asked.locator('.wa-text').textContent(), 'status please');
    const notice = 'The orchestrator is starting; your message is queued.';
    await drawn('#waLog .wa-msg.out');
    const told = page.locator('#waLog .wa-msg.out', {hasText: notice});
    assert.equal(await told.locator('b').textContent(), 'corvantis');
    assert.equal(await told.locator('.sa-tag').textContent(), 'system');
    assert.equal(await told.locator('.sa-err').count(), 0);
    assert.ok(bridge.commands().some(c => c.text === '[corvantis] ' + notice), JSON.stringify(bridge.commands()));
    assert.deepEqual((await page.locator('#waDay .wa-tile b').allTextContents()).slice(0, 2), ['1', '1']);
    // The orchestrator's row links to its session once it runs and took the queue.
    await until('the orchestrator took the queue', async () => {
      const wa = await server.json('/api/wa');
      return wa.orchestrator && wa.queued === 0;
    }, {timeout: 60000});
    await drawn('#waLink .sa-kv a[data-sid]');
    assert.doesNotMatch(await page.textContent('#waLink .sa-kv'), /Queued/);
    await shot(page, 'whatsapp-bridge-linked');

    await page.click('#waSwitch');
    await stateIs('off');
    assert.equal(await page.textContent('#waSwitch'), 'Switch on WhatsApp');
    assert.equal((await server.json('/api/state')).whatsapp, false);
    await until('the bridge ended', () => !running(pid));
    await p.close();
  } finally {
    await server.stop();
    fs.rmSync(bridge.dir, {recursive: true, force: true});
    pgrep.remove();
  }
});

test('memories: edit and strike from the context app', async () => {
  const mem = 'projects/-tmp-proj/memory';
  const server = await startServer({
    setup(home) {
      onboarded(home);
      fs.mkdirSync(path.join(home, '.claude', mem), {recursive: true});
      fs.writeFileSync(
          path.join(home, '.claude', mem, 'deploy.md'),
          '---\nname: Deploy notes\ndescription: how we ship\ntype: project\n---\nTag, then push.\n');
      fs.writeFileSync(
          path.join(home, '.claude', mem, 'style.md'),
          '---\nname: Style\ndescription: house style\ntype: user\n---\nShort lines.\n');
    },
  });
  const p = await openPage(server, {path: '/#context'});
  try {
    const {page} = p;
    const item = page.locator('#memList .mem-item', {hasText: 'Deploy notes'});
    await item.waitFor();
    assert.equal(await page.textContent('#memCount'), '2/2');
    await page.fill('#memQ', 'house');
    await page.waitForFunction(() => document.getElementById('memCount').textContent === '1/2');
    await page.fill('#memQ', '');
    await item.locator('summary').click();
    await item.locator('[data-mem="edit"]').click();
    const md = '---\nname: Deploy notes\ndescription: how we ship\ntype: project\n---\nTag, test, then push.\n';
    await item.locator('textarea').fill(md);
    // A redraw while the editor is open leaves it alone.
    await page.evaluate(() => loadMemory());
    assert.equal(await item.locator('textarea').inputValue(), md);
    await item.locator('[data-mem="save"]').click();
    await waitText(page, 'Memory saved');
    assert.equal(fs.readFileSync(path.join(server.home, '.claude', mem, 'deploy.md'), 'utf8'), md);

    page.once('dialog', d => {
      assert.equal(d.message(), 'Strike "Style"? This deletes style.md for good.');
      d.accept();
    });
    // The save redraws the list: an item opened just before may come back
    // closed, so open it until its buttons show.
    const style = page.locator('#memList .mem-item', {hasText: 'Style'});
    const strike = style.locator('[data-mem="strike"]');
    await until('the Style memory open', async () => {
      if (await strike.isVisible()) return true;
      if (!(await style.evaluate(d => d.open))) await style.locator('summary').click();
      return false;
    }, 30000, 250);
    await strike.click();
    await waitText(page, 'Memory struck');
    await page.waitForFunction(() => document.getElementById('memCount').textContent === '1/1');
    assert.ok(!fs.existsSync(path.join(server.home, '.claude', mem, 'style.md')));
    await p.close();
  } finally {
    await server.stop();
  }
});

test('connectors: `claude mcp list` grouped by source, failures first; filtered; checked again on ↻', async () => {
  const list = lines => lines.map(l => l + '\n').join('');
  // Only `claude mcp list` answers; anything else the server asks the agent
  // CLI gets an empty reply.
  const claude = fakeProgram('claude', {
    'claude.sh': 'if [ "$1" = mcp ]; then cat "$dir/mcp.txt"; exit 0; fi\n',
    'mcp.txt': list([
      'Checking MCP server health...',
      '',
      'claude.ai Notes: https://notes.example/mcp - ✔ Connected',
      'claude.ai Mailbox: https://mail.example/mcp - ! Needs authentication',
      'plugin:tracker:tracker: npx tracker-mcp - ✘ Failed to connect',
      'alpha: npx alpha - ✔ Connected',
      'beta <b>: node beta.js - ✘ Failed to connect',
    ]),
  });
  const server = await startServer({
    setup: (home, tmp) => (onboarded(home), claude.link(path.join(tmp, 'bin'))),
    env: claude.env,
  });
  const p = await openPage(server, {path: '/#context'});
  try {
    const {page} = p;
    const mcpCalls = () => claude.calls().filter(a => a[0] === 'mcp');
    await page.waitForSelector('#connList .conn-row');
    assert.deepEqual(mcpCalls(), [['mcp', 'list']]);
    assert.equal(await page.locator('#connCount').innerText(), '2/5 up ↻');
    const groups = await page.locator('#connList .conn-group').evaluateAll(gs => gs.map(g => ({
      group: g.querySelector('summary').textContent,
      rows: [...g.querySelectorAll('.conn-row')].map(
          r => [r.querySelector('b').textContent, r.querySelector('span').textContent, r.title]),
    })));
    assert.deepEqual(groups, [
      {
        group: 'claude.ai 2',
        rows: [
          ['Mailbox', 'Needs sign-in', 'https://mail.example/mcp\nNeeds authentication'],
          ['Notes', 'Connected', 'https://notes.example/mcp'],
        ],
      },
      {group: 'plugins 1', rows: [['tracker:tracker', 'Failed', 'npx tracker-mcp\nFailed to connect']]},
      {
        group: 'your config 2',
        rows: [['beta <b>', 'Failed', 'node beta.js\nFailed to connect'], ['alpha', 'Connected', 'npx alpha']],
      },
    ]);

    const cases = [
      ['alpha', '1/1 up ↻', ['alpha']],
      ['example', '1/2 up ↻', ['Mailbox', 'Notes']],
      ['', '2/5 up ↻', null],
    ];
    for (const [q, count, names] of cases) {
      await page.fill('#connQ', q);
      assert.equal(await page.locator('#connCount').innerText(), count, q);
      if (names) assert.deepEqual(await page.locator('#connList .conn-row b').allTextContents(), names, q);
    }

    // Opening the app again shows the last check; ↻ runs the command again.
    await page.evaluate(() => showApp('claude'));
    await page.evaluate(() => showApp('context'));
    assert.equal(await page.locator('#connList .conn-row').count(), 5);
    assert.equal(mcpCalls().length, 1);
    fs.writeFileSync(path.join(claude.dir, 'mcp.txt'), list(['gamma: npx gamma - ✔ Connected']));
    await page.click('#connCount [data-conn="refresh"]');
    await page.waitForFunction(() => document.querySelector('#connCount').innerText === '1/1 up ↻');
    assert.deepEqual(await page.locator('#connList .conn-row b').allTextContents(), ['gamma']);
    assert.equal(mcpCalls().length, 2);
    await p.close();
  } finally {
    await server.stop();
    claude.remove();
  }
});

test('pasting an image into the reply box or the new-session prompt uploads it and writes its path at the caret; refused where not allowed', async () => {
  const server = await startServer({setup: onboarded});
  const p = await openPage(server);
  try {
    const {page} = p;
    await standInAgents(page, [
      {id: 'lp1', kind: 'local', sid: 'p1', title: 'local one', status: 'idle'},
      {id: 'cp2', kind: 'cloud', sid: 'p2', title: 'cloud two', status: 'idle'},
    ]);
    // A real paste event on the box itself, carrying a PNG as the clipboard does.
    const paste = (selector, value, caret) => page.evaluate(async ([selector, value, caret]) => {
      const box = document.querySelector(selector);
      box.value = value;
      box.focus();
      box.selectionStart = box.selectionEnd = caret;
      let inputs = 0;
      const count = () => inputs++;
      box.addEventListener('input', count);
      const data = new DataTransfer();
      data.items.add(
          new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10])], 'shot.png', {type: 'image/png'}));
      const ev = new ClipboardEvent('paste', {clipboardData: data, cancelable: true, bubbles: true});
      box.dispatchEvent(ev);
      // The upload answers before the toast says how it went.
      const t0 = Date.now();
      while (!document.querySelector('#toast.show') && Date.now() - t0 < 10000) await new Promise(r => setTimeout(r, 20));
      box.removeEventListener('input', count);
      const toastText = $('toast') ? $('toast').textContent : '';
      $('toast')?.classList.remove('show');
      return {value: box.value, caret: box.selectionStart, inputs, cancelled: ev.defaultPrevented, toast: toastText};
    }, [selector, value, caret]);
    const uploads = path.join(server.home, '.corvantis', 'uploads');
    const count = () => (fs.existsSync(uploads) ? fs.readdirSync(uploads).length : 0);
    const cases = [
      {what: 'a local session\'s reply box', open: () => openTab({id: 'lp1', kind: 'local', sid: 'p1', title: 'local one'}), box: '#replyText', allowed: true},
      {what: 'the prompt of a local launch', open: () => { openComposer(); DRAFT.target = 'local'; }, box: '#cmpPrompt', allowed: true},
      {what: 'the prompt of a chat', open: () => { openComposer(); DRAFT.target = 'chat'; }, box: '#cmpPrompt', allowed: true},
      {what: 'a cloud session\'s reply box', open: () => openTab({id: 'cp2', kind: 'cloud', sid: 'p2', title: 'cloud two'}), box: '#replyText', allowed: false},
      {what: 'the prompt of a cloud launch', open: () => { openComposer(); DRAFT.target = 'cloud'; }, box: '#cmpPrompt', allowed: false},
    ];
    for (const c of cases) {
      await page.evaluate(`(${c.open})()`);
      await page.waitForSelector(c.box);
      const before = count();
      if (c.allowed) {
        const got = await paste(c.box, 'look:after', 5);
        const m = /^look: \[image: (\/[^\]]+\.png)\] after$/.exec(got.value);
        assert.ok(m, c.what + ': ' + got.value);
        assert.ok(fs.existsSync(m[1]) && m[1].startsWith(server.home), c.what);
        assert.equal(got.caret, got.value.indexOf('after'), c.what);
        assert.equal(got.inputs, 1, c.what);
        assert.equal(got.cancelled, true, c.what);
        assert.equal(got.toast, 'Image attached', c.what);
        assert.equal(count(), before + 1, c.what);
      } else {
        const refused = await paste(c.box, 'hi', 2);
        assert.deepEqual([refused.value, refused.cancelled, refused.inputs], ['hi', true, 0], c.what);
        assert.equal(refused.toast, 'Images can only be sent to local sessions', c.what);
        assert.equal(count(), before, c.what);
      }
    }
    await p.close();
  } finally {
    await server.stop();
  }
});
