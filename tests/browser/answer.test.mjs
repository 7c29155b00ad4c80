// The ask page with the bundled answer service (build/veldrin-answer) behind
// the relay, as ./run.sh sets it up: a pair added on the list page is found
// when asked in other words, its answer shows, and related questions link to
// their edit pages.
//
// The knowledge base is shared with other suites: the pairs made here carry
// one random made-up word, so that only they can match the questions asked,
// and they are deleted at the end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomInt } from 'node:crypto';
import { launchChromium, leave, openWatched } from './chromium.mjs';

const base = process.env.VELDRIN_BUNDLED_URL;
// A word no dictionary holds, letters only (one lexeme, never stemmed away).
const made = () => 'zq' + Array.from({ length: 8 }, () => 'bcdfghjklmnpqrstvwxz'[randomInt(20)]).join('');
const word = made();
const pairs = {
  calibrate: { question: `How do I recalibrate the ${word} telescope?`, answer: `Open the ${word} menu, choose Calibration, then Start.` },
  lenses: { question: `Where should the ${word} telescope lenses be stored?`, answer: 'In their case, dry and dust-free.' },
};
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

// Opens `path` of the service in a fresh page, watched for faults.
function open(path) {
  return openWatched(context, base + path);
}

test('a pair added on the list page is found when asked in other words, with a related link', async () => {
  const { page, problems } = await open('/qa');
  for (const p of Object.values(pairs)) {
    await leave(page, () => page.getByRole('main').getByRole('link', { name: 'Add a pair', exact: true }).click());
    await page.getByLabel('Question').fill(p.question);
    await page.getByLabel('Answer').fill(p.answer);
    await leave(page, () => page.getByRole('button', { name: 'Add pair' }).click());
    const item = page.locator('li.pair').filter({ has: page.getByRole('heading', { level: 2, name: p.question, exact: true }) });
    assert.equal(await item.count(), 1, p.question);
    p.id = Number((await item.getAttribute('id')).replace(/^pair-/, ''));
    created.add(p.id);
  }

  // Asked in other words: the answer of the first pair, the second as related.
  await leave(page, () => page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Ask' }).click());
  const question = `what's the way to recalibrate my ${word} telescope`;
  const reply = page.waitForResponse((r) => r.url().endsWith('/api/ask'));
  await page.getByLabel('Your question').fill(question);
  await page.getByRole('button', { name: 'Ask', exact: true }).click();
  assert.equal((await reply).status(), 200);
  const entry = page.locator('#ask-history > li').first();
  await entry.waitFor();
  assert.equal(await entry.locator('.question').textContent(), question);
  assert.equal(await entry.locator('.answer').textContent(), pairs.calibrate.answer);
  const related = entry.getByRole('link', { name: pairs.lenses.question, exact: true });
  assert.equal(await related.getAttribute('href'), `/qa/edit?id=${pairs.lenses.id}`);
  // The answered pair itself is not among the related ones.
  assert.equal(await entry.getByRole('link', { name: pairs.calibrate.question }).count(), 0);

  // The link leads to the related pair's edit form.
  await leave(page, () => related.click());
  assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, `/qa/edit?id=${pairs.lenses.id}`);
  assert.equal(await page.getByLabel('Question').inputValue(), pairs.lenses.question);

  // A question nothing fits is answered plainly, not as a failure.
  await page.goto(`${base}/ask`);
  await page.getByLabel('Your question').fill(`${made()} ${made()}?`);
  await page.getByRole('button', { name: 'Ask', exact: true }).click();
  const none = page.locator('#ask-history > li').first();
  await none.waitFor();
  assert.match(await none.locator('.answer').textContent(), /no stored answer fits/);
  assert.equal(await none.evaluate((li) => li.classList.contains('failed')), false);
  assert.deepEqual(problems, []);
  await page.close();
});
