// A slow stand-in for the answer service, as a language model is: answers
// POST /generate-answer {"question": Q} with 200 {"answer":"Echo: Q"} after
// DELAY milliseconds (the second argument, default 2000), and anything else
// with 404. Connections are kept with no idle time-out, so that a relay may
// reuse them as long as it likes.
//
// GET /stats tells, as JSON, the most asks it held at once ("peak"), the
// asks held now ("held"), the asks answered ("answered"), the connections
// accepted ("accepted") and those open now ("open"); GET /stats?reset=1
// also starts the next count of all but "open" from zero.
//
//   node bench/slow_answer.mjs PORT [DELAY_MS]
import http from 'node:http';

import { readQuestion } from '../tests/browser/read_question.mjs';

const port = Number(process.argv[2]);
const delay = Number(process.argv[3] ?? 2000);
if (!Number.isInteger(port) || port <= 0 || !(delay >= 0)) {
  console.error('usage: node slow_answer.mjs PORT [DELAY_MS]');
  process.exit(2);
}

let peak = 0;
let held = 0;
let answered = 0;
let accepted = 0;
let open = 0;

function reply(res, status, type, body) {
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

async function answer(req, res) {
  held += 1;
  peak = Math.max(peak, held);
  try {
    const question = await readQuestion(req);
    await new Promise((resolve) => { setTimeout(resolve, delay); });
    if (typeof question !== 'string') return reply(res, 400, 'application/json', '{"error":"no question"}');
    answered += 1;
    return reply(res, 200, 'application/json', JSON.stringify({ answer: `Echo: ${question}` }));
  } finally {
    held -= 1;
  }
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://fake');
  if (req.method === 'POST' && url.pathname === '/generate-answer') {
    answer(req, res).catch(() => req.socket.destroy());
  } else if (req.method === 'GET' && url.pathname === '/stats') {
    reply(res, 200, 'application/json', JSON.stringify({ peak, held, answered, accepted, open }));
    if (url.searchParams.get('reset') === '1') {
      peak = held;
      answered = 0;
      accepted = 0;
    }
  } else {
    reply(res, 404, 'text/plain', 'not found');
  }
});
server.on('connection', (socket) => {
  accepted += 1;
  open += 1;
  socket.on('close', () => { open -= 1; });
});
server.keepAliveTimeout = 0;  // no idle time-out
server.requestTimeout = 0;
server.headersTimeout = 0;
server.maxRequestsPerSocket = 0;
server.listen({ port, host: '127.0.0.1', backlog: 16384 });
