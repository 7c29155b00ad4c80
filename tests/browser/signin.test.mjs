// Signing in and out in a real browser, on an instance of the service whose
// database holds one account (VELDRIN_SIGNIN_NAME, VELDRIN_SIGNIN_PASSWORD):
// the header's Sign in link, the management pages sending a signed-out
// visitor to the sign-in form and back, a wrong password, a pair added,
// edited and deleted while signed in, and the header's Sign out button.
//
// The tests run in order and share one browser context, whose cookie is the
// session. With VELDRIN_SCREENSHOT_DIR set, the sign-in page and the header
// signed in are photographed there, narrow and wide.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { launchChromium, leave, openWatched } from './chromium.mjs';

const base = process.env.VELDRIN_SIGNIN_BASE_URL;
const name = process.env.VELDRIN_SIGNIN_NAME;
const password = process.env.VELDRIN_SIGNIN_PASSWORD;
const shots = process.env.VELDRIN_SCREENSHOT_DIR;
const token = `signin-${Date.now().toString(36)}-${randomBytes(3).toString('hex')}`;

let browser;
let context;
let page;       // the one page the tests walk through
let problems;   // what went wrong on it (chromium.mjs openWatched)

before(async () => {
  assert.ok(base && name && password, 'VELDRIN_SIGNIN_BASE_URL, VELDRIN_SIGNIN_NAME and VELDRIN_SIGNIN_PASSWORD are set');
  browser = await launchChromium();
  context = await browser.newContext({ colorScheme: 'light' });
  context.setDefaultTimeout(5000);
  ({ page, problems } = await openWatched(context, `${base}/qa`));
});

after(async () => {
  await browser?.close();
});

const path = (p) => { const u = new URL(p.url()); return u.pathname + u.search; };
const header = () => page.getByRole('navigation', { name: 'Main' });
const questions = () => page.locator('ol.pairs > li.pair h2.question').allTextContents();
const summary = async () => (await page.locator('p.summary[role="status"]').textContent()).trim();

// The page is the sign-in form's, sent there to come back to `next`.
function assertAtSignIn(next) {
  const u = new URL(page.url());
  assert.equal(u.pathname, '/signin');
  assert.equal(u.searchParams.get('next'), next);
}

// The header of a signed-out visitor: a Sign in link, nobody named.
async function assertSignedOut() {
  assert.equal(await header().getByRole('link', { name: 'Sign in', exact: true }).count(), 1);
  assert.equal(await header().getByText('Signed in as').count(), 0);
  assert.equal(await header().getByRole('button', { name: 'Sign out' }).count(), 0);
}

// The header of the sign-in page: no Sign in link of its own, nobody named.
async function assertOnSignInPage() {
  assert.equal(await header().getByRole('link', { name: 'Sign in', exact: true }).count(), 0);
  assert.equal(await header().getByText('Signed in as').count(), 0);
  assert.equal(await header().getByRole('button', { name: 'Sign out' }).count(), 0);
}

// The header of a signed-in visitor: the name and a Sign out button.
async function assertSignedIn() {
  assert.equal((await header().getByText('Signed in as').textContent()).trim(), `Signed in as ${name}`);
  assert.ok(await header().getByRole('button', { name: 'Sign out', exact: true }).isVisible());
  assert.equal(await header().getByRole('link', { name: 'Sign in' }).count(), 0);
}

// The page does not scroll sideways at the viewport's width, and the
// header's account part is whole on screen; with VELDRIN_SCREENSHOT_DIR set,
// the page is photographed as `file`.
async function assertFits(width, file) {
  await page.setViewportSize({ width, height: 740 });
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${path(page)} at ${width}px`);
  const box = await page.locator('.account').boundingBox();
  assert.ok(box && box.x >= 0 && box.x + box.width <= width, `the account part at ${width}px: ${JSON.stringify(box)}`);
  // The page's heading keeps its distance from the header (1rem at least).
  const gap = await page.evaluate(() =>
    document.querySelector('h1').getBoundingClientRect().top - document.querySelector('.site-header').getBoundingClientRect().bottom);
  assert.ok(gap >= 16, `the heading is ${gap}px below the header at ${width}px`);
  if (shots) await page.screenshot({ path: join(shots, file), fullPage: true });
}

test('signed out: a Sign in link, the add form sends to the sign-in page, a wrong password is refused', async () => {
  await assertSignedOut();
  await leave(page, () => page.getByRole('main').getByRole('link', { name: 'Add a pair', exact: true }).click());
  assertAtSignIn('/qa/create');
  assert.equal(await page.title(), 'Sign in · Veldrin');
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Sign in');
  await assertOnSignInPage();
  for (const [width, file] of [[375, 'signin-375.png'], [1280, 'signin-1280.png']]) await assertFits(width, file);

  // By keyboard alone: the name field has the focus, Tab goes on to the
  // password, Enter sends the form. Each field is found by its label.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'username');
  assert.equal(await page.getByLabel('Name', { exact: true }).getAttribute('id'), 'username');
  assert.equal(await page.getByLabel('Password', { exact: true }).getAttribute('id'), 'password');
  await page.keyboard.type(name);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'password');
  await page.keyboard.type(`${password}-wrong`);
  const [reply] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/signin'),
    leave(page, () => page.keyboard.press('Enter')),
  ]);
  assert.equal(reply.status(), 401);

  // The error is announced and tied to the fields; the name stays as typed,
  // the password does not, and the focus waits in the password field.
  const alert = page.getByRole('alert');
  assert.equal((await alert.textContent()).trim(), 'Wrong name or password.');
  assert.equal(await page.getByLabel('Name', { exact: true }).inputValue(), name);
  assert.equal(await page.getByLabel('Password', { exact: true }).inputValue(), '');
  assert.equal(await page.getByLabel('Name', { exact: true }).getAttribute('aria-describedby'), await alert.getAttribute('id'));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'password');
  await assertOnSignInPage();
  // The refusal is the only fault the page saw: its status, and the
  // browser's console line about it.
  assert.deepEqual(problems, [
    `401 ${base}/signin`,
    'console: Failed to load resource: the server responded with a status of 401 (Unauthorized)',
  ]);
  problems.length = 0;
});

test('signing in returns to the page that asked for it, and the header names the account', async () => {
  await page.getByLabel('Password', { exact: true }).fill(password);
  await leave(page, () => page.getByRole('button', { name: 'Sign in', exact: true }).click());
  assert.equal(path(page), '/qa/create');
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Add a pair');
  await assertSignedIn();
  for (const [width, file] of [[375, 'header-signed-in-375.png'], [1280, 'header-signed-in-1280.png']]) await assertFits(width, file);
  assert.deepEqual(problems, []);
});

test('signed in: a pair is added, edited and deleted through the forms', async () => {
  const question = `${token} where are the backups?`;
  const answer = 'On the second disk.';
  await page.getByLabel('Question').fill(question);
  await page.getByLabel('Answer').fill(answer);
  await leave(page, () => page.getByRole('button', { name: 'Add pair' }).click());
  assert.equal(path(page), '/qa');
  assert.deepEqual(await questions(), [question]);
  assert.equal(await page.locator('li.pair div.answer').textContent(), answer);
  assert.equal(await summary(), '1 pair in the knowledge base.');
  await assertSignedIn();

  const edited = `${token} where do the backups go now?`;
  await leave(page, () => page.getByRole('link', { name: `Edit “${question}”`, exact: true }).click());
  assert.equal(await page.getByLabel('Question').inputValue(), question);
  await page.getByLabel('Question').fill(edited);
  await leave(page, () => page.getByRole('button', { name: 'Save changes' }).click());
  assert.equal(path(page), '/qa');
  assert.deepEqual(await questions(), [edited]);
  assert.equal(await page.locator('li.pair div.answer').textContent(), answer);

  await leave(page, () => page.getByRole('link', { name: `Delete “${edited}”`, exact: true }).click());
  assert.match(path(page), /^\/qa\/delete\?id=\d+$/);
  assert.equal(await page.locator('.confirm p.question').textContent(), edited);
  await leave(page, () => page.getByRole('button', { name: 'Delete' }).click());
  assert.equal(path(page), '/qa');
  assert.deepEqual(await questions(), []);
  assert.equal(await summary(), '0 pairs in the knowledge base.');
  assert.deepEqual(problems, []);
});

test('signing out with the header button closes the add form again', async () => {
  await leave(page, () => header().getByRole('button', { name: 'Sign out', exact: true }).click());
  assert.equal(path(page), '/qa');
  await assertSignedOut();
  await page.goto(`${base}/qa/create`);
  assertAtSignIn('/qa/create');
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Sign in');
  assert.deepEqual(problems, []);
});
