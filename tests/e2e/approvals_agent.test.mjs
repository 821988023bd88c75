// The main road with the real agent CLI: it asks to run a Bash command,
// the operator allows it on the page with a passkey, and the command runs.
// The CLI runs in the server's private tmux against the loopback stand-in of
// its model API; a proxy that refuses everything stands in for the internet.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {FAKES, SOURCE, startServer, openPage, shot, until} from './harness.mjs';
import {awaitPrompts, openSettingsSection, virtualAuthenticator} from './hook.mjs';

const CLI = path.join(SOURCE, 'tests/node_modules/.bin/claude');
const KEY = 'sk-ant-api03-corvantis-test-key-0000000000000000AAAA';

function within(ms, promise) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('cleanup took too long')), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// tests/fakes/model_api/server.py: the model API and the refusing proxy.
async function modelApi(dir) {
  fs.mkdirSync(dir, {recursive: true});
  const log = fs.openSync(path.join(dir, 'server.log'), 'w');
  const child = spawn('python3', [path.join(FAKES, 'model_api/server.py'), dir], {stdio: ['ignore', log, log]});
  const read = name => fs.readFileSync(path.join(dir, name), 'utf8').trim();
  await until('the model API', () => fs.existsSync(path.join(dir, 'port')) && fs.existsSync(path.join(dir, 'proxy-port')), 20000);
  return {
    base: 'http://127.0.0.1:' + read('port'),
    proxy: 'http://127.0.0.1:' + read('proxy-port'),
    reply: r => fs.appendFileSync(path.join(dir, 'replies.jsonl'), JSON.stringify(r) + '\n'),
    proxied: () => (fs.existsSync(path.join(dir, 'proxy.jsonl')) ? read('proxy.jsonl') : ''),
    stop: () => child.kill('SIGKILL'),
  };
}

test('a Bash call of the real agent CLI is allowed from the page and runs', {skip: !fs.existsSync(CLI) &&
  'the agent CLI is not installed (bash scripts/test-services)'}, async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'corv-agent-'));
  fs.mkdirSync(path.join(tmp, 'project'));
  const project = fs.realpathSync(path.join(tmp, 'project'));
  const made = path.join(project, 'made.txt');
  const api = await modelApi(path.join(tmp, 'api'));
  // The first turn of the session asks for the command.
  api.reply({tool: 'Bash', input: {command: 'echo made > ' + made, description: 'Make a file'}});
  const server = await startServer({
    env: {
      CORVANTIS_APPROVAL_WAIT: '60', ANTHROPIC_BASE_URL: api.base, ANTHROPIC_API_KEY: KEY,
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_TELEMETRY: '1', DISABLE_AUTOUPDATER: '1',
      DISABLE_UPDATES: '1', DISABLE_INSTALLATION_CHECKS: '1', CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL: '1',
      HTTP_PROXY: api.proxy, HTTPS_PROXY: api.proxy, http_proxy: api.proxy, https_proxy: api.proxy,
      NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost',
    },
    // The home of a person who has used the CLI: onboarded, the key
    // approved, the project trusted, tool calls asked about.
    setup(home, dir) {
      fs.symlinkSync(CLI, path.join(dir, 'bin', 'claude'));
      const trusted = {hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true};
      fs.writeFileSync(path.join(home, '.claude.json'), JSON.stringify({
        hasCompletedOnboarding: true, theme: 'dark',
        customApiKeyResponses: {approved: [KEY.slice(-20)], rejected: []},
        projects: {[project]: trusted, [path.join(home, '.corvantis')]: trusted},
      }));
      fs.mkdirSync(path.join(home, '.claude'), {recursive: true});
      fs.writeFileSync(path.join(home, '.claude/settings.json'),
        JSON.stringify({permissions: {defaultMode: 'manual', disableAutoMode: 'disable'}}));
    },
  });
  // The dashboard's own feeds (the default Cyrus server) would leave the
  // machine through the same proxy: this workspace has none.
  {
    const st = await server.json('/api/state');
    for (const w of st.workspaces) w.cyrus = [];
    await server.json('/api/state', {method: 'PUT', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(st)});
  }
  const ui = await openPage(server, {host: 'localhost', path: '/#settings'});
  const {page} = ui;
  try {
    // Onboarding connects the CLI: the MCP server and the permission hook.
    const connect = await server.fetch('/api/setup/claude', {method: 'POST'});
    assert.equal(connect.status, 200, await connect.text());

    await virtualAuthenticator(page);
    await openSettingsSection(page, 'approvals');
    await page.getByRole('button', {name: 'Register passkey'}).click();
    await page.waitForFunction(() => /^Passkey registered /.test(document.getElementById('pkStatus').textContent));

    const launched = await server.fetch('/api/local/new', {method: 'POST', headers: {'content-type': 'application/json'},
      body: JSON.stringify({model: 'sonnet', prompt: 'Make the file, please.', name: 'worker', spawned: true, cwd: project})});
    assert.equal(launched.status, 200, await launched.text());

    const [prompt] = await awaitPrompts(server.base, 1, 90000);
    assert.equal(prompt.tool, 'Bash');
    assert.equal(prompt.name, 'worker');
    await page.evaluate(() => showApp('claude'));
    const card = page.locator(`#inbox .ibx-card[data-id="perm:${prompt.id}"]`);
    await card.waitFor();
    assert.equal(await card.locator('.ibx-field pre').first().textContent(), 'echo made > ' + made);
    await shot(page, 'approvals-real-agent');
    await card.getByRole('button', {name: 'Allow'}).click();
    await until('the command to run', () => fs.existsSync(made), 60000);
    assert.equal(fs.readFileSync(made, 'utf8'), 'made\n');
    assert.equal(api.proxied(), '', 'something left the machine');
  } finally {
    // The CLI ends with the server's private tmux first, so that nothing
    // writes into the home while it is removed; no step may hold the run.
    spawnSync('tmux', ['-S', server.socket, 'kill-server'], {stdio: 'ignore'});
    await within(15000, ui.close());
    await within(15000, server.stop()).catch(() => within(15000, server.stop())).catch(() => {});
    api.stop();
    fs.rmSync(tmp, {recursive: true, force: true});
  }
});
