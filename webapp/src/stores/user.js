import { defineStore } from 'pinia'
import { api } from '../api'
import { keys, read, write, remove } from '../storage'

function stored() {
  try {
    const v = JSON.parse(read(keys.userInfo) || 'null')
    return v && typeof v === 'object' ? v : null
  } catch {
    return null
  }
}

// Who is signed in, as "get-currentUser" told us, mirrored into local storage.
export const useUserStore = defineStore('user', {
  state: () => {
    const s = stored()
    return {
      username: s?.username || '',
      loadCompo: s?.loadCompo || 'nologin',
      productName: s?.productName || 'qvhub',
    }
  },
  getters: {
    signedIn: (s) => s.loadCompo !== 'nologin' && s.username !== '',
    has: (s) => (part) => s.loadCompo.split(',').includes(part),
  },
  actions: {
    async refresh() {
      try {
        const r = await api.get('get-currentUser')
        if (r.errCode !== 0) throw new Error(r.errMsg)
        this.username = r.username || ''
        this.loadCompo = r.loadCompo || 'nologin'
        this.productName = r.productName || 'qvhub'
        write(
          keys.userInfo,
          JSON.stringify({
            username: this.username,
            loadCompo: this.loadCompo,
            productName: this.productName,
          }),
        )
      } catch {
        this.forget()
      }
    },
    forget() {
      remove(keys.userInfo)
      this.username = ''
      this.loadCompo = 'nologin'
    },
    // Ends the session before anything asks who is signed in again.
    async signOut() {
      await api.post('logout').catch(() => {})
      this.forget()
    },
  },
})
