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
    // Generous: a loaded machine (parallel builds and suites) slows every step.
    ctx.setDefaultTimeout(45000);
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

// A page of a fresh context signed in as "admin" through the API.
export async function adminPage(h, password, options = desktop) {
  const page = await h.page(options);
  const r = await page.context().request.post('/api/qv/v1/login', {
    form: { username: 'admin', password: md5(password), securePath: '' },
  });
  equal((await r.json()).errCode, 0, 'sign-in');
  return page;
}

// Server-rendered pages show every answer with alert() and ask with confirm(): each
// dialog is accepted and its message kept.
export function dialogs(page) {
  const said = [];
  page.on('dialog', (d) => { said.push(d.message()); d.accept(); });
  return said;
}

// Clicks and waits for the reload that the page does after the answer.
export async function reloadAfter(page, locator) {
  const nav = page.waitForEvent('load');
  await locator.click();
  await nav;
}

// Requests compared without regard to the order of form fields.
export function sameRequests(actual, expected, message) {
  const norm = (list) => list.map((x) => ({ ...x, form: x.form && Object.fromEntries(Object.entries(x.form).sort()) }));
  equal(norm(actual), norm(expected), message);
}

// Records the xhr and fetch requests a page makes: method, path with query, form fields.
export function recorder(page) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (r.resourceType() !== 'xhr' && r.resourceType() !== 'fetch') return;
    const form = r.method() === 'GET' ? undefined : Object.fromEntries(new URLSearchParams(r.postData() || ''));
    seen.push({ method: r.method(), path: u.pathname + u.search, form });
  });
  return {
    changes: () => seen.splice(0).filter((x) => x.method !== 'GET'),
    reads: (path) => seen.filter((x) => x.method === 'GET' && x.path === path).length,
    clear: () => seen.splice(0),
  };
}

// Waits for the page's animations now running to end. A dialog still sliding in may take
// a click's press on one element and its release on another (the click then goes to
// their common parent), while the element looked still to the click's own checks: on a
// loaded machine an animation can wait long for its first frame.
export async function settled(page) {
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime))
    .map((a) => a.finished.catch(() => {}))));
}

// Clicks an element of a dialog once it shows and the dialog has come to rest.
export async function clickSettled(locator) {
  await locator.waitFor();
  await settled(locator.page());
  await locator.click();
}

// Polls fn every half second until it answers true.
export async function until(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 500));
  }
}

// A paused clock: the page's timers fire only when the test moves the time on.
export async function pausedClock(page) {
  await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  await page.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
}

// With a paused clock: `read` (counted by rec) is not asked again before `ms` have passed,
// and is asked once more when they have.
export async function checkPeriod(page, rec, read, ms) {
  await until(`first ${read}`, () => rec.reads(read) >= 1, 10000);
  const n = rec.reads(read);
  await page.clock.runFor(ms - 100);
  await page.waitForTimeout(300);
  equal(rec.reads(read), n, `${read} before ${ms} ms`);
  await page.clock.runFor(200);
  await until(`${read} after ${ms} ms`, () => rec.reads(read) === n + 1, 10000);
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
