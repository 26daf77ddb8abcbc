import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { installFakeNative, type FakeNative } from '../test/fakeNative'
import { mountPage } from '../test/mountPage'
import { clearPreviewCache } from '../lib/linkPreviews'
import { useSessionStore } from '../stores/session'
import type { DeviceItem, MessageRecord } from '../types/records'
import ChatView from './ChatView.vue'

let native: FakeNative
let wrapper: VueWrapper | null = null

const peer: DeviceItem = {
  id: 'B',
  name: 'bob-pc',
  platform: 'macos',
  ip: '192.0.2.20',
  port: 42425,
  fingerprint: '',
  nickname: 'Bob',
  avatar: null,
  is_pinned: false,
  is_muted: false,
  is_hidden: false,
}
let clock = Date.UTC(2025, 2, 7, 2, 0, 0)
const msg = (id: string, over: Partial<MessageRecord> = {}): MessageRecord => ({
  id,
  session_id: 'sB',
  msg_type: 'text',
  payload: JSON.stringify({ text: `text ${id}` }),
  status: 'received',
  created_at: new Date((clock += 60_000)).toISOString(),
  direction: 'incoming',
  ...over,
})

beforeEach(() => {
  native = installFakeNative()
  clearPreviewCache()
  native.always('get_nickname', 'Me')
  native.always('fetch_link_preview', (a: Record<string, unknown>) => ({ url: a.url, title: 'T' }))
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
})

async function openChat(messages: MessageRecord[], props: Record<string, unknown> = {}) {
  wrapper = mountPage(ChatView, {
    props: { device: peer, sessionId: 'sB', connecting: false, connectError: '', peerOnline: true, ...props },
  })
  const s = useSessionStore()
  s.setActiveSession('sB', 'B')
  native.always('list_messages_by_device', messages)
  await s.loadMessagesByDevice('B')
  await flushPromises()
  return { w: wrapper, s }
}

describe('header and banners', () => {
  it.each([
    ['connected', { sessionId: 'sB' }, '在线', null],
    ['connected while a connect runs', { sessionId: 'sB', connecting: true }, '在线', 'banner-connecting'],
    ['connecting without a session', { sessionId: '', connecting: true }, '连接中...', 'banner-connecting'],
    // The reconnect is told once, by the banner.
    ['reconnecting', { sessionId: '', connectError: 'disconnected' }, '连接中...', 'banner-reconnecting'],
    ['offline', { sessionId: '', connectError: 'offline', peerOnline: false }, '离线', 'banner-offline'],
  ])('%s', async (_, props, pill, banner) => {
    const { w } = await openChat([], props)
    expect(w.find('[data-testid="chat-pill"]').text()).toBe(pill)
    const shown = ['banner-offline', 'banner-reconnecting', 'banner-connecting', 'banner-slots'].filter((b) =>
      w.find(`[data-testid="${b}"]`).exists(),
    )
    expect(shown).toEqual(banner ? [banner] : [])
    expect(w.text().split('网络抖动，正在重连…').length - 1).toBe(banner === 'banner-reconnecting' ? 1 : 0)
    expect(w.find('[data-testid="composer-input"]').attributes('placeholder')).not.toBe('网络抖动，正在重连…')
    expect(w.find('[data-testid="chat-name"]').text()).toBe('Bob')
    expect(w.find('[data-testid="chat-address"]').text()).toBe('macOS · 192.0.2.20')
  })

  it('the connecting banner names the peer; retry comes from the offline banner', async () => {
    const { w } = await openChat([], { sessionId: '', connecting: true })
    expect(w.find('[data-testid="banner-connecting"]').text()).toBe('正在连接到 Bob...')
    await w.setProps({ connecting: false, connectError: 'offline', peerOnline: false })
    await w.find('[data-testid="banner-offline"] button').trigger('click')
    expect(w.emitted('retry')).toHaveLength(1)
  })

  it('reconnecting transfer slots show the amber banner while connected', async () => {
    const { w, s } = await openChat([])
    s.markSessionReconnecting('sB')
    await flushPromises()
    expect(w.find('[data-testid="banner-slots"]').exists()).toBe(true)
    s.clearSessionReconnecting('sB')
    await flushPromises()
    expect(w.find('[data-testid="banner-slots"]').exists()).toBe(false)
  })
})

describe('rows', () => {
  it('chooses the content by the rules: link card, bubble, recall line, file name row, raw payload', async () => {
    const { w } = await openChat([
      msg('link', { payload: JSON.stringify({ text: ' example.com ' }) }),
      msg('stop', { payload: JSON.stringify({ text: 'example.com.' }) }),
      msg('recalled', { status: 'recalled', direction: 'outgoing' }),
      msg('file', { msg_type: 'file', payload: JSON.stringify({ file_name: 'a.pdf', task_id: 't' }) }),
      msg('other', { msg_type: 'ack', payload: '{"k":1}' }),
      msg('broken', { payload: 'not json' }),
    ])
    const row = (id: string) => w.find(`[id="msg-${id}"]`)
    expect(row('link').find('[data-testid="link-card"]').exists()).toBe(true)
    expect(row('stop').find('[data-testid="text-bubble"]').exists()).toBe(true)
    expect(row('stop').find('[data-testid="bubble-link"]').text()).toBe('example.com')
    expect(row('recalled').text()).toBe('你撤回了一条消息')
    expect(row('recalled').find('[data-testid="text-bubble"]').exists()).toBe(false)
    expect(row('file').find('[data-testid="file-card"] [data-testid="file-name"]').text()).toBe('a.pdf')
    expect(row('other').find('.selectable').text()).toBe('{"k":1}')
    expect(row('broken').find('[data-testid="bubble-text"]').text()).toBe('[消息已损坏]')
  })

  it('puts a separator above the first message and after a gap of more than 5 minutes only', async () => {
    const t0 = Date.UTC(2025, 2, 7, 2, 0, 0)
    const at = (ms: number) => new Date(t0 + ms).toISOString()
    const { w } = await openChat([
      msg('a', { created_at: at(0) }),
      msg('b', { created_at: at(300_000) }),
      msg('c', { created_at: at(600_001) }),
    ])
    expect(w.findAll('[data-testid="time-separator"]')).toHaveLength(2)
  })

  it('a quote jump to a message not loaded shows the notice and loads nothing', async () => {
    vi.useFakeTimers()
    const { w } = await openChat([
      msg('q', {
        payload: JSON.stringify({
          text: 'reply',
          quote: { message_id: 'gone', author: 'Bob', type: 'text', preview: 'old' },
        }),
      }),
    ])
    expect(w.find('[data-testid="quote-card"]').text()).toBe('Bob: old')
    native.calls.length = 0
    await w.find('[data-testid="quote-card"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="notice-info"]').text()).toBe('引用的消息不存在了')
    expect(native.calls).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1800)
    expect(w.find('[data-testid="notice-info"]').exists()).toBe(false)
    vi.useRealTimers()
  })

  it('a quote jump to a loaded message highlights its row for 1.5 s', async () => {
    Element.prototype.scrollIntoView = vi.fn()
    const { w } = await openChat([
      msg('orig'),
      msg('q', { payload: JSON.stringify({ text: 'reply', quote: { message_id: 'orig', preview: 'text orig' } }) }),
    ])
    vi.useFakeTimers()
    await w.find('[data-testid="quote-card"]').trigger('click')
    await flushPromises()
    expect(w.find('[id="msg-orig"]').classes()).toContain('bg-yellow-100')
    await vi.advanceTimersByTimeAsync(1500)
    expect(w.find('[id="msg-orig"]').classes()).not.toContain('bg-yellow-100')
    vi.useRealTimers()
  })
})

describe('older history', () => {
  const scrollToTop = async (w: VueWrapper) => {
    const list = w.find('[data-testid="chat-messages"]')
    ;(list.element as HTMLElement).scrollTop = 0
    await list.trigger('scroll')
    await vi.waitFor(() => expect(w.find('[data-testid="history-spinner"]').exists()).toBe(false))
    await flushPromises()
  }

  it('a page of exactly 50 already loaded messages means no more; a fresh first page makes more available again', async () => {
    const first = Array.from({ length: 30 }, (_, i) => msg(`n${i}`))
    const { w, s } = await openChat(first)
    native.always('list_messages_by_device', [
      ...Array.from({ length: 20 }, (_, i) => msg(`o${i}`)),
      ...first.slice(0, 30),
    ])
    await scrollToTop(w)
    const older = native.calls.filter((c) => c.cmd === 'list_messages_by_device').slice(-1)[0]
    expect(older.args).toEqual({ deviceId: 'B', limit: 50, offset: 30 })
    expect(s.messages).toHaveLength(50)
    expect(w.find('[data-testid="no-more-history"]').exists()).toBe(false) // 50 answered, 20 new: maybe more

    native.always('list_messages_by_device', s.messages.slice(0, 50))
    await scrollToTop(w)
    expect(w.find('[data-testid="no-more-history"]').text()).toBe('没有更多历史消息了')
    const calls = native.calls.length
    await scrollToTop(w)
    expect(native.calls.length).toBe(calls) // no more: not asked again

    native.always('list_messages_by_device', first)
    await s.loadMessagesByDevice('B')
    await flushPromises()
    expect(w.find('[data-testid="no-more-history"]').exists()).toBe(false)
  })

  it('a load still under way for the device left does not end the load of the device opened next', async () => {
    const { w, s } = await openChat([msg('a1')])
    native.manual('list_messages_by_device')
    const list = w.find('[data-testid="chat-messages"]')
    const toTop = async () => {
      ;(list.element as HTMLElement).scrollTop = 0
      await list.trigger('scroll')
    }
    await toTop()
    const [olderOfB] = native.pending('list_messages_by_device')

    s.setActiveSession('sC', 'C')
    await w.setProps({ device: { ...peer, id: 'C', name: 'carol' }, sessionId: 'sC' })
    const firstOfC = s.loadMessagesByDevice('C')
    native.answer(native.pending('list_messages_by_device')[1], [msg('c1', { session_id: 'sC' })])
    await firstOfC
    await flushPromises()
    await toTop()
    const [, olderOfC] = native.pending('list_messages_by_device')
    expect(olderOfC.args).toEqual({ deviceId: 'C', limit: 50, offset: 1 })

    native.answer(olderOfB, [msg('b0')])
    await flushPromises()
    expect(w.find('[data-testid="history-spinner"]').exists()).toBe(true)
    await toTop()
    expect(native.pending('list_messages_by_device')).toEqual([olderOfC]) // not asked twice

    native.answer(olderOfC, [msg('c0', { session_id: 'sC' })])
    await vi.waitFor(() => expect(w.find('[data-testid="history-spinner"]').exists()).toBe(false))
    expect(s.messages.map((m) => m.id)).toEqual(['c0', 'c1'])
  })

  it('a failed older load is logged and changes nothing', async () => {
    const { w, s } = await openChat([msg('x')])
    native.alwaysFail('list_messages_by_device', 'busy')
    await scrollToTop(w)
    expect(console.warn).toHaveBeenCalledWith('loadOlderHistory failed:', 'busy')
    expect(s.messages.map((m) => m.id)).toEqual(['x'])
  })

  it('an empty conversation shows the empty-chat text, not while connecting', async () => {
    const { w } = await openChat([])
    expect(w.find('[data-testid="empty-chat"]').text()).toBe('开始聊天或拖拽文件到此处发送')
    await w.setProps({ connecting: true })
    expect(w.find('[data-testid="empty-chat"]').exists()).toBe(false)
  })
})

describe('own display name', () => {
  it.each([
    ['the nickname', { get_nickname: 'Me' }, 'Me'],
    [
      'the device name when the nickname is blank',
      { get_nickname: '  ', get_device_info: { name: 'host-a' } },
      'host-a',
    ],
    ['"我" when both fail', { get_nickname: new Error('x'), get_device_info: new Error('y') }, '我'],
  ])('is %s', async (_, answers, expected) => {
    for (const [cmd, v] of Object.entries(answers)) {
      if (v instanceof Error) native.alwaysFail(cmd, v.message)
      else native.always(cmd, v)
    }
    const { w } = await openChat([])
    await flushPromises()
    expect((w.vm as unknown as { ownDisplayName: string }).ownDisplayName).toBe(expected)
  })
})

describe('notice lines', () => {
  type Api = {
    showError: (t: string, ms?: number, detail?: string) => void
    showInfo: (t: string, ms?: number) => void
  }
  it('a timed text clears only itself: a newer text outlives the older timer; the native words show beside the text', async () => {
    const { w } = await openChat([])
    vi.useFakeTimers()
    const api = w.vm as unknown as Api
    const error = () =>
      w.find('[data-testid="notice-error"]').exists() ? w.find('[data-testid="notice-error"]').text() : ''
    api.showError('first', 1000)
    await vi.advanceTimersByTimeAsync(500)
    api.showError('second')
    await vi.advanceTimersByTimeAsync(0)
    expect(error()).toBe('second')
    await vi.advanceTimersByTimeAsync(500)
    expect(error()).toBe('second')

    // The over-length warning's 3 s do not clear a send failure shown after it.
    api.showError('too long', 3000)
    await vi.advanceTimersByTimeAsync(200)
    api.showError('发送失败', undefined, 'Session not ready')
    await vi.advanceTimersByTimeAsync(3000)
    expect(w.find('[data-testid="notice-error"]').element.firstChild?.textContent).toBe('发送失败')
    expect(w.find('[data-testid="notice-error-detail"]').text()).toBe('Session not ready')
    // A timed text replacing it goes with its own time, its detail with it.
    api.showError('重试失败', 1000)
    await vi.advanceTimersByTimeAsync(0)
    expect(w.find('[data-testid="notice-error-detail"]').exists()).toBe(false)
    await vi.advanceTimersByTimeAsync(1000)
    expect(error()).toBe('')
    api.showInfo('info stays')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(w.find('[data-testid="notice-info"]').text()).toBe('info stays')
    vi.useRealTimers()
  })
})
