import { defineStore } from 'pinia'
import { shallowRef } from 'vue'
import type { TransferProgressPayload } from '../types/records'

export interface TaskTimings {
  /** Page clock, Unix ms. */
  startedAtMs: number
  finishedAtMs: number | null
  highWaterBytes: number
  totalBytes: number
}

export const TIMINGS_LIMIT = 200
/** A smaller byte count this soon after the last sample is a reordered event, not a restart. */
const BACKWARD_WINDOW_MS = 1000
const MIN_SAMPLE_INTERVAL_S = 0.1
const SMOOTHING = 0.3

export function formatSpeed(bytesPerSecond: number): string {
  const v = bytesPerSecond
  if (!(v > 0)) return ''
  if (v < 1024) return `${Math.round(v)} B/s`
  if (v < 1024 * 1024) return `${(v / 1024).toFixed(1)} KB/s`
  return `${(v / 1048576).toFixed(1)} MB/s`
}

export const useTransferStore = defineStore('transfer', () => {
  // Replaced as a whole on every change so readers redraw.
  const activeTasks = shallowRef<TransferProgressPayload[]>([])
  const queuedTasks = shallowRef<ReadonlyMap<string, number>>(new Map())
  const stalledTaskIds = shallowRef<ReadonlySet<string>>(new Set())
  const taskTimings = shallowRef<ReadonlyMap<string, TaskTimings>>(new Map())

  const speeds = new Map<string, number>()
  const samples = new Map<string, { bytes: number; time: number }>()

  function setTiming(taskId: string, t: TaskTimings, dropOldestAtLimit = false) {
    const next = new Map(taskTimings.value)
    if (dropOldestAtLimit && !next.has(taskId) && next.size >= TIMINGS_LIMIT) {
      const oldest = next.keys().next()
      if (!oldest.done) next.delete(oldest.value)
    }
    next.set(taskId, t)
    taskTimings.value = next
  }

  function updateProgress(p: TransferProgressPayload): void {
    const now = Date.now()
    const id = p.taskId
    const sample = samples.get(id)
    const index = activeTasks.value.findIndex((t) => t.taskId === id)
    const existing = index >= 0 ? activeTasks.value[index] : undefined

    if (existing && existing.bytesSent > p.bytesSent && sample && now - sample.time < BACKWARD_WINDOW_MS) return

    if (sample) {
      const interval = (now - sample.time) / 1000
      if (interval > MIN_SAMPLE_INTERVAL_S) {
        const instant = (p.bytesSent - sample.bytes) / interval
        const previous = speeds.get(id) ?? 0
        speeds.set(id, previous > 0 ? SMOOTHING * instant + (1 - SMOOTHING) * previous : instant)
        samples.set(id, { bytes: p.bytesSent, time: now })
      }
    } else {
      samples.set(id, { bytes: p.bytesSent, time: now })
    }

    const record = { ...p }
    activeTasks.value =
      index >= 0 ? activeTasks.value.map((t, i) => (i === index ? record : t)) : [...activeTasks.value, record]

    if (existing ? existing.bytesSent < p.bytesSent : p.bytesSent > 0) clearStalled(id)

    const t = taskTimings.value.get(id)
    if (t) {
      setTiming(id, {
        ...t,
        highWaterBytes: Math.max(t.highWaterBytes, p.bytesSent),
        totalBytes: Math.max(t.totalBytes, p.totalBytes),
      })
    } else {
      setTiming(
        id,
        { startedAtMs: now, finishedAtMs: null, highWaterBytes: p.bytesSent, totalBytes: p.totalBytes },
        true,
      )
    }
  }

  /** Forgets the task's progress, speed, queue place and stall; its timing record stays. */
  function removeTask(taskId: string): void {
    if (activeTasks.value.some((t) => t.taskId === taskId)) {
      activeTasks.value = activeTasks.value.filter((t) => t.taskId !== taskId)
    }
    speeds.delete(taskId)
    samples.delete(taskId)
    clearQueued(taskId)
    clearStalled(taskId)
  }

  function getSpeed(taskId: string): number {
    return speeds.get(taskId) ?? 0
  }

  function getTaskByTaskId(taskId: string): TransferProgressPayload | undefined {
    return activeTasks.value.find((t) => t.taskId === taskId)
  }

  function markFinished(taskId: string): void {
    const now = Date.now()
    const t = taskTimings.value.get(taskId)
    if (!t) setTiming(taskId, { startedAtMs: now, finishedAtMs: now, highWaterBytes: 0, totalBytes: 0 })
    else if (t.finishedAtMs === null) setTiming(taskId, { ...t, finishedAtMs: now })
  }

  /** Reopens a finished record; elapsed time continues from the first start. */
  function clearTimings(taskId: string): void {
    const t = taskTimings.value.get(taskId)
    if (t && t.finishedAtMs !== null) setTiming(taskId, { ...t, finishedAtMs: null })
  }

  function getTimings(taskId: string): TaskTimings | undefined {
    return taskTimings.value.get(taskId)
  }

  function setQueued(taskId: string, position: number): void {
    const next = new Map(queuedTasks.value)
    next.set(taskId, position)
    queuedTasks.value = next
  }

  function clearQueued(taskId: string): void {
    if (!queuedTasks.value.has(taskId)) return
    const next = new Map(queuedTasks.value)
    next.delete(taskId)
    queuedTasks.value = next
  }

  function getQueuePosition(taskId: string): number | null {
    return queuedTasks.value.get(taskId) ?? null
  }

  function setStalled(taskId: string): void {
    if (stalledTaskIds.value.has(taskId)) return
    stalledTaskIds.value = new Set(stalledTaskIds.value).add(taskId)
  }

  function clearStalled(taskId: string): void {
    if (!stalledTaskIds.value.has(taskId)) return
    const next = new Set(stalledTaskIds.value)
    next.delete(taskId)
    stalledTaskIds.value = next
  }

  function isStalled(taskId: string): boolean {
    return stalledTaskIds.value.has(taskId)
  }

  return {
    activeTasks,
    queuedTasks,
    stalledTaskIds,
    taskTimings,
    updateProgress,
    removeTask,
    getSpeed,
    formatSpeed,
    getTaskByTaskId,
    markFinished,
    clearTimings,
    getTimings,
    setQueued,
    clearQueued,
    getQueuePosition,
    setStalled,
    clearStalled,
    isStalled,
  }
})
