import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { defineComponent } from 'vue'
import { mount } from '@vue/test-utils'
import { Bridge } from '../bridge/core'
import { setBridgeForTests } from '../bridge'
import type { CallFrame } from '../bridge/protocol'
import { dragRegion } from './dragRegion'

let sent: CallFrame[]

beforeEach(() => {
  sent = []
  setBridgeForTests(new Bridge(() => ({ send: (f) => void sent.push(f) })))
})
afterEach(() => setBridgeForTests(null))

const Bar = defineComponent({
  directives: { dragRegion },
  template: `<div v-drag-region class="bar">
      <span class="plain">title</span>
      <button class="btn"><svg class="icon"><path class="path" /></svg></button>
      <input class="field" />
      <a class="link" href="#">link</a>
      <div data-no-drag class="overlay"><span class="inside">card</span></div>
      <div v-drag-region class="inner"><span class="inner-text">x</span></div>
    </div>`,
})

function press(el: Element, init: MouseEventInit = {}) {
  el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 1, ...init }))
}

describe('v-drag-region', () => {
  it('starts a window drag on a left press on the region itself', () => {
    const w = mount(Bar, { attachTo: document.body })
    press(w.get('.bar').element)
    press(w.get('.plain').element)
    expect(sent.map((f) => f.cmd)).toEqual(['plugin:window|start_dragging', 'plugin:window|start_dragging'])
    expect(w.get('.bar').attributes()).toHaveProperty('data-drag-region')
    w.unmount()
  })

  it.each(['.btn', '.path', '.field', '.link', '.inside'])('does not drag from %s', (sel) => {
    const w = mount(Bar, { attachTo: document.body })
    press(w.get(sel).element)
    expect(sent).toEqual([])
    w.unmount()
  })

  it('ignores other buttons, toggles maximise on a double press, and asks once for nested regions', () => {
    const w = mount(Bar, { attachTo: document.body })
    press(w.get('.plain').element, { button: 2 })
    expect(sent).toEqual([])
    press(w.get('.plain').element, { detail: 2 })
    expect(sent.map((f) => f.cmd)).toEqual(['plugin:window|internal_toggle_maximize'])
    sent.length = 0
    press(w.get('.inner-text').element)
    expect(sent.map((f) => f.cmd)).toEqual(['plugin:window|start_dragging'])
    w.unmount()
  })

  it('stops listening when the element goes away', () => {
    const w = mount(Bar, { attachTo: document.body })
    const el = w.get('.bar').element
    w.unmount()
    press(el)
    expect(sent).toEqual([])
  })
})
