import { onBeforeUnmount, watch, type Ref } from 'vue'

/*
 * Overlay layers and the Escape key: Escape closes only the topmost open layer (dialog,
 * menu, popover) and focus goes back to where it was when that layer opened.
 */

interface Layer {
  close: () => void
  returnFocus: HTMLElement | null
}

const stack: Layer[] = []
let installed = false

function onKeydown(e: KeyboardEvent) {
  if (e.key !== 'Escape' || stack.length === 0) return
  e.preventDefault()
  e.stopPropagation()
  stack[stack.length - 1].close()
}

/** Registers an open layer; the returned function removes it and gives focus back. */
export function openLayer(close: () => void): () => void {
  if (!installed) {
    document.addEventListener('keydown', onKeydown, true)
    installed = true
  }
  const active = document.activeElement
  const layer: Layer = { close, returnFocus: active instanceof HTMLElement ? active : null }
  stack.push(layer)
  let released = false
  return () => {
    if (released) return
    released = true
    const i = stack.indexOf(layer)
    if (i >= 0) stack.splice(i, 1)
    if (layer.returnFocus?.isConnected) layer.returnFocus.focus()
  }
}

export function openLayerCount(): number {
  return stack.length
}

/** Ties a layer to an `open` flag of a component. */
export function useLayer(open: Ref<boolean>, close: () => void): void {
  let release: (() => void) | null = null
  watch(
    open,
    (now) => {
      if (now && !release) release = openLayer(close)
      else if (!now && release) {
        release()
        release = null
      }
    },
    { immediate: true },
  )
  onBeforeUnmount(() => release?.())
}
