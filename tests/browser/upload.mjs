// The upload queue of the file pages, loaded from the service, against a stand-in
// upload route: one request at a time in order, the size limit, fields and progress.
import { run, desktop, check, equal } from './harness.mjs';

run(async (h) => {
  await h.test('upload queue: order, size limit, fields, progress', async () => {
    const page = await h.page(desktop);
    const seen = [];
    let inFlight = 0;
    let most = 0;
    await page.route('**/upload-target', async (route) => {
      const req = route.request();
      inFlight++;
      most = Math.max(most, inFlight);
      const body = req.postDataBuffer().toString('latin1');
      const name = /filename="([^"]*)"/.exec(body);
      seen.push({ name: name && name[1], path: /name="path"\r\n\r\n([^\r]*)/.exec(body)?.[1],
                  xhr: req.headers()['x-requested-with'] });
      await new Promise((r) => setTimeout(r, 150));
      inFlight--;
      await route.fulfill({ status: 200, contentType: 'application/json',
                            body: '{"errCode":0,"errMsg":"success"}' });
    });
    await page.goto('/about');
    await page.addScriptTag({ url: '/static/js/jquery.Huploadify.js' });
    await page.addStyleTag({ url: '/static/css/Huploadify.css' });
    await page.evaluate(() => {
      window.done = { ok: [], failed: [], complete: 0 };
      $('<div id="up">').prependTo('main').Huploadify({
        uploader: '/upload-target', fileSizeLimit: 1, formData: { path: '/srv/a b' },
        onUploadSuccess: (f) => window.done.ok.push(f.name),
        onUploadError: (f, m) => window.done.failed.push([f.name, m]),
        onQueueComplete: () => { window.done.complete++; },
      });
    });
    const file = (name, size) => ({ name, mimeType: 'text/plain', buffer: Buffer.alloc(size, 65) });
    await page.setInputFiles('#up .uploadify-input',
      [file('a.txt', 100), file('big.bin', 2048), file('b.txt', 1024)]);
    await page.waitForFunction(() => window.done.complete === 1);
    const done = await page.evaluate(() => window.done);
    equal(done.ok, ['a.txt', 'b.txt'], 'uploaded in order');
    equal(done.failed, [['big.bin', '超过大小限制']], 'the file over the limit is refused');
    equal(seen.map((s) => s.name), ['a.txt', 'b.txt'], 'nothing sent for the refused file');
    equal(most, 1, 'one upload at a time');
    check(seen.every((s) => s.path === '/srv/a b' && s.xhr === 'XMLHttpRequest'), JSON.stringify(seen));
    const states = await page.$$eval('#up .uploadify-state', (s) => s.map((x) => x.textContent));
    equal(states, ['完成', '超过大小限制(1.0K)', '完成'], 'each entry shows its state');
    await h.shot(page, 'upload-queue-desktop');
  });
  await h.test('upload queue: a JSON failure with status 200 is a failure', async () => {
    const page = await h.page(desktop);
    await page.route('**/upload-target', (route) => route.fulfill({
      status: 200, contentType: 'application/json',
      body: '{"errCode":1,"errMsg":"upload(/a/x.txt) error:400"}' }));
    await page.goto('/about');
    await page.addScriptTag({ url: '/static/js/jquery.Huploadify.js' });
    await page.evaluate(() => {
      window.done = { ok: [], failed: [], complete: 0 };
      $('<div id="up">').prependTo('main').Huploadify({
        uploader: '/upload-target', formData: { path: '/a' },
        onUploadSuccess: (f) => window.done.ok.push(f.name),
        onUploadError: (f, m) => window.done.failed.push([f.name, m]),
        onQueueComplete: () => { window.done.complete++; },
      });
    });
    await page.setInputFiles('#up .uploadify-input',
      [{ name: 'x.txt', mimeType: 'text/plain', buffer: Buffer.from('x') }]);
    await page.waitForFunction(() => window.done.complete === 1);
    const done = await page.evaluate(() => window.done);
    equal(done, { ok: [], failed: [['x.txt', 'upload(/a/x.txt) error:400']], complete: 1 }, 'failed');
    const states = await page.$$eval('#up .uploadify-state', (s) => s.map((x) => x.textContent));
    equal(states, ['失败: upload(/a/x.txt) error:400'], 'the entry shows the failure');
  });
});
