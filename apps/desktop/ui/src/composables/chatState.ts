import { computed, onMounted, shallowRef } from 'vue'
import { native } from '../bridge'
import { i18n } from '../i18n'
import { displayName } from '../lib/device'
import { useDiscoveryStore } from '../stores/discovery'
import { useSessionStore } from '../stores/session'
import type { DeviceItem } from '../types/records'
import type { ConnectError } from './selection'

export type ChatState = 'connected' | 'reconnecting' | 'offline'
export type ChatBanner = 'offline' | 'reconnecting' | 'connecting' | 'slots' | null

const PLATFORMS: Record<string, string> = {
  macos: 'macOS',
  windows: 'Windows',
  linux: 'Linux',
  ios: 'iPhone',
  android: 'Android',
}
const t = (key: string) => i18n.global.t(key)

/** What the chat view shows of the open peer and its connection. */
export function useChatState(props: {
  device: DeviceItem
  sessionId: string
  connecting: boolean
  connectError: ConnectError
  peerOnline: boolean
}) {
  const session = useSessionStore()
  const discovery = useDiscoveryStore()
  const name = computed(() => displayName(props.device))
  const platform = computed(() => PLATFORMS[props.device.platform] ?? props.device.platform)
  const address = computed(() => [platform.value, props.device.ip].filter(Boolean).join(' · '))
  const connected = computed(() => props.sessionId !== '' && !props.connectError)
  const state = computed<ChatState>(() =>
    connected.value ? 'connected' : props.peerOnline ? 'reconnecting' : 'offline',
  )
  const banner = computed<ChatBanner>(() => {
    if (state.value === 'offline' && !props.connecting) return 'offline'
    if (state.value === 'reconnecting' && !props.connecting) return 'reconnecting'
    if (props.connecting) return 'connecting'
    if (session.isSessionReconnecting(props.sessionId) && !props.connectError) return 'slots'
    return null
  })
  const pill = computed(() => {
    if (state.value === 'connected') return { dot: 'bg-green-500', text: t('contacts.online') }
    // The banner below says what is going on; the pill only marks it.
    if (state.value === 'reconnecting' && !props.connecting) return { dot: 'bg-amber-500', text: t('chat.connecting') }
    if (props.connecting) return { dot: 'bg-blue-500', text: t('chat.connecting') }
    return { dot: 'bg-gray-400', text: t('contacts.offline') }
  })
  const peerIsDiscovered = computed(() => discovery.onlineSet.has(props.device.id))
  return { name, address, connected, state, banner, pill, peerIsDiscovered }
}

/** This device's name as its own messages are signed: the nickname, else the device name, else "me". */
export function useOwnName() {
  const ownName = shallowRef('')
  async function readOwnName() {
    try {
      const nick = await native.get_nickname()
      if (typeof nick === 'string' && nick.trim()) return (ownName.value = nick)
    } catch {
      // Falls back to the device name.
    }
    try {
      const info = await native.get_device_info()
      if (info?.name) return (ownName.value = info.name)
    } catch {
      // Falls back to the "me" text.
    }
    ownName.value = ''
  }
  onMounted(() => void readOwnName())
  return computed(() => ownName.value || t('chat.me'))
}
