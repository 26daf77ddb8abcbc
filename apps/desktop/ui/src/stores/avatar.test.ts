import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeNative, type FakeNative } from '../test/fakeNative'
import { BUILTIN_AVATARS } from '../lib/avatars'
import { useAvatarStore } from './avatar'

vi.mock('../lib/thumbnail', () => ({ jpegThumbnail: vi.fn(async () => 'THUMB') }))

let native: FakeNative
let settings: Map<string, string>

beforeEach(() => {
  setActivePinia(createPinia())
  native = installFakeNative()
  settings = new Map()
  native.always('get_setting_value', (a: Record<string, unknown>) => settings.get(a.key as string) ?? '')
  native.always('set_setting_value', (a: Record<string, unknown>) => {
    settings.set(a.key as string, a.value as string)
    return null
  })
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

const writes = () => native.calls.filter((c) => c.cmd === 'set_setting_value').map((c) => [c.args.key, c.args.value])

describe('avatar load', () => {
  it('a first start draws a built-in avatar, stores it, and the next start shows the same one', async () => {
    vi.spyOn(Math, 'random').mockReturnValue(0.5) // 1 + floor(15) = 16
    const first = useAvatarStore()
    await first.load()
    expect(writes()).toEqual([
      ['avatar_type', 'builtin'],
      ['avatar_value', '16'],
    ])
    expect(first.myAvatarUrl).toBe(BUILTIN_AVATARS[15])

    vi.spyOn(Math, 'random').mockReturnValue(0)
    setActivePinia(createPinia())
    const next = useAvatarStore()
    await next.load()
    expect(next.myAvatarUrl).toBe(BUILTIN_AVATARS[15])
    expect(writes()).toHaveLength(2)
  })

  it.each([['0'], ['31'], ['abc'], ['2.5']])('a stored built-in %j shows built-in 1', async (value) => {
    settings.set('avatar_type', 'builtin')
    settings.set('avatar_value', value)
    const a = useAvatarStore()
    await a.load()
    expect(a.myAvatarUrl).toBe(BUILTIN_AVATARS[0])
  })

  it('a custom photo shows once fetched; a failed fetch shows built-in 1 and stores nothing', async () => {
    settings.set('avatar_type', 'custom')
    settings.set('avatar_value', 'custom_avatar.png')
    native.always('load_custom_avatar', 'UE5H')
    const a = useAvatarStore()
    await a.load()
    expect(a.myAvatarUrl).toBe('data:image/png;base64,UE5H')
    expect(native.calls.find((c) => c.cmd === 'load_custom_avatar')?.args).toEqual({ filename: 'custom_avatar.png' })

    setActivePinia(createPinia())
    native.alwaysFail('load_custom_avatar', 'not found')
    const b = useAvatarStore()
    await b.load()
    expect([b.avatarType, b.myAvatarUrl, b.loaded]).toEqual(['builtin', BUILTIN_AVATARS[0], true])
    expect(writes()).toEqual([])
  })

  it('until the photo has arrived the picture is built-in 1', async () => {
    settings.set('avatar_type', 'custom')
    settings.set('avatar_value', 'custom_avatar.png')
    const a = useAvatarStore()
    const done = a.load()
    await vi.waitFor(() => expect(native.pending('load_custom_avatar')).toHaveLength(1))
    expect(a.myAvatarUrl).toBe(BUILTIN_AVATARS[0])
    native.answer('load_custom_avatar', 'QUJD')
    await done
    expect(a.myAvatarUrl).toBe('data:image/png;base64,QUJD')
  })
})

describe('avatar choice', () => {
  it('setCustom saves the photo, then stores type, file name and thumbnail in this order', async () => {
    native.always('save_custom_avatar', 'custom_avatar.png')
    const a = useAvatarStore()
    await a.setCustom('UE5H')
    expect(native.calls.find((c) => c.cmd === 'save_custom_avatar')?.args).toEqual({ base64Data: 'UE5H' })
    expect(writes()).toEqual([
      ['avatar_type', 'custom'],
      ['avatar_value', 'custom_avatar.png'],
      ['avatar_thumbnail', 'THUMB'],
    ])
    expect(a.myAvatarUrl).toBe('data:image/png;base64,UE5H')

    await a.setBuiltin(7)
    expect([a.avatarType, a.avatarValue, a.customUrl, a.myAvatarUrl]).toEqual([
      'builtin',
      '7',
      null,
      BUILTIN_AVATARS[6],
    ])
  })

  it('setCustom fails with the save error and changes nothing', async () => {
    native.alwaysFail('save_custom_avatar', 'disk full')
    const a = useAvatarStore()
    await expect(a.setCustom('UE5H')).rejects.toBe('disk full')
    expect([a.avatarType, writes()]).toEqual(['builtin', []])
  })

  it('getBuiltinUrl falls back to the first image', () => {
    const a = useAvatarStore()
    expect([a.getBuiltinUrl(29), a.getBuiltinUrl(30), a.getBuiltinUrl(-1)]).toEqual([
      BUILTIN_AVATARS[29],
      BUILTIN_AVATARS[0],
      BUILTIN_AVATARS[0],
    ])
  })
})
