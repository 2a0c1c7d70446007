// The browser side of the browser tests: Debian's Chromium, headless, driven by
// playwright-core. A script is started by tests/system/browsertest.py as
//   node <script> <base URL> <JSON arguments>
// and reports each case on its own line; its exit code is the number of failed cases.

import { chromium } from 'playwright-core';
import { createHash } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

// Debian's browser only; the package's own browser downloads are never used.
const executablePath = process.env.QVHUB_CHROMIUM || '/usr/bin/chromium';

export const desktop = { viewport: { width: 1280, height: 800 } };
export const mobile = {
  viewport: { width: 390, height: 844 },
  deviceScaleFactor: 2,
  isMobile: true,
  hasTouch: true,
  userAgent:
    'Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 ' +
    '(KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36',
};

export function md5(text) {
  return createHash('md5').update(text).digest('hex');
}

export class Harness {
  constructor(browser, base, args) {
    this.browser = browser;
    this.base = base;
    this.args = args;
    this.failed = 0;
    this.passed = 0;
    const dir = process.env.QVHUB_SCREENSHOT_DIR;
    this.shotDir = dir ? path.join(dir, 'browser') : '';
    if (this.shotDir) mkdirSync(this.shotDir, { recursive: true });
  }

  // A fresh context (own cookies) with desktop or mobile options; closed at the end.
  async context(options = desktop) {
    const ctx = await this.browser.newContext({ baseURL: this.base, ...options });
    ctx.setDefaultTimeout(15000);
    return ctx;
  }

  async page(options = desktop) {
    const ctx = await this.context(options);
    const page = await ctx.newPage();
    page.on('pageerror', (e) => console.log(`  page error: ${e.message}`));
    return page;
  }

  // A full-page screenshot into <QVHUB_SCREENSHOT_DIR>/browser/<name>.png.
  async shot(page, name) {
    if (!this.shotDir) return;
    await page.screenshot({ path: path.join(this.shotDir, `${name}.png`), fullPage: true });
  }

  // One named case: a failure is reported, shot and counted; the next case still runs.
  async test(name, fn) {
    try {
      await fn();
      this.passed++;
      console.log(`ok   ${name}`);
    } catch (e) {
      this.failed++;
      console.log(`FAIL ${name}\n  ${(e && e.stack) || e}`);
    }
  }
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

export function equal(actual, expected, message) {
  const a = JSON.stringify(actual);
  const b = JSON.stringify(expected);
  if (a !== b) throw new Error(`${message}: got ${a}, want ${b}`);
}

// Runs main(harness) with one browser; the process exits with the failure count.
export async function run(main) {
  const [base, json] = process.argv.slice(2);
  if (!base) {
    console.error('usage: node <script> <base URL> [JSON arguments]');
    process.exit(2);
  }
  const browser = await chromium.launch({ executablePath, headless: true });
  const h = new Harness(browser, base, json ? JSON.parse(json) : {});
  try {
    await main(h);
  } catch (e) {
    h.failed++;
    console.log(`FAIL (script)\n  ${(e && e.stack) || e}`);
  } finally {
    await browser.close();
  }
  console.log(`${h.passed} passed, ${h.failed} failed`);
  process.exit(Math.min(h.failed, 100));
}
