// A server with something to show in every app, for the tests that walk the
// whole page: the HOME the caller seeds, an IDEAS.md in a source folder of
// its own, a fake `claude` whose `mcp list` prints the given lines (anything
// else it is asked answers nothing), and a two-step flow.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {fakeProgram, startServer} from './harness.mjs';

export async function withFurnishedServer({seed, ideas, mcp}, fn) {
  const source = fs.mkdtempSync(path.join(os.tmpdir(), 'corv-src-'));
  fs.writeFileSync(path.join(source, 'IDEAS.md'), ideas);
  const fakes = fakeProgram('claude', {
    'claude.sh': 'if [ "$1" = mcp ]; then cat "$dir/mcp.txt"; exit 0; fi\n',
    'mcp.txt': mcp,
  });
  let server;
  try {
    server = await startServer({
      setup(home, tmp) {
        seed(home);
        fakes.link(path.join(tmp, 'bin'));
      },
      env: {...fakes.env, CORVANTIS_SOURCE_DIR: source},
    });
    await server.json('/api/flows', {
      method: 'PUT',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify([{
        id: 'release',
        name: 'Ship a release',
        nodes: [
          {id: 'n1', preset: 'pm', note: 'plan the release', x: 40, y: 44},
          {id: 'n2', preset: 'qa', note: 'test the build', x: 380, y: 220},
        ],
        edges: [['n1', 'n2']],
      }]),
    });
    await fn(server);
  } finally {
    if (server) await server.stop();
    fakes.remove();
    fs.rmSync(source, {recursive: true, force: true});
  }
}
