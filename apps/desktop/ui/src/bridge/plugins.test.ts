import { beforeEach, describe, expect, it } from 'vitest'
import { installFakeNative, type FakeNative } from '../test/fakeNative'
import { errorText } from './index'
import {
  appWindow,
  autostart,
  base64ToBytes,
  bytesToBase64,
  clipboard,
  dialog,
  fs,
  onDragDropEvent,
  path,
  shell,
  type DragDropEvent,
} from './plugins'

let native: FakeNative
beforeEach(() => {
  native = installFakeNative()
})

describe('plug-in calls', () => {
  it.each([
    ['window drag', () => appWindow.startDragging(), 'plugin:window|start_dragging', {}],
    ['maximise', () => appWindow.toggleMaximize(), 'plugin:window|internal_toggle_maximize', {}],
    [
      'open dialog',
      () => dialog.open({ directory: true, title: 'T' }),
      'plugin:dialog|open',
      { options: { directory: true, title: 'T' } },
    ],
    [
      'save dialog',
      () => dialog.save({ defaultPath: 'a.txt' }),
      'plugin:dialog|save',
      { options: { defaultPath: 'a.txt' } },
    ],
    ['open link', () => shell.open('https://example.org/x'), 'plugin:shell|open', { path: 'https://example.org/x' }],
    ['write text', () => clipboard.writeText('hi'), 'plugin:clipboard-manager|write_text', { text: 'hi' }],
    ['read text', () => clipboard.readText(), 'plugin:clipboard-manager|read_text', {}],
    ['data folder', () => path.appDataDir(), 'plugin:path|resolve_directory', { directory: 'AppData' }],
    ['join', () => path.join('/a', 'paste', 'x.png'), 'plugin:path|join', { paths: ['/a', 'paste', 'x.png'] }],
    [
      'mkdir',
      () => fs.mkdir('/a/paste', { recursive: true }),
      'plugin:fs|mkdir',
      { path: '/a/paste', options: { recursive: true } },
    ],
    ['exists', () => fs.exists('/a/x'), 'plugin:fs|exists', { path: '/a/x' }],
    [
      'write file',
      () => fs.writeFile('/a/x', new Uint8Array([1, 2, 255])),
      'plugin:fs|write_file',
      { path: '/a/x', data: 'AQL/' },
    ],
    ['autostart', () => autostart.isEnabled(), 'plugin:autostart|is_enabled', {}],
  ])('%s sends %s', (_name, call, cmd, args) => {
    void call().catch(() => {})
    expect(native.calls[0]).toMatchObject({ cmd, args })
  })

  it('decodes a clipboard picture and keeps refusals as the shell gave them', async () => {
    const p = clipboard.readImage()
    native.answer('plugin:clipboard-manager|read_image', {
      width: 1,
      height: 1,
      rgba: bytesToBase64(new Uint8Array([9, 8, 7, 6])),
    })
    expect(await p).toEqual({ width: 1, height: 1, rgba: new Uint8Array([9, 8, 7, 6]) })
    const q = fs.writeFile('/home/u/Documents/x', new Uint8Array())
    native.fail('plugin:fs|write_file', 'forbidden path: /home/u/Documents/x')
    await expect(q).rejects.toBe('forbidden path: /home/u/Documents/x')
  })

  it('round-trips bytes through base64, large buffers included', () => {
    const big = new Uint8Array(100_000).map((_, i) => (i * 7) & 0xff)
    const back = base64ToBytes(bytesToBase64(big))
    // Compared byte by byte in one pass: a deep equality of 100 000 elements takes half a second
    // on a quiet machine and ran past the test timeout on a loaded one.
    expect(back.length).toBe(big.length)
    expect(back.findIndex((b, i) => b !== big[i])).toBe(-1)
    expect(bytesToBase64(new Uint8Array())).toBe('')
  })
})

describe('window drags', () => {
  it('turns the four drag events into one stream and unlistens them together', () => {
    const seen: DragDropEvent[] = []
    const off = onDragDropEvent((e) => seen.push(e))
    native.emit('window-drag-enter', { paths: ['/a b.txt', '/c'], position: { x: 3, y: 4 } })
    native.emit('window-drag-over', { position: { x: 5, y: 6 } })
    native.emit('window-drag-drop', { paths: ['/a b.txt', '/c', 7], position: { x: 5, y: 6 } })
    native.emit('window-drag-leave', null)
    off()
    native.emit('window-drag-drop', { paths: ['/late'], position: { x: 0, y: 0 } })
    expect(seen).toEqual([
      { type: 'enter', paths: ['/a b.txt', '/c'], position: { x: 3, y: 4 } },
      { type: 'over', position: { x: 5, y: 6 } },
      { type: 'drop', paths: ['/a b.txt', '/c'], position: { x: 5, y: 6 } },
      { type: 'leave' },
    ])
  })
})

describe('errorText', () => {
  it.each([
    ['Session not ready', 'Session not ready'],
    [new Error('boom'), 'boom'],
    [{ message: 'from object' }, 'from object'],
    [{ code: 1 }, 'fallback'],
    ['', 'fallback'],
    [null, 'fallback'],
  ])('%j shows %j', (error, text) => {
    expect(errorText(error, 'fallback')).toBe(text)
  })
})
