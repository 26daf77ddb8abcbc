import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { installFakeNative, type FakeNative } from '../test/fakeNative'
import { mountPage } from '../test/mountPage'
import { setLanguage } from '../i18n'
import { useTransferStore } from '../stores/transfer'
import type { LoadedMessage } from '../types/records'
import FileCard from './FileCard.vue'

let native: FakeNative
let wrapper: VueWrapper | null = null
beforeEach(() => {
  native = installFakeNative()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  setLanguage('zh-CN')
})

function fileMsg(
  status: string,
  direction: 'incoming' | 'outgoing',
  payload: Record<string, unknown> = {},
): LoadedMessage {
  const p = { task_id: 't1', file_name: 'report.pdf', file_size: 2048, ...payload }
  return {
    id: 'm1',
    session_id: 's1',
    msg_type: 'file',
    payload: JSON.stringify(p),
    payloadParsed: p,
    status,
    created_at: '2025-03-07T10:00:00+08:00',
    direction,
  }
}

function mountCard(
  msg: LoadedMessage,
  props: Record<string, unknown> = {},
  setup?: (t: ReturnType<typeof useTransferStore>) => void,
) {
  wrapper = mountPage(FileCard, { props: { msg, deviceOnline: true, ...props } })
  const store = useTransferStore()
  setup?.(store)
  return { w: wrapper, store }
}
const text = (w: VueWrapper, id: string) =>
  w.find(`[data-testid="${id}"]`).exists() ? w.find(`[data-testid="${id}"]`).text() : null

describe('status line', () => {
  it.each([
    ['pending_accept', 'outgoing', '等待对方接受...', 'text-gray-400'],
    ['sending', 'incoming', '接收中...', 'text-blue-500'],
    ['sending', 'outgoing', '发送中...', 'text-blue-500'],
    ['completed', 'incoming', '已完成', 'text-green-500'],
    ['rejected', 'incoming', '已拒绝', 'text-red-500'],
    ['rejected', 'outgoing', '对方已拒绝', 'text-red-500'],
    ['interrupted', 'outgoing', '传输中断', 'text-red-500'],
    ['expired', 'incoming', '已过期', 'text-red-500'],
    ['cancelled', 'outgoing', '已取消', 'text-red-500'],
    ['cancelled_by_peer', 'incoming', '对方已取消', 'text-red-500'],
    ['paused_local', 'outgoing', '已暂停', 'text-amber-500'],
    ['paused_peer', 'incoming', '对方已暂停', 'text-amber-500'],
    ['paused_network_unstable', 'outgoing', '网络不稳定，等待恢复中…', 'text-amber-500'],
    ['failed', 'incoming', '传输失败', 'text-red-500'],
    ['failed', 'outgoing', '发送失败', 'text-red-500'],
    ['received', 'incoming', null, null],
    ['accepted', 'outgoing', null, null],
  ] as const)('%s %s', (status, dir, expected, cls) => {
    const { w } = mountCard(fileMsg(status, dir))
    expect(text(w, 'file-status')).toBe(expected)
    if (cls) expect(w.find('[data-testid="file-status"]').classes()).toContain(cls)
    expect(text(w, 'file-size')).toBe('2.0 KB')
  })

  it.each([
    ['zh-CN', '排队中 (第 2 位)'],
    ['en', 'Queued (position 2)'],
  ] as const)('a queue place wins over the status, %s', async (lang, expected) => {
    const { w, store } = mountCard(fileMsg('sending', 'outgoing'))
    setLanguage(lang)
    store.setQueued('t1', 2)
    store.updateProgress({ taskId: 't1', completedChunks: 0, totalChunks: 4, bytesSent: 0, totalBytes: 2048 })
    await flushPromises()
    expect(text(w, 'file-status')).toBe(expected)
    expect(w.find('[data-testid="file-status"]').classes()).toContain('text-amber-500')
    // Queued: no running area and no cancel link until the place clears.
    expect(w.find('[data-testid="file-cancel"]').exists()).toBe(false)
    store.clearQueued('t1')
    await flushPromises()
    expect(w.find('[data-testid="file-running"]').exists()).toBe(true)
    expect(w.find('[data-testid="file-cancel"]').exists()).toBe(true)
  })
})

describe('action area', () => {
  const progress = (s: ReturnType<typeof useTransferStore>) =>
    s.updateProgress({ taskId: 't1', completedChunks: 1, totalChunks: 4, bytesSent: 512, totalBytes: 2048 })
  it.each([
    ['#1 offer', fileMsg('received', 'incoming'), false, 'offer', ['file-accept', 'file-save-as', 'file-reject']],
    [
      '#1 folder, manifest_ready absent',
      fileMsg('received', 'incoming', { is_folder: true }),
      false,
      'offer',
      ['file-accept'],
    ],
    ['#2 outgoing pending_accept', fileMsg('pending_accept', 'outgoing'), false, 'cancelOffer', ['file-cancel']],
    ['#3 failed incoming', fileMsg('failed', 'incoming'), true, 'resume', ['file-resume']],
    ['#3 interrupted outgoing', fileMsg('interrupted', 'outgoing'), false, 'resume', ['file-resume']],
    [
      '#4 running outgoing',
      fileMsg('sending', 'outgoing'),
      true,
      'running',
      ['file-details', 'file-cancel', 'file-percent'],
    ],
    ['#4 progress but cancelled', fileMsg('cancelled', 'outgoing'), true, 'none', []],
    [
      '#5 completed',
      fileMsg('completed', 'incoming'),
      true,
      'completed',
      ['file-open', 'file-open-folder', 'file-details'],
    ],
    ['#6 paused peer', fileMsg('paused_peer', 'incoming'), true, 'paused', ['file-cancel-paused']],
    ['#7 sending before progress', fileMsg('sending', 'outgoing'), false, 'none', []],
    ['#7 expired', fileMsg('expired', 'incoming'), false, 'none', []],
    ['#7 accepted', fileMsg('accepted', 'outgoing'), false, 'none', []],
  ] as const)('%s', async (_, msg, withProgress, area, present) => {
    const { w, store } = mountCard(msg)
    if (withProgress) progress(store)
    await flushPromises()
    expect(w.find('[data-testid="file-card"]').attributes('data-area')).toBe(area)
    for (const id of present) expect(w.find(`[data-testid="${id}"]`).exists(), id).toBe(true)
  })

  it('manifest_ready false: the preparing note, Accept and Save as disabled, Reject still emits', async () => {
    const { w } = mountCard(fileMsg('received', 'incoming', { is_folder: true, manifest_ready: false }))
    expect(text(w, 'file-preparing')).toBe('对方正在准备文件清单…')
    expect(w.find('[data-testid="file-accept"]').attributes('disabled')).toBeDefined()
    expect(w.find('[data-testid="file-save-as"]').attributes('disabled')).toBeDefined()
    await w.find('[data-testid="file-reject"]').trigger('click')
    expect(w.emitted('respond')).toEqual([[false]])
  })

  it('the offer buttons emit accept, save-as and reject', async () => {
    const { w } = mountCard(fileMsg('received', 'incoming'))
    await w.find('[data-testid="file-accept"]').trigger('click')
    await w.find('[data-testid="file-save-as"]').trigger('click')
    expect(w.emitted('respond')).toEqual([[true]])
    expect(w.emitted('acceptToDir')).toHaveLength(1)
  })

  it('resume is disabled while the peer is offline', () => {
    const { w } = mountCard(fileMsg('failed', 'outgoing'), { deviceOnline: false })
    expect(w.find('[data-testid="file-resume"]').attributes('disabled')).toBeDefined()
  })

  it.each([
    ['incoming', '取消接收'],
    ['outgoing', '取消发送'],
  ] as const)('running %s: speed text, percent, bar, stall mark and its cancel label', async (dir, cancelLabel) => {
    const { w, store } = mountCard(fileMsg('sending', dir))
    store.updateProgress({ taskId: 't1', completedChunks: 1, totalChunks: 3, bytesSent: 683, totalBytes: 2048 })
    store.setStalled('t1')
    await flushPromises()
    expect(text(w, 'file-percent')).toBe('33%')
    expect(w.find('[data-testid="file-bar"]').attributes('style')).toContain('width: 33%')
    expect(text(w, 'file-speed')).toContain(dir === 'incoming' ? '接收中...' : '发送中...')
    expect(text(w, 'file-stalled')).toBe('⚠ 传输停滞')
    expect(text(w, 'file-cancel')).toBe(cancelLabel)
    store.updateProgress({ taskId: 't1', completedChunks: 2, totalChunks: 3, bytesSent: 1400, totalBytes: 2048 })
    await flushPromises()
    expect(w.find('[data-testid="file-stalled"]').exists()).toBe(false)
  })

  it('a completed file that is missing shows the notice and no open buttons; a folder its own', () => {
    const { w } = mountCard(fileMsg('completed', 'incoming'), {
      fileMissing: true,
      thumbnail: 'data:image/jpeg;base64,AA',
    })
    expect(text(w, 'file-missing')).toBe('该文件已被删除或移动')
    expect(w.find('[data-testid="file-open"]').exists()).toBe(false)
    expect(w.find('[data-testid="file-thumbnail"]').exists()).toBe(true)
    wrapper!.unmount()
    const f = mountCard(fileMsg('completed', 'incoming', { is_folder: true }), { fileMissing: true })
    expect(text(f.w, 'file-missing')).toBe('该文件夹已被删除或移动')
  })

  it('the thumbnail opens the file only when completed', async () => {
    const { w } = mountCard(fileMsg('sending', 'outgoing'), { thumbnail: 'data:image/jpeg;base64,AA' })
    await w.find('[data-testid="file-thumbnail"]').trigger('click')
    expect(w.emitted('openFile')).toBeUndefined()
    await w.setProps({ msg: fileMsg('completed', 'outgoing') })
    await w.find('[data-testid="file-thumbnail"]').trigger('click')
    expect(w.emitted('openFile')).toHaveLength(1)
  })

  it('cancel of a paused task calls cancel_paused_task at once; a failure is only logged', async () => {
    const { w } = mountCard(fileMsg('paused_local', 'outgoing'))
    native.alwaysFail('cancel_paused_task', 'not paused')
    await w.find('[data-testid="file-cancel-paused"]').trigger('click')
    await flushPromises()
    expect(native.calls.filter((c) => c.cmd === 'cancel_paused_task').map((c) => c.args)).toEqual([{ taskId: 't1' }])
    expect(
      vi.mocked(console.warn).mock.calls.some((c) => String(c[0]).startsWith('[FileCard] cancel_paused_task failed:')),
    ).toBe(true)
  })

  it('a payload without task_id: no progress shown and the paused cancel sends nothing', async () => {
    const m = fileMsg('paused_local', 'outgoing', { task_id: undefined })
    const { w } = mountCard(m)
    await w.find('[data-testid="file-cancel-paused"]').trigger('click')
    expect(native.cmds()).not.toContain('cancel_paused_task')
  })

  it('a right press emits contextmenu with the event', async () => {
    const { w } = mountCard(fileMsg('completed', 'outgoing'))
    await w.find('[data-testid="file-card"]').trigger('contextmenu')
    expect(w.emitted('contextmenu')).toHaveLength(1)
  })
})
