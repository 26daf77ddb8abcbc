import type { ContactEntry } from '../stores/discovery'
import type { DeviceItem, MessageRecord, SessionRecord } from '../types/records'
import { parsePayloadObject } from './payload'

export const WIDTH_KEY = 'contacts.sidebarWidth'
export const MIN_WIDTH = 180
export const MAX_WIDTH = 480
export const DEFAULT_WIDTH = 260

export function clampWidth(w: number): number {
  return Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, Math.round(w)))
}

/** The stored width read as a decimal integer; missing, unreadable or zero gives the default. */
export function parseStoredWidth(text: string | null | undefined): number {
  const n = Number.parseInt(text ?? '', 10)
  if (!Number.isFinite(n) || n === 0) return DEFAULT_WIDTH
  return clampWidth(n)
}

export interface LatestMessage {
  at: string
  preview: string
}

/** The conversation of the device with the latest time (the first among equal times). */
export function latestMessageFor(deviceId: string, sessions: readonly SessionRecord[]): LatestMessage | null {
  let best: LatestMessage | null = null
  for (const s of sessions) {
    if (s.peer_device_id !== deviceId || !s.last_message_at || !s.last_message_preview) continue
    if (!best || s.last_message_at > best.at) best = { at: s.last_message_at, preview: s.last_message_preview }
  }
  return best
}

export interface ContactRow extends ContactEntry {
  latest: LatestMessage | null
}

/** Visible rows: hidden devices left out; pinned, then with a latest message (newest first), then online, then by name. */
export function contactRows(entries: readonly ContactEntry[], sessions: readonly SessionRecord[]): ContactRow[] {
  return entries
    .filter((e) => !e.device.is_hidden)
    .map((e) => ({ ...e, latest: latestMessageFor(e.device.id, sessions) }))
    .sort((a, b) => {
      if (a.device.is_pinned !== b.device.is_pinned) return a.device.is_pinned ? -1 : 1
      if (!!a.latest !== !!b.latest) return a.latest ? -1 : 1
      if (a.latest && b.latest && a.latest.at !== b.latest.at) return a.latest.at > b.latest.at ? -1 : 1
      if (a.isOnline !== b.isOnline) return a.isOnline ? -1 : 1
      return (a.device.name ?? '').localeCompare(b.device.name ?? '')
    })
}

export type TimeLabel = { kind: 'time'; text: string } | { kind: 'yesterday' } | { kind: 'date'; text: string }

const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate()

/** Today: the local time of day in the system's format; yesterday; else month/day. */
export function timeLabel(iso: string, now: Date = new Date()): TimeLabel | null {
  const t = new Date(iso)
  if (Number.isNaN(t.getTime())) return null
  if (sameDay(t, now)) return { kind: 'time', text: t.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }) }
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1)
  if (sameDay(t, yesterday)) return { kind: 'yesterday' }
  return { kind: 'date', text: `${t.getMonth() + 1}/${t.getDate()}` }
}

export const REMARK_MAX = 32

export const unreadText = (n: number) => (n > 99 ? '99+' : String(n))

export const MENU_W = 160
export const MENU_H = 230

/** Keeps a 160 × 230 menu 8 px inside the window. */
export function menuPosition(x: number, y: number, winW: number, winH: number): { x: number; y: number } {
  return { x: Math.min(x, winW - MENU_W - 8), y: Math.min(y, winH - MENU_H - 8) }
}

export type HitSummary = { text: string } | { key: 'file.file' }

/** What a search hit shows: the text, the file's name, else the raw payload. */
export function hitSummary(m: MessageRecord): HitSummary {
  const p = parsePayloadObject(m.payload)
  if (!p) return { text: m.payload ?? '' }
  if (m.msg_type === 'text') {
    const text = typeof p.text === 'string' ? p.text : ''
    return { text: text || m.payload }
  }
  if (m.msg_type === 'file') {
    const name = typeof p.file_name === 'string' ? p.file_name : ''
    return name ? { text: name } : { key: 'file.file' }
  }
  return { text: m.payload }
}

/** A port text read as a decimal integer; none, unreadable or 0 gives null (the default port). */
export function parsePort(text: string): number | null {
  if (text.trim() === '') return null
  const n = Number.parseInt(text, 10)
  return Number.isFinite(n) && n !== 0 ? n : null
}

export function shortFingerprint(fp: string): string {
  return fp.length > 24 ? `${fp.slice(0, 12)}…${fp.slice(-8)}` : fp
}

export function platformLabel(platform: string | null | undefined): string {
  const p = platform ?? ''
  return p ? p[0].toUpperCase() + p.slice(1) : ''
}

export const isMobile = (d: Pick<DeviceItem, 'platform'>) => d.platform === 'ios' || d.platform === 'android'

/** A device item for an address connected by hand, built from the connection's answer. */
export interface ConnectResult {
  session_id: string
  device_id: string
  device_name: string
  device_ip: string
  device_port: number
  device_platform: string
}

export function deviceFromConnectResult(r: ConnectResult): DeviceItem {
  return {
    id: r.device_id,
    name: r.device_name,
    platform: r.device_platform,
    ip: r.device_ip,
    port: r.device_port,
    fingerprint: '',
    nickname: r.device_name,
    avatar: null,
    is_pinned: false,
    is_muted: false,
    is_hidden: false,
  }
}
