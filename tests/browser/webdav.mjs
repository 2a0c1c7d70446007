// The WebDAV settings page: listener rows, the browser's port check, a user's folder
// rows sent as "yes"/"no", a new folder row, the empty-list refusal and a user's stop.
import { run, desktop, check, equal } from './harness.mjs';

async function signIn(h, name, password) {
  const page = await h.page(desktop);
  await page.goto('/login');
  await page.fill('#username', name);
  await page.fill('#password', password);
  await Promise.all([
    page.waitForURL((u) => !u.pathname.startsWith('/login'), { timeout: 15000 }),
    page.press('#password', 'Enter'),
  ]);
  return page;
}

// Clicks and answers the dialogs that follow: confirm() is accepted, alert() texts kept.
async function clickWithDialogs(page, locator, expectReload = false) {
  const texts = [];
  const handler = async (d) => { texts.push(d.message()); await d.accept(); };
  page.on('dialog', handler);
  try {
    if (expectReload) {
      await Promise.all([page.waitForEvent('load'), locator.click()]);
    } else {
      await locator.click();
      await page.waitForTimeout(300);
    }
  } finally {
    page.off('dialog', handler);
  }
  return texts;
}

run(async (h) => {
  const { admin, adminPassword, data } = h.args;
  const page = await signIn(h, admin, adminPassword);
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST') posts.push([new URL(r.url()).pathname, r.postData()]); });
  await page.goto('/webdav');
  const https = page.locator('tr.listener[data-mode="https"]');
  const http = page.locator('tr.listener[data-mode="http"]');
  const alice = page.locator('tr.dav-user[data-name="alice"]');

  await h.test('listener rows show state and the buttons of their switch', async () => {
    equal(await https.locator('.state').textContent(), '已停止', 'https state');
    equal(await http.locator('.state').textContent(), '运行中', 'http state');
    equal(await https.locator('button').allTextContents(), ['启动'], 'https buttons');
    equal(await http.locator('button').allTextContents(), ['更新', '停止'], 'http buttons');
    await h.shot(page, 'webdav-settings');
  });

  await h.test('ports are checked before anything is sent', async () => {
    const before = posts.length;
    await http.locator('.port').fill('');
    equal(await clickWithDialogs(page, http.locator('.start')), ['端口不能为空'], 'empty port');
    await http.locator('.port').fill('70000');
    equal(await clickWithDialogs(page, http.locator('.start')), ['端口取值范围是1-65535'], 'range');
    equal(posts.length, before, 'no request');
  });

  await h.test('https start without a certificate shows the answer', async () => {
    await https.locator('.port').fill('1');
    const texts = await clickWithDialogs(page, https.locator('.start'), true);
    check(texts.length === 1 && /^cert key\(.* is unexist$/.test(texts[0]), JSON.stringify(texts));
    equal(posts.at(-1)[0], '/start-webdav', 'request');
    equal(new URLSearchParams(posts.at(-1)[1]).get('mode'), 'https', 'mode');
  });

  await h.test('folder rows go as "yes"/"no" with a new row added', async () => {
    const rows = alice.locator('.dir-row');
    equal(await rows.count(), 2, 'granted folders');
    equal(await rows.nth(1).locator('.read-only').inputValue(), 'yes', 'b is read-only');
    await rows.nth(0).locator('.read-only').selectOption('yes');
    await rows.nth(1).locator('.read-only').selectOption('no');
    await alice.locator('.add-dir').click();
    await rows.nth(2).locator('.dir').fill(`${data}/c`);
    await rows.nth(2).locator('.no-delete').selectOption('yes');
    await alice.locator('.add-dir').click();  // left empty: not sent
    const texts = await clickWithDialogs(page, alice.locator('.update'), true);
    equal(texts, ['success'], 'answer');
    const sent = new URLSearchParams(posts.at(-1)[1]);
    equal(posts.at(-1)[0], '/update-webdavUser', 'request');
    equal(sent.get('username'), 'alice', 'name');
    equal(JSON.parse(sent.get('dirAttr')), [
      { dirContent: `${data}/a`, readOnlyStr: 'yes', noDeleteStr: 'no' },
      { dirContent: `${data}/b`, readOnlyStr: 'no', noDeleteStr: 'no' },
      { dirContent: `${data}/c`, readOnlyStr: 'no', noDeleteStr: 'yes' },
    ], 'dirAttr');
    // After the reload the stored choices are shown.
    equal(await alice.locator('.dir-row .read-only').evaluateAll((s) => s.map((x) => x.value)),
          ['yes', 'no', 'no'], 'read-only after reload');
    equal(await alice.locator('.dir-row .no-delete').evaluateAll((s) => s.map((x) => x.value)),
          ['no', 'no', 'yes'], 'no-delete after reload');
  });

  await h.test('a user without folders is refused in the browser', async () => {
    const bob = page.locator('tr.dav-user[data-name="bob"]');
    equal(await bob.locator('.active-state').textContent(), '未激活', 'state');
    const before = posts.length;
    equal(await clickWithDialogs(page, bob.locator('.update')), ['目录为空, 请点击右侧新增输入路径'],
          'refusal');
    equal(posts.length, before, 'no request');
  });

  await h.test('stop asks first, then the user is inactive', async () => {
    const carol = page.locator('tr.dav-user[data-name="carol"]');
    const texts = await clickWithDialogs(page, carol.locator('.stop-user'), true);
    equal(texts, ['确认要停用？', 'success'], 'dialogs');
    equal(await carol.locator('.active-state').textContent(), '未激活', 'state after stop');
    equal(await carol.locator('button').allTextContents(), ['新增', '激活'], 'buttons');
  });
});
