import { CONNECTION_LOST, type TransportFactory } from './protocol'

export interface SocketLike {
  readonly readyState: number
  send(data: string): void
  close(): void
  onopen: ((ev: Event) => void) | null
  onmessage: ((ev: MessageEvent) => void) | null
  onclose: ((ev: CloseEvent) => void) | null
  onerror: ((ev: Event) => void) | null
}

export type SocketFactory = (url: string) => SocketLike

const OPEN = 1

/** The socket URL for the test transport, or null when the page URL asks for none. */
export function bridgeSocketUrl(location: Pick<Location, 'search' | 'host'>): string | null {
  const params = new URLSearchParams(location.search)
  const bridge = params.get('bridge')
  const token = params.get('token')
  if (!bridge || !token) return null
  const host = bridge.includes(':') ? bridge : location.host
  return `ws://${host}/bridge?token=${encodeURIComponent(token)}`
}

function isEventFrame(frame: unknown): boolean {
  return typeof frame === 'object' && frame !== null && 'event' in frame && !('id' in frame)
}

/**
 * One socket at a time. Calls made before it opens wait in order; when it closes, calls in
 * flight fail and the next call opens a new socket.
 */
export function websocketTransport(url: string, open: SocketFactory): TransportFactory {
  return (inbound) => {
    let socket: SocketLike | null = null
    let queue: string[] = []

    const connect = (): SocketLike => {
      const s = open(url)
      s.onopen = () => {
        const waiting = queue
        queue = []
        for (const text of waiting) s.send(text)
      }
      s.onmessage = (ev) => {
        let frame: unknown
        try {
          frame = JSON.parse(String(ev.data))
        } catch {
          console.warn('[bridge] non-JSON frame dropped')
          return
        }
        if (isEventFrame(frame)) inbound.event(frame)
        else inbound.answer(frame)
      }
      s.onerror = () => {
        // The close that follows reports the loss.
      }
      s.onclose = () => {
        if (socket !== s) return
        socket = null
        queue = []
        inbound.lost(CONNECTION_LOST)
      }
      return s
    }

    // Open at once so events flow before the first call.
    socket = connect()

    return {
      send(frame) {
        const text = JSON.stringify(frame)
        if (!socket) socket = connect()
        if (socket.readyState === OPEN) socket.send(text)
        else queue.push(text)
      },
    }
  }
}
