import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeNative, type FakeNative } from '../test/fakeNative'
import { mountPage } from '../test/mountPage'
import { useSessionStore } from '../stores/session'
import type { DeviceItem, LoadedMessage, MessageRecord } from '../types/records'
import { useFileHost } from './fileHost'
import ChatView from '../components/ChatView.vue'

let native: FakeNative
// An error's native words, when it came with any, as a third entry.
const errors: ([string, number | undefined] | [string, number | undefined, string])[] = []
const infos: [string, number | undefined][] = []
const notices = {
  showError: (t: string, ms?: number, detail?: string) => errors.push(detail ? [t, ms, detail] : [t, ms]),
  showInfo: (t: string, ms?: number) => infos.push([t, ms]),
}

beforeEach(() => {
  native = installFakeNative()
  setActivePinia(createPinia())
  errors.length = 0
  infos.length = 0
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

function fileMsg(
  id: string,
  status: string,
  direction: 'incoming' | 'outgoing',
  payload: Record<string, unknown> = {},
): LoadedMessage {
  const p = {
    task_id: `t-${id}`,
    file_name: 'photo.png',
    source_path: '/peer/chose/this',
    saved_path: '/home/me/Downloads/photo.png',
    ...payload,
  }
  return {
    id,
    session_id: 's1',
    msg_type: 'file',
    payload: JSON.stringify(p),
    payloadParsed: p,
    status,
    created_at: '2025-03-07T02:00:00Z',
    direction,
  }
}
const argsOf = (cmd: string) => native.calls.filter((c) => c.cmd === cmd).map((c) => c.args)

describe('answers to an offer', () => {
  it('accept calls respond_to_file and marks the message sending; reject marks it rejected', async () => {
    const session = useSessionStore()
    const m = fileMsg('m1', 'received', 'incoming')
    session.appendMessage(m)
    native.always('respond_to_file', null)
    const host = useFileHost(notices)
    await host.respond(m, true)
    expect(argsOf('respond_to_file')).toEqual([{ sessionId: 's1', taskId: 't-m1', accept: true, targetDir: null }])
    expect(session.messages[0].status).toBe('sending')
    await host.respond(session.messages[0], false)
    expect(session.messages[0].status).toBe('rejected')
  })

  it.each([
    ['disk full: its own text and a reload', 'Insufficient disk space: need 5 GB', '磁盘空间不足，无法接收', true],
    ['another text: the short text, the native words beside it', 'peer gone', ['操作失败', 4000, 'peer gone'], false],
    ['an empty text: the short text alone', '', ['操作失败', 4000], false],
  ])('%s', async (_, error, shown, reloads) => {
    const session = useSessionStore()
    session.setActiveSession('s1', 'B')
    native.alwaysFail('respond_to_file', error)
    native.always('list_messages_by_device', [])
    const host = useFileHost(notices)
    await host.respond(fileMsg('m1', 'received', 'incoming'), true)
    await flushPromises()
    expect(errors).toEqual([Array.isArray(shown) ? shown : [shown, 4000]])
    expect(native.cmds().includes('list_messages_by_device')).toBe(reloads)
  })

  it('save as: a cancelled picker ends the action, a chosen folder becomes targetDir', async () => {
    native.always('respond_to_file', null)
    const host = useFileHost(notices)
    const m = fileMsg('m1', 'received', 'incoming')
    native.always('plugin:dialog|open', null)
    await host.acceptToDir(m)
    expect(argsOf('respond_to_file')).toEqual([])
    native.always('plugin:dialog|open', '/mnt/big')
    await host.acceptToDir(m)
    expect(argsOf('respond_to_file')[0]).toMatchObject({ accept: true, targetDir: '/mnt/big' })
    expect(argsOf('plugin:dialog|open')[0]).toEqual({
      options: { directory: true, multiple: false, title: '选择保存位置' },
    })
  })

  it('no task id: accept, cancel and details do nothing', async () => {
    const host = useFileHost(notices)
    const m = fileMsg('m1', 'received', 'incoming', { task_id: '' })
    await host.respond(m, true)
    host.cancel(m)
    host.showDetails(m)
    expect(native.calls).toEqual([])
    expect(host.confirm.value).toBeNull()
    expect(host.details.value).toBeNull()
  })
})

describe('resume', () => {
  it('incoming: only the hint, nothing sent', async () => {
    const host = useFileHost(notices)
    await host.resume(fileMsg('m1', 'failed', 'incoming'))
    expect(infos).toEqual([['需要由对方点击继续重发', undefined]])
    expect(native.calls).toEqual([])
  })

  it.each([
    [
      'source gone',
      () => native.always('check_retry_source', { exists: false, source_path: '/x', file_name: 'x' }),
      ['源文件已不存在', undefined],
    ],
    // Timed: a failure must not outlast the retry that follows it.
    [
      'check fails with a text',
      () => native.alwaysFail('check_retry_source', 'no such message'),
      ['重试失败', 4000, 'no such message'],
    ],
    ['check fails empty', () => native.alwaysFail('check_retry_source', ''), ['重试失败', 4000]],
  ])('%s: stops before retry_transfer', async (_, setup, shown) => {
    setup()
    const host = useFileHost(notices)
    await host.resume(fileMsg('m1', 'failed', 'outgoing'))
    expect(errors).toEqual([shown])
    expect(native.cmds()).not.toContain('retry_transfer')
  })

  it("source present: retry_transfer on the message's session, then a reload", async () => {
    const session = useSessionStore()
    session.setActiveSession('s-open', 'B')
    native.always('check_retry_source', { exists: true, source_path: '/x', file_name: 'x' })
    native.always('retry_transfer', null)
    native.always('list_messages_by_device', [])
    const host = useFileHost(notices)
    await host.resume(fileMsg('m1', 'interrupted', 'outgoing'))
    await flushPromises()
    expect(argsOf('retry_transfer')).toEqual([{ sessionId: 's1', messageId: 'm1' }])
    expect(native.cmds()).toContain('list_messages_by_device')
  })
})

describe('local paths', () => {
  it.each([
    ['incoming', null],
    ['outgoing', '/peer/chose/this'],
  ] as const)('%s open, folder, save as and thumbnail carry sourcePath %s', async (dir, source) => {
    for (const c of [
      'open_file',
      'open_file_folder',
      'save_file_as',
      'get_file_thumbnail',
      'copy_path_to_clipboard',
      'check_file_exists',
    ])
      native.always(c, c === 'check_file_exists' ? true : null)
    native.always('plugin:dialog|save', '/tmp/out.png')
    const host = useFileHost(notices)
    const m = fileMsg('m1', 'completed', dir)
    await host.openFile(m)
    await host.openFolder(m)
    await host.saveAs(m)
    host.refresh([m])
    await flushPromises()
    const expected = { sourcePath: source, savedPath: '/home/me/Downloads/photo.png' }
    expect(argsOf('open_file')).toEqual([{ fileName: 'photo.png', ...expected }])
    expect(argsOf('open_file_folder')).toEqual([{ fileName: 'photo.png', ...expected }])
    expect(argsOf('save_file_as')).toEqual([{ fileName: 'photo.png', ...expected, destPath: '/tmp/out.png' }])
    expect(argsOf('get_file_thumbnail')).toEqual([{ fileName: 'photo.png', ...expected, maxSize: 600 }])
    expect(infos).toContainEqual(['已保存', 1500])
  })

  it('copy uses only the saved path of an incoming file; none at all is a failure notice', async () => {
    native.always('copy_path_to_clipboard', null)
    const host = useFileHost(notices)
    await host.copyImage(fileMsg('m1', 'completed', 'incoming', { saved_path: '' }))
    expect(argsOf('copy_path_to_clipboard')).toEqual([])
    expect(errors).toEqual([['复制图片失败', 2000]])
    await host.copyImage(fileMsg('m2', 'completed', 'outgoing', { saved_path: '' }))
    expect(argsOf('copy_path_to_clipboard')).toEqual([{ savedPath: '/peer/chose/this', isFolder: false }])
  })

  it('open failures show the short text for 3 s, the native words beside it', async () => {
    native.alwaysFail('open_file', '')
    native.alwaysFail('open_file_folder', 'no file manager')
    const host = useFileHost(notices)
    await host.openFile(fileMsg('m1', 'completed', 'outgoing'))
    await host.openFolder(fileMsg('m1', 'completed', 'outgoing'))
    expect(errors).toEqual([
      ['打开文件失败', 3000],
      ['打开文件夹失败', 3000, 'no file manager'],
    ])
  })
})

describe('thumbnail and presence rules', () => {
  it('asks once per id, none for an unfinished incoming file, a cached name first, a failure not retried', async () => {
    native.always('check_file_exists', true)
    native.alwaysFail('get_file_thumbnail', 'Failed to generate thumbnail')
    native.always('read_cached_thumbnail', 'data:image/jpeg;base64,CACHED')
    const host = useFileHost(notices)
    const incoming = fileMsg('in', 'sending', 'incoming')
    const cached = fileMsg('c', 'sending', 'outgoing', { thumbnail_path: 'abc.jpg' })
    const sent = fileMsg('out', 'pending_accept', 'outgoing')
    const noExt = fileMsg('z', 'completed', 'outgoing', { file_name: 'archive.zzz' })
    for (let i = 0; i < 3; i++) host.refresh([incoming, cached, sent, noExt])
    await flushPromises()
    expect(argsOf('read_cached_thumbnail')).toEqual([{ cacheName: 'abc.jpg' }])
    expect(host.thumbnailOf(cached)).toBe('data:image/jpeg;base64,CACHED')
    expect(argsOf('get_file_thumbnail')).toEqual([])
    // Once the sent file completes it gets its picture request; its failure is kept.
    for (let i = 0; i < 3; i++)
      host.refresh([
        fileMsg('out', 'completed', 'outgoing'),
        fileMsg('in', 'completed', 'incoming', { thumbnail_path: '' }),
      ])
    await flushPromises()
    expect(argsOf('get_file_thumbnail').map((a) => a?.savedPath !== undefined)).toEqual([true, true])
    expect(host.thumbnailOf(fileMsg('out', 'completed', 'outgoing'))).toBeNull()
  })

  it('presence: once per completed id; false marks missing, a failure leaves it present', async () => {
    native.always('check_file_exists', (a: Record<string, unknown>) => a.messageId !== 'gone')
    const host = useFileHost(notices)
    const gone = fileMsg('gone', 'completed', 'incoming', { file_name: 'a.zzz' })
    const here = fileMsg('here', 'completed', 'incoming', { file_name: 'b.zzz' })
    host.refresh([gone, here, fileMsg('running', 'sending', 'outgoing')])
    host.refresh([gone, here])
    await flushPromises()
    expect(argsOf('check_file_exists')).toEqual([{ messageId: 'gone' }, { messageId: 'here' }])
    expect(host.isMissing(gone)).toBe(true)
    expect(host.isMissing(here)).toBe(false)
    native.alwaysFail('check_file_exists', 'db')
    const other = fileMsg('other', 'completed', 'incoming', { file_name: 'c.zzz' })
    host.refresh([other])
    await flushPromises()
    expect(host.isMissing(other)).toBe(false)
    expect(host.menuItems(gone)).toEqual({ copy: false, fileActions: false })
    expect(host.menuItems(fileMsg('p', 'completed', 'outgoing', { file_name: 'X.JPEG' }))).toEqual({
      copy: true,
      fileActions: true,
    })
  })
})

describe('in the chat view', () => {
  const peer: DeviceItem = {
    id: 'B',
    name: 'b',
    platform: 'linux',
    ip: '192.0.2.2',
    port: 1,
    fingerprint: '',
    nickname: 'Bob',
    avatar: null,
    is_pinned: false,
    is_muted: false,
    is_hidden: false,
  }
  let wrapper: VueWrapper | null = null
  afterEach(() => {
    wrapper?.unmount()
    wrapper = null
    document.body.innerHTML = ''
  })

  async function open(messages: MessageRecord[]) {
    native.always('get_nickname', 'Me')
    native.always('check_file_exists', true)
    native.always('list_messages_by_device', messages)
    wrapper = mountPage(ChatView, { props: { device: peer, sessionId: 's1', connecting: false, connectError: '' } })
    const s = useSessionStore()
    s.setActiveSession('s1', 'B')
    await s.loadMessagesByDevice('B')
    await flushPromises()
    return wrapper
  }
  const record = (status: string, direction: string): MessageRecord => ({
    id: 'f1',
    session_id: 's1',
    msg_type: 'file',
    payload: JSON.stringify({ task_id: 'tf', file_name: 'big.iso', file_size: 10 }),
    status,
    created_at: '2025-03-07T02:00:00Z',
    direction,
  })

  it('cancel asks "确定取消发送 …？"; Escape closes without cancelling, OK cancels and reloads', async () => {
    const w = await open([record('pending_accept', 'outgoing')])
    native.always('cancel_transfer', null)
    const cancelBtn = w.find('[data-testid="file-cancel"]')
    ;(cancelBtn.element as HTMLElement).focus()
    await cancelBtn.trigger('click')
    expect(document.querySelector('[data-testid="confirm-text"]')?.textContent).toBe('确定取消发送 big.iso？')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(document.querySelector('[data-testid="confirm-dialog"]')).toBeNull()
    expect(document.activeElement).toBe(cancelBtn.element)
    await cancelBtn.trigger('click')
    ;(document.querySelector('[data-testid="confirm-ok"]') as HTMLElement).click()
    await flushPromises()
    expect(argsOf('cancel_transfer')).toEqual([{ taskId: 'tf', sessionId: 's1' }])
    expect(native.cmds().filter((c) => c === 'list_messages_by_device')).toHaveLength(2)
  })

  it('details opens the file-mode dialog with the shortened name and closes on Escape', async () => {
    const w = await open([record('completed', 'incoming')])
    await w.find('[data-testid="file-details"]').trigger('click')
    expect(document.querySelector('[data-testid="details-title"]')?.textContent).toBe('big.iso')
    expect(document.querySelector('[data-testid="details-status"]')?.textContent).toBe('已完成')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(document.querySelector('[data-testid="transfer-details"]')).toBeNull()
  })
})
