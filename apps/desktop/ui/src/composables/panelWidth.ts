import { onBeforeUnmount, shallowRef } from 'vue'
import { WIDTH_KEY, clampWidth, parseStoredWidth } from '../lib/contacts'

function readStoredWidth(): number {
  try {
    return parseStoredWidth(localStorage.getItem(WIDTH_KEY))
  } catch {
    return parseStoredWidth(null)
  }
}

/** The contacts panel's width: dragged by its edge, kept within bounds, stored when the drag ends. */
export function usePanelWidth() {
  const width = shallowRef(readStoredWidth())
  let drag: { startX: number; startWidth: number } | null = null

  function onDragMove(e: MouseEvent) {
    if (drag) width.value = clampWidth(drag.startWidth + e.clientX - drag.startX)
  }
  function endDrag() {
    if (!drag) return
    drag = null
    document.body.style.cursor = ''
    document.body.style.userSelect = ''
    window.removeEventListener('mousemove', onDragMove)
    window.removeEventListener('mouseup', endDrag)
    try {
      localStorage.setItem(WIDTH_KEY, String(width.value))
    } catch (e) {
      console.warn('storing the panel width failed:', e)
    }
  }
  function startDrag(e: MouseEvent) {
    if (e.button !== 0) return
    e.preventDefault()
    drag = { startX: e.clientX, startWidth: width.value }
    document.body.style.cursor = 'col-resize'
    document.body.style.userSelect = 'none'
    window.addEventListener('mousemove', onDragMove)
    window.addEventListener('mouseup', endDrag)
  }
  onBeforeUnmount(endDrag)
  return { width, startDrag }
}
