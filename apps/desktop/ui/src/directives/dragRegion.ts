import type { Directive } from 'vue'
import { appWindow } from '../bridge/plugins'

/*
 * v-drag-region: a left press on the element moves the window, a double press toggles
 * maximise. WebKitGTK has no app-region support, so the shell does the move on request.
 * Presses on controls (and on anything marked data-no-drag) stay with the control.
 */

const NO_DRAG = 'button, input, textarea, select, a, label, [role="button"], [contenteditable], [data-no-drag]'

const handlers = new WeakMap<HTMLElement, (e: MouseEvent) => void>()

function warn(e: unknown) {
  console.warn('[drag-region] window call failed:', e)
}

export function onDragRegionPress(region: HTMLElement, e: MouseEvent): void {
  if (e.button !== 0) return
  const target = e.target instanceof Element ? e.target : null
  if (!target || !region.contains(target)) return
  // Only the innermost region acts, so nested regions do not ask twice.
  if (target.closest('[data-drag-region]') !== region) return
  const control = target.closest(NO_DRAG)
  if (control && region.contains(control)) return
  if (e.detail === 2) appWindow.toggleMaximize().catch(warn)
  else if (e.detail <= 1) appWindow.startDragging().catch(warn)
}

export const dragRegion: Directive<HTMLElement> = {
  mounted(el) {
    el.setAttribute('data-drag-region', '')
    const h = (e: MouseEvent) => onDragRegionPress(el, e)
    handlers.set(el, h)
    el.addEventListener('mousedown', h)
  },
  unmounted(el) {
    const h = handlers.get(el)
    if (h) el.removeEventListener('mousedown', h)
    handlers.delete(el)
  },
}
