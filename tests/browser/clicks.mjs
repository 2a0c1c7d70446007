// What the suites that click through pages share: the requests a page makes, the dialogs it
// opens, and waiting for a state to show.
import { desktop, equal, md5 } from './harness.mjs';

// Records the XHR and fetch requests the page makes, with their form fields.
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

export async function until(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 500));
  }
}

// Server pages show every answer with alert() and reload: the texts said, each accepted.
export function answers(page) {
  const said = [];
  page.on('dialog', (d) => { said.push(d.message()); d.accept(); });
  return said;
}

export async function reloadAfter(page, locator) {
  const nav = page.waitForEvent('load');
  await locator.click();
  await nav;
}

// A new page whose context holds the administrator's session.
export async function adminPage(h, password, options = desktop) {
  const page = await h.page(options);
  const r = await page.context().request.post('/api/qv/v1/login', {
    form: { username: 'admin', password: md5(password), securePath: '' },
  });
  equal((await r.json()).errCode, 0, 'sign-in');
  return page;
}

// With a paused clock the view's timers fire only as the test moves time on: `read` is
// asked once on opening `path`, not again before `ms`, and once more at each `ms`.
export async function checkPeriod(page, path, read, ms) {
  await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  await page.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
  const rec = recorder(page);
  await page.goto(path);
  await until(`first ${read}`, () => rec.reads(read) === 1, 10000);
  await page.clock.runFor(ms - 100);
  await page.waitForTimeout(300);
  equal(rec.reads(read), 1, `${read} before ${ms} ms`);
  await page.clock.runFor(200);
  await until(`second ${read}`, () => rec.reads(read) === 2, 10000);
  await page.clock.runFor(ms);
  await until(`third ${read}`, () => rec.reads(read) === 3, 10000);
}
