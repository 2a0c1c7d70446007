import { ref, onMounted, onBeforeUnmount } from 'vue'
import { ElMessage } from 'element-plus'
import { NO_LOGIN } from './api'

// Runs `load` when the view opens and then every `ms` while it is shown.
export function usePoll(load, ms) {
  let timer = null
  onMounted(() => {
    load()
    if (ms) timer = window.setInterval(load, ms)
  })
  onBeforeUnmount(() => window.clearInterval(timer))
}

// As usePoll, with one timer a second so the view can show the seconds left until the
// next refresh. Returns that count as a ref.
export function useCountdownPoll(load, seconds) {
  const left = ref(seconds)
  let timer = null
  onMounted(() => {
    load()
    timer = window.setInterval(() => {
      if (--left.value > 0) return
      left.value = seconds
      load()
    }, 1000)
  })
  onBeforeUnmount(() => window.clearInterval(timer))
  return left
}

// Wraps a read so that only the answer of the latest call comes back (older ones give
// undefined): a refresh sent before a change never draws the old state after the change.
export function latestRead(get) {
  let reads = 0
  return async () => {
    const mine = ++reads
    const r = await get()
    return mine === reads ? r : undefined
  }
}

// True for errCode 0 (or none: the home figures carry no errCode). Otherwise shows the view's failure message with the answer's errMsg
// (errCode 1000 is handled once, by the application).
export function succeeded(answer, failure) {
  if (answer && (answer.errCode === 0 || answer.errCode === undefined)) return true
  if (answer && answer.errCode === NO_LOGIN) return false
  // A view that refreshes repeats its failure; grouping shows it once with a count.
  ElMessage({ type: 'error', message: `${failure}: ${answer?.errMsg ?? ''}`, grouping: true })
  return false
}

export function transportFailed(failure, err) {
  ElMessage({
    type: 'error',
    message: `${failure}: ${err?.message || '网络错误，请检查网络连接'}`,
    grouping: true,
  })
}

// One change: POST the form, report the outcome, then reload. Resolves to the answer.
export async function change(send, failure, success = '操作成功') {
  try {
    const r = await send()
    if (succeeded(r, failure)) {
      ElMessage.success(success)
      return r
    }
  } catch (e) {
    transportFailed(failure, e)
  }
  return null
}
