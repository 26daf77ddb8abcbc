import { shallowRef } from 'vue'

/**
 * The chat's two notice lines, an error and an info. A text with a time clears that long
 * after, unless a newer text came to the same line meanwhile.
 */
export function useNotices() {
  const errorNotice = shallowRef('')
  // The native words behind an error notice, drawn small beside our own text.
  const errorDetail = shallowRef('')
  const infoNotice = shallowRef('')
  const shown = { error: 0, info: 0 }

  function notify(line: 'error' | 'info', text: string, ms?: number, detail = '') {
    const mine = ++shown[line]
    const target = line === 'error' ? errorNotice : infoNotice
    target.value = text
    if (line === 'error') errorDetail.value = text ? detail : ''
    if (ms === undefined) return
    // A later notice is left alone: the timer clears only what it put there.
    setTimeout(() => {
      if (shown[line] !== mine) return
      target.value = ''
      if (line === 'error') errorDetail.value = ''
    }, ms)
  }

  return {
    errorNotice,
    errorDetail,
    infoNotice,
    showError: (text: string, ms?: number, detail?: string) => notify('error', text, ms, detail),
    showInfo: (text: string, ms?: number) => notify('info', text, ms),
  }
}
