// Another site's page against the service, in a real browser: a page served
// from a second loopback port (a small server of this test) posts a form to
// the delete page, and frames the delete page. The post is refused and the
// pair stays; the frame is refused by the page's policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { launchChromium } from './chromium.mjs';

const base = process.env.VELDRIN_BASE_URL;
const token = `xsite-${Date.now().toString(36)}-${randomBytes(3).toString('hex')}`;

let browser;
let context;
let foreign;       // the other site's server
let foreignBase;   // its address
const made = [];

// The other site: /post?id=N, a form that posts to the service's delete
// page; /frame?id=N, the service's delete page in a frame.
function foreignPage(req, res) {
  const url = new URL(req.url, 'http://x');
  const target = `${base}/qa/delete?id=${encodeURIComponent(url.searchParams.get('id') ?? '')}`;
  let body;
  if (url.pathname === '/post') {
    body = `<form method="post" action="${target}"><button type="submit">Win a prize</button></form>`;
  } else if (url.pathname === '/frame') {
    body = `<iframe title="framed" src="${target}" width="600" height="400"></iframe>`;
  } else {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(`<!doctype html><title>another site</title>${body}`);
}

// Adds a pair as a program would (no browser fields); its id, from the list.
async function addPair(question) {
  const r = await fetch(`${base}/qa/create`, {
    method: 'POST', redirect: 'manual',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ question, answer: 'kept' }).toString(),
  });
  assert.equal(r.status, 303, await r.text());
  const list = await (await fetch(`${base}/qa?search=${encodeURIComponent(question)}`)).text();
  const ids = [...list.matchAll(/\/qa\/delete\?id=(\d+)/g)].map((m) => m[1]);
  assert.equal(ids.length, 1, list);
  made.push(ids[0]);
  return ids[0];
}

// Whether the pair is still stored: its delete page shows it.
async function stillThere(id, question) {
  const r = await fetch(`${base}/qa/delete?id=${id}`);
  return r.status === 200 && (await r.text()).includes(question);
}

before(async () => {
  foreign = createServer(foreignPage);
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  foreignBase = `http://127.0.0.1:${foreign.address().port}`;
  browser = await launchChromium();
  context = await browser.newContext();
  context.setDefaultTimeout(5000);
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => foreign?.close(resolve) ?? resolve());
  for (const id of made) {
    await fetch(`${base}/qa/delete?id=${id}`, { method: 'POST', redirect: 'manual' }).catch(() => {});
  }
});

test("another site's form cannot delete a pair", async () => {
  const question = `${token} posted from elsewhere`;
  const id = await addPair(question);
  const page = await context.newPage();
  await page.goto(`${foreignBase}/post?id=${id}`);
  const [reply] = await Promise.all([
    page.waitForResponse((r) => r.url().startsWith(`${base}/qa/delete`)),
    page.getByRole('button', { name: 'Win a prize' }).click(),
  ]);
  assert.equal(reply.request().method(), 'POST');
  assert.equal(reply.status(), 403);
  assert.equal(await reply.text(), '403 forbidden: cross-site request\n');
  assert.ok(await stillThere(id, question), 'the pair is still there');

  // The same form on the service's own page deletes it: the refusal above
  // was the other site's, not the form's.
  const own = await context.newPage();
  await own.goto(`${base}/qa/delete?id=${id}`);
  await Promise.all([own.waitForEvent('load'), own.getByRole('button', { name: /delete/i }).click()]);
  assert.equal(new URL(own.url()).pathname, '/qa');
  assert.equal(await stillThere(id, question), false, 'deleted from its own page');
});

test('another site cannot frame the delete page', async () => {
  const question = `${token} framed`;
  const id = await addPair(question);
  const page = await context.newPage();
  const refused = page.waitForEvent('console', (m) => /frame-ancestors/.test(m.text()));
  const framed = page.waitForResponse((r) => r.url() === `${base}/qa/delete?id=${id}`);
  await page.goto(`${foreignBase}/frame?id=${id}`);
  // The service answered the frame's request, and the browser would not
  // show the answer inside another site's page.
  assert.equal((await framed).status(), 200);
  assert.match((await refused).text(), /frame-ancestors 'self'/);
  const frame = page.frames().find((f) => f !== page.mainFrame());
  assert.ok(frame, 'the frame exists');
  assert.equal(await frame.locator('form').count(), 0, 'no form of the service inside the frame');
  assert.equal(await frame.getByText(question).count(), 0, 'no text of the service inside the frame');
  assert.ok(await stillThere(id, question));
});
