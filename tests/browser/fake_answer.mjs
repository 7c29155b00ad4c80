// A stand-in for the answer service, for the browser tests of the ask page.
// Listens on 127.0.0.1 at the port given as the first argument (or in
// FAKE_ANSWER_PORT) and answers POST /generate-answer by markers in the
// question it receives as {"question": "..."}:
//   [slow]    waits 500 ms first, then goes on by the other rules
//   [markup]  200 with an answer full of markup, to be shown as text
//   [down]    drops the connection without answering
//   [refuse]  500 with {"error":"the service refused"}
//   [refuse-markup]        500 with {"error": that answer full of markup}
//   [refuse-markup-plain]  500 with that markup as plain text
//   [plain]   200 with the plain text "plain answer" (no JSON)
//   otherwise 200 {"answer":"Echo: <question>"}
// GET /count tells how many /generate-answer requests came so far, and
// GET /connections how many connections the server accepted so far.
//
// Each reply closes its connection, so that the relay never reuses one that
// this server is about to drop as idle; with FAKE_ANSWER_KEEP_ALIVE=1 (the
// benchmark's setting) connections are kept instead, with no idle time-out,
// so that a client may reuse them for as long as it likes.
import http from 'node:http';

import { readQuestion } from './read_question.mjs';

const port = Number(process.argv[2] ?? process.env.FAKE_ANSWER_PORT);
if (!Number.isInteger(port) || port <= 0) {
  console.error('usage: node fake_answer.mjs PORT (or FAKE_ANSWER_PORT)');
  process.exit(2);
}

const keepAlive = process.env.FAKE_ANSWER_KEEP_ALIVE === '1';
const markupAnswer = '<img src=x onerror=alert(1)><b>bold</b> & <script>alert(2)</script>';
let count = 0;
let connections = 0;

function reply(res, status, type, body) {
  const head = { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) };
  if (!keepAlive) head.Connection = 'close';
  res.writeHead(status, head);
  res.end(body);
}
const json = (res, status, value) => reply(res, status, 'application/json', JSON.stringify(value));
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

async function answer(req, res) {
  count += 1;
  const question = await readQuestion(req);
  if (typeof question !== 'string') return json(res, 400, { error: 'no question' });

  if (question.includes('[slow]')) await sleep(500);
  if (question.includes('[markup]')) return json(res, 200, { answer: markupAnswer });
  if (question.includes('[down]')) return req.socket.destroy();
  if (question.includes('[refuse]')) return json(res, 500, { error: 'the service refused' });
  if (question.includes('[refuse-markup]')) return json(res, 500, { error: markupAnswer });
  if (question.includes('[refuse-markup-plain]')) return reply(res, 500, 'text/plain', markupAnswer);
  if (question.includes('[plain]')) return reply(res, 200, 'text/plain', 'plain answer');
  return json(res, 200, { answer: `Echo: ${question}` });
}

const server = http.createServer((req, res) => {
  const path = new URL(req.url, 'http://fake').pathname;
  if (req.method === 'POST' && path === '/generate-answer') {
    answer(req, res).catch(() => req.socket.destroy());
  } else if (req.method === 'GET' && path === '/count') {
    reply(res, 200, 'text/plain', String(count));
  } else if (req.method === 'GET' && path === '/connections') {
    reply(res, 200, 'text/plain', String(connections));
  } else {
    reply(res, 404, 'text/plain', 'not found');
  }
});
server.on('connection', () => { connections += 1; });
if (keepAlive) server.keepAliveTimeout = 0;  // 0: no idle time-out
server.listen(port, '127.0.0.1');
