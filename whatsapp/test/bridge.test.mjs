// The bridge against a fake of the library's socket: no network, no phone.
import assert from "node:assert/strict";
import { EventEmitter } from "node:events";
import { mkdir, mkdtemp, readFile, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { PassThrough } from "node:stream";
import { afterEach, beforeEach, describe, test } from "node:test";

import { authDir, MAX_LINE, RECENT_LIMIT, runBridge, stderrLogger } from "../bridge.mjs";

const ME = "4915112345678:12@s.whatsapp.net";
const ME_LID = "98765432109876:12@lid";
const SELF = "4915112345678@s.whatsapp.net";
const SELF_LID = "98765432109876@lid";

const tick = () => new Promise((r) => setTimeout(r, 2));
async function until(check, what) {
  for (let i = 0; i < 500; i++) {
    if (check()) return;
    await tick();
  }
  assert.fail(`timed out waiting for ${what}`);
}

class FakeSocket {
  constructor() {
    this.ev = new EventEmitter();
    this.user = { id: ME, lid: ME_LID };
    this.sent = [];
    this.ended = false;
    this.onSend = null; // (jid, content, options) => promise of the sent message
  }
  async sendMessage(jid, content, options) {
    this.sent.push({ jid, content, options });
    if (this.onSend) return this.onSend(jid, content, options);
    return { key: { remoteJid: jid, fromMe: true, id: options.messageId }, message: { conversation: content.text } };
  }
  end() {
    this.ended = true;
  }
  update(u) {
    this.ev.emit("connection.update", u);
  }
  close(statusCode) {
    this.update({ connection: "close", lastDisconnect: { error: { output: { statusCode } } } });
  }
  upsert(...messages) {
    this.ev.emit("messages.upsert", { messages, type: "notify" });
  }
}

const selfText = (id, text, { remoteJid = SELF, fromMe = true, quoted } = {}) => ({
  key: { remoteJid, fromMe, id },
  message: quoted ? { extendedTextMessage: { text, contextInfo: { stanzaId: quoted } } } : { conversation: text },
});

let home;
let running = [];
beforeEach(async () => {
  home = await mkdtemp(join(tmpdir(), "bridge-test-"));
});
afterEach(async () => {
  // A bridge left running would go on writing its login folder.
  for (const h of running) {
    h.input.end();
    await until(() => h.exits.length > 0, "the bridge to end");
  }
  running = [];
  await rm(home, { recursive: true, force: true });
});

// Starts a bridge on fake streams. Every line it writes must be one JSON
// object; anything else on standard output fails the test.
function start(opts = {}) {
  const input = new PassThrough();
  const output = new PassThrough();
  const lines = [];
  const logs = [];
  const sockets = [];
  const exits = [];
  let pending = "";
  output.setEncoding("utf8");
  output.on("data", (chunk) => {
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf("\n")) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      const obj = JSON.parse(line);
      assert.equal(typeof obj, "object");
      lines.push(obj);
    }
  });
  const bridge = runBridge({
    input,
    output,
    home,
    logger: stderrLogger("warn", {}, (s) => logs.push(s)),
    connect: async (args) => {
      const s = opts.makeSocket ? await opts.makeSocket(args) : new FakeSocket();
      s.connectArgs = args;
      sockets.push(s);
      return s;
    },
    exit: (code) => exits.push(code),
    sendTimeoutMs: opts.sendTimeoutMs ?? 5_000,
    reconnectMs: opts.reconnectMs ?? 0,
  });
  const h = {
    input,
    lines,
    logs,
    sockets,
    exits,
    bridge,
    get sock() {
      return sockets.at(-1);
    },
    command: (cmd) => input.write(JSON.stringify(cmd) + "\n"),
    events: (ev) => lines.filter((l) => l.ev === ev),
    async open() {
      await until(() => sockets.length > 0, "the socket");
      h.sock.update({ connection: "open" });
      await until(() => lines.some((l) => l.ev === "status" && l.state === "open"), "open");
    },
    async answers(req, n = 1) {
      await until(() => lines.filter((l) => l.req === req).length >= n, `answer to ${req}`);
      return lines.filter((l) => l.req === req);
    },
  };
  running.push(h);
  return h;
}

describe("protocol lines", () => {
  test("status: connecting, the QR code as a PNG address, open with the account id without its device", async () => {
    const h = start();
    await until(() => h.sockets.length === 1, "the socket");
    h.sock.update({ qr: "2@abcdefghijklmnop,xyz,abc" });
    await until(() => h.events("status").some((l) => l.state === "qr"), "qr");
    h.sock.update({ connection: "open" });
    await until(() => h.events("status").some((l) => l.state === "open"), "open");
    const states = h.events("status").map((l) => l.state);
    assert.deepEqual(states, ["connecting", "qr", "open"]);
    const qr = h.events("status")[1].qr;
    assert.match(qr, /^data:image\/png;base64,[A-Za-z0-9+/]+=*$/);
    assert.deepEqual(Buffer.from(qr.split(",")[1], "base64").subarray(1, 4).toString(), "PNG");
    assert.equal(h.events("status")[2].me, SELF);
    // A QR that shows up after the link is open is stale.
    h.sock.update({ qr: "late" });
    await tick();
    assert.equal(h.events("status").length, 3);
  });

  test("send: posts into the self-chat, answers with the message's id and the same req", async () => {
    const h = start();
    await h.open();
    h.command({ op: "send", req: 7, text: "[corvantis] hello\nworld", quoted: null });
    const [answer] = await h.answers(7);
    assert.equal(h.sock.sent.length, 1);
    const { jid, content, options } = h.sock.sent[0];
    assert.equal(jid, SELF);
    assert.equal(content.text, "[corvantis] hello\nworld");
    assert.equal(content.linkPreview, null, "no link previews fetched for agents' texts");
    assert.equal(options.quoted, undefined);
    assert.deepEqual(answer, { req: 7, ev: "sent", id: options.messageId });
  });

  test("lines that are not commands are ignored; CRLF, split and overlong lines are handled", async () => {
    const h = start();
    await h.open();
    h.input.write("not json\n");
    h.input.write('{"op":"dance","req":1}\n');
    h.input.write("\n");
    h.input.write("x".repeat(MAX_LINE + 10));
    h.input.write('tail of the long line {"op":"send","req":2,"text":"lost"}\n');
    h.input.write('{"op":"send","req":3,');
    h.input.write('"text":"split","quoted":null}\r\n');
    await h.answers(3);
    await tick();
    assert.deepEqual(
      h.lines.filter((l) => "req" in l).map((l) => [l.req, l.ev]),
      [[3, "sent"]],
    );
    assert.deepEqual(
      h.sock.sent.map((s) => s.content.text),
      ["split"],
    );
    assert.ok(h.logs.some((s) => s.includes("not JSON")));
    assert.ok(h.logs.some((s) => s.includes("overlong")));
  });
});

describe("reading the self-chat", () => {
  test("only the operator's own messages in their phone-number or LID chat are reported", async () => {
    const h = start();
    await h.open();
    const cases = [
      { msg: selfText("A1", "by number"), in: true },
      { msg: selfText("A2", "by lid", { remoteJid: SELF_LID }), in: true },
      { msg: selfText("A3", "with a device part", { remoteJid: "4915112345678:3@s.whatsapp.net" }), in: true },
      { msg: selfText("B1", "someone else's chat", { remoteJid: "4917600000000@s.whatsapp.net" }), in: false },
      {
        msg: selfText("B2", "a contact writing in", { remoteJid: "4917600000000@s.whatsapp.net", fromMe: false }),
        in: false,
      },
      { msg: selfText("B3", "not from me in my chat", { fromMe: false }), in: false },
      { msg: selfText("B4", "a group", { remoteJid: "120363000000000000@g.us" }), in: false },
      { msg: { key: { remoteJid: SELF, fromMe: true, id: "B5" }, message: { imageMessage: {} } }, in: false },
      { msg: { key: { remoteJid: SELF, fromMe: true, id: "B6" }, message: null }, in: false },
      { msg: { key: { remoteJid: SELF, fromMe: true }, message: { conversation: "no id" } }, in: false },
      { msg: selfText("A1", "the same message again"), in: false },
      {
        msg: {
          key: { remoteJid: SELF, fromMe: true, id: "A4" },
          message: { ephemeralMessage: { message: { conversation: "disappearing" } } },
        },
        in: true,
      },
    ];
    for (const c of cases) h.sock.upsert(c.msg);
    await tick();
    assert.deepEqual(h.events("in"), [
      { ev: "in", id: "A1", text: "by number" },
      { ev: "in", id: "A2", text: "by lid" },
      { ev: "in", id: "A3", text: "with a device part" },
      { ev: "in", id: "A4", text: "disappearing" },
    ]);
  });

  test("a swipe-reply carries the id it quotes; an unquoted message has no quoted key", async () => {
    const h = start();
    await h.open();
    h.sock.upsert(selfText("Q1", "2", { quoted: "OUT1" }), selfText("Q2", "plain"));
    await until(() => h.events("in").length === 2, "two messages");
    assert.deepEqual(h.events("in"), [
      { ev: "in", id: "Q1", text: "2", quoted: "OUT1" },
      { ev: "in", id: "Q2", text: "plain" },
    ]);
  });

  test("echoes of its own sends are dropped, also when they come back before the send returns", async () => {
    const h = start();
    await h.open();
    const sock = h.sock;
    sock.onSend = async (jid, content, options) => {
      const msg = {
        key: { remoteJid: jid, fromMe: true, id: options.messageId },
        message: { conversation: content.text },
      };
      sock.upsert(msg); // early echo
      return msg;
    };
    h.command({ op: "send", req: 1, text: "[corvantis] early", quoted: null });
    await h.answers(1);
    sock.onSend = null;
    h.command({ op: "send", req: 2, text: "[corvantis] late", quoted: null });
    const [late] = await h.answers(2);
    sock.upsert(selfText(late.id, "[corvantis] late"));
    sock.upsert(selfText(late.id, "[corvantis] late", { remoteJid: SELF_LID }));
    sock.upsert(selfText("OP1", "the operator"));
    await until(() => h.events("in").length >= 1, "the operator's message");
    await tick();
    assert.deepEqual(h.events("in"), [{ ev: "in", id: "OP1", text: "the operator" }]);
  });

  test("events of a socket that was replaced by a reconnect are ignored", async () => {
    const h = start();
    await h.open();
    const old = h.sock;
    old.close(428);
    await until(() => h.sockets.length === 2, "the reconnect");
    old.upsert(selfText("STALE", "from the old socket"));
    old.update({ connection: "open" });
    await tick();
    assert.equal(h.events("in").length, 0);
    assert.equal(h.events("status").filter((l) => l.state === "open").length, 1);
  });
});

describe("quoting", () => {
  test("a send quotes a recent message by id: the operator's or its own; an unknown id sends unquoted", async () => {
    const h = start();
    await h.open();
    const op = selfText("OP1", "deploy?");
    h.sock.upsert(op);
    await until(() => h.events("in").length === 1, "the operator's message");
    h.command({ op: "send", req: 1, text: "[corvantis] on it", quoted: "OP1" });
    const [first] = await h.answers(1);
    h.command({ op: "send", req: 2, text: "[corvantis] follow-up", quoted: first.id });
    h.command({ op: "send", req: 3, text: "[corvantis] nothing to quote", quoted: "UNKNOWN" });
    await h.answers(2);
    await h.answers(3);
    const [a, b, c] = h.sock.sent;
    assert.equal(a.options.quoted, op);
    assert.equal(b.options.quoted.key.id, first.id);
    assert.equal(b.options.quoted.message.conversation, "[corvantis] on it");
    assert.equal(c.options.quoted, undefined);
  });

  test("only the most recent messages are kept", async () => {
    const h = start();
    await h.open();
    for (let i = 0; i <= RECENT_LIMIT; i++) h.sock.upsert(selfText(`M${i}`, `m${i}`));
    await until(() => h.events("in").length === RECENT_LIMIT + 1, "all messages");
    h.command({ op: "send", req: 1, text: "x", quoted: "M0" });
    h.command({ op: "send", req: 2, text: "y", quoted: `M${RECENT_LIMIT}` });
    await h.answers(1);
    await h.answers(2);
    assert.equal(h.sock.sent[0].options.quoted, undefined);
    assert.equal(h.sock.sent[1].options.quoted.key.id, `M${RECENT_LIMIT}`);
  });
});

describe("every send is answered exactly once", () => {
  test("before the link is open, after it closed, with no text, on failure, on a hang", async () => {
    const h = start({ sendTimeoutMs: 30 });
    await until(() => h.sockets.length === 1, "the socket");
    h.command({ op: "send", req: 1, text: "too early", quoted: null });
    const [early] = await h.answers(1);
    assert.deepEqual(early, { req: 1, ev: "error", error: "WhatsApp isn't connected" });

    await h.open();
    h.command({ op: "send", req: 2, text: "", quoted: null });
    h.command({ op: "send", req: 3, quoted: null });
    assert.equal((await h.answers(2))[0].ev, "error");
    assert.equal((await h.answers(3))[0].ev, "error");

    h.sock.onSend = async () => {
      throw new Error("internal library failure text");
    };
    h.command({ op: "send", req: 4, text: "fails", quoted: null });
    const [failed] = await h.answers(4);
    assert.deepEqual(failed, { req: 4, ev: "error", error: "WhatsApp didn't take the message" });
    assert.ok(
      h.logs.some((s) => s.includes("internal library failure text")),
      "details go to standard error",
    );

    let release;
    h.sock.onSend = (jid, content, options) =>
      new Promise((r) => {
        release = () => r({ key: { remoteJid: jid, fromMe: true, id: options.messageId }, message: {} });
      });
    h.command({ op: "send", req: 5, text: "hangs", quoted: null });
    const [hung] = await h.answers(5);
    assert.equal(hung.ev, "error");
    release();
    await tick();
    await tick();
    assert.equal(h.lines.filter((l) => l.req === 5).length, 1, "a late confirmation is not a second answer");

    h.sock.onSend = null;
    h.sock.close(428);
    await until(() => h.events("status").some((l) => l.state === "closed"), "closed");
    h.command({ op: "send", req: 6, text: "while down", quoted: null });
    assert.deepEqual((await h.answers(6))[0], { req: 6, ev: "error", error: "WhatsApp isn't connected" });

    for (const req of [1, 2, 3, 4, 5, 6]) assert.equal(h.lines.filter((l) => l.req === req).length, 1, `req ${req}`);
  });
});

describe("losing the link", () => {
  test("logged out: clears the login state, says so and exits", async () => {
    const h = start();
    await h.open();
    const dir = authDir(home);
    await writeFile(join(dir, "creds.json"), "{}");
    h.sock.close(401);
    await until(() => h.exits.length === 1, "the exit");
    assert.deepEqual(h.exits, [0]);
    assert.equal(h.events("status").at(-1).state, "logged_out");
    await assert.rejects(stat(dir), { code: "ENOENT" });
    assert.equal(h.sockets.length, 1, "no reconnect");
  });

  test("replaced by another client: keeps the login state, stays down, still answers sends", async () => {
    const h = start();
    await h.open();
    const dir = authDir(home);
    await writeFile(join(dir, "creds.json"), "{}");
    h.sock.close(440);
    await until(() => h.events("status").at(-1).state === "closed", "closed");
    for (let i = 0; i < 10; i++) await tick();
    assert.equal(h.sockets.length, 1, "does not fight the other client");
    assert.deepEqual(h.exits, []);
    assert.equal(await readFile(join(dir, "creds.json"), "utf8"), "{}");
    assert.match(h.events("status").at(-1).error, /another WhatsApp Web client/);
    h.command({ op: "send", req: 1, text: "x", quoted: null });
    assert.equal((await h.answers(1))[0].ev, "error");
  });

  test("any other close reconnects with the same login state", async () => {
    for (const code of [428, 408, 515, undefined]) {
      const h = start();
      await h.open();
      h.sock.close(code);
      await until(() => h.sockets.length === 2, `reconnect after ${code}`);
      h.sock.update({ connection: "open" });
      await until(() => h.events("status").filter((l) => l.state === "open").length === 2, "open again");
      assert.equal(h.sockets[1].connectArgs.dir, authDir(home));
      assert.deepEqual(h.exits, []);
      h.input.end();
      await until(() => h.exits.length === 1, "exit");
    }
  });
});

describe("lifetime", () => {
  test("standard input closing ends the socket and the process", async () => {
    const h = start();
    await h.open();
    h.input.end();
    await until(() => h.exits.length === 1, "the exit");
    assert.deepEqual(h.exits, [0]);
    assert.equal(h.sock.ended, true);
  });

  test("standard input closing while the socket is still being opened ends it once it exists", async () => {
    let release;
    const gate = new Promise((r) => (release = r));
    const late = new FakeSocket();
    let asked = false;
    const h = start({
      makeSocket: () => {
        asked = true;
        return gate.then(() => late);
      },
    });
    await until(() => asked, "the socket to be asked for");
    h.input.end();
    await until(() => h.exits.length === 1, "the exit");
    release();
    await until(() => late.ended, "the late socket to end");
    assert.equal(h.lines.filter((l) => l.ev === "status").length, 1, "nothing after the end but the first status");
  });

  test("the login state folder is private (0700), also when it existed with a wider mode", async () => {
    const dir = authDir(home);
    for (const before of [null, 0o755]) {
      await rm(dir, { recursive: true, force: true });
      if (before !== null) await mkdir(dir, { recursive: true, mode: before });
      const old = process.umask(0o022);
      try {
        const h = start();
        await until(() => h.sockets.length === 1, "the socket");
        assert.equal((await stat(dir)).mode & 0o777, 0o700);
        assert.equal(h.sock.connectArgs.dir, dir);
        h.input.end();
        await until(() => h.exits.length === 1, "exit");
      } finally {
        process.umask(old);
      }
    }
    assert.equal(dir, join(home, ".corvantis", "whatsapp-auth"));
  });
});
