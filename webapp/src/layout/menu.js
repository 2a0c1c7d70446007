import { homeAddress } from '../api'

// The menu in order. `when` is the loadCompo part an entry needs (none: always);
// `topWhen` replaces it in the top bar.
export const menu = [
  { title: '用户管理', children: [{ title: '用户配置', path: '/user-mgmt' }] },
  {
    title: '文件管理',
    when: 'filemgmt',
    children: [
      { title: '文件配置', path: '/file-setting', when: 'admin', topWhen: 'filemgmt' },
      { title: '文件列表', path: '/file-list' },
      { title: '收藏夹', path: '/collect-list' },
      { title: '分享夹', path: '/shareLink-list' },
      { title: 'OnlyOffice配置', path: '/onlineFile-setting', when: 'admin' },
    ],
  },
  { title: '文件同步', path: '/file-sync-mgmt', when: 'admin' },
  {
    title: '服务器管理',
    when: 'admin',
    topWhen: 'filemgmt',
    children: [
      { title: '中转服务器', path: '/transfer-server', when: 'admin' },
      { title: '分发服务器', path: '/distribution-server', when: 'admin' },
      { title: '控制服务器', path: '/official-client', when: 'admin' },
    ],
  },
  { title: '端口映射', path: '/server-mapping', when: 'admin' },
  {
    title: 'P2P管理',
    when: 'admin',
    children: [
      { title: 'P2P设置', path: '/p2p-setting' },
      { title: 'P2P客户端', path: '/p2p-client' },
    ],
  },
  {
    title: '代理管理',
    when: 'admin',
    children: [
      { title: '正向代理', path: '/proxy-mgmt' },
      { title: '反向代理', path: '/reverse-proxy' },
    ],
  },
  {
    title: 'DDNS管理',
    when: 'admin',
    children: [
      { title: 'DDNS设置', path: '/ddns-setting' },
      { title: '阿里云DDNS', path: '/aliyun-ddns' },
      { title: '腾讯云DDNS', path: '/tencentcloud-ddns' },
      { title: 'Pubyun DDNS', path: '/pubyun-ddns' },
      { title: 'NameCom DDNS', path: '/nameyun-ddns' },
      { title: 'Cloudflare DDNS', path: '/cloudflare-ddns' },
    ],
  },
  { title: '挂载设置', path: '/mount-mgmt', when: 'admin' },
  { title: '系统设置', path: '/sys-setting', when: 'admin' },
  { title: '关于', path: '/sys-about' },
  { title: '旧版入口', href: () => `${homeAddress()}/home`, when: 'oldweb' },
]

// The entries the current user sees in one of the two bars ("left" or "top").
export function visibleMenu(has, position) {
  const allowed = (e) => {
    const need = position === 'top' && e.topWhen ? e.topWhen : e.when
    return !need || has(need)
  }
  return menu
    .filter(allowed)
    .map((e) => (e.children ? { ...e, children: e.children.filter(allowed) } : e))
}
