/** Messages further apart than this get a time separator between them. */
export const SEPARATOR_GAP_MS = 5 * 60 * 1000

const timeOf = (iso: string | null | undefined) => {
  const t = new Date(iso ?? '').getTime()
  return Number.isNaN(t) ? null : t
}

export function needsSeparator(prev: string | null | undefined, cur: string): boolean {
  const c = timeOf(cur)
  if (c === null) return false
  if (prev === undefined || prev === null) return true
  const p = timeOf(prev)
  return p !== null && c - p > SEPARATOR_GAP_MS
}

const two = (n: number) => String(n).padStart(2, '0')

/**
 * The separator text in the Chinese (China) manner whatever the page language: 09:05 today,
 * "<yesterday> 23:59", else "12/14 09:05" (no year). An unreadable time gives "".
 */
export function separatorLabel(iso: string, yesterdayWord: string, now: Date = new Date()): string {
  const t = timeOf(iso)
  if (t === null) return ''
  const d = new Date(t)
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`
  const sameDay = (a: Date, b: Date) =>
    a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate()
  if (sameDay(d, now)) return hm
  if (sameDay(d, new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1))) return `${yesterdayWord} ${hm}`
  return `${d.getMonth() + 1}/${d.getDate()} ${hm}`
}
