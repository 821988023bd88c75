// Settings in Chromium against the real server: sections, the workspace and
// integration fields, the form surviving a reload of the settings, the setup
// SQL on the clipboard, and onboarding end to end (a fake agent CLI, and a
// Supabase stand-in: PostgreSQL behind the PostgREST-compatible test server).
import {test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {spawn, spawnSync} from 'node:child_process';
import {startServer, openPage, shot, SOURCE, FAKES} from './harness.mjs';

function workspace(id, name, extra = {}) {
  return {id, name, hue: 200, filters: [], cyrus: [], folder: null, repos: [], gemini_key: null, team: [], ...extra};
}

// A settings file without outside addresses, so nothing is fetched.
function writeState(home, workspaces, extra = {}) {
  const state = {active: workspaces[0].id, workspaces, calendars: [], linear_key: null, agent_chat: true, whatsapp: false, ...extra};
  fs.mkdirSync(path.join(home, '.corvantis'), {recursive: true});
  fs.writeFileSync(path.join(home, '.corvantis', 'state.json'), JSON.stringify(state, null, 2));
}

// Onboarding finished, so the page opens where it is told to.
function onboarded(home) {
  fs.mkdirSync(path.join(home, '.corvantis'), {recursive: true});
  fs.writeFileSync(path.join(home, '.corvantis', 'onboarded'), '');
}

async function getState(server) {
  return (await fetch(server.base + '/api/state')).json();
}

// Opens a section once the settings have arrived and filled the form.
async function openSettings(page, section) {
  await page.waitForFunction(() => state !== null && $('sName')?.value !== '');
  await page.evaluate(s => {
    store.set('corv.section', s);
    showApp('settings');
  }, section);
  await page.waitForFunction(s => document.querySelector(`#setMenu [data-sec="${s}"]`)?.getAttribute('aria-current') === 'page', section);
}

test('sections: menu, headings, the Save row and an unknown section', async () => {
  const server = await startServer({setup: home => {
    writeState(home, [workspace('w1', 'Alpha')]);
    onboarded(home);
  }});
  const ui = await openPage(server, {path: '/#settings'});
  try {
    const {page} = ui;
    await page.waitForSelector('#setForm');
    const cases = [
      ['setup', 'SETUP', false],
      ['workspace', 'WORKSPACE', true],
      ['integrations', 'INTEGRATIONS', true],
      ['appearance', 'APPEARANCE', false],
      ['alerts', 'ALERTS & AGENTS', true],
      ['approvals', 'APPROVALS', false],
    ];
    for (const [id, head, save] of cases) {
      await page.click(`#setMenu [data-sec="${id}"]`);
      const seen = await page.evaluate(() => ({
        head: $('setHead').textContent,
        save: !$('sSave').hidden,
        shown: [...document.querySelectorAll('#setForm .set-sec')].filter(s => !s.hidden).map(s => s.dataset.sec),
        current: [...document.querySelectorAll('#setMenu [aria-current="page"]')].map(b => b.dataset.sec),
        stored: store.get('corv.section'),
      }));
      assert.deepEqual(seen, {head, save, shown: [id], current: [id], stored: id}, id);
    }
    await page.evaluate(() => openSection('no-such-section'));
    assert.equal(await page.textContent('#setHead'), 'WORKSPACE');
    // One workspace: nothing to delete.
    assert.equal(await page.isHidden('#sDelWs'), true);
    await shot(page, 'settings-workspace');
  } finally {
    await ui.close();
    await server.stop();
  }
});

test('workspace and integration fields: hue preview, lists, blanks, the server refusal and edits kept over a reload', async () => {
  const server = await startServer({setup: home => {
    writeState(home, [workspace('w1', 'Alpha', {filters: ['old']}), workspace('w2', 'Beta')]);
    onboarded(home);
  }});
  const ui = await openPage(server, {path: '/#settings'});
  try {
    const {page} = ui;
    await openSettings(page, 'workspace');
    assert.equal(await page.inputValue('#sFilters'), 'old');
    assert.equal(await page.isHidden('#sDelWs'), false);

    // The hue applies to the whole page at once, before any save.
    await page.$eval('#sHue', el => {
      el.value = '20';
      el.dispatchEvent(new Event('input', {bubbles: true}));
    });
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--h').trim()), '20');

    await page.fill('#sName', '  Gamma  ');
    await page.fill('#sFilters', 'a, ,b,');
    await page.fill('#sCyrus', 'https://one.example\n\n  https://two.example  \n');
    await page.fill('#sFolder', '   ');
    await page.fill('#sRepos', 'acme/web ,, acme/api');

    // A reload of the settings while the form is open keeps what was typed
    // and takes what changed elsewhere.
    const other = await getState(server);
    other.linear_key = 'lin_api_elsewhere';
    await fetch(server.base + '/api/state', {method: 'PUT', headers: {'content-type': 'application/json'}, body: JSON.stringify(other)});
    await page.evaluate(() => loadState());
    await page.waitForFunction(() => $('sLinear').value === 'lin_api_elsewhere');
    assert.equal(await page.inputValue('#sName'), '  Gamma  ');
    assert.equal(await page.inputValue('#sFilters'), 'a, ,b,');

    await page.click('#setMenu [data-sec="integrations"]');
    await page.fill('#sCal', 'https://cal.example/a.ics\n\n  https://cal.example/b.ics  \n');
    await page.fill('#sLinear', '  ');
    await page.fill('#sGemini', ' AIzaKEY ');
    await page.click('#sSave button[type="submit"]');
    await page.waitForFunction(() => document.body.textContent.includes('Saved'));

    const saved = await getState(server);
    const w1 = saved.workspaces.find(w => w.id === 'w1');
    assert.deepEqual(
      {name: w1.name, hue: w1.hue, filters: w1.filters, cyrus: w1.cyrus, folder: w1.folder ?? null, repos: w1.repos, gemini: w1.gemini_key, team: w1.team ?? []},
      {name: 'Gamma', hue: 20, filters: ['a', 'b'], cyrus: ['https://one.example', 'https://two.example'], folder: null,
       repos: ['acme/web', 'acme/api'], gemini: 'AIzaKEY', team: []});
    assert.deepEqual(saved.calendars, ['https://cal.example/a.ics', 'https://cal.example/b.ics']);
    assert.equal(saved.linear_key ?? null, null);
    assert.equal(saved.workspaces.find(w => w.id === 'w2').name, 'Beta');

    // Blank name: the browser lets it through, the server refuses it.
    await page.click('#setMenu [data-sec="workspace"]');
    await page.fill('#sName', '   ');
    await page.click('#sSave button[type="submit"]');
    await page.waitForFunction(() => $('settingsErr').textContent !== '');
    assert.equal(await page.textContent('#settingsErr'), 'workspace id and name are required');
    await shot(page, 'settings-error');
    // The error line speaks of its own section only.
    await page.click('#setMenu [data-sec="appearance"]');
    assert.equal(await page.textContent('#settingsErr'), '');

    // Leaving without saving drops the edits and the hue preview: the app opens on the saved settings.
    const hue = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--h').trim());
    await page.click('#setMenu [data-sec="workspace"]');
    await page.fill('#sName', 'Unsaved');
    await page.fill('#sRepos', 'acme/unsaved');
    await page.$eval('#sHue', el => {
      el.value = '0';
      el.dispatchEvent(new Event('input', {bubbles: true}));
    });
    assert.equal(await hue(), '0');
    await page.click('.ribbon [data-app="kanban"]');
    assert.equal(await hue(), '20');
    await page.click('.rfoot [data-app="settings"]');
    await page.waitForFunction(() => !$('app-settings').hidden);
    assert.deepEqual(
        [await page.inputValue('#sName'), await page.inputValue('#sRepos'), await page.inputValue('#sHue'), await hue()],
        ['Gamma', 'acme/web, acme/api', '20', '20']);

    // Deleting the active workspace makes the other one active and reloads.
    page.once('dialog', d => d.accept());
    await Promise.all([page.waitForNavigation(), page.click('#sDelWs')]);
    const after = await getState(server);
    assert.deepEqual(after.workspaces.map(w => w.id), ['w2']);
    assert.equal(after.active, 'w2');
  } finally {
    await ui.close();
    await server.stop();
  }
});

test('a refused workspace deletion is shown and nothing reloads', async () => {
  // The other workspace's folder is gone, so the server refuses the list that keeps only it.
  const server = await startServer({setup: home => {
    writeState(home, [workspace('w1', 'Alpha'), workspace('w2', 'Beta', {folder: '/nonexistent/corvantis-e2e'})]);
    onboarded(home);
  }});
  const ui = await openPage(server, {path: '/#settings'});
  try {
    const {page} = ui;
    await openSettings(page, 'workspace');
    await page.evaluate(() => (window.stayed = true));
    page.once('dialog', d => {
      assert.equal(d.message(), 'Delete workspace "Alpha"?');
      d.accept();
    });
    await page.click('#sDelWs');
    await page.waitForFunction(() => $('settingsErr').textContent !== '');
    assert.equal(await page.textContent('#settingsErr'), "Couldn't delete: folder does not exist: /nonexistent/corvantis-e2e");
    assert.equal(await page.evaluate(() => window.stayed), true);
    assert.deepEqual((await getState(server)).workspaces.map(w => w.id), ['w1', 'w2']);
  } finally {
    await ui.close();
    await server.stop();
  }
});

test('"Copy setup SQL" puts exactly the served SQL on the clipboard', async () => {
  const server = await startServer({setup: home => {
    writeState(home, [workspace('w1', 'Alpha')]);
    onboarded(home);
  }});
  const ui = await openPage(server, {path: '/#settings', permissions: ['clipboard-read', 'clipboard-write']});
  try {
    const {page} = ui;
    await openSettings(page, 'setup');
    await page.click('#setupSql');
    await page.waitForFunction(() => document.body.textContent.includes('Setup SQL copied'));
    const served = await (await fetch(server.base + '/api/setup/sql')).text();
    assert.ok(served.length > 1000);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), served);
  } finally {
    await ui.close();
    await server.stop();
  }
});

// A private PostgreSQL cluster (socket only) with the store table, and the
// PostgREST-compatible server in front of it on a free loopback port.
async function startSupabase() {
  const dir = fs.mkdtempSync('/tmp/cvpg-');
  const asPostgres = process.getuid() === 0;
  const bin = name => (fs.existsSync(`/usr/lib/postgresql/15/bin/${name}`) ? `/usr/lib/postgresql/15/bin/${name}` : name);
  const run = (argv, input) => {
    const full = asPostgres ? ['runuser', '-u', 'postgres', '--', ...argv] : argv;
    const r = spawnSync(full[0], full.slice(1), {input, encoding: 'utf8', timeout: 120000});
    if (r.status !== 0) throw new Error(`${argv[0]} failed: ${r.stdout}${r.stderr}`);
    return r.stdout;
  };
  if (asPostgres) {
    const id = flag => Number(spawnSync('id', [flag, 'postgres'], {encoding: 'utf8'}).stdout.trim());
    fs.chmodSync(dir, 0o755);
    fs.chownSync(dir, id('-u'), id('-g'));
  }
  run([bin('initdb'), '-D', `${dir}/data`, '-A', 'trust', '-U', 'postgres', '--no-sync', '-E', 'UTF8', '--locale=C']);
  run([bin('pg_ctl'), '-D', `${dir}/data`, '-l', `${dir}/log`, '-w', '-t', '60', '-o',
    `-k ${dir} -c listen_addresses= -p 5432 -c fsync=off`, 'start']);
  const psql = sql => {
    const r = spawnSync('psql', ['-X', '-q', '-At', '-v', 'ON_ERROR_STOP=1', '-h', dir, '-p', '5432', '-U', 'postgres', '-d', 'postgres'],
      {input: sql, encoding: 'utf8', timeout: 120000});
    if (r.status !== 0) throw new Error('psql failed: ' + r.stderr);
    return r.stdout;
  };
  const stopDb = () => {
    try {
      run([bin('pg_ctl'), '-D', `${dir}/data`, '-m', 'immediate', 'stop']);
    } finally {
      fs.rmSync(dir, {recursive: true, force: true});
    }
  };
  let rest;
  try {
    psql('create table public.corvantis_store (key text primary key, value jsonb not null, updated_ms bigint not null);');
    const logDir = fs.mkdtempSync('/tmp/cvrest-');
    rest = spawn('/usr/bin/python3', [path.join(SOURCE, 'tests/fakes/postgrest/server.py'), '--host', dir, '--port', '5432',
      '--log', path.join(logDir, 'requests.log')], {stdio: ['ignore', 'pipe', 'inherit']});
    const port = await new Promise((resolve, reject) => {
      let out = '';
      rest.stdout.on('data', d => {
        out += d;
        const m = /^LISTENING (\d+)\n/.exec(out);
        if (m) resolve(Number(m[1]));
      });
      rest.on('exit', code => reject(new Error(`the REST test server ended (${code}): ${out}`)));
    });
    return {
      base: `http://127.0.0.1:${port}`,
      psql,
      stop() {
        rest.kill('SIGKILL');
        fs.rmSync(logDir, {recursive: true, force: true});
        stopDb();
      },
    };
  } catch (e) {
    if (rest) rest.kill('SIGKILL');
    stopDb();
    throw e;
  }
}

test('onboarding end to end: first run lands on Setup, login, connect, Supabase keys, finish', async () => {
  const sb = await startSupabase();
  const fakes = fs.mkdtempSync('/tmp/cvfake-');
  let server;
  let ui;
  try {
    // The agent CLI stand-in registers the MCP server where the real one does.
    fs.writeFileSync(path.join(fakes, 'claude.sh'), `
if [ "$1 $2" = "mcp add" ]; then
  shift 6
  printf '{"mcpServers":{"corvantis":{"command":"%s","args":["%s"]}}}' "$1" "$2" > "$HOME/.claude.json"
fi
`);
    // The store already holds settings from another machine: the first save pulls them.
    const remote = {active: 'far', workspaces: [workspace('far', 'From afar')], calendars: [], linear_key: null, agent_chat: true, whatsapp: false};
    sb.psql(`insert into corvantis_store (key, value, updated_ms) values ('state.json', '${JSON.stringify(remote)}', ${Date.now() + 60000});`);

    server = await startServer({
      env: {SUPABASE_URL: sb.base, CORVANTIS_FAKE_DIR: fakes},
      setup: (home, tmp) => {
        writeState(home, [workspace('w1', 'Alpha')]);
        fs.symlinkSync(path.join(FAKES, 'fake'), path.join(tmp, 'bin', 'claude'));
      },
    });
    const home = server.home;
    // The hash names another app: a first run opens Setup anyway.
    ui = await openPage(server, {path: '/#kanban'});
    const {page} = ui;
    await page.waitForFunction(() => $('setHead')?.textContent === 'SETUP' && $('loginState').textContent !== '');
    assert.equal(await page.evaluate(() => curApp), 'settings');
    const texts = () => page.evaluate(() => ({
      intro: $('setupIntro').textContent,
      login: $('loginState').textContent,
      claude: $('claudeState').textContent,
      connect: $('claudeConnect').textContent,
      sb: $('sbState').textContent,
      hints: [...document.querySelectorAll('.set-os')].filter(e => !e.hidden).map(e => e.textContent.replace(/\s+/g, ' ').trim()),
    }));
    let t = await texts();
    assert.equal(t.intro, "Welcome to Corvantis. Step 1 is required; the rest can wait. Finish setup when you're done.");
    assert.equal(t.login, 'Not found: install Claude Code and log in, then Check again.');
    assert.equal(t.claude, 'Not connected.');
    assert.equal(t.connect, 'Connect');
    assert.equal(t.sb, 'Off.');
    // Linux speaks of Linux.
    assert.equal(t.hints.length, 1);
    assert.match(t.hints[0], /^, on Linux \(in a terminal: .+, then claude\)$/);
    assert.doesNotMatch(t.hints[0], /WSL|Ubuntu/);
    assert.equal(await page.inputValue('#sbUrl'), sb.base);
    await shot(page, 'settings-setup-first-run');

    // Log in, then check again.
    fs.mkdirSync(path.join(home, '.claude'), {recursive: true});
    fs.writeFileSync(path.join(home, '.claude/.credentials.json'), '{"claudeAiOauth":{"accessToken":"t"}}');
    await page.click('#setupCheck');
    await page.waitForFunction(() => $('loginState').textContent === '✓ Logged in.');

    // Connect: the MCP server registered with this executable, the hook installed.
    await page.click('#claudeConnect');
    await page.waitForFunction(() => $('claudeState').textContent.startsWith('✓ Connected ('));
    const exe = fs.realpathSync(process.env.CORVANTIS_BIN);
    assert.equal(await page.textContent('#claudeState'), `✓ Connected (${exe}).`);
    assert.equal(await page.textContent('#claudeConnect'), 'Reconnect');
    const calls = fs.readdirSync(path.join(fakes, 'calls')).sort()
      .map(c => fs.readFileSync(path.join(fakes, 'calls', c, 'argv'), 'utf8').split('\0').filter(Boolean));
    assert.deepEqual(calls, [['mcp', 'remove', '-s', 'user', 'corvantis'], ['mcp', 'add', '-s', 'user', 'corvantis', '--', exe, 'mcp']]);
    const settings = JSON.parse(fs.readFileSync(path.join(home, '.claude/settings.json'), 'utf8'));
    assert.match(settings.hooks.PermissionRequest[0].hooks[0].command, /\/api\/hook\/permission/);

    // A key of the wrong form: the server's refusal in the error line, nothing saved.
    await page.fill('#sbUrl', 'https://abc.supabase.co');
    await page.fill('#sbPub', 'pk_live_nope');
    await page.click('#sbSave');
    await page.waitForFunction(() => $('settingsErr').textContent !== '');
    assert.equal(await page.textContent('#settingsErr'), "that isn't a publishable key (sb_publishable_…)");
    assert.equal(fs.existsSync(path.join(home, '.corvantis/.env')), false);

    // Good keys: probed against the store, the store pulled, the page reloaded.
    await page.fill('#sbPub', 'sb_publishable_test');
    await page.fill('#sbSecret', 'sb_secret_test');
    await Promise.all([page.waitForNavigation(), page.click('#sbSave')]);
    const env = fs.readFileSync(path.join(home, '.corvantis/.env'), 'utf8');
    assert.match(env, /^SUPABASE_SECRET=sb_secret_test$/m);
    assert.equal(JSON.parse(fs.readFileSync(path.join(home, '.corvantis/state.json'), 'utf8')).active, 'far');
    // Until the reloaded page's script runs, its helpers are not there: plain DOM calls only.
    await page.waitForFunction(() => document.getElementById('sbState')?.textContent.startsWith('✓ Syncing.'));
    assert.equal(await page.inputValue('#sbSecret'), '');
    assert.equal(await page.inputValue('#sbPub'), 'sb_publishable_test');
    // Logged in and connected counts as onboarded already; the intro says so.
    assert.equal(await page.textContent('#setupIntro'), 'Everything here can be changed any time.');

    // Saving again with the key the page's client was made with pulls
    // nothing and stays; a new publishable key reloads for a new client.
    await openSettings(page, 'setup');
    await page.evaluate(() => (window.stayed = true));
    // The field shows the stand-in's loopback address, which the form refuses.
    await page.fill('#sbUrl', 'https://abc.supabase.co');
    await page.click('#sbSave');
    await page.waitForFunction(() => document.body.textContent.includes('Supabase saved'));
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.stayed), true);
    await page.fill('#sbUrl', 'https://abc.supabase.co');
    await page.fill('#sbPub', 'sb_publishable_next');
    await Promise.all([page.waitForNavigation(), page.click('#sbSave')]);
    await page.waitForFunction(() => document.getElementById('sbPub')?.value === 'sb_publishable_next');

    await openSettings(page, 'setup');
    await page.click('#setupDone');
    await page.waitForFunction(() => curApp === 'claude');
    assert.ok(fs.existsSync(path.join(home, '.corvantis/onboarded')));
    assert.equal((await (await fetch(server.base + '/api/setup')).json()).onboarded, true);
  } finally {
    // Every step runs, so no database or REST server outlives a failure.
    const steps = [() => ui && ui.close(), () => server && server.stop(), () => sb.stop(), () => fs.rmSync(fakes, {recursive: true, force: true})];
    const failures = [];
    for (const step of steps) {
      try {
        await step();
      } catch (e) {
        failures.push(e);
      }
    }
    if (failures.length) throw failures[0];
  }
});
