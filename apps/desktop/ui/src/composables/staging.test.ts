import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeNative, type FakeNative } from '../test/fakeNative'
import { normalizeDroppedPath, normalizeDroppedPaths } from '../lib/dropPaths'
import { usePendingStore } from '../stores/pending'
import { useStaging } from './staging'

let native: FakeNative
const errors: [string, number | undefined][] = []
beforeEach(() => {
  native = installFakeNative()
  setActivePinia(createPinia())
  errors.length = 0
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

let open = 'B'
function staging() {
  return useStaging({
    deviceId: () => open,
    notices: { showError: (t, ms) => errors.push([t, ms]), showInfo: () => {} },
  })
}
const argsOf = (cmd: string) => native.calls.filter((c) => c.cmd === cmd).map((c) => c.args)

describe('dropped paths', () => {
  it.each([
    ['file:///home/x/a%20b.txt', '/home/x/a b.txt'],
    ['file:///C:/Users/x/a%20b.txt', 'C:\\Users\\x\\a b.txt'],
    ['  /home/x/plain.txt  ', '/home/x/plain.txt'],
    ['\\\\?\\C:\\very\\long\\path.bin', 'C:\\very\\long\\path.bin'],
    ['file://%%bad', 'file://%%bad'],
    ['   ', ''],
  ])('%s → %s', (raw, expected) => expect(normalizeDroppedPath(raw)).toBe(expected))

  it('empties dropped and repeats removed, the first kept', () => {
    expect(normalizeDroppedPaths(['/a', ' ', 'file:///a', '/b', '/a'])).toEqual(['/a', '/b'])
  })
})

describe('staging a path', () => {
  it('adds the item, then a folder its full size, a picture its thumbnail; a repeat only notices', async () => {
    native.always('quick_file_info', (a: Record<string, unknown>) =>
      a.path === '/d'
        ? { name: 'd', size: 4096, is_dir: true }
        : { name: String(a.path).slice(1), size: 5, is_dir: false },
    )
    native.always('folder_recursive_size', 123456)
    native.always('get_file_thumbnail', 'data:image/jpeg;base64,T')
    const s = staging()
    const pending = usePendingStore()
    native.manual('folder_recursive_size')
    const folder = s.stagePath('/d')
    await flushPromises()
    expect(pending.get('B')[0]).toMatchObject({
      path: '/d',
      name: 'd',
      size: 4096,
      isFolder: true,
      sizeComputing: true,
    })
    expect(pending.get('B')[0].id).toMatch(/^pending_\d+_[0-9a-z]{6}$/)
    native.answer('folder_recursive_size', 123456)
    await folder
    expect(pending.get('B')[0]).toMatchObject({ size: 123456, sizeComputing: false })
    await s.stagePaths(['/p.PNG', '/notes.txt', '/d'])
    expect(pending.get('B').map((f) => f.name)).toEqual(['d', 'p.PNG', 'notes.txt'])
    expect(pending.get('B')[1].thumbnail).toBe('data:image/jpeg;base64,T')
    expect(argsOf('get_file_thumbnail')).toEqual([
      { fileName: 'p.PNG', sourcePath: '/p.PNG', savedPath: null, maxSize: 320 },
    ])
    expect(errors).toEqual([['该项已在待发送区', 2500]])
  })

  it('a folder size failure keeps the quick size; a quick info failure stages nothing silently', async () => {
    native.always('quick_file_info', (a: Record<string, unknown>) => {
      if (a.path === '/gone') throw 'No such file'
      return { name: 'd', size: 4096, is_dir: true }
    })
    native.alwaysFail('folder_recursive_size', 'denied')
    const s = staging()
    await s.stagePaths(['/gone', '/d'])
    expect(
      usePendingStore()
        .get('B')
        .map((f) => [f.size, f.sizeComputing]),
    ).toEqual([[4096, false]])
    expect(errors).toEqual([])
  })

  it('pickers: several files in order, one folder, a cancel stages nothing', async () => {
    native.always('quick_file_info', (a: Record<string, unknown>) => ({
      name: String(a.path),
      size: 1,
      is_dir: a.path === '/f',
    }))
    native.always('folder_recursive_size', 1)
    const s = staging()
    native.always('plugin:dialog|open', ['/a', '/b'])
    await s.pickFiles()
    native.always('plugin:dialog|open', '/f')
    await s.pickFolder()
    native.always('plugin:dialog|open', null)
    await s.pickFiles()
    expect(
      usePendingStore()
        .get('B')
        .map((f) => f.path),
    ).toEqual(['/a', '/b', '/f'])
    expect(argsOf('plugin:dialog|open')[0]).toEqual({ options: { multiple: true, title: '选择要发送的文件' } })
    expect(argsOf('plugin:dialog|open')[1]).toEqual({
      options: { directory: true, multiple: false, title: '选择要发送的文件夹' },
    })
  })
})

describe('saving pasted data', () => {
  const files = new Set<string>()
  function fakeFs() {
    files.clear()
    native.always('plugin:path|resolve_directory', '/data/app')
    native.always('plugin:path|join', (a: Record<string, unknown>) => (a.paths as string[]).join('/'))
    native.always('plugin:fs|mkdir', null)
    native.always('plugin:fs|exists', (a: Record<string, unknown>) => files.has(String(a.path)))
    native.always('plugin:fs|write_file', (a: Record<string, unknown>) => (files.add(String(a.path)), null))
    native.always('get_file_thumbnail', 'data:image/jpeg;base64,T')
  }

  it('three pastes within one second get three names, none replacing another', async () => {
    fakeFs()
    const s = staging()
    const at = new Date(2025, 2, 7, 9, 8, 7)
    for (let i = 0; i < 3; i++) await s.savePasted(new Uint8Array([i]), 'paste_20250307_090807.png', at)
    expect([...files]).toEqual([
      '/data/app/paste/2025-03-07/paste_20250307_090807.png',
      '/data/app/paste/2025-03-07/paste_20250307_090807_090807.png',
      '/data/app/paste/2025-03-07/paste_20250307_090807_090807_2.png',
    ])
    expect(argsOf('plugin:fs|mkdir')[0]).toEqual({ path: '/data/app/paste/2025-03-07', options: { recursive: true } })
    const staged = usePendingStore().get('B')
    expect(staged.map((f) => [f.name, f.size, f.thumbnail])).toEqual(
      Array(3).fill(['paste_20250307_090807.png', 1, 'data:image/jpeg;base64,T']),
    )
    expect(new Set(staged.map((f) => f.path)).size).toBe(3)
  })

  it('a name without an extension gets the time at its end; a failure is the notice for 2 s', async () => {
    fakeFs()
    files.add('/data/app/paste/2025-03-07/pasted_file')
    const s = staging()
    await s.savePasted(new Uint8Array([1]), 'pasted_file', new Date(2025, 2, 7, 1, 2, 3))
    expect(files.has('/data/app/paste/2025-03-07/pasted_file_010203')).toBe(true)
    native.alwaysFail('plugin:fs|write_file', '')
    await s.savePasted(new Uint8Array([1]), 'x.png', new Date(2025, 2, 7, 1, 2, 3))
    expect(errors).toEqual([['文件发送失败', 2000]])
  })

  it('menu paste: clipboard files first, then the picture as PNG, else text is left to the caller', async () => {
    fakeFs()
    native.always('quick_file_info', { name: 'c.txt', size: 3, is_dir: false })
    const s = staging()
    const encode = vi.fn(async () => new Uint8Array([137, 80, 78, 71]))
    native.always('read_clipboard_files', ['/c.txt'])
    expect(await s.pasteFromMenu(encode)).toBe(true)
    expect(
      usePendingStore()
        .get('B')
        .map((f) => f.path),
    ).toEqual(['/c.txt'])
    native.always('read_clipboard_files', [])
    native.always('plugin:clipboard-manager|read_image', { width: 1, height: 1, rgba: btoa('\x01\x02\x03\x04') })
    expect(await s.pasteFromMenu(encode)).toBe(true)
    expect(encode).toHaveBeenCalledWith(new Uint8Array([1, 2, 3, 4]), 1, 1)
    expect([...files].some((f) => /\/paste_\d{8}_\d{6}\.png$/.test(f))).toBe(true)
    native.alwaysFail('read_clipboard_files', 'x')
    native.always('plugin:clipboard-manager|read_image', { width: 0, height: 0, rgba: '' })
    expect(await s.pasteFromMenu(encode)).toBe(false)
  })

  it('paste event: clipboard paths first; without paths the first typed blob is saved; plain text is left alone', async () => {
    fakeFs()
    native.always('quick_file_info', { name: 'p', size: 1, is_dir: false })
    const s = staging()
    const event = (files: File[], types: string[] = files.length ? ['Files'] : ['text/plain']) =>
      ({
        clipboardData: { items: files.map((f) => ({ kind: 'file', getAsFile: () => f })), files, types },
      }) as unknown as ClipboardEvent
    expect(s.onPasteEvent(event([]))).toBe(false)
    native.always('read_clipboard_file_paths', ['/from/clip'])
    expect(s.onPasteEvent(event([new File(['x'], 'a.png', { type: 'image/png' })]))).toBe(true)
    await flushPromises()
    expect(
      usePendingStore()
        .get('B')
        .map((f) => f.path),
    ).toEqual(['/from/clip'])
    native.always('read_clipboard_file_paths', [])
    s.onPasteEvent(event([new File(['xy'], 'shot.png', { type: 'image/png' })]))
    await flushPromises()
    await new Promise((r) => setTimeout(r, 0))
    await flushPromises()
    expect(usePendingStore().get('B').slice(-1)[0]?.name).toMatch(/^paste_\d{8}_\d{6}\.png$/)
    native.alwaysFail('read_clipboard_file_paths', 'x')
    expect(s.onPasteEvent(event([], ['Files']))).toBe(true)
    await flushPromises()
    expect(
      vi
        .mocked(console.warn)
        .mock.calls.some((c) => c[0] === '[paste] fast-path failed and no blob snapshot; paste lost'),
    ).toBe(true)
  })
})
