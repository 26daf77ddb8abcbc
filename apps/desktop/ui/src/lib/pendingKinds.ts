import { extensionOf, formatFileSize } from './files'

export type PendingKind =
  'image' | 'video' | 'audio' | 'archive' | 'pdf' | 'doc' | 'executable' | 'code' | 'folder' | 'file'

const KINDS: [PendingKind, string][] = [
  ['image', 'png jpg jpeg gif webp bmp heic heif svg'],
  ['video', 'mp4 mkv mov avi webm flv wmv m4v'],
  ['audio', 'mp3 wav flac m4a aac ogg opus'],
  ['archive', 'zip rar 7z tar gz bz2 xz'],
  ['pdf', 'pdf'],
  ['doc', 'doc docx xls xlsx ppt pptx txt md rtf'],
  ['executable', 'exe msi dmg pkg app deb rpm apk'],
  ['code', 'js ts tsx jsx py rs go java c cpp h json yaml yml toml html css vue sh'],
]
const BY_EXT = new Map<string, PendingKind>(
  KINDS.flatMap(([k, exts]) => exts.split(' ').map((e) => [e, k] as [string, PendingKind])),
)

export function pendingKind(name: string, isFolder: boolean): PendingKind {
  if (isFolder) return 'folder'
  return BY_EXT.get(extensionOf(name)) ?? 'file'
}

const LABELLED = new Set<PendingKind>(['archive', 'pdf', 'doc', 'executable', 'code'])
export const extensionLabel = (name: string, kind: PendingKind) =>
  LABELLED.has(kind) ? extensionOf(name).toUpperCase().slice(0, 4) : ''

export const KIND_TILE: Record<PendingKind, string> = {
  image: 'bg-gray-100 text-gray-400',
  video: 'bg-violet-100 text-violet-500',
  audio: 'bg-pink-100 text-pink-500',
  archive: 'bg-orange-100 text-orange-500',
  pdf: 'bg-red-100 text-red-500',
  doc: 'bg-sky-100 text-sky-500',
  executable: 'bg-blue-100 text-blue-500',
  code: 'bg-indigo-100 text-indigo-500',
  folder: 'bg-amber-100 text-amber-500',
  file: 'bg-slate-100 text-slate-500',
}

/** The staged card's size text: as the file card will show it once sent, zero as "0 B". */
export function stagedSize(n: number): string {
  return formatFileSize({ file_size: n }) || '0 B'
}
