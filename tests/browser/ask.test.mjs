// The ask page in a real browser: putting questions with the keyboard and the
// button, how answers, failures and markup show, and what keyboard and screen
// reader users rely on there. The service relays to the fake answer service
// (fake_answer.mjs), whose replies depend on markers in the question
// ("[slow]", "[markup]", "[plain]", "[down]", "[refuse]").
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium } from './chromium.mjs';

const base = process.env.VELDRIN_BASE_URL;
const answerService = process.env.VELDRIN_ANSWER_URL;
const unreachable = 'The answer service could not be reached. Please try again in a moment.';
const markup = '<img src=x onerror=alert(1)><b>bold</b> & <script>alert(2)</script>';

let browser;
let context;

before(async () => {
  assert.ok(answerService, 'VELDRIN_ANSWER_URL names the fake answer service');
  browser = await launchChromium();
  context = await browser.newContext();
  context.setDefaultTimeout(5000);
});
after(async () => { await browser?.close(); });

// Opens `path` in a fresh page of `ctx`. Records console errors, page errors,
// failed or refused requests and any dialog (dismissed) as problems, and the
// requests the page sends to /api/ask. A refused request shows twice: as
// "STATUS /path" and, from the browser's own log line, "console: STATUS /path".
async function open(path, ctx = context) {
  const page = await ctx.newPage();
  const problems = [];
  const asked = [];
  const pathOf = (url) => new URL(url).pathname;
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const status = m.text().match(/^Failed to load resource: the server responded with a status of (\d+)/);
    problems.push(status && m.location().url ? `console: ${status[1]} ${pathOf(m.location().url)}` : `console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} ${pathOf(r.url())}`); });
  page.on('requestfailed', (r) => {
    if (r.failure()?.errorText !== 'net::ERR_ABORTED') problems.push(`failed ${r.url()}: ${r.failure()?.errorText}`);
  });
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss().catch(() => {}); });
  page.on('request', (r) => { if (pathOf(r.url()) === '/api/ask') asked.push(r.postData()); });
  await page.goto(base + path);
  return { page, problems, asked };
}

// Problems other than the relay's refusals (502 from /api/ask), which the
// failure tests bring about on purpose.
const besidesRefusals = (problems) => problems.filter((p) => p !== '502 /api/ask' && p !== 'console: 502 /api/ask');

// How many questions reached the fake answer service so far.
async function served() {
  return Number(await (await fetch(`${answerService}/count`)).text());
}

const box = (page) => page.getByLabel('Your question');
const entries = (page) => page.locator('#ask-history > li');
const entryTexts = (page) => entries(page).evaluateAll((lis) => lis.map((li) => [
  li.querySelector('.question').textContent, li.querySelector('.answer').textContent, li.classList.contains('failed'),
]));

// Types `question` into the box and sends it with Enter, then waits until its
// entry has joined the history.
async function askWithEnter(page, question) {
  const before = await entries(page).count();
  await box(page).click();
  await page.keyboard.insertText(question);
  await page.keyboard.press('Enter');
  await entries(page).nth(before).waitFor();
}

test('Enter sends the question: answers join the live history, newest first', async () => {
  const { page, problems, asked } = await open('/ask');
  const history = page.locator('#ask-history');
  assert.equal(await history.getAttribute('aria-live'), 'polite');
  const first = 'What is the first "question"?';
  const second = 'And the <second> one?';
  const start = await served();

  await askWithEnter(page, first);
  assert.deepEqual(await entryTexts(page), [[first, `Echo: ${first}`, false]]);
  // The box is emptied and keeps the focus for the next question.
  assert.equal(await box(page).inputValue(), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ask-question');

  await askWithEnter(page, second);
  assert.deepEqual(await entryTexts(page), [[second, `Echo: ${second}`, false], [first, `Echo: ${first}`, false]]);
  assert.deepEqual(asked.map((b) => JSON.parse(b)), [{ question: first }, { question: second }]);
  assert.equal(await served(), start + 2);
  assert.ok(await page.locator('#ask-error').isHidden());
  assert.deepEqual(problems, []);
  await page.close();
});

test('while an answer is awaited the button is disabled, progress shows, a second submit sends nothing', async () => {
  const { page, problems, asked } = await open('/ask');
  const question = '[slow] is anyone there?';
  const start = await served();
  await box(page).click();
  await page.keyboard.insertText(question);
  await page.keyboard.press('Enter');
  // In one go while the fake still holds the answer back: the state of the
  // form, then Enter again and a submit of the form.
  const during = await page.evaluate(() => {
    const state = {
      disabled: document.getElementById('ask-submit').disabled,
      progress: !document.getElementById('ask-progress').hidden,
      busy: document.getElementById('ask-form').getAttribute('aria-busy'),
    };
    const field = document.getElementById('ask-question');
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    document.getElementById('ask-form').requestSubmit();
    return state;
  });
  assert.deepEqual(during, { disabled: true, progress: true, busy: 'true' });
  assert.ok(await page.getByText('Waiting for the answer…').isVisible());

  await entries(page).first().waitFor();
  assert.deepEqual(await entryTexts(page), [[question, `Echo: ${question}`, false]]);
  assert.ok(await page.getByRole('button', { name: 'Ask', exact: true }).isEnabled());
  assert.ok(await page.locator('#ask-progress').isHidden());
  assert.equal(await page.locator('#ask-form').getAttribute('aria-busy'), 'false');
  assert.equal(asked.length, 1);
  assert.equal(await served(), start + 1);
  assert.equal(await entries(page).count(), 1);
  assert.deepEqual(problems, []);
  await page.close();
});

test('Shift+Enter starts a new line without sending; the button sends both lines', async () => {
  const { page, problems, asked } = await open('/ask');
  await box(page).click();
  await page.keyboard.type('first line');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('second line');
  assert.equal(await box(page).inputValue(), 'first line\nsecond line');
  assert.equal(asked.length, 0);
  assert.equal(await entries(page).count(), 0);

  await page.getByRole('button', { name: 'Ask', exact: true }).click();
  await entries(page).first().waitFor();
  assert.deepEqual(await entryTexts(page), [['first line\nsecond line', 'Echo: first line\nsecond line', false]]);
  assert.equal(asked.length, 1);
  assert.deepEqual(problems, []);
  await page.close();
});

test('answers show as text: markup stays text, a plain-text reply shows as it came', async () => {
  const { page, problems } = await open('/ask');
  await askWithEnter(page, '[markup] <i>please</i>');
  assert.deepEqual(await entryTexts(page), [['[markup] <i>please</i>', markup, false]]);
  // Only the entry's own elements are in the history, none from the texts.
  const tags = await page.locator('#ask-history *').evaluateAll((els) => [...new Set(els.map((el) => el.tagName))].sort());
  assert.deepEqual(tags, ['DIV', 'H3', 'LI']);

  await askWithEnter(page, '[plain] and you?');
  assert.deepEqual((await entryTexts(page))[0], ['[plain] and you?', 'plain answer', false]);
  // Nothing ran: no dialog, no request for the image (both would be problems).
  assert.deepEqual(problems, []);
  await page.close();
});

test('a service down or refusing: the alert says why, the entry is marked failed, the question stays', async () => {
  const { page, problems } = await open('/ask');
  const alert = page.getByRole('alert');

  const down = page.waitForResponse((r) => r.url().endsWith('/api/ask'));
  await askWithEnter(page, '[down] hello?');
  assert.equal((await down).status(), 502);
  assert.equal(await (await down).text(), '{"error":"flask service unavailable"}\n');
  assert.equal(await alert.count(), 1);
  assert.ok(await alert.isVisible());
  assert.equal(await alert.textContent(), unreachable);
  assert.deepEqual(await entryTexts(page), [['[down] hello?', unreachable, true]]);
  // Kept in the box, to be sent again.
  assert.equal(await box(page).inputValue(), '[down] hello?');

  const refused = page.waitForResponse((r) => r.url().endsWith('/api/ask'));
  await box(page).fill('');
  await askWithEnter(page, '[refuse] please');
  assert.equal((await refused).status(), 502);
  assert.equal(await alert.textContent(), 'the service refused');
  assert.deepEqual((await entryTexts(page))[0], ['[refuse] please', 'the service refused', true]);

  // The next answer clears the alert.
  await box(page).fill('');
  await askWithEnter(page, 'better now?');
  assert.deepEqual((await entryTexts(page))[0], ['better now?', 'Echo: better now?', false]);
  assert.ok(await page.locator('#ask-error').isHidden());
  assert.ok(problems.includes('502 /api/ask'), problems.join(' | '));
  assert.deepEqual(besidesRefusals(problems), []);
  await page.close();
});

test('refusals full of markup show as text in the alert and the entry', async () => {
  const { page, problems } = await open('/ask');
  // The service's error as the JSON error member, then as a plain-text body.
  await askWithEnter(page, '[refuse-markup] <b>why</b>');
  assert.equal(await page.getByRole('alert').textContent(), markup);
  await box(page).fill('');
  await askWithEnter(page, '[refuse-markup-plain] and now?');
  assert.equal(await page.getByRole('alert').textContent(), markup);
  assert.deepEqual(await entryTexts(page), [
    ['[refuse-markup-plain] and now?', markup, true],
    ['[refuse-markup] <b>why</b>', markup, true],
  ]);
  // Neither the alert nor the history holds an element from the texts, and
  // nothing ran (a dialog or the image's request would be a problem).
  assert.equal(await page.locator('#ask-error *').count(), 0);
  const tags = await page.locator('#ask-history *').evaluateAll((els) => [...new Set(els.map((el) => el.tagName))].sort());
  assert.deepEqual(tags, ['DIV', 'H3', 'LI']);
  assert.deepEqual(besidesRefusals(problems), []);
  await page.close();
});

test('an empty question is not sent: Enter shows the message, the button sends nothing', async () => {
  const { page, problems, asked } = await open('/ask');
  await box(page).click();
  await page.keyboard.press('Enter');
  const alert = page.getByRole('alert');
  assert.ok(await alert.isVisible());
  assert.equal(await alert.textContent(), 'Please type a question first.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ask-question');

  await page.getByRole('button', { name: 'Ask', exact: true }).click();
  // A request would have been sent at once; give it a round trip to show.
  await page.evaluate(() => new Promise((resolve) => { setTimeout(resolve, 100); }));
  assert.equal(asked.length, 0);
  assert.equal(await entries(page).count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test('accessibility basics on the ask page', async () => {
  const { page, problems } = await open('/ask');
  assert.equal(await page.locator('html').getAttribute('lang'), 'en');
  assert.equal(await page.title(), 'Ask a question · Veldrin');
  assert.equal(await page.locator('h1').count(), 1);
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Ask a question');
  assert.equal(await page.getByRole('main').count(), 1);
  assert.equal(await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Ask' }).getAttribute('aria-current'), 'page');
  // The box has its label and the hint on Enter and Shift+Enter.
  assert.equal(await box(page).evaluate((el) => el.tagName), 'TEXTAREA');
  const hint = await box(page).getAttribute('aria-describedby');
  assert.match(await page.locator(`#${hint}`).textContent(), /Shift\+Enter starts a new line/);
  assert.equal(await page.locator('#ask-error').getAttribute('role'), 'alert');
  assert.equal(await page.getByRole('region', { name: 'Answers' }).count(), 1);
  // With JavaScript on, the form shows and the notice for browsers without it does not.
  assert.ok(await page.locator('#ask-form').isVisible());
  assert.equal(await page.getByRole('link', { name: 'search the knowledge base' }).count(), 0);

  // From the box, Tab reaches the button.
  await box(page).focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ask-submit');

  // On a phone-sized screen a long answer wraps instead of widening the page.
  await page.setViewportSize({ width: 360, height: 740 });
  await askWithEnter(page, 'x'.repeat(300));
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
  assert.deepEqual(problems, []);
  await page.close();
});

test('without JavaScript the page says so, leads to the knowledge base and offers no form', async () => {
  const noScript = await browser.newContext({ javaScriptEnabled: false });
  noScript.setDefaultTimeout(5000);
  const { page, problems } = await open('/ask', noScript);
  // (Text matching skips what is inside noscript, so the notice is found by its place.)
  const notice = page.locator('main noscript p');
  assert.ok(await notice.isVisible());
  assert.match(await notice.textContent(), /^\s*Asking needs JavaScript/);
  const link = page.getByRole('main').getByRole('link', { name: 'search the knowledge base' });
  assert.ok(await link.isVisible());
  assert.equal(await link.getAttribute('href'), '/qa');
  // The form needs the script; posted without it, it would only earn a refusal.
  assert.ok(await page.locator('#ask-form').isHidden());
  assert.equal(await page.getByRole('button', { name: 'Ask', exact: true }).count(), 0);
  assert.deepEqual(problems, []);
  await noScript.close();
});
