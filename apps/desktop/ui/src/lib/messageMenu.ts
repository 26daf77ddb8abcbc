import type { LoadedMessage } from '../types/records'

export const MENU_W = 150
export const MENU_H_SELECTED = 140
export const MENU_H_FULL = 280
export const RECALL_WINDOW_MS = 120_000
const MARGIN = 8

export type MenuItem =
  | 'copy'
  | 'saveAs'
  | 'openFile'
  | 'showInFolder'
  | 'sep1'
  | 'forward'
  | 'favorite'
  | 'multiSelect'
  | 'quote'
  | 'recall'
  | 'sep2'
  | 'delete'

/** File messages on their way have no menu at all. */
export const hasNoMenu = (m: LoadedMessage) =>
  m.msg_type === 'file' && (m.status === 'sending' || m.status === 'pending_accept' || m.status === 'received')

export function canRecall(m: LoadedMessage, now: number): boolean {
  if (m.direction !== 'outgoing' || m.status === 'recalled' || m.msg_type === 'recalled') return false
  const at = Date.parse(m.created_at)
  return Number.isFinite(at) && now - at <= RECALL_WINDOW_MS
}

export interface FileMenuItems {
  copy: boolean
  fileActions: boolean
}

/** The full form's items in order, each present only when its condition holds. */
export function fullMenuItems(m: LoadedMessage, file: FileMenuItems, now: number): MenuItem[] {
  const copy = m.msg_type === 'text' || m.msg_type === 'voice' || file.copy
  const items: MenuItem[] = []
  if (copy) items.push('copy')
  if (file.fileActions) items.push('saveAs', 'openFile', 'showInFolder')
  if (copy || file.fileActions) items.push('sep1')
  items.push('forward', 'favorite', 'multiSelect', 'quote')
  if (canRecall(m, now)) items.push('recall')
  items.push('sep2', 'delete')
  return items
}

export function menuPosition(x: number, y: number, height: number, vw: number, vh: number) {
  let px = x
  let py = y
  if (px + MENU_W > vw - MARGIN) px = Math.max(MARGIN, vw - MENU_W - MARGIN)
  if (py + height > vh - MARGIN) py = Math.max(MARGIN, vh - height - MARGIN)
  return { x: px, y: py }
}

/** The rows from `a` to `b`, both included, in list order. */
export function rangeBetween(ids: readonly string[], a: string, b: string): string[] {
  const i = ids.indexOf(a)
  const j = ids.indexOf(b)
  if (i < 0 || j < 0) return []
  return ids.slice(Math.min(i, j), Math.max(i, j) + 1)
}
