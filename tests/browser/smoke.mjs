// The harness itself: the sign-in page loads in both layouts.
import { run, desktop, mobile, check } from './harness.mjs';

run(async (h) => {
  for (const [name, options] of [['desktop', desktop], ['mobile', mobile]]) {
    await h.test(`login page (${name})`, async () => {
      const page = await h.page(options);
      const reply = await page.goto('/login');
      check(reply.status() === 200, `status ${reply.status()}`);
      await h.shot(page, `smoke-login-${name}`);
    });
  }
});
