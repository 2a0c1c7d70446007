// The browser's local-storage keys of the application.
export const keys = {
  navPosition: 'navPosition',
  userInfo: 'userInfo',
  rememberUsername: 'rememberUsername',
  rememberPassword: 'rememberPassword',
  autoLogin: 'autoLogin',
}

export function read(key) {
  try {
    return window.localStorage.getItem(key)
  } catch {
    return null
  }
}

export function write(key, value) {
  try {
    window.localStorage.setItem(key, value)
  } catch {
    // Private windows may refuse storage; the application works without it.
  }
}

export function remove(key) {
  try {
    window.localStorage.removeItem(key)
  } catch {
    // as above
  }
}
