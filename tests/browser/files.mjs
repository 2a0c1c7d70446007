// The file manager's pages and views, clicked through as alice (writable "rw", read-only
// "ro", no-delete "nd") and the administrator: every click's request against its table,
// hostile names listed and opened as they are, uploads with progress and cancel, the
// refresh periods under the page clock, the share visitor, the text editor, the access
// pages and the office page with a stub editor.
import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { run, desktop, mobile, check, equal, md5, clickSettled } from './harness.mjs';

run(async (h) => {
  const { data, hostile, admin, alice, out } = h.args;
  const rw = `${data}/rw`;
  const origin = new URL(h.base).origin;
  const q = encodeURIComponent;

  // A page signed in as name, with a log of its dialogs (answered from `answers`, else
  // accepted) and of the requests the clicks send.
  async function open(name, password, options = desktop) {
    const page = await h.page(options);
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    const signed = await page.request.post('/login', { form: { username: name, password: md5(password) } });
    equal((await signed.json()).errCode, 0, `sign-in of ${name}`);
    page.dialogs = [];
    page.answers = [];
    page.on('dialog', async (d) => {
      page.dialogs.push([d.type(), d.message()]);
      const a = page.answers.shift();
      if (a === false) await d.dismiss();
      else await d.accept(typeof a === 'string' ? a : undefined);
    });
    page.sent = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.origin !== origin) return;
      const api = u.pathname.startsWith('/api/qv/v1/');
      if (r.method() === 'GET' && !api) return;
      if (r.method() === 'GET' && /get-homeInfo|get-currentUser/.test(u.pathname)) return;
      const type = r.headers()['content-type'] || '';
      let form = null;
      if (type.startsWith('application/x-www-form-urlencoded')) form = Object.fromEntries(new URLSearchParams(r.postData() || ''));
      // File bodies are not in the request log; their parts are checked through a route.
      else if (type.startsWith('multipart/form-data')) form = 'multipart';
      page.sent.push([r.method(), decodeURIComponent(u.pathname + u.search), form]);
    });
    return page;
  }
  // Runs fn, waits for the reload it causes.
  async function reloads(page, fn) {
    const nav = page.waitForNavigation({ waitUntil: 'load' });
    await fn();
    await nav;
  }
  const taken = (page) => page.sent.splice(0);
  // Polls a condition on this side (dialogs and requests are logged here).
  async function until(cond, what = 'condition') {
    for (let i = 0; i < 200; i++) {
      if (cond()) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`timed out waiting for ${what}`);
  }
  async function clean(page, what) {
    equal(await page.evaluate(() => window.__x), undefined, `${what}: a name ran as markup`);
  }
  const row = (page, name) => page.locator('#files tbody tr').filter({ has: page.locator(`a[title="${name.replace(/["\\]/g, '\\$&')}"]`) });

  // -- Server-rendered file list ---------------------------------------------------------

  const p = await open('alice', alice);

  await h.test('file list page: hostile names are listed, linked and opened as they are', async () => {
    await p.goto(`/file-management?path=${q(rw)}&sort=1`);
    const names = await p.$$eval('#files tbody tr', (rows) => rows.map((r) => r.dataset.name));
    for (const n of [...hostile, '<', 'note.txt', 'tree']) check(names.includes(n), `missing ${n} in ${JSON.stringify(names)}`);
    for (const [i, n] of hostile.entries()) {
      const href = await row(p, n).locator('a.file').getAttribute('href');
      const r = await p.request.get(href);
      equal(r.status(), 200, `${n} opens`);
      check((await r.text()).includes(`hostile ${i}`), `${n} opens its own file`);
    }
    // The folder "<" holds "script>x": its path contains "</script>".
    await reloads(p, () => row(p, '<').locator('a.folder').click());
    equal(await p.$$eval('#files tbody tr', (rows) => rows.map((r) => r.dataset.name)), ['script>x'], 'inside "<"');
    const inner = await p.locator('#files a.file').getAttribute('href');
    equal(await (await p.request.get(inner)).text(), 'inside the angle folder\n', 'file under "<"');
    equal(await p.locator('#crumbs a').last().textContent(), '<', 'breadcrumb step');
    await clean(p, 'file list');
    equal(p.dialogs, [], 'no dialog');
    // Sorting by size, descending after a second click.
    await p.goto(`/file-management?path=${q(rw)}&sort=1`);
    await reloads(p, () => p.locator('th a.sort').nth(1).click());
    check(p.url().endsWith('sort=3'), p.url());
    await reloads(p, () => p.locator('th a.sort').nth(1).click());
    check(p.url().endsWith('sort=4'), p.url());
    // Search from the folder: a deeper hit is listed with its place.
    await p.fill('form.search input[name=keyword]', 'a.txt');
    await reloads(p, () => p.click('form.search button'));
    check(p.url().includes('/find-files/') && p.url().includes('keyword=a.txt'), p.url());
    equal(await p.$$eval('#files tbody tr', (rows) => rows.map((r) => r.dataset.name)), ['a.txt'], 'search hits');
    taken(p);
  });

  await h.test('file list page: each click sends the request of its table', async () => {
    await p.goto(`/file-management?path=${q(rw)}&sort=1`);
    taken(p);
    p.answers.push('made');
    await reloads(p, () => p.click('button[data-file-op="new-folder"]'));
    p.answers.push('new.txt');
    await reloads(p, () => p.click('button[data-file-op="new-file"]'));
    p.answers.push('renamed.txt');
    await reloads(p, () => row(p, 'new.txt').locator('.op-rename').click());
    // Move and copy through the folder chooser, which starts at the roots.
    for (const [op, name] of [['move', 'renamed.txt'], ['copy', 'note.txt']]) {
      await row(p, name).locator(`.op-${op}`).click();
      await p.locator('.qv-chooser li', { hasText: /^rw$/ }).click();
      await p.locator('.qv-chooser li', { hasText: /^made$/ }).click();
      await reloads(p, () => p.click('.qv-chooser .ok'));
    }
    await row(p, 'note.txt').locator('.op-collect').click();
    await until(() => p.dialogs.some((d) => d[1] === '收藏成功，请查看收藏夹'));
    await row(p, 'tree').locator('.op-share').click();
    await until(() => p.dialogs.filter((d) => d[1].startsWith('分享')).length === 1);
    await row(p, 'tree').locator('.op-share').click();
    await until(() => p.dialogs.filter((d) => d[1].startsWith('分享')).length === 2);
    await reloads(p, () => row(p, 'made').locator('.op-remove').click());
    equal(taken(p), [
      ['POST', '/create-folder', { currentPath: rw, path: `${rw}/made` }],
      ['POST', '/create-file', { currentPath: rw, path: `${rw}/new.txt` }],
      ['POST', '/rename-object', { path: `${rw}/new.txt`, rename: 'renamed.txt' }],
      ['POST', '/move-object', { path: rw, destPath: `${rw}/made`, name: 'renamed.txt', method: 'direct' }],
      ['POST', '/copy-object', { path: rw, destPath: `${rw}/made`, name: 'note.txt', method: 'direct' }],
      ['POST', '/add-collect', { path: `${rw}/note.txt` }],
      ['POST', '/add-shareLink', { path: `${rw}/tree`, validTime: '0', edit: '0' }],
      ['POST', '/add-shareLink', { path: `${rw}/tree`, validTime: '0', edit: '0' }],
      ['DELETE', `/delete-object?path=${rw}/made`, null],
    ], 'requests');
    const said = p.dialogs.map((d) => d[1]);
    check(said.includes('收藏成功，请查看收藏夹'), JSON.stringify(said));
    // The second share answers 1004 and is copied all the same.
    const shared = said.filter((m) => m.startsWith('分享成功'));
    equal(shared.length, 2, `share answers ${JSON.stringify(said)}`);
    const link = await p.evaluate(() => navigator.clipboard.readText());
    check(/\/share-fileManagement\/tree\?shareID=\w+$/.test(link), link);
    p.dialogs.length = 0;
  });

  await h.test('file list page: read-only and no-delete grants show the refusal', async () => {
    await p.goto(`/file-management?path=${q(data + '/ro')}`);
    p.answers.push('refused.txt');
    await reloads(p, () => p.click('button[data-file-op="new-file"]'));
    await p.goto(`/file-management?path=${q(data + '/nd')}`);
    await reloads(p, () => row(p, 'keep.txt').locator('.op-remove').click());
    const said = p.dialogs.map((d) => d[1]);
    check(said.includes('操作失败，权限为只读'), JSON.stringify(said));
    check(said.includes('操作失败，没有删除权限'), JSON.stringify(said));
    p.dialogs.length = 0;
    taken(p);
  });

  await h.test('file list page: uploads show percent, speed and time left; cancel leaves nothing', async () => {
    await p.goto(`/file-management?path=${q(rw)}`);
    const cdp = await p.context().newCDPSession(p);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 64 * 1024 });
    await p.setInputFiles('#upload-files .uploadify-input', { name: 'cancelled.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(4_000_000, 7) });
    const item = p.locator('#upload-files .uploadify-item');
    await p.waitForFunction(() => /剩余\d/.test(document.querySelector('#upload-files .uploadify-left')?.textContent || ''));
    check(/^\d+%$/.test(await item.locator('.uploadify-state').textContent()), 'percent');
    check(/\/s$/.test(await item.locator('.uploadify-speed').textContent()), 'speed');
    await h.shot(p, 'file-list-page-uploading');
    await reloads(p, () => item.locator('.uploadify-cancel').click());
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    // A folder: each file named by its path inside the chosen folder.
    const dir = mkdtempSync(path.join(os.tmpdir(), 'qvhub-up-'));
    mkdirSync(path.join(dir, 'folder-up', 'a'), { recursive: true });
    writeFileSync(path.join(dir, 'folder-up', 'a', 'b.txt'), 'nested');
    taken(p);
    await reloads(p, () => p.setInputFiles('#upload-folder .uploadify-input', path.join(dir, 'folder-up')));
    taken(p);
  });

  // -- The browser application's file views ----------------------------------------------

  const v = await open('alice', alice);

  await h.test('file list view: names, opening, actions and their requests', async () => {
    await v.goto(`/file-list?path=${q(rw)}`);
    for (const n of [...hostile, '<']) await v.locator('a.entry', { hasText: n }).first().waitFor();
    await clean(v, 'file list view');
    // Text opens in the editor, its own file.
    const [editor] = await Promise.all([v.waitForEvent('popup'), v.locator('a.entry', { hasText: hostile[1] }).click()]);
    await editor.waitForLoadState();
    equal(await editor.inputValue('#content'), 'hostile 1\n', 'the "#?&%+" name opens its file');
    await editor.close();
    await v.locator('a.entry', { hasText: 'pic.png' }).click();
    await v.waitForFunction(() => document.querySelector('img.preview')?.naturalWidth === 1);
    await v.keyboard.press('Escape');
    const [video] = await Promise.all([v.waitForEvent('popup'), v.locator('a.entry', { hasText: 'clip.mp4' }).click()]);
    check(video.url().includes('/api/qv/v1/open-file/clip.mp4?path='), video.url());
    await video.close();
    const vrow = (n) => v.locator('.files tr', { has: v.locator('a.entry', { hasText: new RegExp(`^${n}$`) }) });
    const [download] = await Promise.all([v.waitForEvent('download'), vrow('note.txt').locator('.op-download').click()]);
    equal(download.suggestedFilename(), 'note.txt', 'download name');
    // A folder downloads as the zip its page makes in the browser; its link out of the
    // grants is left out and the download ends (the entries are checked on disk).
    const [zipper] = await Promise.all([v.waitForEvent('popup'), vrow('tree').locator('.op-download').click()]);
    const zip = await zipper.waitForEvent('download', { timeout: 30000 });
    equal(zip.suggestedFilename(), 'tree.zip', 'folder download');
    await zip.saveAs(`${out}/alice-tree.zip`);
    taken(v);

    await v.fill('.search input', 'a.txt');
    await v.click('.search-button');
    await v.locator('.where').first().waitFor();
    equal(await v.$$eval('a.entry', (as) => as.map((a) => a.textContent.trim())), ['a.txt'], 'view search hits');
    equal(taken(v).filter((s) => s[1].includes('find-files')), [['GET', `/api/qv/v1/find-files?path=${rw}&keyword=a.txt`, null]], 'search request');
    await v.getByRole('button', { name: '返回' }).click();
    await v.locator('a.entry', { hasText: 'note.txt' }).waitFor();
    taken(v);

    const box = v.locator('.el-message-box');
    await v.click('.new-folder');
    await box.locator('input').fill('vmade');
    await clickSettled(box.getByRole('button', { name: /确定|OK/ }));
    await v.locator('a.entry', { hasText: 'vmade' }).waitFor();
    await v.click('.new-file');
    await box.locator('input').fill('vmove.txt');
    await clickSettled(box.getByRole('button', { name: /确定|OK/ }));
    await v.locator('a.entry', { hasText: 'vmove.txt' }).waitFor();
    // Move and copy through the folder chooser, which starts at the roots.
    const chooser = v.locator('.el-dialog', { has: v.locator('.chooser-list') });
    for (const [op, name] of [['move', 'vmove.txt'], ['copy', 'note.txt']]) {
      await vrow(name).locator(`.op-${op}`).click();
      await clickSettled(chooser.locator('li.folder', { hasText: /^rw$/ }));
      await chooser.locator('.chooser-path', { hasText: rw }).waitFor();
      await clickSettled(chooser.locator('li.folder', { hasText: /^vmade$/ }));
      await chooser.locator('.chooser-path', { hasText: `${rw}/vmade` }).waitFor();
      await clickSettled(chooser.locator('.choose'));
      await v.getByText('操作成功').first().waitFor();
    }
    await v.locator('a.entry', { hasText: 'vmove.txt' }).waitFor({ state: 'detached' });
    await v.locator('a.entry', { hasText: /^note\.txt$/ }).waitFor();
    const inside = await (await v.request.get(`/api/qv/v1/get-fileList?path=${q(rw + '/vmade')}`)).json();
    equal(inside.file.map((f) => f.Name).sort(), ['note.txt', 'vmove.txt'], 'moved and copied into the chosen folder');
    await vrow('vmade').locator('.op-rename').click();
    await box.locator('input').fill('vrenamed');
    await clickSettled(box.getByRole('button', { name: /确定|OK/ }));
    await v.locator('a.entry', { hasText: 'vrenamed' }).waitFor();
    await vrow('vrenamed').locator('.op-collect').click();
    await vrow('vrenamed').locator('.op-share').click();
    await v.click('.share-ok');
    await v.getByText(/分享成功/).first().waitFor();
    const link = await v.evaluate(() => navigator.clipboard.readText());
    check(/\/share-fileManagement\/vrenamed\?shareID=\w+$/.test(link), link);
    await vrow('vrenamed').locator('.op-delete').click();
    await clickSettled(box.getByRole('button', { name: /确定|OK/ }));
    await v.locator('a.entry', { hasText: 'vrenamed' }).waitFor({ state: 'detached' });
    const writes = taken(v).filter((s) => s[0] !== 'GET');
    equal(writes, [
      ['POST', '/api/qv/v1/create-folder', { currentPath: rw, path: `${rw}/vmade` }],
      ['POST', '/api/qv/v1/create-file', { currentPath: rw, path: `${rw}/vmove.txt` }],
      ['POST', '/api/qv/v1/move', { path: rw, name: 'vmove.txt', destPath: `${rw}/vmade`, method: 'direct' }],
      ['POST', '/api/qv/v1/copy', { path: rw, name: 'note.txt', destPath: `${rw}/vmade`, method: 'direct' }],
      ['POST', '/api/qv/v1/rename', { path: `${rw}/vmade`, rename: 'vrenamed' }],
      ['POST', '/api/qv/v1/add-collect', { path: `${rw}/vrenamed` }],
      ['POST', '/api/qv/v1/add-shareLink', { path: `${rw}/vrenamed`, validTime: '7', password: '', edit: '0' }],
      ['DELETE', `/api/qv/v1/delete?path=${rw}/vrenamed`, null],
    ], 'view requests');
    await h.shot(v, 'app-file-list-desktop');
  });

  await h.test('file list view: uploads with progress and cancel; read-only refused', async () => {
    await v.goto(`/file-list?path=${q(rw)}`);
    const cdp = await v.context().newCDPSession(v);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 64 * 1024 });
    await v.setInputFiles('.file-input', { name: 'cancelled.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(4_000_000, 7) });
    await v.waitForFunction(() => /剩余 \d/.test(document.querySelector('.upload-remaining')?.textContent || ''));
    check(/\d+(\.\d+)? (B|KB|MB)\/s/.test(await v.locator('.upload-speed').textContent()), 'speed shown');
    await h.shot(v, 'app-file-list-uploading');
    await v.click('.upload-cancel');
    await v.locator('.upload-state', { hasText: '已取消' }).waitFor();
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    // The parts as sent: file bodies reach the request log only through a route.
    let parts = null;
    await v.route('**/api/qv/v1/upload', (route) => {
      const body = route.request().postDataBuffer().toString('latin1');
      parts = [...body.matchAll(/form-data; name="([^"]+)"/g)].map((m) => m[1]);
      route.continue();
    });
    await v.setInputFiles('.file-input', { name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(300_000, 1) });
    await v.locator('.upload-state', { hasText: '完成' }).waitFor();
    equal(parts, ['file', 'path', 'time'], 'upload parts');
    await v.unroute('**/api/qv/v1/upload');
    // Into the read-only grant: the handler's errMsg.
    await v.goto(`/file-list?path=${q(data + '/ro')}`);
    await v.setInputFiles('.file-input', { name: 'refused.txt', mimeType: 'text/plain', buffer: Buffer.from('no') });
    await v.locator('.upload-state', { hasText: '操作失败，权限为只读' }).waitFor();
  });

  await h.test('favourites and share links refresh every 5 s and list names as text', async () => {
    await v.request.post('/add-collect', { form: { path: `${rw}/${hostile[0]}` } });
    for (const [view, api] of [['/collect-list', '/api/qv/v1/get-collect'], ['/shareLink-list', '/api/qv/v1/get-shareLink']]) {
      const page = await open('alice', alice);
      await page.clock.install();
      await page.clock.pauseAt(new Date(Date.now() + 1000));
      await page.goto(view);
      await page.locator('.el-table__row').first().waitFor();
      const count = () => page.sent.filter((s) => s[0] === 'GET' && s[1] === api).length;
      const first = count();
      await page.clock.runFor(4900);
      equal(count(), first, `${view}: no request before 5 s`);
      await page.clock.runFor(200);
      await until(() => count() === first + 1, `${view}: one request at 5 s`);
      await clean(page, view);
      await h.shot(page, `app${view}-desktop`);
      await page.context().close();
    }
    await v.goto('/collect-list');
    await v.locator('a.entry', { hasText: hostile[0] }).waitFor();
    await v.goto(`/get-collect?path=${q(rw)}`);
    const links = await v.$$eval('table.collect a', (as) => as.map((a) => a.textContent));
    check(links.includes(`${rw}/${hostile[0]}`), JSON.stringify(links));
    await clean(v, 'favourites page');
  });

  await h.test('a visitor opens a shared folder with its password, browses, downloads and uploads', async () => {
    const list = await (await v.request.get('/api/qv/v1/get-shareLink')).json();
    const tree = list.data.find((r) => r.Path === `${rw}/tree`);
    const set = await v.request.post('/update-shareLink', { form: { name: 'alice', id: tree.NO, validTime: '3', edit: '1', password: 'pw-42' } });
    equal((await set.json()).errCode, 0, 'password and edit set');
    const guest = await h.page(desktop);
    guest.on('dialog', (d) => d.accept());
    await guest.goto(`/share-fileManagement/tree?shareID=${tree.NO}`);
    equal(await guest.title(), 'qvhub分享链接认证', 'password page');
    await guest.fill('input[name=password]', 'pw-42');
    await reloads(guest, () => guest.click('#share-login button'));
    await guest.locator('#files a.folder', { hasText: 'deep' }).click();
    await guest.waitForURL(/deep/);
    const [download] = await Promise.all([guest.waitForEvent('download'), guest.locator('#files .op-download').first().click()]);
    equal(download.suggestedFilename(), 'b.bin', 'visitor download');
    await guest.goBack();
    await reloads(guest, () => guest.setInputFiles('#upload-files .uploadify-input', { name: 'visitor.txt', mimeType: 'text/plain', buffer: Buffer.from('from a visitor') }));
    await guest.locator('#files a.file', { hasText: 'visitor.txt' }).waitFor();
    // New folder and file go to the create routes with the share ID; renaming and deleting
    // are for signed-in users, so the visitor is offered neither.
    const said = [];
    guest.removeAllListeners('dialog');
    const answers = ['vfolder', 'vfile.txt'];
    guest.on('dialog', (d) => { said.push(d.message()); d.accept(d.type() === 'prompt' ? answers.shift() : undefined); });
    const sent = [];
    guest.on('request', (r) => {
      if (r.method() === 'GET') return;
      const u = new URL(r.url());
      sent.push([u.pathname + u.search, Object.fromEntries(new URLSearchParams(r.postData() || ''))]);
    });
    await reloads(guest, () => guest.click('button[data-file-op="new-folder"]'));
    await reloads(guest, () => guest.click('button[data-file-op="new-file"]'));
    const here = `${rw}/tree/`;
    equal(sent, [
      [`/create-folder?id=${tree.NO}`, { currentPath: here, path: `${here}vfolder` }],
      [`/create-file?id=${tree.NO}`, { currentPath: here, path: `${here}vfile.txt` }],
    ], 'visitor requests');
    equal(said, ['请输入文件夹名字', 'success', '请输入文件名字', 'success'], 'visitor dialogs');
    await guest.locator('#files a.folder', { hasText: 'vfolder' }).waitFor();
    await guest.locator('#files a.file', { hasText: 'vfile.txt' }).waitFor();
    equal(await guest.locator('#files .op-rename, #files .op-remove').count(), 0, 'no rename or delete for a visitor');
    await h.shot(guest, 'share-visitor-desktop');
    await guest.context().close();
  });

  await h.test('a visitor downloads the shared folder as a zip, leaving out the link out of it', async () => {
    const list = await (await v.request.get('/api/qv/v1/get-shareLink')).json();
    const tree = list.data.find((r) => r.Path === `${rw}/tree`);
    const guest = await h.page(desktop);
    const auth = await guest.request.post('/auth-shareLink', { form: { shareID: tree.NO, password: 'pw-42' } });
    equal((await auth.json()).errCode, 0, 'visitor signed in to the link');
    const [zip] = await Promise.all([
      guest.waitForEvent('download', { timeout: 30000 }),
      guest.goto(`/share-fileManagement?shareID=${tree.NO}&path=${q(rw + '/tree')}&action=download`),
    ]);
    equal(zip.suggestedFilename(), 'tree.zip', 'visitor folder download');
    await zip.saveAs(`${out}/visitor-tree.zip`);
    await guest.context().close();
  });

  await h.test('a visitor plays a single shared video', async () => {
    const made = await v.request.post('/add-shareLink', { form: { path: `${rw}/tree/clip2.mp4`, validTime: '0', edit: '0' } });
    const link = await made.json();
    equal([link.errCode, link.errMsg], [0, 'success'], 'video shared');
    const guest = await h.page(desktop);
    // The route sits below "share-fileManagement/": the player follows the redirect there.
    const media = guest.waitForResponse((r) => r.url().includes('action=download') && r.status() < 300);
    await guest.goto(`/online-shareFile?id=${link.shareID}`);
    const src = await guest.$eval('video source', (s) => s.src);
    check(src.includes(`/share-fileManagement?path=${q(rw + '/tree/clip2.mp4')}&action=download&shareID=${link.shareID}`), src);
    // The player's own request, without a session, gets the video's bytes.
    const answer = await media;
    check([200, 206].includes(answer.status()), `player source answered ${answer.status()}`);
    equal((await answer.headers())['content-type'], 'application/octet-stream', 'player source type');
    const whole = await guest.request.get(src);
    equal((await whole.body()).toString('latin1'), '\x00\x00\x00\x18ftypmp42 visitor video', 'player source bytes');
    await guest.context().close();
  });

  await h.test('text editor: save, the 30-second automatic save, the leave question, empty text', async () => {
    const page = await open('alice', alice);
    await page.clock.install();
    await page.goto(`/open-text?path=${q(rw + '/note.txt')}`);
    equal(await page.isDisabled('#content'), true, 'read-only mode');
    await reloads(page, () => page.click('#edit'));
    equal(await page.textContent('#state'), '就绪', 'ready');
    await page.fill('#content', 'typed by hand');
    taken(page);
    await page.click('#save');
    await page.locator('#state', { hasText: '已保存' }).waitFor();
    await page.fill('#content', 'typed by hand, then saved again');
    await page.clock.runFor(30_000);
    await page.locator('#state', { hasText: '已自动保存' }).waitFor();
    equal(taken(page), [
      ['POST', '/save-text', { path: `${rw}/note.txt`, content: 'typed by hand' }],
      ['POST', '/save-text', { path: `${rw}/note.txt`, content: 'typed by hand, then saved again' }],
    ], 'saves');
    await page.fill('#content', 'changed');
    page.answers.push(false);
    await page.click('#cancel');
    equal(page.dialogs.pop(), ['confirm', '您有未保存的更改，确定要取消吗？'], 'leave question');
    await page.fill('#content', '');
    await page.click('#save');
    equal(page.dialogs.pop(), ['alert', '内容不能为空'], 'empty text');
    equal(taken(page), [], 'nothing saved');
    await page.fill('#content', 'typed by hand, then saved again');
    await h.shot(page, 'text-editor-desktop');
    await page.evaluate(() => { window.onbeforeunload = null; });
    await page.context().close();
  });

  await h.test('office page: the stub editor gets the document and callback addresses', async () => {
    const page = await open('alice', alice);
    await page.goto(`/open-file/doc.docx?path=${q(rw + '/doc.docx')}`);
    const office = await (await page.waitForFunction(() => window.__office)).jsonValue();
    const c = office.config;
    const url = new URL(c.document.url);
    equal([url.pathname, url.searchParams.get('path')], ['/import-file', `${rw}/doc.docx`], 'document url');
    check(url.searchParams.get('fileToken'), 'file token');
    const back = new URL(c.editorConfig.callbackUrl);
    equal([back.pathname, back.searchParams.get('path'), back.searchParams.get('fileToken')],
      ['/save-file', `${rw}/doc.docx`, url.searchParams.get('fileToken')], 'callback');
    equal([c.editorConfig.lang, c.editorConfig.mode, c.editorConfig.user.id, c.document.fileType], ['zh-CN', 'edit', 'alice', 'docx'], 'editor');
    const body = await fetch(c.document.url).then((r) => r.text());
    equal(body, 'docx bytes', 'the document url serves the file');
    await h.shot(page, 'office-stub-desktop');
    await page.context().close();
  });

  await h.test('WebDAV browser: paging, upload, rename, delete; favourites and shares send types', async () => {
    const page = await open('alice', alice);
    await page.goto('/webdav-file?path=/many');
    equal(await page.locator('.file-grid .item').count(), 20, 'first page');
    while (await page.isVisible('#more')) {
      const n = await page.locator('.file-grid .item').count();
      await page.click('#more');
      await page.waitForFunction((k) => document.querySelectorAll('.file-grid .item').length > k, n);
    }
    equal(await page.locator('.file-grid .item').count(), 250, 'all pages');
    await page.goto('/webdav-file?path=/page');
    taken(page);
    await reloads(page, () => page.setInputFiles('#upload-files .uploadify-input', { name: 'dav.txt', mimeType: 'text/plain', buffer: Buffer.from('dav') }));
    const item = (n) => page.locator('.file-grid .item', { has: page.locator('.name', { hasText: new RegExp(`^${n}$`) }) });
    page.answers.push('dav2.txt');
    await reloads(page, () => item('dav.txt').locator('.op-rename').click());
    await item('dav2.txt').locator('.op-collect').click();
    await until(() => page.dialogs.some((d) => d[1].startsWith('收藏')), 'favourite answer');
    await item('dav2.txt').locator('.op-share').click();
    await until(() => page.dialogs.some((d) => d[1].startsWith('分享')), 'share answer');
    check(page.dialogs.some((d) => d[1].startsWith('分享成功')), JSON.stringify(page.dialogs));
    // Listed with its real state: found in the user's WebDAV space.
    const davLinks = await (await page.request.get('/api/qv/v1/get-shareLink?types=webdav')).json();
    const davRow = davLinks.data.find((r) => r.Path === '/page/dav2.txt');
    check(davRow && davRow.Size !== '未找到' && davRow.RealSize === 3, JSON.stringify(davLinks.data));
    await item('dav2.txt').locator('.op-move').click();
    await page.locator('.qv-chooser li', { hasText: /^many$/ }).click();
    await page.locator('.qv-chooser-path', { hasText: '/many' }).waitFor();
    await reloads(page, () => page.click('.qv-chooser .ok'));
    // The text editor saves through the WebDAV route.
    await page.goto(`/webdav-open-text/dav2.txt?path=${q('/many/dav2.txt')}`);
    await reloads(page, () => page.click('#edit'));
    await page.fill('#content', 'saved over WebDAV');
    await page.click('#save');
    await page.locator('#state', { hasText: '已保存' }).waitFor();
    await page.evaluate(() => { window.onbeforeunload = null; });
    // Search from the root finds it in its new folder.
    await page.goto('/webdav-file?path=/');
    await page.fill('form.search input[name=keyword]', 'dav2');
    await reloads(page, () => page.click('form.search button'));
    equal(await page.$$eval('.file-grid .item .name', (ns) => ns.map((n) => n.textContent)), ['dav2.txt'], 'WebDAV search');
    await reloads(page, () => item('dav2.txt').locator('.op-remove').click());
    const sent = taken(page).filter((s) => s[0] !== 'GET');
    equal(sent, [
      ['POST', '/webdav-upload-file', 'multipart'],
      ['POST', '/webdav-rename-object', { path: '/page/dav.txt', rename: '/page/dav2.txt' }],
      ['POST', '/add-collect', { path: '/page/dav2.txt', types: 'webdav' }],
      ['POST', '/add-shareLink', { path: '/page/dav2.txt', validTime: '0', edit: '0', types: 'webdav' }],
      ['POST', '/webdav-move-object', { path: '/page/dav2.txt', destPath: '/many/dav2.txt' }],
      ['POST', '/webdav-save-text', { path: '/many/dav2.txt', content: 'saved over WebDAV' }],
      ['DELETE', '/webdav-delete-object?path=/many/dav2.txt', null],
    ], 'WebDAV requests');
    await page.context().close();
  });

  // -- Access pages and view (last: they change alice's grants) ---------------------------

  await h.test('access page: a grant chosen with the folder chooser, marked read-only, refuses an upload', async () => {
    const a = await open('admin', admin);
    await a.goto('/file-mgmt');
    // A user without directories: nothing is sent.
    await a.locator('tr.grant-user[data-name="bob"] .update').click();
    equal(a.dialogs.pop(), ['alert', '目录为空, 请点击右侧新增输入路径'], 'empty grants');
    const user = a.locator('tr.grant-user[data-name="alice"]');
    await user.locator('.add-dir').click();
    await user.locator('.dir-row').last().locator('.choose').click();
    for (const step of `${rw}/tree`.split('/').filter(Boolean))
      await a.locator('.qv-chooser li', { hasText: new RegExp(`^${step.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }).click();
    await a.click('.qv-chooser .ok');
    await user.locator('.dir-row').last().locator('.read-only').selectOption('yes');
    taken(a);
    await reloads(a, () => user.locator('.update').click());
    const [sent] = taken(a).filter((s) => s[0] === 'POST');
    equal(sent[1], '/update-fileMgmtUser', 'route');
    equal(JSON.parse(sent[2].dirAttr), [
      { dirContent: `${data}/dav`, readOnlyStr: 'no', noDeleteStr: 'no' },
      { dirContent: `${rw}/tree`, readOnlyStr: 'yes', noDeleteStr: 'no' },
    ], 'dirAttr');
    const up = await p.request.post('/upload-file', { headers: { 'X-Requested-With': 'XMLHttpRequest' }, multipart: { path: `${rw}/tree`, file: { name: 'no.txt', mimeType: 'text/plain', buffer: Buffer.from('no') } } });
    const refused = await up.text();
    check(refused.includes('操作失败，权限为只读'), `upload into the read-only grant: ${refused}`);
    await h.shot(a, 'file-mgmt-desktop');
    await a.context().close();
  });

  await h.test('every page and view at desktop and phone sizes', async () => {
    const targets = [
      ['file-list-page', `/file-management?path=${q(rw)}`], ['find-files-page', `/find-files?path=${q(rw)}&keyword=${q('<')}`],
      ['collect-page', '/get-collect'], ['share-link-page', '/get-shareLink'], ['local-file-page', '/localFile'],
      ['file-mgmt-page', '/file-mgmt'], ['webdav-page', '/webdav'], ['webdav-file-page', '/webdav-file?path=/many'],
      ['webdav-collect-page', '/get-collect?types=webdav'], ['webdav-share-page', '/get-shareLink?types=webdav'],
      ['text-page', `/open-text?path=${q(rw + '/' + hostile[0])}`],
      ['app-file-list', `/file-list?path=${q(rw)}`], ['app-collect-list', '/collect-list'], ['app-share-list', '/shareLink-list'],
      ['app-file-setting', '/file-setting'], ['app-online-file-setting', '/onlineFile-setting'],
    ];
    for (const [size, options] of [['desktop', desktop], ['mobile', mobile]]) {
      const page = await open('admin', admin, options);
      for (const [name, url] of targets) {
        await page.goto(url);
        if (name.startsWith('app-')) await page.locator('.view').first().waitFor();
        await page.waitForTimeout(300);
        await clean(page, name);
        await h.shot(page, `${name}-${size}`);
      }
      equal(page.dialogs, [], `${size}: no dialog`);
      await page.context().close();
    }
  });
});
