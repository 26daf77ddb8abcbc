import { native, listen, type Unlisten } from '../bridge'
import { appWindow } from '../bridge/plugins'
import { parsePayloadObject, taskIdOf } from '../lib/payload'
import { useDiscoveryStore } from '../stores/discovery'
import { useSessionStore } from '../stores/session'
import { useSettingsStore } from '../stores/settings'
import {
  onFileResponse,
  onIncomingMessage,
  onMessageUpdated,
  onTaskDequeued,
  onTaskQueued,
  onTransferProgress,
  onTransferStalled,
} from '../stores/transferEvents'
import { useUnreadStore } from '../stores/unread'
import type { IncomingMessagePayload, MessageUpdatedPayload, NativeEventMap, NativeEventName } from '../types/records'
import type { Selection } from '../composables/selection'

export interface AutoSaveMessage {
  msg_type: string
  status: string
  payload: string | null | undefined
}

/** Whether auto-save accepts this message now; a folder only once its file list has arrived. */
export function shouldAutoSave(m: AutoSaveMessage, settings: { loaded: boolean; autoSave: boolean }): boolean {
  if (!settings.loaded || !settings.autoSave) return false
  if (m.msg_type !== 'file' || m.status !== 'received') return false
  const p = parsePayloadObject(m.payload)
  if (!p || !taskIdOf(p)) return false
  return p.is_folder !== true || p.manifest_ready === true
}

function warn(what: string) {
  return (e: unknown) => console.warn(what, e)
}

/**
 * Turns the native window events into store changes, accepts offers when auto-save is on and
 * keeps the read marks of the open conversation. `ready` resolves once every subscription is
 * in place; `release` ends them all.
 */
export function wireNativeEvents(selection: Selection): { ready: Promise<void>; release: () => void } {
  const session = useSessionStore()
  const discovery = useDiscoveryStore()
  const unread = useUnreadStore()
  const settings = useSettingsStore()

  const subscriptions: Unlisten[] = []
  const answered = new Set<string>()
  let attention = false
  let released = false

  const refreshLists = () => {
    discovery.refreshDevices().catch(warn('refreshDevices failed:'))
    discovery.refreshRecentDevices().catch(warn('refreshRecentDevices failed:'))
    session.refreshSessions().catch(warn('refreshSessions failed:'))
  }
  const diag = (tag: string, payload: string) => {
    native.log_diag({ tag, payload }).catch(warn('log_diag failed:'))
  }

  function onInput() {
    if (attention) return
    attention = true
    if (session.activeDeviceId) void unread.markRead(session.activeDeviceId)
  }

  function onFocus(focused: boolean) {
    if (!focused) {
      attention = false
      return
    }
    discovery.refreshDevices().catch(warn('onFocus refreshDevices failed:'))
    discovery.refreshRecentDevices().catch(warn('onFocus refreshRecentDevices failed:'))
    session.refreshSessions().catch(warn('onFocus refreshSessions failed:'))
  }

  async function autoSave(messageId: string, sessionId: string, payload: string, deferred: boolean): Promise<void> {
    if (!settings.loaded) await settings.load()
    if (!shouldAutoSave({ msg_type: 'file', status: 'received', payload }, settings)) return
    const taskId = taskIdOf(parsePayloadObject(payload))
    if (!taskId || answered.has(taskId)) return
    answered.add(taskId)
    try {
      await native.respond_to_file({ sessionId, taskId, accept: true })
      session.updateMessageStatus(messageId, 'sending')
      session.refreshSessions().catch(warn('refreshSessions failed:'))
    } catch (e) {
      answered.delete(taskId)
      console.warn(deferred ? 'deferred auto-save respond_to_file failed:' : 'auto-save respond_to_file failed:', e)
      // Shown as accepted on arrival: back to an offer the user can answer.
      const shown = session.messages.find((m) => m.id === messageId)
      if (shown?.status === 'sending') session.updateMessageStatus(messageId, 'received')
    }
  }

  function onIncoming(p: IncomingMessagePayload) {
    onIncomingMessage(p)
    const parsed = parsePayloadObject(p.payload)
    const isFile = p.msg_type === 'file'
    const byPeer = isFile && parsed?.auto_accept === true
    const autoSaved =
      byPeer || shouldAutoSave({ msg_type: p.msg_type, status: 'received', payload: p.payload }, settings)
    if (isFile && !byPeer) void autoSave(p.message_id, p.session_id, p.payload, false)

    const deviceId = session.findDeviceIdForSession(p.session_id)
    if (deviceId) session.rememberSessionDevice(p.session_id, deviceId)
    if (!session.sessionToDeviceIp.has(p.session_id)) {
      const match =
        session.incomingSessions.find((e) => e.sessionId === p.session_id) ??
        (deviceId ? session.incomingSessions.find((e) => e.deviceId === deviceId) : undefined)
      if (match) session.rememberSessionIp(p.session_id, match.deviceIp)
    }

    const open = session.isOpenConversationSession(p.session_id) || (!!deviceId && deviceId === session.activeDeviceId)
    if (open) {
      session.appendMessage({
        id: p.message_id,
        session_id: p.session_id,
        msg_type: p.msg_type,
        payload: p.payload,
        status: autoSaved ? 'sending' : 'received',
        created_at: p.created_at,
        direction: 'incoming',
      })
      if (deviceId && attention) void unread.markRead(deviceId)
    }
    refreshLists()
  }

  function onNewSession(p: NativeEventMap['new-session']) {
    diag(
      'new-session',
      JSON.stringify({
        session_id: p.session_id,
        device_id: p.device_id,
        activeDeviceId: session.activeDeviceId,
        activeSessionId: session.activeSessionId,
        connectError: selection.connectError.value || null,
      }),
    )
    session.registerIncomingSession(p.session_id, p.device_id, p.device_ip)
    refreshLists()
    const match = p.device_id === session.activeDeviceId
    if (match && !session.activeSessionId) {
      session.setActiveSession(p.session_id, p.device_id)
      selection.connectError.value = ''
      diag('new-session', `auto-heal promoted session_id=${p.session_id} for active device, cleared offline banner`)
    } else {
      diag(
        'new-session',
        `auto-heal SKIPPED — activeDeviceId=${session.activeDeviceId} match=${match} activeSessionId=${session.activeSessionId ?? 'null'}`,
      )
    }
  }

  async function onDisconnected(p: NativeEventMap['session-disconnected']) {
    const wasActive = p.session_id === session.activeSessionId
    const deviceId = session.activeDeviceId
    diag('session-disconnected', JSON.stringify({ session_id: p.session_id, wasActive, activeDeviceId: deviceId }))
    session.removeIncomingSession(p.session_id)
    if (wasActive) {
      session.setActiveSession(null)
      selection.connectError.value = 'disconnected'
      if (deviceId) await selection.autoReconnect(deviceId)
    }
    if (released) return
    session.refreshSessions().catch(warn('refreshSessions failed:'))
    session.reloadActiveMessages().catch(warn('reloadActiveMessages failed:'))
  }

  function onUpdated(p: MessageUpdatedPayload) {
    session.updateMessageStatus(p.message_id, p.status, p.payload)
    onMessageUpdated(p)
    if (p.status === 'received') void autoSave(p.message_id, p.session_id, p.payload, true)
  }

  const handlers: { [K in NativeEventName]?: (p: NativeEventMap[K]) => void } = {
    'device-discovered': () => discovery.refreshDevices().catch(warn('refreshDevices failed:')),
    'device-lost': () => {
      discovery.refreshDevices().catch(warn('refreshDevices failed:'))
      discovery.refreshRecentDevices().catch(warn('refreshRecentDevices failed:'))
    },
    'new-session': onNewSession,
    'session-disconnected': (p) => void onDisconnected(p),
    'incoming-message': onIncoming,
    'file-response': onFileResponse,
    'transfer-progress': onTransferProgress,
    'message-updated': onUpdated,
    'slot-reconnecting': (p) => session.markSessionReconnecting(p.session_id),
    'slot-reconnected': (p) => session.clearSessionReconnecting(p.session_id),
    'slot-reconnect-failed': (p) => session.clearSessionReconnecting(p.session_id),
    'task-queued': onTaskQueued,
    'task-dequeued': onTaskDequeued,
    'transfer-stalled': onTransferStalled,
  }

  const EVENTS: readonly NativeEventName[] = [
    'device-discovered',
    'device-lost',
    'new-session',
    'session-disconnected',
    'incoming-message',
    'file-response',
    'transfer-progress',
    'message-updated',
    'slot-reconnecting',
    'slot-reconnected',
    'slot-reconnect-failed',
    'task-queued',
    'task-dequeued',
    'transfer-stalled',
  ]

  async function setUp(): Promise<void> {
    try {
      subscriptions.push(appWindow.onFocusChanged(onFocus))
    } catch (e) {
      console.warn('failed to subscribe to window focus:', e)
    }
    window.addEventListener('mousedown', onInput, true)
    window.addEventListener('keydown', onInput, true)
    for (const name of EVENTS) {
      if (released) return
      const h = handlers[name] as (p: unknown) => void
      subscriptions.push(listen(name, h))
    }
  }

  function release() {
    released = true
    for (const un of subscriptions.splice(0)) un()
    window.removeEventListener('mousedown', onInput, true)
    window.removeEventListener('keydown', onInput, true)
  }

  return { ready: setUp(), release }
}
