import { describe, expect, it, vi } from 'vitest'
import { native } from './commands'
import { Bridge, unavailableTransport } from './core'
import { setBridgeForTests } from './index'
import { CONNECTION_LOST, UNAVAILABLE, type CallFrame, type Inbound } from './protocol'
import { webkitHandler, webkitTransport } from './webkit'
import { bridgeSocketUrl, websocketTransport, type SocketLike } from './websocket'

function fakeBridge() {
  const sent: CallFrame[] = []
  let inbound!: Inbound
  const bridge = new Bridge((i) => {
    inbound = i
    return { send: (f) => void sent.push(f) }
  })
  return { bridge, sent, inbound: () => inbound }
}

describe('calls', () => {
  it('matches answers to calls by id, whatever order they come in', async () => {
    const { bridge, sent, inbound } = fakeBridge()
    const a = bridge.invoke('list_sessions')
    const b = bridge.invoke('list_messages', { sessionId: 's1', limit: 30, offset: 0 })
    expect(sent.map((f) => f.cmd)).toEqual(['list_sessions', 'list_messages'])
    expect(sent[1].args).toEqual({ sessionId: 's1', limit: 30, offset: 0 })
    expect(sent[0].args).toEqual({})
    expect(new Set(sent.map((f) => f.id)).size).toBe(2)

    inbound().answer({ id: sent[1].id, ok: true, value: ['m'] })
    inbound().answer({ id: sent[0].id, ok: true, value: ['s'] })
    await expect(a).resolves.toEqual(['s'])
    await expect(b).resolves.toEqual(['m'])
    expect(bridge.inFlight).toBe(0)
  })

  it.each([
    ['an error text', 'Session not ready'],
    ['a marker inside a text', 'connect failed: SELF_CONNECT'],
    ['an empty text', ''],
    ['a non-text error', { code: 'X' }],
  ])('rejects with the native error as given: %s', async (_name, error) => {
    const { bridge, sent, inbound } = fakeBridge()
    const p = bridge.invoke('send_file')
    inbound().answer({ id: sent[0].id, ok: false, error })
    await expect(p).rejects.toEqual(error)
  })

  it('answers without a value resolve to null', async () => {
    const { bridge, sent, inbound } = fakeBridge()
    const p = bridge.invoke('mark_read', { peerDeviceId: 'd' })
    inbound().answer({ id: sent[0].id, ok: true })
    await expect(p).resolves.toBeNull()
  })

  it('ignores answers for unknown or already answered calls', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { bridge, sent, inbound } = fakeBridge()
    const p = bridge.invoke('x')
    inbound().answer({ id: 999, ok: true, value: 'stray' })
    inbound().answer('not json')
    inbound().answer({ id: sent[0].id, ok: true, value: 1 })
    inbound().answer({ id: sent[0].id, ok: false, error: 'late duplicate' })
    await expect(p).resolves.toBe(1)
    expect(warn).toHaveBeenCalled()
  })

  it('fails at once when the frame cannot be sent, and without any native side', async () => {
    const broken = new Bridge(() => ({
      send() {
        throw new Error('handler gone')
      },
    }))
    await expect(broken.invoke('x')).rejects.toBe('handler gone')
    expect(broken.inFlight).toBe(0)
    await expect(new Bridge(unavailableTransport).invoke('x')).rejects.toBe(UNAVAILABLE)
  })

  it('fails every call in flight when the channel is lost', async () => {
    const { bridge, inbound } = fakeBridge()
    const calls = [bridge.invoke('a'), bridge.invoke('b')]
    inbound().lost(CONNECTION_LOST)
    for (const c of calls) await expect(c).rejects.toBe(CONNECTION_LOST)
    expect(bridge.inFlight).toBe(0)
  })
})

describe('commands through native', () => {
  it('sends the command by its name with its arguments, {} when it takes none, and resolves with the answer', async () => {
    const { bridge, sent, inbound } = fakeBridge()
    setBridgeForTests(bridge)
    try {
      const nick = native.get_nickname()
      const pin = native.set_device_pinned({ deviceId: 'd1', pinned: true })
      expect(sent.map(({ cmd, args }) => ({ cmd, args }))).toEqual([
        { cmd: 'get_nickname', args: {} },
        { cmd: 'set_device_pinned', args: { deviceId: 'd1', pinned: true } },
      ])
      inbound().answer({ id: sent[0].id, ok: true, value: 'Alice' })
      inbound().answer({ id: sent[1].id, ok: false, error: 'device not found' })
      await expect(nick).resolves.toBe('Alice')
      await expect(pin).rejects.toBe('device not found')
      // Not a thenable: awaiting it calls no command named "then".
      expect(await Promise.resolve(native)).toBe(native)
      expect(sent).toHaveLength(2)
    } finally {
      setBridgeForTests(null)
    }
  })
})

describe('events', () => {
  it('delivers payloads to every listener of the event and stops after unlisten', () => {
    const { bridge, inbound } = fakeBridge()
    const a = vi.fn()
    const b = vi.fn()
    const other = vi.fn()
    const stopA = bridge.listen('unread-changed', a)
    bridge.listen('unread-changed', b)
    bridge.listen('device-lost', other)

    inbound().event({ event: 'unread-changed', payload: { device_id: 'd', count: 2 } })
    expect(a).toHaveBeenCalledWith({ device_id: 'd', count: 2 }, 'unread-changed')
    expect(b).toHaveBeenCalledTimes(1)
    expect(other).not.toHaveBeenCalled()

    stopA()
    stopA()
    inbound().event({ event: 'unread-changed', payload: { device_id: 'd', count: 0 } })
    expect(a).toHaveBeenCalledTimes(1)
    expect(b).toHaveBeenCalledTimes(2)
    expect(bridge.listenerCount('unread-changed')).toBe(1)
  })

  it('keeps delivering when a listener throws or removes another during delivery', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { bridge, inbound } = fakeBridge()
    const seen: string[] = []
    let stopC = () => {}
    bridge.listen('e', () => {
      seen.push('a')
      throw new Error('boom')
    })
    bridge.listen('e', () => {
      seen.push('b')
      stopC()
    })
    stopC = bridge.listen('e', () => seen.push('c'))
    inbound().event({ event: 'e', payload: 1 })
    expect(seen).toEqual(['a', 'b'])
    expect(error).toHaveBeenCalled()
  })

  it('counts the same callback registered twice as two subscriptions', () => {
    const { bridge, inbound } = fakeBridge()
    const cb = vi.fn()
    const stop1 = bridge.listen('e', cb)
    bridge.listen('e', cb)
    stop1()
    inbound().event({ event: 'e', payload: null })
    expect(cb).toHaveBeenCalledTimes(1)
  })
})

describe('WebKit transport', () => {
  it('posts the call as JSON text and takes answers and events through the window hooks', async () => {
    const posted: string[] = []
    const win = {
      webkit: { messageHandlers: { vantorile: { postMessage: (m: string) => void posted.push(m) } } },
    } as unknown as Window
    const handler = webkitHandler(win)
    expect(handler).toBeDefined()
    const bridge = new Bridge(webkitTransport(win, handler!))

    const p = bridge.invoke('get_setting_value', { key: 'language' })
    const q = bridge.invoke('get_nickname')
    const frames = posted.map((m) => JSON.parse(m))
    expect(frames[0]).toEqual({ id: frames[0].id, cmd: 'get_setting_value', args: { key: 'language' } })

    win.__vantorileNative!.onAnswer({ id: frames[0].id, ok: true, value: 'en' })
    win.__vantorileNative!.onAnswer(JSON.stringify({ id: frames[1].id, ok: false, error: 'Database error: locked' }))
    await expect(p).resolves.toBe('en')
    await expect(q).rejects.toBe('Database error: locked')

    const cb = vi.fn()
    bridge.listen('quit-confirm-needed', cb)
    win.__vantorileNative!.onEvent({ event: 'quit-confirm-needed', payload: 3 })
    expect(cb).toHaveBeenCalledWith(3, 'quit-confirm-needed')
  })

  it('is absent without the named handler', () => {
    expect(webkitHandler({} as Window)).toBeUndefined()
    expect(
      webkitHandler({ webkit: { messageHandlers: { other: { postMessage() {} } } } } as unknown as Window),
    ).toBeUndefined()
  })
})

class FakeSocket implements SocketLike {
  readyState = 0
  sent: string[] = []
  onopen: SocketLike['onopen'] = null
  onmessage: SocketLike['onmessage'] = null
  onclose: SocketLike['onclose'] = null
  onerror: SocketLike['onerror'] = null
  constructor(readonly url: string) {}
  send(data: string) {
    if (this.readyState !== 1) throw new Error('not open')
    this.sent.push(data)
  }
  close() {
    this.readyState = 3
    this.onclose?.({} as CloseEvent)
  }
  open() {
    this.readyState = 1
    this.onopen?.({} as Event)
  }
  receive(frame: unknown) {
    this.onmessage?.({ data: JSON.stringify(frame) } as MessageEvent)
  }
}

describe('WebSocket transport', () => {
  it.each([
    ['?bridge=ws&token=abc', 'ws://127.0.0.2:4000/bridge?token=abc'],
    ['?token=a%2Bb&bridge=127.0.0.1:5555', 'ws://127.0.0.1:5555/bridge?token=a%2Bb'],
    ['?bridge=ws', null],
    ['?token=abc', null],
    ['', null],
  ])('page query %j gives socket %j', (search, url) => {
    expect(bridgeSocketUrl({ search, host: '127.0.0.2:4000' })).toBe(url)
  })

  it('queues calls until open, then carries answers and events; a close fails calls in flight and the next call reconnects', async () => {
    const sockets: FakeSocket[] = []
    const bridge = new Bridge(
      websocketTransport('ws://h/bridge?token=t', (u) => {
        const s = new FakeSocket(u)
        sockets.push(s)
        return s
      }),
    )
    expect(sockets).toHaveLength(1)
    const a = bridge.invoke('list_unread')
    const b = bridge.invoke('list_sessions')
    expect(sockets[0].sent).toEqual([])
    sockets[0].open()
    const frames = sockets[0].sent.map((t) => JSON.parse(t))
    expect(frames.map((f) => f.cmd)).toEqual(['list_unread', 'list_sessions'])

    const cb = vi.fn()
    bridge.listen('device-lost', cb)
    sockets[0].receive({ event: 'device-lost', payload: { device_id: 'x' } })
    expect(cb).toHaveBeenCalledWith({ device_id: 'x' }, 'device-lost')

    sockets[0].receive({ id: frames[0].id, ok: true, value: [] })
    await expect(a).resolves.toEqual([])
    sockets[0].close()
    await expect(b).rejects.toBe(CONNECTION_LOST)

    const c = bridge.invoke('list_sessions')
    expect(sockets).toHaveLength(2)
    sockets[1].open()
    const id = JSON.parse(sockets[1].sent[0]).id
    sockets[1].receive({ id, ok: false, error: 'Database error: busy' })
    await expect(c).rejects.toBe('Database error: busy')
  })
})

describe('transport choice', () => {
  it('takes the socket only without a WebKit handler, and only then opens the test hook', async () => {
    const { createBridge } = await import('./index')
    const opened: FakeSocket[] = []
    vi.stubGlobal(
      'WebSocket',
      class extends FakeSocket {
        constructor(url: string) {
          super(url)
          opened.push(this)
        }
      },
    )
    try {
      const location = { search: '?bridge=ws&token=t0k', host: '127.0.0.2:4100' }
      const posted: string[] = []
      const withHandler = {
        location,
        webkit: { messageHandlers: { vantorile: { postMessage: (m: string) => void posted.push(m) } } },
      } as unknown as Window
      createBridge(withHandler).invoke('log_diag', { tag: 't', payload: 'p' })
      expect(posted).toHaveLength(1)
      expect(opened).toHaveLength(0)
      expect(withHandler.__vantorileTestBridge).toBeUndefined()

      const plain = { location } as unknown as Window
      createBridge(plain)
      expect(opened.map((s) => s.url)).toEqual(['ws://127.0.0.2:4100/bridge?token=t0k'])
      const hook = plain.__vantorileTestBridge!
      const answer = hook.invoke('nope', {})
      const got: unknown[] = []
      const off = hook.listen('x-test', (p) => void got.push(p))
      opened[0].open()
      const id = JSON.parse(opened[0].sent[0]).id
      opened[0].receive({ id, ok: false, error: 'Command nope not found' })
      await expect(answer).rejects.toBe('Command nope not found')
      opened[0].receive({ event: 'x-test', payload: { a: 1 } })
      off()
      opened[0].receive({ event: 'x-test', payload: { a: 2 } })
      expect(got).toEqual([{ a: 1 }])

      const none = { location: { search: '', host: 'x' } } as unknown as Window
      await expect(createBridge(none).invoke('log_diag')).rejects.toBe(UNAVAILABLE)
      expect(none.__vantorileTestBridge).toBeUndefined()
    } finally {
      vi.unstubAllGlobals()
    }
  })
})
