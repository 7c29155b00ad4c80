// Questions nobody could answer, end to end with the bundled answer service
// (build/veldrin-answer) behind the relay: a question the knowledge base
// cannot answer is listed on the Unanswered page, "Answer it" opens the add
// form holding it, and once the pair is saved it leaves the list and is
// answered, naming the stored question it matched. An unanswered question
// with a near one offers it under "Did you mean:", and choosing it asks it.
//
// The knowledge base is shared with other suites: the texts here carry one
// random made-up word, and the pairs and rows made are removed at the end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomInt } from 'node:crypto';
import { axeViolations, launchChromium, leave, openWatched } from './chromium.mjs';

const base = process.env.VELDRIN_BUNDLED_URL;
const made = () => 'zq' + Array.from({ length: 8 }, () => 'bcdfghjklmnpqrstvwxz'[randomInt(20)]).join('');
const word = made();
const created = new Set();

let browser;
let context;

before(async () => {
  assert.ok(base, 'VELDRIN_BUNDLED_URL names a service relaying to veldrin-answer');
  browser = await launchChromium();
  context = await browser.newContext();
  context.setDefaultTimeout(5000);
});
after(async () => {
  await browser?.close();
  for (const id of created) {
    await fetch(`${base}/qa/delete?id=${id}`, { method: 'POST', redirect: 'manual' }).catch(() => {});
  }
});

const noSideways = (page) => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);

// Asks `question` on the ask page and returns its entry once shown.
async function ask(page, question) {
  const entries = page.locator('#ask-history > li');
  const before = await entries.count();
  await page.getByLabel('Your question').fill(question);
  await page.getByRole('button', { name: 'Ask', exact: true }).click();
  await entries.nth(before).waitFor();
  return entries.first();
}

// The row of `question` on the Unanswered page. The answer service writes
// the row after its reply: the page is loaded again until the row is there.
async function unansweredRow(page, question) {
  const row = () => page.locator('li.pair').filter({ has: page.getByRole('heading', { level: 2, name: question, exact: true }) });
  for (let i = 0; i < 50; i++) {
    await page.goto(`${base}/qa/unanswered`);
    if (await row().count() === 1) return row();
    await page.waitForTimeout(100);
  }
  assert.fail(`"${question}" never appeared on the Unanswered page`);
}

test('a question nobody answers is listed, answered from the list, then leaves it', async () => {
  const { page, problems } = await openWatched(context, `${base}/ask`);
  await page.setViewportSize({ width: 360, height: 740 });
  const question = `How do I defrost the ${word} freezer?`;
  const none = await ask(page, question);
  assert.match(await none.locator('.answer').textContent(), /no stored answer fits/);
  assert.equal(await none.locator('.matched').count(), 0);
  assert.deepEqual(await axeViolations(page), [], 'the ask page with no answer, by axe');

  const row = await unansweredRow(page, question);
  assert.match(await row.locator('.asked').textContent(), /^Asked once, last on/);
  assert.ok(await noSideways(page), 'the Unanswered page at 360 px');
  assert.deepEqual(await axeViolations(page), [], 'the Unanswered page, by axe');
  const nav = page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Unanswered' });
  assert.equal(await nav.getAttribute('aria-current'), 'page');
  assert.equal(await page.title(), 'Unanswered questions · Veldrin');

  // "Answer it": the add form holds the question; the saved pair takes it off.
  await leave(page, () => row.getByRole('link', { name: `Answer it “${question}”` }).click());
  assert.equal(new URL(page.url()).pathname, '/qa/create');
  assert.equal(await page.getByLabel('Question').inputValue(), question);
  await page.getByLabel('Answer').fill('Unplug it and leave the door open.');
  await leave(page, () => page.getByRole('button', { name: 'Add pair' }).click());
  const pair = page.locator('li.pair').filter({ has: page.getByRole('heading', { level: 2, name: question, exact: true }) });
  created.add(Number((await pair.getAttribute('id')).replace(/^pair-/, '')));
  await page.goto(`${base}/qa/unanswered`);
  assert.equal(await page.getByRole('heading', { level: 2, name: question, exact: true }).count(), 0);

  // Asked again, it is answered, and says which stored question it matched.
  await page.goto(`${base}/ask`);
  const answered = await ask(page, `how do I defrost the ${word} freezer`);
  assert.equal(await answered.locator('.answer').textContent(), 'Unplug it and leave the door open.');
  assert.equal(await answered.locator('.matched').textContent(), `Matched: ${question}`);
  assert.ok(await noSideways(page), 'the ask page at 360 px');
  assert.deepEqual(await axeViolations(page), [], 'the ask page with an answer, by axe');
  assert.deepEqual(problems, []);
  await page.close();
});

test('an unanswered question offers the near ones under "Did you mean:", which ask them', async () => {
  const stored = `Where is the ${word} ${made()} manual kept?`;
  const { page, problems } = await openWatched(context, `${base}/qa/create`);
  await page.getByLabel('Question').fill(stored);
  await page.getByLabel('Answer').fill('On the shelf by the door.');
  await leave(page, () => page.getByRole('button', { name: 'Add pair' }).click());
  const pair = page.locator('li.pair').filter({ has: page.getByRole('heading', { level: 2, name: stored, exact: true }) });
  created.add(Number((await pair.getAttribute('id')).replace(/^pair-/, '')));

  await page.goto(`${base}/ask`);
  const question = `Can ${made()} ${made()} ${made()} be ordered for the ${word}?`;
  const entry = await ask(page, question);
  assert.match(await entry.locator('.answer').textContent(), /no stored answer fits/);
  assert.equal(await entry.locator('.related-label').textContent(), 'Did you mean:');
  assert.deepEqual(await axeViolations(page), [], 'the ask page offering near questions, by axe');
  const offer = entry.getByRole('button', { name: stored, exact: true });
  assert.equal(await offer.count(), 1);
  await offer.click();
  const chosen = page.locator('#ask-history > li').first();
  await chosen.locator('.question', { hasText: stored }).waitFor();
  assert.equal(await chosen.locator('.answer').textContent(), 'On the shelf by the door.');
  assert.equal(await chosen.locator('.matched').textContent(), `Matched: ${stored}`);

  // Dismissed from the list, the question leaves it.
  const row = await unansweredRow(page, question);
  await leave(page, () => row.getByRole('button', { name: `Dismiss “${question}”` }).click());
  assert.equal(new URL(page.url()).pathname, '/qa/unanswered');
  assert.equal(await page.getByRole('heading', { level: 2, name: question, exact: true }).count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});
