import { defineStore } from 'pinia'
import { shallowRef } from 'vue'
import { native, listen } from '../bridge'

export const useUnreadStore = defineStore('unread', () => {
  // A Map, replaced as a whole on each change: device ids come from peers and must never
  // meet object prototype keys.
  const counts = shallowRef<ReadonlyMap<string, number>>(new Map())
  let subscribed = false

  function setCount(deviceId: string, count: number) {
    const next = new Map(counts.value)
    next.set(deviceId, count)
    counts.value = next
  }

  async function seed(): Promise<void> {
    try {
      const list = await native.list_unread()
      counts.value = new Map(list.map((e) => [e.device_id, e.count]))
    } catch (e) {
      console.warn('[unread] seed failed:', e)
    }
  }

  function subscribe(): void {
    if (subscribed) return
    subscribed = true
    listen('unread-changed', (p) => setCount(p.device_id, p.count))
  }

  function unreadFor(deviceId: string): number {
    return counts.value.get(deviceId) ?? 0
  }

  async function markRead(deviceId: string): Promise<void> {
    if (!deviceId) return
    setCount(deviceId, 0)
    try {
      await native.mark_read({ peerDeviceId: deviceId })
    } catch (e) {
      console.warn('[unread] mark_read failed:', e)
    }
  }

  return { counts, seed, subscribe, unreadFor, markRead }
})
