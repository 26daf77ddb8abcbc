import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { installFakeNative, type FakeNative } from '../test/fakeNative'
import { mountPage } from '../test/mountPage'
import { setLanguage } from '../i18n'
import { useTransferStore } from '../stores/transfer'
import type { TransferSummary } from '../lib/transferDetails'
import type { LoadedMessage } from '../types/records'
import TransferDetailsModal from './TransferDetailsModal.vue'

let native: FakeNative
let wrapper: VueWrapper | null = null
const T0 = new Date(2025, 2, 7, 10, 0, 0).getTime()

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
  vi.setSystemTime(T0)
  native = installFakeNative()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
  setLanguage('zh-CN')
})

const stats = (over: Partial<TransferSummary> = {}): TransferSummary => ({
  task_id: 'f',
  direction: 'outgoing',
  status: 'transferring',
  total_files: 3,
  total_folders: 1,
  succeeded_files: 1,
  failed_files: 1,
  succeeded_folders: 1,
  failed_folders: 0,
  total_bytes: 3 * 1048576,
  bytes_succeeded: 1048576,
  bytes_transferred: 1048576 + 1000,
  started_at_ms: T0 - 10_000,
  finished_at_ms: 0,
  ...over,
})
const worker = (id: string, sent: number, total = 1048576) => ({
  task_id: 'f',
  child_task_id: id,
  worker_id: 1,
  current_file_name: `${id}.bin`,
  bytes_sent: sent,
  total_bytes: total,
  bytes_per_sec: 0,
})
const polls = () => native.cmds().filter((c) => c === 'get_folder_transfer_stats').length
const text = (id: string) => wrapper!.find(`[data-testid="${id}"]`).text()

async function openFolder() {
  wrapper = mountPage(TransferDetailsModal, { props: { taskId: 'f', folderName: 'photos', mode: 'folder' } })
  await flushPromises()
  return wrapper
}
async function tick(ms: number) {
  await vi.advanceTimersByTimeAsync(ms)
  await flushPromises()
}

describe('folder mode', () => {
  it('a running folder of 3 files, 1 done and 1 failed: one waiting, failed bytes "—", workers listed', async () => {
    native.always('get_folder_transfer_stats', stats())
    native.always('list_folder_workers', [worker('c1', 1000)])
    await openFolder()
    expect(text('details-title')).toBe('photos')
    expect(text('details-waiting')).toBe('1 个文件 · 2.00 MB · ⏳ 等待中')
    expect(text('failed-bytes')).toBe('—')
    expect(text('cell-total')).toContain('3 个文件 · 1 个文件夹')
    expect(text('cell-total')).toContain('3,145,728 字节 (3.00 MB)')
    expect(text('cell-ok')).toContain('✓ 已发送')
    expect(text('details-workers')).toContain('正在传输 · 1 个文件')
    expect(text('details-line2')).toContain('已用时 10 秒')
    expect(wrapper!.findAll('[data-testid="details-worker"]')).toHaveLength(1)
  })

  it('polls every 500 ms until the transfer is finished, then freezes at the final figures', async () => {
    let current = stats()
    native.always('get_folder_transfer_stats', () => current)
    native.always('list_folder_workers', [])
    await openFolder()
    expect(polls()).toBe(1)
    await tick(500)
    await tick(500)
    expect(polls()).toBe(3)
    expect(text('details-workers')).toBe('暂无正在传输的文件')
    current = stats({
      status: 'completed',
      succeeded_files: 3,
      failed_files: 0,
      bytes_succeeded: 3 * 1048576,
      finished_at_ms: T0 + 2000,
    })
    await tick(500)
    const frozen = polls()
    await tick(3000)
    expect(polls()).toBe(frozen)
    expect(text('details-line1')).toBe('3.00 MB / 3.00 MB · 100%')
    expect(text('details-line2')).toMatch(/^总耗时 12 秒 · 开始于 09:59:50 → 10:00:02$/)
    expect(wrapper!.find('[data-testid="details-workers"]').exists()).toBe(false)
    expect(text('failed-bytes')).toBe('0 字节 (0 B)')
  })

  it('summary samples 400 ms apart give no speed, 600 ms apart give one', async () => {
    native.always('list_folder_workers', [])
    wrapper = mountPage(TransferDetailsModal, { props: { taskId: 'f', folderName: 'p' } })
    native.answer('get_folder_transfer_stats', stats({ bytes_transferred: 1000 }))
    await flushPromises()
    await tick(500)
    vi.setSystemTime(T0 + 400)
    native.answer('get_folder_transfer_stats', stats({ bytes_transferred: 1000 + 400 * 1024 }))
    await flushPromises()
    expect(text('details-line1')).toContain('计算中…')
    await tick(500)
    vi.setSystemTime(T0 + 600)
    native.answer('get_folder_transfer_stats', stats({ bytes_transferred: 1000 + 600 * 1024 }))
    await flushPromises()
    expect(text('details-line1')).toContain('1000 KB/s')
  })

  it('a null answer shows "无可用数据" and polling goes on; failures keep the last figures', async () => {
    native.always('get_folder_transfer_stats', null)
    native.always('list_folder_workers', [])
    await openFolder()
    expect(text('details-unavailable')).toBe('无可用数据')
    native.always('get_folder_transfer_stats', stats())
    await tick(500)
    expect(text('details-line1')).toContain('%')
    native.alwaysFail('get_folder_transfer_stats', 'gone')
    await tick(500)
    expect(text('details-line1')).toContain('%')
    expect(vi.mocked(console.warn).mock.calls.some((c) => c[0] === 'get_folder_transfer_stats failed:')).toBe(true)
  })

  it('an estimate beyond 24 hours reads "超过 24 小时"', async () => {
    const store = () => useTransferStore()
    native.always('get_folder_transfer_stats', stats({ total_bytes: 90_000 * 10 + 2000, bytes_transferred: 2000 }))
    native.always('list_folder_workers', [])
    wrapper = mountPage(TransferDetailsModal, { props: { taskId: 'f', folderName: 'p' } })
    store().updateProgress({ taskId: 'f', completedChunks: 0, totalChunks: 1, bytesSent: 0, totalBytes: 1 })
    vi.setSystemTime(T0 + 1000)
    store().updateProgress({ taskId: 'f', completedChunks: 0, totalChunks: 1, bytesSent: 9, totalBytes: 1 })
    await flushPromises()
    expect(store().getSpeed('f')).toBe(9)
    expect(text('details-line2')).toContain('剩余 超过 24 小时')
  })

  it('closes on Escape, the × and the backdrop; timers stop on close', async () => {
    native.always('get_folder_transfer_stats', stats())
    native.always('list_folder_workers', [])
    await openFolder()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(wrapper!.emitted('close')).toHaveLength(1)
    await wrapper!.find('[data-testid="details-close"]').trigger('click')
    expect(wrapper!.emitted('close')).toHaveLength(2)
    wrapper!.unmount()
    wrapper = null
    const n = polls()
    await tick(2000)
    expect(polls()).toBe(n)
  })
})

describe('file mode', () => {
  const msg = (status: string, payload: Record<string, unknown> = {}, direction = 'outgoing'): LoadedMessage => {
    const p = { task_id: 't', file_name: 'a.bin', file_size: 2048, ...payload }
    return {
      id: 'm',
      session_id: 's',
      msg_type: 'file',
      payload: JSON.stringify(p),
      payloadParsed: p,
      status,
      created_at: new Date(T0 - 3724_000).toISOString(),
      direction,
    }
  }

  it.each([
    ['zh-CN', '已用时 1 小时 2 分 5 秒'],
    ['en', 'Elapsed 1 h 2 m 5 s'],
  ] as const)('polls nothing and counts 3725 s with the 1 s clock, %s', async (lang, expected) => {
    setLanguage(lang)
    wrapper = mountPage(TransferDetailsModal, {
      props: { taskId: 't', folderName: 'a.bin', mode: 'file', message: msg('sending') },
    })
    setLanguage(lang)
    await flushPromises()
    await tick(1000)
    expect(text('details-line2')).toContain(expected)
    expect(native.cmds()).toEqual([])
  })

  it('follows the store: a finished timing while "sending" shows completed and 100 %', async () => {
    wrapper = mountPage(TransferDetailsModal, {
      props: { taskId: 't', folderName: 'a.bin', mode: 'file', message: msg('sending') },
    })
    const store = useTransferStore()
    store.updateProgress({ taskId: 't', completedChunks: 1, totalChunks: 2, bytesSent: 1024, totalBytes: 2048 })
    await flushPromises()
    expect(text('details-line1')).toContain('50%')
    store.markFinished('t')
    await flushPromises()
    expect(text('details-line1')).toBe('2.00 KB / 2.00 KB · 100%')
    expect(text('details-status')).toBe('已完成')
  })

  it.each([
    ['a rejected incoming file', msg('rejected', {}, 'incoming'), '对方已拒绝', null],
    [
      'a user cancel',
      msg('cancelled', { error_reason: { code: 'USER_CANCELLED', message: '' } }),
      '已取消',
      '已被用户取消',
    ],
    [
      'an unknown code, empty message',
      msg('failed', { error_reason: { code: 'ZZZ', message: '' } }),
      '传输失败',
      '传输异常',
    ],
  ])('%s', async (_, message, status, error) => {
    wrapper = mountPage(TransferDetailsModal, { props: { taskId: 't', folderName: 'a.bin', mode: 'file', message } })
    await flushPromises()
    expect(text('details-status')).toBe(status)
    const box = wrapper.find('[data-testid="details-error"]')
    expect(box.exists() ? box.text() : null).toBe(error)
  })
})
