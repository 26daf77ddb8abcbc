import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { type VueWrapper } from '@vue/test-utils'
import { installFakeNative, settle, type FakeNative } from '../test/fakeNative'
import { mountPage } from '../test/mountPage'
import QrcodeVue from 'qrcode.vue'
import QrConnectDialog from './QrConnectDialog.vue'

let native: FakeNative
let wrapper: VueWrapper | null = null

beforeEach(() => {
  vi.useFakeTimers()
  native = installFakeNative()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
  vi.useRealTimers()
})

const open = () => {
  wrapper = mountPage(QrConnectDialog)
  return wrapper
}
const shown = async () => {
  await settle()
  const w = wrapper!
  const qr = w.findComponent(QrcodeVue)
  if (qr.exists()) return `code:${qr.props('value')}`
  if (w.find('[data-testid="qr-error"]').exists()) return `error:${w.find('[data-testid="qr-error"]').text()}`
  return w.find('[data-testid="qr-loading"]').exists() ? 'loading' : 'nothing'
}
const fetches = () => native.cmds().filter((c) => c === 'qr_payload_for_self').length

describe('QR connect dialog', () => {
  it('draws the payload at 280 px, level M, no margin, as a canvas', async () => {
    native.always('qr_payload_for_self', 'vantorile://pair?d=abc')
    const w = open()
    expect(await shown()).toBe('code:vantorile://pair?d=abc')
    const qr = w.findComponent(QrcodeVue)
    expect(qr.find('canvas').exists()).toBe(true)
    expect(qr.props()).toMatchObject({ size: 280, level: 'M', margin: 0, renderAs: 'canvas' })
  })

  it('only the first fetch shows loading; a failure replaces the code with the error text in red; a later success brings it back', async () => {
    const w = open()
    expect(await shown()).toBe('loading')
    native.answer('qr_payload_for_self', 'P1')
    expect(await shown()).toBe('code:P1')

    await w.find('[data-testid="qr-refresh"]').trigger('click')
    expect(await shown()).toBe('code:P1') // the old code stays while the fetch runs
    native.fail('qr_payload_for_self', 'no usable address')
    expect(await shown()).toBe('error:no usable address')
    expect(w.find('[data-testid="qr-error"]').classes()).toContain('text-red-500')
    expect(console.error).toHaveBeenCalledWith('qr_payload_for_self failed:', 'no usable address')

    vi.advanceTimersByTime(300000)
    expect(await shown()).toBe('error:no usable address')
    native.answer('qr_payload_for_self', 'P2')
    expect(await shown()).toBe('code:P2')
  })

  it('fetches every five minutes, not before; closing stops it and opening again fetches at once', async () => {
    native.always('qr_payload_for_self', 'P')
    open()
    await settle()
    expect(fetches()).toBe(1)
    vi.advanceTimersByTime(299999)
    expect(fetches()).toBe(1)
    vi.advanceTimersByTime(1)
    expect(fetches()).toBe(2)
    vi.advanceTimersByTime(600000)
    expect(fetches()).toBe(4)
    wrapper!.unmount()
    wrapper = null
    vi.advanceTimersByTime(900000)
    expect(fetches()).toBe(4)
    open()
    expect(fetches()).toBe(5)
  })

  it('answers are not serialised: the one that arrives last wins', async () => {
    const w = open()
    await settle()
    await w.find('[data-testid="qr-refresh"]').trigger('click')
    const [first, second] = native.pending('qr_payload_for_self')
    native.answer(second, 'NEW')
    native.answer(first, 'OLD')
    expect(await shown()).toBe('code:OLD')
  })

  it('close and the backdrop emit close; Escape too', async () => {
    native.always('qr_payload_for_self', 'P')
    const w = open()
    await w.find('[data-testid="qr-close"]').trigger('click')
    await w.find('[data-testid="qr-dialog"]').trigger('click')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('close')).toHaveLength(3)
  })
})
