import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { effectScope, nextTick, type EffectScope } from 'vue'
import { installFakeNative, settle, type FakeNative } from '../test/fakeNative'
import { useDiscoveryStore } from '../stores/discovery'
import { useSessionStore } from '../stores/session'
import { useSettingsStore } from '../stores/settings'
import { useUnreadStore } from '../stores/unread'
import type { DeviceItem, IncomingMessagePayload } from '../types/records'
import { shouldAutoSave, wireNativeEvents } from './nativeEvents'
import { useSelection, type Selection } from '../composables/selection'
import { watchBadge } from './pageState'

let native: FakeNative
let scope: EffectScope
let sel: Selection
let wired: ReturnType<typeof wireNativeEvents>

const device = (id: string, over: Partial<DeviceItem> = {}): DeviceItem => ({
  id,
  name: id,
  platform: 'linux',
  ip: `192.0.2.${id.charCodeAt(0)}`,
  port: 42425,
  fingerprint: '',
  nickname: null,
  avatar: null,
  is_pinned: false,
  is_muted: false,
  is_hidden: false,
  ...over,
})

const fileOffer = (over: Record<string, unknown> = {}) =>
  JSON.stringify({ task_id: 't1', file_name: 'a.txt', file_size: 3, ...over })
const incoming = (over: Partial<IncomingMessagePayload> = {}): IncomingMessagePayload => ({
  session_id: 'sA',
  device_id: 'A',
  message_id: 'm1',
  msg_type: 'file',
  payload: fileOffer(),
  created_at: '2025-03-07T10:00:00+08:00',
  ...over,
})

async function loadSettings(autoSave: boolean) {
  native.always('get_setting_value', (a: Record<string, unknown>) => (a.key === 'auto_save' ? String(autoSave) : ''))
  native.always('plugin:autostart|is_enabled', false)
  await useSettingsStore().load()
}

beforeEach(async () => {
  setActivePinia(createPinia())
  native = installFakeNative()
  for (const cmd of ['list_discovered_devices', 'list_recent_devices', 'list_sessions', 'list_messages_by_device'])
    native.always(cmd, [])
  for (const cmd of ['log_diag', 'mark_read', 'update_badge_count', 'update_tray_tooltip']) native.always(cmd, null)
  scope = effectScope()
  sel = scope.run(() => useSelection())!
  wired = wireNativeEvents(sel)
  await wired.ready
})

afterEach(() => {
  wired.release()
  scope.stop()
  vi.useRealTimers()
})

const respondCalls = () => native.calls.filter((c) => c.cmd === 'respond_to_file')
const openConversation = (deviceId = 'A', sessionId: string | null = 'sA') =>
  useSessionStore().setActiveSession(sessionId, deviceId)

describe('shouldAutoSave', () => {
  const on = { loaded: true, autoSave: true }
  it.each([
    ['a file offer', 'file', 'received', fileOffer(), on, true],
    ['settings not loaded', 'file', 'received', fileOffer(), { loaded: false, autoSave: true }, false],
    ['auto-save off', 'file', 'received', fileOffer(), { loaded: true, autoSave: false }, false],
    ['a text', 'text', 'received', fileOffer(), on, false],
    ['status sending', 'file', 'sending', fileOffer(), on, false],
    ['empty task id', 'file', 'received', fileOffer({ task_id: '' }), on, false],
    ['task id not a text', 'file', 'received', fileOffer({ task_id: 7 }), on, false],
    ['payload not JSON', 'file', 'received', '{oops', on, false],
    ['payload a JSON list', 'file', 'received', '[1]', on, false],
    [
      'folder without its manifest',
      'file',
      'received',
      fileOffer({ is_folder: true, manifest_ready: false }),
      on,
      false,
    ],
    ['folder with its manifest', 'file', 'received', fileOffer({ is_folder: true, manifest_ready: true }), on, true],
    ['is_folder not exactly true', 'file', 'received', fileOffer({ is_folder: 'yes' }), on, true],
  ])('%s', (_, msg_type, status, payload, settings, expected) => {
    expect(shouldAutoSave({ msg_type, status, payload }, settings)).toBe(expected)
  })
})

describe('auto-save', () => {
  it('answers each task once although both "incoming-message" and "message-updated" qualify it', async () => {
    await loadSettings(true)
    native.always('respond_to_file', null)
    native.emit('incoming-message', incoming())
    native.emit('message-updated', { message_id: 'm1', session_id: 'sA', status: 'received', payload: fileOffer() })
    await settle()
    native.emit('message-updated', { message_id: 'm1', session_id: 'sA', status: 'received', payload: fileOffer() })
    await settle()
    expect(respondCalls().map((c) => c.args)).toEqual([{ sessionId: 'sA', taskId: 't1', accept: true }])
  })

  it('accepts a folder only when "message-updated" reports its manifest ready', async () => {
    await loadSettings(true)
    native.always('respond_to_file', null)
    native.emit('incoming-message', incoming({ payload: fileOffer({ is_folder: true, manifest_ready: false }) }))
    await settle()
    expect(respondCalls()).toHaveLength(0)
    native.emit('message-updated', {
      message_id: 'm1',
      session_id: 'sA',
      status: 'received',
      payload: fileOffer({ is_folder: true, manifest_ready: true }),
    })
    await settle()
    expect(respondCalls()).toHaveLength(1)
  })

  it('shows an offer that arrives before the settings loaded as received, then accepts it once they load', async () => {
    openConversation()
    native.emit('incoming-message', incoming())
    const s = useSessionStore()
    expect(s.messages.map((m) => [m.id, m.status])).toEqual([['m1', 'received']])
    expect(native.pending('get_setting_value')).toHaveLength(1)
    native.always('respond_to_file', null)
    // Answer the settings load the handler started, step by step.
    for (let i = 0; i < 5; i++) {
      for (const c of native.pending('get_setting_value')) native.answer(c, c.args.key === 'auto_save' ? 'true' : '')
      for (const c of native.pending('plugin:autostart|is_enabled')) native.answer(c, false)
      await settle()
    }
    expect(respondCalls()).toHaveLength(1)
    expect(s.messages[0].status).toBe('sending')
  })

  it('a failed answer leaves the task open for a later "message-updated" and shows Accept again', async () => {
    await loadSettings(true)
    openConversation()
    native.alwaysFail('respond_to_file', 'Insufficient disk space: need 10 bytes, have 1')
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    native.emit('incoming-message', incoming())
    const s = useSessionStore()
    expect(s.messages[0].status).toBe('sending') // counted as auto-saved on arrival
    await settle()
    expect(s.messages[0].status).toBe('received')
    expect(warn).toHaveBeenCalledWith('auto-save respond_to_file failed:', expect.anything())

    native.always('respond_to_file', null)
    native.emit('message-updated', { message_id: 'm1', session_id: 'sA', status: 'received', payload: fileOffer() })
    await settle()
    expect(respondCalls()).toHaveLength(2)
    expect(s.messages[0].status).toBe('sending')
  })

  it('leaves an offer the peer accepts by itself to the native side, shown as sending', async () => {
    await loadSettings(false)
    openConversation()
    native.emit('incoming-message', incoming({ payload: fileOffer({ auto_accept: true }) }))
    await settle()
    expect(respondCalls()).toHaveLength(0)
    expect(useSessionStore().messages[0].status).toBe('sending')
  })
})

describe('incoming messages', () => {
  const text = (over: Partial<IncomingMessagePayload> = {}) =>
    incoming({ msg_type: 'text', payload: '{"text":"hi"}', message_id: 'm9', ...over })

  it('appends to the open conversation as received and refreshes the lists; other conversations only refresh', async () => {
    openConversation()
    native.emit('incoming-message', text({ session_id: 'sOther', device_id: 'B' }))
    const s = useSessionStore()
    expect(s.messages).toHaveLength(0)
    native.emit('incoming-message', text())
    expect(s.messages.map((m) => [m.id, m.direction, m.status, m.payloadParsed.text])).toEqual([
      ['m9', 'incoming', 'received', 'hi'],
    ])
    await settle()
    expect(native.cmds().filter((c) => c === 'list_sessions').length).toBe(2)
  })

  it('belongs to the open conversation through an incoming session of the active device', async () => {
    const s = useSessionStore()
    s.setActiveSession('sMine', 'A')
    s.registerIncomingSession('sTheirs', 'A', '192.0.2.65')
    native.emit('incoming-message', text({ session_id: 'sTheirs' }))
    expect(s.messages.map((m) => m.id)).toEqual(['m9'])
  })

  it('marks the open device read only after the user pressed a key or the mouse since the window last lost focus', async () => {
    openConversation()
    const marks = () => native.calls.filter((c) => c.cmd === 'mark_read').length
    useSessionStore().registerIncomingSession('sA', 'A', '192.0.2.65')
    native.emit('incoming-message', text({ message_id: 'x1' }))
    expect(marks()).toBe(0)
    window.dispatchEvent(new MouseEvent('mousedown'))
    expect(marks()).toBe(1) // the first press itself reads the open device
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }))
    expect(marks()).toBe(1)
    native.emit('incoming-message', text({ message_id: 'x2' }))
    expect(marks()).toBe(2)
    native.emit('window-focus-changed', { focused: false })
    native.emit('incoming-message', text({ message_id: 'x3' }))
    expect(marks()).toBe(2)
  })

  it('refreshes the three lists when the window gains focus', async () => {
    native.calls.length = 0
    native.emit('window-focus-changed', { focused: true })
    expect(native.cmds().sort()).toEqual(['list_discovered_devices', 'list_recent_devices', 'list_sessions'])
  })
})

describe('sessions coming and going', () => {
  it('a new session of the active device without a session is adopted at once and clears the banner', async () => {
    const s = useSessionStore()
    s.setActiveSession(null, 'A')
    sel.connectError.value = 'offline'
    native.emit('new-session', {
      session_id: 'sNew',
      device_id: 'A',
      device_name: 'A',
      device_ip: '192.0.2.65',
      device_port: 42425,
      device_platform: 'linux',
      device_nickname: null,
      device_avatar: null,
    })
    expect([s.activeSessionId, sel.connectError.value]).toEqual(['sNew', ''])
    const diags = native.calls.filter((c) => c.cmd === 'log_diag').map((c) => c.args.payload)
    expect(JSON.parse(diags[0] as string)).toEqual({
      session_id: 'sNew',
      device_id: 'A',
      activeDeviceId: 'A',
      activeSessionId: null,
      connectError: 'offline',
    })
    expect(diags[1]).toBe('auto-heal promoted session_id=sNew for active device, cleared offline banner')
    expect(s.incomingSessions).toEqual([{ sessionId: 'sNew', deviceId: 'A', deviceIp: '192.0.2.65' }])
  })

  it('a new session of another device is only recorded', async () => {
    const s = useSessionStore()
    s.setActiveSession('sA', 'A')
    native.emit('new-session', {
      session_id: 'sB',
      device_id: 'B',
      device_name: 'B',
      device_ip: '192.0.2.66',
      device_port: 42425,
      device_platform: 'linux',
      device_nickname: null,
      device_avatar: null,
    })
    expect(s.activeSessionId).toBe('sA')
    const last = native.calls.filter((c) => c.cmd === 'log_diag').slice(-1)[0]?.args.payload
    expect(last).toBe('auto-heal SKIPPED — activeDeviceId=A match=false activeSessionId=sA')
  })

  it('"session-disconnected" for a session that is not the active one changes no connection state', async () => {
    const s = useSessionStore()
    s.setActiveSession('sA', 'A')
    native.emit('session-disconnected', { session_id: 'sOld' })
    await settle()
    expect([s.activeSessionId, s.activeDeviceId, sel.connectError.value]).toEqual(['sA', 'A', ''])
  })

  it('the active session dropping shows "disconnected", reconnects by itself, then refreshes', async () => {
    vi.useFakeTimers()
    const s = useSessionStore()
    useDiscoveryStore().devices = [device('A')]
    s.setActiveSession('sA', 'A')
    native.always('connect_to_device', 'sBack')
    native.emit('session-disconnected', { session_id: 'sA' })
    expect([s.activeSessionId, s.activeDeviceId, sel.connectError.value]).toEqual([null, 'A', 'disconnected'])
    native.calls.length = 0
    await vi.advanceTimersByTimeAsync(1000)
    await settle()
    expect(s.activeSessionId).toBe('sBack')
    expect(native.cmds()).toEqual(
      expect.arrayContaining(['connect_to_device', 'list_sessions', 'list_messages_by_device']),
    )
  })
})

describe('badge', () => {
  it('is sent as 0 at once, sums unmuted visible contacts only, and counts a muted device again once unmuted', async () => {
    scope.run(() => watchBadge())
    const sent = () => native.calls.filter((c) => c.cmd === 'update_badge_count').map((c) => c.args.count)
    const tips = () => native.calls.filter((c) => c.cmd === 'update_tray_tooltip').map((c) => c.args.count)
    expect([sent(), tips()]).toEqual([[0], [0]])

    const unread = useUnreadStore()
    unread.subscribe()
    const discovery = useDiscoveryStore()
    discovery.devices = [device('A'), device('M', { is_muted: true }), device('H', { is_hidden: true })]
    for (const [id, count] of [
      ['A', 2],
      ['M', 5],
      ['H', 7],
      ['stranger', 9],
    ] as const) {
      native.emit('unread-changed', { device_id: id, count })
    }
    await nextTick()
    expect(sent().slice(-1)[0]).toBe(2)
    discovery.devices = [device('A'), device('M'), device('H', { is_hidden: true })]
    await nextTick()
    expect(sent().slice(-1)[0]).toBe(7)
    expect(tips().slice(-1)[0]).toBe(7)
  })
})

describe('release', () => {
  it('ends every subscription and input listener', async () => {
    wired.release()
    native.calls.length = 0
    openConversation()
    native.emit('incoming-message', incoming({ msg_type: 'text', payload: '{"text":"x"}' }))
    native.emit('device-discovered', device('Z'))
    native.emit('window-focus-changed', { focused: true })
    window.dispatchEvent(new MouseEvent('mousedown'))
    expect(useSessionStore().messages).toHaveLength(0)
    expect(native.calls).toHaveLength(0)
  })
})
