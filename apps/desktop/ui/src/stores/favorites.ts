import { defineStore } from 'pinia'
import { shallowRef } from 'vue'
import { native } from '../bridge'
import type { FavoriteRecord } from '../types/records'

export type { FavoriteRecord } from '../types/records'

export const FAVORITES_PAGE = 200

export const useFavoritesStore = defineStore('favorites', () => {
  const favorites = shallowRef<FavoriteRecord[]>([])
  const loading = shallowRef(false)
  const searchQuery = shallowRef('')

  async function loadFavorites(limit = FAVORITES_PAGE, offset = 0): Promise<boolean> {
    loading.value = true
    try {
      const list = await native.list_favorites({ limit, offset })
      favorites.value = Array.isArray(list) ? list : []
      return true
    } catch (e) {
      console.warn('Failed to load favorites:', e)
      return false
    } finally {
      loading.value = false
    }
  }

  /** Runs a command; a failure is logged and answered false, the list left as it was. */
  async function run(call: () => Promise<unknown>, failure: string, after?: () => unknown) {
    try {
      await call()
    } catch (e) {
      console.warn(failure, e)
      return false
    }
    await after?.()
    return true
  }
  const reload = () => loadFavorites()
  const patch = (pick: (f: FavoriteRecord) => boolean, change: Partial<FavoriteRecord>) =>
    (favorites.value = favorites.value.map((f) => (pick(f) ? { ...f, ...change } : f)))

  const addFavorite = (messageId: string, sessionId: string) =>
    run(() => native.add_to_favorites({ messageId, sessionId }), 'Failed to add favorite:', reload)
  const addGroupFavorite = (messageIds: string[], sessionId: string) =>
    run(() => native.add_group_favorite({ messageIds, sessionId }), 'Failed to add group favorite:', reload)
  const addTextFavorite = (text: string, name: string | null) =>
    run(() => native.add_text_favorite({ text, name: name || null }), 'Failed to add text favorite:', reload)
  const addFileFavorite = (filePaths: string[], name: string | null) =>
    run(() => native.add_file_favorite({ filePaths, name: name || null }), 'Failed to add file favorite:', reload)
  const removeFavorite = (messageId: string) =>
    run(
      () => native.remove_from_favorites({ messageId }),
      'Failed to remove favorite:',
      () => {
        favorites.value = favorites.value.filter((f) => f.message_id !== messageId)
      },
    )
  const renameFavorite = (id: string, name: string) =>
    run(
      () => native.rename_favorite({ id, name }),
      'Failed to rename favorite:',
      () => patch((f) => f.id === id, { name }),
    )
  const pinFavorite = (id: string, pinned: boolean) =>
    run(
      () => native.pin_favorite({ id, pinned }),
      'Failed to pin favorite:',
      () => patch((f) => f.id === id, { is_pinned: pinned }),
    )

  async function recordUse(id: string, deviceId: string | null, deviceName: string | null): Promise<void> {
    try {
      await native.record_favorite_use({ id, targetDeviceId: deviceId, targetDeviceName: deviceName })
    } catch {
      return
    }
    const f = favorites.value.find((x) => x.id === id)
    if (f) patch((x) => x.id === id, { use_count: f.use_count + 1, last_used_at: new Date().toISOString() })
  }

  async function checkFileStatus(): Promise<void> {
    try {
      await native.check_favorites_status()
    } catch {
      return
    }
    await loadFavorites()
  }

  const isFavorited = (messageId: string) => favorites.value.some((f) => f.message_id === messageId)

  return {
    favorites,
    loading,
    searchQuery,
    loadFavorites,
    addFavorite,
    addGroupFavorite,
    addTextFavorite,
    addFileFavorite,
    removeFavorite,
    renameFavorite,
    pinFavorite,
    recordUse,
    checkFileStatus,
    isFavorited,
  }
})
