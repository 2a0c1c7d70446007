// The frame's server-rendered pages in a real browser: sign-in through login.html, the
// menu rules for a visitor, a user and an administrator, the mobile layout, and a
// screenshot of every page at both widths.
import { run, desktop, mobile, check, equal, md5 } from './harness.mjs';

const layouts = [['desktop', desktop], ['mobile', mobile]];

// The menu's top level as shown: group titles and single entries.
async function menu(page) {
  return page.$$eval('.qv-menu > li', (items) =>
    items.map((li) => {
      const s = li.querySelector(':scope > details > summary');
      return (s ? s.textContent : li.textContent).replace(/\s+/g, '');
    }));
}

async function group(page, title) {
  return page.$$eval('.qv-menu > li', (items, t) => {
    for (const li of items) {
      const s = li.querySelector(':scope > details > summary');
      if (s && s.textContent.trim() === t)
        return [...li.querySelectorAll('details li a')].map((a) => a.textContent.trim());
    }
    return null;
  }, title);
}

// Signs in through the page's own form; answers the body of the sign-in request.
async function signIn(h, options, name, password) {
  const page = await h.page(options);
  page.on('dialog', (d) => d.dismiss());
  await page.goto('/login');
  await page.fill('#username', name);
  await page.fill('#password', password);
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/login') && r.method() === 'POST'),
    page.waitForURL((u) => !u.pathname.startsWith('/login'), { timeout: 15000 }),
    page.press('#password', 'Enter'),
  ]);
  return { page, body: request.postData() || '' };
}

// The layout rules: side menu on desktop, the whole menu in the top bar on a phone.
async function checkLayout(page, name) {
  const side = await page.$('aside.qv-side');
  const inBar = await page.$('nav.qv-top .qv-menu');
  if (name === 'mobile') {
    check(!side, 'a phone gets no side menu');
    check(inBar, 'a phone gets the menu in the top bar');
  } else {
    check(side, 'the side menu is drawn');
    check(!inBar, 'the top bar holds no menu on a desktop');
  }
}

const adminMenu = (n, p2p) => ['端口映射', `P2P映射(${p2p})`, '用户管理', '文件管理', 'DDNS服务', '同步管理',
  '代理管理', '系统设置', '帮助', '新版入口', `退出(${n})`];
const userMenu = (n) => ['用户管理', '文件管理', '帮助', '新版入口', `退出(${n})`];
const visitorMenu = ['用户管理', '文件管理', '帮助', '新版入口'];

run(async (h) => {
  const { admin, adminPassword, user, userPassword, remark } = h.args;

  for (const [name, options] of layouts) {
    await h.test(`visitor: login and about pages (${name})`, async () => {
      const page = await h.page(options);
      await page.goto('/login');
      check(await page.isVisible('#username'), 'the sign-in form is shown');
      await h.shot(page, `login-${name}`);
      await page.goto('/about');
      equal(await menu(page), visitorMenu, 'a visitor\'s menu');
      if (name === 'desktop')
        equal((await page.textContent('.qv-state')).trim(), '未登录', 'sign-in state in the bar');
      await checkLayout(page, name);
      await h.shot(page, `about-visitor-${name}`);
    });
  }

  await h.test('sign-in sends the digest, never the password', async () => {
    const { page, body } = await signIn(h, desktop, admin, adminPassword);
    const form = new URLSearchParams(body);
    equal(form.get('username'), admin, 'user name sent');
    equal(form.get('password'), md5(adminPassword), 'password field holds the MD5 hex');
    check(!body.includes(encodeURIComponent(adminPassword)) && !body.includes(adminPassword),
      'the typed password is not in the request');
    equal(new URL(page.url()).pathname, '/home', 'an administrator lands on the home page');
  });

  await h.test('a wrong password shows the answer and stays signed out', async () => {
    const page = await h.page(desktop);
    await page.goto('/login');
    await page.fill('#username', admin);
    await page.fill('#password', 'not-the-password');
    const shown = new Promise((resolve) => page.once('dialog', (d) => {
      resolve(d.message());
      d.dismiss();
    }));
    await page.click('#login-button');
    check((await shown).length > 0, 'the refusal is shown');
    await page.goto('/about');
    equal(await menu(page), visitorMenu, 'still a visitor');
  });

  for (const [name, options] of layouts) {
    await h.test(`administrator: every page (${name})`, async () => {
      const { page } = await signIn(h, options, admin, adminPassword);
      const p2p = h.args.p2pClients;
      for (const path of ['/home', '/about', '/user/', '/log', '/setting']) {
        const reply = await page.goto(path);
        equal(reply.status(), 200, `${path} status`);
        equal(await menu(page), adminMenu(admin, p2p), `${path} menu`);
        await checkLayout(page, name);
        const shot = path.replace(/\//g, '') || 'root';
        await h.shot(page, `${shot}-admin-${name}`);
      }
      await page.goto('/user/');
      const look = await page.evaluate(() => {
        const body = getComputedStyle(document.body);
        return { picture: body.backgroundImage, size: body.backgroundSize,
                 bar: getComputedStyle(document.querySelector('.qv-top')).backgroundColor };
      });
      check(look.picture.includes('/static/images/dragon(2024).jpg'), `page picture ${look.picture}`);
      equal(look.size, 'cover', 'background size from "100%" and "cover"');
      equal(look.bar, 'rgb(243, 125, 125)', 'bar colour');
      equal(await group(page, '用户管理'), ['用户配置', '用户日志'], 'the user group of an administrator');
      equal(await group(page, '文件管理'), ['文件设置', '文件列表', '收藏夹', '分享夹', '挂载列表'],
        'the file group of an administrator');
      // One entry per P2P client slot, numbered by its place in the list.
      const slots = await page.$$eval('.qv-menu a.qv-p2p', (as) =>
        as.map((a) => [a.textContent.trim(), new URL(a.href).search]));
      equal(slots.length, p2p, 'one entry per P2P client');
      slots.forEach(([text, query], i) => {
        check(text.startsWith(`客户端${i}(`), `entry ${i} reads ${text}`);
        equal(query, `?id=${i}`, `entry ${i}'s link`);
      });
      check(await page.$('.qv-menu li.active'), 'the current entry is marked');
    });
  }

  await h.test('administrator: the users page rows', async () => {
    const { page } = await signIn(h, desktop, admin, adminPassword);
    await page.goto('/user/');
    const rows = await page.$$eval('tr.user-row[data-name]', (trs) => trs.map((tr) => ({
      name: tr.dataset.name,
      choices: [...tr.querySelectorAll('select.is-admin option')].map((o) => o.textContent),
      remove: !!tr.querySelector('button.delete'),
      remark: tr.querySelector('.remark').value,
    })));
    const top = rows.find((r) => r.name === admin);
    const other = rows.find((r) => r.name === user);
    check(top && other, `both accounts listed: ${JSON.stringify(rows)}`);
    equal(top.choices, ['是'], 'the super administrator cannot be set to 否');
    equal(top.remove, false, 'the super administrator has no delete button');
    equal(other.choices, ['是', '否'], 'an ordinary row offers both');
    equal(other.remove, true, 'an ordinary row can be deleted');
    // Markup in a stored value is shown as text, never run.
    equal(other.remark, remark, 'the remark is shown as typed');
    equal(await page.evaluate(() => window.injected), undefined, 'no markup of a value ran');
    check(await page.isVisible('#add-row'), 'an administrator can add users');
  });

  for (const [name, options] of layouts) {
    await h.test(`user: menu and own row (${name})`, async () => {
      const { page, body } = await signIn(h, options, user, userPassword);
      equal(new URLSearchParams(body).get('password'), md5(userPassword), 'digest sent');
      equal(new URL(page.url()).pathname, '/user/', 'a user lands on the users page');
      equal(await menu(page), userMenu(user), 'a user\'s menu');
      equal(await group(page, '用户管理'), ['用户配置'], 'no user log for a user');
      equal(await group(page, '文件管理'), ['文件列表', '收藏夹', '分享夹', '挂载列表'],
        'no file settings for a user');
      const choices = await page.$$eval('#users select.is-admin option', (o) => o.map((x) => x.textContent));
      equal(choices, ['否'], 'a user sees only 否');
      check(!(await page.$('button.delete')) && !(await page.$('#add-row')), 'a user cannot add or delete');
      await checkLayout(page, name);
      await h.shot(page, `user-user-${name}`);
      await page.goto('/about');
      equal(await menu(page), userMenu(user), 'the same menu on the about page');
      await h.shot(page, `about-user-${name}`);
    });
  }

  await h.test('an unloaded module leaves both menus and the settings page', async () => {
    const { page } = await signIn(h, desktop, admin, adminPassword);
    const said = [];
    page.removeAllListeners('dialog');
    page.on('dialog', (d) => { said.push(d.message()); d.accept(); });
    const toggle = async (status) => {
      await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/update-moduleUnloadStatus')),
        page.waitForEvent('load'),
        page.click(`button[data-module="p2pMapping"][data-status="${status}"]`),
      ]);
      equal(said.pop(), 'success', `the switch's answer (${status})`);
    };
    await page.goto('/setting');
    check(await page.$('#p2p-client'), 'the P2P sections are shown');
    await toggle('off');
    check(!(await menu(page)).some((m) => m.startsWith('P2P映射')), 'the P2P group is gone');
    check(!(await page.$('#p2p-client')), 'the P2P sections are gone');
    await h.shot(page, 'setting-p2p-unloaded-desktop');
    await toggle('on');
    check((await menu(page)).some((m) => m.startsWith('P2P映射')), 'the P2P group is back');
  });
});
