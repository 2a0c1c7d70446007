import { createRouter, createWebHistory } from 'vue-router'
import Home from './views/Home.vue'
import About from './views/About.vue'
import Login from './views/Login.vue'
import Users from './views/Users.vue'
import SysSetting from './views/SysSetting.vue'
import DistributionServer from './views/DistributionServer.vue'
import TransferServer from './views/TransferServer.vue'
import OfficialClient from './views/OfficialClient.vue'
import OfficialServer from './views/OfficialServer.vue'
import ServerMapping from './views/ServerMapping.vue'
import FileSetting from './views/FileSetting.vue'
import FileList from './views/FileList.vue'
import CollectList from './views/CollectList.vue'
import ShareLinkList from './views/ShareLinkList.vue'
import OnlineFileSetting from './views/OnlineFileSetting.vue'
import P2PSetting from './views/P2PSetting.vue'
import P2PClient from './views/P2PClient.vue'
import ProxyMgmt from './views/ProxyMgmt.vue'
import ReverseProxy from './views/ReverseProxy.vue'
import DdnsSetting from './views/DdnsSetting.vue'
import FileSync from './views/FileSync.vue'
import MountMgmt from './views/MountMgmt.vue'
import { ddnsView } from './views/ddnsView'

const DEFAULT_TITLE = '默认标题'

// Views of the later subsystems take their place in this table as they arrive.
const routes = [
  { path: '/', redirect: '/sys-home' },
  { path: '/sys-home', component: Home, meta: { title: '系统主页' } },
  { path: '/transfer-server', component: TransferServer, meta: { title: '中转服务器' } },
  {
    path: '/distribution-server',
    component: DistributionServer,
    meta: { title: '分发服务器' },
  },
  { path: '/official-client', component: OfficialClient, meta: { title: '控制服务器' } },
  { path: '/official-server', component: OfficialServer, meta: { title: '控制服务端' } },
  { path: '/server-mapping', component: ServerMapping, meta: { title: '端口映射' } },
  { path: '/p2p-setting', component: P2PSetting, meta: { title: 'P2P设置' } },
  { path: '/p2p-client', component: P2PClient, meta: { title: 'P2P客户端' } },
  { path: '/user-login', name: 'login', component: Login, meta: { title: '用户登录', bare: true } },
  {
    path: '/user-login/:securePath(.*)',
    name: 'login-secure',
    component: Login,
    meta: { title: '用户登录', bare: true },
  },
  // From here on the views need sign-in; they learn of its absence from errCode 1000.
  { path: '/user-mgmt', component: Users, meta: { title: '用户管理', auth: true } },
  { path: '/file-setting', component: FileSetting, meta: { title: '文件配置', auth: true } },
  { path: '/file-list', component: FileList, meta: { title: '文件列表', auth: true } },
  { path: '/collect-list', component: CollectList, meta: { title: '收藏夹', auth: true } },
  { path: '/shareLink-list', component: ShareLinkList, meta: { title: '分享夹', auth: true } },
  {
    path: '/onlineFile-setting',
    component: OnlineFileSetting,
    meta: { title: '文件编辑设置', auth: true },
  },
  { path: '/mount-mgmt', component: MountMgmt, meta: { title: '挂载设置', auth: true } },
  { path: '/ddns-setting', component: DdnsSetting, meta: { title: 'DDNS全局设置', auth: true } },
  { path: '/aliyun-ddns', component: ddnsView('aliyun'), meta: { title: '阿里云DDNS设置', auth: true } },
  { path: '/pubyun-ddns', component: ddnsView('pubyun'), meta: { title: 'pubyun DDNS设置', auth: true } },
  { path: '/nameyun-ddns', component: ddnsView('nameyun'), meta: { title: 'nameCom DDNS设置', auth: true } },
  {
    path: '/tencentcloud-ddns',
    component: ddnsView('tencentcloud'),
    meta: { title: 'tencentcloud DDNS设置', auth: true },
  },
  {
    path: '/cloudflare-ddns',
    component: ddnsView('cloudflare'),
    meta: { title: 'cloudflare DDNS设置', auth: true },
  },
  { path: '/proxy-mgmt', component: ProxyMgmt, meta: { title: '正向代理', auth: true } },
  { path: '/reverse-proxy', component: ReverseProxy, meta: { title: '反向代理', auth: true } },
  { path: '/file-sync-mgmt', component: FileSync, meta: { title: '文件同步', auth: true } },
  { path: '/sys-setting', component: SysSetting, meta: { title: '系统设置', auth: true } },
  { path: '/sys-about', component: About, meta: { title: '关于系统' } },
  {
    path: '/error',
    name: 'error',
    component: () => import('./views/ErrorView.vue'),
    meta: { title: '错误页面', bare: true },
  },
  {
    path: '/:pathMatch(.*)*',
    redirect: () => ({ path: '/error', query: { message: '404页面不存在' } }),
  },
]

const router = createRouter({ history: createWebHistory(), routes })

router.afterEach((to) => {
  document.title = to.meta.title || DEFAULT_TITLE
})

export default router
