import type { TransportFactory } from './protocol'

interface MessageHandler {
  postMessage(message: string): void
}

export interface NativeHooks {
  onAnswer(frame: unknown): void
  onEvent(frame: unknown): void
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> }
    __vantorileNative?: NativeHooks
  }
}

export const HANDLER_NAME = 'vantorile'

export function webkitHandler(win: Window): MessageHandler | undefined {
  return win.webkit?.messageHandlers?.[HANDLER_NAME]
}

/** Calls go out through the script message handler; native answers through window hooks. */
export function webkitTransport(win: Window, handler: MessageHandler): TransportFactory {
  return (inbound) => {
    win.__vantorileNative = {
      onAnswer: (frame) => inbound.answer(frame),
      onEvent: (frame) => inbound.event(frame),
    }
    return {
      send(frame) {
        handler.postMessage(JSON.stringify(frame))
      },
    }
  }
}
