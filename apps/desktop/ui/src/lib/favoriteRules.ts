import type { FavoriteRecord } from '../stores/favorites'
import { extensionOf } from './files'
import { hasLink } from './links'

export const RECENT_MS = 604_800_000

export type CategoryId = 'all' | 'frequent' | 'text' | 'link' | 'file' | 'group' | 'recent'
export const CATEGORIES: { id: CategoryId; key: string; picker: string | null }[] = [
  { id: 'all', key: 'favorites.allCategory', picker: '📋' },
  { id: 'frequent', key: 'favorites.frequentSend', picker: '🚀' },
  { id: 'text', key: 'favorites.textType', picker: '💬' },
  { id: 'link', key: 'favorites.linkType', picker: null },
  { id: 'file', key: 'favorites.fileType', picker: '📎' },
  { id: 'group', key: 'favorites.chatRecordType', picker: '📝' },
  { id: 'recent', key: 'favorites.recentFav', picker: null },
]

export const isLinkFavorite = (f: FavoriteRecord) => f.msg_type === 'text' && hasLink(f.content_preview ?? '')

export function inCategory(f: FavoriteRecord, c: CategoryId, now = Date.now()): boolean {
  switch (c) {
    case 'all':
      return true
    case 'frequent':
      return f.use_count > 0
    case 'text':
      return f.msg_type === 'text'
    case 'link':
      return isLinkFavorite(f)
    case 'file':
      return f.msg_type === 'file' || f.msg_type === 'bundle'
    case 'group':
      return f.msg_type === 'group'
    case 'recent': {
      const at = Date.parse(f.favorited_at)
      return Number.isFinite(at) && at > now - RECENT_MS
    }
  }
}

export function filterFavorites(list: readonly FavoriteRecord[], c: CategoryId, query: string, now = Date.now()) {
  const q = query.trim().toLowerCase()
  return list.filter(
    (f) =>
      inCategory(f, c, now) &&
      (!q || (f.name ?? '').toLowerCase().includes(q) || (f.content_preview ?? '').toLowerCase().includes(q)),
  )
}

export const categoryCounts = (list: readonly FavoriteRecord[], now = Date.now()) =>
  Object.fromEntries(CATEGORIES.map((c) => [c.id, list.filter((f) => inCategory(f, c.id, now)).length])) as Record<
    CategoryId,
    number
  >

export interface GroupEntry {
  msg_type?: string
  content?: string
  direction?: string
  created_at?: string
}

export function groupEntries(f: FavoriteRecord): GroupEntry[] | null {
  try {
    const v = JSON.parse(f.content_preview || '[]')
    return Array.isArray(v) ? (v as GroupEntry[]) : null
  } catch {
    return null
  }
}

/** The title of a favorite; `picker` keeps the whole record text and says "no preview" for an empty bundle. */
export function favoriteTitle(f: FavoriteRecord, t: (k: string) => string, picker = false): string {
  if (f.name) return f.name
  if (f.msg_type === 'group') {
    const text = (groupEntries(f) ?? [])
      .map((e) => e.content ?? '')
      .filter(Boolean)
      .join(' | ')
    return text ? (picker ? text : Array.from(text).slice(0, 60).join('')) : t('favorites.chatRecordType')
  }
  if (f.msg_type === 'bundle') return f.content_preview || t(picker ? 'favorites.noPreview' : 'favorites.fileType')
  return f.content_preview || t('favorites.noPreview')
}

const hm = (d: Date) => d.toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit', hour12: false })
const md = (d: Date) => d.toLocaleDateString('zh-CN', { month: 'numeric', day: 'numeric' })

export function favoriteTime(iso: string, yesterday: string, picker = false, now = new Date()): string {
  const d = new Date(iso)
  if (Number.isNaN(d.getTime())) return ''
  const day = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime()
  const diff = Math.round((day(now) - day(d)) / 86_400_000)
  if (diff === 0) return hm(d)
  if (diff === 1) return picker ? yesterday : `${yesterday} ${hm(d)}`
  return picker ? md(d) : `${md(d)} ${hm(d)}`
}

/** The text a group favorite sends: "me"/peer name, ": ", content; empty entries dropped. */
export function groupText(f: FavoriteRecord, me: string): string | null {
  const entries = groupEntries(f)
  if (!entries) return null
  const lines = entries
    .map((e) => `${e.direction === 'outgoing' ? me : (f.peer_device_name ?? '')}: ${e.content ?? ''}`)
    .filter((line) => {
      const i = line.indexOf(': ')
      if (i < 0) return false
      const rest = line.slice(i + 2)
      const j = rest.indexOf(': ')
      return (j < 0 ? rest : rest.slice(0, j)) !== ''
    })
  return lines.join('\n')
}

const THUMBNAIL_EXTS = new Set(
  'jpg jpeg png gif webp bmp heic heif tiff tif pdf doc docx xls xlsx ppt pptx mp4 mov avi mkv webm svg'.split(' '),
)
export const FAVORITE_THUMBNAIL_MAX = 600

/** What to ask `get_file_thumbnail` for a favorite, or null when it gets no picture. */
export function favoriteThumbnailArgs(
  f: FavoriteRecord,
): { fileName: string; sourcePath: string; maxSize: number } | null {
  if (f.msg_type !== 'file' || !f.file_path || !f.content_preview || !f.file_exists) return null
  if (!THUMBNAIL_EXTS.has(extensionOf(f.content_preview))) return null
  return { fileName: f.content_preview, sourcePath: f.file_path, maxSize: FAVORITE_THUMBNAIL_MAX }
}
