import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeNative, type FakeNative } from '../test/fakeNative'
import { formatSpeed, TIMINGS_LIMIT, useTransferStore } from './transfer'
import { useSessionStore } from './session'
import {
  onFileResponse,
  onIncomingMessage,
  onMessageUpdated,
  onTaskDequeued,
  onTaskQueued,
  onTransferProgress,
  onTransferStalled,
  REMOVE_AFTER_COMPLETE_MS,
} from './transferEvents'
import type { MessageRecord, TransferProgressPayload } from '../types/records'

const T0 = 1_700_000_000_000
let native: FakeNative

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(T0)
  setActivePinia(createPinia())
  native = installFakeNative()
})
afterEach(() => {
  vi.useRealTimers()
})

const at = (ms: number) => vi.setSystemTime(T0 + ms)
const progress = (bytesSent: number, totalBytes = 10_000_000, taskId = 't1'): TransferProgressPayload => ({
  taskId,
  completedChunks: 0,
  totalChunks: 10,
  bytesSent,
  totalBytes,
})

describe('progress', () => {
  it('drops a smaller byte count that comes within a second of the last sample', () => {
    const s = useTransferStore()
    s.updateProgress(progress(5_000_000))
    at(400)
    s.updateProgress(progress(3_000_000))
    expect(s.getTaskByTaskId('t1')!.bytesSent).toBe(5_000_000)
    expect(s.getSpeed('t1')).toBe(0)
    expect(s.getTimings('t1')!.highWaterBytes).toBe(5_000_000)
  })

  it('takes a smaller byte count later than a second, and a negative speed shows as no speed', () => {
    const s = useTransferStore()
    s.updateProgress(progress(5_000_000))
    at(1500)
    s.updateProgress(progress(3_000_000))
    expect(s.getTaskByTaskId('t1')!.bytesSent).toBe(3_000_000)
    expect(s.getSpeed('t1')).toBeLessThan(0)
    expect(formatSpeed(s.getSpeed('t1'))).toBe('')
    expect(s.getTimings('t1')!.highWaterBytes).toBe(5_000_000)
  })

  it('follows events 80 ms apart without changing the speed; the first event knows no speed', () => {
    const s = useTransferStore()
    s.updateProgress(progress(1000))
    expect(s.getSpeed('t1')).toBe(0)
    expect(formatSpeed(s.getSpeed('t1'))).toBe('')
    at(80)
    s.updateProgress(progress(2000, 20_000_000))
    expect(s.getTaskByTaskId('t1')!.bytesSent).toBe(2000)
    expect(s.getSpeed('t1')).toBe(0)
    expect(s.getTimings('t1')).toMatchObject({ highWaterBytes: 2000, totalBytes: 20_000_000 })
  })

  it('smooths the speed: 0.3 of the new sample, 0.7 of the old', () => {
    const s = useTransferStore()
    s.updateProgress(progress(0))
    at(1000)
    s.updateProgress(progress(1000))
    expect(s.getSpeed('t1')).toBe(1000)
    at(2000)
    s.updateProgress(progress(3000))
    expect(s.getSpeed('t1')).toBeCloseTo(0.3 * 2000 + 0.7 * 1000)
    expect(s.activeTasks).toHaveLength(1)
  })

  it('clears a stall on byte progress only', () => {
    const s = useTransferStore()
    s.updateProgress(progress(1000))
    s.setStalled('t1')
    s.setStalled('t1')
    at(2000)
    s.updateProgress(progress(1000))
    expect(s.isStalled('t1')).toBe(true)
    at(4000)
    s.updateProgress(progress(1001))
    expect(s.isStalled('t1')).toBe(false)
    s.setStalled('t2')
    s.updateProgress(progress(0, 100, 't2'))
    expect(s.isStalled('t2')).toBe(true)
  })

  it('keeps at most 200 timing records, dropping the oldest when progress adds one', () => {
    const s = useTransferStore()
    for (let i = 0; i < TIMINGS_LIMIT; i++) s.updateProgress(progress(1, 10, `k${i}`))
    s.updateProgress(progress(1, 10, 'new'))
    expect(s.taskTimings.size).toBe(TIMINGS_LIMIT)
    expect(s.getTimings('k0')).toBeUndefined()
    expect(s.getTimings('k1')).toBeDefined()
    s.markFinished('unknown')
    expect(s.taskTimings.size).toBe(TIMINGS_LIMIT + 1)
    expect(s.getTimings('unknown')).toEqual({ startedAtMs: T0, finishedAtMs: T0, highWaterBytes: 0, totalBytes: 0 })
  })

  it('keeps the first finish time, reopens a finished record and forgets all but timing on removal', () => {
    const s = useTransferStore()
    s.updateProgress(progress(10))
    s.setQueued('t1', 2)
    at(100)
    s.markFinished('t1')
    at(200)
    s.markFinished('t1')
    expect(s.getTimings('t1')!.finishedAtMs).toBe(T0 + 100)
    s.clearTimings('t1')
    expect(s.getTimings('t1')).toMatchObject({ startedAtMs: T0, finishedAtMs: null })
    s.removeTask('t1')
    expect(s.getTaskByTaskId('t1')).toBeUndefined()
    expect(s.getQueuePosition('t1')).toBeNull()
    expect(s.getSpeed('t1')).toBe(0)
    expect(s.getTimings('t1')).toBeDefined()
  })

  it.each([
    [0, ''],
    [-5, ''],
    [Number.NaN, ''],
    [512.4, '512 B/s'],
    [1023.6, '1024 B/s'],
    [1536, '1.5 KB/s'],
    [5 * 1048576, '5.0 MB/s'],
  ])('formatSpeed(%s) is %j', (v, text) => {
    expect(formatSpeed(v)).toBe(text)
  })
})

describe('transfer events', () => {
  const fileMsg = (id: string, taskId: string, status = 'sending'): MessageRecord => ({
    id,
    session_id: 's1',
    msg_type: 'file',
    payload: JSON.stringify({ task_id: taskId, file_name: 'a.bin' }),
    status,
    created_at: '2024-05-01T10:00:00+08:00',
    direction: 'outgoing',
  })

  it('completes the task at its total, then removes its progress 1.5 s later even after newer progress', () => {
    const transfer = useTransferStore()
    const session = useSessionStore()
    session.appendMessage(fileMsg('m1', 't1'))
    onTransferProgress(progress(5, 10))
    at(500)
    onTransferProgress(progress(10, 10))
    expect(session.messages[0].status).toBe('completed')
    expect(transfer.getTimings('t1')!.finishedAtMs).toBe(T0 + 500)
    at(1600)
    onTransferProgress(progress(10, 10))
    vi.advanceTimersByTime(REMOVE_AFTER_COMPLETE_MS - 1)
    expect(transfer.getTaskByTaskId('t1')).toBeDefined()
    vi.advanceTimersByTime(1)
    expect(transfer.getTaskByTaskId('t1')).toBeUndefined()
    expect(transfer.getTimings('t1')!.finishedAtMs).toBe(T0 + 500)
  })

  it('never treats a total of 0 as complete', () => {
    const transfer = useTransferStore()
    onTransferProgress(progress(0, 0))
    onTransferProgress(progress(50, 0))
    vi.runAllTimers()
    expect(transfer.getTaskByTaskId('t1')).toBeDefined()
    expect(transfer.getTimings('t1')!.finishedAtMs).toBeNull()
  })

  it.each([
    ['a peer cancel', { accepted: false, cancelled: true, failed: false }, 'cancelled_by_peer', true],
    ['a failure', { accepted: true, cancelled: false, failed: true }, 'failed', true],
    ['an acceptance', { accepted: true, cancelled: false, failed: false }, 'sending', false],
    ['a refusal', { accepted: false, cancelled: false, failed: false }, 'rejected', false],
  ])('a file response with %s', (_name, flags, status, ends) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const transfer = useTransferStore()
    const session = useSessionStore()
    session.setActiveSession('s1', 'A')
    session.appendMessage(fileMsg('m1', 't1', 'pending_accept'))
    transfer.updateProgress(progress(5))
    onFileResponse({ task_id: 't1', session_id: 's1', code: null, ...flags })
    expect(session.messages[0].status).toBe(status)
    expect(transfer.getTaskByTaskId('t1') === undefined).toBe(ends)
    expect(transfer.getTimings('t1')!.finishedAtMs !== null).toBe(ends)
    expect(native.cmds().includes('list_sessions')).toBe(ends)
  })

  it('leaves the messages alone for a response outside the open conversation', () => {
    const session = useSessionStore()
    session.setActiveSession('s1', 'A')
    session.registerIncomingSession('s9', 'B', '192.0.2.9')
    session.appendMessage(fileMsg('m1', 't1', 'pending_accept'))
    onFileResponse({ task_id: 't1', session_id: 's9', accepted: true, cancelled: false, failed: false, code: null })
    expect(session.messages[0].status).toBe('pending_accept')
    session.registerIncomingSession('s8', 'A', '192.0.2.8')
    onFileResponse({ task_id: 't1', session_id: 's8', accepted: true, cancelled: false, failed: false, code: null })
    expect(session.messages[0].status).toBe('sending')
  })

  it('finishes or reopens timing by the updated status, keeping an earlier finish time', () => {
    const transfer = useTransferStore()
    transfer.updateProgress(progress(10, 10))
    at(100)
    transfer.markFinished('t1')
    at(900)
    const update = (status: string, payload = '{"task_id":"t1"}') =>
      onMessageUpdated({ message_id: 'm1', session_id: 's1', status, payload })
    update('completed')
    expect(transfer.getTimings('t1')!.finishedAtMs).toBe(T0 + 100)
    update('paused_local')
    update('expired')
    expect(transfer.getTimings('t1')!.finishedAtMs).toBe(T0 + 100)
    update('sending')
    expect(transfer.getTimings('t1')!.finishedAtMs).toBeNull()
    update('delivered')
    expect(transfer.getTimings('t1')!.finishedAtMs).toBe(T0 + 900)
    update('received', 'not json')
    update('received', '{"task_id":""}')
    expect(transfer.getTimings('t1')!.finishedAtMs).toBe(T0 + 900)
  })

  it('reopens the timing of a file offered again, and tracks queue places and stalls', () => {
    const transfer = useTransferStore()
    transfer.markFinished('t1')
    onIncomingMessage({
      session_id: 's1',
      device_id: 'A',
      message_id: 'm',
      msg_type: 'text',
      payload: '{"task_id":"t1"}',
      created_at: '',
    })
    expect(transfer.getTimings('t1')!.finishedAtMs).not.toBeNull()
    onIncomingMessage({
      session_id: 's1',
      device_id: 'A',
      message_id: 'm',
      msg_type: 'file',
      payload: '{"task_id":"t1"}',
      created_at: '',
    })
    expect(transfer.getTimings('t1')!.finishedAtMs).toBeNull()

    onTaskQueued({ task_id: 't2', position: 3 })
    onTaskQueued({ task_id: 't2', position: 1 })
    expect(transfer.getQueuePosition('t2')).toBe(1)
    onTaskDequeued({ task_id: 't2' })
    expect(transfer.getQueuePosition('t2')).toBeNull()
    onTransferStalled({ task_id: 't3', stalled_seconds: 60 })
    expect(transfer.isStalled('t3')).toBe(true)
  })
})
