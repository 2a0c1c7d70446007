// The browser application: sign-in and where it lands, automatic sign-in, reloads of the
// application's own paths, unknown paths, the narrow layout and the answer errCode 1000.
import { run, desktop, mobile, check, equal, md5, clickSettled } from './harness.mjs';

const API_LOGIN = '/api/qv/v1/login';

async function storage(page) {
  return page.evaluate(() => Object.fromEntries(Object.entries(window.localStorage)));
}

// Fills and sends the sign-in form of the page's current sign-in view.
async function signIn(page, name, password, { auto = false } = {}) {
  await page.locator('input[name=username]').fill(name);
  await page.locator('input[name=password]').fill(password);
  if (auto) await page.getByText('自动登录', { exact: true }).click();
  await page.getByRole('button', { name: '登录', exact: true }).click();
}

run(async (h) => {
  const { admin, user } = h.args;

  await h.test('an administrator signs in, the keys are stored, the home view opens', async () => {
    const page = await h.page(desktop);
    await page.goto('/user-login');
    equal(await page.title(), '用户登录', 'title');
    await signIn(page, admin.name, admin.password, { auto: true });
    await page.waitForURL((u) => u.pathname === '/sys-home');
    await page.getByText('磁盘', { exact: true }).waitFor();
    equal(await page.title(), '系统主页', 'title');
    const s = await storage(page);
    equal(JSON.parse(s.userInfo), { username: admin.name, loadCompo: 'filemgmt,admin,mount,oldweb', productName: 'qvhub' }, 'userInfo');
    equal([s.rememberUsername, s.rememberPassword, s.autoLogin], [admin.name, md5(admin.password), 'true'], 'remembered');
    check(!('password' in s) && !Object.values(s).includes(admin.password), 'the typed password is stored');

    // Sign-out lands on ?auto=n, which must not sign in although autoLogin is stored.
    const logins = [];
    page.on('request', (r) => r.url().endsWith(API_LOGIN) && logins.push(r.url()));
    await page.getByText(`退出(${admin.name})`).click();
    await page.waitForURL((u) => u.pathname === '/user-login' && u.search === '?auto=n');
    await page.waitForTimeout(1500);
    equal(logins.length, 0, 'sign-in requests on ?auto=n');
    check(page.url().endsWith('/user-login?auto=n'), `left the sign-in view: ${page.url()}`);
    // The sign-in view asks who is signed in again: nobody.
    equal(JSON.parse((await storage(page)).userInfo || '{}').username || '', '', 'user after sign-out');

    // Without ?auto=n the stored choice signs in at once, with the remembered digest.
    await page.goto('/user-login');
    await page.waitForURL((u) => u.pathname === '/sys-home');
    equal(logins.length, 1, 'automatic sign-in requests');
  });

  await h.test('an ordinary user lands on /file-list whatever the callback says', async () => {
    const page = await h.page(desktop);
    await page.goto('/user-login?callback=sys-setting');
    await signIn(page, user.name, user.password);
    await page.waitForURL((u) => u.pathname === '/file-list');
    const s = await storage(page);
    equal(JSON.parse(s.userInfo).loadCompo, 'filemgmt,oldweb', 'loadCompo');
    equal(s.rememberUsername, undefined, 'remembered without 记住密码');
    await page.getByText(`退出(${user.name})`).waitFor();
    check(!(await page.getByText('系统设置', { exact: true }).isVisible()), 'administration menu shown');

    // A reload asks the service for /file-list, which answers the application again.
    const reply = await page.reload();
    equal(reply.status(), 200, 'reload status');
    equal(await page.title(), '文件列表', 'title after reload');
    await page.getByText(`退出(${user.name})`).waitFor();
    await h.shot(page, 'app-file-list-user-desktop');
  });

  await h.test('an unknown path ends on the error view', async () => {
    const page = await h.page(desktop);
    await page.goto('/no/such/view');
    await page.waitForURL((u) => u.pathname === '/error' && u.searchParams.has('message'));
    await page.getByText('404页面不存在').waitFor();
    equal(await page.title(), '错误页面', 'title');
    await page.getByText('发生错误').waitFor();
  });

  await h.test('errCode 1000 opens the sign-in view with the callback', async () => {
    const page = await h.page(desktop);
    await page.goto('/user-mgmt');
    await page.waitForURL((u) => u.pathname === '/user-login' && u.search === '?callback=user-mgmt');
    await signIn(page, admin.name, admin.password);
    await page.waitForURL((u) => u.pathname === '/user-mgmt');
    await page.getByRole('cell', { name: user.name, exact: true }).waitFor();

    // The home view goes to the sign-in view without a callback.
    await page.context().clearCookies();
    await page.goto('/sys-home');
    await page.waitForURL((u) => u.pathname === '/user-login' && u.search === '');
  });

  await h.test('the sign-in sends the secure path of its address', async () => {
    for (const [path, securePath] of [['/user-login/abc', 'abc'], ['/user-login', '']]) {
      const page = await h.page(desktop);
      await page.goto(path);
      const sent = page.waitForRequest((r) => r.url().endsWith(API_LOGIN));
      await signIn(page, admin.name, admin.password);
      const form = Object.fromEntries(new URLSearchParams((await sent).postData()));
      equal(form, { username: admin.name, password: md5(admin.password), securePath }, path);
      await page.context().close();
    }
  });

  await h.test('the users view adds and deletes an account', async () => {
    const page = await h.page(desktop);
    await page.goto('/user-login?callback=user-mgmt');
    await signIn(page, admin.name, admin.password);
    await page.waitForURL((u) => u.pathname === '/user-mgmt');
    await page.getByRole('button', { name: '添加用户' }).click();
    const dialog = page.locator('.el-dialog');
    await dialog.locator('input[name=username]').fill('bob');
    await dialog.locator('input[name=password]').fill('b0b-pass');
    await dialog.locator('input[name=confirm]').fill('b0b-pass');
    await dialog.locator('input[name=nickname]').fill('Bob');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/qv/v1/add-userInfo'));
    await clickSettled(dialog.getByRole('button', { name: '确定' }));
    const form = Object.fromEntries(new URLSearchParams((await sent).postData()));
    equal(form, { username: 'bob', password: md5('b0b-pass'), isAdmin: 'no', nickname: 'Bob', email: '', telephone: '', remark: '' }, 'add-userInfo form');
    const row = page.locator('tr', { has: page.getByRole('cell', { name: 'bob', exact: true }) });
    await row.waitFor();
    await h.shot(page, 'app-user-mgmt-added-desktop');

    const gone = page.waitForRequest((r) => r.method() === 'DELETE' && r.url().includes('/api/qv/v1/delete-userInfo?name=bob'));
    await row.getByRole('button', { name: '删除' }).click();
    await clickSettled(page.locator('.el-message-box').getByRole('button', { name: '确定' }));
    await gone;
    await row.waitFor({ state: 'detached' });
  });

  await h.test('restoring a configuration uploads the part "file" and shows the refusal', async () => {
    const page = await h.page(desktop);
    await page.goto('/user-login?callback=sys-setting');
    await signIn(page, admin.name, admin.password);
    await page.waitForURL((u) => u.pathname === '/sys-setting');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/qv/v1/upload-cfg-config-file'));
    await page.locator('input[type=file]').setInputFiles({ name: 'qvhub.cfg', mimeType: 'application/octet-stream', buffer: Buffer.from('not a configuration') });
    const type = (await sent).headers()['content-type'] || '';
    check(type.startsWith('multipart/form-data'), `content type ${type}`);
    // The service read the part "file" and checked it; without that part it says 文件上传失败.
    await page.getByText('恢复配置失败: 配置文件格式错误').waitFor();
  });

  await h.test('below 769 pixels the menu is on top and the switch is hidden', async () => {
    const page = await h.page({ viewport: { width: 1024, height: 700 } });
    await page.goto('/user-login');
    await signIn(page, admin.name, admin.password);
    await page.waitForURL((u) => u.pathname === '/sys-home');
    check(await page.locator('aside.side').isVisible(), 'side menu on a wide window');
    await page.getByRole('button', { name: '顶部导航' }).click();
    await page.locator('header.top').waitFor();
    equal((await storage(page)).navPosition, 'top', 'navPosition');
    await page.getByRole('button', { name: '左侧导航' }).click();
    await page.locator('aside.side').waitFor();
    equal((await storage(page)).navPosition, 'left', 'navPosition');

    await page.setViewportSize({ width: 768, height: 700 });
    await page.locator('header.top').waitFor();
    check(!(await page.locator('aside.side').count()), 'side menu at 768 pixels');
    check(!(await page.locator('.layout-switch').count()), 'layout switch at 768 pixels');
    await page.setViewportSize({ width: 769, height: 700 });
    await page.locator('aside.side').waitFor();
    await page.locator('.layout-switch').waitFor();
  });

  // Every view this application draws so far, for review, at both widths.
  const views = ['sys-home', 'user-mgmt', 'sys-setting', 'distribution-server', 'sys-about', 'error?message=%E7%A4%BA%E4%BE%8B'];
  for (const [width, options] of [['desktop', desktop], ['mobile', mobile]]) {
    await h.test(`screenshots of the views (${width})`, async () => {
      const page = await h.page(options);
      await page.goto('/user-login');
      await h.shot(page, `app-user-login-${width}`);
      await signIn(page, admin.name, admin.password);
      await page.waitForURL((u) => u.pathname === '/sys-home');
      for (const view of views) {
        await page.goto(`/${view}`);
        await page.waitForLoadState('networkidle');
        await h.shot(page, `app-${view.split('?')[0]}-${width}`);
      }
    });
  }
});
