import bus from './bus'

// Same host, scheme and port as the page: the session cookie is bound to them.
export function homeAddress() {
  return `${window.location.protocol}//${window.location.host}`
}

export function apiAddress() {
  return `${homeAddress()}/api/qv/v1`
}

export const NO_LOGIN = 1000

function url(name, query) {
  const u = new URL(`${apiAddress()}/${name}`)
  for (const [k, v] of Object.entries(query || {})) u.searchParams.set(k, v)
  return u.toString()
}

async function send(method, name, { query, form } = {}) {
  const init = { method, credentials: 'include', headers: {} }
  if (form) {
    init.body = new URLSearchParams(form).toString()
    init.headers['Content-Type'] = 'application/x-www-form-urlencoded'
  }
  const reply = await fetch(url(name, query), init)
  let data
  try {
    data = await reply.json()
  } catch {
    throw new Error(`HTTP ${reply.status}`)
  }
  if (data && data.errCode === NO_LOGIN) bus.emit('noLogin', data)
  return data
}

// Reads: GET without a body. Changes: POST with a url-encoded form. A few deletions: DELETE
// with the key in the query. Each resolves with the JSON answer (errCode, errMsg, data
// keys) and rejects only on a transport failure.
export const api = {
  get: (name, query) => send('GET', name, { query }),
  post: (name, form = {}) => send('POST', name, { form }),
  del: (name, query) => send('DELETE', name, { query }),
}

// One multipart POST with progress: onProgress gets {percent, speed (bytes/s), remaining
// (seconds)}. Returns {promise, cancel}; the promise resolves with {status, data}.
export function upload(name, parts, onProgress) {
  const xhr = new XMLHttpRequest()
  const body = new FormData()
  for (const [k, v] of parts) {
    if (Array.isArray(v)) body.append(k, v[0], v[1])
    else body.append(k, v)
  }
  let last = { at: performance.now(), loaded: 0 }
  const promise = new Promise((resolve, reject) => {
    xhr.open('POST', url(name))
    xhr.withCredentials = true
    xhr.upload.onprogress = (e) => {
      if (!e.lengthComputable) return
      const now = performance.now()
      const seconds = (now - last.at) / 1000
      const speed = seconds > 0 ? (e.loaded - last.loaded) / seconds : 0
      last = { at: now, loaded: e.loaded }
      onProgress?.({
        percent: e.total ? Math.floor((e.loaded * 100) / e.total) : 100,
        speed,
        remaining: speed > 0 ? (e.total - e.loaded) / speed : Infinity,
      })
    }
    xhr.onload = () => {
      let data = null
      try {
        data = JSON.parse(xhr.responseText)
      } catch {
        // not every upload answers JSON
      }
      if (data && data.errCode === NO_LOGIN) bus.emit('noLogin', data)
      resolve({ status: xhr.status, ok: xhr.status >= 200 && xhr.status < 300, data, text: xhr.responseText })
    }
    xhr.onerror = () => reject(new Error('网络错误，请检查网络连接'))
    xhr.onabort = () => reject(new Error('已取消'))
    xhr.send(body)
  })
  return { promise, cancel: () => xhr.abort() }
}

export function formatSize(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  let v = Number(bytes) || 0
  let i = 0
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024
    i++
  }
  return `${v.toFixed(i ? 2 : 0)} ${units[i]}`
}

export function formatSeconds(s) {
  if (!Number.isFinite(s)) return '--'
  s = Math.ceil(s)
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const sec = s % 60
  return h ? `${h}时${m}分${sec}秒` : m ? `${m}分${sec}秒` : `${sec}秒`
}
