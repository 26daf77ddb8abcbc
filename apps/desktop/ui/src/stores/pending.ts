import { defineStore } from 'pinia'
import { shallowRef } from 'vue'

/** A file or folder staged in the composer, sent with the next send. */
export interface PendingFile {
  id: string
  path: string
  name: string
  size: number
  isFolder: boolean
  sizeComputing: boolean
  thumbnail?: string
}

export const randomBase36 = (n = 6) => {
  let s = ''
  while (s.length < n) s += Math.floor(Math.random() * 36).toString(36)
  return s
}
export const newPendingId = (now = Date.now()) => `pending_${now}_${randomBase36()}`

export const usePendingStore = defineStore('pending', () => {
  // Replaced as a whole on each change so readers redraw.
  const byDevice = shallowRef<ReadonlyMap<string, readonly PendingFile[]>>(new Map())

  function put(deviceId: string, list: readonly PendingFile[]) {
    const next = new Map(byDevice.value)
    if (list.length === 0) next.delete(deviceId)
    else next.set(deviceId, list)
    byDevice.value = next
  }
  const get = (deviceId: string): readonly PendingFile[] => byDevice.value.get(deviceId) ?? []

  function add(deviceId: string, items: readonly PendingFile[]) {
    if (items.length === 0) return
    put(deviceId, [...get(deviceId), ...items])
  }
  function remove(deviceId: string, id: string) {
    put(
      deviceId,
      get(deviceId).filter((f) => f.id !== id),
    )
  }
  const clear = (deviceId: string) => put(deviceId, [])
  function patch(deviceId: string, id: string, change: Partial<PendingFile>) {
    const list = get(deviceId)
    if (!list.some((f) => f.id === id)) return
    put(
      deviceId,
      list.map((f) => (f.id === id ? { ...f, ...change } : f)),
    )
  }
  const setThumbnail = (deviceId: string, id: string, thumbnail: string) => patch(deviceId, id, { thumbnail })
  const setSize = (deviceId: string, id: string, size: number) => patch(deviceId, id, { size, sizeComputing: false })

  return { byDevice, get, add, remove, clear, setThumbnail, setSize }
})
