import { describe, expect, it } from 'vitest'
import { anchorRow, restoredScrollTop, type ReadingPlace } from './readingPlace'

describe('the row under the reader', () => {
  it.each([
    [
      'the first row reaching below the top edge, even partly hidden',
      [
        { id: 'a', top: -80, bottom: -20 },
        { id: 'b', top: -20, bottom: 40 },
        { id: 'c', top: 40, bottom: 100 },
      ],
      { id: 'b', offset: -20 },
    ],
    [
      'the last row when all lie above the top edge',
      [
        { id: 'a', top: -120, bottom: -60 },
        { id: 'b', top: -60, bottom: 0 },
      ],
      { id: 'b', offset: -60 },
    ],
    ['none without rows', [], null],
  ])('is %s', (_, rows, expected) => {
    expect(anchorRow(rows)).toEqual(expected)
  })
})

describe('putting the reader back after older rows went in front', () => {
  const before: ReadingPlace = { scrollTop: 0, scrollHeight: 1500, anchor: { id: 'h80', offset: 24 } }
  it.each([
    // 50 rows of 48 px in front: the row is 2400 px further down.
    ['only older rows came', { scrollTop: 0, scrollHeight: 3900, anchorOffset: 2424 }, 2400],
    ['a message was added at the end meanwhile', { scrollTop: 0, scrollHeight: 3960, anchorOffset: 2424 }, 2400],
    ['an older row grew after it was drawn', { scrollTop: 0, scrollHeight: 3930, anchorOffset: 2454 }, 2430],
    ['the browser already kept the row in place', { scrollTop: 2400, scrollHeight: 3900, anchorOffset: 24 }, 2400],
    [
      'the row is gone: by the growth of the scroll height',
      { scrollTop: 0, scrollHeight: 3900, anchorOffset: null },
      2400,
    ],
  ])('when %s', (_, now, expected) => {
    expect(restoredScrollTop(before, now)).toBe(expected)
  })

  it('falls back to the growth when no row was shown before', () => {
    expect(
      restoredScrollTop(
        { scrollTop: 10, scrollHeight: 500, anchor: null },
        { scrollTop: 10, scrollHeight: 2900, anchorOffset: 5 },
      ),
    ).toBe(2410)
  })
})
