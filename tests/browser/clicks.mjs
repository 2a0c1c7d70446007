// What the suites that click through pages share, on top of the harness: a view opened
// under a paused clock and its refresh period checked.
import * as harness from './harness.mjs';

export { recorder, until, reloadAfter, adminPage } from './harness.mjs';
// Server pages show every answer with alert() and reload: the texts said, each accepted.
export { dialogs as answers } from './harness.mjs';

// `read` is asked once on opening `path`, not again before `ms`, and once more at each `ms`.
export async function checkPeriod(page, path, read, ms) {
  await harness.pausedClock(page);
  const rec = harness.recorder(page);
  await page.goto(path);
  await harness.until(`first ${read}`, () => rec.reads(read) === 1, 10000);
  await harness.checkPeriod(page, rec, read, ms);
  await page.clock.runFor(ms);
  await harness.until(`third ${read}`, () => rec.reads(read) === 3, 10000);
}
