import { native } from '../bridge'
import { clipboard, dialog, fs, path as paths } from '../bridge/plugins'
import { i18n } from '../i18n'
import { isPictureName } from '../lib/files'
import { newPendingId, usePendingStore } from '../stores/pending'
import type { QuickInfo } from '../types/records'
import { showFailure, type Notices } from './fileHost'

const ALREADY_STAGED_MS = 2500
const SAVE_FAILED_MS = 2000
const STAGED_THUMBNAIL = 320

const t = (key: string) => i18n.global.t(key)
const pad = (n: number) => String(n).padStart(2, '0')
export const stamp = (d: Date) =>
  `${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}_${pad(d.getHours())}${pad(d.getMinutes())}${pad(d.getSeconds())}`
const day = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
const timeOfDay = (d: Date) => `${pad(d.getHours())}${pad(d.getMinutes())}${pad(d.getSeconds())}`

/** Stem and extension: the extension starts at the last dot unless that dot comes first. */
function splitName(name: string): [string, string] {
  const dot = name.lastIndexOf('.')
  return dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, '']
}

/**
 * A free name in `folder`: the name itself, else with the time of day added, else with
 * "_2", "_3"… after that, so pastes within one second never replace each other.
 */
export async function freeName(folder: string, name: string, now: Date): Promise<string> {
  let full = await paths.join(folder, name)
  if (!(await fs.exists(full))) return full
  const [stem, ext] = splitName(name)
  const timed = `${stem}_${timeOfDay(now)}`
  full = await paths.join(folder, `${timed}${ext}`)
  for (let n = 2; await fs.exists(full); n++) full = await paths.join(folder, `${timed}_${n}${ext}`)
  return full
}

export interface StagingContext {
  /** The device whose conversation is open right now, or null. */
  deviceId: () => string | null
  notices: Notices
}

/** The single staging step every source ends in, and the sources themselves. */
export function useStaging(ctx: StagingContext) {
  const pending = usePendingStore()

  async function addThumbnail(deviceId: string, id: string, name: string, sourcePath: string) {
    if (!isPictureName(name)) return
    try {
      const url = await native.get_file_thumbnail({
        fileName: name,
        sourcePath,
        savedPath: null,
        maxSize: STAGED_THUMBNAIL,
      })
      if (typeof url === 'string' && url) pending.setThumbnail(deviceId, id, url)
    } catch {
      // No picture: the card shows its glyph.
    }
  }

  async function stagePath(path: string): Promise<void> {
    const before = ctx.deviceId()
    if (before && pending.get(before).some((f) => f.path === path)) {
      ctx.notices.showError(t('chat.alreadyStaged'), ALREADY_STAGED_MS)
      return
    }
    let info: QuickInfo
    try {
      info = await native.quick_file_info({ path })
    } catch {
      return
    }
    const deviceId = ctx.deviceId()
    if (!deviceId) return
    const id = newPendingId()
    pending.add(deviceId, [
      { id, path, name: info.name, size: info.size, isFolder: info.is_dir, sizeComputing: info.is_dir },
    ])
    if (info.is_dir) {
      try {
        pending.setSize(deviceId, id, await native.folder_recursive_size({ path }))
      } catch {
        pending.setSize(deviceId, id, info.size)
      }
    } else {
      await addThumbnail(deviceId, id, info.name, path)
    }
  }

  async function stagePaths(list: readonly string[]): Promise<void> {
    for (const p of list) await stagePath(p)
  }

  async function pickFiles(): Promise<void> {
    let chosen: string | string[] | null
    try {
      chosen = await dialog.open({ multiple: true, title: t('dialog.selectFile') })
    } catch (e) {
      console.warn('file picker failed:', e)
      return
    }
    if (chosen) await stagePaths(Array.isArray(chosen) ? chosen : [chosen])
  }

  async function pickFolder(): Promise<void> {
    let chosen: string | string[] | null
    try {
      chosen = await dialog.open({ directory: true, multiple: false, title: t('dialog.selectFolder') })
    } catch (e) {
      console.warn('folder picker failed:', e)
      return
    }
    const one = Array.isArray(chosen) ? chosen[0] : chosen
    if (one) await stagePath(one)
  }

  /** Saves pasted bytes under the paste folder of today and stages the file. */
  async function savePasted(bytes: Uint8Array, name: string, now = new Date()): Promise<void> {
    try {
      const root = await paths.appDataDir()
      const folder = await paths.join(root, 'paste', day(now))
      await fs.mkdir(folder, { recursive: true })
      const full = await freeName(folder, name, now)
      await fs.writeFile(full, bytes)
      const deviceId = ctx.deviceId()
      if (!deviceId) return
      const id = newPendingId()
      pending.add(deviceId, [{ id, path: full, name, size: bytes.length, isFolder: false, sizeComputing: false }])
      await addThumbnail(deviceId, id, name, full)
    } catch (e) {
      showFailure(ctx.notices, 'chat.fileSendFailed', e, SAVE_FAILED_MS)
    }
  }

  async function clipboardPaths(read: () => Promise<string[]>): Promise<string[] | null> {
    const list = await read()
    return Array.isArray(list) && list.length > 0 ? list : null
  }

  /**
   * A paste event in the text box. Answers true when it took the paste (the caller then
   * prevents the default); false lets the text box paste text itself.
   */
  function onPasteEvent(e: ClipboardEvent): boolean {
    const data = e.clipboardData
    if (!data) return false
    const blobs: File[] = []
    const seen = new Set<string>()
    const keep = (f: File | null) => {
      if (!f) return
      const key = `${f.name}\u0000${f.size}\u0000${f.type}`
      if (seen.has(key)) return
      seen.add(key)
      blobs.push(f)
    }
    for (const item of Array.from(data.items ?? [])) if (item.kind === 'file') keep(item.getAsFile())
    for (const f of Array.from(data.files ?? [])) keep(f)
    if (blobs.length === 0 && !Array.from(data.types ?? []).includes('Files')) return false
    void (async () => {
      let fast: string[] | null = null
      let failed = false
      try {
        fast = await clipboardPaths(native.read_clipboard_file_paths)
      } catch {
        failed = true
      }
      if (fast) return stagePaths(fast)
      if (failed && blobs.length === 0) {
        console.warn('[paste] fast-path failed and no blob snapshot; paste lost')
        return
      }
      const blob = blobs.find((b) => b.type !== '')
      if (!blob) return
      const name = blob.type.startsWith('image/')
        ? `paste_${stamp(new Date())}.${blob.type.slice(6) || 'png'}`
        : blob.name || 'pasted_file'
      await savePasted(await blobBytes(blob), name)
    })()
    return true
  }

  /**
   * The text box menu's paste: files, then a picture, else null so the caller pastes text.
   * `encodePng` turns RGBA pixels into PNG bytes.
   */
  async function pasteFromMenu(
    encodePng: (rgba: Uint8Array, w: number, h: number) => Promise<Uint8Array>,
  ): Promise<boolean> {
    let list: string[] | null = null
    try {
      list = await clipboardPaths(native.read_clipboard_files)
    } catch {
      list = null
    }
    if (list) {
      await stagePaths(list)
      return true
    }
    try {
      const img = await clipboard.readImage()
      if (img.width > 0 && img.height > 0 && img.rgba.length > 0) {
        const png = await encodePng(img.rgba, img.width, img.height)
        await savePasted(png, `paste_${stamp(new Date())}.png`)
        return true
      }
    } catch {
      // No picture on the clipboard.
    }
    return false
  }

  return { stagePath, stagePaths, pickFiles, pickFolder, savePasted, onPasteEvent, pasteFromMenu }
}

function blobBytes(blob: Blob): Promise<Uint8Array> {
  if (typeof blob.arrayBuffer === 'function') return blob.arrayBuffer().then((b) => new Uint8Array(b))
  return new Promise((resolve, reject) => {
    const r = new FileReader()
    r.onload = () => resolve(new Uint8Array(r.result as ArrayBuffer))
    r.onerror = () => reject(r.error)
    r.readAsArrayBuffer(blob)
  })
}

/** RGBA pixels drawn on a canvas and encoded as PNG. */
export function encodePngOnCanvas(rgba: Uint8Array, width: number, height: number): Promise<Uint8Array> {
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  const ctx = canvas.getContext('2d')
  if (!ctx) return Promise.reject(new Error('no 2d canvas'))
  ctx.putImageData(new ImageData(new Uint8ClampedArray(rgba), width, height), 0, 0)
  return new Promise((resolve, reject) =>
    canvas.toBlob(
      (b) =>
        b ? b.arrayBuffer().then((a) => resolve(new Uint8Array(a)), reject) : reject(new Error('png encode failed')),
      'image/png',
    ),
  )
}
