// The permission hook as the agent CLI runs it (the command onboarding
// installs), held prompts read from the server, a virtual passkey, and the
// Settings sections that hold the approvals and alerts blocks.
import {spawn} from 'node:child_process';

// The command onboarding writes into the agent's settings.
export function hookCommand(port) {
  return `wait="\${CORVANTIS_APPROVAL_WAIT:-90}"; curl -sf --noproxy '*' -m "$((wait + 5))" ` +
    `-H 'content-type: application/json' ` +
    `--data-binary @- "http://127.0.0.1:${port}/api/hook/permission?wait=$wait" || true`;
}

export function permissionRequest(tool, input, session = '6f1c2a4e-0000-4000-8000-000000000001') {
  return {
    hook_event_name: 'PermissionRequest', session_id: session, transcript_path: '/tmp/t.jsonl', cwd: '/work/project',
    permission_mode: 'default', tool_name: tool, tool_input: input,
  };
}

// Runs the hook with the request on its standard input; `done` resolves to
// what it printed once the server released it.
export function holdPrompt(port, request, wait = '60') {
  const child = spawn('bash', ['-c', hookCommand(port)], {env: {...process.env, CORVANTIS_APPROVAL_WAIT: wait}});
  let out = '';
  child.stdout.on('data', d => { out += d; });
  const done = new Promise(resolve => child.on('close', () => resolve(out)));
  child.stdin.end(JSON.stringify(request));
  return {child, done, stop: () => child.kill('SIGKILL')};
}

export async function heldPrompts(base) {
  const r = await fetch(base + '/api/local/approvals');
  return r.json();
}

// Waits until the server holds n prompts; resolves to the list.
export async function awaitPrompts(base, n, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const list = await heldPrompts(base);
    if (list.length === n) return list;
    if (Date.now() > end) throw new Error(`expected ${n} held prompts, got ${JSON.stringify(list)}`);
    await new Promise(r => setTimeout(r, 50));
  }
}

export const ALLOW = '{"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}}';
export const DENY = '{"hookSpecificOutput":{"decision":{"behavior":"deny","message":"Denied from Corvantis"},' +
  '"hookEventName":"PermissionRequest"}}';

// Chromium's virtual authenticator: a platform key with user verification.
export async function virtualAuthenticator(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const {authenticatorId} = await cdp.send('WebAuthn.addVirtualAuthenticator', {options: {
    protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true, isUserVerified: true,
    automaticPresenceSimulation: true,
  }});
  return {
    async credentials() {
      return (await cdp.send('WebAuthn.getCredentials', {authenticatorId})).credentials;
    },
  };
}

// Opens Settings on the "approvals" or "alerts" section. The Settings page
// draws the block itself; without it, the block alone fills its container.
export async function openSettingsSection(page, section) {
  await page.evaluate(async section => {
    showApp('settings');
    if (typeof loadSettings === 'function') {
      await loadSettings();
      await openSection(section);
    } else if (section === 'approvals') {
      await renderApprovalsBlock(document.getElementById('app-settings'));
    } else {
      renderAlertsBlock(document.getElementById('app-settings'));
    }
  }, section);
}
