import { createApp } from 'vue'
import { createPinia } from 'pinia'
import ElementPlus, { ElMessage } from 'element-plus'
import zhCn from 'element-plus/es/locale/lang/zh-cn'
import 'element-plus/dist/index.css'
import App from './App.vue'
import router from './router'
import bus from './bus'
import { useUserStore } from './stores/user'
import './app.css'

const app = createApp(App)
app.use(createPinia())
app.use(router)
app.use(ElementPlus, { locale: zhCn })

// errCode 1000: the session is gone; sign in and come back here afterwards.
bus.on('noLogin', () => {
  const here = router.currentRoute.value
  if (here.name === 'login' || here.name === 'login-secure') return
  ElMessage({ type: 'warning', message: '请先登录', grouping: true })
  if (here.path === '/sys-home') router.push('/user-login')
  else router.push({ path: '/user-login', query: { callback: here.path.slice(1) } })
})

useUserStore().refresh()
app.mount('#app')
