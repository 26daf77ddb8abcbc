import { defineStore } from 'pinia'
import { shallowRef } from 'vue'
import { native } from '../bridge'
import { parseUpdatedPayload, taskIdOf, withParsedPayload } from '../lib/payload'
import type { DeviceItem, LoadedMessage, MessageQuote, MessageRecord, SessionRecord } from '../types/records'
import { latestWins } from './latest'

export interface IncomingSession {
  sessionId: string
  deviceId: string
  deviceIp: string
}

export type { MessageQuote } from '../types/records'

export const PAGE_SIZE = 30

export const useSessionStore = defineStore('session', () => {
  const sessions = shallowRef<SessionRecord[]>([])
  const activeSessionId = shallowRef<string | null>(null)
  const activeDeviceId = shallowRef<string | null>(null)
  const messages = shallowRef<LoadedMessage[]>([])
  const incomingSessions = shallowRef<IncomingSession[]>([])
  const sessionToDeviceIp = shallowRef<ReadonlyMap<string, string>>(new Map())
  const reconnectingSessions = shallowRef<ReadonlyMap<string, true>>(new Map())
  const sessionDevices = new Map<string, string>()
  /** Raised each time a load replaces the list with a fresh first page. */
  const firstPageLoads = shallowRef(0)

  const sessionsOrder = latestWins()
  // Every load that replaces `messages` takes a ticket; see applyLoad.
  const loadsOrder = latestWins()

  function setDeviceIp(sessionId: string, ip: string) {
    const next = new Map(sessionToDeviceIp.value)
    next.set(sessionId, ip)
    sessionToDeviceIp.value = next
  }

  async function refreshSessions(): Promise<void> {
    const ticket = sessionsOrder.begin()
    const list = await native.list_sessions()
    if (sessionsOrder.claim(ticket)) sessions.value = list
  }

  function registerIncomingSession(sessionId: string, deviceId: string, deviceIp: string): void {
    incomingSessions.value = [
      ...incomingSessions.value.filter((e) => e.deviceId !== deviceId && e.deviceIp !== deviceIp),
      { sessionId, deviceId, deviceIp },
    ]
    setDeviceIp(sessionId, deviceIp)
  }

  function removeIncomingSession(sessionId: string): void {
    incomingSessions.value = incomingSessions.value.filter((e) => e.sessionId !== sessionId)
  }

  /** Opens (or finds) the session with the device; the caller decides whether to make it active. */
  async function connectToDevice(device: DeviceItem): Promise<string> {
    const sessionId = await native.connect_to_device({ device })
    setDeviceIp(sessionId, device.ip)
    try {
      await refreshSessions()
    } catch (e) {
      // The session is up; a failed list refresh must not read as a failed connection.
      console.warn('refreshSessions after connect failed:', e)
    }
    return sessionId
  }

  async function sendText(sessionId: string, text: string, quote: MessageQuote | null = null): Promise<void> {
    await native.send_text({ sessionId, text, quote })
    // The text is sent; a failed reload must not read as a failed send (the user would resend).
    try {
      if (activeDeviceId.value) await loadMessagesByDevice(activeDeviceId.value)
      else await loadMessages(sessionId)
    } catch (e) {
      console.warn('reload after send_text failed:', e)
    }
  }

  /**
   * Applies a replacing load only while it still belongs to the open conversation and no
   * later load has been applied: a slow answer for a device the user has left is dropped.
   */
  function applyLoad(ticket: number, stillOpen: boolean, list: MessageRecord[]): boolean {
    if (!stillOpen || !loadsOrder.claim(ticket)) return false
    messages.value = list.map(withParsedPayload)
    firstPageLoads.value++
    return true
  }

  // A status told while a load was on its way may be newer than what the load read: the native
  // side stores a status before it tells it, so a load that starts after the news reads it.
  let loadsInFlight = 0
  let changedDuringLoad = false
  function noteStatusChange(): void {
    if (loadsInFlight > 0) changedDuringLoad = true
  }

  /** Runs one replacing load; loads once more when a status changed while it was on its way. */
  async function replacingLoad(read: () => Promise<MessageRecord[]>, stillOpen: () => boolean): Promise<void> {
    for (;;) {
      const ticket = loadsOrder.begin()
      loadsInFlight++
      let list: MessageRecord[]
      try {
        list = await read()
      } finally {
        loadsInFlight--
      }
      const applied = applyLoad(ticket, stillOpen(), list)
      if (!applied || !changedDuringLoad || loadsInFlight > 0) return
      changedDuringLoad = false
    }
  }

  async function loadMessages(sessionId: string, limit = PAGE_SIZE, offset = 0): Promise<void> {
    await replacingLoad(
      () => native.list_messages({ sessionId, limit, offset }),
      () => activeSessionId.value === sessionId,
    )
  }

  async function loadMessagesByDevice(deviceId: string, limit = PAGE_SIZE, offset = 0): Promise<void> {
    await replacingLoad(
      () => native.list_messages_by_device({ deviceId, limit, offset }),
      () => activeDeviceId.value === deviceId,
    )
  }

  /** Puts the next older page in front; true when the page was full (there may be more). */
  async function loadOlderMessagesByDevice(deviceId: string, limit = PAGE_SIZE): Promise<boolean> {
    const offset = messages.value.length
    const list = await native.list_messages_by_device({ deviceId, limit, offset })
    if (activeDeviceId.value !== deviceId) return false
    if (list.length === 0) return false
    const loaded = new Set(messages.value.map((m) => m.id))
    const fresh = list.filter((m) => !loaded.has(m.id))
    if (fresh.length === 0) return false
    messages.value = [...fresh.map(withParsedPayload), ...messages.value]
    return list.length >= limit
  }

  /** Without a device id the active device stays; with one (null included) it is set. */
  function setActiveSession(sessionId: string | null, deviceId?: string | null): void {
    if (deviceId !== undefined && deviceId !== activeDeviceId.value) messages.value = []
    activeSessionId.value = sessionId
    if (deviceId !== undefined) activeDeviceId.value = deviceId
  }

  async function reloadActiveMessages(): Promise<void> {
    if (activeDeviceId.value) await loadMessagesByDevice(activeDeviceId.value)
    else if (activeSessionId.value) await loadMessages(activeSessionId.value)
  }

  function appendMessage(record: MessageRecord | LoadedMessage): void {
    const message = withParsedPayload(record)
    const i = messages.value.findIndex((m) => m.id === message.id)
    messages.value = i >= 0 ? messages.value.map((m, j) => (j === i ? message : m)) : [...messages.value, message]
  }

  /** Puts `record` in place of the message `oldId`; false when that message is not loaded. */
  function replaceMessage(oldId: string, record: MessageRecord | LoadedMessage): boolean {
    const i = messages.value.findIndex((m) => m.id === oldId)
    if (i < 0) return false
    const next = withParsedPayload(record)
    messages.value = messages.value.map((m, j) => (j === i ? next : m))
    return true
  }

  function removeMessage(id: string): void {
    if (messages.value.some((m) => m.id === id)) messages.value = messages.value.filter((m) => m.id !== id)
  }

  function updateMessageStatus(messageId: string, status: string, payload?: string | null): boolean {
    noteStatusChange()
    const i = messages.value.findIndex((m) => m.id === messageId)
    if (i < 0) return false
    const old = messages.value[i]
    const next: LoadedMessage = { ...old, status }
    if (payload != null && payload !== old.payload) {
      next.payload = payload
      next.payloadParsed = parseUpdatedPayload(payload)
    }
    messages.value = messages.value.map((m, j) => (j === i ? next : m))
    return true
  }

  function updateStatusByTaskId(taskId: string, status: string): number {
    noteStatusChange()
    let changed = 0
    const next = messages.value.map((m) => {
      if (m.msg_type !== 'file' || taskIdOf(m.payloadParsed) !== taskId) return m
      changed++
      return { ...m, status }
    })
    if (changed > 0) messages.value = next
    return changed
  }

  function findDeviceIdForSession(sessionId: string): string | null {
    const incoming = incomingSessions.value.find((e) => e.sessionId === sessionId)
    if (incoming) return incoming.deviceId
    const record = sessions.value.find((s) => s.id === sessionId)
    if (record) return record.peer_device_id
    return sessionDevices.get(sessionId) ?? null
  }

  /** Records the address a session runs over (kept while the page runs). */
  function rememberSessionIp(sessionId: string, ip: string): void {
    if (sessionId && ip) setDeviceIp(sessionId, ip)
  }

  function rememberSessionDevice(sessionId: string, deviceId: string): void {
    if (sessionId && deviceId) sessionDevices.set(sessionId, deviceId)
  }

  /** The session shows in the open conversation: it is active, or an incoming one of the active device. */
  function isOpenConversationSession(sessionId: string): boolean {
    if (!sessionId) return false
    if (sessionId === activeSessionId.value) return true
    return incomingSessions.value.some((e) => e.sessionId === sessionId && e.deviceId === activeDeviceId.value)
  }

  function markSessionReconnecting(sessionId: string): void {
    const next = new Map(reconnectingSessions.value)
    next.set(sessionId, true)
    reconnectingSessions.value = next
  }

  function clearSessionReconnecting(sessionId: string): void {
    if (!reconnectingSessions.value.has(sessionId)) return
    const next = new Map(reconnectingSessions.value)
    next.delete(sessionId)
    reconnectingSessions.value = next
  }

  function isSessionReconnecting(sessionId: string): boolean {
    return !!sessionId && reconnectingSessions.value.has(sessionId)
  }

  return {
    sessions,
    activeSessionId,
    activeDeviceId,
    messages,
    firstPageLoads,
    incomingSessions,
    sessionToDeviceIp,
    reconnectingSessions,
    refreshSessions,
    registerIncomingSession,
    removeIncomingSession,
    connectToDevice,
    sendText,
    loadMessages,
    loadMessagesByDevice,
    loadOlderMessagesByDevice,
    setActiveSession,
    reloadActiveMessages,
    appendMessage,
    replaceMessage,
    removeMessage,
    updateMessageStatus,
    updateStatusByTaskId,
    findDeviceIdForSession,
    rememberSessionDevice,
    rememberSessionIp,
    isOpenConversationSession,
    markSessionReconnecting,
    clearSessionReconnecting,
    isSessionReconnecting,
  }
})
