// A signed-in browser against other sites' forms and links, signing out twice in one
// browser session, and the configuration restore of the settings page.
import { run, desktop, check, equal, md5, adminPage, until } from './harness.mjs';

// Who the context's cookie signs in as, asked the way the service's own pages ask.
async function who(page) {
  const r = await page.context().request.get('/api/qv/v1/get-currentUser');
  return (await r.json()).username;
}

async function users(page) {
  const r = await page.context().request.get('/api/qv/v1/list-userInfo');
  return (await r.json()).user.map((u) => u.Username);
}

// Serves `html` at `origin` inside this context only: no traffic leaves the machine.
async function foreignPage(page, origin, html) {
  await page.context().route(`${origin}/**`, (r) =>
    r.fulfill({ status: 200, contentType: 'text/html', body: html }));
  await page.goto(`${origin}/page.html`);
}

function attack(base, name) {
  return `<!doctype html><body>
    <form id="f" method="POST" action="${base}/add-userinfo">
      <input name="username" value="${name}"><input name="password" value="${md5('x')}">
      <input name="isAdmin" value="yes"></form>
    <a id="restart" href="${base}/restart-proccess">restart</a></body>`;
}

run(async (h) => {
  const { adminPassword } = h.args;
  const first = await adminPage(h, adminPassword);
  const { startupTime } = await (await first.context().request.get('/api/qv/v1/get-homeInfo')).json();
  check(startupTime, 'the start time is known');

  // Another site (localhost is another site than 127.0.0.1) and another origin of the
  // same site (another port: the Lax cookie goes along, only the origin check refuses).
  for (const [kind, origin] of [['cross-site', 'http://localhost:1'],
    ['same-site, other origin', 'http://127.0.0.1:1']]) {
    await h.test(`${kind}: a form and a link change nothing`, async () => {
      const page = await adminPage(h, adminPassword);
      const name = `evil${origin.length}`;
      await foreignPage(page, origin, attack(h.base, name));
      await Promise.all([page.waitForURL(`${h.base}/add-userinfo`),
        page.$eval('#f', (f) => f.submit())]);
      const formReply = JSON.parse(await page.textContent('body'));
      equal(formReply.errCode, 1000, 'the form is answered as not signed in');
      check(!(await users(page)).includes(name), 'no account was added');

      await foreignPage(page, origin, attack(h.base, name));
      await Promise.all([page.waitForURL(`${h.base}/restart-proccess`), page.click('#restart')]);
      equal(JSON.parse(await page.textContent('body')), { errCode: 1000, errMsg: 'no login' },
        'the link is answered as not signed in');
      // Still the same run of the service, and the browser is still signed in.
      const info = await page.context().request.get('/api/qv/v1/get-homeInfo');
      equal((await info.json()).startupTime, startupTime, 'the service was not restarted');
      equal(await who(page), 'admin', 'the browser stays signed in');
    });
  }

  await h.test('signing out twice in one browser session', async () => {
    const page = await h.page(desktop);
    page.on('dialog', (d) => d.accept());
    for (const round of [1, 2]) {
      await page.goto('/login');
      check(await page.isVisible('#username'), `round ${round}: the login page is reachable`);
      await page.fill('#username', 'admin');
      await page.fill('#password', adminPassword);
      await Promise.all([page.waitForURL((u) => !u.pathname.startsWith('/login')),
        page.press('#password', 'Enter')]);
      equal(await who(page), 'admin', `round ${round}: signed in`);
      await page.goto('/about');
      await Promise.all([page.waitForURL((u) => u.pathname === '/'), page.click('a.qv-exit')]);
      equal(await who(page), '', `round ${round}: signed out`);
    }
  });

  await h.test('restore from the settings page offers the restart', async () => {
    const page = await adminPage(h, adminPassword);
    const said = [];
    // The restart is offered and declined: the service must keep running for the test.
    page.on('dialog', (d) => { said.push(d.message()); d.dismiss(); });
    await page.goto('/setting/');
    const cfg = await (await page.context().request.get('/download-cfg-config-file')).body();
    check(cfg.length > 1024000, `the service's own file is large (${cfg.length} bytes)`);

    await page.setInputFiles('#cfg-file', { name: 'bad.cfg', mimeType: 'application/octet-stream',
      buffer: Buffer.from('{"admin": {}}') });
    await page.click('#cfg-upload');
    await until('the refused file reported', () => said.length >= 1, 60000);
    equal(said, ['上传失败: 配置文件格式错误'], 'a refused file is reported');

    await page.setInputFiles('#cfg-file', { name: 'qvhub.cfg', mimeType: 'application/octet-stream',
      buffer: cfg });
    await page.click('#cfg-upload');
    await until('the accepted file reported', () => said.length >= 2, 60000);
    equal(said[1], '文件上传成功，是否重启软件?', 'an accepted file is reported and the restart offered');
  });
});
