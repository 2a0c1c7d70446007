// Dynamic DNS in the browser: the server-rendered pages (dns.html and the five provider
// pages) and the application's views (/ddns-setting and the five provider views), against
// the fake providers and the fake address echo. One table drives the five providers; every
// click's request is compared with what the page must send.
import {
  run, desktop, mobile, check, equal, adminPage, dialogs, reloadAfter, sameRequests,
  recorder, until, pausedClock, checkPeriod, clickSettled,
} from './harness.mjs';

const V4 = '203.0.113.7';
const V6 = '2001:db8::7';
const FIXED = '198.51.100.9';

// What differs between the providers: page and view routes, the change routes' stem, the
// key's field names and values, the record list, the host part, the periods (view reads,
// page reloads with the refresh switch on) and where the fake keeps the records.
const PROVIDERS = [
  { key: 'aliDns', view: '/aliyun-ddns', stem: 'ali', id: 'keyID', secret: 'keySecret',
    ids: ['testid', 'testsecret'], list: 'DNSMapping', rr: true, inactivate: true,
    viewMs: 10000, pageMs: 10000, fake: 'ali',
    records: (s) => s.records.map((r) => ({ host: r.RR, type: r.Type, value: r.Value })) },
  { key: 'cloudflareDns', view: '/cloudflare-ddns', stem: 'cloudflare', id: 'keyID', secret: 'keySecret',
    ids: ['zone1', 'cf-tok'], list: 'cloudflareMap', rr: true, viewMs: 2000, pageMs: 2000,
    refreshSwitch: true, fake: 'cf',
    records: (s) => s.zones.zone1.map((r) => ({ host: r.name.split('.')[0], type: r.type, value: r.content })) },
  { key: 'nameyunDns', view: '/nameyun-ddns', stem: 'nameyun', id: 'keyID', secret: 'keySecret',
    ids: ['nyuser', 'ny-tok'], list: 'nameYunMap', rr: true, viewMs: 10000, pageMs: 10000, fake: 'ny',
    records: (s) => (s.domains['example.com'] || []).map((r) => ({ host: r.host, type: r.type, value: r.answer })) },
  { key: 'pubyunDns', view: '/pubyun-ddns', stem: 'pubyun', id: 'keyID', secret: 'keySecret',
    ids: ['pyuser', 'py-pass'], list: 'pubyunMap', rr: false, viewMs: 10000, pageMs: 10000, fake: 'py',
    records: (s) => s.calls.map(([, p]) => ({ host: p.hostname.split('.')[0], type: p.myip.includes(':') ? 'AAAA' : 'A', value: p.myip })) },
  { key: 'tencentcloudDns', view: '/tencentcloud-ddns', stem: 'tencentcloud', id: 'secretId', secret: 'secretKey',
    ids: ['AKIDsys', 'dp-key'], list: 'tencentcloudMap', rr: true, viewMs: 10000, pageMs: 2000, fake: 'dp',
    records: (s) => (s.domains['example.com'] || []).map((r) => ({ host: r.Name, type: r.Type, value: r.Value })) },
];

// The entry form as the page and the view send it (no "RR" for pubyun).
function entry(p, name, host, type, flagStr, value) {
  const f = { name };
  if (p.rr) f.RR = host;
  return Object.assign(f, { domainName: p.rr ? 'example.com' : `${host}.example.com`, type, flagStr, value });
}

run(async (h) => {
  const { password, fakes, evil } = h.args;
  const admin = (options) => adminPage(h, password, options);
  const api = async (page, path) => (await page.context().request.get(path)).json();
  const fakeState = async (p) => (await fetch(`http://127.0.0.1:${fakes[p.fake]}/_control/state`)).json();
  const hasRecord = async (p, host, type, value) =>
    p.records(await fakeState(p)).some((r) => r.host === host && r.type === type && r.value === value);
  const entries = async (page, p) =>
    Object.fromEntries(((await api(page, `/api/qv/v1/${p.key}`)).data[p.list] || []).map((e) => [e.name, e]));

  await h.test('dns.html and /ddns-setting: refused intervals, switch on and off', async () => {
    const page = await admin();
    const said = dialogs(page);
    const rec = recorder(page);
    await page.goto('/get-dns-status');
    equal(await page.title(), 'DDNS基础设置', 'title');
    const field = page.locator('[name=checkIPTime]');
    equal(await field.inputValue(), '60', 'default interval');
    for (const typed of ['0', '100000', 'abc', '60']) {
      await field.fill(typed);
      await reloadAfter(page, page.locator('button[data-action=update]'));
    }
    check(said[2].startsWith('abc invalid:'), `answer to abc: ${said[2]}`);
    equal([said[0], said[1], said[3]], ['0invalid(1~99999)', '100000invalid(1~99999)', 'success'], 'answers');
    await page.locator('#dns-switch').getByText('已开启').waitFor();
    await h.shot(page, 'dns-page-desktop');
    await reloadAfter(page, page.getByRole('button', { name: '关闭' }));
    await page.locator('#dns-switch').getByText('已关闭').waitFor();
    sameRequests(rec.changes(), [
      ...['0', '100000', 'abc', '60'].map((v) => ({ method: 'POST', path: '/update-dns-status', form: { checkIPTime: v } })),
      { method: 'POST', path: '/stop-dns-status', form: {} },
    ], 'page requests');

    const view = await admin();
    const vrec = recorder(view);
    await view.goto('/ddns-setting');
    equal(await view.title(), 'DDNS全局设置', 'title');
    await view.locator('.dns-switch').getByText('已关闭').waitFor();
    const input = view.locator('.ddns-setting input');
    await input.fill('-1');
    await view.getByRole('button', { name: '开启' }).click();
    await view.locator('.el-message').getByText('开启DDNS失败: -1invalid(1~99999)').waitFor();
    await input.fill('30');
    await view.getByRole('button', { name: '开启' }).click();
    await view.locator('.dns-switch').getByText('已开启').waitFor();
    await view.getByRole('button', { name: '关闭' }).click();
    await view.locator('.dns-switch').getByText('已关闭').waitFor();
    await view.getByRole('button', { name: '开启' }).click();
    await view.locator('.dns-switch').getByText('已开启').waitFor();
    sameRequests(vrec.changes(), [
      { method: 'POST', path: '/api/qv/v1/update-dns-status', form: { checkIPTime: '-1' } },
      { method: 'POST', path: '/api/qv/v1/update-dns-status', form: { checkIPTime: '30' } },
      { method: 'POST', path: '/api/qv/v1/stop-dns-status', form: {} },
      { method: 'POST', path: '/api/qv/v1/update-dns-status', form: { checkIPTime: '30' } },
    ], 'view requests');
    const d = (await api(view, '/api/qv/v1/get-dns-status')).data;
    equal([d.switch, d.checkIPTime], [true, 30], 'stored switch and interval');
    await h.shot(view, 'ddns-setting-view-desktop');
  });

  for (const p of PROVIDERS) {
    await h.test(`${p.key}: key kept as "***", auto and define records reach the fake, update, delete`, async () => {
      const page = await admin();
      const said = dialogs(page);
      const rec = recorder(page);
      await page.goto(`/${p.key}`);
      const keyId = page.locator('[name=keyId]');
      const keySecret = page.locator('[name=keySecret]');
      equal(await keySecret.getAttribute('type'), 'password', 'masked secret field');
      await keyId.fill(p.ids[0]);
      await keySecret.fill(p.ids[1]);
      const saveKey = page.locator('button[data-action=key]');
      await reloadAfter(page, saveKey);
      equal(await keySecret.inputValue(), '***', 'secret field after saving');
      equal(await keyId.inputValue(), p.ids[0], 'id field');
      // Saved unchanged: "***" goes back and the fake keeps accepting what is signed.
      await reloadAfter(page, saveKey);
      const stem = `/${p.stem}`;
      sameRequests(rec.changes(), [
        { method: 'POST', path: `/update-${p.stem}Key`, form: { [p.id]: p.ids[0], [p.secret]: p.ids[1] } },
        { method: 'POST', path: `/update-${p.stem}Key`, form: { [p.id]: p.ids[0], [p.secret]: '***' } },
      ], 'key requests');
      equal(said.splice(0), ['success', 'success'], 'key answers');
      for (const path of [`/${p.key}`, `/api/qv/v1/${p.key}`, '/get-dns-status', '/api/qv/v1/get-dns-status']) {
        const body = await (await page.context().request.get(path)).text();
        check(!body.includes(p.ids[1]), `secret in ${path}`);
      }

      // A following IPv4 record from the page.
      await page.getByRole('button', { name: '增加' }).click();
      const fresh = page.locator('#ddns-rows tr.ddns-new');
      await fresh.locator('[name=name]').fill('pa');
      if (p.rr) await fresh.locator('[name=RR]').fill('www');
      await fresh.locator('[name=domainName]').fill(p.rr ? 'example.com' : 'www.example.com');
      await reloadAfter(page, fresh.getByRole('button', { name: '保存' }));
      sameRequests(rec.changes(), [{ method: 'POST', path: `/add-${p.stem}Dns`, form: entry(p, 'pa', 'www', 'A', 'auto', '') }], 'add from the page');
      equal(said.splice(0), ['success'], 'add answer');

      // A following IPv6 record from the view; the view also saves the key unchanged.
      const view = await admin();
      const vrec = recorder(view);
      await view.goto(p.view);
      const secretInput = view.locator('.key-form input[type=password]');
      await until('view key filled', async () => (await secretInput.inputValue()) === '***', 10000);
      await view.getByRole('button', { name: '更新密钥' }).click();
      await view.locator('.el-message').getByText('操作成功').first().waitFor();
      await view.getByRole('button', { name: '新增' }).click();
      const dialog = view.locator('.el-dialog');
      const input = (label) => dialog.locator('.el-form-item').filter({ hasText: label }).locator('input').first();
      await input('名称').fill('vb');
      if (p.rr) await input('主机记录').fill('v6');
      await input('域名').fill(p.rr ? 'example.com' : 'v6.example.com');
      await clickSettled(dialog.getByText('AAAA', { exact: true }));
      await clickSettled(dialog.getByRole('button', { name: '确定' }));
      const vrows = view.locator('.ddns-rows tbody tr');
      await vrows.filter({ hasText: 'vb' }).waitFor();
      sameRequests(vrec.changes(), [
        { method: 'POST', path: `/api/qv/v1/update-${p.stem}Key`, form: { [p.id]: p.ids[0], [p.secret]: '***' } },
        { method: 'POST', path: `/api/qv/v1/add-${p.stem}Dns`, form: entry(p, 'vb', 'v6', 'AAAA', 'auto', '') },
      ], 'view requests');

      await until('records with the echo addresses at the fake', async () =>
        (await hasRecord(p, 'www', 'A', V4)) && (await hasRecord(p, 'v6', 'AAAA', V6)));
      // The rows show the provider's status after a refresh.
      let shown;
      await until('status on the page', async () => {
        shown = (await entries(page, p)).pa.status;
        return shown && shown !== 'id或key为空';
      });
      await page.reload();
      equal(await page.locator('#ddns-rows tr[data-name=pa] .ddns-status').textContent(), shown, 'page status');
      await until('status in the view', async () => {
        const vb = (await entries(view, p)).vb.status;
        return vb && (await vrows.filter({ hasText: 'vb' }).textContent()).includes(vb);
      });
      await h.shot(page, `${p.key}-page-desktop`);
      await h.shot(view, `${p.key}-view-desktop`);

      // Update to a fixed value from the page, unchanged from the view.
      const pa = page.locator('#ddns-rows tr[data-name=pa]');
      await pa.locator('[name=flagStr]').selectOption('define');
      await pa.locator('[name=value]').fill(FIXED);
      await reloadAfter(page, pa.getByRole('button', { name: '更新' }));
      await until('fixed value at the fake', () => hasRecord(p, 'www', 'A', FIXED));
      await vrows.filter({ hasText: 'vb' }).getByRole('button', { name: '编辑' }).click();
      await clickSettled(dialog.getByRole('button', { name: '确定' }));
      await view.locator('.el-message').getByText('操作成功').first().waitFor();
      const vbValue = (await entries(view, p)).vb.value;
      const expected = [{ method: 'POST', path: `/update-${p.stem}Dns`, form: entry(p, 'pa', 'www', 'A', 'define', FIXED) }];
      if (p.inactivate) {
        await reloadAfter(page, pa.getByRole('button', { name: '停用' }));
        expected.push({ method: 'POST', path: '/inactivate-aliDns', form: { name: 'pa' } });
        // A check pass that runs meanwhile finds no record and no switch: "未映射".
        const inactive = (await entries(page, p)).pa.status;
        check(['未激活', '未映射'].includes(inactive), `inactivated: got ${JSON.stringify(inactive)}`);
        await until('records removed at the fake', async () => !(await hasRecord(p, 'www', 'A', FIXED)));
      }
      await reloadAfter(page, page.locator('#ddns-rows tr[data-name=pa]').getByRole('button', { name: '删除' }));
      expected.push({ method: 'POST', path: `/delete-${p.stem}Dns`, form: { name: 'pa' } });
      sameRequests(rec.changes(), expected, 'page requests');
      check(said.includes('确认要删除？'), `question: ${JSON.stringify(said)}`);
      await vrows.filter({ hasText: 'vb' }).getByRole('button', { name: '删除' }).click();
      const box = view.locator('.el-message-box:visible');
      await box.getByText('确认要删除？').waitFor();
      await clickSettled(box.getByRole('button', { name: /确定|OK/ }));
      await until('vb gone from the view', async () => (await vrows.filter({ hasText: 'vb' }).count()) === 0, 15000);
      sameRequests(vrec.changes(), [
        { method: 'POST', path: `/api/qv/v1/update-${p.stem}Dns`, form: entry(p, 'vb', 'v6', 'AAAA', 'auto', vbValue) },
        { method: 'POST', path: `/api/qv/v1/delete-${p.stem}Dns`, form: { name: 'vb' } },
      ], 'view update and delete');
      const left = await entries(page, p);
      check(!('pa' in left) && !('vb' in left), `entries left: ${Object.keys(left)}`);
    });
  }

  await h.test('markup from a record name and a provider status stays text', async () => {
    for (const [p, where] of [[PROVIDERS[1], 'name'], [PROVIDERS[3], 'status']]) {
      const page = await admin();
      let opened = 0;
      page.on('dialog', (d) => { opened++; d.dismiss(); });
      await page.goto(`/${p.key}`);
      const view = await admin();
      view.on('dialog', (d) => { opened++; d.dismiss(); });
      await view.goto(p.view);
      if (where === 'name') {
        equal(await page.locator('#ddns-rows [name=name]').evaluateAll((es) => es.map((e) => e.value)), [evil], 'name on the page');
        await view.locator('.ddns-rows tbody tr td').first().filter({ hasText: evil }).waitFor();
      } else {
        await until('evil status', async () => (await entries(page, p)).evil?.status?.includes('<img'));
        await page.reload();
        const status = (await entries(page, p)).evil.status;
        equal(await page.locator('.ddns-status').first().textContent(), status, 'status on the page');
        await view.locator('.ddns-rows tbody tr').filter({ hasText: status }).waitFor();
      }
      for (const x of [page, view]) equal(await x.evaluate(() => window.__x), undefined, 'markup ran');
      equal(opened, 0, 'dialogs opened');
    }
  });

  await h.test('refresh periods and the refresh switches', async () => {
    for (const p of PROVIDERS) {
      const view = await admin();
      await pausedClock(view);
      const rec = recorder(view);
      await view.goto(p.view);
      const read = `/api/qv/v1/${p.key}${p.refreshSwitch ? '?refresh=off' : ''}`;
      await checkPeriod(view, rec, read, p.viewMs);
      if (p.refreshSwitch) {
        await view.locator('.refresh-switch .el-switch').click();
        const on = `/api/qv/v1/${p.key}?refresh=on`;
        await until('read with refresh=on', () => rec.reads(on) === 1, 10000);
        await view.clock.runFor(p.viewMs);
        await until('periodic read with refresh=on', () => rec.reads(on) === 2, 10000);
      }

      // The page: its switch reloads it with refresh=on, and then it reloads itself.
      const page = await admin();
      await pausedClock(page);
      const loads = [];
      page.on('load', () => loads.push(new URL(page.url()).search));
      await page.goto(`/${p.key}`);
      await Promise.all([page.waitForEvent('load'), page.locator('#ddns-refresh').click()]);
      equal(loads, ['', '?refresh=on'], 'switch reload');
      check(await page.locator('#ddns-refresh').isChecked(), 'switch shown on');
      await page.clock.runFor(p.pageMs - 100);
      await page.waitForTimeout(300);
      equal(loads.length, 2, `reloaded before ${p.pageMs} ms`);
      await Promise.all([page.waitForEvent('load'), page.clock.runFor(200)]);
      equal(loads, ['', '?refresh=on', '?refresh=on'], 'self reload');
      await Promise.all([page.waitForEvent('load'), page.locator('#ddns-refresh').click()]);
      equal(loads.at(-1), '?refresh=off', 'switch off');
    }
  });

  await h.test('screenshots: mobile', async () => {
    const shots = [['/get-dns-status', 'dns-page'], ['/ddns-setting', 'ddns-setting-view']];
    for (const p of PROVIDERS) shots.push([`/${p.key}`, `${p.key}-page`], [p.view, `${p.key}-view`]);
    for (const [path, name] of shots) {
      const page = await admin(mobile);
      await page.goto(path);
      await page.waitForLoadState('networkidle');
      await h.shot(page, `${name}-mobile`);
    }
  });
});
