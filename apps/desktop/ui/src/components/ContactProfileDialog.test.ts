import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { installFakeNative, type FakeNative } from '../test/fakeNative'
import { mountPage } from '../test/mountPage'
import type { DeviceItem } from '../types/records'
import ContactProfileDialog from './ContactProfileDialog.vue'

let native: FakeNative
let wrapper: VueWrapper | null = null

const device = (over: Partial<DeviceItem> = {}): DeviceItem => ({
  id: 'A',
  name: 'desk',
  platform: 'windows',
  ip: '192.0.2.10',
  port: 42425,
  fingerprint: 'a'.repeat(24),
  nickname: '',
  avatar: null,
  is_pinned: false,
  is_muted: false,
  is_hidden: false,
  ...over,
})

beforeEach(() => {
  native = installFakeNative()
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
})

async function openCard(d: DeviceItem = device()) {
  wrapper = mountPage(ContactProfileDialog, { props: { device: d, isOnline: true } })
  await flushPromises()
  return wrapper
}
const input = () => wrapper!.find('[data-testid="remark-input"]')

describe('contact card', () => {
  it('shows the details: nickname falling back to the name, the platform capitalised, a 24-character fingerprint whole', async () => {
    const w = await openCard()
    expect(w.text()).toContain('昵称：desk')
    expect(w.text()).toContain('设备类型：Windows')
    expect(w.find('[data-testid="card-fingerprint"]').text()).toBe('a'.repeat(24))
    expect(w.text()).toContain('在线')
  })

  it('saving an empty remark sends null and reports it; the card shows the placeholder', async () => {
    const w = await openCard(device({ remark: 'old' }))
    await w.find('[data-testid="remark-button"]').trigger('click')
    expect(document.activeElement).toBe(input().element)
    expect((input().element as HTMLInputElement).maxLength).toBe(32)
    await input().setValue('   ')
    native.always('update_device_remark', null)
    await input().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(native.calls[0].args).toEqual({ deviceId: 'A', remark: null })
    expect(w.emitted('updated')?.[0]).toEqual(['A', null])
    await w.setProps({ device: device() })
    expect(w.find('[data-testid="remark-button"]').text()).toBe('点击添加备注')
  })

  it('saves the trimmed remark once although Enter is pressed twice while saving', async () => {
    const w = await openCard()
    await w.find('[data-testid="remark-button"]').trigger('click')
    await input().setValue('  Boss  ')
    await input().trigger('keydown', { key: 'Enter' })
    await input().trigger('keydown', { key: 'Enter' })
    expect(w.find('button[disabled]').text()).toBe('保存...')
    native.answer('update_device_remark')
    await flushPromises()
    expect(native.calls.map((c) => c.args)).toEqual([{ deviceId: 'A', remark: 'Boss' }])
    expect(w.emitted('updated')?.[0]).toEqual(['A', 'Boss'])
  })

  it('a failed save shows the error under the input and keeps editing; Escape cancels, a second Escape closes', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const w = await openCard(device({ remark: 'keep' }))
    await w.find('[data-testid="remark-button"]').trigger('click')
    await input().setValue('new')
    native.alwaysFail('update_device_remark', 'remark too long')
    await input().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(w.find('[data-testid="remark-error"]').element.firstChild?.textContent).toBe('保存失败')
    expect(w.find('[data-testid="remark-error-detail"]').text()).toBe('remark too long')
    native.alwaysFail('update_device_remark', { code: 1 })
    await input().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(w.find('[data-testid="remark-error"]').text()).toBe('保存失败')
    expect(w.find('[data-testid="remark-error-detail"]').exists()).toBe(false)

    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(input().exists()).toBe(false)
    expect(w.find('[data-testid="remark-button"]').text()).toBe('keep')
    // The focus goes back to the remark, not to the page's body.
    expect(document.activeElement).toBe(w.find('[data-testid="remark-button"]').element)
    expect(w.emitted('close')).toBeUndefined()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('the footer button sends the device; the backdrop closes', async () => {
    const w = await openCard()
    await w.find('[data-testid="card-send"]').trigger('click')
    expect(w.emitted('sendMessage')?.[0]).toEqual([expect.objectContaining({ id: 'A' })])
    await w.find('[data-testid="contact-card"]').trigger('click')
    expect(w.emitted('close')).toHaveLength(1)
  })
})
