// A pair's history in a real browser: edited twice, two versions compared,
// the first restored, then deleted, found in the trash and brought back
// under its id, with clicks as an editor makes them; the pages checked by
// axe and on a narrow screen.
//
// The knowledge base and its trash are shared with other suites: the pair
// made here carries one random token, only its rows are looked at, and it
// is removed for good at the end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { axeViolations, launchChromium, leave, openWatched } from './chromium.mjs';

const base = process.env.VELDRIN_BASE_URL;
const token = `hist-${Date.now().toString(36)}-${randomBytes(3).toString('hex')}`;
const question = `${token}: how do I <b>rotate</b> the logs?`;
const answers = ['Run logrotate once a day.', 'Run logrotate once an hour.', 'Run logrotate every hour, compressed.'];

let browser;
let context;
let id;

before(async () => {
  browser = await launchChromium();
  context = await browser.newContext();
  context.setDefaultTimeout(5000);
});
after(async () => {
  await browser?.close();
  if (id) {
    await fetch(`${base}/qa/delete?id=${id}`, { method: 'POST', redirect: 'manual' }).catch(() => {});
    await fetch(`${base}/qa/trash/delete?id=${id}`, { method: 'POST', redirect: 'manual' }).catch(() => {});
  }
});

const path = (page) => { const u = new URL(page.url()); return u.pathname + u.search; };
const noSideways = (page) => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
const versionHeads = (page) => page.locator('ol.versions > li .version-head strong').allTextContents();

async function saveAnswer(page, text) {
  const field = page.getByLabel('Answer');
  await field.fill(text);
  await leave(page, () => page.getByRole('button', { name: 'Save changes' }).click());
}

test('edit twice, compare, restore the first, delete, restore from the trash', async () => {
  const { page, problems } = await openWatched(context, `${base}/qa/create`);
  await page.getByLabel('Question').fill(question);
  await page.getByLabel('Answer').fill(answers[0]);
  await leave(page, () => page.getByRole('button', { name: 'Add pair' }).click());
  await page.goto(`${base}/qa?search=${encodeURIComponent(token)}`);
  const edit = page.getByRole('link', { name: `Edit “${question}”` });
  id = new URL(await edit.getAttribute('href'), base).searchParams.get('id');
  assert.ok(id);

  // Two edits through the form.
  for (const a of answers.slice(1)) {
    await page.goto(`${base}/qa/edit?id=${id}`);
    await saveAnswer(page, a);
  }

  // From the edit page to the history: newest first.
  await page.goto(`${base}/qa/edit?id=${id}`);
  await leave(page, () => page.getByRole('link', { name: 'History' }).click());
  assert.equal(path(page), `/qa/history?id=${id}`);
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), `History of pair #${id}`);
  const heads = await versionHeads(page);
  assert.equal(heads.length, 3);
  assert.match(heads[0], /: Edited$/);
  assert.match(heads[2], /: Created$/);
  const numbers = heads.map((h) => h.match(/^Version (\d+)/)[1]);

  // Compare the first version with the newest: changed words marked.
  await page.getByRole('radio', { name: `Compare from version ${numbers[2]}` }).check();
  await page.getByRole('radio', { name: `to version ${numbers[0]}` }).check();
  await leave(page, () => page.getByRole('button', { name: 'Compare the selected versions' }).click());
  const compare = page.locator('section.compare');
  assert.equal(await compare.getByRole('heading', { level: 2 }).textContent(), `Version ${numbers[2]} and version ${numbers[0]}`);
  assert.deepEqual(await compare.locator('del').allTextContents(), ['once a day.']);
  assert.deepEqual(await compare.locator('ins').allTextContents(), ['every hour, compressed.']);
  // The markup of the question stays text.
  assert.equal(await page.locator('section.compare b').count(), 0);
  assert.deepEqual(await axeViolations(page), []);
  await page.setViewportSize({ width: 360, height: 740 });
  assert.ok(await noSideways(page), 'the comparison fits a narrow screen');
  await page.setViewportSize({ width: 1280, height: 800 });

  // Restore the first version: a new version, the text back.
  await leave(page, () => page.getByRole('button', { name: `Restore this version (${numbers[2]})` }).click());
  assert.equal(path(page), `/qa/history?id=${id}`);
  const after = await versionHeads(page);
  assert.equal(after.length, 4);
  assert.match(after[0], /: Restored$/);
  await page.goto(`${base}/qa/edit?id=${id}`);
  assert.equal(await page.getByLabel('Answer').inputValue(), answers[0]);

  // Delete it: it leaves the list and waits in the trash.
  await page.goto(`${base}/qa/delete?id=${id}`);
  await leave(page, () => page.getByRole('button', { name: 'Delete' }).click());
  await page.goto(`${base}/qa?search=${encodeURIComponent(token)}`);
  assert.equal(await page.locator('ol.pairs > li.pair').count(), 0);
  await page.goto(`${base}/qa`);
  await leave(page, () => page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Trash' }).click());
  assert.equal(path(page), '/qa/trash');
  const row = page.locator(`#trashed-${id}`);
  assert.equal(await row.getByRole('heading', { level: 2 }).textContent(), question);
  assert.deepEqual(await axeViolations(page), []);
  await leave(page, () => row.getByRole('button', { name: `Restore “${question}”` }).click());
  assert.equal(path(page), '/qa/trash');
  assert.equal(await page.locator(`#trashed-${id}`).count(), 0);

  // The activity list names the changes, newest first, and links to the
  // history (other suites change pairs too: this pair's entries are picked).
  await page.goto(`${base}/qa/activity`);
  const latest = page.locator('ol.pairs > li.pair')
    .filter({ has: page.getByRole('link', { name: `History of pair #${id}`, exact: true }) }).first();
  assert.match(await latest.locator('.version-head').textContent(), new RegExp(`Restored\\s+pair #${id}`));
  assert.deepEqual(await axeViolations(page), []);
  await page.setViewportSize({ width: 360, height: 740 });
  assert.ok(await noSideways(page), 'the activity list fits a narrow screen');
  await page.goto(`${base}/qa/history?id=${id}`);
  assert.ok(await noSideways(page), 'the history fits a narrow screen');
  assert.deepEqual(await axeViolations(page), []);
  await page.setViewportSize({ width: 1280, height: 800 });

  // Back under its old id, with its text.
  await page.goto(`${base}/qa/edit?id=${id}`);
  assert.equal(await page.getByLabel('Question').inputValue(), question);
  assert.equal(await page.getByLabel('Answer').inputValue(), answers[0]);
  assert.deepEqual(problems, []);
});
