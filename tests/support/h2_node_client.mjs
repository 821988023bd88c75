// Requests through Node's own HTTP/2 client, as a program that streams its
// body sends them: the headers first, then each chunk of the body once the
// one before it is written, and the end of the stream on its own a moment
// after the last chunk. Prints one result per request, in order, as JSON:
// {status, body} or {error} when the stream failed.
//
//   node h2_node_client.mjs <base URL> < '<JSON list of requests>'
//
// A request is {method, path, headers, chunks, declare, together}: chunks
// are texts written as bytes of their code points (latin1); `declare`
// gives their length as content-length; `together` sends the whole body
// with the end instead, for comparison.
import http2 from "node:http2";

const [base] = process.argv.slice(2);
let input = "";
for await (const part of process.stdin) input += part;
const requests = JSON.parse(input);

const client = http2.connect(base);
client.on("error", () => {});

function send(r) {
  return new Promise((resolve) => {
    const body = (r.chunks ?? []).map((c) => Buffer.from(c, "latin1"));
    const headers = { ":method": r.method, ":path": r.path, ...(r.headers ?? {}) };
    if (r.declare) headers["content-length"] = String(body.reduce((n, b) => n + b.length, 0));
    const req = client.request(headers, { endStream: false });
    let status = null;
    const chunks = [];
    req.on("response", (h) => (status = h[":status"]));
    req.on("data", (d) => chunks.push(d));
    req.on("end", () => resolve({ status, body: Buffer.concat(chunks).toString("latin1") }));
    req.on("error", (e) => resolve({ status, error: e.code ?? String(e) }));
    if (r.together) {
      req.end(Buffer.concat(body));
      return;
    }
    let i = 0;
    const next = () => {
      if (i < body.length) req.write(body[i++], () => setTimeout(next, 20));
      else req.end();
    };
    setTimeout(next, 20);
  });
}

const results = await Promise.all(requests.map(send));
client.close();
process.stdout.write(JSON.stringify(results));
