// Debian's Chromium, headless, as every browser test starts it: no sandbox
// (the tests may run as root), and none of the background traffic a fresh
// profile would send, so that only loopback is ever reached.
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

//
// No page of the service may break its own Content-Security-Policy: every
// context of the browser watches its pages for a violation (the browser's
// "securitypolicyviolation" event, and its console line for pages without
// scripts), and closing the browser fails, naming each one, if any happened
// on a page of the service. Pages of other origins (a test's own foreign
// site) are not watched.
export async function launchChromium() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const violations = [];
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    await watchPolicy(context, violations);
    return context;
  };
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    if (violations.length > 0) {
      throw new Error(`Content-Security-Policy violations on the service's pages:\n${violations.join('\n')}`);
    }
  };
  return browser;
}

// The origins of the service under test.
const serviceOrigins = new Set(
  [process.env.VELDRIN_BASE_URL, process.env.VELDRIN_BUNDLED_URL, process.env.VELDRIN_SIGNIN_BASE_URL].filter(Boolean).map((u) => new URL(u).origin));
const ofService = (url) => { try { return serviceOrigins.has(new URL(url).origin); } catch { return false; } };

async function watchPolicy(context, violations) {
  await context.exposeBinding('__veldrinPolicyViolation', ({ frame }, text) => {
    if (ofService(frame.url())) violations.push(`${frame.url()}: ${text}`);
  });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__veldrinPolicyViolation(`${e.effectiveDirective} blocked ${e.blockedURI || 'inline'}`);
    });
  });
  context.on('page', (page) => {
    page.on('console', (m) => {
      if (/Content Security Policy/.test(m.text()) && ofService(page.url())) violations.push(`${page.url()}: ${m.text()}`);
    });
  });
}

// Opens `url` in a fresh page of `context`; records console errors, page
// errors, failed or refused requests and any dialog (dismissed), which no
// page of the site may cause. Leaving a page aborts what it still loads (its
// icon, say): not a fault.
export async function openWatched(context, url) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`); });
  page.on('requestfailed', (r) => {
    if (r.failure()?.errorText !== 'net::ERR_ABORTED') problems.push(`failed ${r.url()}: ${r.failure()?.errorText}`);
  });
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss().catch(() => {}); });
  await page.goto(url);
  return { page, problems };
}

// Runs `action` (a click or key press that leaves the page) and waits until
// the next page has loaded, whether or not its address differs.
export async function leave(page, action) {
  await Promise.all([page.waitForEvent('load'), action()]);
}

// The accessibility faults axe-core (from npm) finds on `page` as it stands,
// by the WCAG 2.x A and AA rules: one line each, the rule and the elements.
// axe is evaluated through the browser's debugging protocol, which the
// page's Content-Security-Policy does not govern.
const axeSource = readFileSync(new URL('./node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
export async function axeViolations(page) {
  await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } });
    return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  return violations;
}
