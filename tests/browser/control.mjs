// The control server views: /official-server on installation S (which holds a service
// id) opens the local tunnel's relay; /official-client on installation C (the base
// address) points C's local-tunnel client at it, and the two fixed mappings publish C's
// web interface there. Every click's request is compared with what the view must send;
// curl is the visitor.
import { execFileSync } from 'node:child_process';
import net from 'node:net';
import { run, desktop, mobile, check, equal, md5 } from './harness.mjs';
import { recorder, until, checkPeriod, adminPage as signedIn } from './clicks.mjs';

const API = '/api/qv/v1';
const RELAY_PORT = 9960;
const CONTROL_TOKEN = 'ctrlTokenAfter000002';
const PUBLISHED = /映射成功\(端口号为:(\d+)\)/;

// The body through curl; null when curl fails.
function curl(port, path = '/') {
  try {
    return execFileSync('curl', ['-sSf', '--max-time', '10', `http://127.0.0.1:${port}${path}`],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return null;
  }
}

function listening(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

run(async (h) => {
  const { password, side, clientPort, evil, newPort } = h.args;
  const clientPage = (options) => signedIn(h, password, options);
  const sidePage = async (options = desktop) => {
    const ctx = await h.browser.newContext({ baseURL: side, ...options });
    ctx.setDefaultTimeout(15000);
    const page = await ctx.newPage();
    page.on('pageerror', (e) => console.log(`  page error: ${e.message}`));
    const r = await ctx.request.post(`${API}/login`, { form: { username: 'admin', password: md5(password), securePath: '' } });
    equal((await r.json()).errCode, 0, 'sign-in at S');
    return page;
  };
  // Element Plus: the input of a form item by its exact label.
  const input = (page, label) => page.locator('.el-form-item')
    .filter({ has: page.locator('.el-form-item__label', { hasText: new RegExp(`^${label}$`) }) }).locator('input').first();
  const message = (page, text) => page.locator('.el-message').getByText(text).first().waitFor();
  const head = (page) => page.locator('.el-card').first();
  const noMarkupRan = async (page) => equal(await page.evaluate(() => window.__x), undefined, 'markup ran');
  const mappingRow = (page, name) => page.locator('.local-mappings tbody tr').filter({ hasText: name });
  const status = (page, cls, text) => page.locator(`.${cls}`).getByText(text, { exact: true }).waitFor({ timeout: 40000 });
  const statusLike = (page, cls, pattern) => page.locator(`.${cls}`).getByText(pattern).waitFor({ timeout: 40000 });
  let published = 0;

  await h.test('side view: listen port checked, relay opened on 9960', async () => {
    const page = await sidePage();
    const rec = recorder(page);
    await page.goto('/official-server');
    equal(await page.title(), '控制服务端', 'title');
    await until('stored port shown', async () => (await input(page, '监听端口').inputValue()) === String(RELAY_PORT), 10000);
    const start = head(page).getByRole('button', { name: '更新并启动' });
    for (const bad of ['', '0', '70000', '99a']) {
      await input(page, '监听端口').fill(bad);
      await start.click();
      await message(page, '端口取值范围是1-65535');
    }
    equal(rec.changes(), [], 'requests despite failed checks');
    await input(page, '监听端口').fill(String(RELAY_PORT));
    await start.click();
    await status(page, 'server-status', '运行中');
    equal(rec.changes(), [{ method: 'POST', path: `${API}/update-local-tunnel-server`, form: { officialPort: String(RELAY_PORT) } }], 'start');
    check(await listening(RELAY_PORT), 'nothing listens on 9960');
    check(await input(page, '监听端口').isDisabled(), 'port editable while running');
  });

  await h.test('client view: address, tokens and bound user set; both fixed mappings carry curl', async () => {
    const page = await clientPage();
    const rec = recorder(page);
    await page.goto('/official-client');
    equal(await page.title(), '控制服务器', 'title');
    await until('stored address shown', async () => (await input(page, '服务器地址').inputValue()) === '127.0.0.2', 10000);
    equal(await input(page, '服务器端口').inputValue(), String(RELAY_PORT), 'port shown');
    check(await input(page, '服务器端口').isDisabled(), 'port editable: the client always dials 9960');
    equal(await input(page, '控制token').inputValue(), 'ctrlTokenBefore00001', 'control token shown');
    equal(await page.locator('input[type=password]').count(), 0, 'password fields');
    const start = head(page).getByRole('button', { name: '更新并启动' });
    for (const [label, message_] of [['服务器地址', '服务器地址不能为空'], ['token', 'token不能为空']]) {
      const before = await input(page, label).inputValue();
      await input(page, label).fill('');
      await start.click();
      await message(page, message_);
      await input(page, label).fill(before);
    }
    equal(rec.changes(), [], 'requests despite failed checks');

    await input(page, '服务器地址').fill('127.0.0.1');
    await input(page, '控制token').fill(CONTROL_TOKEN);
    await input(page, '绑定用户').fill(evil);
    await input(page, 'token').fill('qorvemb');
    await start.click();
    await status(page, 'client-status', '连接服务端成功');
    await page.locator('.connect-ip').getByText('(127.0.0.1)').waitFor();
    equal(rec.changes(), [{ method: 'POST', path: `${API}/update-local-tunnel-client`, form: {
      officialAddr: '127.0.0.1', officialPort: String(RELAY_PORT), controlToken: CONTROL_TOKEN, bindUsername: evil, token: 'qorvemb' } }], 'update');
    equal(await input(page, '绑定用户').inputValue(), evil, 'bound user as typed');
    check(await input(page, '服务器地址').isDisabled(), 'address editable while running');

    const http = mappingRow(page, 'http web');
    const https = mappingRow(page, 'https web');
    const httpsPort = (await https.locator('td').nth(3).textContent()).trim();
    for (const row of [http, https]) {
      await row.getByText('未开启').waitFor();
      await row.getByRole('button', { name: '启动' }).click();
      await row.getByRole('button', { name: '停止' }).waitFor();
    }
    equal(rec.changes(), [
      { method: 'POST', path: `${API}/update-local-tunnel-mapping`, form: { name: 'http web', targetIP: '127.0.0.1', targetPort: String(clientPort), mappingPort: '0', protocol: 'tcp' } },
      { method: 'POST', path: `${API}/update-local-tunnel-mapping`, form: { name: 'https web', targetIP: '127.0.0.1', targetPort: httpsPort, mappingPort: '0', protocol: 'tcp' } },
    ], 'mappings switched on');
    for (const row of [http, https]) await row.getByText(PUBLISHED).waitFor({ timeout: 40000 });
    published = Number(PUBLISHED.exec(await http.textContent())[1]);

    // Through S the application page is C's; the old home page asks for a sign-in even
    // though C signs loopback callers in, which it does for a direct call.
    equal(curl(published), curl(clientPort), 'application page through S');
    const relayedHome = curl(published, '/home') || '';
    check(relayedHome.includes('id="login-button"'), `no sign-in page through S: ${relayedHome.slice(0, 200)}`);
    check(!(curl(clientPort, '/home') || '').includes('id="login-button"'), 'direct loopback call not signed in');
    equal(JSON.parse(curl(published, `${API}/local-tunnel-client`)).errCode, 1000, 'API through S');
    await noMarkupRan(page);
    await h.shot(page, 'control-client-view-desktop');
  });

  await h.test('side view: the control client listed as text, its token hidden', async () => {
    const page = await sidePage();
    await page.goto('/official-server');
    const row = page.locator('.control-clients tbody tr').filter({ hasText: `${published} → 127.0.0.1:${clientPort} tcp` });
    await row.waitFor();
    equal((await row.locator('td').first().textContent()).trim(), evil, 'bound user as text');
    check(!(await page.content()).includes(CONTROL_TOKEN), 'control token shown');
    await noMarkupRan(page);
    await h.shot(page, 'control-server-view-desktop');
  });

  await h.test('client view: one mapping and the client stopped', async () => {
    const page = await clientPage();
    const rec = recorder(page);
    await page.goto('/official-client');
    const http = mappingRow(page, 'http web');
    await http.getByRole('button', { name: '停止' }).click();
    await http.getByRole('button', { name: '启动' }).waitFor();
    await until('http web closed at S', () => curl(published) === null, 15000);
    await head(page).getByRole('button', { name: '停止' }).click();
    await head(page).getByRole('button', { name: '更新并启动' }).waitFor();
    equal(rec.changes(), [
      { method: 'POST', path: `${API}/stop-local-tunnel-mapping`, form: { name: 'http web' } },
      { method: 'POST', path: `${API}/stop-local-tunnel-client`, form: {} },
    ], 'stops');
    await statusLike(page, 'client-status', /^(与服务端连接已断开|未启动)$/);
  });

  await h.test('side view: listen port changed, then stopped', async () => {
    const page = await sidePage();
    const rec = recorder(page);
    await page.goto('/official-server');
    await status(page, 'server-status', '运行中');
    const stop = head(page).getByRole('button', { name: '停止' });
    await stop.click();
    await status(page, 'server-status', '已停止');
    check(!(await listening(RELAY_PORT)), 'still listening on 9960');
    await input(page, '监听端口').fill(String(newPort));
    await head(page).getByRole('button', { name: '更新并启动' }).click();
    await status(page, 'server-status', '运行中');
    check(await listening(newPort), 'not listening on the new port');
    equal(await input(page, '监听端口').inputValue(), String(newPort), 'new port shown');
    await stop.click();
    await status(page, 'server-status', '已停止');
    check(!(await listening(newPort)), 'still listening on the new port');
    equal(rec.changes(), [
      { method: 'POST', path: `${API}/stop-local-tunnel-server`, form: {} },
      { method: 'POST', path: `${API}/update-local-tunnel-server`, form: { officialPort: String(newPort) } },
      { method: 'POST', path: `${API}/stop-local-tunnel-server`, form: {} },
    ], 'stop, move, stop');
  });

  await h.test('views refresh every 5 s and count down to it', async () => {
    for (const [open, path, read] of [[clientPage, '/official-client', `${API}/local-tunnel-client`],
                                       [sidePage, '/official-server', `${API}/local-tunnel-server`]]) {
      const page = await open();
      await checkPeriod(page, path, read, 5000);
      const countdown = page.locator('.countdown');
      await countdown.getByText('5秒后刷新').waitFor();
      await page.clock.runFor(2000);
      await countdown.getByText('3秒后刷新').waitFor();
    }
  });

  await h.test('screenshots: mobile', async () => {
    for (const [open, path, name] of [[clientPage, '/official-client', 'control-client-view'],
                                       [sidePage, '/official-server', 'control-server-view']]) {
      const page = await open(mobile);
      await page.goto(path);
      await page.waitForLoadState('networkidle');
      await noMarkupRan(page);
      await h.shot(page, `${name}-mobile`);
    }
  });
});
