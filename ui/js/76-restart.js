// Restart: rebuild and restart the server from the header, then reload once it answers with a new version; routes:
// GET /api/dev/version, POST /api/restart.

const RESTART_TRIES = 60;

async function restartServer() {
  const btn = $('restartBtn');
  if (!btn || btn.disabled) return;
  btn.disabled = true;
  btn.textContent = '…';
  try {
    const first = (await getJson('/api/dev/version')).version;
    toast('Rebuilding…');
    await api('POST', '/api/restart');
    for (let i = 0; i < RESTART_TRIES; i++) {
      await sleep(500);
      const v = (await getJson('/api/dev/version')).version;
      if (v && v !== first) {
        location.reload();
        return;
      }
    }
    throw new Error("server didn't come back");
  } catch (e) {
    toast('Restart failed: ' + e.message, true);
    btn.disabled = false;
    btn.textContent = '⟳';
  }
}
