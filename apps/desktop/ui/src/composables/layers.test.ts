import { describe, expect, it } from 'vitest'
import { defineComponent, nextTick, ref } from 'vue'
import { mount } from '@vue/test-utils'
import { openLayer, openLayerCount, useLayer } from './layers'

const escape = () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))

describe('layers', () => {
  it('closes only the top layer on Escape and gives focus back to where it was', () => {
    const opener = document.createElement('button')
    const inner = document.createElement('button')
    document.body.append(opener, inner)
    const closed: string[] = []

    opener.focus()
    let releaseA = () => {}
    releaseA = openLayer(() => {
      closed.push('a')
      releaseA()
    })
    inner.focus()
    let releaseB = () => {}
    releaseB = openLayer(() => {
      closed.push('b')
      releaseB()
    })

    escape()
    expect(closed).toEqual(['b'])
    expect(document.activeElement).toBe(inner)
    escape()
    expect(closed).toEqual(['b', 'a'])
    expect(document.activeElement).toBe(opener)
    escape()
    expect(closed).toEqual(['b', 'a'])
    expect(openLayerCount()).toBe(0)
    opener.remove()
    inner.remove()
  })

  it('follows a component flag and lets go when the component goes away', async () => {
    const open = ref(false)
    const Dialog = defineComponent({
      setup() {
        useLayer(open, () => (open.value = false))
        return () => null
      },
    })
    const w = mount(Dialog)
    expect(openLayerCount()).toBe(0)
    open.value = true
    await nextTick()
    expect(openLayerCount()).toBe(1)
    escape()
    await nextTick()
    expect(open.value).toBe(false)
    expect(openLayerCount()).toBe(0)
    open.value = true
    await nextTick()
    w.unmount()
    expect(openLayerCount()).toBe(0)
  })
})
