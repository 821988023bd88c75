// The dashboard snapshot the page benches serve in place of the server's: eight local sessions (the
// first with id `firstId`), four cloud ones, no Cyrus, no usage limits.
export function snapshot(firstId = "s-0") {
  const now = Date.now();
  const local = Array.from({ length: 8 }, (_, i) => ({
    id: i ? `s-${i}` : firstId, title: `session ${i}`, cwd: `/home/u/proj${i}`, status: i % 3 ? "idle" : "busy", doing: i % 3 ? null : "Editing",
    updated: now - i * 37e3, started: now - 3600e3, model: "claude-opus-4", effort: "high", mem_mb: 200, cpu: 5, pid: 1000 + i, version: "2.0.1",
    git: { branch: "main", dirty: 0, ahead: 0, behind: 0, repo: "acme/r" + i }, subagents: [],
  }));
  const cloud = Array.from({ length: 4 }, (_, i) => ({ id: `c-${i}`, title: "cloud " + i, status: "running", updated: new Date(now - i * 6e4).toISOString() }));
  return { workspace: "w", local, cyrus: [], cyrus_error: null, cloud, skills: [], sys: { cpu: 20, mem_mb: 8000, total_mb: 32000, cores: 8 }, usage: { limits: [] } };
}
