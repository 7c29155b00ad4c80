// Load for the slow-ask benchmark, over raw sockets so that one process can
// play thousands of browsers at little cost of its own.
//
//   node bench/ask_crowd.mjs crowd PORT N
//     N clients at once, each on a connection of its own, each POSTing
//     {"question":"crowd question I"} to /api/ask and reading the reply. An
//     answer is right when it is 200 with a JSON body whose "answer" is
//     "Echo: crowd question I" (the stand-in's echo, relayed). Prints one
//     JSON line: {"right", "wrong", "failed", "wall_ms", "failures"}, where
//     wrong is another reply, failed a connection that ended without one,
//     and failures counts those by cause.
//   node bench/ask_crowd.mjs probe PORT
//     GET / on one keep-alive connection, one request every 20 ms, until its
//     standard input closes; then prints {"count", "p50_ms", "p99_ms",
//     "max_ms", "failed"} (latency from the request's write to the reply's
//     last byte).
import net from 'node:net';

const [mode, portArg, countArg] = process.argv.slice(2);
const port = Number(portArg);

// Reads one HTTP/1.1 reply with a Content-Length body from `socket`;
// resolves {status, body} or null when the connection ends first.
function readReply(socket) {
  return new Promise((resolve) => {
    // Closed by the server while it was idle (no listener saw it then).
    if (socket.destroyed || socket.readyState !== 'open') return resolve(null);
    let buf = Buffer.alloc(0);
    let need = -1;
    let status = 0;
    let headLength = 0;
    const done = (value) => {
      socket.off('data', onData);
      socket.off('close', onEnd);
      socket.off('error', onEnd);
      resolve(value);
    };
    const onEnd = () => done(null);
    const onData = (chunk) => {
      buf = buf.length ? Buffer.concat([buf, chunk]) : chunk;
      if (need < 0) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString('latin1');
        status = Number(head.slice(9, 12));
        const m = /\r\ncontent-length:\s*(\d+)/i.exec(head);
        if (!m) return done(null);
        headLength = end + 4;
        need = headLength + Number(m[1]);
      }
      if (buf.length >= need) done({ status, body: buf.subarray(headLength, need).toString('utf8') });
    };
    socket.on('data', onData);
    socket.on('close', onEnd);
    socket.on('error', onEnd);
  });
}

// Why connections failed, by cause ("connect ECONNRESET", "no reply", ...).
const failures = {};
const failed = (why) => { failures[why] = (failures[why] ?? 0) + 1; };

function connect() {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.setNoDelay(true);
    const refused = (e) => { failed(`connect ${e.code}`); resolve(null); };
    s.once('error', refused);
    s.once('connect', () => { s.off('error', refused); resolve(s); });
    s.on('error', () => {});  // a reset later on shows as a missing reply
  });
}

async function oneAsk(i) {
  const socket = await connect();
  if (!socket) return 'failed';
  const question = `crowd question ${i}`;
  const body = JSON.stringify({ question });
  const reply = readReply(socket);
  socket.write(`POST /api/ask HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n` +
               `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
  const r = await reply;
  socket.destroy();
  if (!r) {
    failed('no reply');
    return 'failed';
  }
  try {
    if (r.status === 200 && JSON.parse(r.body).answer === `Echo: ${question}`) return 'right';
  } catch {
    // not JSON: a wrong reply
  }
  return 'wrong';
}

async function crowd(n) {
  const start = process.hrtime.bigint();
  const outcomes = await Promise.all(Array.from({ length: n }, (_, i) => oneAsk(i)));
  const wall = Number(process.hrtime.bigint() - start) / 1e6;
  const count = (what) => outcomes.filter((o) => o === what).length;
  console.log(JSON.stringify({ right: count('right'), wrong: count('wrong'), failed: count('failed'),
                               wall_ms: Math.round(wall), failures }));
}

async function probe() {
  let stop = false;
  process.stdin.on('end', () => { stop = true; }).on('close', () => { stop = true; }).resume();
  const times = [];
  const started = process.hrtime.bigint();
  let failed = 0;
  let socket = null;
  while (!stop) {
    if (!socket) socket = await connect();
    const t0 = process.hrtime.bigint();
    let r = null;
    if (socket) {
      const reply = readReply(socket);
      socket.write('GET / HTTP/1.1\r\nHost: bench\r\n\r\n');
      r = await reply;
    }
    if (r && r.status === 200) {
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
      if (process.env.PROBE_TRACE) console.error(`${Number(t0 - started) / 1e6} ${times[times.length - 1]}`);
    } else {
      failed += 1;
      if (socket) socket.destroy();
      socket = null;
    }
    await new Promise((resolve) => { setTimeout(resolve, 20); });
  }
  if (socket) socket.destroy();
  times.sort((a, b) => a - b);
  const at = (q) => (times.length ? times[Math.min(times.length - 1, Math.floor(q * times.length))] : 0);
  console.log(JSON.stringify({ count: times.length, p50_ms: +at(0.5).toFixed(2), p99_ms: +at(0.99).toFixed(2),
                               max_ms: +at(1).toFixed(2), failed }));
}

if (mode === 'crowd' && port > 0 && Number(countArg) > 0) {
  await crowd(Number(countArg));
} else if (mode === 'probe' && port > 0) {
  await probe();
} else {
  console.error('usage: node ask_crowd.mjs crowd PORT N | probe PORT');
  process.exit(2);
}
