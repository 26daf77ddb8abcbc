import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeNative, type FakeNative } from '../test/fakeNative'
import { useFavoritesStore, type FavoriteRecord } from './favorites'

let native: FakeNative
beforeEach(() => {
  native = installFakeNative()
  setActivePinia(createPinia())
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
const fav = (id: string, over: Partial<FavoriteRecord> = {}): FavoriteRecord => ({
  id,
  message_id: `m-${id}`,
  msg_type: 'text',
  content_preview: `text ${id}`,
  favorited_at: '2025-03-07T10:00:00+08:00',
  file_path: null,
  peer_device_id: null,
  peer_device_name: null,
  name: null,
  use_count: 0,
  last_used_at: null,
  is_pinned: false,
  file_exists: true,
  ...over,
})

describe('favorites store', () => {
  it.each([
    [
      'addFavorite',
      'add_to_favorites',
      (s: ReturnType<typeof useFavoritesStore>) => s.addFavorite('m9', 's1'),
      'Failed to add favorite:',
    ],
    [
      'addGroupFavorite',
      'add_group_favorite',
      (s: ReturnType<typeof useFavoritesStore>) => s.addGroupFavorite(['a', 'b'], 's1'),
      'Failed to add group favorite:',
    ],
    [
      'addTextFavorite',
      'add_text_favorite',
      (s: ReturnType<typeof useFavoritesStore>) => s.addTextFavorite('t', ''),
      'Failed to add text favorite:',
    ],
    [
      'addFileFavorite',
      'add_file_favorite',
      (s: ReturnType<typeof useFavoritesStore>) => s.addFileFavorite(['/a'], null),
      'Failed to add file favorite:',
    ],
    [
      'removeFavorite',
      'remove_from_favorites',
      (s: ReturnType<typeof useFavoritesStore>) => s.removeFavorite('m-1'),
      'Failed to remove favorite:',
    ],
    [
      'renameFavorite',
      'rename_favorite',
      (s: ReturnType<typeof useFavoritesStore>) => s.renameFavorite('1', 'n'),
      'Failed to rename favorite:',
    ],
    [
      'pinFavorite',
      'pin_favorite',
      (s: ReturnType<typeof useFavoritesStore>) => s.pinFavorite('1', true),
      'Failed to pin favorite:',
    ],
  ] as const)('%s: a failure answers false, logs and keeps the list', async (_, cmd, call, log) => {
    const s = useFavoritesStore()
    native.always('list_favorites', [fav('1'), fav('2')])
    await s.loadFavorites()
    native.alwaysFail(cmd, 'db locked')
    const before = s.favorites
    expect(await call(s)).toBe(false)
    expect(s.favorites).toBe(before)
    expect(vi.mocked(console.warn).mock.calls.some((c) => c[0] === log && c[1] === 'db locked')).toBe(true)
  })

  it('adds reload the list; remove, rename and pin change it in place', async () => {
    const s = useFavoritesStore()
    native.always('list_favorites', [fav('1'), fav('2')])
    native.always('add_to_favorites', null)
    native.always('remove_from_favorites', null)
    native.always('rename_favorite', null)
    native.always('pin_favorite', null)
    native.always('add_text_favorite', null)
    expect(await s.addFavorite('m9', 's1')).toBe(true)
    expect(native.cmds()).toEqual(['add_to_favorites', 'list_favorites'])
    expect(native.calls[1].args).toEqual({ limit: 200, offset: 0 })
    await s.addTextFavorite('t', '')
    expect(native.calls.find((c) => c.cmd === 'add_text_favorite')?.args).toEqual({ text: 't', name: null })
    await s.renameFavorite('1', 'new')
    await s.pinFavorite('2', true)
    expect(s.favorites.map((f) => [f.name, f.is_pinned])).toEqual([
      ['new', false],
      [null, true],
    ])
    await s.removeFavorite('m-1')
    expect(s.favorites.map((f) => f.id)).toEqual(['2'])
  })

  it('a failed load keeps the list and clears loading', async () => {
    const s = useFavoritesStore()
    native.always('list_favorites', [fav('1')])
    await s.loadFavorites()
    native.alwaysFail('list_favorites', 'x')
    expect(await s.loadFavorites()).toBe(false)
    expect(s.favorites.map((f) => f.id)).toEqual(['1'])
    expect(s.loading).toBe(false)
  })

  it('recordUse counts +1 in place without a reload; a failure changes nothing', async () => {
    const s = useFavoritesStore()
    native.always('list_favorites', [fav('1', { use_count: 2 })])
    await s.loadFavorites()
    native.always('record_favorite_use', null)
    await s.recordUse('1', 'B', 'Bob')
    expect(s.favorites[0].use_count).toBe(3)
    expect(s.favorites[0].last_used_at).toMatch(/^\d{4}-\d\d-\d\dT/)
    expect(native.cmds().filter((c) => c === 'list_favorites')).toHaveLength(1)
    expect(native.calls.find((c) => c.cmd === 'record_favorite_use')?.args).toEqual({
      id: '1',
      targetDeviceId: 'B',
      targetDeviceName: 'Bob',
    })
    native.alwaysFail('record_favorite_use', 'x')
    await s.recordUse('1', null, null)
    expect(s.favorites[0].use_count).toBe(3)
  })

  it('isFavorited looks only at the loaded list (the first 200)', async () => {
    const s = useFavoritesStore()
    native.always('list_favorites', (a: Record<string, unknown>) =>
      Array.from({ length: Number(a.limit) }, (_, i) => fav(String(i))),
    )
    await s.loadFavorites()
    expect(s.isFavorited('m-199')).toBe(true)
    expect(s.isFavorited('m-200')).toBe(false)
  })
})
