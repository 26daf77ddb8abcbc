import { Bridge, unavailableTransport, type Unlisten } from './core'
import type { TransportFactory } from './protocol'
import { webkitHandler, webkitTransport } from './webkit'
import { bridgeSocketUrl, websocketTransport } from './websocket'
import type { NativeEventMap, NativeEventName } from '../types/records'
import type { CallAnswer, CallArgs, CallName } from './commands'

export type { Unlisten } from './core'
export { UNAVAILABLE, CONNECTION_LOST } from './protocol'
export { native } from './commands'

declare global {
  interface Window {
    /** Present only on the loopback test transport: browser tests drive the bridge through it. */
    __vantorileTestBridge?: Pick<Bridge, 'invoke' | 'listen'>
  }
}

function chooseTransport(win: Window): { factory: TransportFactory; test: boolean } {
  const handler = webkitHandler(win)
  if (handler) return { factory: webkitTransport(win, handler), test: false }
  const url = bridgeSocketUrl(win.location)
  if (url) return { factory: websocketTransport(url, (u) => new WebSocket(u)), test: true }
  return { factory: unavailableTransport, test: false }
}

/** The bridge for this window; on the test transport it is also reachable from the window. */
export function createBridge(win: Window): Bridge {
  const { factory, test } = chooseTransport(win)
  const b = new Bridge(factory)
  if (test) {
    win.__vantorileTestBridge = {
      invoke: (cmd, args) => b.invoke(cmd, args),
      listen: (event, cb) => b.listen(event, cb),
    }
  }
  return b
}

let bridge: Bridge | null = null

/** The page's one bridge, created on first use (main.ts touches it before mounting). */
export function getBridge(): Bridge {
  return (bridge ??= createBridge(window))
}

/** Replaces the bridge; for tests only. */
export function setBridgeForTests(b: Bridge | null): void {
  bridge = b
}

/**
 * Calls a native command or shell plug-in call of the call map; rejects with the native error
 * exactly as given (normally its text). The page calls commands through `native` (commands.ts).
 */
export function invoke<K extends CallName>(cmd: K, ...args: CallArgs<K>): Promise<CallAnswer<K>> {
  return getBridge().invoke<CallAnswer<K>>(cmd, (args[0] ?? {}) as Record<string, unknown>)
}

/** Subscribes to a native window event; the returned function ends the subscription. */
export function listen<K extends NativeEventName>(event: K, cb: (payload: NativeEventMap[K]) => void): Unlisten
export function listen(event: string, cb: (payload: unknown) => void): Unlisten
export function listen(event: string, cb: (payload: never) => void): Unlisten {
  return getBridge().listen(event, cb as (payload: unknown) => void)
}

/** The text to show for a failed call: the native text, else the error's message, else the fallback. */
export function errorText(error: unknown, fallback: string): string {
  if (typeof error === 'string' && error !== '') return error
  if (error instanceof Error && error.message) return error.message
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    const m = (error as { message: string }).message
    if (m) return m
  }
  return fallback
}
