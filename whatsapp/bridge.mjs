// The WhatsApp bridge: links the operator's own number as a linked device and
// speaks JSON lines with the corvantis server, which runs it as a child.
//
//   standard input:  {"op":"send","req":N,"text":"…","quoted":id|null}
//   standard output: {"ev":"status",…} {"ev":"in",…} {"ev":"sent",…} {"ev":"error",…}
//
// Standard output carries nothing but those lines; every diagnostic goes to
// standard error. Only the "Message yourself" chat is read or written.
import { realpathSync } from "node:fs";
import { chmod, mkdir, rm } from "node:fs/promises";
import { homedir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import {
  DisconnectReason,
  fetchLatestWaWebVersion,
  generateMessageIDV2,
  jidNormalizedUser,
  makeCacheableSignalKeyStore,
  makeWASocket,
  normalizeMessageContent,
  useMultiFileAuthState,
} from "baileys";
import QRCode from "qrcode";

// Enough for replies to quote what the operator saw lately, small enough to
// keep a bridge that runs for months flat in memory.
export const RECENT_LIMIT = 500;
// Commands are one short text each; a longer line is a broken writer.
export const MAX_LINE = 1 << 20;

const envMs = (name, fallback) => {
  const v = Number.parseInt(process.env[name] ?? "", 10);
  return Number.isFinite(v) && v >= 0 ? v : fallback;
};

// The login state: never under a mirrored name, readable by the operator only.
export function authDir(home) {
  return join(home, ".corvantis", "whatsapp-auth");
}

export async function prepareAuthDir(dir) {
  await mkdir(join(dir, ".."), { recursive: true });
  await mkdir(dir, { recursive: true, mode: 0o700 });
  // mkdir leaves an existing folder's mode alone, and the umask may have
  // taken bits off a new one.
  await chmod(dir, 0o700);
}

// The logger the library expects (pino's shape), writing to standard error.
const LEVELS = { trace: 10, debug: 20, info: 30, warn: 40, error: 50, fatal: 60, silent: Infinity };

export function stderrLogger(
  level = process.env.CORVANTIS_WA_LOG || "warn",
  bindings = {},
  write = (s) => process.stderr.write(s),
) {
  const threshold = LEVELS[level] ?? LEVELS.warn;
  const detail = (obj) => {
    if (obj === undefined) return "";
    try {
      return (
        " " + JSON.stringify(obj, (_k, v) => (v instanceof Error ? v.message : typeof v === "bigint" ? String(v) : v))
      );
    } catch {
      return "";
    }
  };
  const logger = { level };
  for (const [name, rank] of Object.entries(LEVELS)) {
    if (name === "silent") continue;
    logger[name] = (a, b) => {
      if (rank < threshold) return;
      const [obj, msg] = typeof a === "string" ? [undefined, a] : [a, b];
      const merged = obj || Object.keys(bindings).length ? { ...bindings, ...(obj ?? {}) } : undefined;
      write(`whatsapp bridge: ${name}: ${msg ?? ""}${detail(merged)}\n`);
    };
  }
  logger.child = (more) => stderrLogger(level, { ...bindings, ...more }, write);
  return logger;
}

// Opens one socket of the library on the login state in `dir`.
export async function openSocket({ dir, logger, getMessage }) {
  const { state, saveCreds } = await useMultiFileAuthState(dir);
  // The library's built-in client version goes stale and WhatsApp then refuses
  // the link; ask WhatsApp Web for the current one, keep the built-in on failure.
  const { version } = await fetchLatestWaWebVersion({ timeout: 10_000 });
  const sock = makeWASocket({
    version,
    auth: { creds: state.creds, keys: makeCacheableSignalKeyStore(state.keys, logger) },
    logger,
    markOnlineOnConnect: false,
    syncFullHistory: false,
    shouldSyncHistoryMessage: () => false,
    getMessage,
  });
  sock.ev.on("creds.update", saveCreds);
  return sock;
}

const selfJids = (user) => new Set([user?.id, user?.lid].filter(Boolean).map((j) => jidNormalizedUser(j)));

function textOf(message) {
  const content = normalizeMessageContent(message);
  if (!content) return null;
  if (typeof content.conversation === "string") return { text: content.conversation };
  const ext = content.extendedTextMessage;
  if (ext && typeof ext.text === "string") {
    const quoted = ext.contextInfo?.stanzaId;
    return { text: ext.text, quoted: typeof quoted === "string" && quoted ? quoted : undefined };
  }
  return null;
}

// Runs the bridge until its input closes (or the phone logs it out).
// Everything outside is injected so that tests can drive it without a network.
export function runBridge({
  input = process.stdin,
  output = process.stdout,
  home = process.env.HOME || homedir(),
  logger = stderrLogger(),
  connect = openSocket,
  exit = (code) => process.exit(code),
  // The server gives a send CORVANTIS_WA_SEND_MS (20 s); the bridge gives up
  // at three quarters of it so that its own answer arrives first.
  sendTimeoutMs = Math.round(envMs("CORVANTIS_WA_SEND_MS", 20_000) * 0.75),
  reconnectMs = envMs("CORVANTIS_WA_RECONNECT_MS", 1_000),
} = {}) {
  const dir = authDir(home);
  const recent = new Map(); // WhatsApp id -> its message (null while ours is on its way), oldest first
  let sock = null;
  let open = false;
  let closing = false;
  let retryTimer = null;
  let backoff = reconnectMs;

  const emit = (obj) => {
    if (!closing) output.write(JSON.stringify(obj) + "\n");
  };
  const remember = (id, entry) => {
    recent.delete(id);
    recent.set(id, entry);
    while (recent.size > RECENT_LIMIT) recent.delete(recent.keys().next().value);
  };

  const finish = (code) => {
    if (closing) return;
    closing = true;
    clearTimeout(retryTimer);
    try {
      sock?.end(undefined);
    } catch (e) {
      logger.warn({ err: e }, "closing the socket failed");
    }
    sock = null;
    // Let the last lines reach the server before the process goes.
    output.write("", () => exit(code));
  };

  const reconnectLater = (ms) => {
    clearTimeout(retryTimer);
    retryTimer = setTimeout(() => void start(), ms);
  };

  const onUpdate = async (s, { connection, lastDisconnect, qr }) => {
    if (s !== sock || closing) return;
    if (qr && !open) {
      let image;
      try {
        image = await QRCode.toDataURL(qr);
      } catch (e) {
        logger.error({ err: e }, "couldn't draw the QR code");
        return;
      }
      if (s === sock && !open && !closing) emit({ ev: "status", state: "qr", qr: image });
    }
    if (connection === "open") {
      open = true;
      backoff = reconnectMs;
      emit({ ev: "status", state: "open", me: jidNormalizedUser(s.user?.id ?? "") || null });
    } else if (connection === "close") {
      open = false;
      sock = null;
      const code = lastDisconnect?.error?.output?.statusCode;
      if (code === DisconnectReason.loggedOut) {
        // The phone removed this device: the stored keys are dead. Clear them
        // and end, so that the next bridge shows a fresh QR code.
        emit({
          ev: "status",
          state: "logged_out",
          error: "logged out from the phone; link it again with the new QR code",
        });
        try {
          await rm(dir, { recursive: true, force: true });
        } catch (e) {
          logger.error({ err: e }, "couldn't clear the login state");
        }
        finish(0);
      } else if (code === DisconnectReason.connectionReplaced) {
        // Another client took the link over. Coming back would knock it off in
        // turn, and WhatsApp drops both when they keep fighting: stay down.
        emit({
          ev: "status",
          state: "closed",
          error:
            "another WhatsApp Web client took over this link; switch WhatsApp off and on in corvantis to take it back",
        });
      } else if (code === DisconnectReason.restartRequired) {
        // Right after linking WhatsApp asks for a fresh connection.
        reconnectLater(0);
      } else {
        emit({
          ev: "status",
          state: "closed",
          error: `WhatsApp closed the connection (${code ?? "no code"}); reconnecting`,
        });
        reconnectLater(backoff);
        backoff = Math.min(backoff * 2, 60_000);
      }
    }
  };

  const onMessage = (s, m) => {
    if (s !== sock || closing) return;
    const id = m?.key?.id;
    if (typeof id !== "string" || !id || !m.key.fromMe) return;
    if (!selfJids(s.user).has(jidNormalizedUser(m.key.remoteJid ?? ""))) return;
    // Our own sends come back as events too (and would loop as operator
    // messages); a message seen before is not news either.
    if (recent.has(id)) return;
    const body = textOf(m.message);
    if (!body) return;
    remember(id, m);
    emit({ ev: "in", id, text: body.text, ...(body.quoted ? { quoted: body.quoted } : {}) });
  };

  const start = async () => {
    if (closing) return;
    emit({ ev: "status", state: "connecting" });
    let s;
    try {
      await prepareAuthDir(dir);
      if (closing) return;
      s = await connect({ dir, logger, getMessage: async (key) => recent.get(key?.id)?.message ?? undefined });
    } catch (e) {
      logger.error({ err: e }, "couldn't open the WhatsApp connection");
      emit({ ev: "status", state: "closed", error: "couldn't open the WhatsApp connection; retrying" });
      reconnectLater(backoff);
      backoff = Math.min(backoff * 2, 60_000);
      return;
    }
    if (closing) {
      s.end(undefined);
      return;
    }
    sock = s;
    s.ev.on("connection.update", (u) => void onUpdate(s, u));
    s.ev.on("messages.upsert", ({ messages }) => {
      for (const m of messages ?? []) onMessage(s, m);
    });
  };

  const send = async (cmd) => {
    let answered = false;
    const answer = (ev) => {
      if (answered) return;
      answered = true;
      emit({ req: cmd.req, ...ev });
    };
    const timer = setTimeout(
      () => answer({ ev: "error", error: "WhatsApp didn't confirm the message in time" }),
      sendTimeoutMs,
    );
    try {
      const s = sock;
      if (!open || !s) return answer({ ev: "error", error: "WhatsApp isn't connected" });
      if (typeof cmd.text !== "string" || !cmd.text) return answer({ ev: "error", error: "the message has no text" });
      const chat = jidNormalizedUser(s.user?.id ?? "");
      const quoted = typeof cmd.quoted === "string" ? recent.get(cmd.quoted) : undefined;
      // The id is ours before the message leaves, so its echo is recognised
      // however early it comes back.
      const id = generateMessageIDV2(s.user?.id);
      remember(id, null);
      const sent = await s.sendMessage(
        chat,
        { text: cmd.text, linkPreview: null },
        { messageId: id, ...(quoted ? { quoted } : {}) },
      );
      const sentId = sent?.key?.id ?? id;
      remember(sentId, sent ?? null);
      answer({ ev: "sent", id: sentId });
    } catch (e) {
      logger.error({ err: e, req: cmd.req }, "send failed");
      answer({ ev: "error", error: "WhatsApp didn't take the message" });
    } finally {
      clearTimeout(timer);
    }
  };

  const onLine = (line) => {
    if (line.endsWith("\r")) line = line.slice(0, -1);
    if (!line.trim()) return;
    let cmd;
    try {
      cmd = JSON.parse(line);
    } catch {
      logger.warn("ignoring a line that is not JSON");
      return;
    }
    if (cmd?.op !== "send") {
      logger.warn({ op: cmd?.op }, "ignoring an unknown command");
      return;
    }
    void send(cmd);
  };

  // Lines are split by hand so that one endless line cannot eat the memory.
  let buffered = "";
  let skipping = false;
  input.setEncoding("utf8");
  input.on("data", (chunk) => {
    let rest = chunk;
    for (let nl = rest.indexOf("\n"); nl >= 0; nl = rest.indexOf("\n")) {
      const line = buffered + rest.slice(0, nl);
      rest = rest.slice(nl + 1);
      buffered = "";
      if (skipping) skipping = false;
      else onLine(line);
    }
    if (skipping) return;
    buffered += rest;
    if (buffered.length > MAX_LINE) {
      logger.warn("ignoring an overlong line");
      buffered = "";
      skipping = true;
    }
  });
  // Two bridges on one login make WhatsApp drop both: when the server goes,
  // this bridge goes too.
  input.on("end", () => finish(0));
  input.on("error", () => finish(0));
  output.on?.("error", () => finish(0));

  void start();
  return { finish };
}

function main() {
  // Standard output belongs to the protocol; a stray console.log of any
  // library must not corrupt it.
  for (const name of ["log", "info", "debug"]) console[name] = console.error.bind(console);
  const logger = stderrLogger();
  process.on("unhandledRejection", (e) => logger.error({ err: e }, "unhandled rejection"));
  runBridge({ logger });
}

// Run as a program (the server starts it by a path that may go through links),
// not when a test imports it.
const isMain = () => {
  try {
    return !!process.argv[1] && realpathSync(process.argv[1]) === fileURLToPath(import.meta.url);
  } catch {
    return false;
  }
};
if (isMain()) main();
