import { describe, expect, it } from 'vitest'
import { clampMenu, counter, storedHeight } from './composerRules'

describe('composer rules', () => {
  it.each([
    [null, 72],
    ['', 72],
    ['0', 72],
    ['abc', 72],
    ['30', 48],
    ['500', 400],
    ['120.6', 121],
    ['-20', 48],
  ])('stored height %s → %s', (raw, h) => expect(storedHeight(raw)).toBe(h))

  it.each([
    [4499, null],
    [4500, { remaining: 500, red: false }],
    [4899, { remaining: 101, red: false }],
    [4900, { remaining: 100, red: true }],
    [4901, { remaining: 99, red: true }],
  ])('counter at %s', (n, expected) => expect(counter(n)).toEqual(expected))

  it('a menu near the bottom-right corner stays inside with 8 px', () => {
    expect(clampMenu(790, 490, 160, 176, 800, 500)).toEqual({ x: 632, y: 316 })
    expect(clampMenu(2, 3, 160, 176, 800, 500)).toEqual({ x: 8, y: 8 })
  })
})
