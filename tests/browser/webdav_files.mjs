// The WebDAV browser's list page: its rows, and a folder downloaded as the page's zip.
import { run, desktop, check, equal, md5 } from './harness.mjs';

run(async (h) => {
  const { user, password, zipPath } = h.args;
  const page = await h.page(desktop);
  // The sign-in form's request; the session cookie lands in the page's context.
  const signed = await page.request.post('/login', { form: { username: user, password: md5(password) } });
  equal((await signed.json()).errCode, 0, 'sign-in');

  await h.test('the list page shows the folder rows', async () => {
    await page.goto('/webdav-file/?path=/tree&sort=1');
    const names = await page.locator('.file-grid .item').evaluateAll(
      (items) => items.map((i) => i.dataset.name));
    equal(names, ['sub', 'a.txt', 'b 文件.txt'], 'rows');
    await h.shot(page, 'webdav-file-list');
  });

  await h.test('a folder downloads as the page zip', async () => {
    const [popup] = await Promise.all([
      page.waitForEvent('popup'),
      page.click('#download-folder'),
    ]);
    const download = await popup.waitForEvent('download', { timeout: 30000 });
    equal(download.suggestedFilename(), 'tree.zip', 'zip name');
    await download.saveAs(zipPath);
    check(!(await download.failure()), 'download failed');
  });
});
