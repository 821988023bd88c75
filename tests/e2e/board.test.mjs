// The task board and the flows canvas against the real server: issues added
// by the page and by an agent in between all survive, drags, cycling, the
// filter, numbering of old issues; flows with steps, arrows, saves and Run.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {openPage, pauseClock, shot, startServer, until} from './harness.mjs';

// A home as onboarding leaves it, so that the page opens the app asked for.
function onboarded(home) {
  fs.mkdirSync(path.join(home, '.corvantis'), {recursive: true});
  fs.writeFileSync(path.join(home, '.corvantis', 'onboarded'), '');
}

function serverWithTodos(list) {
  return startServer({
    setup(home) {
      onboarded(home);
      fs.writeFileSync(path.join(home, '.corvantis', 'todos.json'), JSON.stringify(list));
    },
  });
}

async function todosOf(server) {
  const r = await fetch(server.base + '/api/todos');
  return r.json();
}

async function agentAdds(server, text, col) {
  const r = await fetch(server.base + '/api/todos/add', {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({text, col}),
  });
  assert.equal(r.status, 200, await r.text());
}

const row = (page, text) => page.locator('#kbBody [data-id]', {hasText: text});

async function openBoard(server) {
  const p = await openPage(server, {path: '/#kanban'});
  await p.page.waitForSelector('#kbNew');
  return p;
}

async function addFromPage(page, text) {
  await page.fill('#kbNew', text);
  await page.press('#kbNew', 'Enter');
  await row(page, text).waitFor();
}

test('issues from the page and from an agent in between all survive, also a reorder', async () => {
  const server = await startServer({setup: onboarded});
  const p = await openBoard(server);
  try {
    const {page} = p;
    await addFromPage(page, 'first from the page');
    await agentAdds(server, 'added by an agent', 'todo');
    await addFromPage(page, 'second from the page');
    // The page never read the agent's issue before its own second add.
    await row(page, 'added by an agent').waitFor();
    let saved = await todosOf(server);
    assert.deepEqual(saved.map(t => t.text), ['first from the page', 'added by an agent', 'second from the page']);
    assert.deepEqual(saved.map(t => t.n), [1, 2, 3]);

    // A reorder by dragging, while another agent adds one more.
    await agentAdds(server, 'unseen by the page', 'todo');
    await row(page, 'second from the page').dragTo(row(page, 'first from the page'));
    await until('the reorder', async () => (await todosOf(server))[0].text === 'second from the page');
    saved = await todosOf(server);
    assert.deepEqual(
        saved.map(t => t.text).sort(),
        ['added by an agent', 'first from the page', 'second from the page', 'unseen by the page']);
    assert.equal(saved[saved.length - 1].text, 'unseen by the page');
    await shot(page, 'board-list');
    await p.close();
  } finally {
    await server.stop();
  }
});

test('drag to another status, cycling status and priority, the filter and the C key', async () => {
  const issue = (n, text, col, pri) => ({id: 'id' + n, text, col, pri, n, at: 1700000000000 + n});
  const server = await serverWithTodos([
    issue(1, 'write the docs', 'todo', 0),
    issue(2, 'ship it', 'doing', 4),
    issue(12, 'old idea', 'canceled', 3),
  ]);
  const p = await openBoard(server);
  try {
    const {page} = p;
    await row(page, 'ship it').waitFor();
    // Canceled is shown because it has an issue; Backlog is empty and hidden.
    assert.equal(await page.locator('#kbBody [data-drop="backlog"]').count(), 0);
    const cases = [
      {text: 'old idea', button: 'col', field: 'col', want: 'backlog'},
      {text: 'ship it', button: 'pri', field: 'pri', want: 0},
      {text: 'write the docs', button: 'col', field: 'col', want: 'doing'},
      {text: 'write the docs', button: 'pri', field: 'pri', want: 1},
    ];
    for (const c of cases) {
      await row(page, c.text).locator(`[data-kb="${c.button}"]`).click();
      await until(
          `${c.text} ${c.field}`, async () => (await todosOf(server)).find(t => t.text === c.text)[c.field] === c.want);
    }

    await page.fill('#kbFilter', 'CORV-12');
    await page.waitForFunction(() => document.querySelectorAll('#kbBody [data-id]').length === 1);
    assert.equal(await row(page, 'old idea').count(), 1);
    await page.fill('#kbFilter', 'zzz');
    // A typed filter shows every group, empty or not.
    await page.waitForSelector('#kbBody [data-drop="canceled"]');
    await page.fill('#kbFilter', '');

    await page.click('[data-kview="board"]');
    await page.waitForSelector('#kbBody .kb-col[data-drop="done"]');
    await page.locator('#kbBody .kb-card', {hasText: 'ship it'})
        .dragTo(page.locator('#kbBody .kb-col[data-drop="done"]'));
    await until('the drop', async () => (await todosOf(server)).find(t => t.text === 'ship it').col === 'done');
    await shot(page, 'board-columns');

    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('c');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'kbNew');
    assert.equal(await page.inputValue('#kbNew'), '');

    await page.locator('#kbBody .kb-card', {hasText: 'write the docs'}).locator('.kb-title').dblclick();
    await page.fill('#kbBody .kb-edit', 'write the better docs');
    await page.press('#kbBody .kb-edit', 'Enter');
    await until('the edit', async () => (await todosOf(server)).some(t => t.text === 'write the better docs'));

    await page.locator('#kbBody .kb-card', {hasText: 'old idea'}).hover();
    await page.locator('#kbBody .kb-card', {hasText: 'old idea'}).locator('[data-kb="del"]').click();
    await until('the delete', async () => (await todosOf(server)).length === 2);
    await p.close();
  } finally {
    await server.stop();
  }
});

test('old issues get numbers once, saved; a refused save shows the server text', async () => {
  const server = await serverWithTodos([
    {id: 'a', text: 'numbered', col: 'todo', pri: 0, n: 7, at: 1},
    {id: 'b', text: 'unnumbered'},
    {id: 'c', text: 'unnumbered too', col: 'nowhere', pri: 2, at: 2},
  ]);
  const p = await openBoard(server);
  try {
    const {page} = p;
    const saved = await until('the numbers', async () => {
      const list = await todosOf(server);
      return list.every(t => Number.isInteger(t.n)) && list;
    });
    assert.deepEqual(
        saved.map(t => [t.id, t.n, t.col, t.pri]), [['a', 7, 'todo', 0], ['b', 8, 'todo', 0], ['c', 9, 'todo', 2]]);
    await row(page, 'CORV-8').waitFor();

    await page.route(
        '**/api/todos/update',
        route => route.fulfill({status: 400, contentType: 'text/plain', body: 'the board is locked'}));
    await page.locator('#kbBody [data-id="a"] [data-kb="pri"]').click();
    await page.waitForFunction(() => document.body.innerText.includes('Couldn\'t save issues: the board is locked'));
    // The refused change is not kept on the page.
    await page.waitForFunction(
        () => document.querySelector('#kbBody [data-id="a"] [data-kb="pri"]').title === 'No priority');
    await p.close();
  } finally {
    await server.stop();
  }
});

async function flowsOf(server) {
  const r = await fetch(server.base + '/api/flows');
  return r.json();
}

async function center(locator) {
  const b = await locator.boundingBox();
  return {x: b.x + b.width / 2, y: b.y + b.height / 2};
}

async function pointerDrag(page, from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2, {steps: 4});
  await page.mouse.move(to.x, to.y, {steps: 4});
  await page.mouse.up();
}

test('flows: steps dropped from the palette, arrows once per direction, debounced saves, Run', async () => {
  const server = await startServer({setup: onboarded});
  const p = await openPage(server, {path: '/#flows', clock: Date.now()});
  try {
    const {page} = p;
    const puts = [];
    page.on('request', r => {
      if (r.method() === 'PUT' && r.url().endsWith('/api/flows')) puts.push(JSON.parse(r.postData()));
    });
    await page.waitForSelector('#flNew');
    // The page's time stands still while the keys go in, however slow the
    // machine is between two of them; then it moves past the pause.
    await pauseClock(page);
    await page.click('#flNew');
    await page.keyboard.type('Ship a release');
    await page.clock.runFor(500);
    await until('the saved name', async () => (await flowsOf(server))[0]?.name === 'Ship a release');
    // Typing fourteen letters and the new flow itself: one save after the pause.
    assert.equal(puts.length, 1);
    await page.clock.resume();

    assert.equal(await page.locator('#flHint').textContent(), 'Drag an agent in from the right.');
    await page.click('#flRun');
    await page.waitForFunction(() => document.body.innerText.includes('This flow has no steps yet'));

    const palette = page.locator('#flPalette [data-pal]');
    await palette.first().waitFor();
    const canvas = page.locator('#flCanvas');
    const box = await canvas.boundingBox();
    await palette.nth(0).dragTo(canvas, {targetPosition: {x: 150, y: 60}});
    await palette.nth(1).dragTo(canvas, {targetPosition: {x: 500, y: 260}});
    await page.waitForFunction(() => document.querySelectorAll('#flNodes [data-node]').length === 2);
    assert.ok(await page.locator('#flHint').isHidden());
    const nodes = page.locator('#flNodes [data-node]');
    const first = nodes.nth(0);
    const second = nodes.nth(1);
    assert.deepEqual(await first.evaluate(el => [el.offsetLeft, el.offsetTop]), [40, 44]);

    // An arrow from the first node's right port to the second node's body.
    await pointerDrag(page, await center(first.locator('.fl-port.fl-r')), await center(second.locator('textarea')));
    await page.waitForFunction(() => document.querySelectorAll('#flPaths [data-edge]').length === 1);
    // The same direction again is refused; the reverse is an arrow of its own.
    await pointerDrag(
        page, await center(first.locator('.fl-port.fl-b')), await center(second.locator('.fl-port.fl-t')));
    await pointerDrag(
        page, await center(second.locator('.fl-port.fl-l')), await center(first.locator('.fl-port.fl-t')));
    await page.waitForFunction(() => document.querySelectorAll('#flPaths [data-edge]').length === 2);
    const saved = await until('the arrows', async () => {
      const f = (await flowsOf(server))[0];
      return f.edges.length === 2 && f;
    });
    const [a, b] = saved.nodes.map(n => n.id);
    assert.deepEqual(saved.edges[0].slice(0, 3), [a, b, 'r']);
    assert.deepEqual(saved.edges[1], [b, a, 'l', 't']);

    // Moving a node keeps it on the canvas; the note is saved with the flow.
    const head = await center(second.locator('.fl-node-head b'));
    await pointerDrag(page, head, {x: box.x - 200, y: head.y});
    await second.locator('textarea').fill('check the changelog');
    const moved = await until('the note', async () => {
      const f = (await flowsOf(server))[0];
      return f.nodes[1].note === 'check the changelog' && f;
    });
    assert.equal(moved.nodes[1].x, 0);

    // Removing a node takes its arrows along.
    await page.locator('#flPaths [data-edge="1"]').dispatchEvent('dblclick');
    await until('one arrow', async () => (await flowsOf(server))[0].edges.length === 1);
    await shot(page, 'flows');
    await first.locator('.fl-x').click();
    await until('one step', async () => {
      const f = (await flowsOf(server))[0];
      return f.nodes.length === 1 && f.edges.length === 0;
    });

    // Run opens the composer on this flow, with no composer tab open and
    // with one open on no flow; its launch asks for the flow's orchestrator.
    const launches = [];
    await page.route('**/api/local/new', route => {
      launches.push(JSON.parse(route.request().postData()));
      return route.fulfill({status: 400, contentType: 'text/plain', body: 'not launched in this test'});
    });
    const onFlow = id => page.waitForFunction(id => {
      const on = document.querySelector('#view-new:not([hidden]) .chip.on[data-flow]');
      return on && on.dataset.flow === id && document.getElementById('cmpGo').textContent === 'Run flow ↗';
    }, id);
    await page.click('#flRun');
    await onFlow(saved.id);
    await page.click('#view-new .chip[data-flow=""]');
    await page.waitForFunction(() => document.getElementById('cmpGo').textContent === 'Launch ↗');
    await page.evaluate(() => showApp('flows'));
    await page.click('#flRun');
    await onFlow(saved.id);
    await page.fill('#cmpPrompt', 'ship it');
    await page.click('#cmpGo');
    await page.waitForFunction(() => document.getElementById('cmpErr').textContent === 'not launched in this test');
    assert.equal(launches.length, 1);
    assert.equal(launches[0].flow, saved.id);
    assert.equal(launches[0].target, 'local');
    assert.equal(launches[0].prompt, 'ship it');
    await p.close();
  } finally {
    await server.stop();
  }
});

// A one-finger drag from `from` to `to` in steps, as a touch screen sends it.
async function touchDrag(cdp, from, to, steps = 8) {
  const point = (x, y) => [{x, y, id: 1, radiusX: 4, radiusY: 4, force: 1}];
  await cdp.send('Input.dispatchTouchEvent', {type: 'touchStart', touchPoints: point(from.x, from.y)});
  for (let i = 1; i <= steps; i++) {
    const x = from.x + ((to.x - from.x) * i) / steps;
    const y = from.y + ((to.y - from.y) * i) / steps;
    await cdp.send('Input.dispatchTouchEvent', {type: 'touchMove', touchPoints: point(x, y)});
  }
  await cdp.send('Input.dispatchTouchEvent', {type: 'touchEnd', touchPoints: []});
}

test('flows by touch: a finger moves a node by its whole drag and draws an arrow between ports', async () => {
  const server = await startServer({setup: onboarded});
  try {
    await server.json('/api/flows', {
      method: 'PUT',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify([{
        id: 'touch',
        name: 'By touch',
        nodes: [{id: 'n1', preset: 'pm', note: '', x: 40, y: 40}, {id: 'n2', preset: 'qa', note: '', x: 420, y: 300}],
        edges: [],
      }]),
    });
    const p = await openPage(server, {path: '/#flows', viewport: {width: 1024, height: 768}, touch: true});
    const {page} = p;
    await page.waitForSelector('#flNodes [data-node="n2"]');
    const cdp = await page.context().newCDPSession(page);
    const node = page.locator('#flNodes [data-node="n1"]');
    const scroll = () => page.evaluate(() => [scrollX, scrollY, $('flCanvas').scrollLeft, $('flCanvas').scrollTop]);
    const before = await scroll();
    await touchDrag(cdp, await center(node.locator('.fl-node-head b')), {
      x: (await center(node.locator('.fl-node-head b'))).x + 120,
      y: (await center(node.locator('.fl-node-head b'))).y + 80,
    });
    // The node went the whole way, the page did not pan, and nothing of the drag is left.
    await until('the moved node saved', async () => {
      const n = (await flowsOf(server))[0].nodes[0];
      return n.x === 160 && n.y === 120;
    });
    assert.deepEqual(await node.evaluate(el => [el.offsetLeft, el.offsetTop]), [160, 120]);
    assert.deepEqual(await scroll(), before);
    assert.deepEqual(await page.evaluate(() => [flDrag, document.querySelectorAll('#flNodes .moving').length]), [null, 0]);

    // A finger from the first node's right port to the second node's left port leaves an arrow and no loose curve.
    await touchDrag(cdp, await center(node.locator('.fl-port.fl-r')),
                    await center(page.locator('#flNodes [data-node="n2"] .fl-port.fl-l')));
    await page.waitForFunction(() => document.querySelectorAll('#flPaths [data-edge]').length === 1);
    const saved = await until('the arrow saved', async () => {
      const f = (await flowsOf(server))[0];
      return f.edges.length === 1 && f;
    });
    assert.deepEqual(saved.edges[0], ['n1', 'n2', 'r', 'l']);
    assert.deepEqual(await page.evaluate(() => [flDrag, $('flTemp').hidden]), [null, true]);

    // A touch the browser takes over (pointercancel) ends the drag too.
    const head = await center(node.locator('.fl-node-head b'));
    await cdp.send('Input.dispatchTouchEvent', {type: 'touchStart', touchPoints: [{x: head.x, y: head.y, id: 2}]});
    await page.waitForFunction(() => flDrag !== null);
    await cdp.send('Input.dispatchTouchEvent', {type: 'touchCancel', touchPoints: []});
    await page.waitForFunction(() => flDrag === null && !document.querySelector('#flNodes .moving'));
    await shot(page, 'flows-touch');
    await p.close();
  } finally {
    await server.stop();
  }
});

test('each box counts its text as its route does, says the unit beside it, and sends nothing over the bound; a refused rename keeps the typed name in the box', async () => {
  const server = await serverWithTodos([{id: 'a', text: 'short one', col: 'todo', pri: 0, n: 1, at: 1}]);
  try {
    await server.json('/api/flows', {
      method: 'PUT',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify([{id: 'f1', name: 'Ship', nodes: [{id: 'n1', preset: 'pm', note: '', x: 40, y: 44}], edges: []}]),
    });
    const p = await openBoard(server);
    const {page} = p;
    const requests = [];
    page.on('request', r => r.method() !== 'GET' && requests.push(r.url()));
    // Characters are code points: an emoji is one, though two UTF-16 units (a `maxlength` would take half as many).
    const emoji = n => '🙂'.repeat(n);
    const note = sel => page.locator(sel).evaluate(el => el.nextElementSibling.matches('.bound') && el.nextElementSibling.textContent);
    const cases = [
      {sel: '#kbNew', most: 2000, submit: () => page.press('#kbNew', 'Enter'),
       saved: () => until('the new issue', async () => (await todosOf(server)).find(t => t.id !== 'a')?.text)},
      {sel: '#kbBody .kb-edit', most: 2000, submit: () => page.press('#kbBody .kb-edit', 'Enter'),
       saved: () => until('the edited issue', async () => {
         const t = (await todosOf(server)).find(t => t.id === 'a').text;
         return t !== 'short one' && t;
       })},
      {sel: '#flName', most: 80, submit: () => page.press('#flName', 'Tab'), saved: () => until('the renamed flow', async () => {
        const n = (await flowsOf(server))[0].name;
        return n !== 'Ship' && n;
      })},
      {sel: '#flNodes textarea', most: 4000, submit: () => page.press('#flNodes textarea', 'Tab'),
       saved: () => until('the note', async () => (await flowsOf(server))[0].nodes[0].note)},
    ];
    for (const {sel, most, submit, saved} of cases) {
      const open = async () => {
        if (sel === '#kbBody .kb-edit' && !(await page.locator(sel).count()))
          await row(page, 'short one').locator('[data-kb="title"]').dblclick();
      };
      if (sel === '#flName') {
        // Opening the app loads the flows again: typing starts once they are drawn.
        const loaded = page.waitForResponse(r => r.url().endsWith('/api/flows') && r.request().method() === 'GET');
        await page.click('.ribbon [data-app="flows"]');
        await loaded;
        await page.waitForFunction(() => document.getElementById('flName').value === 'Ship');
      }
      await open();
      // One over the bound: kept in the box, the note says so, nothing is sent.
      const sent = requests.length;
      await page.fill(sel, emoji(most + 1));
      assert.equal(await page.inputValue(sel), emoji(most + 1), sel);
      assert.equal(await note(sel), `${most + 1}/${most} characters: too long, not saved`, sel);
      assert.equal(await page.getAttribute(sel, 'aria-invalid'), 'true', sel);
      await submit();
      if (sel.startsWith('#kb'))
        await page.waitForFunction(t => document.getElementById('toast')?.textContent === t,
                                   `Too long: ${most + 1} characters, at most ${most}`);
      await page.waitForFunction(() => flSaveTimer === null); // the flows' save, 400 ms after typing, has looked
      assert.deepEqual(requests.slice(sent).filter(u => !u.endsWith('/api/ui')), [], sel);
      // At the bound it goes through whole.
      if (sel === '#kbBody .kb-edit') assert.equal(await page.locator(sel).count(), 1, 'Enter over the bound keeps the edit open');
      await open();
      await page.fill(sel, emoji(most));
      assert.equal(await note(sel), `${most}/${most} characters`, sel);
      await submit();
      assert.equal(await saved(), emoji(most), sel);
    }

    // The server refuses a rename: the name typed stays in the box and in the list.
    await page.route('**/api/flows', route => route.request().method() === 'PUT' ?
        route.fulfill({status: 400, contentType: 'text/plain', body: 'a flow needs an id and a name of up to 80 characters'}) :
        route.continue());
    await page.fill('#flName', 'Ship it today');
    await page.press('#flName', 'Tab');
    await page.waitForFunction(() => document.getElementById('toast')?.textContent ===
                               'a flow needs an id and a name of up to 80 characters');
    assert.equal(await page.inputValue('#flName'), 'Ship it today');
    assert.equal(await page.textContent('#flList .sel b'), 'Ship it today');
    await p.close();
  } finally {
    await server.stop();
  }
});
