// Network drives in the browser: the application's view (/mount-mgmt) against the real
// service, whose mount program is the stub and whose WebDAV server is `rclone serve
// webdav`. Every click's request is compared with what the view must send.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { run, desktop, mobile, check, equal, sameRequests, recorder, until, pausedClock, checkPeriod, clickSettled } from './harness.mjs';

run(async (h) => {
  const { davUrl, davUser, davPass, home } = h.args;
  // From 127.0.0.1 with loopback sign-in on: the administrator "nologin".
  const listing = async (page) => (await (await page.context().request.get('/api/qv/v1/get-webdav-client')).json()).data || [];
  const drive = async (page, name) => (await listing(page)).find((d) => d.Name === name);
  const stubCalls = () => (existsSync(`${home}/rclone.calls`)
    ? readFileSync(`${home}/rclone.calls`, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : []);

  await h.test('drive view: add, "***", start and stop through the stub, update without the password, log, delete', async () => {
    const view = await h.page();
    const rec = recorder(view);
    let opened = 0;
    view.on('dialog', (d) => { opened++; d.dismiss(); });
    await view.goto('/mount-mgmt');
    equal(await view.title(), '挂载设置', 'title');
    await view.locator('.os-type').getByText('linux').waitFor();
    check((await view.locator('.platform').textContent()).length > 0, 'platform shown');

    await view.getByRole('button', { name: '新增' }).click();
    const dialog = view.locator('.mount-dialog');
    const input = (label) => dialog.locator('.el-form-item').filter({ hasText: label }).locator('input').first();
    await input('名称').fill('drv1');
    await input('卷标').fill('Share');
    await clickSettled(dialog.locator('.mount-point'));
    await view.locator('.el-select-dropdown__item').filter({ hasText: /^K:$/ }).click();
    await input('WebDAV地址').fill(davUrl);
    await input('用户名').fill(davUser);
    await input('密码').fill(davPass);
    await clickSettled(dialog.getByRole('button', { name: '确定' }));
    const row = view.locator('.mount-rows tbody tr').filter({ hasText: 'drv1' });
    await row.filter({ hasText: '未挂载' }).waitFor();
    equal(await row.locator('td').nth(5).textContent(), '***', 'password column');
    for (const path of ['/mount-mgmt', '/api/qv/v1/get-webdav-client']) {
      const body = await (await view.context().request.get(path)).text();
      check(!body.includes(davPass), `password in ${path}`);
    }
    check(!(await view.content()).includes(davPass), 'password in the view');

    await row.getByRole('button', { name: '启动' }).click();
    await row.filter({ hasText: '挂载成功(pid:' }).waitFor({ timeout: 60000 });
    equal(stubCalls().map((c) => c.args[1]), ['drv1:/'], 'stub started for drv1');
    await h.shot(view, 'mount-view-desktop');
    await row.getByRole('button', { name: '停止' }).click();
    await row.filter({ hasText: '未挂载' }).waitFor({ timeout: 30000 });

    // Updated without typing the password: it is not sent, and the next mount still
    // signs in at the server with the stored one.
    await row.getByRole('button', { name: '编辑' }).click();
    equal(await input('密码').inputValue(), '', 'password field of an update');
    await input('卷标').fill('Share2');
    await clickSettled(dialog.getByRole('button', { name: '确定' }));
    await row.filter({ hasText: 'Share2' }).waitFor();
    await row.getByRole('button', { name: '启动' }).click();
    await row.filter({ hasText: '挂载成功(pid:' }).waitFor({ timeout: 60000 });
    equal(stubCalls().length, 2, 'second start');
    check(stubCalls()[1].args.includes('Share2'), 'new label given to the mount program');
    await row.getByRole('button', { name: '停止' }).click();
    await row.filter({ hasText: '未挂载' }).waitFor({ timeout: 30000 });

    writeFileSync(`${home}/log/drv1.txt`, 'mount log of drv1\n');
    const [download] = await Promise.all([view.waitForEvent('download'), row.getByText('日志').click()]);
    equal(readFileSync(await download.path(), 'utf8'), 'mount log of drv1\n', 'downloaded log');

    await row.getByRole('button', { name: '删除' }).click();
    const box = view.locator('.el-message-box:visible');
    await box.getByText('确认要删除？').waitFor();
    await clickSettled(box.getByRole('button', { name: /确定|OK/ }));
    await until('drv1 gone', async () => (await row.count()) === 0 && !(await drive(view, 'drv1')), 15000);
    const fields = { name: 'drv1', mountName: 'Share', mountPoint: 'K:', remoteAddr: davUrl,
                     remoteUsername: davUser, mountVender: 'rclone', mountMode: 'netDisk' };
    sameRequests(rec.changes(), [
      { method: 'POST', path: '/api/qv/v1/add-webdav-client', form: { ...fields, remotePassword: davPass } },
      { method: 'POST', path: '/api/qv/v1/start-webdav-client', form: { name: 'drv1' } },
      { method: 'POST', path: '/api/qv/v1/stop-webdav-client', form: { name: 'drv1' } },
      { method: 'POST', path: '/api/qv/v1/update-webdav-client', form: { ...fields, mountName: 'Share2' } },
      { method: 'POST', path: '/api/qv/v1/start-webdav-client', form: { name: 'drv1' } },
      { method: 'POST', path: '/api/qv/v1/stop-webdav-client', form: { name: 'drv1' } },
      { method: 'DELETE', path: '/api/qv/v1/delete-webdav-client?name=drv1', form: {} },
    ], 'view requests');
    equal(opened, 0, 'browser dialogs');
  });

  await h.test('the view reads every 5 s; screenshots', async () => {
    const view = await h.page();
    await pausedClock(view);
    const rec = recorder(view);
    await view.goto('/mount-mgmt');
    await checkPeriod(view, rec, '/api/qv/v1/get-webdav-client', 5000);
    await view.clock.runFor(5000);
    await until('third read', () => rec.reads('/api/qv/v1/get-webdav-client') === 3, 10000);
    const phone = await h.page(mobile);
    await phone.goto('/mount-mgmt');
    await phone.waitForLoadState('networkidle');
    await h.shot(phone, 'mount-view-mobile');
  });
});
