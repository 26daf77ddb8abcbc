import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { shallowRef } from 'vue'
import { installFakeNative, type FakeNative } from '../test/fakeNative'
import { usePendingStore, type PendingFile } from '../stores/pending'
import { useSessionStore, type MessageQuote } from '../stores/session'
import { useSendSequence } from './sendSequence'

let native: FakeNative
const errors: string[] = []
beforeEach(() => {
  native = installFakeNative()
  setActivePinia(createPinia())
  errors.length = 0
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => vi.useRealTimers())

function setup(opts: { sessionId?: string; text?: string; staged?: PendingFile[] } = {}) {
  const session = useSessionStore()
  const pending = usePendingStore()
  session.setActiveSession(opts.sessionId ?? 's1', 'B')
  if (opts.staged) pending.add('B', opts.staged)
  const text = shallowRef(opts.text ?? '')
  const quote = shallowRef<MessageQuote | null>(null)
  const reconnect = vi.fn(async () => 's2')
  const seq = useSendSequence({
    sessionId: () => opts.sessionId ?? 's1',
    reconnect,
    deviceId: () => 'B',
    text,
    quote,
    // The short text, then the native words behind it when it came with any.
    notices: {
      showError: (t: string, _ms?: number, detail?: string) => errors.push(detail ? `${t} | ${detail}` : t),
      showInfo: () => {},
    },
    scrollToBottom: () => {},
  })
  native.always('list_messages_by_device', [])
  native.always('list_sessions', [])
  native.always('quick_file_info', (a: Record<string, unknown>) => ({
    name: String(a.path).split('/').pop(),
    size: 10,
    is_dir: false,
  }))
  return { session, pending, text, quote, reconnect, seq }
}
const item = (id: string, path: string, over: Partial<PendingFile> = {}): PendingFile => ({
  id,
  path,
  name: path.split('/').pop()!,
  size: 10,
  isFolder: false,
  sizeComputing: false,
  ...over,
})
const argsOf = (cmd: string) => native.calls.filter((c) => c.cmd === cmd).map((c) => c.args)

describe('text', () => {
  it('only spaces and nothing staged does nothing; with staged items only the items go and the spaces clear', async () => {
    const a = setup({ text: '   ' })
    await a.seq.send()
    expect(native.cmds()).toEqual([])
    expect(a.text.value).toBe('   ')
    a.pending.add('B', [item('p1', '/x/a.txt')])
    native.always('send_file', { message_id: 'm1', task_id: 't1' })
    await a.seq.send()
    expect(argsOf('send_text')).toEqual([])
    expect(argsOf('send_file')).toEqual([{ sessionId: 's1', filePath: '/x/a.txt' }])
    expect(a.text.value).toBe('')
  })

  it('a failed send restores the text, not the quote, and leaves staged items staged', async () => {
    const a = setup({ text: ' hi ', staged: [item('p1', '/x/a.txt')] })
    a.quote.value = { message_id: 'q', author: 'Bob', type: 'text', preview: 'yo' }
    native.alwaysFail('send_text', 'peer closed')
    await a.seq.send()
    expect(a.text.value).toBe(' hi ')
    expect(a.quote.value).toBeNull()
    expect(argsOf('send_text')[0]).toEqual({
      sessionId: 's1',
      text: 'hi',
      quote: { message_id: 'q', author: 'Bob', type: 'text', preview: 'yo' },
    })
    expect(a.pending.get('B').map((f) => f.id)).toEqual(['p1'])
    expect(errors[errors.length - 1]).toBe('发送失败 | peer closed')
    expect(a.seq.sending.value).toBe(false)
  })

  it('"Session not ready" reconnects once and sends again', async () => {
    const a = setup({ text: 'hello' })
    native.always('send_text', (args: Record<string, unknown>) => {
      if (args.sessionId === 's1') throw 'Session not ready'
      return null
    })
    await a.seq.send()
    expect(a.reconnect).toHaveBeenCalledTimes(1)
    expect(argsOf('send_text').map((x) => x?.sessionId)).toEqual(['s1', 's2'])
    expect(a.text.value).toBe('')
  })

  it('over 5000 after trimming: the warning and nothing sent', async () => {
    const a = setup({ text: 'x'.repeat(5001) })
    await a.seq.send()
    expect(errors).toEqual(['消息过长（最多 5000 字符）'])
    expect(native.cmds()).toEqual([])
  })

  it('both flags clear after a throw anywhere', async () => {
    const a = setup({ sessionId: '', text: 'a', staged: [item('p1', '/x/a.txt')] })
    a.reconnect.mockRejectedValue('device unreachable')
    await a.seq.send()
    expect(errors[errors.length - 1]).toBe('发送失败 | device unreachable')
    expect([a.seq.sending.value, a.seq.stagedSending.value]).toEqual([false, false])
  })
})

describe('staged items', () => {
  it('offers go out one after the other in staged order, whichever would have answered first', async () => {
    const a = setup({
      staged: [item('p1', '/x/slow.jpg'), item('p2', '/x/quick.txt'), item('p3', '/x/dir', { isFolder: true })],
    })
    native.manual('send_file')
    native.manual('send_folder')
    const done = a.seq.send()
    await flushPromises()
    // The picture's thumbnail takes long: nothing else is offered before it has been.
    expect(argsOf('send_file')).toEqual([{ sessionId: 's1', filePath: '/x/slow.jpg' }])
    native.answer('send_file', { message_id: 'm1', task_id: 't1' })
    await flushPromises()
    expect(argsOf('send_file').map((x) => x.filePath)).toEqual(['/x/slow.jpg', '/x/quick.txt'])
    expect(argsOf('send_folder')).toEqual([])
    native.answer('send_file', { message_id: 'm2', task_id: 't2' })
    await flushPromises()
    native.answer('send_folder', { message_id: 'm3', task_id: 't3' })
    await done
    expect(native.calls.filter((c) => c.cmd.startsWith('send_')).map((c) => c.cmd)).toEqual([
      'send_file',
      'send_file',
      'send_folder',
    ])
  })

  it('placeholders carry temp ids; one offer fails, the other becomes the real message and the failed one is staged again', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    vi.setSystemTime(1700000000000)
    const a = setup({
      staged: [item('p1', '/x/a.txt'), item('p2', '/x/b.txt'), item('p3', '/x/dir', { isFolder: true })],
    })
    native.manual('list_messages_by_device')
    native.always('send_file', (args: Record<string, unknown>) => {
      if (args.filePath === '/x/b.txt') throw 'Permission denied'
      return { message_id: 'real-a', task_id: 'task-a' }
    })
    native.always('send_folder', { message_id: 'real-d', task_id: 'task-d' })
    const done = a.seq.send()
    await flushPromises()
    await vi.advanceTimersByTimeAsync(0)
    // Before the reload: the successful placeholders took the real ids, the failed one left.
    expect(a.session.messages.map((m) => m.id)).toEqual(['real-a', 'real-d'])
    expect(a.session.messages[0].payloadParsed.task_id).toBe('task-a')
    expect(a.session.messages[1].payloadParsed.is_folder).toBe(true)
    expect(argsOf('send_folder')).toEqual([{ sessionId: 's1', folderPath: '/x/dir' }])
    expect(a.pending.get('B').map((f) => f.id)).toEqual(['p2'])
    expect(errors[errors.length - 1]).toBe('发送失败 | Permission denied')
    native.answer('list_messages_by_device', [])
    await done
    expect([a.seq.sending.value, a.seq.stagedSending.value]).toEqual([false, false])
  })

  it('placeholder ids are "temp_<ms>_<i>_<6 base36>"', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    vi.setSystemTime(1700000000123)
    const a = setup({ staged: [item('p1', '/x/a.txt'), item('p2', '/x/b.txt')] })
    native.manual('send_file')
    void a.seq.send()
    await flushPromises()
    expect(a.session.messages.map((m) => m.id)).toEqual([
      expect.stringMatching(/^temp_1700000000123_0_[0-9a-z]{6}$/),
      expect.stringMatching(/^temp_1700000000123_1_[0-9a-z]{6}$/),
    ])
    expect(a.session.messages[0]).toMatchObject({ status: 'pending_accept', direction: 'outgoing', msg_type: 'file' })
    expect(a.pending.get('B')).toEqual([])
  })

  describe('an offer past 8 s', () => {
    async function timedOut() {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
      const a = setup({ staged: [item('p1', '/x/slow.iso')] })
      native.manual('send_file')
      const done = a.seq.send()
      await flushPromises()
      await vi.advanceTimersByTimeAsync(8000)
      await done
      expect(errors[errors.length - 1]).toBe('发送失败 | send_timeout')
      // The card stays and the item is not staged again: the native side may still complete it.
      expect(a.session.messages).toHaveLength(1)
      expect(a.session.messages[0].id).toMatch(/^temp_/)
      expect(a.pending.get('B')).toEqual([])
      expect([a.seq.sending.value, a.seq.stagedSending.value]).toEqual([false, false])
      return a
    }

    it('a late success adopts the message and task ids', async () => {
      const a = await timedOut()
      native.answer('send_file', { message_id: 'late-m', task_id: 'late-t' })
      await flushPromises()
      expect(a.session.messages.map((m) => [m.id, m.payloadParsed.task_id])).toEqual([['late-m', 'late-t']])
      expect(a.pending.get('B')).toEqual([])
    })

    it('a late failure removes the card and stages the item again', async () => {
      const a = await timedOut()
      native.fail('send_file', 'Permission denied')
      await flushPromises()
      expect(a.session.messages).toEqual([])
      expect(a.pending.get('B').map((f) => f.path)).toEqual(['/x/slow.iso'])
      expect(errors[errors.length - 1]).toBe('发送失败 | Permission denied')
    })
  })

  it('a quick_file_info failure gives no placeholder but the offer still goes', async () => {
    const a = setup({ staged: [item('p1', '/x/gone.txt')] })
    native.alwaysFail('quick_file_info', 'No such file')
    native.always('send_file', { message_id: 'm', task_id: 't' })
    await a.seq.send()
    expect(argsOf('send_file')).toHaveLength(1)
    expect(a.pending.get('B')).toEqual([])
  })

  it('a session that cannot be had fails every item and stages them all again', async () => {
    const a = setup({ sessionId: '', staged: [item('p1', '/x/a.txt'), item('p2', '/x/b.txt')] })
    a.reconnect.mockRejectedValue('')
    await a.seq.send()
    expect(a.pending.get('B').map((f) => f.id)).toEqual(['p1', 'p2'])
    expect(a.session.messages).toEqual([])
    expect(errors[errors.length - 1]).toBe('发送失败')
  })

  it('an offer refused as not ready reconnects and is offered again', async () => {
    const a = setup({ staged: [item('p1', '/x/a.txt')] })
    native.always('send_file', (args: Record<string, unknown>) => {
      if (args.sessionId === 's1') throw 'Session not ready'
      return { message_id: 'm', task_id: 't' }
    })
    await a.seq.send()
    expect(argsOf('send_file').map((x) => x?.sessionId)).toEqual(['s1', 's2'])
    expect(a.pending.get('B')).toEqual([])
  })
})
