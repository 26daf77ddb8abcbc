import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeNative, settle, type FakeNative } from '../test/fakeNative'
import { useSessionStore } from './session'
import type { DeviceItem, MessageRecord } from '../types/records'

let native: FakeNative

beforeEach(() => {
  setActivePinia(createPinia())
  native = installFakeNative()
})

const msg = (id: string, over: Partial<MessageRecord> = {}): MessageRecord => ({
  id,
  session_id: 's1',
  msg_type: 'text',
  payload: '{"text":"hi"}',
  status: 'received',
  created_at: '2024-05-01T10:00:00+08:00',
  direction: 'incoming',
  ...over,
})
const msgs = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => msg(`${prefix}${i}`))

const device = (id: string, ip = '192.0.2.7'): DeviceItem => ({
  id,
  name: id,
  platform: 'linux',
  ip,
  port: 42425,
  fingerprint: '',
  nickname: null,
  avatar: null,
  is_pinned: false,
  is_muted: false,
  is_hidden: false,
})

describe('loads of the open conversation', () => {
  it('drops a late answer for device A once device B is open', async () => {
    const s = useSessionStore()
    s.setActiveSession(null, 'A')
    const loadA = s.loadMessagesByDevice('A')
    s.setActiveSession(null, 'B')
    const loadB = s.loadMessagesByDevice('B')
    native.answer(native.pending('list_messages_by_device')[1], [msg('b1')])
    await loadB
    native.answer(native.pending('list_messages_by_device')[0], [msg('a1'), msg('a2')])
    await loadA
    expect(s.messages.map((m) => m.id)).toEqual(['b1'])
  })

  it('keeps the newer of two overlapping loads of the same device', async () => {
    const s = useSessionStore()
    s.setActiveSession(null, 'A')
    const first = s.loadMessagesByDevice('A')
    const second = s.loadMessagesByDevice('A')
    const [c1, c2] = native.pending('list_messages_by_device')
    native.answer(c2, [msg('new')])
    await second
    native.answer(c1, [msg('old')])
    await first
    expect(s.messages.map((m) => m.id)).toEqual(['new'])
  })

  it('loads again when a status was told while a load was on its way, and only then', async () => {
    const s = useSessionStore()
    s.setActiveSession(null, 'A')
    const file = (status: string) => msg('f1', { msg_type: 'file', status, payload: '{"task_id":"t1"}' })
    s.appendMessage(file('sending'))
    // The answer was read before the file completed; the completion's news comes first.
    const load = s.loadMessagesByDevice('A')
    s.updateMessageStatus('f1', 'completed')
    native.answer(native.pending('list_messages_by_device')[0], [file('sending')])
    await settle()
    expect(native.pending('list_messages_by_device')).toHaveLength(1)
    native.answer(native.pending('list_messages_by_device')[0], [file('completed')])
    await load
    expect(s.messages[0].status).toBe('completed')
    // Nothing told meanwhile: one load is enough.
    const quiet = s.loadMessagesByDevice('A')
    native.answer(native.pending('list_messages_by_device')[0], [file('completed')])
    await quiet
    expect(native.cmds().filter((c) => c === 'list_messages_by_device')).toHaveLength(3)
  })

  it('sends the paging arguments and drops a session load once another session is active', async () => {
    const s = useSessionStore()
    s.setActiveSession('s1')
    const p = s.loadMessages('s1')
    expect(native.calls[0].args).toEqual({ sessionId: 's1', limit: 30, offset: 0 })
    s.setActiveSession('s2')
    native.answer('list_messages', [msg('x')])
    await p
    expect(s.messages).toEqual([])
  })

  it('passes a failed load on and keeps what was loaded', async () => {
    const s = useSessionStore()
    s.setActiveSession(null, 'A')
    native.always('list_messages_by_device', [msg('a1')])
    await s.loadMessagesByDevice('A')
    native.alwaysFail('list_messages_by_device', 'Database error: disk I/O error')
    await expect(s.loadMessagesByDevice('A')).rejects.toBe('Database error: disk I/O error')
    expect(s.messages.map((m) => m.id)).toEqual(['a1'])
  })
})

describe('parsed payloads', () => {
  it.each([
    ['an object', '{"task_id":"t","file_name":"a.txt"}', { task_id: 't', file_name: 'a.txt' }],
    ['a number', '5', {}],
    ['a text', '"hello"', {}],
    ['null', 'null', {}],
    ['a list', '[1,2]', {}],
    ['not JSON', '{oops', { __corrupted__: true }],
    ['an empty text', '', { __corrupted__: true }],
    ['no payload', undefined, { __corrupted__: true }],
  ])('a loaded record with %s', async (_name, payload, parsed) => {
    const s = useSessionStore()
    s.setActiveSession(null, 'A')
    native.always('list_messages_by_device', [{ ...msg('m'), payload }])
    await s.loadMessagesByDevice('A')
    expect(s.messages[0].payloadParsed).toEqual(parsed)
  })

  it.each([
    ['an object', '{"task_id":"t2"}', { task_id: 't2' }],
    ['a number', '5', { __corrupted__: true }],
    ['null', 'null', { __corrupted__: true }],
    ['not JSON', 'nope', { __corrupted__: true }],
  ])('a status update bringing %s', (_name, payload, parsed) => {
    const s = useSessionStore()
    s.appendMessage(msg('m', { payload: '{"task_id":"t"}' }))
    expect(s.updateMessageStatus('m', 'sending', payload)).toBe(true)
    expect(s.messages[0]).toMatchObject({ status: 'sending', payload, payloadParsed: parsed })
  })

  it('keeps an already parsed payload and leaves an unchanged payload alone', () => {
    const s = useSessionStore()
    s.appendMessage({ ...msg('m', { payload: 'not json' }), payloadParsed: { kept: true } })
    expect(s.messages[0].payloadParsed).toEqual({ kept: true })
    const before = s.messages[0].payloadParsed
    s.updateMessageStatus('m', 'completed', 'not json')
    expect(s.messages[0].payloadParsed).toBe(before)
    expect(s.updateMessageStatus('missing', 'completed')).toBe(false)
  })
})

describe('older pages', () => {
  async function withLoaded(n: number) {
    const s = useSessionStore()
    s.setActiveSession(null, 'A')
    native.always('list_messages_by_device', msgs('m', n))
    await s.loadMessagesByDevice('A')
    return s
  }

  it('asks from the loaded count and puts new messages in front; a full page means there may be more', async () => {
    const s = await withLoaded(30)
    const answer = [...msgs('old', 40), ...msgs('m', 10)]
    native.always('list_messages_by_device', answer)
    await expect(s.loadOlderMessagesByDevice('A', 50)).resolves.toBe(true)
    expect(native.calls[native.calls.length - 1].args).toEqual({ deviceId: 'A', limit: 50, offset: 30 })
    expect(s.messages).toHaveLength(70)
    expect(s.messages[0].id).toBe('old0')
    expect(s.messages[40].id).toBe('m0')
  })

  it.each([
    ['a short page', msgs('old', 20), false, 50],
    ['an empty answer', [], false, 30],
    ['only messages already loaded', msgs('m', 5), false, 30],
  ])('%s', async (_name, answer, more, length) => {
    const s = await withLoaded(30)
    native.always('list_messages_by_device', answer)
    await expect(s.loadOlderMessagesByDevice('A', 50)).resolves.toBe(more)
    expect(s.messages).toHaveLength(length)
  })

  it('drops an older page that arrives after the device changed', async () => {
    const s = await withLoaded(30)
    native.manual('list_messages_by_device')
    const p = s.loadOlderMessagesByDevice('A', 50)
    s.setActiveSession(null, 'B')
    native.answer('list_messages_by_device', msgs('old', 50))
    await expect(p).resolves.toBe(false)
    expect(s.messages).toEqual([])
  })
})

describe('active conversation', () => {
  it('empties messages only when the device changes', () => {
    const s = useSessionStore()
    s.setActiveSession(null, 'A')
    s.appendMessage(msg('m1'))
    s.setActiveSession('s1')
    expect(s.messages).toHaveLength(1)
    expect(s.activeDeviceId).toBe('A')
    s.setActiveSession('s1', 'A')
    expect(s.messages).toHaveLength(1)
    s.setActiveSession(null, null)
    expect(s.messages).toEqual([])
    expect(s.activeDeviceId).toBeNull()
  })

  it('appends, or replaces a message with the same id', () => {
    const s = useSessionStore()
    s.appendMessage(msg('m1'))
    s.appendMessage(msg('m2'))
    s.appendMessage(msg('m1', { status: 'sending' }))
    expect(s.messages.map((m) => [m.id, m.status])).toEqual([
      ['m1', 'sending'],
      ['m2', 'received'],
    ])
  })

  it('sets the status of the file messages of a task only', () => {
    const s = useSessionStore()
    s.appendMessage(msg('f1', { msg_type: 'file', payload: '{"task_id":"t1"}' }))
    s.appendMessage(msg('f2', { msg_type: 'file', payload: '{"task_id":"t2"}' }))
    s.appendMessage(msg('x', { msg_type: 'text', payload: '{"task_id":"t1"}' }))
    expect(s.updateStatusByTaskId('t1', 'completed')).toBe(1)
    expect(s.messages.map((m) => m.status)).toEqual(['completed', 'received', 'received'])
  })

  it('reloads by device after a send; a failed send is passed on and reloads nothing', async () => {
    const s = useSessionStore()
    s.setActiveSession('s1', 'A')
    native.always('list_messages_by_device', [msg('m1')])
    native.always('send_text', null)
    await s.sendText('s1', 'hello')
    expect(native.calls.find((c) => c.cmd === 'send_text')!.args).toEqual({
      sessionId: 's1',
      text: 'hello',
      quote: null,
    })
    expect(s.messages.map((m) => m.id)).toEqual(['m1'])

    native.alwaysFail('send_text', 'Session not ready')
    const before = native.calls.length
    await expect(s.sendText('s1', 'again')).rejects.toBe('Session not ready')
    expect(native.cmds().slice(before)).toEqual(['send_text'])
  })

  it('does not report a sent text as failed when only the reload fails', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const s = useSessionStore()
    s.setActiveSession('s1', 'A')
    native.always('send_text', null)
    native.alwaysFail('list_messages_by_device', 'Database error: busy')
    await expect(s.sendText('s1', 'hello')).resolves.toBeUndefined()
  })
})

describe('sessions and devices', () => {
  it('connects, remembers the address, refreshes the list and leaves the active session alone', async () => {
    const s = useSessionStore()
    native.always('connect_to_device', 'sess_1')
    native.always('list_sessions', [
      { id: 'sess_1', peer_device_id: 'A', last_message_at: null, last_message_preview: null },
    ])
    await expect(s.connectToDevice(device('A', '192.0.2.9'))).resolves.toBe('sess_1')
    expect(native.calls[0].args).toEqual({ device: device('A', '192.0.2.9') })
    expect(s.sessionToDeviceIp.get('sess_1')).toBe('192.0.2.9')
    expect(s.sessions.map((r) => r.id)).toEqual(['sess_1'])
    expect(s.activeSessionId).toBeNull()
  })

  it('passes a failed connection on, but not a failed list refresh after a made connection', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const s = useSessionStore()
    native.alwaysFail('connect_to_device', 'Connection refused')
    await expect(s.connectToDevice(device('A'))).rejects.toBe('Connection refused')
    native.always('connect_to_device', 'sess_2')
    native.alwaysFail('list_sessions', 'Database error: busy')
    await expect(s.connectToDevice(device('A'))).resolves.toBe('sess_2')
  })

  it('keeps one incoming session per device and per address', () => {
    const s = useSessionStore()
    s.registerIncomingSession('s1', 'A', '192.0.2.1')
    s.registerIncomingSession('s2', 'B', '192.0.2.2')
    s.registerIncomingSession('s3', 'A', '192.0.2.3')
    expect(s.incomingSessions.map((e) => e.sessionId)).toEqual(['s2', 's3'])
    s.registerIncomingSession('s4', 'C', '192.0.2.2')
    expect(s.incomingSessions.map((e) => [e.sessionId, e.deviceId])).toEqual([
      ['s3', 'A'],
      ['s4', 'C'],
    ])
    expect(s.sessionToDeviceIp.get('s4')).toBe('192.0.2.2')
    s.removeIncomingSession('s3')
    expect(s.incomingSessions.map((e) => e.sessionId)).toEqual(['s4'])
  })

  it('finds the device of a session: incoming entry, then conversation record, then remembered pair', async () => {
    const s = useSessionStore()
    native.always('list_sessions', [
      { id: 's1', peer_device_id: 'fromRecord', last_message_at: null, last_message_preview: null },
      { id: 's2', peer_device_id: 'fromRecord2', last_message_at: null, last_message_preview: null },
    ])
    await s.refreshSessions()
    s.registerIncomingSession('s1', 'fromIncoming', '192.0.2.1')
    s.rememberSessionDevice('s3', 'remembered')
    s.rememberSessionDevice('s4', '')
    expect(s.findDeviceIdForSession('s1')).toBe('fromIncoming')
    expect(s.findDeviceIdForSession('s2')).toBe('fromRecord2')
    expect(s.findDeviceIdForSession('s3')).toBe('remembered')
    expect(s.findDeviceIdForSession('s4')).toBeNull()
  })

  it('tells which sessions show in the open conversation', () => {
    const s = useSessionStore()
    s.setActiveSession('s1', 'A')
    s.registerIncomingSession('s2', 'A', '192.0.2.1')
    s.registerIncomingSession('s3', 'B', '192.0.2.2')
    expect(['s1', 's2', 's3', ''].map((id) => s.isOpenConversationSession(id))).toEqual([true, true, false, false])
  })

  it('marks and clears reconnecting sessions', () => {
    const s = useSessionStore()
    s.markSessionReconnecting('s1')
    expect(s.isSessionReconnecting('s1')).toBe(true)
    expect(s.isSessionReconnecting('')).toBe(false)
    s.clearSessionReconnecting('s1')
    expect(s.isSessionReconnecting('s1')).toBe(false)
  })
})

describe('conversation list', () => {
  it('keeps the answer of the later refresh when answers cross', async () => {
    const s = useSessionStore()
    const a = s.refreshSessions()
    const b = s.refreshSessions()
    const [c1, c2] = native.pending('list_sessions')
    native.answer(c2, [{ id: 'new', peer_device_id: 'A', last_message_at: null, last_message_preview: null }])
    native.answer(c1, [{ id: 'old', peer_device_id: 'A', last_message_at: null, last_message_preview: null }])
    await Promise.all([a, b])
    await settle()
    expect(s.sessions.map((r) => r.id)).toEqual(['new'])
  })
})
