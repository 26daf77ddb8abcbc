import { computed, shallowRef, watch } from 'vue'
import { native } from '../bridge'
import { useDiscoveryStore } from '../stores/discovery'
import { useSessionStore } from '../stores/session'
import { useUnreadStore } from '../stores/unread'
import type { DeviceItem } from '../types/records'

export type ConnectError = '' | 'disconnected' | 'offline'
export type Panel = 'contacts' | 'favorites'

export const MIN_CONNECTING_MS = 800
export const RECONNECT_FIRST_WAIT_MS = 1000
export const RECONNECT_WAITS_MS = [0, 2000, 5000] as const
export const AUTO_RECONNECT_WAITS_MS = [1000, 3000, 10000] as const

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))

/**
 * Which device is selected and how the connection to it stands. Must be created inside a
 * component's setup (or an effect scope): the state-based reconnect is a watcher.
 */
export function useSelection() {
  const session = useSessionStore()
  const discovery = useDiscoveryStore()
  const unread = useUnreadStore()

  const activePanel = shallowRef<Panel>('contacts')
  const selectedId = shallowRef<string | null>(null)
  const selectionRecord = shallowRef<DeviceItem | null>(null)
  const connecting = shallowRef(false)
  const connectError = shallowRef<ConnectError>('')
  let counter = 0
  let cycle: { cancelled: boolean } | null = null

  const entryOf = (id: string | null) => (id ? discovery.contacts.find((e) => e.device.id === id) : undefined)
  const selectedDevice = computed<DeviceItem | null>(() => {
    if (!selectedId.value) return null
    return entryOf(selectedId.value)?.device ?? selectionRecord.value
  })
  const peerOnline = computed(() => entryOf(selectedId.value)?.isOnline === true)
  const isOnline = (id: string) => entryOf(id)?.isOnline === true

  async function selectDevice(device: DeviceItem, force = false): Promise<void> {
    if (!force && selectedId.value === device.id && session.activeSessionId) return
    const mine = ++counter
    selectedId.value = device.id
    selectionRecord.value = device
    activePanel.value = 'contacts'
    void unread.markRead(device.id)
    session.setActiveSession(null, device.id)
    try {
      await session.loadMessagesByDevice(device.id)
    } catch (e) {
      console.warn('Failed to load messages:', e)
    }
    if (mine !== counter) return

    connecting.value = true
    connectError.value = ''
    const started = Date.now()
    try {
      const sessionId = await session.connectToDevice(device)
      if (mine === counter) session.setActiveSession(sessionId, device.id)
    } catch (e) {
      if (mine === counter) {
        console.error('Failed to connect:', e)
        connectError.value = peerOnline.value ? 'disconnected' : 'offline'
      }
    }
    if (mine !== counter) return
    const rest = MIN_CONNECTING_MS - (Date.now() - started)
    if (rest > 0) await sleep(rest)
    if (mine === counter) connecting.value = false
  }

  function contactDeleted(id: string): void {
    if (selectedId.value !== id) return
    // A selection still connecting to the deleted device must not bring it back.
    counter++
    selectedId.value = null
    selectionRecord.value = null
    session.setActiveSession(null, null)
    connecting.value = false
    connectError.value = ''
  }

  async function runCycle(c: { cancelled: boolean }, deviceId: string): Promise<void> {
    await sleep(RECONNECT_FIRST_WAIT_MS)
    const n = RECONNECT_WAITS_MS.length
    for (let k = 1; k <= n; k++) {
      await sleep(RECONNECT_WAITS_MS[k - 1])
      // A selection's own connect under way answers for itself; a second dial would race it.
      if (
        c.cancelled ||
        connecting.value ||
        session.activeSessionId ||
        selectedId.value !== deviceId ||
        !peerOnline.value
      )
        return
      const device = selectedDevice.value
      if (!device) return
      try {
        const sessionId = await session.connectToDevice(device)
        if (c.cancelled) return
        session.setActiveSession(sessionId, deviceId)
        connectError.value = ''
        return
      } catch (e) {
        console.debug(`reconnect attempt ${k}/${n} failed`, e)
      }
    }
    console.debug('state-based reconnect exhausted')
    if (!c.cancelled) connectError.value = peerOnline.value ? 'disconnected' : 'offline'
  }

  function evaluateReconnect(): void {
    if (cycle) cycle.cancelled = true
    cycle = null
    if (!selectedId.value || !peerOnline.value) return
    if (session.activeSessionId) {
      if (connectError.value) connectError.value = ''
      return
    }
    if (connecting.value) return
    const c = { cancelled: false }
    cycle = c
    void runCycle(c, selectedId.value)
  }

  // Runs once each change has reached the screen.
  watch([peerOnline, () => session.activeSessionId, connectError], evaluateReconnect, { flush: 'post' })

  function stopReconnect(): void {
    if (cycle) cycle.cancelled = true
    cycle = null
  }

  /** After the active session dropped: three tries, 1 s, 3 s and 10 s apart. */
  async function autoReconnect(deviceId: string): Promise<void> {
    for (const wait of AUTO_RECONNECT_WAITS_MS) {
      await sleep(wait)
      if (session.activeDeviceId !== deviceId || session.activeSessionId) return
      const entry = entryOf(deviceId)
      if (!entry?.isOnline) continue
      try {
        const sessionId = await native.connect_to_device({ device: entry.device })
        if (session.activeDeviceId === deviceId) {
          session.setActiveSession(sessionId, deviceId)
          session.rememberSessionIp(sessionId, entry.device.ip)
          connectError.value = ''
        }
        return
      } catch (e) {
        console.debug('auto-reconnect try failed:', e)
      }
    }
    console.warn('auto-reconnect exhausted retry budget')
    if (!session.activeSessionId && !isOnline(deviceId)) connectError.value = 'offline'
  }

  return {
    activePanel,
    selectedId,
    selectedDevice,
    peerOnline,
    connecting,
    connectError,
    selectDevice,
    contactDeleted,
    autoReconnect,
    stopReconnect,
  }
}

export type Selection = ReturnType<typeof useSelection>
