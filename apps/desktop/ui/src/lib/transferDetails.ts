import type { TaskTimings } from '../stores/transfer'
import type { LoadedMessage, TransferProgressPayload } from '../types/records'

export interface ErrorReason {
  code: string
  message: string
}

export interface TransferSummary {
  task_id: string
  direction: 'incoming' | 'outgoing' | (string & {})
  status: string
  total_files: number
  total_folders: number
  succeeded_files: number
  failed_files: number
  succeeded_folders: number
  failed_folders: number
  total_bytes: number
  bytes_succeeded: number
  bytes_transferred: number
  started_at_ms: number
  finished_at_ms: number
  error_reason?: ErrorReason
}

export interface FolderWorkerProgress {
  task_id: string
  child_task_id: string
  worker_id: number
  current_file_name: string
  bytes_sent: number
  total_bytes: number
  bytes_per_sec: number
}

export interface Sample {
  bytes: number
  time: number
}

export const SPEED_WINDOW_MS = 5000
export const MAX_SAMPLES = 16
export const MIN_SPAN_MS = 500
export const WORKER_CALCULATING_FROM = 262144
export const ETA_LIMIT_S = 86400

const ENDED_WELL = new Set(['completed', 'sent', 'delivered'])
const ENDED_BADLY = new Set(['failed', 'cancelled', 'cancelled_by_peer', 'interrupted', 'rejected'])
export const ERROR_SHOWN_FOR = ENDED_BADLY

export const isFinished = (s: TransferSummary) =>
  s.finished_at_ms > 0 || ENDED_WELL.has(s.status) || ENDED_BADLY.has(s.status)

export const shownBytes = (s: TransferSummary) => (isFinished(s) ? s.bytes_succeeded : s.bytes_transferred)

export const percentOf = (s: TransferSummary) =>
  s.total_bytes === 0 ? 0 : Math.min(100, Math.round((shownBytes(s) / s.total_bytes) * 100))

export const filesWaiting = (s: TransferSummary) => Math.max(0, s.total_files - s.succeeded_files - s.failed_files)

/** Seconds since the start; null when finished without a known finish time. */
export function durationSeconds(s: TransferSummary, clock: number): number | null {
  if (s.started_at_ms === 0) return 0
  if (isFinished(s) && s.finished_at_ms <= 0) return null
  const end = s.finished_at_ms > 0 ? s.finished_at_ms : clock
  return Math.max(0, (end - s.started_at_ms) / 1000)
}

export function windowSpeed(samples: readonly Sample[]): number | null {
  if (samples.length < 2) return null
  const first = samples[0]
  const last = samples[samples.length - 1]
  if (last.time - first.time < MIN_SPAN_MS) return null
  if (last.bytes <= first.bytes) return null
  return ((last.bytes - first.bytes) / (last.time - first.time)) * 1000
}

/** Appends a sample, dropping those older than the window and keeping the last 16. */
export function addSample(samples: readonly Sample[], sample: Sample): Sample[] {
  return [...samples, sample].filter((x) => sample.time - x.time <= SPEED_WINDOW_MS).slice(-MAX_SAMPLES)
}

export function speedOf(s: TransferSummary, storeSpeed: number, samples: readonly Sample[]): number | null {
  if (isFinished(s)) return null
  if (storeSpeed > 0) return storeSpeed
  return windowSpeed(samples)
}

export function timeLeft(s: TransferSummary | null, speed: number | null): number | null {
  if (!s || isFinished(s)) return null
  const remaining = s.total_bytes - shownBytes(s)
  if (remaining <= 0 || !speed || speed <= 0) return null
  // Whole seconds, rounded up: while bytes remain it never reads "0 s".
  return Math.ceil(remaining / speed)
}

export function workerTimeLeft(w: FolderWorkerProgress, speed: number | null): number | null {
  const remaining = w.total_bytes - w.bytes_sent
  if (remaining <= 0 || !speed || speed <= 0) return null
  return Math.ceil(remaining / speed)
}

export const workerPercent = (w: FolderWorkerProgress) =>
  w.total_bytes === 0 ? 0 : Math.min(100, Math.round((w.bytes_sent / w.total_bytes) * 100))

const num = (v: unknown) => {
  const n = Number(v ?? 0)
  return Number.isFinite(n) ? n : 0
}

export function errorReasonOf(payload: Record<string, unknown> | undefined): ErrorReason | undefined {
  const r = payload?.error_reason
  if (typeof r !== 'object' || r === null) return undefined
  const { code, message } = r as Record<string, unknown>
  if (typeof code !== 'string') return undefined
  return { code, message: typeof message === 'string' ? message : '' }
}

/** The summary of a single file, built from its message and what the transfer store saw. */
export function fileSummary(
  taskId: string,
  message: LoadedMessage | null,
  progress: TransferProgressPayload | undefined,
  timing: TaskTimings | undefined,
): TransferSummary {
  const base: TransferSummary = {
    task_id: taskId,
    direction: 'outgoing',
    status: 'unknown',
    total_files: 1,
    total_folders: 0,
    succeeded_files: 0,
    failed_files: 0,
    succeeded_folders: 0,
    failed_folders: 0,
    total_bytes: 0,
    bytes_succeeded: 0,
    bytes_transferred: 0,
    started_at_ms: 0,
    finished_at_ms: 0,
  }
  if (!message) return base
  const payload = message.payloadParsed.__corrupted__ ? {} : message.payloadParsed
  const size = num(payload.file_size)
  const finishedByStore = (timing?.finishedAtMs ?? 0) > 0
  const failed = ENDED_BADLY.has(message.status)
  const ended = finishedByStore || ENDED_WELL.has(message.status) || failed
  const live = progress?.bytesSent ?? timing?.highWaterBytes ?? num(payload.bytes_succeeded)
  const reason = errorReasonOf(payload)
  const good = ended && !failed
  const status = good && !ENDED_WELL.has(message.status) && !reason ? 'completed' : message.status
  const created = Date.parse(message.created_at)
  let finished = 0
  if (ended)
    finished = finishedByStore
      ? timing!.finishedAtMs!
      : num(payload.finished_at_ms) > 0
        ? num(payload.finished_at_ms)
        : 0
  return {
    ...base,
    direction: message.direction === 'incoming' ? 'incoming' : 'outgoing',
    status,
    ...(reason ? { error_reason: reason } : {}),
    succeeded_files: good ? 1 : 0,
    failed_files: failed ? 1 : 0,
    total_bytes: size,
    bytes_succeeded: good ? size : live,
    bytes_transferred: good ? size : live,
    started_at_ms: timing?.startedAtMs ?? (Number.isFinite(created) ? created : 0),
    finished_at_ms: finished,
  }
}

/** Text key (or the raw status) for the file row of the dialog. */
export function detailsStatusKey(status: string, direction: string): { key: string } | { raw: string } {
  if (status === 'sending' && direction === 'incoming') return { key: 'file.receiving' }
  const keys: Record<string, string> = {
    completed: 'file.completed',
    sent: 'file.completed',
    delivered: 'file.completed',
    sending: 'file.sending',
    receiving: 'file.receiving',
    failed: 'file.errFailed',
    cancelled: 'file.cancelled',
    cancelled_by_peer: 'file.cancelledByPeer',
    interrupted: 'file.interrupted',
    rejected: 'file.rejected',
  }
  return status in keys ? { key: keys[status] } : { raw: status }
}

/**
 * The error line: the table's text for the code, else the reason's own message, else the
 * generic text. `lookup` answers null when the table has no text for a key.
 */
export function errorText(
  status: string,
  reason: ErrorReason | undefined,
  lookup: (key: string) => string | null,
): string | null {
  if (!reason || !ERROR_SHOWN_FOR.has(status)) return null
  return (
    lookup(`transferDetails.errorReason.${reason.code}`) ??
    (reason.message || lookup('transferDetails.errorReason.unknown') || '')
  )
}

// ---------------------------------------------------------------- formats
export function formatBytes(n: number): string {
  if (n < 1024) return Number.isInteger(n) ? `${n} B` : `${n.toFixed(2)} B`
  const units = ['KB', 'MB', 'GB', 'TB']
  let v = n / 1024
  let u = 0
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024
    u++
  }
  const digits = v >= 100 ? 0 : v >= 10 ? 1 : 2
  return `${v.toFixed(digits)} ${units[u]}`
}

export const groupedCount = (n: number) =>
  Math.round(n)
    .toString()
    .replace(/\B(?=(\d{3})+(?!\d))/g, ',')

export const formatRate = (bytesPerSecond: number) => (bytesPerSecond > 0 ? `${formatBytes(bytesPerSecond)}/s` : '')

export function formatDuration(seconds: number, unit: { h: string; m: string; s: string }): string {
  const total = Number.isFinite(seconds) ? Math.floor(seconds) : 0
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = total % 60
  if (h > 0) return `${h} ${unit.h} ${m} ${unit.m} ${s} ${unit.s}`
  if (m > 0) return `${m} ${unit.m} ${s} ${unit.s}`
  return `${s} ${unit.s}`
}

export function formatClock(ms: number, now = Date.now()): string {
  if (!ms) return '—'
  const d = new Date(ms)
  const p = (n: number) => String(n).padStart(2, '0')
  const time = `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
  const today = new Date(now)
  if (d.toDateString() === today.toDateString()) return time
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${time}`
}
