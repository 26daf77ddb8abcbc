import { defineStore } from 'pinia'
import { computed, shallowRef } from 'vue'
import { native } from '../bridge'
import type { DeviceItem } from '../types/records'
import { latestWins } from './latest'

export interface ContactEntry {
  device: DeviceItem
  isOnline: boolean
}

/** Online devices first, then recent ones not online; each group by name in the user's locale order. */
export function buildContacts(online: readonly DeviceItem[], recent: readonly DeviceItem[]): ContactEntry[] {
  const byId = new Map<string, ContactEntry>()
  for (const device of online) if (!byId.has(device.id)) byId.set(device.id, { device, isOnline: true })
  for (const device of recent) if (!byId.has(device.id)) byId.set(device.id, { device, isOnline: false })
  // Array.prototype.sort is stable: equal entries keep their order.
  return [...byId.values()].sort(
    (a, b) => Number(b.isOnline) - Number(a.isOnline) || (a.device.name ?? '').localeCompare(b.device.name ?? ''),
  )
}

export const RECENT_LIMIT = 10

/** The list with the device's remark set (null removes it); the same list when the device is not in it. */
export function withRemark(list: DeviceItem[], id: string, remark: string | null): DeviceItem[] {
  if (!list.some((d) => d.id === id)) return list
  return list.map((d) => {
    if (d.id !== id) return d
    const next = { ...d }
    if (remark === null) delete next.remark
    else next.remark = remark
    return next
  })
}

export const useDiscoveryStore = defineStore('discovery', () => {
  const devices = shallowRef<DeviceItem[]>([])
  const recentDevices = shallowRef<DeviceItem[]>([])
  const onlineSet = computed(() => new Set(devices.value.map((d) => d.id)))
  const contacts = computed(() => buildContacts(devices.value, recentDevices.value))

  const devicesOrder = latestWins()
  const recentOrder = latestWins()

  async function refreshDevices(): Promise<void> {
    const ticket = devicesOrder.begin()
    const list = await native.list_discovered_devices()
    if (devicesOrder.claim(ticket)) devices.value = list
  }

  async function refreshRecentDevices(): Promise<void> {
    const ticket = recentOrder.begin()
    const list = await native.list_recent_devices({ limit: RECENT_LIMIT })
    if (recentOrder.claim(ticket)) recentDevices.value = list
  }

  /** A remark saved on a contact's card, shown at once in both lists. */
  function setRemark(id: string, remark: string | null): void {
    devices.value = withRemark(devices.value, id, remark)
    recentDevices.value = withRemark(recentDevices.value, id, remark)
  }

  return { devices, recentDevices, onlineSet, contacts, refreshDevices, refreshRecentDevices, setRemark }
})
