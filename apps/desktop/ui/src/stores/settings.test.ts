import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeNative, settle, type FakeNative } from '../test/fakeNative'
import { useSettingsStore } from './settings'

let native: FakeNative

beforeEach(() => {
  setActivePinia(createPinia())
  native = installFakeNative()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

const stored = (values: Record<string, string>) =>
  native.always('get_setting_value', (a: Record<string, unknown>) => values[a.key as string] ?? '')

describe('settings load', () => {
  it.each([
    [{}, { autoSave: false, animations: true, theme: 'system' }],
    [
      { auto_save: 'true', animations: 'false', theme: 'dark' },
      { autoSave: true, animations: false, theme: 'dark' },
    ],
    [
      { auto_save: 'TRUE', animations: '0', theme: 'Dark' },
      { autoSave: false, animations: true, theme: 'system' },
    ],
    [
      { auto_save: '1', animations: 'no', theme: 'light' },
      { autoSave: false, animations: true, theme: 'light' },
    ],
  ])('stored %j reads as %j', async (values, expected) => {
    stored(values)
    native.always('plugin:autostart|is_enabled', true)
    const s = useSettingsStore()
    await s.load()
    expect({ autoSave: s.autoSave, animations: s.animations, theme: s.theme }).toEqual(expected)
    expect([s.autoStart, s.loaded]).toEqual([true, true])
  })

  it('a failed step keeps its default and the others still load', async () => {
    native.always('get_setting_value', (a: Record<string, unknown>) => {
      if (a.key === 'animations') throw new Error('unused')
      return a.key === 'theme' ? 'dark' : 'true'
    })
    native.manual('get_setting_value')
    native.alwaysFail('plugin:autostart|is_enabled', 'no autostart here')
    const s = useSettingsStore()
    const done = s.load()
    for (let i = 0; i < 3; i++) {
      await settle()
      const c = native.pending('get_setting_value')[0]
      if (c.args.key === 'animations') native.fail(c, 'store busy')
      else native.answer(c, c.args.key === 'theme' ? 'dark' : 'true')
    }
    await done
    expect({
      autoSave: s.autoSave,
      animations: s.animations,
      theme: s.theme,
      autoStart: s.autoStart,
      loaded: s.loaded,
    }).toEqual({
      autoSave: true,
      animations: true,
      theme: 'dark',
      autoStart: false,
      loaded: true,
    })
    expect(console.warn).toHaveBeenCalledWith('autostart plugin unavailable:', 'no autostart here')
  })

  it('loads once: a second call while loaded reads nothing, and overlapping calls share one load', async () => {
    stored({})
    native.always('plugin:autostart|is_enabled', false)
    const s = useSettingsStore()
    await Promise.all([s.load(), s.load()])
    await s.load()
    expect(native.cmds().filter((c) => c === 'get_setting_value')).toHaveLength(3)
  })
})

describe('settings setters', () => {
  it.each([
    ['setAutoSave', true, 'auto_save', 'true', 'autoSave'],
    ['setAnimations', false, 'animations', 'false', 'animations'],
    ['setTheme', 'dark', 'theme', 'dark', 'theme'],
  ] as const)('%s keeps the new state even when storing fails', async (setter, value, key, text, field) => {
    native.alwaysFail('set_setting_value', 'disk full')
    const s = useSettingsStore()
    await (s[setter] as (v: unknown) => Promise<void>)(value)
    expect(s[field]).toBe(value)
    expect(native.calls[native.calls.length - 1]?.args).toEqual({ key, value: text })
    expect(console.warn).toHaveBeenCalledWith(`Failed to save ${key}:`, 'disk full')
  })

  it('setAutoStart changes the state only when the plug-in succeeds, else shows the system state', async () => {
    const s = useSettingsStore()
    native.always('plugin:autostart|enable', null)
    await s.setAutoStart(true)
    expect(s.autoStart).toBe(true)

    native.alwaysFail('plugin:autostart|disable', 'denied')
    native.always('plugin:autostart|is_enabled', true)
    await s.setAutoStart(false)
    expect(s.autoStart).toBe(true)
    expect(console.warn).toHaveBeenCalledWith('Failed to toggle autostart:', 'denied')

    native.alwaysFail('plugin:autostart|enable', 'denied')
    native.alwaysFail('plugin:autostart|is_enabled', 'gone')
    s.autoStart = false
    await s.setAutoStart(true)
    expect(s.autoStart).toBe(false)
  })
})
