// What the file views share: addresses of a file (every query value percent-encoded, names
// as path segments encoded too), the kind of a row, and copying to the clipboard.
import { homeAddress, apiAddress } from '../api'

const q = encodeURIComponent

export function folderOf(path) {
  const p = String(path || '').replace(/\\/g, '/').replace(/\/+$/, '')
  const cut = p.lastIndexOf('/')
  return cut <= 0 ? '/' : p.slice(0, cut)
}

export function nameOf(path) {
  const p = String(path || '').replace(/\\/g, '/').replace(/\/+$/, '')
  return p.slice(p.lastIndexOf('/') + 1) || p || '/'
}

export function joinPath(folder, name) {
  return (String(folder || '/').replace(/\/+$/, '') || '') + '/' + name
}

export const urls = {
  download: (path) => `${apiAddress()}/download-file?path=${q(path)}`,
  downloadFolder: (path) => `${homeAddress()}/download-local-folder/?path=${q(path)}`,
  open: (name, path) => `${apiAddress()}/open-file/${q(name)}?path=${q(path)}`,
  text: (name, path) => `${homeAddress()}/open-text/${q(name)}?path=${q(path)}`,
  share: (base, name, id) => `${base || homeAddress()}/share-fileManagement/${q(name)}?shareID=${q(id)}`,
}

// How a row opens: 'folder', 'text', 'picture' (previewed in the view), or 'file'.
export function openKind(row) {
  if (row.IsDir) return 'folder'
  if (row.IsTxt) return 'text'
  if (row.IsPic) return 'picture'
  return 'file'
}

export async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text)
      return true
    } catch {
      // fall through to the selection copy
    }
  }
  const t = document.createElement('textarea')
  t.value = text
  document.body.appendChild(t)
  t.select()
  let done = false
  try {
    done = document.execCommand('copy')
  } catch {
    done = false
  }
  t.remove()
  return done
}
