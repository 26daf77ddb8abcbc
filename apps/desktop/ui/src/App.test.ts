import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { type VueWrapper } from '@vue/test-utils'
import { installFakeNative, settle, type FakeNative } from './test/fakeNative'
import { mountPage } from './test/mountPage'
import { currentLanguage, setLanguage } from './i18n'
import App from './App.vue'

let native: FakeNative
let wrapper: VueWrapper | null = null

beforeEach(() => {
  native = installFakeNative()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  for (const cmd of ['list_discovered_devices', 'list_recent_devices', 'list_sessions', 'list_unread', 'get_local_ips'])
    native.always(cmd, [])
  for (const cmd of [
    'fix_stale_transfers',
    'update_badge_count',
    'update_tray_tooltip',
    'set_setting_value',
    'set_nickname',
    'confirm_quit',
    'log_diag',
    'mark_read',
  ])
    native.always(cmd, null)
  native.always('plugin:autostart|is_enabled', false)
  native.always('get_nickname', 'Me')
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
  document.documentElement.className = ''
  setLanguage('zh-CN')
})

/** Start-up has run to its last step: the nickname read that follows the language (the profile card reads one at mount too). */
const started = () =>
  vi.waitFor(() => {
    const cmds = native.calls.map((c) => (c.cmd === 'get_setting_value' ? `setting:${c.args.key}` : c.cmd))
    expect(cmds.lastIndexOf('get_nickname')).toBeGreaterThan(cmds.indexOf('setting:language'))
    expect(cmds).toContain('setting:language')
  })

const settingsAnswer = (values: Record<string, string>) =>
  native.always('get_setting_value', (a: Record<string, unknown>) => values[a.key as string] ?? '')

describe('start-up', () => {
  it('goes on after a failed stale-transfer repair, in order, with the badge sent as 0 before anything else', async () => {
    native.alwaysFail('fix_stale_transfers', 'store locked')
    settingsAnswer({ language: 'en', theme: 'dark', animations: 'false' })
    wrapper = mountPage(App)
    await started()
    await settle()
    const cmds = native.calls.map((c) => (c.cmd === 'get_setting_value' ? `setting:${c.args.key}` : c.cmd))
    expect(cmds.slice(0, 2).sort()).toEqual(['update_badge_count', 'update_tray_tooltip'])
    const order = [
      'fix_stale_transfers',
      'list_unread',
      'setting:auto_save',
      'plugin:autostart|is_enabled',
      'setting:language',
      'get_nickname',
    ]
    const positions = order.map((c) => (c === 'get_nickname' ? cmds.lastIndexOf(c) : cmds.indexOf(c)))
    expect(positions.every((p) => p >= 0)).toBe(true)
    expect([...positions].sort((a, b) => a - b)).toEqual(positions)
    expect(console.warn).toHaveBeenCalledWith('Failed to fix stale transfers:', 'store locked')
    expect(currentLanguage()).toBe('en')
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    expect(document.documentElement.classList.contains('no-animations')).toBe(true)
    expect(wrapper.find('[data-testid="empty-state"] h1').text()).toBe('Select a contact to start')
  })

  it.each([
    ['an empty nickname', '', true],
    ['a nickname of spaces', '   ', true],
    ['a nickname', 'Me', false],
  ])('seeds a default name for %s', async (_, current, seeded) => {
    settingsAnswer({})
    native.always('get_nickname', current)
    wrapper = mountPage(App)
    await started()
    await settle()
    const calls = native.calls.filter((c) => c.cmd === 'set_nickname')
    expect(calls).toHaveLength(seeded ? 1 : 0)
    if (seeded) expect(typeof calls[0].args.nickname).toBe('string')
  })

  it('follows the system colour scheme live while the theme is "system"', async () => {
    let listener: ((e: { matches: boolean }) => void) | null = null
    window.matchMedia = vi.fn().mockReturnValue({
      matches: false,
      addEventListener: (_: string, cb: (e: { matches: boolean }) => void) => (listener = cb),
      removeEventListener: () => {},
    })
    settingsAnswer({})
    wrapper = mountPage(App)
    await started()
    expect(document.documentElement.classList.contains('dark')).toBe(false)
    listener!({ matches: true })
    await settle()
    expect(document.documentElement.classList.contains('dark')).toBe(true)
  })
})

describe('quit confirmation', () => {
  it('shows the count, replaces it on a second request, hides on keep and quits on "仍然退出"', async () => {
    settingsAnswer({})
    wrapper = mountPage(App)
    await started()
    native.emit('quit-confirm-needed', 2)
    await settle()
    expect(wrapper.find('[data-testid="quit-confirm"] h2').text()).toBe('确认退出？')
    expect(wrapper.find('[data-testid="quit-text"]').text()).toBe('有2个文件/文件夹正在传输，退出后会中断传输。')
    native.emit('quit-confirm-needed', 3)
    await settle()
    expect(wrapper.find('[data-testid="quit-text"]').text()).toContain('有3个')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await settle()
    expect(wrapper.find('[data-testid="quit-confirm"]').exists()).toBe(false)
    native.emit('quit-confirm-needed', 1)
    await settle()
    const quit = wrapper.findAll('[data-testid="quit-confirm"] button').find((b) => b.text() === '仍然退出')!
    await quit.trigger('click')
    expect(native.cmds()).toContain('confirm_quit')
  })

  it('suppresses the browser context menu and releases every subscription on unmount', async () => {
    settingsAnswer({})
    wrapper = mountPage(App)
    await started()
    const e = new MouseEvent('contextmenu', { cancelable: true, bubbles: true })
    document.body.dispatchEvent(e)
    expect(e.defaultPrevented).toBe(true)
    wrapper.unmount()
    wrapper = null
    native.calls.length = 0
    native.emit('quit-confirm-needed', 1)
    native.emit('device-discovered', {})
    const after = new MouseEvent('contextmenu', { cancelable: true, bubbles: true })
    document.body.dispatchEvent(after)
    expect(after.defaultPrevented).toBe(false)
    expect(native.calls).toHaveLength(0)
  })
})
