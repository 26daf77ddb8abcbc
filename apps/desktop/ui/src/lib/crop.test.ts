import { describe, expect, it } from 'vitest'
import { clamp, moveTo, setScale, sourceSquare, startCrop, wheel } from './crop'
import { cardPosition } from './profileCard'

describe('crop view', () => {
  it.each([
    [560, 280, { s: 1, x: -140, y: 0 }],
    [280, 560, { s: 1, x: 0, y: -140 }],
    [100, 50, { s: 5.6, x: -140, y: 0 }],
    [1000, 1000, { s: 0.28, x: 0, y: 0 }],
  ])('a %i × %i photo starts covering the view, centred', (w, h, start) => {
    const c = startCrop(w, h)
    expect({ s: c.s, x: c.x, y: c.y }).toEqual(start)
    expect(c.m).toBe(c.s)
  })

  it('wheel zoom keeps the centre fixed and stops at five times the least scale, and down stops at it', () => {
    let c = startCrop(560, 280)
    c = wheel(c, -100)
    expect(c.s).toBeCloseTo(1.05)
    // The view's centre (140, 140) shows the same photo point: (140 - x) / s is unchanged.
    expect((140 - c.x) / c.s).toBeCloseTo(280)
    expect((140 - c.y) / c.s).toBeCloseTo(140)
    for (let i = 0; i < 200; i++) c = wheel(c, -1)
    expect(c.s).toBe(5)
    for (let i = 0; i < 200; i++) c = wheel(c, 1)
    expect(c.s).toBe(1)
    expect(c).toEqual(clamp(c))
  })

  it('dragging right stops when the left edge of the photo reaches the view, and no edge ever shows', () => {
    const c = startCrop(560, 280)
    expect(moveTo(c, c.x + 100, 0).x).toBe(-40)
    expect(moveTo(c, c.x + 500, 0).x).toBe(0)
    expect(moveTo(c, -1000, 50)).toMatchObject({ x: -280, y: 0 })
  })

  it('the slider keeps the top-left corner unless the clamp has to move the photo', () => {
    const c = moveTo(startCrop(560, 280), -100, 0)
    expect(setScale(c, 2)).toMatchObject({ s: 2, x: -100, y: 0 })
    const zoomed = { ...setScale(c, 2), x: -800, y: -250 }
    expect(setScale(zoomed, 1)).toMatchObject({ s: 1, x: -280, y: 0 })
    expect(setScale(c, 9).s).toBe(5)
  })

  it('the saved square is what the view shows', () => {
    const c = moveTo(setScale(startCrop(560, 280), 2), -300, -100)
    expect(sourceSquare(c)).toEqual({ left: 150, top: 50, side: 140 })
  })
})

describe('own-profile card placement', () => {
  it.each([
    [{ x: 72, y: 20 }, 1000, 700, { left: 72, top: 20 }],
    [{ x: 900, y: 20 }, 1000, 700, { left: 612, top: 20 }],
    [{ x: 72, y: 600 }, 1000, 700, { left: 72, top: 392 }],
    [{ x: 72, y: 200 }, 800, 250, { left: 72, top: 8 }],
    [{ x: 612, y: 392 }, 1000, 700, { left: 612, top: 392 }],
  ])('anchor %j in %i × %i opens at %j', (anchor, w, h, pos) => {
    expect(cardPosition(anchor, w, h)).toEqual(pos)
  })
})
