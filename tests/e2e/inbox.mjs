// Helpers of the inbox browser tests (inbox.test.mjs, alerts.test.mjs): spies for notifications,
// sound and focus, and a page on a fresh server.
import {startServer, openPage} from './harness.mjs';

// Spies installed before the page's script runs: a notification class that
// records what it shows, an audio context that records the oscillators it
// starts, and a window that never has the focus.
export function spies({permission = 'granted', focused = false, notify = true} = {}) {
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

export async function withPage(opts, fn) {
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

export const toast = (page, text) => page.waitForFunction(t => document.getElementById('toast')?.textContent === t, text);
