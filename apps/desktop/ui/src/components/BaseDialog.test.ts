import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, shallowRef } from 'vue'
import BaseDialog from './BaseDialog.vue'

const reasons: string[] = []
// A host with an opener button and a dialog holding three controls; a second dialog can open on top.
const Host = defineComponent({
  components: { BaseDialog },
  setup() {
    const open = shallowRef(false)
    const top = shallowRef(false)
    const onClose = (why: string) => {
      reasons.push(why)
      open.value = false
    }
    return { open, top, onClose }
  },
  template: `
    <button data-testid="opener" @click="open = true">open</button>
    <BaseDialog v-if="open" class="z-400" data-testid="backdrop" @close="onClose">
      <div role="dialog" data-testid="card">
        <button data-testid="first">first</button>
        <button data-testid="chosen" data-autofocus>chosen</button>
        <button data-testid="last" @click="top = true">last</button>
      </div>
    </BaseDialog>
    <BaseDialog v-if="top" @close="top = false"><button data-testid="top">top</button></BaseDialog>
  `,
})

let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  reasons.length = 0
  document.body.innerHTML = ''
})
const el = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`)
const key = (init: KeyboardEventInit) => {
  const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })
  document.activeElement!.dispatchEvent(e)
  return e
}
async function openDialog() {
  wrapper = mount(Host, { attachTo: document.body })
  el('opener')!.focus()
  el('opener')!.click()
  await flushPromises()
}

describe('the shared dialog', () => {
  it('takes the keyboard on [data-autofocus], and Escape closes it with focus back on the opener', async () => {
    await openDialog()
    expect(document.activeElement).toBe(el('chosen'))
    expect(el('backdrop')!.className).toContain('z-400')
    key({ key: 'Escape' })
    await flushPromises()
    expect(el('card')).toBeNull()
    expect(reasons).toEqual(['escape'])
    expect(document.activeElement).toBe(el('opener'))
  })

  it('a click on the backdrop closes it, a click inside does not', async () => {
    await openDialog()
    el('card')!.click()
    await flushPromises()
    expect(el('card')).not.toBeNull()
    el('backdrop')!.click()
    await flushPromises()
    expect(el('card')).toBeNull()
    expect(reasons).toEqual(['backdrop'])
    expect(document.activeElement).toBe(el('opener'))
  })

  it('Tab wraps from the last control to the first and Shift+Tab back; in between the browser moves on', async () => {
    await openDialog()
    el('last')!.focus()
    expect(key({ key: 'Tab' }).defaultPrevented).toBe(true)
    expect(document.activeElement).toBe(el('first'))
    expect(key({ key: 'Tab', shiftKey: true }).defaultPrevented).toBe(true)
    expect(document.activeElement).toBe(el('last'))
    el('chosen')!.focus()
    expect(key({ key: 'Tab' }).defaultPrevented).toBe(false)
  })

  it('with a second dialog on top, Escape closes only the top one and focus returns into the first', async () => {
    await openDialog()
    el('last')!.focus()
    el('last')!.click()
    await flushPromises()
    expect(document.activeElement).toBe(el('top'))
    key({ key: 'Escape' })
    await flushPromises()
    expect(el('top')).toBeNull()
    expect(el('card')).not.toBeNull()
    expect(document.activeElement).toBe(el('last'))
  })
})
