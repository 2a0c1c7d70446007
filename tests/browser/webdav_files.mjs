// The WebDAV browser's list page: its rows, a folder downloaded as the page's zip, and
// uploads into the top folder of a grant, stored or shown as failed.
import { run, desktop, check, equal, md5, dialogs, until } from './harness.mjs';

run(async (h) => {
  const { user, password, zipPath } = h.args;
  const page = await h.page(desktop);
  // The sign-in form's request; the session cookie lands in the page's context.
  const signed = await page.request.post('/login', { form: { username: user, password: md5(password) } });
  equal((await signed.json()).errCode, 0, 'sign-in');

  await h.test('the list page shows the folder rows', async () => {
    await page.goto('/webdav-file/?path=/rw/tree&sort=1');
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

  await h.test('an upload into the top folder of a grant is stored', async () => {
    const said = dialogs(page);
    await page.goto('/webdav-file/?path=/rw');
    const file = { name: 'top.txt', mimeType: 'text/plain', buffer: Buffer.from('top\n') };
    const reloaded = page.waitForEvent('load');  // the page reloads when the queue is done
    const [stored] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/webdav-upload-file')),
      page.setInputFiles('#upload-files .uploadify-input', file),
    ]);
    equal(stored.status(), 201, 'stored');
    await reloaded;
    // Into a read-only grant: refused, and the page says so.
    await page.goto('/webdav-file/?path=/ro');
    await page.setInputFiles('#upload-files .uploadify-input', file);
    await until('the refused upload reported', () => said.length > 0, 60000);
    check(said.some((m) => m.startsWith('top.txt: upload(/ro/top.txt) error')), JSON.stringify(said));
  });
});
