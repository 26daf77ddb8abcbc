/** Width of a text: a character whose first UTF-16 unit is above 127 counts 2, others 1. */
export function textWidth(text: string): number {
  let w = 0
  for (const ch of text) w += ch.charCodeAt(0) > 127 ? 2 : 1
  return w
}

/** The saved name, else the offered name, else null (the caller shows its "file" text). */
export function fileNameOf(payload: Record<string, unknown>): string | null {
  for (const key of ['saved_name', 'file_name']) {
    const v = payload[key]
    if (typeof v === 'string' && v !== '') return v
  }
  return null
}

function prefixWithin(chars: string[], budget: number): string {
  let w = 0
  let i = 0
  for (; i < chars.length; i++) {
    const cw = textWidth(chars[i])
    if (w + cw > budget) break
    w += cw
  }
  return chars.slice(0, i).join('')
}

function suffixWithin(chars: string[], budget: number): string {
  let w = 0
  let i = chars.length
  for (; i > 0; i--) {
    const cw = textWidth(chars[i - 1])
    if (w + cw > budget) break
    w += cw
  }
  return chars.slice(i).join('')
}

/** A long name cut in the middle, keeping its extension: head + "..." + tail + extension. */
export function shortFileName(name: string, budget = 44): string {
  if (textWidth(name) <= budget) return name
  const chars = Array.from(name)
  const dot = chars.lastIndexOf('.')
  const hasExt = dot > 0 && chars.length - dot < 12
  const ext = hasExt ? chars.slice(dot).join('') : ''
  const stem = hasExt ? chars.slice(0, dot) : chars
  const room = Math.max(8, budget - (3 + textWidth(ext)))
  const headShare = Math.ceil(room * 0.6)
  const head = prefixWithin(stem, headShare)
  const tail = suffixWithin(stem, room - headShare)
  return `${head}...${tail}${ext}`
}

/** The name a file message shows: saved name, else offered name, else the "file" text. */
export function fileDisplayName(payload: Record<string, unknown>, fallback: string): string {
  return fileNameOf(payload) ?? fallback
}

/** The card's size text from the payload's `file_size`; empty for none or 0. */
export function formatFileSize(payload: Record<string, unknown>): string {
  const n = Number(payload.file_size ?? 0)
  if (!Number.isFinite(n) || n <= 0) return ''
  if (n < 1024) return `${n} B`
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KB`
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`
  return `${(n / 1024 ** 3).toFixed(1)} GB`
}

const PICTURE_EXTS = new Set(['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp'])
const THUMBNAIL_EXTS = new Set([
  ...PICTURE_EXTS,
  ...'heic heif tiff tif pdf doc docx xls xlsx ppt pptx pages numbers key rtf txt csv ai psd svg eps mp4 mov avi mkv webm'.split(
    ' ',
  ),
])

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.')
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase()
}
export const isPictureName = (name: string) => PICTURE_EXTS.has(extensionOf(name))
export const mayHaveThumbnail = (name: string) => THUMBNAIL_EXTS.has(extensionOf(name))
