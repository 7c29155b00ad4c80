// The import page in a real browser: a visitor goes from the list to Import,
// chooses a CSV file, sees the report (and, for a file with a bad record,
// the record's line and nothing written), and finds the pairs in the list.
//
// The table is shared with other suites: every pair made here carries one
// random token, and only those pairs are deleted at the end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { launchChromium, openWatched } from './chromium.mjs';

const base = process.env.VELDRIN_BASE_URL;
const token = `imp-${Date.now().toString(36)}-${randomBytes(3).toString('hex')}`;

let browser;

before(async () => {
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  const r = await fetch(`${base}/qa/export?format=json&search=${encodeURIComponent(token)}`);
  for (const { id } of await r.json()) {
    await fetch(`${base}/qa/delete?id=${id}`, { method: 'POST', redirect: 'manual' });
  }
});

test('a CSV file chosen on the import page lands in the list', async () => {
  const context = await browser.newContext();
  context.setDefaultTimeout(10000);
  const { page, problems } = await openWatched(context, `${base}/qa`);
  await page.getByRole('link', { name: 'Import', exact: true }).click();
  await page.waitForURL(`${base}/qa/import`);

  const upload = (name, text) => page.getByLabel('File', { exact: true }).setInputFiles({
    name, mimeType: 'text/csv', buffer: Buffer.from(text, 'utf8'),
  });
  // A bad record: the import is refused, the record named by its line.
  await upload('bad.csv', `question,answer\n${token} fine,yes\n,${token} no question\n`);
  await page.getByRole('button', { name: 'Import' }).click();
  await page.waitForURL(`${base}/qa/import`);
  assert.match(await page.getByRole('alert').first().innerText(), /nothing was written/);
  assert.equal(await page.locator('.bad-records li').innerText(),
    'bad.csv: line 3, column 1: the question is empty');

  const csv = `\uFEFFquestion,answer\r\n"${token}: how, exactly?","Like ""this"",\r\non two lines"\r\n${token} second,plain\r\n`;
  await upload('faq.csv', csv);
  await page.getByLabel('Replace it with the file’s').check();
  await page.getByRole('button', { name: 'Import' }).click();
  await page.waitForURL(`${base}/qa/import`);
  assert.equal(await page.getByRole('status').innerText(), 'added 2, updated 0, skipped 0 duplicates, 0 invalid');
  // The choice comes back as it was made.
  assert.equal(await page.getByLabel('Replace it with the file’s').isChecked(), true);

  await page.getByRole('link', { name: 'See the pairs' }).click();
  await page.getByLabel('Search questions and answers').fill(token);
  await page.getByRole('button', { name: 'Show' }).click();
  await page.waitForURL(/search=/);
  const questions = await page.locator('.pair .question').allInnerTexts();
  assert.deepEqual(questions.sort(), [`${token} second`, `${token}: how, exactly?`]);
  const answer = await page.locator('.pair', { hasText: 'how, exactly' }).locator('.answer').innerText();
  assert.equal(answer, 'Like "this",\non two lines');
  // The refused upload's 400 is the only thing the browser complained of.
  assert.deepEqual(problems.filter((p) => !/\b400\b/.test(p)), []);
  assert.equal(problems.filter((p) => p.startsWith('400 ')).length, 1, problems.join('\n'));
  await context.close();
});
