// The list page's export links in a real browser: a visitor searches, clicks
// Export CSV or Export JSON, and the file that arrives holds the pairs the
// search found, and only those.
//
// The table is shared with other suites: every pair made here carries one
// random token, and only those pairs are deleted at the end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { randomBytes } from 'node:crypto';
import { launchChromium, openWatched } from './chromium.mjs';

const base = process.env.VELDRIN_BASE_URL;
const token = `exp-${Date.now().toString(36)}-${randomBytes(3).toString('hex')}`;
// A search with characters the links must escape: a blank and an ampersand.
const search = `${token} & co`;
const found = [
  { question: `${search}: is the first found?`, answer: 'Yes, by its question.' },
  { question: `${token} second`, answer: `Found by its answer: ${search}, "quoted", too.` },
];
const missed = { question: `${token} alone`, answer: 'Holds the token but not the search.' };

let browser;

before(async () => {
  for (const p of [...found, missed]) {
    const r = await fetch(`${base}/qa/create`, {
      method: 'POST', redirect: 'manual', body: new URLSearchParams(p),
    });
    assert.equal(r.status, 303);
  }
  browser = await launchChromium();
});

// Deletes every pair carrying the token, found through the export itself.
after(async () => {
  await browser?.close();
  const r = await fetch(`${base}/qa/export?format=json&search=${encodeURIComponent(token)}`);
  for (const { id } of await r.json()) {
    await fetch(`${base}/qa/delete?id=${id}`, { method: 'POST', redirect: 'manual' });
  }
});

test('the export links download the pairs the search finds', async () => {
  const context = await browser.newContext({ acceptDownloads: true });
  context.setDefaultTimeout(10000);
  const { page, problems } = await openWatched(context, `${base}/qa?search=${encodeURIComponent(search)}`);
  const cases = [
    ['Export CSV', 'csv', (text) => {
      assert.ok(text.startsWith('\uFEFFid,question,answer\r\n'), text.slice(0, 40));
      return text;
    }],
    ['Export JSON', 'json', (text) => JSON.parse(text).map((p) => `${p.question}|${p.answer}`).join('\n')],
  ];
  for (const [link, ext, read] of cases) {
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('link', { name: link, exact: true }).click(),
    ]);
    assert.match(download.suggestedFilename(), new RegExp(`^knowledge-base-\\d{4}-\\d{2}-\\d{2}\\.${ext}$`));
    assert.equal(await download.failure(), null, link);
    const text = read(await readFile(await download.path(), 'utf8'));
    for (const p of found) {
      assert.ok(text.includes(p.question), `${link}: ${p.question}`);
    }
    assert.ok(!text.includes(missed.question), `${link}: ${missed.question}`);
  }
  assert.deepEqual(problems, []);
  await context.close();
});
