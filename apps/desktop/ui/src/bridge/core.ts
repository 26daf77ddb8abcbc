import { UNAVAILABLE, type AnswerFrame, type EventFrame, type Transport, type TransportFactory } from './protocol'

export type Unlisten = () => void
type Callback = (payload: unknown, event: string) => void

interface Pending {
  cmd: string
  resolve: (value: unknown) => void
  reject: (error: unknown) => void
}

function decode(frame: unknown): unknown {
  if (typeof frame !== 'string') return frame
  try {
    return JSON.parse(frame)
  } catch {
    return undefined
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)

/** Matches answers to calls by id and fans events out to local listeners. */
export class Bridge {
  private nextId = 1
  private readonly pending = new Map<number, Pending>()
  private readonly listeners = new Map<string, Set<{ cb: Callback }>>()
  private readonly transport: Transport

  constructor(factory: TransportFactory) {
    this.transport = factory({
      answer: (f) => this.onAnswer(f),
      event: (f) => this.onEvent(f),
      lost: (reason) => this.failAll(reason),
    })
  }

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const id = this.nextId++
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { cmd, resolve: resolve as (v: unknown) => void, reject })
      try {
        this.transport.send({ id, cmd, args })
      } catch (e) {
        this.pending.delete(id)
        reject(e instanceof Error ? e.message : e)
      }
    })
  }

  listen(event: string, cb: Callback): Unlisten {
    let set = this.listeners.get(event)
    if (!set) this.listeners.set(event, (set = new Set()))
    // A fresh entry per call: the same callback registered twice is two subscriptions.
    const entry = { cb }
    set.add(entry)
    return () => {
      set.delete(entry)
      if (set.size === 0 && this.listeners.get(event) === set) this.listeners.delete(event)
    }
  }

  /** Calls still waiting for their answer. */
  get inFlight(): number {
    return this.pending.size
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0
  }

  private onAnswer(raw: unknown): void {
    const frame = decode(raw)
    if (!isObject(frame) || typeof frame.id !== 'number') {
      console.warn('[bridge] malformed answer dropped', raw)
      return
    }
    const p = this.pending.get(frame.id)
    if (!p) {
      console.warn('[bridge] answer for unknown call', frame.id)
      return
    }
    this.pending.delete(frame.id)
    const answer = frame as AnswerFrame
    if (answer.ok === true) p.resolve(answer.value ?? null)
    else p.reject(answer.ok === false && 'error' in answer ? answer.error : `${p.cmd}: malformed answer`)
  }

  private onEvent(raw: unknown): void {
    const frame = decode(raw)
    if (!isObject(frame) || typeof frame.event !== 'string') {
      console.warn('[bridge] malformed event dropped', raw)
      return
    }
    const { event, payload } = frame as unknown as EventFrame
    const set = this.listeners.get(event)
    if (!set) return
    // Copy first: a listener may unlisten itself or others while we iterate.
    for (const entry of [...set]) {
      if (!set.has(entry)) continue
      try {
        entry.cb(payload ?? null, event)
      } catch (e) {
        console.error(`[bridge] listener for ${event} threw`, e)
      }
    }
  }

  private failAll(reason: string): void {
    const calls = [...this.pending.values()]
    this.pending.clear()
    for (const p of calls) p.reject(reason)
  }
}

/** The transport used when the page has no native side at all. */
export const unavailableTransport: TransportFactory = () => ({
  send() {
    throw new Error(UNAVAILABLE)
  },
})
