import { defineStore } from 'pinia'
import { keys, read, write } from '../storage'

const MOBILE_MAX = 768

// Where the menu is drawn: the stored choice on wide windows, always on top on narrow ones.
export const useLayoutStore = defineStore('layout', {
  state: () => ({
    navPosition: read(keys.navPosition) === 'top' ? 'top' : 'left',
    isMobile: window.innerWidth <= MOBILE_MAX,
  }),
  getters: {
    position: (s) => (s.isMobile ? 'top' : s.navPosition),
  },
  actions: {
    measure() {
      this.isMobile = window.innerWidth <= MOBILE_MAX
    },
    setPosition(p) {
      if (this.isMobile || (p !== 'left' && p !== 'top')) return
      this.navPosition = p
      write(keys.navPosition, p)
    },
  },
})
