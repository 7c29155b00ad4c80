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
