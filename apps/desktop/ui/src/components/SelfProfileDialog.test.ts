import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { installFakeNative, settle, type FakeNative } from '../test/fakeNative'
import { mountPage } from '../test/mountPage'
import AvatarPicker from './AvatarPicker.vue'
import SelfProfileDialog from './SelfProfileDialog.vue'

let native: FakeNative
let wrapper: VueWrapper | null = null
const device = (over: Record<string, unknown> = {}) => ({
  id: 'me',
  name: 'host-a',
  platform: 'linux',
  ip: '192.0.2.9',
  port: 42425,
  fingerprint: 'f'.repeat(24),
  ...over,
})

beforeEach(() => {
  native = installFakeNative()
  native.always('get_setting_value', '')
  native.always('set_setting_value', null)
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
})
const $ = (id: string) => wrapper!.find(`[data-testid="${id}"]`)
const reads = () => native.cmds().filter((c) => ['get_device_info', 'get_nickname', 'get_local_ips'].includes(c)).length

describe('own-profile card', () => {
  it.each([
    [
      'nickname, first local address, port, whole 24-char fingerprint',
      device(),
      'Bob',
      [{ ip: '10.0.0.5', iface: 'eth0' }],
      { name: 'Bob', ip: '10.0.0.5', port: '42425', fp: 'f'.repeat(24) },
    ],
    [
      'name when no nickname, device ip, 25-char fingerprint shortened',
      device({ fingerprint: 'a'.repeat(5) + 'b'.repeat(12) + 'c'.repeat(8) }),
      '',
      [],
      { name: 'host-a', ip: '192.0.2.9', port: '42425', fp: 'aaaaabbbbbbb…cccccccc' },
    ],
    [
      'no address, port 0, no fingerprint',
      device({ ip: '', port: 0, fingerprint: '' }),
      '',
      [],
      { name: 'host-a', ip: '—', port: null, fp: null },
    ],
  ])('%s', async (_, d, nick, ips, want) => {
    native.always('get_device_info', d)
    native.always('get_nickname', nick)
    native.always('get_local_ips', ips)
    wrapper = mountPage(SelfProfileDialog, { props: { open: true, anchor: null } })
    await flushPromises()
    const text = (id: string) => ($(id).exists() ? $(id).text() : null)
    expect({
      name: text('self-name'),
      ip: text('self-ip'),
      port: text('self-port'),
      fp: text('self-fingerprint'),
    }).toEqual(want)
    expect(text('self-platform')).toBe('设备类型：Linux')
  })

  it('is mounted closed, reads its data at creation and again on every open; each failure stands alone', async () => {
    native.alwaysFail('get_device_info', 'down')
    native.always('get_nickname', 'Bob')
    native.always('get_local_ips', [])
    wrapper = mountPage(SelfProfileDialog, { props: { open: false, anchor: null } })
    await flushPromises()
    expect([reads(), $('self-profile').exists()]).toEqual([3, false])
    await wrapper.setProps({ open: true })
    await flushPromises()
    expect(reads()).toBe(6)
    expect($('self-name').text()).toBe('Bob')
    await wrapper.setProps({ open: false })
    await wrapper.setProps({ open: true })
    await flushPromises()
    expect(reads()).toBe(9)
  })

  it('opens at the anchor, kept inside the window, with a transparent layer; without one it is centred over a backdrop', async () => {
    native.always('get_device_info', device())
    native.always('get_nickname', '')
    native.always('get_local_ips', [])
    window.innerWidth = 1000
    window.innerHeight = 700
    wrapper = mountPage(SelfProfileDialog, { props: { open: true, anchor: { x: 990, y: 40 } } })
    await flushPromises()
    const card = $('self-profile-card').element as HTMLElement
    expect([card.style.left, card.style.top]).toEqual(['612px', '40px'])
    expect($('self-profile').classes()).not.toContain('bg-black/30')
    await wrapper.setProps({ anchor: null })
    expect($('self-profile').classes()).toContain('bg-black/30')
  })

  it('the settings button emits openSettings, then close; a click outside the card closes', async () => {
    native.always('get_device_info', device())
    native.always('get_nickname', '')
    native.always('get_local_ips', [])
    wrapper = mountPage(SelfProfileDialog, { props: { open: true, anchor: { x: 72, y: 20 } } })
    await flushPromises()
    await $('self-open-settings').trigger('click')
    const order = Object.entries(wrapper.emitted())
      .filter(([k]) => k === 'openSettings' || k === 'close')
      .map(([k]) => k)
    expect(order).toEqual(['openSettings', 'close'])
    await $('self-profile').trigger('click')
    expect(wrapper.emitted('close')).toHaveLength(2)
  })
})

describe('avatar picker', () => {
  it('shows 30 built-ins with the current one marked; a click chooses it, stores it and closes', async () => {
    wrapper = mountPage(AvatarPicker)
    await settle()
    const cells = wrapper.findAll('[data-avatar]')
    expect(cells).toHaveLength(30)
    expect(cells.map((c) => c.attributes('data-avatar'))).toEqual(Array.from({ length: 30 }, (_, i) => String(i + 1)))
    expect(cells[0].classes()).toContain('border-blue-500')
    await cells[6].trigger('click')
    await settle()
    expect(native.calls.filter((c) => c.cmd === 'set_setting_value').map((c) => c.args)).toEqual([
      { key: 'avatar_type', value: 'builtin' },
      { key: 'avatar_value', value: '7' },
    ])
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  it('a file that is no image leaves the picker as it was, and the chooser is reset', async () => {
    wrapper = mountPage(AvatarPicker)
    const input = $('avatar-file').element as HTMLInputElement
    const pdf = new File(['%PDF'], 'a.pdf', { type: 'application/pdf' })
    Object.defineProperty(input, 'files', { value: [pdf], configurable: true })
    await $('avatar-file').trigger('change')
    await settle()
    expect($('avatar-crop').exists()).toBe(false)
    expect($('avatar-grid').exists()).toBe(true)
    expect(input.value).toBe('')
  })

  it('the backdrop and Escape close the choosing view', async () => {
    wrapper = mountPage(AvatarPicker)
    await $('avatar-picker').trigger('click')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(wrapper.emitted('close')).toHaveLength(2)
  })
})
