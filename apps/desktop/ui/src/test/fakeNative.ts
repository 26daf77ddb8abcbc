// A native side for tests: records every call and lets the test answer, fail or leave it
// pending, and push events, through the real bridge.
import { Bridge } from '../bridge/core'
import { setBridgeForTests } from '../bridge'
import type { CallFrame, Inbound } from '../bridge/protocol'

type Answer = unknown | ((args: Record<string, unknown>) => unknown)

export interface FakeNative {
  calls: CallFrame[]
  cmds(): string[]
  /** Calls of `cmd` not answered yet, oldest first. */
  pending(cmd: string): CallFrame[]
  answer(call: CallFrame | string, value?: unknown): void
  fail(call: CallFrame | string, error: unknown): void
  emit(event: string, payload: unknown): void
  /** Answers every later call of `cmd` by itself (a function gets the call's args). */
  always(cmd: string, value: Answer): void
  alwaysFail(cmd: string, error: unknown): void
  /** Later calls of `cmd` wait for answer() or fail() again. */
  manual(cmd: string): void
}

export function installFakeNative(): FakeNative {
  const calls: CallFrame[] = []
  const answered = new Set<number>()
  const auto = new Map<string, { ok: boolean; value: Answer }>()
  let inbound!: Inbound

  setBridgeForTests(
    new Bridge((i) => {
      inbound = i
      return {
        send(frame) {
          calls.push(frame)
          const a = auto.get(frame.cmd)
          if (!a) return
          answered.add(frame.id)
          const value = typeof a.value === 'function' ? (a.value as (x: unknown) => unknown)(frame.args) : a.value
          queueMicrotask(() =>
            inbound.answer(a.ok ? { id: frame.id, ok: true, value } : { id: frame.id, ok: false, error: value }),
          )
        },
      }
    }),
  )

  const pick = (call: CallFrame | string): CallFrame => {
    if (typeof call !== 'string') return call
    const c = calls.find((f) => f.cmd === call && !answered.has(f.id))
    if (!c) throw new Error(`no pending call of ${call}`)
    return c
  }

  return {
    calls,
    cmds: () => calls.map((c) => c.cmd),
    pending: (cmd) => calls.filter((f) => f.cmd === cmd && !answered.has(f.id)),
    answer(call, value = null) {
      const c = pick(call)
      answered.add(c.id)
      inbound.answer({ id: c.id, ok: true, value })
    },
    fail(call, error) {
      const c = pick(call)
      answered.add(c.id)
      inbound.answer({ id: c.id, ok: false, error })
    },
    emit(event, payload) {
      inbound.event({ event, payload })
    },
    always(cmd, value) {
      auto.set(cmd, { ok: true, value })
    },
    alwaysFail(cmd, error) {
      auto.set(cmd, { ok: false, value: error })
    },
    manual(cmd) {
      auto.delete(cmd)
    },
  }
}

/** Lets queued promise callbacks run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve()
}
