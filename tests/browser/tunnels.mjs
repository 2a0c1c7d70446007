// Tunnels, P2P, the forward proxies and the port forwarder: the server-rendered pages
// (/tunnel-server/, /tunnel-client/, /get-p2pList, /get-p2pNode/, /get-proxy/) and the
// application's views (/p2p-setting, /p2p-client, /proxy-mgmt, /reverse-proxy) on one
// installation that is its own relay. Every click's request is compared with what the page
// must send; curl is the visitor of whatever the clicks opened.
import { execFileSync } from 'node:child_process';
import { run, mobile, check, equal, clickSettled } from './harness.mjs';
import { recorder, until, answers, reloadAfter, checkPeriod, adminPage as signedIn } from './clicks.mjs';

const API = '/api/qv/v1';
const TEMPLATE = 'webTpl1';
const P2P_TOKEN = 'p2pTok1';

// The target's body through curl with `args`; null when curl fails (refused, 407, ...).
function curl(url, ...args) {
  try {
    return execFileSync('curl', ['-sSf', '--max-time', '10', ...args, url], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return null;
  }
}

run(async (h) => {
  const { password, aName, evil, targetPort, ports, body, proxyTarget } = h.args;
  // The proxies reach no local address: their target is in the test's network namespace.
  const proxied = (...args) => (proxyTarget ? curl(proxyTarget, ...args) : undefined);
  const reached = proxyTarget ? body : undefined;
  const refused = proxyTarget ? null : undefined;
  const at = (port) => curl(`http://127.0.0.1:${port}/`);
  const adminPage = (options) => signedIn(h, password, options);
  const noMarkupRan = async (page) => equal(await page.evaluate(() => window.__x), undefined, 'markup ran');
  // Element Plus: the input of a form item by its label; the visible message box.
  const input = (scope, label) => scope.locator('.el-form-item').filter({ hasText: label }).locator('input').first();
  const box = (page) => page.locator('.el-message-box:visible');
  // A click in a view and the answer to the request it sends.
  const answered = (page, locator, route) =>
    Promise.all([page.waitForResponse((r) => new URL(r.url()).pathname.endsWith(`/${route}`)), locator.click()]);

  await h.test('proxies: SOCKS5 and HTTP set and started from page and view, passwords hidden and kept', async () => {
    const page = await adminPage();
    const said = answers(page);
    const rec = recorder(page);
    await page.goto('/get-proxy/');
    equal(await page.title(), '代理管理', 'title');
    const socks = page.locator('#socks5');
    const field = (section, n) => section.locator(`[name=${n}]`);
    for (const [name, value, message] of [
      ['username', 'ab', '用户名为空或3-15位字母或数字'],
      ['password', 'x', '密码为空或2-64位字母或数字'],
      ['password', '', '密码不能为空'],
      ['port', '70000', '端口取值范围是1-65535'],
    ]) {
      await field(socks, 'username').fill('sockUser');
      await field(socks, 'password').fill('sockPass1');
      await field(socks, 'port').fill(String(ports.socks));
      await field(socks, name).fill(value);
      await socks.getByRole('button', { name: '更新' }).click();
      await until(`alert ${message}`, () => said.length > 0, 5000);
      equal(said.splice(0), [message], `check of ${name}=${value}`);
    }
    equal(rec.changes(), [], 'requests despite failed checks');
    await field(socks, 'port').fill(String(ports.socks));
    await reloadAfter(page, socks.getByRole('button', { name: '更新' }));
    equal(await field(socks, 'password').inputValue(), '***', 'stored password shown');
    const viaSocks = (user) => proxied('--socks5-hostname', `127.0.0.1:${ports.socks}`, '--proxy-user', user);
    equal(viaSocks('sockUser:sockPass1'), reached, 'curl through SOCKS5');
    equal(viaSocks('sockUser:wrongPass'), refused, 'SOCKS5 with a wrong password');
    // Saved unchanged: "***" goes back and the stored password stays.
    await reloadAfter(page, socks.getByRole('button', { name: '更新' }));
    equal(rec.changes(), [
      { method: 'POST', path: '/update-socks5', form: { username: 'sockUser', password: 'sockPass1', port: String(ports.socks) } },
      { method: 'POST', path: '/update-socks5', form: { username: 'sockUser', password: '***', port: String(ports.socks) } },
    ], 'page requests');
    equal(said.splice(0), ['success', 'success'], 'answers');
    equal(viaSocks('sockUser:sockPass1'), reached, 'curl after saving unchanged');
    const noPassword = await page.context().request.post(`${API}/update-socks5`, { form: { username: 'sockUser', password: '', port: String(ports.socks) } });
    equal((await noPassword.json()).errMsg, 'password is null', 'user without password');
    const json = await (await page.context().request.get(`${API}/get-proxy`)).json();
    equal([json.socks5.password, json.proxy.password], ['***', '***'], 'JSON passwords');
    await h.shot(page, 'proxy-page-desktop');

    // The view: the HTTP proxy set, stopped; SOCKS5 stopped and started again.
    const view = await adminPage();
    const vrec = recorder(view);
    await view.goto('/proxy-mgmt');
    equal(await view.title(), '正向代理', 'view title');
    const card = view.locator('.proxy-card');
    await until('view filled', async () => (await input(card, '密码').inputValue()) === '***', 10000);
    vrec.clear();
    await input(card, '用户名').fill('webUser');
    await input(card, '密码').fill('webPass22');
    await input(card, '端口').fill(String(ports.http));
    await card.getByRole('button', { name: '更新' }).click();
    await card.locator('.proxy-status').getByText('running').waitFor();
    await until('password hidden again', async () => (await input(card, '密码').inputValue()) === '***', 10000);
    const viaHttp = (user) => proxied('-x', `http://127.0.0.1:${ports.http}`, '--proxy-user', user);
    equal(viaHttp('webUser:webPass22'), reached, 'curl -x');
    equal(viaHttp('webUser:wrong'), refused, 'HTTP proxy with a wrong password');
    await answered(view, card.getByRole('button', { name: '更新' }), 'update-proxy');
    equal(viaHttp('webUser:webPass22'), reached, 'curl -x after saving unchanged');
    await card.getByRole('button', { name: '停止' }).click();
    await card.getByRole('button', { name: '启动' }).waitFor();
    equal(viaHttp('webUser:webPass22'), refused, 'stopped HTTP proxy');
    const vsocks = view.locator('.socks5-card');
    await vsocks.getByRole('button', { name: '停止' }).click();
    await vsocks.getByRole('button', { name: '启动' }).click();
    await vsocks.getByRole('button', { name: '停止' }).waitFor();
    equal(vrec.changes(), [
      { method: 'POST', path: `${API}/update-proxy`, form: { username: 'webUser', password: 'webPass22', port: String(ports.http) } },
      { method: 'POST', path: `${API}/update-proxy`, form: { username: 'webUser', password: '***', port: String(ports.http) } },
      { method: 'POST', path: `${API}/stop-proxy`, form: {} },
      { method: 'POST', path: `${API}/stop-socks5`, form: {} },
      { method: 'POST', path: `${API}/start-socks5`, form: { username: 'sockUser', password: '***', port: String(ports.socks) } },
    ], 'view requests');
    equal(viaSocks('sockUser:sockPass1'), reached, 'SOCKS5 started from the view keeps its password');
    await h.shot(view, 'proxy-view-desktop');

    // The page starts the HTTP proxy again; /get-socks5/ shows the same page.
    await page.goto('/get-socks5/');
    equal(await page.title(), '代理管理', '/get-socks5/ title');
    await reloadAfter(page, page.locator('#http-proxy').getByRole('button', { name: '启动' }));
    equal(rec.changes(), [{ method: 'POST', path: '/start-proxy', form: { username: 'webUser', password: '***', port: String(ports.http) } }], 'start from the page');
    equal(viaHttp('webUser:webPass22'), reached, 'HTTP proxy started from the page');
  });

  await h.test('port forwarder view: an entry carries curl; stop, update by original name, start, delete', async () => {
    const page = await adminPage();
    const rec = recorder(page);
    let dialogs = 0;
    page.on('dialog', (d) => { dialogs++; d.dismiss(); });
    await page.goto('/reverse-proxy');
    equal(await page.title(), '反向代理', 'title');
    const dialog = page.locator('.el-dialog');
    await page.getByRole('button', { name: '新增' }).click();
    await input(dialog, '名称').fill(evil);
    await input(dialog, '目标端口').fill(String(targetPort));
    await input(dialog, '映射端口').fill(String(ports.fwd1));
    await clickSettled(dialog.getByRole('button', { name: '确定' }));
    const row = page.locator('.forward-rows tbody tr').first();
    await row.getByText('运行中').waitFor();
    equal(await row.locator('td').first().innerText(), evil, 'name as text');
    await noMarkupRan(page);
    equal(at(ports.fwd1), body, 'through the forwarder');
    await h.shot(page, 'forwarder-view-desktop');
    await row.getByRole('button', { name: '停止' }).click();
    await row.getByText('已停止').waitFor();
    equal(at(ports.fwd1), null, 'stopped entry refuses');
    await row.getByRole('button', { name: '更新' }).click();
    await input(dialog, '名称').fill('fwd2');
    await input(dialog, '映射端口').fill(String(ports.fwd2));
    await clickSettled(dialog.getByRole('button', { name: '确定' }));
    const renamed = page.locator('.forward-rows tbody tr').filter({ hasText: 'fwd2' });
    // An entry is changed while stopped and started on its own.
    await renamed.getByRole('button', { name: '启动' }).click();
    await renamed.getByText('运行中').waitFor();
    equal(at(ports.fwd2), body, 'through the updated entry');
    await renamed.getByRole('button', { name: '删除' }).click();
    await box(page).getByText('确定删除 fwd2 ?').waitFor();
    await clickSettled(box(page).getByRole('button', { name: /确定|OK/ }));
    await until('entry gone', async () => (await page.locator('.forward-rows tbody tr').count()) === 0, 15000);
    equal(rec.changes(), [
      { method: 'POST', path: `${API}/add-reverse-proxy`, form: { name: evil, targetIP: '127.0.0.1', targetPort: String(targetPort), mappingPort: String(ports.fwd1), protocol: 'TCP' } },
      { method: 'POST', path: `${API}/stop-reverse-proxy`, form: { name: evil, flag: 'off' } },
      { method: 'POST', path: `${API}/update-reverse-proxy`, form: { name: 'fwd2', targetIP: '127.0.0.1', targetPort: String(targetPort), mappingPort: String(ports.fwd2), protocol: 'TCP', originalName: evil } },
      { method: 'POST', path: `${API}/start-reverse-proxy`, form: { name: 'fwd2' } },
      { method: 'POST', path: `${API}/delete-reverse-proxy`, form: { name: 'fwd2' } },
    ], 'view requests');
    equal(at(ports.fwd2), null, 'deleted entry refuses');
    equal(dialogs, 0, 'browser dialogs');
  });

  const template = { remark: evil, token: TEMPLATE, downloadSpeed: '1M', uploadSpeed: '512K', mappingNum: '5',
                     totalSize: '1G', totalConnectNum: '20', validTime: '2030-01-01', portScope: String(ports.tunnelMap) };

  await h.test('tunnel server page: listen port, a template with its checks, saved unchanged keeps its values', async () => {
    const page = await adminPage();
    const said = answers(page);
    const rec = recorder(page);
    await page.goto('/tunnel-server/');
    equal(await page.title(), '隧道服务端', 'title');
    await page.locator('#tunnel-server [name=listenPort]').fill(String(ports.tunnel));
    await reloadAfter(page, page.locator('#tunnel-server').getByRole('button', { name: '启动' }));
    await page.locator('#tunnel-server').getByRole('button', { name: '停止' }).waitFor();
    equal(rec.changes(), [{ method: 'POST', path: '/update-tunnel-server', form: { listenPort: String(ports.tunnel) } }], 'server start');
    equal(said.splice(0), ['success'], 'server answer');
    const form = page.locator('#template-form');
    const fill = async (values) => { for (const [k, v] of Object.entries(values)) await form.locator(`[name=${k}]`).fill(v); };
    for (const [name, value, message] of [
      ['token', '', 'token不能为空'],
      ['downloadSpeed', '1X', '下载速度格式错误(如1M)'],
      ['totalSize', 'lots', '总流量格式错误(如1G)'],
      ['mappingNum', '70000', '映射数取值范围是0-65535'],
      ['validTime', '2030/01/01', '有效期格式错误(如2030-01-01, 0为不限)'],
      ['portScope', '1;2', '端口范围格式错误(请使用,和-分割)'],
    ]) {
      await fill({ ...template, [name]: value });
      await form.getByRole('button', { name: '新增' }).click();
      await until(`alert ${message}`, () => said.length > 0, 5000);
      equal(said.splice(0), [message], `check of ${name}=${value}`);
    }
    equal(rec.changes(), [], 'requests despite failed checks');
    await fill(template);
    await reloadAfter(page, form.getByRole('button', { name: '新增' }));
    const row = page.locator(`#template-list tr[data-token=${TEMPLATE}]`);
    const shown = async () => Object.fromEntries(await row.locator('input[name]').evaluateAll((is) => is.map((i) => [i.name, i.value])));
    const { token, ...kept } = template;
    equal(await shown(), { downloadSpeed: '1M', uploadSpeed: '512K', totalSize: '1G', mappingNum: '5', totalConnectNum: '20', validTime: '2030-01-01', portScope: kept.portScope, remark: evil }, 'row values');
    await noMarkupRan(page);
    await reloadAfter(page, row.getByRole('button', { name: '更新' }));
    equal(await shown(), { downloadSpeed: '1M', uploadSpeed: '512K', totalSize: '1G', mappingNum: '5', totalConnectNum: '20', validTime: '2030-01-01', portScope: kept.portScope, remark: evil }, 'row values after saving unchanged');
    equal(rec.changes(), [
      { method: 'POST', path: '/add-tunnel-template', form: template },
      { method: 'POST', path: '/update-tunnel-template', form: template },
    ], 'page requests');
    equal(said.splice(0), ['success', 'success'], 'answers');
    await h.shot(page, 'tunnel-server-page-desktop');
  });

  await h.test('P2P server from the view and the settings page, relay off and on', async () => {
    const view = await adminPage();
    const rec = recorder(view);
    await view.goto('/p2p-setting');
    equal(await view.title(), 'P2P设置', 'title');
    const server = view.locator('.p2p-server');
    await input(server, '端口').fill(String(ports.p2p));
    await server.locator('.relay-switch').click();
    await server.getByRole('button', { name: '更新&启动' }).click();
    await server.locator('.server-state').getByText('运行中').waitFor();
    await server.locator('.relay-switch').click();
    await answered(view, server.getByRole('button', { name: '更新&启动' }), 'start-p2pServer');
    // The client count: stored unchanged, the restart question answered no.
    const clients = view.locator('.p2p-clients');
    const count = await input(clients, '最大数量').inputValue();
    await clients.getByRole('button', { name: '更新' }).click();
    await box(view).getByText('更新成功，是否重启软件?').waitFor();
    await clickSettled(box(view).getByRole('button', { name: /取消|Cancel/ }));
    const popup = view.waitForEvent('popup');
    await server.getByRole('button', { name: '查看连接状态' }).click();
    check(/^\/get-p2pNode\/?$/.test(new URL((await popup).url()).pathname), 'connection state page');
    equal(rec.changes(), [
      { method: 'POST', path: `${API}/start-p2pServer`, form: { lport: String(ports.p2p), closeTransfer: 'off' } },
      { method: 'POST', path: `${API}/start-p2pServer`, form: { lport: String(ports.p2p), closeTransfer: 'on' } },
      { method: 'POST', path: `${API}/update-p2pClientNum`, form: { maxP2PClientNum: count } },
    ], 'view requests');
    await h.shot(view, 'p2p-setting-view-desktop');

    const page = await adminPage();
    const said = answers(page);
    const prec = recorder(page);
    await page.goto('/setting');
    // The client count: the page's own range, then the handler's narrower one.
    const counts = page.locator('#p2p-client');
    await counts.locator('[name=maxP2PClientNum]').fill('0');
    await counts.getByRole('button', { name: '更新' }).click();
    await until('alert', () => said.length > 0, 5000);
    await counts.locator('[name=maxP2PClientNum]').fill('200');
    await reloadAfter(page, counts.getByRole('button', { name: '更新' }));
    equal(said.splice(0), ['取值范围是1-1000', 'update failed(5~100)'], 'client count answers');
    const section = page.locator('#p2p-server');
    await section.locator('[name=closeTransfer]').selectOption('off');
    await reloadAfter(page, section.getByRole('button', { name: '更新&启动' }));
    equal(await section.locator('[name=closeTransfer]').inputValue(), 'off', 'relay shown off');
    await reloadAfter(page, section.getByRole('button', { name: '更新&启动' }));
    const config = async () => (await (await page.context().request.get(`${API}/get-p2pConfig`)).json()).p2pServer;
    equal((await config()).closeTransfer, true, 'relay off after saving unchanged');
    await section.locator('[name=closeTransfer]').selectOption('on');
    await reloadAfter(page, section.getByRole('button', { name: '更新&启动' }));
    equal(prec.changes(), [
      { method: 'POST', path: '/update-p2pClientNum', form: { maxP2PClientNum: '200' } },
      { method: 'POST', path: '/start-p2pServer', form: { lport: String(ports.p2p), closeTransfer: 'off' } },
      { method: 'POST', path: '/start-p2pServer', form: { lport: String(ports.p2p), closeTransfer: 'off' } },
      { method: 'POST', path: '/start-p2pServer', form: { lport: String(ports.p2p), closeTransfer: 'on' } },
    ], 'settings page requests');
    equal(said.splice(0), ['success', 'success', 'success'], 'answers');
    const c = await config();
    equal([c.closeTransfer, c.serverStatus, c.serverListenPort], [false, true, ports.p2p], 'server record');
  });

  await h.test('tunnel client page: no relay, then the template carries curl through its mapping; stop, restart', async () => {
    const page = await adminPage();
    const said = answers(page);
    const rec = recorder(page);
    const api = page.context().request;
    equal((await (await api.post('/unselect-server')).json()).errMsg, 'success', 'unselect');
    await page.goto('/tunnel-client/');
    equal(await page.title(), '隧道客户端', 'title');
    await page.locator('#no-server').getByText('请先选择服务器!').waitFor();
    const form = page.locator('#mapping-form');
    await form.locator('[name=name]').fill('web1');
    await form.locator('[name=targetPort]').fill(String(targetPort));
    await form.getByRole('button', { name: '新增' }).click();
    await until('alert', () => said.length > 0, 5000);
    equal(said.splice(0), ['请先选择服务器!'], 'refused without a relay');
    equal(rec.changes(), [], 'requests without a relay');
    // The relay lists the tunnel and P2P ports started from the browser; then it is chosen.
    await until('ports at the data centre', async () => {
      const rows = (await (await api.get('/get-server?scope=all')).json()).data || [];
      return rows.some((r) => r.Name === aName && r.TunnelServerPort === ports.tunnel && r.P2PServerPort === ports.p2p);
    });
    equal((await (await api.post('/select-server', { form: { name: aName } })).json()).errMsg, 'connect self success', 'select');

    await page.goto('/tunnel-client/');
    await page.locator('#tunnel-client [name=token]').fill(TEMPLATE);
    await reloadAfter(page, page.getByRole('button', { name: '更新&启动' }));
    const tips = page.locator('#client-tips');
    await until('client connected', async () => {
      await page.goto('/tunnel-client/');
      return (await tips.textContent()) === '连接服务端成功';
    });
    await form.locator('[name=name]').fill('web1');
    await form.locator('[name=targetPort]').fill(String(targetPort));
    await form.locator('[name=mappingPort]').fill(String(ports.tunnelMap));
    await reloadAfter(page, form.getByRole('button', { name: '新增' }));
    await until('curl through the tunnel', () => at(ports.tunnelMap) === body);
    await page.reload();
    const policy = async (cls) => (await page.locator(`#client-policy .${cls}`).textContent()).trim();
    check((await policy('qv-download')).startsWith('1'), `download speed ${await policy('qv-download')}`);
    check((await policy('qv-upload')).startsWith('512'), `upload speed ${await policy('qv-upload')}`);
    check(/\/ 1(\.0+)?G$/.test(await policy('qv-volume')), `volume ${await policy('qv-volume')}`);
    check((await policy('qv-connections')).endsWith('/ 20'), `connections ${await policy('qv-connections')}`);
    equal(await policy('qv-mappings'), '5', 'mapping count');
    equal(await policy('qv-valid'), '2030-01-01', 'valid date');
    await h.shot(page, 'tunnel-client-page-desktop');
    await reloadAfter(page, page.locator('#tunnel-client').getByRole('button', { name: '停止' }));
    await until('stopped tunnel refuses', () => at(ports.tunnelMap) === null);
    await reloadAfter(page, page.getByRole('button', { name: '更新&启动' }));
    await until('curl after the restart', () => at(ports.tunnelMap) === body);
    const row = page.locator('#mapping-list tr[data-name=web1]');
    await page.reload();
    await reloadAfter(page, row.getByRole('button', { name: '停止' }));
    await reloadAfter(page, row.getByRole('button', { name: '启动' }));
    await until('curl after the mapping started again', () => at(ports.tunnelMap) === body);
    const mapping = { name: 'web1', mappingPort: String(ports.tunnelMap), targetPort: String(targetPort), targetIP: '127.0.0.1', protocol: 'tcp' };
    equal(rec.changes(), [
      { method: 'POST', path: '/update-tunnel-client', form: { token: TEMPLATE } },
      { method: 'POST', path: '/add-tunnel-mapping', form: mapping },
      { method: 'POST', path: '/stop-tunnel-client', form: {} },
      { method: 'POST', path: '/update-tunnel-client', form: { token: TEMPLATE } },
      { method: 'POST', path: '/stop-tunnel-mapping', form: { name: 'web1' } },
      { method: 'POST', path: '/update-tunnel-mapping', form: mapping },
    ], 'page requests');

    // The server side: the template stopped and deleted, the server stopped.
    await page.goto('/tunnel-server/');
    const trow = page.locator(`#template-list tr[data-token=${TEMPLATE}]`);
    await reloadAfter(page, trow.getByRole('button', { name: '停止' }));
    equal(await trow.locator('.qv-status').textContent(), '未生效', 'stopped template');
    await reloadAfter(page, trow.getByRole('button', { name: '删除' }));
    await reloadAfter(page, page.locator('#tunnel-server').getByRole('button', { name: '停止' }));
    equal(rec.changes(), [
      { method: 'POST', path: '/stop-tunnel-template', form: { token: TEMPLATE } },
      { method: 'POST', path: '/delete-tunnel-template', form: { token: TEMPLATE } },
      { method: 'POST', path: '/stop-tunnel-server', form: {} },
    ], 'server page requests');
    check(said.includes(`确定删除 ${TEMPLATE} ?`), `question: ${JSON.stringify(said)}`);
    equal(await trow.count(), 0, 'deleted template');
  });

  await h.test('P2P clients: both slots set from page and view pair; node list, menu, refresh switch', async () => {
    const page = await adminPage();
    const said = answers(page);
    const rec = recorder(page);
    await page.goto('/get-p2pList?id=0');
    equal(await page.title(), 'P2P映射', 'title');
    const client = page.locator('#p2p-client');
    const field = (n) => client.locator(`[name=${n}]`);
    for (const [name, value, message] of [
      ['name', 'x'.repeat(51), '名称最多50个字符'],
      ['token', 'ab', 'token为3-20位字母或数字'],
      ['token', 'has space', 'token为3-20位字母或数字'],
      ['token', 'x'.repeat(21), 'token为3-20位字母或数字'],
    ]) {
      await field('name').fill(evil);
      await field('token').fill(P2P_TOKEN);
      await field(name).fill(value);
      await client.getByRole('button', { name: '更新&启动' }).click();
      await until(`alert ${message}`, () => said.length > 0, 5000);
      equal(said.splice(0), [message], `check of ${name}=${value}`);
    }
    equal(rec.changes(), [], 'requests despite failed checks');
    await field('name').fill(evil);
    await field('token').fill(P2P_TOKEN);
    await field('brFlag').check();
    await reloadAfter(page, client.getByRole('button', { name: '更新&启动' }));
    equal(await page.locator('#client-name').textContent(), evil, 'slot name as text');
    await noMarkupRan(page);

    const view = await adminPage();
    const vrec = recorder(view);
    await view.goto('/p2p-client');
    equal(await view.title(), 'P2P客户端', 'view title');
    await view.locator('.slot-choice').click();
    await view.getByRole('option', { name: '客户端1', exact: true }).click();
    const card = view.locator('.p2p-client');
    await input(card, '名称').fill('slotTwo');
    await input(card, 'token').fill(P2P_TOKEN);
    if (!(await card.locator('.client-relay').evaluate((e) => e.classList.contains('is-checked'))))
      await card.locator('.client-relay').click();
    await card.getByRole('button', { name: '更新&启动' }).click();
    await card.locator('.client-state').getByText('运行中').waitFor();
    const result = async (id) => (await (await page.context().request.get(`${API}/get-p2pList?id=${id}`)).json()).p2pClient.result;
    await until('both slots linked', async () => (await result(0)).startsWith('P2P建立成功') && (await result(1)).startsWith('P2P建立成功'), 90000);
    await card.locator('.client-result').getByText(/^P2P建立成功/).waitFor({ timeout: 10000 });
    equal(vrec.changes(), [
      { method: 'POST', path: `${API}/update-p2pClient`, form: { brFlag: 'on', token: P2P_TOKEN, id: '1', name: 'slotTwo' } },
    ], 'view requests');
    await h.shot(view, 'p2p-client-view-desktop');

    // The rendezvous server's page lists both slots and reloads itself after 3 s.
    const nodes = await adminPage();
    await nodes.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
    await nodes.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
    await nodes.goto('/get-p2pNode/');
    equal(await nodes.title(), 'P2P连接状态', 'node page title');
    equal(await nodes.locator('#node-list tbody tr').evaluateAll((rs) => rs.map((r) => r.cells[0].textContent)), [P2P_TOKEN, P2P_TOKEN], 'both slots listed');
    let loads = 0;
    nodes.on('load', () => loads++);
    await nodes.clock.runFor(2900);
    await nodes.waitForTimeout(300);
    equal(loads, 0, 'node page reloads before 3 s');
    await nodes.clock.runFor(200);
    await until('node page reloaded', () => loads === 1, 10000);
    await h.shot(nodes, 'p2p-node-page-desktop');

    // The menu lists the slots by name; the refresh switch reloads with refresh=on and off.
    await page.goto('/get-p2pList?id=0');
    const menu = await page.locator('.qv-menu a.qv-p2p').evaluateAll((as) => as.map((a) => [a.getAttribute('href'), a.textContent]));
    equal(menu.slice(0, 2), [['/get-p2pList?id=0', `客户端0(${evil})`], ['/get-p2pList?id=1', '客户端1(slotTwo)']], 'menu');
    await noMarkupRan(page);
    await page.locator('#auto-refresh').check();
    await page.waitForURL(/refresh=on$/);
    check(await page.locator('#auto-refresh').isChecked(), 'refresh switch on');
    await page.locator('#auto-refresh').uncheck();
    await page.waitForURL(/refresh=off$/);
    await h.shot(page, 'p2p-page-desktop');
    equal(rec.changes(), [
      { method: 'POST', path: '/update-p2pClient', form: { brFlag: 'on', token: P2P_TOKEN, id: '0', name: evil } },
    ], 'page requests');
    equal(said.splice(0), ['success'], 'answers');
  });

  await h.test('P2P mapping: a listen mapping carries curl to the target; stop, update, delete, all', async () => {
    const page = await adminPage();
    const said = answers(page);
    const rec = recorder(page);
    await page.goto('/get-p2pList?id=0');
    const form = page.locator('#listen-form');
    await form.locator('[name=name]').fill('lst1');
    await form.locator('[name=lport]').fill(String(ports.listen));
    await form.locator('[name=cport]').fill(String(targetPort));
    await reloadAfter(page, form.getByRole('button', { name: '新增' }));
    await until('curl through the P2P link', () => at(ports.listen) === body, 60000);
    const row = page.locator('#listen-list tr[data-name=lst1]');
    await reloadAfter(page, row.getByRole('button', { name: '停止' }));
    await until('stopped mapping refuses', () => at(ports.listen) === null, 15000);
    await reloadAfter(page, row.getByRole('button', { name: '更新' }));
    await until('curl after the update', () => at(ports.listen) === body, 60000);
    await reloadAfter(page, page.getByRole('button', { name: '全部停止' }));
    await reloadAfter(page, page.getByRole('button', { name: '全部重启' }));
    await until('curl after restarting all', () => at(ports.listen) === body, 60000);
    await reloadAfter(page, row.getByRole('button', { name: '删除' }));
    const listen = { name: 'lst1', lport: String(ports.listen), cport: String(targetPort), cip: '127.0.0.1', id: '0', protocol: 'tcp' };
    equal(rec.changes(), [
      { method: 'POST', path: '/start-p2pListen', form: listen },
      { method: 'POST', path: '/stop-p2pListen', form: { name: 'lst1', flag: 'off', id: '0' } },
      { method: 'POST', path: '/update-p2pListen', form: listen },
      { method: 'POST', path: '/stop-all-p2pListen', form: { flag: 'on' } },
      { method: 'POST', path: '/restart-all-p2pListen', form: { flag: 'on' } },
      { method: 'POST', path: '/delete-p2pListen', form: { name: 'lst1', id: '0' } },
    ], 'page requests');
    check(said.includes('确定删除 lst1 ?'), `question: ${JSON.stringify(said)}`);
    equal(await row.count(), 0, 'deleted mapping');
    await until('deleted mapping refuses', () => at(ports.listen) === null, 15000);

    // The view: a mapping added on the first slot carries curl, then is deleted.
    const view = await adminPage();
    const vrec = recorder(view);
    await view.goto('/p2p-client');
    await view.locator('.p2p-client .client-result').getByText(/^P2P建立成功/).waitFor({ timeout: 10000 });
    vrec.clear();
    await view.getByRole('button', { name: '新增' }).click();
    const dialog = view.locator('.el-dialog');
    await input(dialog, '名称').fill('lst2');
    await input(dialog, '本地端口').fill(String(ports.listen));
    await input(dialog, '对端端口').fill(String(targetPort));
    await clickSettled(dialog.getByRole('button', { name: '确定' }));
    const vrow = view.locator('.listen-rows tbody tr').filter({ hasText: 'lst2' });
    await vrow.waitFor();
    await until('curl through the view\'s mapping', () => at(ports.listen) === body, 60000);
    await h.shot(view, 'p2p-client-view-mapping-desktop');
    await vrow.getByRole('button', { name: '停止' }).click();
    await until('stopped view mapping refuses', () => at(ports.listen) === null, 15000);
    await vrow.getByRole('button', { name: '删除' }).click();
    await box(view).getByText('确定删除 lst2 ?').waitFor();
    await clickSettled(box(view).getByRole('button', { name: /确定|OK/ }));
    await until('view mapping gone', async () => (await vrow.count()) === 0, 15000);
    equal(vrec.changes(), [
      { method: 'POST', path: `${API}/start-p2pListen`, form: { ...listen, name: 'lst2' } },
      { method: 'POST', path: `${API}/stop-p2pListen`, form: { name: 'lst2', flag: 'off', id: '0' } },
      { method: 'POST', path: `${API}/delete-p2pListen`, form: { name: 'lst2', id: '0' } },
    ], 'view requests');
  });

  await h.test('views refresh: get-p2pList every 5 s, get-proxy every 10 s, reverse-proxy every 5 s', async () => {
    for (const [path, read, ms] of [
      ['/p2p-client', `${API}/get-p2pList?id=0`, 5000],
      ['/proxy-mgmt', `${API}/get-proxy`, 10000],
      ['/reverse-proxy', `${API}/reverse-proxy`, 5000],
    ])
      await checkPeriod(await adminPage(), path, read, ms);
  });

  await h.test('screenshots: mobile', async () => {
    for (const [path, name] of [
      ['/tunnel-server/', 'tunnel-server-page'], ['/tunnel-client/', 'tunnel-client-page'],
      ['/get-p2pList?id=0', 'p2p-page'], ['/get-p2pNode/', 'p2p-node-page'], ['/get-proxy/', 'proxy-page'],
      ['/p2p-setting', 'p2p-setting-view'], ['/p2p-client', 'p2p-client-view'],
      ['/proxy-mgmt', 'proxy-view'], ['/reverse-proxy', 'forwarder-view'],
    ]) {
      const page = await adminPage(mobile);
      await page.goto(path);
      await page.waitForLoadState('networkidle');
      await noMarkupRan(page);
      await h.shot(page, `${name}-mobile`);
    }
  });

  // A linked slot switched off and on again: its event loop ends with the slot's tasks.
  await h.test('P2P slot switched off and on from the page', async () => {
    const page = await adminPage();
    const said = answers(page);
    const rec = recorder(page);
    await page.goto('/get-p2pList?id=0');
    const client = page.locator('#p2p-client');
    await reloadAfter(page, client.getByRole('button', { name: '停止' }));
    await reloadAfter(page, client.getByRole('button', { name: '启动', exact: true }));
    equal(rec.changes(), [
      { method: 'POST', path: '/stop-p2pClient', form: { id: '0' } },
      { method: 'POST', path: '/start-p2pClient', form: { id: '0' } },
    ], 'page requests');
    equal(said.splice(0), ['success', 'success'], 'answers');
  });
});
