// The home page in a real browser: what a visitor sees and can do.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium } from './chromium.mjs';

const base = process.env.VELDRIN_BASE_URL;
let browser;

before(async () => {
  browser = await launchChromium();
});
after(async () => { await browser?.close(); });

// Opens `path` in a fresh page and records failed requests and console errors.
async function open(path, options = {}) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`); });
  page.on('requestfailed', (r) => problems.push(`failed ${r.url()}`));
  const response = await page.goto(base + path);
  return { context, page, response, problems };
}

test('home page: landmarks, navigation and its own assets, nothing failing', async () => {
  const { context, page, response, problems } = await open('/');
  assert.equal(response.status(), 200);
  assert.equal(await page.title(), 'Veldrin');
  for (const role of ['banner', 'navigation', 'main', 'contentinfo']) {
    assert.equal(await page.getByRole(role).count(), 1, role);
  }
  const nav = page.getByRole('navigation');
  const links = await nav.getByRole('link').evaluateAll((as) => as.map((a) => [a.textContent.trim(), a.getAttribute('href')]));
  assert.deepEqual(links, [['Veldrin', '/'], ['Home', '/'], ['Knowledge base', '/qa'], ['Ask', '/ask'], ['Unanswered', '/qa/unanswered'], ['Activity', '/qa/activity'], ['Trash', '/qa/trash']]);
  assert.equal(await nav.getByRole('link', { name: 'Home' }).getAttribute('aria-current'), 'page');
  // The page leads to the list and to the ask page.
  assert.equal(await page.getByRole('main').getByRole('link', { name: 'Browse the knowledge base' }).getAttribute('href'), '/qa');
  assert.equal(await page.getByRole('main').getByRole('link', { name: 'Ask a question' }).getAttribute('href'), '/ask');
  // The style sheet came from /static and applies.
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(bg, 'rgb(247, 247, 249)');
  const year = String(new Date().getFullYear());
  assert.match(await page.getByRole('contentinfo').textContent(), new RegExp(year));
  assert.deepEqual(problems, []);
  await context.close();
});

test('dark scheme and a narrow screen', async () => {
  const { context, page, problems } = await open('/', { colorScheme: 'dark', viewport: { width: 360, height: 740 } });
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(18, 19, 24)');
  // Nothing sticks out sideways on a phone-sized screen.
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
  assert.deepEqual(problems, []);
  await context.close();
});

test('keyboard: the first Tab shows the skip link, focus is visible', async () => {
  const { context, page } = await open('/');
  await page.keyboard.press('Tab');
  const focused = await page.evaluate(() => {
    const el = document.activeElement;
    const box = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return { text: el.textContent.trim(), left: box.left, outline: style.outlineStyle };
  });
  assert.equal(focused.text, 'Skip to content');
  assert.ok(focused.left >= 0, 'skip link on screen when focused');
  assert.notEqual(focused.outline, 'none');
  await context.close();
});

test('an unknown page is a plain 404', async () => {
  const { context, response } = await open('/no-such-page');
  assert.equal(response.status(), 404);
  assert.equal(await response.text(), '404 page not found\n');
  assert.equal(response.headers()['content-type'], 'text/plain; charset=utf-8');
  await context.close();
});
