// Debian's Chromium, headless, as every browser test starts it: no sandbox
// (the tests may run as root), and none of the background traffic a fresh
// profile would send, so that only loopback is ever reached.
import { chromium } from 'playwright-core';

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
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
