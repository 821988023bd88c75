// The inbox's announcements: earcons and desktop notifications (spied), and the alert settings.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {awaitPrompts, holdPrompt, openSettingsSection, permissionRequest} from './hook.mjs';
import {withPage, toast} from './inbox.mjs';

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
