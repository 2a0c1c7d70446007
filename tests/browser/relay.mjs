// The relay server and port mapping: the server-rendered pages (/server, /mapping/) and
// the application's views (/transfer-server, /server-mapping) on installation A, whose
// registry also lists B (whose remark is markup). Every click's request is compared with
// what the page must send.
import { execFileSync } from 'node:child_process';
import { run, mobile, check, equal, sameRequests, clickSettled } from './harness.mjs';
import { recorder, until, answers, reloadAfter, checkPeriod, adminPage as signedIn } from './clicks.mjs';

const SECOND = 's3cond';
const QVS_TOKEN = 'qvsT0ken9';

function curl(port) {
  return execFileSync('curl', ['-sS', '--max-time', '10', `http://127.0.0.1:${port}/`], { encoding: 'utf8' });
}

run(async (h) => {
  const { password, aName, bName, evil, targetPort, mappingPorts, body, regPort, regToken } = h.args;

  const adminPage = (options) => signedIn(h, password, options);

  const rowNames = (page) => page.locator('#server-list tbody tr').evaluateAll((rs) => rs.map((r) => r.dataset.name));
  const row = (page, name) => page.locator(`#server-list tbody tr[data-name="${name}"]`);

  await h.test('relay page: list, text only, page checks, start with remark and second password', async () => {
    const page = await adminPage();
    const said = answers(page);
    const rec = recorder(page);
    await page.goto('/server');
    equal(await page.title(), '中转服务器', 'title');
    equal(await rowNames(page), [aName, bName], 'rows: the selected server first');
    equal(await row(page, bName).locator('td').nth(8).textContent(), evil, 'B remark as text');
    equal(await page.evaluate(() => window.__x), undefined, 'markup ran');
    equal(said, [], 'dialogs on open');
    check(await row(page, aName).evaluate((r) => r.classList.contains('selected')), 'A not marked selected');

    await reloadAfter(page, row(page, aName).getByRole('button', { name: '取消选择' }));
    await reloadAfter(page, page.locator('#local-server').getByRole('button', { name: '停止' }));
    equal(rec.changes(), [
      { method: 'POST', path: '/unselect-server', form: {} },
      { method: 'POST', path: '/stop-qvs', form: {} },
    ], 'unselect and stop');
    equal(said.splice(0), ['success', 'success'], 'answers');
    await page.locator('#local-switch').getByText('已停止').waitFor();

    const local = page.locator('#local-server');
    const field = (n) => local.locator(`[name=${n}]`);
    equal(await field('secondToken').inputValue(), '', 'second password filled from stored data');
    const update = local.getByRole('button', { name: '更新' });
    for (const [name, value, message] of [
      ['token', 'ab1', 'token为5-15位字母或数字'],
      ['token', 'has space1', 'token为5-15位字母或数字'],
      ['secondToken', 'x'.repeat(21), '二次认证密码为0-20位字母或数字'],
      ['port', '65536', '端口取值范围是0-65535'],
      ['maxConnectNum', '1000', '最大连接数取值范围是1-999'],
      ['maxConnectNum', '0', '最大连接数取值范围是1-999'],
    ]) {
      await field('token').fill(QVS_TOKEN);
      await field('secondToken').fill(SECOND);
      await field('port').fill(String(h.args.qvsPort));
      await field('maxConnectNum').fill('10');
      await field(name).fill(value);
      await update.click();
      await until(`alert ${message}`, () => said.length > 0, 5000);
      equal(said.splice(0), [message], `check of ${name}=${value}`);
    }
    equal(rec.changes(), [], 'requests despite failed checks');

    await field('maxConnectNum').fill('10');
    await field('remark').fill('relay-A');
    await reloadAfter(page, update);
    await local.locator('[name=global]').check();
    await reloadAfter(page, local.getByRole('button', { name: '启动' }));
    equal(rec.changes(), [
      { method: 'POST', path: '/update-local-server', form: { name: aName, token: QVS_TOKEN, secondToken: SECOND, ip: '127.0.0.1', port: String(h.args.qvsPort), maxConnectNum: '10', remark: 'relay-A' } },
      { method: 'POST', path: '/start-qvs', form: { global: 'on' } },
    ], 'update and start');
    equal(said.splice(0), ['success', 'success'], 'answers');
    await page.locator('#local-switch').getByText('运行中(全局)').waitFor();
    await h.shot(page, 'relay-page-desktop');
  });

  await h.test('relay page: the second password is checked in the browser, then select and forced cancel', async () => {
    const page = await adminPage();
    const said = answers(page);
    const rec = recorder(page);
    // The registry learns of the second password with A's next report.
    await until('A listed with a second password', async () => {
      await page.goto('/server');
      return (await row(page, aName).locator('td').nth(6).textContent()) === '是';
    });
    rec.clear();
    const modal = page.locator('#second-auth');
    await row(page, aName).getByRole('button', { name: '选择' }).click();
    await modal.getByText('请输入密码').waitFor();
    await modal.getByText('二次认证').waitFor();
    for (const [typed, message] of [['bad!', '密码格式不正确'], ['', '密码格式不正确'], ['wrong1', '密码错误']]) {
      await page.locator('#second-password').fill(typed);
      await clickSettled(page.locator('#second-ok'));
      equal(await page.locator('#second-error').textContent(), message, `typed ${typed}`);
    }
    equal(rec.changes(), [], 'a select request left the browser');
    await page.locator('#second-password').fill(SECOND);
    await reloadAfter(page, page.locator('#second-ok'));
    equal(rec.changes(), [{ method: 'POST', path: '/select-server', form: { name: aName } }], 'select');
    equal(said.splice(0), ['connect self success'], 'answer');
    check(await row(page, aName).evaluate((r) => r.classList.contains('selected')), 'A selected');

    await reloadAfter(page, row(page, aName).getByRole('button', { name: '强制取消' }));
    equal(said.splice(0), ['是否强制取消选择的服务器?', 'success'], 'question and answer');
    equal(rec.changes(), [{ method: 'POST', path: '/forceCancelSelect-server', form: {} }], 'forced cancel');
    equal(await page.locator('#server-list tr.selected').count(), 0, 'rows still selected');
  });

  await h.test('mapping page: no server chosen yet', async () => {
    const page = await adminPage();
    const said = answers(page);
    const rec = recorder(page);
    await page.goto('/mapping/');
    equal(await page.title(), '端口映射', 'title');
    await page.locator('#no-server').getByText('请先选择服务器!').waitFor();
    await page.locator('#mapping-form [name=name]').fill('web1');
    await page.locator('#mapping-form [name=targetPort]').fill(String(targetPort));
    await page.getByRole('button', { name: '新增' }).click();
    await until('alert', () => said.length > 0, 5000);
    equal(said, ['请先选择服务器!'], 'answer');
    equal(rec.changes(), [], 'requests');
  });

  await h.test('relay view: list, text only, second password, select', async () => {
    const page = await adminPage();
    const rec = recorder(page);
    let dialogs = 0;
    page.on('dialog', (d) => { dialogs++; d.dismiss(); });
    await page.goto('/transfer-server');
    equal(await page.title(), '中转服务器', 'title');
    const rows = page.locator('.server-rows tbody tr');
    await rows.nth(1).waitFor();
    const remarks = await rows.evaluateAll((rs) => rs.map((r) => r.children[8].textContent.trim()));
    check(remarks.includes(evil), `B remark not shown as text: ${JSON.stringify(remarks)}`);
    equal(await page.evaluate(() => window.__x), undefined, 'markup ran');
    const aRow = rows.filter({ hasText: 'relay-A' });
    await aRow.locator('td').nth(6).filter({ hasText: /^是$/ }).waitFor();
    rec.clear();

    const box = page.locator('.el-message-box:visible');
    await aRow.getByRole('button', { name: '选择' }).click();
    await box.getByText('请输入密码').waitFor();
    await box.getByText('二次认证').waitFor();
    await box.locator('input').fill('bad!');
    await clickSettled(box.getByRole('button', { name: /确定|OK/ }));
    await box.getByText('密码格式不正确').waitFor();
    await box.locator('input').fill('wrong1');
    await clickSettled(box.getByRole('button', { name: /确定|OK/ }));
    await page.locator('.el-message').getByText('密码错误').waitFor();
    equal(rec.changes(), [], 'a select request left the browser');

    // Without a selection the mapping view refuses to add, before any request.
    const mappings = await adminPage();
    const mrec = recorder(mappings);
    await mappings.goto('/server-mapping');
    await mappings.locator('.no-server').getByText('请先选择服务器!').waitFor();
    await mappings.getByRole('button', { name: '新增' }).click();
    await mappings.locator('.el-message').getByText('请先选择服务器!').waitFor();
    equal(mrec.changes(), [], 'mapping view requests without a selection');
    await mappings.close();

    await aRow.getByRole('button', { name: '选择' }).click();
    await box.locator('input').fill(SECOND);
    await clickSettled(box.getByRole('button', { name: /确定|OK/ }));
    await aRow.getByRole('button', { name: '取消选择' }).waitFor();
    equal(rec.changes(), [{ method: 'POST', path: '/api/qv/v1/select-server', form: { name: aName } }], 'select');
    equal(dialogs, 0, 'browser dialogs');
    await h.shot(page, 'relay-view-desktop');
  });

  await h.test('mapping view and page: a mapping carries curl through the relay', async () => {
    const page = await adminPage();
    const rec = recorder(page);
    await page.goto('/server-mapping');
    equal(await page.title(), '端口映射', 'title');
    await page.getByRole('button', { name: '新增' }).click();
    const dialog = page.locator('.el-dialog');
    const input = (label) => dialog.locator('.el-form-item').filter({ hasText: label }).locator('input');
    await input('名称').fill('web1');
    await input('目标端口').fill(String(targetPort));
    await input('映射端口').fill(String(mappingPorts[0]));
    await clickSettled(dialog.getByRole('button', { name: '确定' }));
    const rows = page.locator('.mapping-rows tbody tr');
    await rows.filter({ hasText: `success(mappingport:${mappingPorts[0]})` }).waitFor({ timeout: 30000 });
    equal(rec.changes(), [{ method: 'POST', path: '/api/qv/v1/mapping', form: { name: 'web1', targetIP: '127.0.0.1', targetPort: String(targetPort), mappingPort: String(mappingPorts[0]) } }], 'add');
    equal(curl(mappingPorts[0]), body, 'through the relay');
    await h.shot(page, 'mapping-view-desktop');

    // The server-rendered page: update, stop and restart one and all, delete.
    const old = await adminPage();
    const said = answers(old);
    const orec = recorder(old);
    await old.goto('/mapping/');
    const r = old.locator('#mapping-list tr[data-name=web1]');
    check((await r.locator('.qv-result').textContent()).startsWith('success'), 'row status');
    await h.shot(old, 'mapping-page-desktop');
    await r.locator('[name=mappingPort]').fill(String(mappingPorts[1]));
    await reloadAfter(old, r.getByRole('button', { name: '更新' }));
    await until('updated mapping runs', async () => {
      await old.goto('/mapping/');
      return (await r.locator('.qv-result').textContent()) === `success(mappingport:${mappingPorts[1]})`;
    });
    equal(curl(mappingPorts[1]), body, 'through the updated port');
    for (const name of ['停止', '重启']) await reloadAfter(old, r.getByRole('button', { name }));
    for (const name of ['全部停止', '全部重启']) await reloadAfter(old, old.getByRole('button', { name }));
    await until('restarted mapping runs', async () => {
      await old.goto('/mapping/');
      return (await r.locator('.qv-result').textContent()).startsWith('success');
    });
    equal(curl(mappingPorts[1]), body, 'after restarting all');
    await reloadAfter(old, r.getByRole('button', { name: '删除' }));
    equal(orec.changes(), [
      { method: 'POST', path: '/update-mapping', form: { name: 'web1', targetIP: '127.0.0.1', targetPort: String(targetPort), mappingPort: String(mappingPorts[1]) } },
      { method: 'POST', path: '/stop-mapping', form: { name: 'web1' } },
      { method: 'POST', path: '/restart-mapping', form: { name: 'web1' } },
      { method: 'POST', path: '/stop-mapping', form: { flag: 'on' } },
      { method: 'POST', path: '/restart-mapping', form: { flag: 'on' } },
      { method: 'DELETE', path: '/mapping?name=web1', form: {} },
    ], 'page requests');
    check(said.includes('确定删除 web1 ?'), `question: ${JSON.stringify(said)}`);
    equal(await old.locator('#mapping-list tr[data-name=web1]').count(), 0, 'deleted row');

    // The view again: all at once, one entry, delete after the question.
    await page.reload();
    await page.getByRole('button', { name: '新增' }).click();
    await input('名称').fill('web2');
    await input('目标端口').fill(String(targetPort));
    await input('映射端口').fill(String(mappingPorts[2]));
    await clickSettled(dialog.getByRole('button', { name: '确定' }));
    const web2 = rows.filter({ hasText: 'web2' });
    await web2.filter({ hasText: 'success(mappingport:' }).waitFor({ timeout: 30000 });
    rec.clear();
    await page.getByRole('button', { name: '全部停止' }).click();
    await page.getByRole('button', { name: '全部重启' }).click();
    await web2.getByRole('button', { name: '停止' }).click();
    await web2.getByRole('button', { name: '删除' }).click();
    await page.locator('.el-message-box:visible').getByText('确定删除 web2 ?').waitFor();
    await clickSettled(page.locator('.el-message-box:visible').getByRole('button', { name: /确定|OK/ }));
    await until('web2 gone', async () => (await web2.count()) === 0, 15000);
    equal(rec.changes(), [
      { method: 'POST', path: '/api/qv/v1/stop-mapping', form: { flag: 'on' } },
      { method: 'POST', path: '/api/qv/v1/restart-mapping', form: { flag: 'on' } },
      { method: 'POST', path: '/api/qv/v1/stop-mapping', form: { name: 'web2' } },
      { method: 'DELETE', path: '/api/qv/v1/mapping?name=web2', form: {} },
    ], 'view requests');
  });

  await h.test('relay view: unselect stays through a refresh; the forced cancel after its question', async () => {
    const page = await adminPage();
    const rec = recorder(page);
    await page.goto('/transfer-server');
    const aRow = page.locator('.server-rows tbody tr').filter({ hasText: 'relay-A' });
    const box = page.locator('.el-message-box:visible');
    await aRow.getByRole('button', { name: '取消选择' }).waitFor();
    rec.clear();
    await aRow.getByRole('button', { name: '取消选择' }).click();
    await aRow.getByRole('button', { name: '选择' }).waitFor();
    // The next read every 5 s must not bring the selection back.
    await page.waitForResponse((r) => r.url().includes('/api/qv/v1/transfer-server'), { timeout: 10000 });
    await page.waitForTimeout(300);
    equal(await aRow.getByRole('button', { name: '取消选择' }).count(), 0, 'selection came back');
    await aRow.getByRole('button', { name: '选择' }).click();
    await box.locator('input').fill(SECOND);
    await clickSettled(box.getByRole('button', { name: /确定|OK/ }));
    await aRow.getByRole('button', { name: '强制取消' }).click();
    await box.getByText('是否强制取消选择的服务器?').waitFor();
    await clickSettled(box.getByRole('button', { name: /确定|OK/ }));
    await aRow.getByRole('button', { name: '选择' }).waitFor();
    equal(rec.changes(), [
      { method: 'POST', path: '/api/qv/v1/unselect-server', form: {} },
      { method: 'POST', path: '/api/qv/v1/select-server', form: { name: aName } },
      { method: 'POST', path: '/api/qv/v1/forceCancelSelect-server', form: {} },
    ], 'view requests');
  });

  await h.test('views refresh every 5 s', async () => {
    for (const [path, read] of [['/transfer-server', '/api/qv/v1/transfer-server'], ['/server-mapping', '/api/qv/v1/mapping-list']])
      await checkPeriod(await adminPage(), path, read, 5000);
  });

  await h.test('settings sections and the distribution-server view hold the relay set-up', async () => {
    const page = await adminPage();
    const said = answers(page);
    const rec = recorder(page);
    await page.goto('/setting');
    const ports = page.locator('#port-config');
    const dc = page.locator('#br-server');
    const service = page.locator('#br-service');
    const values = (section, names) => Promise.all(names.map((n) => section.locator(`[name=${n}]`).inputValue()));
    equal(await values(dc, ['DCServerIP', 'DCServerPort', 'DCServerToken']), ['127.0.0.1', String(regPort), regToken], 'connect-server section');
    equal(await values(service, ['BrServerServicePort', 'BrServerServiceToken']), [String(regPort), regToken], 'registry section');
    await service.getByText('运行中').waitFor();
    // The page's checks come before any request.
    await dc.locator('[name=DCServerToken]').fill('short');
    await dc.getByRole('button', { name: '更新&开启' }).click();
    await service.locator('[name=BrServerServicePort]').fill('70000');
    await service.getByRole('button', { name: '更新' }).click();
    await ports.locator('[name=validPort]').fill('');
    await ports.getByRole('button', { name: '更新' }).click();
    equal(said.splice(0), ['token长度为10-20位', '端口取值范围是1-65535', '端口不能为空'], 'page checks');
    equal(rec.changes(), [], 'requests after refused checks');
    // The same relay set again from the page (refused while the own mapping server runs),
    // and the port rules stored.
    await dc.locator('[name=DCServerToken]').fill(regToken);
    await reloadAfter(page, dc.getByRole('button', { name: '更新&开启' }));
    await service.locator('[name=BrServerServicePort]').fill(String(regPort));
    await reloadAfter(page, service.getByRole('button', { name: '更新' }));
    await ports.locator('[name=validPort]').fill('1000-65000');
    await ports.locator('[name=firstAutoPort]').fill('20000');
    await reloadAfter(page, ports.getByRole('button', { name: '更新' }));
    equal(said.splice(0), ['请关闭本地服务器', 'success', 'success'], 'answers');
    sameRequests(rec.changes(), [
      { method: 'POST', path: '/update-brServer', form: { DCServerIP: '127.0.0.1', DCServerPort: String(regPort), DCServerToken: regToken } },
      { method: 'POST', path: '/update-brServerService', form: { BrServerServicePort: String(regPort), BrServerServiceToken: regToken } },
      { method: 'POST', path: '/update-portConfig', form: { validPort: '1000-65000', firstAutoPort: '20000' } },
    ], 'page requests');
    equal(await values(ports, ['validPort', 'firstAutoPort']), ['1000-65000', '20000'], 'stored port rules');
    await service.getByText('运行中').waitFor();
    await h.shot(page, 'setting-relay-sections-desktop');

    // The view shows what the page stored; its own port check, then its requests.
    const view = await adminPage();
    const vrec = recorder(view);
    await view.goto('/distribution-server');
    const input = (label) => view.locator('.el-form-item').filter({ hasText: label }).locator('input');
    await view.getByText('运行中').waitFor();
    await until('the view filled', async () => (await input('可用端口范围').inputValue()) === '1000-65000', 10000);
    equal(await Promise.all(['起始自动端口', '服务器地址', '服务器端口', '服务器令牌', '服务端口', '服务令牌'].map((l) => input(l).inputValue())),
      ['20000', '127.0.0.1', String(regPort), regToken, String(regPort), regToken], 'view fields');
    const portCard = view.locator('.el-card').filter({ hasText: '端口配置' });
    await input('可用端口范围').fill('80,x');
    await portCard.getByRole('button', { name: '保存' }).click();
    await view.locator('.el-message').getByText('端口范围格式不正确，请使用如: 80,1000-1100,2000 的格式').waitFor();
    equal(vrec.changes(), [], 'view requests after a refused check');
    await input('可用端口范围').fill('1000-65535');
    await portCard.getByRole('button', { name: '保存' }).click();
    await view.locator('.el-message').getByText('操作成功').first().waitFor();
    await view.locator('.el-card').filter({ hasText: '分发服务器地址' }).getByRole('button', { name: '保存' }).click();
    await view.locator('.el-message').getByText('保存分发服务器失败: 请关闭本地服务器').waitFor();
    sameRequests(vrec.changes(), [
      { method: 'POST', path: '/api/qv/v1/update-portConfig', form: { firstAutoPort: '20000', validPort: '1000-65535' } },
      { method: 'POST', path: '/api/qv/v1/update-brServer', form: { DCServerIP: '127.0.0.1', DCServerPort: String(regPort), DCServerToken: regToken } },
    ], 'view requests');
    // The relay list still comes from the registry the sections point at.
    const list = await adminPage();
    await list.goto('/server');
    await until('A and B listed', async () => {
      await list.goto('/server');
      const names = await rowNames(list);
      return names.includes(aName) && names.includes(bName);
    }, 30000);
  });

  await h.test('screenshots: mobile', async () => {
    for (const [path, name] of [['/server', 'relay-page'], ['/mapping/', 'mapping-page'], ['/transfer-server', 'relay-view'], ['/server-mapping', 'mapping-view']]) {
      const page = await adminPage(mobile);
      await page.goto(path);
      await page.waitForLoadState('networkidle');
      equal(await page.evaluate(() => window.__x), undefined, `markup ran on ${path}`);
      await h.shot(page, `${name}-mobile`);
    }
  });
});
