/*
 * The page <-> native bridge: frames and transports.
 *
 * Frames (JSON, the same over every transport):
 *   call    page -> native   {"id": <positive integer>, "cmd": <text>, "args": <object>}
 *   answer  native -> page   {"id": <the call's id>, "ok": true,  "value": <any JSON>}
 *                            {"id": <the call's id>, "ok": false, "error": <any JSON, normally the error text>}
 *   event   native -> page   {"event": <name>, "payload": <any JSON>}
 *
 * `cmd` is a program command ("list_sessions") or a shell plug-in call
 * ("plugin:<module>|<command>", see plugins.ts). Every call gets exactly one answer;
 * a failed call rejects with `error` exactly as native sent it. Events go to every page
 * unconditionally; subscribing is local to the page, so no frame goes out for listen().
 *
 * Transport 1, WebKitGTK (the program's window):
 *   page -> native: window.webkit.messageHandlers.vantorile.postMessage(<call frame as JSON text>)
 *   native -> page: window.__vantorileNative.onAnswer(<answer frame>)
 *                   window.__vantorileNative.onEvent(<event frame>)
 *   evaluated as script on the main thread; the argument is an object literal (its JSON
 *   text is accepted too). The page installs window.__vantorileNative before it mounts.
 *
 * Transport 2, WebSocket (the loopback test transport): chosen when the page URL carries
 *   `bridge` and `token` query parameters and no WebKit handler exists. The socket goes to
 *   ws://<host>/bridge?token=<token>, where <host> is the value of `bridge` when it names a
 *   host:port, else the page's own host (`bridge=ws`). Each text message is one frame as above.
 *
 * Without either, every call fails at once with "native bridge unavailable" (a plain
 * browser during development): the page still paints and shows its failure states.
 */

export interface CallFrame {
  id: number
  cmd: string
  args: Record<string, unknown>
}

export type AnswerFrame = { id: number; ok: true; value?: unknown } | { id: number; ok: false; error?: unknown }

export interface EventFrame {
  event: string
  payload?: unknown
}

/** What a transport hands to the bridge. */
export interface Inbound {
  answer(frame: unknown): void
  event(frame: unknown): void
  /** The channel is gone: every call in flight fails with this text. */
  lost(reason: string): void
}

export interface Transport {
  /** Sends one call; throws when it cannot be sent at all. */
  send(frame: CallFrame): void
}

export type TransportFactory = (inbound: Inbound) => Transport

export const UNAVAILABLE = 'native bridge unavailable'
export const CONNECTION_LOST = 'native bridge connection lost'
