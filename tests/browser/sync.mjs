// File sync in the browser: the server-rendered page (/file-sync) and the application's
// view (/file-sync-mgmt) on installation A, whose tasks copy folders to installation B
// (the peer). Every click's request is compared with what the page must send.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import {
  run, desktop, mobile, check, equal, md5, adminPage, dialogs, reloadAfter, sameRequests,
  recorder, until, pausedClock, checkPeriod, clickSettled,
} from './harness.mjs';

run(async (h) => {
  const { password, peer, peerPassword, tree, evilLocal, evilRemote } = h.args;
  const admin = (options) => adminPage(h, password, options);
  const tasks = async (page) => (await (await page.context().request.get('/api/qv/v1/file-sync')).json()).data;
  const arrived = (rel, text) => existsSync(`${tree}/dst/${rel}`) && readFileSync(`${tree}/dst/${rel}`, 'utf8') === text;
  async function noSecret(page) {
    for (const path of ['/file-sync', '/api/qv/v1/file-sync']) {
      const body = await (await page.context().request.get(path)).text();
      check(!body.includes(peerPassword) && !body.includes(md5(peerPassword)), `password in ${path}`);
    }
  }
  const form = (name, local, remote, pw) => ({
    name, localPath: `${tree}/${local}`, remoteAddr: peer, remotePath: `${tree}/dst/${remote}`,
    remoteUsername: 'alice', remotePassword: pw, scanTime: '1' });

  await h.test('sync page: switches, a task from the folder chooser copies a tree, "***" kept, stop, start, delete', async () => {
    const page = await admin();
    const said = dialogs(page);
    const rec = recorder(page);
    await page.goto('/file-sync');
    equal(await page.title(), '同步管理', 'title');
    for (const action of ['startGlobal', 'stopWifi', 'startWifi'])
      await reloadAfter(page, page.locator(`button[data-action=${action}]`));
    equal(await page.locator('#global-state').textContent(), '已开启', 'global switch');
    equal(await page.locator('#wifi-state').textContent(), '已开启', 'Wi-Fi switch');

    await page.getByRole('button', { name: '增加' }).click();
    const row = page.locator('#sync-rows tr.sync-new');
    await row.locator('[name=localPath]').fill(tree);
    await row.getByRole('button', { name: '选择' }).click();
    const chooser = page.locator('#folder-chooser');
    await clickSettled(chooser.locator('a.folder-entry', { hasText: /^src1$/ }));
    await chooser.locator('#folder-current').getByText(`${tree}/src1`, { exact: true }).waitFor();
    await clickSettled(chooser.locator('#folder-ok'));
    equal(await row.locator('[name=localPath]').inputValue(), `${tree}/src1`, 'chosen folder');
    const f = form('pg1', 'src1', 'pg', peerPassword);
    for (const k of ['name', 'remoteAddr', 'remotePath', 'remoteUsername', 'remotePassword', 'scanTime'])
      await row.locator(`[name=${k}]`).fill(f[k]);
    await reloadAfter(page, row.getByRole('button', { name: '保存' }));
    const pg1 = page.locator('#sync-rows tr[data-name=pg1]');
    await until('pg1 copied', async () => {
      await page.reload();
      return (await pg1.locator('.sync-status').textContent()) === '总数:2, 已上传数:2';
    }, 60000);
    check(arrived('pg/a.txt', 'aaa') && arrived('pg/sub/b.txt', 'bbbb'), 'tree at the peer');
    equal(await pg1.locator('[name=remotePassword]').inputValue(), '***', 'password field');
    await noSecret(page);
    await h.shot(page, 'file-sync-page-desktop');

    // Stopped, updated untouched: running again with the stored password.
    await reloadAfter(page, pg1.getByRole('button', { name: '停止' }));
    equal(await pg1.locator('.sync-switch').textContent(), '已停止', 'stopped');
    await reloadAfter(page, pg1.getByRole('button', { name: '更新' }));
    writeFileSync(`${tree}/src1/new.txt`, 'new page file');
    await until('file after the update', () => arrived('pg/new.txt', 'new page file'), 60000);
    await reloadAfter(page, pg1.getByRole('button', { name: '停止' }));
    await reloadAfter(page, pg1.getByRole('button', { name: '启动' }));
    await reloadAfter(page, pg1.getByRole('button', { name: '停止' }));
    await until('pg1 shows stopped', async () => (await tasks(page)).pg1.Status.includes('已停止'));
    await reloadAfter(page, pg1.getByRole('button', { name: '删除' }));
    check(!('pg1' in (await tasks(page))), 'pg1 deleted');
    await reloadAfter(page, page.locator('button[data-action=stopGlobal]'));
    equal(await page.locator('#global-state').textContent(), '已关闭', 'global switch off');
    sameRequests(rec.changes(), [
      { method: 'POST', path: '/start-global-file-sync', form: {} },
      { method: 'POST', path: '/stop-wifi-file-sync', form: {} },
      { method: 'POST', path: '/start-wifi-file-sync', form: {} },
      { method: 'POST', path: '/add-file-sync-task', form: f },
      { method: 'POST', path: '/stop-file-sync', form: { name: 'pg1', flag: 'off' } },
      { method: 'POST', path: '/update-file-sync-task', form: { ...f, remotePassword: '***' } },
      { method: 'POST', path: '/stop-file-sync', form: { name: 'pg1', flag: 'off' } },
      { method: 'POST', path: '/start-file-sync', form: { name: 'pg1', flag: 'on' } },
      { method: 'POST', path: '/stop-file-sync', form: { name: 'pg1', flag: 'off' } },
      { method: 'DELETE', path: '/delete-file-sync-task?name=pg1', form: {} },
      { method: 'POST', path: '/stop-global-file-sync', form: {} },
    ], 'page requests');
    equal(said, ['success', 'success', 'success', 'success', '操作成功', 'success', '操作成功', '操作成功',
      '操作成功', '确认要删除？', 'success', 'success'], 'answers');
  });

  await h.test('sync view: switches, a task from the folder chooser copies a tree, "***" kept, delete after the question', async () => {
    const view = await admin();
    const rec = recorder(view);
    let opened = 0;
    view.on('dialog', (d) => { opened++; d.dismiss(); });
    // The switches as the case before leaves them, even when it failed half-way: the
    // clicks below turn the global one on and the Wi-Fi one off and on again.
    for (const path of ['stop-global-file-sync', 'start-wifi-file-sync']) {
      const r = await view.context().request.post(`/api/qv/v1/${path}`, { form: {} });
      equal((await r.json()).errCode, 0, path);
    }
    await view.goto('/file-sync-mgmt');
    equal(await view.title(), '文件同步', 'title');
    const global = view.locator('.global-switch');
    await until('switch state read', async () => (await tasks(view)) !== undefined);
    await global.click();
    await view.locator('.global-switch.is-checked').waitFor();
    await view.locator('.wifi-switch').click();
    await view.locator('.wifi-switch:not(.is-checked)').waitFor();
    await view.locator('.wifi-switch').click();
    await view.locator('.wifi-switch.is-checked').waitFor();

    await view.getByRole('button', { name: '新增' }).click();
    const dialog = view.locator('.task-dialog');
    const input = (label) => dialog.locator('.el-form-item').filter({ hasText: label }).locator('input').first();
    await input('本地目录').fill(tree);
    await clickSettled(dialog.getByRole('button', { name: '选择' }));
    const chooser = view.locator('.folder-chooser');
    await clickSettled(chooser.getByRole('link', { name: 'src2', exact: true }));
    await chooser.locator('.chooser-path').getByText(`${tree}/src2`, { exact: true }).waitFor();
    await clickSettled(chooser.getByRole('button', { name: '选择' }));
    equal(await input('本地目录').inputValue(), `${tree}/src2`, 'chosen folder');
    const f = form('vw1', 'src2', 'vw', peerPassword);
    for (const [label, k] of [['名称', 'name'], ['对端地址', 'remoteAddr'], ['对端目录', 'remotePath'],
      ['对端用户', 'remoteUsername'], ['对端密码', 'remotePassword'], ['扫描间隔', 'scanTime']])
      await input(label).fill(f[k]);
    await clickSettled(dialog.getByRole('button', { name: '确定' }));
    const rows = view.locator('.sync-rows tbody tr');
    const vw1 = rows.filter({ hasText: 'vw1' });
    await vw1.filter({ hasText: '总数:1, 已上传数:1' }).waitFor({ timeout: 60000 });
    check(arrived('vw/c.txt', 'ccccc'), 'tree at the peer');
    await h.shot(view, 'file-sync-view-desktop');

    await vw1.getByRole('button', { name: '停止' }).click();
    await vw1.getByText('已停止').first().waitFor();
    await vw1.getByRole('button', { name: '编辑' }).click();
    equal(await input('对端密码').inputValue(), '***', 'password field');
    await clickSettled(dialog.getByRole('button', { name: '确定' }));
    await vw1.getByRole('button', { name: '停止' }).waitFor();
    writeFileSync(`${tree}/src2/new.txt`, 'new view file');
    await until('file after the update', () => arrived('vw/new.txt', 'new view file'), 60000);
    await vw1.getByRole('button', { name: '停止' }).click();
    await vw1.getByRole('button', { name: '启动' }).click();
    await vw1.getByRole('button', { name: '停止' }).click();
    await until('vw1 shows stopped', async () => (await tasks(view)).vw1.Status.includes('已停止'));
    await vw1.getByRole('button', { name: '删除' }).click();
    const box = view.locator('.el-message-box:visible');
    await box.getByText('确认要删除？').waitFor();
    await clickSettled(box.getByRole('button', { name: /确定|OK/ }));
    await until('vw1 gone', async () => (await vw1.count()) === 0, 15000);
    await noSecret(view);
    sameRequests(rec.changes(), [
      { method: 'POST', path: '/api/qv/v1/start-global-file-sync', form: {} },
      { method: 'POST', path: '/api/qv/v1/stop-wifi-file-sync', form: {} },
      { method: 'POST', path: '/api/qv/v1/start-wifi-file-sync', form: {} },
      { method: 'POST', path: '/api/qv/v1/add-file-sync-task', form: f },
      { method: 'POST', path: '/api/qv/v1/stop-file-sync', form: { name: 'vw1' } },
      { method: 'POST', path: '/api/qv/v1/update-file-sync-task', form: { ...f, remotePassword: '***' } },
      { method: 'POST', path: '/api/qv/v1/stop-file-sync', form: { name: 'vw1' } },
      { method: 'POST', path: '/api/qv/v1/start-file-sync', form: { name: 'vw1' } },
      { method: 'POST', path: '/api/qv/v1/stop-file-sync', form: { name: 'vw1' } },
      { method: 'DELETE', path: '/api/qv/v1/delete-file-sync-task?name=vw1', form: {} },
    ], 'view requests');
    equal(opened, 0, 'browser dialogs');
  });

  await h.test('a task\'s paths holding markup stay text', async () => {
    let opened = 0;
    for (const path of ['/file-sync', '/file-sync-mgmt']) {
      const page = await admin();
      page.on('dialog', (d) => { opened++; d.dismiss(); });
      await page.goto(path);
      if (path === '/file-sync') {
        const row = page.locator('#sync-rows tr').first();
        equal(await row.locator('[name=localPath]').inputValue(), evilLocal, 'local path');
        equal(await row.locator('[name=remotePath]').inputValue(), evilRemote, 'remote path');
      } else {
        const row = page.locator('.sync-rows tbody tr').first();
        await row.locator('td').nth(1).getByText(evilLocal, { exact: true }).waitFor();
        await row.locator('td').nth(3).getByText(evilRemote, { exact: true }).waitFor();
      }
      equal(await page.evaluate(() => window.__x), undefined, `markup ran on ${path}`);
    }
    equal(opened, 0, 'dialogs opened');
  });

  await h.test('refresh: the view every 3 s, the page with its switch every 3 s', async () => {
    const view = await admin();
    await pausedClock(view);
    const rec = recorder(view);
    await view.goto('/file-sync-mgmt');
    await checkPeriod(view, rec, '/api/qv/v1/file-sync', 3000);
    await view.clock.runFor(3000);
    await until('third read', () => rec.reads('/api/qv/v1/file-sync') === 3, 10000);

    const page = await admin();
    await pausedClock(page);
    const loads = [];
    page.on('load', () => loads.push(new URL(page.url()).search));
    await page.goto('/file-sync');
    await Promise.all([page.waitForEvent('load'), page.locator('#sync-refresh').click()]);
    await page.clock.runFor(2900);
    await page.waitForTimeout(300);
    equal(loads, ['', '?refresh=on'], 'before 3 s');
    await Promise.all([page.waitForEvent('load'), page.clock.runFor(200)]);
    equal(loads, ['', '?refresh=on', '?refresh=on'], 'after 3 s');
  });

  await h.test('screenshots: mobile', async () => {
    for (const [path, name] of [['/file-sync', 'file-sync-page'], ['/file-sync-mgmt', 'file-sync-view']]) {
      const page = await admin(mobile);
      await page.goto(path);
      await page.waitForLoadState('networkidle');
      await h.shot(page, `${name}-mobile`);
    }
  });
});
