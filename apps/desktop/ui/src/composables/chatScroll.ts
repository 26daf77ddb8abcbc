import { nextTick, onBeforeUnmount, onMounted, shallowRef, watch } from 'vue'
import { anchorRow, restoredScrollTop, type ReadingPlace, type RowBox } from '../lib/readingPlace'
import { useSessionStore } from '../stores/session'

const OLDER_PAGE = 50
const LOAD_OLDER_WITHIN_PX = 80
const STICK_WITHIN_PX = 40
const HIGHLIGHT_MS = 1500

const frame = (cb: () => void) =>
  typeof requestAnimationFrame === 'function' ? requestAnimationFrame(cb) : setTimeout(cb, 16)
const twoFrames = () => new Promise<void>((resolve) => frame(() => frame(resolve)))
const nearEnd = (el: HTMLElement) => el.scrollHeight - el.scrollTop - el.clientHeight <= STICK_WITHIN_PX

function* rowBoxes(el: HTMLElement): Generator<RowBox> {
  const top = el.getBoundingClientRect().top
  for (const row of el.querySelectorAll<HTMLElement>('[data-testid="message-row"]')) {
    const r = row.getBoundingClientRect()
    yield { id: row.id, top: r.top - top, bottom: r.bottom - top }
  }
}
function anchorOffset(el: HTMLElement, id: string): number | null {
  const row = document.getElementById(id)
  return row && el.contains(row) ? row.getBoundingClientRect().top - el.getBoundingClientRect().top : null
}

/**
 * The chat's message list: it sticks to the end while the reader is there, loads older
 * history near the top and keeps the reading place when that history lands, and jumps to a
 * quoted message. `listEl` and `contentEl` are the scroller and its content.
 */
export function useChatScroll(view: { deviceId: () => string; sessionId: () => string }) {
  const session = useSessionStore()
  const listEl = shallowRef<HTMLElement | null>(null)
  const contentEl = shallowRef<HTMLElement | null>(null)
  let stick = true
  let seen = 0
  const loadingOlder = shallowRef(false)
  const hasMore = shallowRef(true)
  let inserting = false

  function toEnd() {
    const el = listEl.value
    if (el) el.scrollTop = el.scrollHeight
  }
  // Counts older-page loads, so that a move to the end asked for before one does not land after it.
  let olderLoads = 0
  async function scrollToBottom() {
    stick = true
    const loads = olderLoads
    await twoFrames()
    if (!inserting && loads === olderLoads) toEnd()
  }

  function onUserInput() {
    if (inserting) return
    const el = listEl.value
    if (el) stick = nearEnd(el)
  }

  async function loadOlder() {
    const el = listEl.value
    if (!el || loadingOlder.value || !hasMore.value || session.messages.length === 0) return
    const deviceId = view.deviceId()
    const load = ++olderLoads
    loadingOlder.value = true
    inserting = true
    const place: ReadingPlace = {
      scrollTop: el.scrollTop,
      scrollHeight: el.scrollHeight,
      anchor: anchorRow(rowBoxes(el)),
    }
    try {
      const more = await session.loadOlderMessagesByDevice(deviceId, OLDER_PAGE)
      if (load !== olderLoads || deviceId !== view.deviceId()) return
      hasMore.value = more
      await nextTick()
      await twoFrames()
      if (load !== olderLoads) return
      el.scrollTop = restoredScrollTop(place, {
        scrollTop: el.scrollTop,
        scrollHeight: el.scrollHeight,
        anchorOffset: place.anchor ? anchorOffset(el, place.anchor.id) : null,
      })
      // The reader is in older history now, however they got to the top (a dragged scroll bar
      // gives no wheel events): the list must not be pulled to its end when something resizes.
      stick = nearEnd(el)
    } catch (e) {
      console.warn('loadOlderHistory failed:', e)
    } finally {
      // A load for a device opened meanwhile owns the flags now.
      if (load === olderLoads) {
        seen = session.messages.length
        inserting = false
        loadingOlder.value = false
      }
    }
  }

  function onScroll() {
    const el = listEl.value
    if (el && el.scrollTop <= LOAD_OLDER_WITHIN_PX) void loadOlder()
  }

  watch(
    () => session.messages,
    (now) => {
      const n = now.length
      if (inserting) {
        seen = n
        return
      }
      if (n > seen) void scrollToBottom()
      seen = n
    },
  )
  // A fresh first page: older history is there to load again.
  watch(
    () => session.firstPageLoads,
    () => {
      hasMore.value = true
    },
  )
  watch(view.sessionId, (id) => {
    if (id) void scrollToBottom()
  })
  watch(view.deviceId, () => {
    olderLoads++
    seen = 0
    loadingOlder.value = false
    inserting = false
    hasMore.value = true
    void scrollToBottom()
  })

  let observer: ResizeObserver | null = null
  onMounted(() => {
    if (typeof ResizeObserver !== 'undefined') {
      observer = new ResizeObserver(() => {
        if (stick && !inserting) toEnd()
      })
      if (listEl.value) observer.observe(listEl.value)
      if (contentEl.value) observer.observe(contentEl.value)
    }
    seen = session.messages.length
    void scrollToBottom()
  })
  onBeforeUnmount(() => observer?.disconnect())

  const highlighted = shallowRef<string | null>(null)
  /** Brings a quoted message into view and marks it a moment; `missing` when it is not loaded. */
  async function jumpTo(id: string, missing: () => void) {
    if (!id || !session.messages.some((m) => m.id === id)) return missing()
    await nextTick()
    const row = document.getElementById(`msg-${id}`)
    if (!row || !listEl.value?.contains(row)) return missing()
    row.scrollIntoView({ behavior: 'smooth', block: 'center' })
    highlighted.value = id
    setTimeout(() => {
      if (highlighted.value === id) highlighted.value = null
    }, HIGHLIGHT_MS)
  }

  return { listEl, contentEl, loadingOlder, hasMore, highlighted, scrollToBottom, onUserInput, onScroll, jumpTo }
}
