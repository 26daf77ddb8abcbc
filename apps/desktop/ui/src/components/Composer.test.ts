import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { installFakeNative, type FakeNative } from '../test/fakeNative'
import { mountPage } from '../test/mountPage'
import { usePendingStore, type PendingFile } from '../stores/pending'
import { useSessionStore } from '../stores/session'
import { pendingKind, extensionLabel, stagedSize } from '../lib/pendingKinds'
import Composer from './Composer.vue'

let native: FakeNative
let wrapper: VueWrapper | null = null
const errors: [string, number | undefined][] = []
beforeEach(() => {
  native = installFakeNative()
  errors.length = 0
  localStorage.clear()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
})

function mountComposer(props: Record<string, unknown> = {}) {
  wrapper = mountPage(Composer, {
    props: {
      deviceId: 'B',
      sessionId: 's1',
      state: 'connected',
      ownName: 'Me',
      peerName: 'Bob',
      notices: { showError: (t: string, ms?: number) => errors.push([t, ms]), showInfo: () => {} },
      reconnect: async () => 's1',
      scrollToBottom: () => {},
      ...props,
    },
  })
  useSessionStore().setActiveSession('s1', 'B')
  native.always('list_messages_by_device', [])
  return wrapper
}
const item = (id: string, name: string, over: Partial<PendingFile> = {}): PendingFile => ({
  id,
  path: `/x/${name}`,
  name,
  size: 2048,
  isFolder: false,
  sizeComputing: false,
  ...over,
})
const box = () => wrapper!.find('[data-testid="composer-input"]')

describe('text box', () => {
  it.each([
    ['connected', '输入消息...', false],
    ['reconnecting', '等待连接...', true],
    ['offline', '等待连接...', true],
  ] as const)('%s: placeholder and state', (state, placeholder, disabled) => {
    mountComposer({ state })
    expect(box().attributes('placeholder')).toBe(placeholder)
    expect(box().attributes('disabled') !== undefined).toBe(disabled)
    expect(wrapper!.find('[data-testid="emoji-button"]').attributes('disabled') !== undefined).toBe(disabled)
  })

  it('Enter sends the trimmed text, Shift+Enter does not', async () => {
    mountComposer()
    native.always('send_text', null)
    await box().setValue('line one')
    await box().trigger('keydown', { key: 'Enter', shiftKey: true })
    expect(native.cmds()).not.toContain('send_text')
    await box().setValue(' 你好 👋 ')
    await box().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(native.calls.find((c) => c.cmd === 'send_text')?.args).toEqual({
      sessionId: 's1',
      text: '你好 👋',
      quote: null,
    })
    expect((box().element as HTMLTextAreaElement).value).toBe('')
  })

  it('5001 code units empty the box with the warning for 3 s; the counter from 4500, red from 100 left', async () => {
    mountComposer()
    await box().setValue('x'.repeat(4499))
    expect(wrapper!.find('[data-testid="composer-counter"]').exists()).toBe(false)
    await box().setValue('x'.repeat(4500))
    expect(wrapper!.find('[data-testid="composer-counter"]').text()).toBe('500')
    await box().setValue('x'.repeat(4901))
    expect(wrapper!.find('[data-testid="composer-counter"]').classes()).toContain('text-red-500')
    await box().setValue('x'.repeat(5001))
    expect((box().element as HTMLTextAreaElement).value).toBe('')
    expect(errors).toEqual([['消息过长（最多 5000 字符）', 3000]])
  })

  it('Backspace on an empty box removes the last staged card; Left at 0 focuses the last card', async () => {
    mountComposer()
    usePendingStore().add('B', [item('p1', 'a.txt'), item('p2', 'b.zip')])
    await flushPromises()
    await box().trigger('keydown', { key: 'ArrowLeft' })
    expect(document.activeElement?.getAttribute('title')).toBe('b.zip')
    ;(box().element as HTMLElement).focus()
    await box().trigger('keydown', { key: 'Backspace' })
    expect(
      usePendingStore()
        .get('B')
        .map((f) => f.id),
    ).toEqual(['p1'])
  })

  it('the stored height is read once and written after a resize drag', async () => {
    localStorage.setItem('chat.inputHeight', '500')
    mountComposer()
    expect((box().element as HTMLElement).style.height).toBe('400px')
    await wrapper!.find('[data-testid="composer-resize"]').trigger('pointerdown', { clientY: 300 })
    window.dispatchEvent(new MouseEvent('pointermove', { clientY: 500 }) as PointerEvent)
    window.dispatchEvent(new MouseEvent('pointerup'))
    await flushPromises()
    expect(localStorage.getItem('chat.inputHeight')).toBe('200')
  })

  it('a quote is sent once with the text and cleared', async () => {
    const w = mountComposer()
    native.always('send_text', null)
    const quoted = {
      id: 'q1',
      session_id: 's1',
      msg_type: 'file',
      payload: '{}',
      payloadParsed: { file_name: 'plan.pdf' },
      status: 'completed',
      created_at: '',
      direction: 'incoming',
    }
    ;(w.vm as unknown as { setQuote: (m: unknown) => void }).setQuote(quoted)
    await flushPromises()
    expect(w.find('[data-testid="quote-preview"]').text()).toContain('Bob: plan.pdf')
    await box().setValue('see this')
    await box().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(native.calls.find((c) => c.cmd === 'send_text')?.args?.quote).toEqual({
      message_id: 'q1',
      author: 'Bob',
      type: 'file',
      preview: 'plan.pdf',
    })
    expect(w.find('[data-testid="quote-preview"]').exists()).toBe(false)
  })
})

describe('staged strip', () => {
  it('cards: kinds, size or "计算中...", and the keyboard through them back to the box', async () => {
    mountComposer()
    usePendingStore().add('B', [
      item('p1', 'a.txt'),
      item('p2', 'dir', { isFolder: true, sizeComputing: true }),
      item('p3', 'c.tar.gz'),
    ])
    await flushPromises()
    const cards = wrapper!.findAll('[data-testid="pending-card"]')
    expect(cards.map((c) => c.attributes('data-kind'))).toEqual(['doc', 'folder', 'archive'])
    expect(cards.map((c) => c.find('[data-testid="pending-size"]').text())).toEqual(['2.0 KB', '计算中...', '2.0 KB'])
    ;(cards[2].element as HTMLElement).focus()
    await cards[2].trigger('keydown', { key: 'ArrowLeft' })
    expect(document.activeElement).toBe(cards[1].element)
    await cards[1].trigger('keydown', { key: 'Delete' })
    await flushPromises()
    expect(
      usePendingStore()
        .get('B')
        .map((f) => f.id),
    ).toEqual(['p1', 'p3'])
    expect(document.activeElement?.getAttribute('title')).toBe('a.txt')
    const left = wrapper!.findAll('[data-testid="pending-card"]')
    await left[1].trigger('keydown', { key: 'ArrowRight' })
    expect(document.activeElement).toBe(box().element)
  })

  it('removing the only card gives the focus back to the box', async () => {
    mountComposer()
    usePendingStore().add('B', [item('p1', 'a.txt')])
    await flushPromises()
    const card = wrapper!.find('[data-testid="pending-card"]')
    ;(card.element as HTMLElement).focus()
    await card.trigger('keydown', { key: 'Backspace' })
    await flushPromises()
    expect(document.activeElement).toBe(box().element)
  })

  it.each([
    ['x.heic', false, 'image', ''],
    ['x.m4v', false, 'video', ''],
    ['x.opus', false, 'audio', ''],
    ['x.7z', false, 'archive', '7Z'],
    ['x.pdf', false, 'pdf', 'PDF'],
    ['x.docx', false, 'doc', 'DOCX'],
    ['x.deb', false, 'executable', 'DEB'],
    ['x.yaml', false, 'code', 'YAML'],
    ['x.pdf', true, 'folder', ''],
    ['noext', false, 'file', ''],
  ] as const)('%s (folder %s) is %s', (name, folder, kind, label) => {
    expect(pendingKind(name, folder)).toBe(kind)
    expect(extensionLabel(name, kind)).toBe(label)
  })

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [5 * 1024 ** 2, '5.0 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
    [1024 ** 3, '1.0 GB'],
  ])('size %s → %s, as the sent card shows it', (n, s) => expect(stagedSize(n)).toBe(s))
})
