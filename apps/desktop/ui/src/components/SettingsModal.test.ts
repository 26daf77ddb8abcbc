import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { installFakeNative, settle, type FakeNative } from '../test/fakeNative'
import { mountPage } from '../test/mountPage'
import { currentLanguage, setLanguage } from '../i18n'
import { useSettingsStore } from '../stores/settings'
import SettingsModal from './SettingsModal.vue'

let native: FakeNative
let wrapper: VueWrapper | null = null
let stored: Record<string, string>

const DEVICE = {
  id: 'dev-1',
  name: 'host-a',
  platform: 'linux',
  ip: '192.0.2.1',
  port: 42425,
  fingerprint: 'sha256:' + 'ab'.repeat(32),
  nickname: null,
  avatar: null,
}

beforeEach(() => {
  native = installFakeNative()
  stored = {}
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  native.always('get_device_info', DEVICE)
  native.always('get_receive_dir', '/home/a/Downloads')
  native.always('get_nickname', 'Alice')
  native.always('get_app_version', '0.7.3')
  native.always('get_setting_value', (a: Record<string, unknown>) => stored[a.key as string] ?? '')
  native.always(
    'set_setting_value',
    (a: Record<string, unknown>) => ((stored[a.key as string] = a.value as string), null),
  )
  native.always('plugin:autostart|is_enabled', false)
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
  setLanguage('zh-CN')
})

async function open() {
  wrapper = mountPage(SettingsModal)
  await flushPromises()
  await settle()
  return wrapper
}
const $ = (id: string) => wrapper!.find(`[data-testid="${id}"]`)
const settingWrites = () =>
  native.calls.filter((c) => c.cmd === 'set_setting_value').map((c) => `${c.args.key}=${c.args.value}`)

describe('settings dialog', () => {
  it('opens by reading device, folder, nickname and version one after another, then the store', async () => {
    for (const cmd of ['get_device_info', 'get_receive_dir', 'get_nickname', 'get_app_version']) native.manual(cmd)
    wrapper = mountPage(SettingsModal)
    const order: string[] = []
    for (const [cmd, value] of [
      ['get_device_info', DEVICE],
      ['get_receive_dir', '/d'],
      ['get_nickname', 'N'],
      ['get_app_version', '0.7.3'],
    ] as const) {
      await settle()
      expect(native.pending(cmd)).toHaveLength(1)
      expect(native.cmds().filter((c) => c.startsWith('get_') && c !== cmd && !order.includes(c))).toEqual([])
      order.push(cmd)
      native.answer(cmd, value)
    }
    await settle()
    expect(native.cmds().slice(4)).toContain('plugin:autostart|is_enabled')
    expect($('settings-device-id').text()).toBe('dev-1')
    expect($('settings-fingerprint').text()).toBe(DEVICE.fingerprint)
    expect($('settings-platform').text()).toBe('linux')
    expect($('settings-version').text()).toBe('v0.7.3')
    expect(($('settings-nickname').element as HTMLInputElement).value).toBe('N')
  })

  it('every failure is logged on its own; without the device record the tab shows only loading and diagnostics still work', async () => {
    native.alwaysFail('get_device_info', 'service down')
    native.alwaysFail('get_receive_dir', 'x')
    native.alwaysFail('get_nickname', 'y')
    native.alwaysFail('get_app_version', 'z')
    native.always('run_diagnostics', [
      { name: 'UDP Broadcast', passed: false, detail: 'blocked', error_code: 'EACCES' },
    ])
    await open()
    expect($('settings-loading').text()).toBe('加载中...')
    expect($('settings-about').exists()).toBe(false)
    expect(console.warn).toHaveBeenCalledWith('Failed to get device info:', 'service down')
    expect(console.warn).toHaveBeenCalledWith('Failed to get receive dir:', 'x')
    expect(console.warn).toHaveBeenCalledWith('Failed to get nickname:', 'y')
    await $('tab-diagnostics').trigger('click')
    await $('run-diagnostics').trigger('click')
    await settle()
    expect($('diagnostics-results').text()).toContain('EACCES')
  })

  it.each([
    ['cancel', 'autosave-cancel', false],
    ['the backdrop', 'autosave-backdrop', false],
    ['Escape', 'escape', false],
    ['OK', 'autosave-ok', true],
  ])('auto-save on waits for the confirmation: %s', async (_, how, on) => {
    await open()
    await $('toggle-autosave').trigger('click')
    expect($('autosave-confirm').exists()).toBe(true)
    expect(settingWrites()).toEqual([])
    if (how === 'escape') document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    else if (how === 'autosave-backdrop')
      await $('autosave-confirm').element.parentElement!.dispatchEvent(new MouseEvent('click', { bubbles: true }))
    else await $(how).trigger('click')
    await settle()
    expect($('autosave-confirm').exists()).toBe(false)
    expect($('settings-modal').exists()).toBe(true)
    expect(useSettingsStore().autoSave).toBe(on)
    expect(settingWrites()).toEqual(on ? ['auto_save=true'] : [])
  })

  it('auto-save off needs no confirmation', async () => {
    stored.auto_save = 'true'
    await open()
    await $('toggle-autosave').trigger('click')
    await settle()
    expect($('autosave-confirm').exists()).toBe(false)
    expect(settingWrites()).toEqual(['auto_save=false'])
  })

  it('a nickname of spaces is sent as typed; Enter saves and the button shows saved for 2 s', async () => {
    native.always('set_nickname', null)
    await open()
    vi.useFakeTimers()
    try {
      await $('settings-nickname').setValue('   ')
      await $('settings-nickname').trigger('keydown', { key: 'Enter' })
      await settle()
      expect(native.calls.find((c) => c.cmd === 'set_nickname')?.args).toEqual({ nickname: '   ' })
      expect($('settings-nickname-save').text()).toBe('已保存')
      vi.advanceTimersByTime(2000)
      await settle()
      expect($('settings-nickname-save').text()).toBe('保存')
    } finally {
      vi.useRealTimers()
    }
  })

  it.each([
    ['a chosen folder is stored and shown', '/mnt/in', '/mnt/in', ['set_receive_dir']],
    ['a cancelled picker changes nothing', null, '/home/a/Downloads', []],
  ])('%s', async (_, answer, shown, calls) => {
    native.always('plugin:dialog|open', answer)
    native.always('set_receive_dir', null)
    await open()
    await $('settings-change-dir').trigger('click')
    await settle()
    const picker = native.calls.find((c) => c.cmd === 'plugin:dialog|open')!
    expect(picker.args).toEqual({ options: { directory: true, multiple: false, title: '选择下载目录' } })
    expect(native.calls.filter((c) => c.cmd === 'set_receive_dir').map((c) => c.cmd)).toEqual(calls)
    if (answer) expect(native.calls.find((c) => c.cmd === 'set_receive_dir')?.args).toEqual({ dir: answer })
    expect($('settings-receive-dir').text()).toBe(shown)
    expect(($('settings-change-dir').element as HTMLButtonElement).disabled).toBe(false)
  })

  it('a failed folder change keeps the old folder, frees the button and says so', async () => {
    native.always('plugin:dialog|open', '/nope')
    native.alwaysFail('set_receive_dir', 'not writable')
    await open()
    await $('settings-change-dir').trigger('click')
    await settle()
    expect($('settings-receive-dir').text()).toBe('/home/a/Downloads')
    expect(console.warn).toHaveBeenCalledWith('Failed to set receive dir:', 'not writable')
    expect(($('settings-change-dir').element as HTMLButtonElement).disabled).toBe(false)
    // Said where the user looks, in the page's words, the native reason beside them.
    expect($('settings-dir-error').element.firstChild?.textContent).toBe('保存失败')
    expect($('settings-dir-error-detail').text()).toBe('not writable')
    // The next change that succeeds takes the message away.
    native.always('plugin:dialog|open', '/mnt/ok')
    native.always('set_receive_dir', null)
    await $('settings-change-dir').trigger('click')
    await settle()
    expect($('settings-receive-dir').text()).toBe('/mnt/ok')
    expect($('settings-dir-error').exists()).toBe(false)
  })

  it('a language switch redraws at once, then stores it; an open privacy document follows; a failed store keeps the switch', async () => {
    await open()
    await $('settings-privacy').trigger('click')
    expect($('legal-body').html()).toContain('隐私政策')
    native.alwaysFail('set_setting_value', 'busy')
    await $('lang-en').trigger('click')
    await settle()
    expect(currentLanguage()).toBe('en')
    expect($('legal-body').html()).toContain('Privacy Policy')
    expect($('legal-document').text()).toContain('Privacy Policy')
    expect($('tab-settings').text()).toBe('Settings')
    expect(native.calls.filter((c) => c.cmd === 'set_setting_value').map((c) => c.args)).toEqual([
      { key: 'language', value: 'en' },
    ])
    expect(console.warn).toHaveBeenCalledWith('Failed to save language:', 'busy')
  })

  it('Escape closes the top layer first: the document, then the dialog', async () => {
    const w = await open()
    await $('settings-terms').trigger('click')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await settle()
    expect($('legal-document').exists()).toBe(false)
    expect(w.emitted('close')).toBeUndefined()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('diagnostics: the spinner while running, results replace the list, a failure keeps it', async () => {
    await open()
    await $('tab-diagnostics').trigger('click')
    expect(wrapper!.text()).toContain('点击上方按钮开始网络诊断')
    await $('run-diagnostics').trigger('click')
    expect(($('run-diagnostics').element as HTMLButtonElement).disabled).toBe(true)
    expect($('run-diagnostics').find('.spinner').exists()).toBe(true)
    native.answer('run_diagnostics', [
      { name: 'UDP Broadcast', passed: true, detail: 'sent 14 bytes', error_code: null },
      { name: 'TCP Listen', passed: false, detail: 'port in use', error_code: 'EADDRINUSE' },
    ])
    await settle()
    const cards = wrapper!.findAll('[data-testid="diagnostic"]')
    expect(cards.map((c) => c.text())).toEqual(['✅UDP Broadcastsent 14 bytes', '❌TCP Listenport in useEADDRINUSE'])
    expect(cards[1].classes()).toContain('bg-red-50')
    await $('run-diagnostics').trigger('click')
    native.fail('run_diagnostics', 'socket error')
    await settle()
    expect(wrapper!.findAll('[data-testid="diagnostic"]')).toHaveLength(2)
    expect(($('run-diagnostics').element as HTMLButtonElement).disabled).toBe(false)
    expect(console.warn).toHaveBeenCalledWith('Diagnostics failed:', 'socket error')
  })
})
