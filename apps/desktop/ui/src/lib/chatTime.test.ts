import { describe, expect, it } from 'vitest'
import { needsSeparator, separatorLabel } from './chatTime'

const iso = (d: Date) => d.toISOString()

describe('time separators', () => {
  const base = new Date(2025, 2, 7, 10, 0, 0)
  it.each([
    ['the first message', null, base, true],
    ['5 min apart', base, new Date(base.getTime() + 300_000), false],
    ['5 min 1 ms apart', base, new Date(base.getTime() + 300_001), true],
    ['an unreadable time', base, 'soon', false],
    ['after an unreadable time', 'soon', base, false],
  ])('%s', (_, prev, cur, expected) => {
    const p = prev === null ? null : typeof prev === 'string' ? prev : iso(prev)
    const c = typeof cur === 'string' ? cur : iso(cur)
    expect(needsSeparator(p, c)).toBe(expected)
  })

  const now = new Date(2025, 2, 7, 15, 0)
  it.each([
    ['today', new Date(2025, 2, 7, 9, 5), '09:05'],
    ['yesterday 23:59', new Date(2025, 2, 6, 23, 59), 'Yesterday 23:59'],
    ['three days ago, no year', new Date(2025, 2, 4, 8, 30), '3/4 08:30'],
    ['last year, still no year', new Date(2024, 11, 14, 21, 0), '12/14 21:00'],
  ])('%s', (_, when, label) => expect(separatorLabel(iso(when), 'Yesterday', now)).toBe(label))

  it('an unreadable time has an empty label', () => expect(separatorLabel('never', '昨天', now)).toBe(''))
})
