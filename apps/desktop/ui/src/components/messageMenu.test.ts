import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { installFakeNative, type FakeNative } from '../test/fakeNative'
import { mountPage } from '../test/mountPage'
import { useDiscoveryStore } from '../stores/discovery'
import { useFavoritesStore } from '../stores/favorites'
import { useSessionStore } from '../stores/session'
import type { DeviceItem, MessageRecord } from '../types/records'
import ChatView from './ChatView.vue'

let native: FakeNative
let wrapper: VueWrapper | null = null
const dev = (id: string, nickname: string): DeviceItem => ({
  id,
  name: id,
  platform: 'linux',
  ip: '192.0.2.9',
  port: 1,
  fingerprint: '',
  nickname,
  avatar: null,
  is_pinned: false,
  is_muted: false,
  is_hidden: false,
})
const BOB = dev('B', 'Bob')
const CAROL = dev('C', 'Carol')

beforeEach(() => {
  native = installFakeNative()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  native.always('get_nickname', 'Me')
  native.always('check_file_exists', true)
  native.always('list_sessions', [])
  native.always('fetch_link_preview', () => {
    throw 'offline'
  })
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
  window.getSelection()?.removeAllRanges()
})

const text = (id: string, t: string, over: Partial<MessageRecord> = {}): MessageRecord => ({
  id,
  session_id: 'sB',
  msg_type: 'text',
  payload: JSON.stringify({ text: t }),
  status: 'received',
  created_at: '2025-03-07T02:00:00Z',
  direction: 'incoming',
  ...over,
})
async function open(messages: MessageRecord[], props: Record<string, unknown> = {}) {
  native.always('list_messages_by_device', messages)
  wrapper = mountPage(ChatView, {
    props: { device: BOB, sessionId: 'sB', connecting: false, connectError: '', ...props },
  })
  const s = useSessionStore()
  s.setActiveSession('sB', 'B')
  await s.loadMessagesByDevice('B')
  await flushPromises()
  return wrapper
}
const bubble = (id: string) => wrapper!.find(`[id="msg-${id}"] [data-testid="text-bubble"]`)
const items = () =>
  wrapper!.findAll('[data-testid="message-menu"] [data-menu-item]').map((b) => b.attributes('data-menu-item'))
const pick = async (item: string) => {
  await wrapper!.find(`[data-menu-item="${item}"]`).trigger('click')
  await flushPromises()
}
function firstText(el: Element, contains = ''): Node {
  const w = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
  for (let n = w.nextNode(); n; n = w.nextNode())
    if ((n.textContent ?? '').includes(contains) && (n.textContent ?? '').trim()) return n
  throw new Error('no text node')
}
function selectText(node: Node, from: number, to: number, endNode = node) {
  const r = document.createRange()
  r.setStart(node, from)
  r.setEnd(endNode, to)
  const sel = window.getSelection()!
  sel.removeAllRanges()
  sel.addRange(r)
}
async function rightClick(target: Element) {
  target.dispatchEvent(new MouseEvent('mousedown', { button: 2, bubbles: true }))
  target.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 20, clientY: 20 }))
  await flushPromises()
}

describe('menu forms', () => {
  it('a selected word inside a bubble: Copy, Multi-select and Quote only; Copy copies exactly the selection', async () => {
    await open([text('m1', 'hello brave world')])
    const writes: string[] = []
    Object.defineProperty(navigator, 'clipboard', {
      value: { writeText: async (t: string) => void writes.push(t) },
      configurable: true,
    })
    selectText(firstText(bubble('m1').element, 'brave'), 6, 11)
    await rightClick(bubble('m1').element)
    expect(items()).toEqual(['copy', 'multiSelect', 'quote'])
    await pick('copy')
    expect(writes).toEqual(['brave'])
  })

  it('a selection across two bubbles gives the full menu and is cleared', async () => {
    await open([text('m1', 'first one'), text('m2', 'second one')])
    selectText(firstText(bubble('m1').element, 'first'), 2, 4, firstText(bubble('m2').element, 'second'))
    await rightClick(bubble('m2').element)
    expect(items()).toContain('delete')
    expect(window.getSelection()!.isCollapsed).toBe(true)
  })

  it('a right press on a link clears the selection and shows the full menu', async () => {
    await open([text('m1', 'see example.com now')])
    selectText(firstText(bubble('m1').element, 'see'), 0, 3)
    await rightClick(wrapper!.find('[data-testid="bubble-link"]').element)
    expect(items()).toContain('forward')
    expect(window.getSelection()!.isCollapsed).toBe(true)
  })

  it('no menu for a file still being sent; a failed one has no file items and forwards its name as text', async () => {
    const file = (id: string, status: string): MessageRecord => ({
      id,
      session_id: 'sB',
      msg_type: 'file',
      payload: JSON.stringify({ task_id: `t${id}`, file_name: 'plan.pdf' }),
      status,
      created_at: '2025-03-07T02:00:00Z',
      direction: 'outgoing',
    })
    await open([file('f1', 'sending'), file('f2', 'failed')])
    useDiscoveryStore().devices = [BOB, CAROL]
    await rightClick(wrapper!.find('[id="msg-f1"] [data-testid="file-card"]').element)
    expect(wrapper!.find('[data-testid="message-menu"]').exists()).toBe(false)
    await rightClick(wrapper!.find('[id="msg-f2"] [data-testid="file-card"]').element)
    expect(items()).toEqual(['forward', 'favorite', 'multiSelect', 'quote', 'delete'])
    await pick('forward')
    native.always('connect_to_device', 'sC')
    native.always('send_text', null)
    const targets = [...document.querySelectorAll('[data-forward-id]')].map((e) => e.getAttribute('data-forward-id'))
    expect(targets).toEqual(['C'])
    ;(document.querySelector('[data-forward-id="C"]') as HTMLElement).click()
    await flushPromises()
    expect(native.calls.find((c) => c.cmd === 'send_text')?.args).toEqual({
      sessionId: 'sC',
      text: 'plan.pdf',
      quote: null,
    })
  })
})

describe('actions', () => {
  it('forward works while the open device is offline: only the chosen device is connected', async () => {
    await open([text('m1', 'pass it on')], { sessionId: '', connectError: 'offline', peerOnline: false })
    useDiscoveryStore().devices = [CAROL]
    native.always('connect_to_device', (a: Record<string, unknown>) => {
      if ((a.device as DeviceItem).id !== 'C') throw 'device unreachable'
      return 'sC'
    })
    native.always('send_text', null)
    await rightClick(bubble('m1').element)
    await pick('forward')
    ;(document.querySelector('[data-forward-id="C"]') as HTMLElement).click()
    await flushPromises()
    expect(
      native.calls.filter((c) => c.cmd === 'connect_to_device').map((c) => (c.args!.device as DeviceItem).id),
    ).toEqual(['C'])
    expect(native.calls.find((c) => c.cmd === 'send_text')?.args).toEqual({
      sessionId: 'sC',
      text: 'pass it on',
      quote: null,
    })
    expect(wrapper!.find('[data-testid="notice-error"]').exists()).toBe(false)
  })

  it('favorite: added once with a notice; a second time only notices "已收藏"', async () => {
    await open([text('m1', 'keep me')])
    const favs = useFavoritesStore()
    native.always('add_to_favorites', null)
    native.always('list_favorites', [
      {
        id: 'f1',
        message_id: 'm1',
        msg_type: 'text',
        content_preview: 'keep me',
        favorited_at: '',
        file_path: null,
        peer_device_id: null,
        peer_device_name: null,
        name: null,
        use_count: 0,
        last_used_at: null,
        is_pinned: false,
        file_exists: true,
      },
    ])
    await rightClick(bubble('m1').element)
    expect(wrapper!.find('[data-menu-item="favorite"]').text()).toBe('收藏')
    await pick('favorite')
    expect(native.calls.find((c) => c.cmd === 'add_to_favorites')?.args).toEqual({ messageId: 'm1', sessionId: 'sB' })
    expect(wrapper!.find('[data-testid="notice-info"]').text()).toBe('已收藏')
    expect(favs.isFavorited('m1')).toBe(true)
    await rightClick(bubble('m1').element)
    expect(wrapper!.find('[data-menu-item="favorite"]').text()).toBe('已收藏')
    await pick('favorite')
    expect(native.cmds().filter((c) => c === 'add_to_favorites')).toHaveLength(1)
  })

  it('recall reloads; a failure notices "操作失败"', async () => {
    await open([
      text('m1', 'oops', {
        direction: 'outgoing',
        status: 'sent',
        created_at: new Date(Date.now() - 30_000).toISOString(),
      }),
    ])
    native.alwaysFail('recall_message', 'too late')
    await rightClick(bubble('m1').element)
    await pick('recall')
    expect(wrapper!.find('[data-testid="notice-error"]').text()).toBe('操作失败')
    native.always('recall_message', null)
    await rightClick(bubble('m1').element)
    await pick('recall')
    expect(native.cmds().filter((c) => c === 'list_messages_by_device').length).toBe(2)
  })

  it('delete asks "确定删除该消息？" first', async () => {
    await open([text('m1', 'bye')])
    native.always('delete_message', null)
    await rightClick(bubble('m1').element)
    await pick('delete')
    expect(document.querySelector('[data-testid="confirm-text"]')?.textContent).toBe('确定删除该消息？')
    expect(document.querySelector('[data-testid="confirm-trash"]')?.classList.contains('text-red-500')).toBe(true)
    expect(native.cmds()).not.toContain('delete_message')
    ;(document.querySelector('[data-testid="confirm-ok"]') as HTMLElement).click()
    await flushPromises()
    expect(native.calls.find((c) => c.cmd === 'delete_message')?.args).toEqual({ messageId: 'm1' })
  })
  it('forward with no other device online says so, and its cancel closes it without forwarding', async () => {
    await open([text('m1', 'hi')])
    await rightClick(bubble('m1').element)
    await pick('forward')
    expect(document.querySelector('[data-testid="forward-empty"]')?.textContent).toBe('没有其他在线设备')
    ;(document.querySelector('[data-testid="forward-cancel"]') as HTMLElement).click()
    await flushPromises()
    expect(document.querySelector('[data-testid="forward-dialog"]')).toBeNull()
    expect(native.cmds().filter((c) => c.startsWith('send_') || c === 'connect_to_device')).toEqual([])
  })
})

describe('multi-select', () => {
  const rows = () => wrapper!.findAll('[data-testid="message-row"]')
  it('a drag from row 3 to row 1 selects rows 1 to 3 with the mode off before', async () => {
    await open([text('m1', 'a'), text('m2', 'b'), text('m3', 'c'), text('m4', 'd')])
    await rows()[2].trigger('mousedown', { button: 0 })
    await rows()[1].trigger('mouseenter')
    await rows()[0].trigger('mouseenter')
    await rows()[0].trigger('mouseup', { button: 0 })
    expect(rows().map((r) => r.attributes('data-selected') === 'true')).toEqual([true, true, true, false])
    expect(wrapper!.find('[data-testid="selection-bar"]').exists()).toBe(true)
    // A later click toggles a row; the bar favorites several as one group.
    await rows()[3].trigger('mouseup', { button: 0 })
    native.always('add_group_favorite', null)
    native.always('list_favorites', [])
    await wrapper!.find('[data-testid="bar-favorite"]').trigger('click')
    await flushPromises()
    expect(native.calls.find((c) => c.cmd === 'add_group_favorite')?.args).toEqual({
      messageIds: ['m1', 'm2', 'm3', 'm4'],
      sessionId: 'sB',
    })
    expect(wrapper!.find('[data-testid="selection-bar"]').exists()).toBe(false)
  })

  it('deleting three where the second fails still deletes the other two', async () => {
    await open([text('m1', 'a'), text('m2', 'b'), text('m3', 'c')])
    await rightClick(bubble('m1').element)
    await pick('multiSelect')
    await rows()[1].trigger('mouseup', { button: 0 })
    await rows()[2].trigger('mouseup', { button: 0 })
    native.always('delete_message', (a: Record<string, unknown>) => {
      if (a.messageId === 'm2') throw 'locked'
      return null
    })
    await wrapper!.find('[data-testid="bar-delete"]').trigger('click')
    ;(document.querySelector('[data-testid="confirm-ok"]') as HTMLElement).click()
    await flushPromises()
    expect(native.calls.filter((c) => c.cmd === 'delete_message').map((c) => c.args!.messageId)).toEqual([
      'm1',
      'm2',
      'm3',
    ])
  })

  it('the bar forwards the selected messages in list order, one text each', async () => {
    await open([text('m1', 'one'), text('m2', 'two')])
    useDiscoveryStore().devices = [BOB, CAROL]
    await rightClick(bubble('m2').element)
    await pick('multiSelect')
    await rows()[0].trigger('mouseup', { button: 0 })
    native.always('connect_to_device', 'sC')
    native.always('send_text', null)
    await wrapper!.find('[data-testid="bar-forward"]').trigger('click')
    ;(document.querySelector('[data-forward-id="C"]') as HTMLElement).click()
    await flushPromises()
    expect(native.calls.filter((c) => c.cmd === 'send_text').map((c) => c.args!.text)).toEqual(['one', 'two'])
  })
})
