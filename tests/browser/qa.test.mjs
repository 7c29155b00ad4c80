// The knowledge base pages in a real browser: adding, finding, sorting,
// paging, editing and deleting pairs as a visitor does it, with clicks and
// typing, and what keyboard and screen reader users rely on there.
//
// The table is shared with other suites and may hold pairs already: every
// pair made here carries one random token in its question, every list whose
// items are checked is searched for it, and only those pairs are deleted.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { launchChromium, leave, openWatched } from './chromium.mjs';

const base = process.env.VELDRIN_BASE_URL;
const token = `qa-${Date.now().toString(36)}-${randomBytes(3).toString('hex')}`;
const tokenList = `/qa?search=${encodeURIComponent(token)}`;

// Created in this order, so that neither their ids nor their questions run in
// the same order and every sort is told apart from the others. Charlie's
// answer carries the token with a tail no question holds, to search answers.
const pairs = {
  charlie: { question: `${token} charlie: where are the logs kept?`, answer: `Under /var/log, one file a day (${token}-answer-c).` },
  alpha: { question: `${token} alpha: how do I reset a password?`, answer: 'Open Settings, then Security, then "Reset".' },
  script: { question: `${token} bravo <script>alert(1)</script>`, answer: '</textarea><img src="/static/no-such.png" onerror="alert(2)"> & <b>stays</b> text' },
};
const created = new Set();

let browser;
let context;

before(async () => {
  browser = await launchChromium();
  // The pages keep no state in the browser: one context serves every test.
  context = await browser.newContext();
  context.setDefaultTimeout(5000);
});

// Removes the pairs this file made that a test left behind (and only those).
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

// Clicks into a text field, empties it and enters `text`: in one go, as a
// paste would, or with `keys` key by key (each key costs a round trip).
async function typeInto(field, text, { keys = false } = {}) {
  await field.click();
  await field.fill('');
  if (keys) await field.pressSequentially(text);
  else await field.page().keyboard.insertText(text);
}

const path = (page) => { const u = new URL(page.url()); return u.pathname + u.search; };
const questions = (page) => page.locator('ol.pairs > li.pair h2.question').allTextContents();
const summary = async (page) => (await page.locator('p.summary[role="status"]').textContent()).replace(/\s+/g, ' ').trim();
const searchBox = (page) => page.getByRole('searchbox', { name: 'Search questions and answers' });
const sortBox = (page) => page.getByRole('combobox', { name: 'Sort by' });
const show = (page) => page.getByRole('button', { name: 'Show' }).click();
const qs = (...keys) => keys.map((k) => pairs[k].question);

// Submits a search through the box, from whatever list page is open.
async function search(page, text) {
  await typeInto(searchBox(page), text);
  await leave(page, () => searchBox(page).press('Enter'));
}

test('adding pairs through the form: each one lands in the list, markup stays text', async () => {
  const { page, problems } = await open('/qa');
  for (const p of Object.values(pairs)) {
    await leave(page, () => page.getByRole('main').getByRole('link', { name: 'Add a pair', exact: true }).click());
    assert.equal(path(page), '/qa/create');
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Add a pair');
    // A fresh form is neither marked nor explained as wrong.
    assert.equal(await page.getByRole('alert').count(), 0);
    assert.equal(await page.locator('[aria-invalid]').count(), 0);
    await typeInto(page.getByLabel('Question'), p.question);
    await typeInto(page.getByLabel('Answer'), p.answer);
    await leave(page, () => page.getByRole('button', { name: 'Add pair' }).click());
    assert.equal(path(page), '/qa');
    // The new pair is among the newest, on the first page of the list.
    const item = page.locator('li.pair').filter({ has: page.getByRole('heading', { level: 2, name: p.question, exact: true }) });
    assert.equal(await item.count(), 1, p.question);
    assert.equal(await item.locator('div.answer').textContent(), p.answer);
    p.id = Number((await item.getAttribute('id')).replace(/^pair-/, ''));
    assert.ok(p.id > 0);
    created.add(p.id);
  }
  assert.ok(pairs.charlie.id < pairs.alpha.id && pairs.alpha.id < pairs.script.id);

  // The question with a script element shows as text; neither it nor the
  // answer's image ran or reached the document.
  const shown = page.getByRole('heading', { level: 2, name: pairs.script.question, exact: true });
  assert.ok(await shown.isVisible());
  assert.equal(await page.locator('ol.pairs script, ol.pairs img, ol.pairs b').count(), 0);
  assert.ok(await page.getByText(pairs.script.answer, { exact: true }).isVisible());
  assert.deepEqual(problems, []);
  await page.close();
});

test('search: the box keeps its text, only matching pairs show, the summary counts them', async () => {
  const { page, problems } = await open('/qa');
  await typeInto(searchBox(page), token, { keys: true });
  await leave(page, () => show(page));
  assert.equal(new URL(page.url()).searchParams.get('search'), token);
  assert.equal(await searchBox(page).inputValue(), token);
  assert.deepEqual((await questions(page)).sort(), qs('alpha', 'charlie', 'script').sort());
  assert.equal(await summary(page), `3 pairs match “${token}”. Clear the search`);

  // Answers are searched too, whatever the letters' case.
  await search(page, `${token}-ANSWER-C`);
  assert.equal(await searchBox(page).inputValue(), `${token}-ANSWER-C`);
  assert.deepEqual(await questions(page), qs('charlie'));
  assert.equal(await summary(page), `1 pair matches “${token}-ANSWER-C”. Clear the search`);

  // Nothing matching: a count of none and no list or pager.
  await search(page, `${token}-nothing`);
  assert.equal(await summary(page), `0 pairs match “${token}-nothing”. Clear the search`);
  assert.equal(await page.getByRole('heading', { level: 2, name: `Nothing matches “${token}-nothing”` }).count(), 1);
  assert.equal(await page.locator('ol.pairs, nav.pager').count(), 0);

  // Clearing leaves the box empty and counts the whole table, ours included.
  await leave(page, () => page.getByRole('link', { name: 'Clear the search' }).click());
  assert.equal(new URL(page.url()).searchParams.get('search'), null);
  assert.equal(await searchBox(page).inputValue(), '');
  const all = (await summary(page)).match(/^(\d+) pairs in the knowledge base\.$/);
  assert.ok(all, await summary(page));
  assert.ok(Number(all[1]) >= 3);
  assert.deepEqual(problems, []);
  await page.close();
});

test('sort: every order keeps the search and puts the pairs in that order', async () => {
  const { page, problems } = await open(tokenList);
  // Without a choice the newest come first, and the box says so.
  assert.equal(await sortBox(page).inputValue(), 'id_desc');
  assert.deepEqual(await questions(page), qs('script', 'alpha', 'charlie'));
  const orders = [
    ['Question A–Z', 'question_asc', qs('alpha', 'script', 'charlie')],
    ['Question Z–A', 'question_desc', qs('charlie', 'script', 'alpha')],
    ['Oldest first', 'id_asc', qs('charlie', 'alpha', 'script')],
    ['Newest first', 'id_desc', qs('script', 'alpha', 'charlie')],
  ];
  for (const [label, value, expected] of orders) {
    await sortBox(page).selectOption({ label });
    await leave(page, () => show(page));
    const params = new URL(page.url()).searchParams;
    assert.equal(params.get('sort'), value);
    assert.equal(params.get('search'), token);
    assert.equal(await searchBox(page).inputValue(), token);
    assert.equal(await sortBox(page).inputValue(), value);
    assert.deepEqual(await questions(page), expected, label);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test('paging: one pair a page, the pager walks them and keeps search, sort and size', async () => {
  const { page, problems } = await open(`/qa?page_size=1&search=${encodeURIComponent(token)}`);
  assert.equal(await page.getByRole('combobox', { name: 'Per page' }).inputValue(), '1');
  // Choosing an order keeps the size.
  await sortBox(page).selectOption({ label: 'Question A–Z' });
  await leave(page, () => show(page));
  assert.equal(new URL(page.url()).searchParams.get('page_size'), '1');

  const pager = page.getByRole('navigation', { name: 'Pages' });
  // What the pager offers: its line, its links by rel (with their queries)
  // and the texts of the parts that are shown but not links.
  async function pagerState() {
    const links = await pager.getByRole('link').evaluateAll((as) => as.map((a) => [a.rel, a.getAttribute('href')]));
    return {
      current: await pager.locator('span.current[aria-current="page"]').textContent(),
      links: Object.fromEntries(links.map(([rel, href]) => {
        const u = new URL(href, 'http://x');
        assert.equal(u.pathname, '/qa');
        return [rel, Object.fromEntries(u.searchParams)];
      })),
      disabled: await pager.locator('span.disabled[aria-disabled="true"]').allTextContents(),
      questions: await questions(page),
    };
  }
  const to = (n) => ({ page: String(n), page_size: '1', sort: 'question_asc', search: token });
  const follow = (rel) => leave(page, () => pager.locator(`a[rel="${rel}"]`).click());

  assert.deepEqual(await pagerState(), {
    current: 'Page 1 of 3', links: { next: to(2), last: to(3) },
    disabled: ['« First', '‹ Previous'], questions: qs('alpha'),
  });
  await follow('next');
  assert.deepEqual(await pagerState(), {
    current: 'Page 2 of 3', links: { first: to(1), prev: to(1), next: to(3), last: to(3) },
    disabled: [], questions: qs('script'),
  });
  await follow('last');
  assert.deepEqual(await pagerState(), {
    current: 'Page 3 of 3', links: { first: to(1), prev: to(2) },
    disabled: ['Next ›', 'Last »'], questions: qs('charlie'),
  });
  // The page's own controls still hold what the pager carried.
  assert.equal(await searchBox(page).inputValue(), token);
  assert.equal(await sortBox(page).inputValue(), 'question_asc');
  assert.equal(await summary(page), `3 pairs match “${token}”. Clear the search`);
  await follow('prev');
  assert.deepEqual((await pagerState()).questions, qs('script'));
  await follow('first');
  assert.equal((await pagerState()).current, 'Page 1 of 3');
  assert.deepEqual(await questions(page), qs('alpha'));
  assert.deepEqual(problems, []);
  await page.close();
});

test('editing a pair: the form holds its texts, saving shows the new ones', async () => {
  const { page, problems } = await open(tokenList);
  // Markup in the texts comes back in the fields as it was typed, and nothing
  // of it leaks out of them into the page.
  const script = pairs.script;
  await leave(page, () => page.getByRole('link', { name: `Edit “${script.question}”`, exact: true }).click());
  assert.equal(await page.getByLabel('Question').inputValue(), script.question);
  assert.equal(await page.getByLabel('Answer').inputValue(), script.answer);
  assert.equal(await page.locator('main script, main img, main b').count(), 0);
  await page.goBack();

  const old = { ...pairs.charlie };
  await leave(page, () => page.getByRole('link', { name: `Edit “${old.question}”`, exact: true }).click());
  assert.equal(path(page), `/qa/edit?id=${old.id}`);
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), `Edit pair #${old.id}`);
  assert.equal(await page.getByLabel('Question').inputValue(), old.question);
  assert.equal(await page.getByLabel('Answer').inputValue(), old.answer);

  pairs.charlie.question = `${token} charlie (edited): where do the logs go now?`;
  pairs.charlie.answer = `To the journal (${token}-answer-c2).`;
  await typeInto(page.getByLabel('Question'), pairs.charlie.question);
  await typeInto(page.getByLabel('Answer'), pairs.charlie.answer);
  await leave(page, () => page.getByRole('button', { name: 'Save changes' }).click());
  assert.equal(path(page), '/qa');

  await search(page, token);
  const item = page.locator(`li#pair-${old.id}`);
  assert.equal(await item.locator('h2.question').textContent(), pairs.charlie.question);
  assert.equal(await item.locator('div.answer').textContent(), pairs.charlie.answer);
  assert.equal(await page.getByText(old.question).count(), 0);
  assert.equal((await questions(page)).length, 3);
  assert.deepEqual(problems, []);
  await page.close();
});

test('blank texts are refused: the error is announced, the typed texts stay, the fields are marked', async () => {
  const { page, problems } = await open('/qa/create');
  const question = `${token} delta: a question without an answer`;
  // Blanks pass the browser's own check of required fields; the server trims them.
  await typeInto(page.getByLabel('Question'), question);
  await typeInto(page.getByLabel('Answer'), '   ', { keys: true });
  await leave(page, () => page.getByRole('button', { name: 'Add pair' }).click());

  async function assertRefused(expectedQuestion, expectedAnswer) {
    const alert = page.getByRole('alert');
    assert.equal(await alert.count(), 1);
    assert.equal((await alert.textContent()).trim(), 'question and answer required');
    assert.ok(await alert.isVisible());
    const alertId = await alert.getAttribute('id');
    for (const [label, expected] of [['Question', expectedQuestion], ['Answer', expectedAnswer]]) {
      const field = page.getByLabel(label);
      assert.equal(await field.inputValue(), expected, label);
      assert.equal(await field.getAttribute('aria-invalid'), 'true', label);
      assert.equal(await field.getAttribute('aria-describedby'), alertId, label);
    }
  }
  assert.equal(path(page), '/qa/create');
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Add a pair');
  await assertRefused(question, '   ');

  // The same on the edit form, with a blank question.
  const alpha = pairs.alpha;
  await page.goto(`${base}/qa/edit?id=${alpha.id}`);
  await typeInto(page.getByLabel('Question'), '  ', { keys: true });
  await leave(page, () => page.getByRole('button', { name: 'Save changes' }).click());
  assert.equal(path(page), `/qa/edit?id=${alpha.id}`);
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), `Edit pair #${alpha.id}`);
  await assertRefused('  ', alpha.answer);

  // Neither was stored.
  await page.goto(base + tokenList);
  assert.deepEqual((await questions(page)).sort(), qs('alpha', 'charlie', 'script').sort());
  assert.equal(await page.locator(`li#pair-${alpha.id} div.answer`).textContent(), alpha.answer);
  assert.deepEqual(problems, []);
  await page.close();
});

test('deleting a pair: the confirmation shows it, Cancel keeps it, Delete removes it', async () => {
  const { page, problems } = await open(tokenList);
  const doomed = pairs.script;
  const deleteLink = () => page.getByRole('link', { name: `Delete “${doomed.question}”`, exact: true });
  await leave(page, () => deleteLink().click());
  assert.equal(path(page), `/qa/delete?id=${doomed.id}`);
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Delete this pair?');
  assert.equal(await page.locator('.confirm p.question').textContent(), doomed.question);
  assert.ok(await page.getByText(`Pair #${doomed.id}`, { exact: true }).isVisible());
  assert.equal(await page.locator('main script').count(), 0);

  await leave(page, () => page.getByRole('main').getByRole('link', { name: 'Cancel' }).click());
  assert.equal(path(page), '/qa');
  await search(page, token);
  assert.equal((await questions(page)).length, 3);

  await leave(page, () => deleteLink().click());
  await leave(page, () => page.getByRole('button', { name: 'Delete' }).click());
  assert.equal(path(page), '/qa');
  created.delete(doomed.id);
  await search(page, token);
  assert.deepEqual((await questions(page)).sort(), qs('alpha', 'charlie').sort());
  assert.equal(await summary(page), `2 pairs match “${token}”. Clear the search`);
  assert.deepEqual(problems, []);

  // Its pages are gone with it.
  const gone = await page.goto(`${base}/qa/delete?id=${doomed.id}`);
  assert.equal(gone.status(), 404);
  await page.close();
});

test('accessibility basics on the list, form and delete pages', async () => {
  const alpha = pairs.alpha;
  const listUrl = `/qa?page_size=1&search=${encodeURIComponent(token)}`;
  const { page, problems } = await open(listUrl);
  const pagesAndLabels = [
    [listUrl, 'Knowledge base', ['Search questions and answers', 'Sort by', 'Per page']],
    ['/qa/create', 'Add a pair', ['Question', 'Answer']],
    [`/qa/edit?id=${alpha.id}`, `Edit pair #${alpha.id}`, ['Question', 'Answer']],
    [`/qa/delete?id=${alpha.id}`, `Delete pair #${alpha.id}`, []],
  ];
  // A phone-sized screen: the pages reflow instead of scrolling sideways.
  await page.setViewportSize({ width: 360, height: 740 });
  for (const [url, title, labels] of pagesAndLabels) {
    await page.goto(base + url);
    assert.equal(await page.locator('html').getAttribute('lang'), 'en', url);
    // Each page's title names it, so tabs and history tell them apart.
    assert.equal(await page.title(), `${title} · Veldrin`, url);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), url);
    assert.equal(await page.locator('h1').count(), 1, url);
    assert.equal(await page.getByRole('main').count(), 1, url);
    assert.equal(await page.getByRole('navigation', { name: 'Main' }).count(), 1, url);
    // Every control has one label, and that label finds it.
    const controls = await page.locator('input, select, textarea').evaluateAll((els) =>
      els.map((el) => ({ id: el.id, labels: [...el.labels].map((l) => l.textContent.trim()) })));
    assert.deepEqual(controls.map((c) => c.labels), labels.map((l) => [l]), url);
    for (const { id, labels: [label] } of controls) {
      const found = page.getByLabel(label, { exact: true });
      assert.equal(await found.count(), 1, label);
      assert.equal(await found.getAttribute('id'), id, label);
    }
    // Links and buttons say what they do.
    const unnamed = await page.locator('a, button').evaluateAll((els) => els.filter((el) => !el.textContent.trim()).length);
    assert.equal(unnamed, 0, url);
  }

  // The list: a named search region, a named pager and a named list.
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.goto(base + listUrl);
  assert.equal(await page.getByRole('search', { name: 'Search and sort the pairs' }).count(), 1);
  assert.equal(await page.getByRole('navigation', { name: 'Pages' }).count(), 1);
  assert.equal(await page.getByRole('list', { name: 'Questions and answers' }).count(), 1);

  // The keyboard reaches the Add link and then the search box, which
  // searches on Enter.
  await page.goto(`${base}/qa`);
  const reached = [];
  for (let i = 0; i < 20 && reached.at(-1) !== 'search'; i++) {
    await page.keyboard.press('Tab');
    reached.push(await page.evaluate(() => document.activeElement.id || document.activeElement.textContent.trim()));
  }
  assert.equal(reached.at(-1), 'search', reached.join(' | '));
  assert.ok(reached.includes('Add a pair'), reached.join(' | '));
  await page.keyboard.type(token);
  await leave(page, () => page.keyboard.press('Enter'));
  assert.equal(new URL(page.url()).searchParams.get('search'), token);
  assert.deepEqual((await questions(page)).sort(), qs('alpha', 'charlie').sort());

  // On the form, Tab goes from the question to the answer to the button.
  await page.goto(`${base}/qa/create`);
  await page.getByLabel('Question').focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'answer');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Add pair');
  assert.deepEqual(problems, []);
  await page.close();
});
