export const HEIGHT_KEY = 'chat.inputHeight'
export const HEIGHT_DEFAULT = 72
export const HEIGHT_MIN = 48
export const HEIGHT_MAX = 400
export const COUNTER_FROM = 4500
export const COUNTER_RED_AT = 100

export const clampHeight = (h: number) => Math.round(Math.min(HEIGHT_MAX, Math.max(HEIGHT_MIN, h)))

/** The stored text box height: missing, zero or unreadable gives the default. */
export function storedHeight(raw: string | null): number {
  const n = Number(raw)
  if (raw === null || raw.trim() === '' || !Number.isFinite(n) || n === 0) return HEIGHT_DEFAULT
  return clampHeight(n)
}

/** The counter under the box: none below 4500 code units, red from 100 remaining. */
export function counter(length: number, limit = 5000): { remaining: number; red: boolean } | null {
  if (length < COUNTER_FROM) return null
  const remaining = limit - length
  return { remaining, red: remaining <= COUNTER_RED_AT }
}

/** A menu of w × h at the pointer, kept inside the window with a margin. */
export function clampMenu(x: number, y: number, w: number, h: number, vw: number, vh: number, margin = 8) {
  return {
    x: Math.max(margin, Math.min(x, vw - w - margin)),
    y: Math.max(margin, Math.min(y, vh - h - margin)),
  }
}
