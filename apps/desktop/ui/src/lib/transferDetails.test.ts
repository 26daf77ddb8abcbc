import { describe, expect, it } from 'vitest'
import {
  addSample,
  detailsStatusKey,
  durationSeconds,
  errorText,
  fileSummary,
  formatBytes,
  formatClock,
  formatDuration,
  formatRate,
  groupedCount,
  percentOf,
  speedOf,
  timeLeft,
  windowSpeed,
  workerTimeLeft,
  type TransferSummary,
} from './transferDetails'
import type { LoadedMessage } from '../types/records'

const summary = (over: Partial<TransferSummary> = {}): TransferSummary => ({
  task_id: 't',
  direction: 'outgoing',
  status: 'transferring',
  total_files: 1,
  total_folders: 0,
  succeeded_files: 0,
  failed_files: 0,
  succeeded_folders: 0,
  failed_folders: 0,
  total_bytes: 1000,
  bytes_succeeded: 0,
  bytes_transferred: 0,
  started_at_ms: 0,
  finished_at_ms: 0,
  ...over,
})

describe('formats', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1023.5, '1023.50 B'],
    [1536, '1.50 KB'],
    [1048576, '1.00 MB'],
    [15728640, '15.0 MB'],
    [157286400, '150 MB'],
    [1024 ** 5 * 3, '3072 TB'],
  ])('size %s → %s', (n, expected) => expect(formatBytes(n)).toBe(expected))

  it('counts, speeds and durations', () => {
    expect(groupedCount(1234567)).toBe('1,234,567')
    expect(groupedCount(999)).toBe('999')
    expect(formatRate(0)).toBe('')
    expect(formatRate(1536)).toBe('1.50 KB/s')
    const zh = { h: '小时', m: '分', s: '秒' }
    expect(formatDuration(3725, zh)).toBe('1 小时 2 分 5 秒')
    expect(formatDuration(3725, { h: 'h', m: 'm', s: 's' })).toBe('1 h 2 m 5 s')
    expect(formatDuration(65.9, zh)).toBe('1 分 5 秒')
    expect(formatDuration(7, zh)).toBe('7 秒')
    expect(formatDuration(Number.NaN, zh)).toBe('0 秒')
  })

  it('time of day: today short, another day with its date, 0 a dash', () => {
    const now = new Date(2025, 2, 7, 18, 0, 0).getTime()
    expect(formatClock(new Date(2025, 2, 7, 9, 5, 3).getTime(), now)).toBe('09:05:03')
    expect(formatClock(new Date(2025, 2, 6, 23, 59, 59).getTime(), now)).toBe('2025-03-06 23:59:59')
    expect(formatClock(0, now)).toBe('—')
  })
})

describe('derived values', () => {
  it.each([
    [
      '400 ms apart: none',
      [
        { bytes: 0, time: 0 },
        { bytes: 400, time: 400 },
      ],
      null,
    ],
    [
      '600 ms apart, growing',
      [
        { bytes: 0, time: 0 },
        { bytes: 600, time: 600 },
      ],
      1000,
    ],
    [
      'not growing',
      [
        { bytes: 5, time: 0 },
        { bytes: 5, time: 900 },
      ],
      null,
    ],
    ['one sample', [{ bytes: 0, time: 0 }], null],
  ])('window speed, %s', (_, samples, expected) => expect(windowSpeed(samples)).toBe(expected))

  it('samples older than 5 s drop and at most 16 stay', () => {
    let list: { bytes: number; time: number }[] = []
    for (let i = 0; i < 30; i++) list = addSample(list, { bytes: i, time: i * 100 })
    expect(list).toHaveLength(16)
    list = addSample(list, { bytes: 99, time: 2900 + 5001 })
    expect(list.map((s) => s.time)).toEqual([2900 + 5001])
  })

  it("speed: the store's speed first, then the window; none when finished", () => {
    const s = summary()
    const samples = [
      { bytes: 0, time: 0 },
      { bytes: 600, time: 600 },
    ]
    expect(speedOf(s, 2000, samples)).toBe(2000)
    expect(speedOf(s, 0, samples)).toBe(1000)
    expect(speedOf(summary({ status: 'completed' }), 2000, samples)).toBeNull()
  })

  it('time left of 90000 s is reported as such (the dialog reads it as over 24 hours)', () => {
    const s = summary({ total_bytes: 90000 * 10 + 10, bytes_transferred: 10 })
    expect(timeLeft(s, 10)).toBe(90000)
    expect(timeLeft(s, 0)).toBeNull()
    expect(timeLeft(summary({ status: 'failed' }), 10)).toBeNull()
    // A tenth of a folder left at loopback speed is still a second to go, not "0 s".
    expect(timeLeft(summary({ total_bytes: 100 * 2 ** 20, bytes_transferred: 90 * 2 ** 20 }), 2 ** 30)).toBe(1)
    expect(
      workerTimeLeft(
        {
          task_id: 't',
          child_task_id: 'c',
          worker_id: 0,
          current_file_name: 'a',
          bytes_sent: 999,
          total_bytes: 1000,
          bytes_per_sec: 0,
        },
        1e9,
      ),
    ).toBe(1)
  })

  it('percent and duration', () => {
    expect(percentOf(summary({ total_bytes: 0 }))).toBe(0)
    expect(percentOf(summary({ bytes_transferred: 333 }))).toBe(33)
    expect(percentOf(summary({ finished_at_ms: 5, bytes_succeeded: 1000, bytes_transferred: 10 }))).toBe(100)
    expect(durationSeconds(summary({ started_at_ms: 1000 }), 4000)).toBe(3)
    expect(durationSeconds(summary({ started_at_ms: 1000, status: 'completed' }), 4000)).toBeNull()
    expect(durationSeconds(summary({ started_at_ms: 1000, finished_at_ms: 3725_000 + 1000 }), 0)).toBe(3725)
    expect(durationSeconds(summary(), 4000)).toBe(0)
  })
})

describe('file mode summary', () => {
  const msg = (status: string, payload: Record<string, unknown> = {}, direction = 'outgoing'): LoadedMessage => {
    const p = { file_name: 'a.bin', file_size: 4096, ...payload }
    return {
      id: 'm',
      session_id: 's',
      msg_type: 'file',
      payload: JSON.stringify(p),
      payloadParsed: p,
      status,
      created_at: '2025-03-07T02:00:00Z',
      direction,
    }
  }

  it('no message: status unknown, one file, no bytes', () => {
    expect(fileSummary('t', null, undefined, undefined)).toMatchObject({
      task_id: 't',
      status: 'unknown',
      total_files: 1,
      total_bytes: 0,
      started_at_ms: 0,
    })
  })

  it('store finished while the status still reads "sending": completed, full bytes, 100 %', () => {
    const s = fileSummary(
      't',
      msg('sending'),
      { taskId: 't', completedChunks: 1, totalChunks: 2, bytesSent: 2048, totalBytes: 4096 },
      { startedAtMs: 1000, finishedAtMs: 9000, highWaterBytes: 2048, totalBytes: 4096 },
    )
    expect(s).toMatchObject({
      status: 'completed',
      bytes_succeeded: 4096,
      succeeded_files: 1,
      started_at_ms: 1000,
      finished_at_ms: 9000,
    })
    expect(percentOf(s)).toBe(100)
  })

  it.each([
    [
      'progress record',
      { taskId: 't', completedChunks: 0, totalChunks: 1, bytesSent: 300, totalBytes: 4096 },
      { startedAtMs: 5, finishedAtMs: null, highWaterBytes: 200, totalBytes: 0 },
      {},
      300,
    ],
    [
      'high water of the timing',
      undefined,
      { startedAtMs: 5, finishedAtMs: null, highWaterBytes: 200, totalBytes: 0 },
      {},
      200,
    ],
    ["the payload's bytes_succeeded", undefined, undefined, { bytes_succeeded: 100 }, 100],
  ] as const)('live bytes from the %s', (_, progress, timing, payload, bytes) => {
    const s = fileSummary('t', msg('sending', payload), progress, timing as never)
    expect(s.bytes_transferred).toBe(bytes)
    expect(s.finished_at_ms).toBe(0)
  })

  it("failed with a reason keeps its status, counts one failed file and takes the payload's finish time", () => {
    const s = fileSummary(
      't',
      msg('failed', { error_reason: { code: 'STALL_TIMEOUT' }, finished_at_ms: 7777, bytes_succeeded: 10 }),
      undefined,
      undefined,
    )
    expect(s).toMatchObject({
      status: 'failed',
      failed_files: 1,
      succeeded_files: 0,
      bytes_succeeded: 10,
      finished_at_ms: 7777,
      error_reason: { code: 'STALL_TIMEOUT', message: '' },
    })
    expect(s.started_at_ms).toBe(Date.parse('2025-03-07T02:00:00Z'))
  })

  it('status texts: a rejected incoming transfer reads 对方已拒绝 here, sending on an incoming one reads receiving', () => {
    expect(detailsStatusKey('rejected', 'incoming')).toEqual({ key: 'file.rejected' })
    expect(detailsStatusKey('sending', 'incoming')).toEqual({ key: 'file.receiving' })
    expect(detailsStatusKey('delivered', 'outgoing')).toEqual({ key: 'file.completed' })
    expect(detailsStatusKey('transferring', 'outgoing')).toEqual({ raw: 'transferring' })
  })
})

describe('error text', () => {
  const table: Record<string, string> = {
    'transferDetails.errorReason.USER_CANCELLED': '已被用户取消',
    'transferDetails.errorReason.unknown': '传输异常',
  }
  const lookup = (k: string) => table[k] ?? null
  it.each([
    ['known code', 'cancelled', { code: 'USER_CANCELLED', message: 'x' }, '已被用户取消'],
    ['unknown code with a message', 'failed', { code: 'NEW_THING', message: 'disk on fire' }, 'disk on fire'],
    ['unknown code, empty message', 'failed', { code: 'NEW_THING', message: '' }, '传输异常'],
    ['a running status shows none', 'sending', { code: 'USER_CANCELLED', message: '' }, null],
    ['no reason', 'failed', undefined, null],
  ] as const)('%s', (_, status, reason, expected) => expect(errorText(status, reason, lookup)).toBe(expected))
})
