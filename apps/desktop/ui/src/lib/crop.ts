// The crop view of the avatar picker: a square view the photo always covers.
export const VIEW = 280
export const OUTPUT = 128

export interface Crop {
  w: number
  h: number
  /** Scale of the photo in the view, and its least value (the photo just covers the view). */
  s: number
  m: number
  x: number
  y: number
}

export function startCrop(w: number, h: number): Crop {
  const s = VIEW / Math.min(w, h)
  return { w, h, s, m: s, x: (VIEW - w * s) / 2, y: (VIEW - h * s) / 2 }
}

export function clamp(c: Crop): Crop {
  return {
    ...c,
    x: Math.min(0, Math.max(VIEW - c.w * c.s, c.x)),
    y: Math.min(0, Math.max(VIEW - c.h * c.s, c.y)),
  }
}

const limit = (c: Crop, s: number) => Math.min(Math.max(s, c.m), 5 * c.m)

/** Wheel zoom about the view's centre: down (positive delta) zooms out. */
export function wheel(c: Crop, deltaY: number): Crop {
  const s2 = limit(c, c.s + (deltaY > 0 ? -0.05 : 0.05))
  const mid = VIEW / 2
  return clamp({ ...c, s: s2, x: mid - ((mid - c.x) * s2) / c.s, y: mid - ((mid - c.y) * s2) / c.s })
}

/** The slider sets the scale; the top-left corner stays where it is unless the clamp moves it. */
export function setScale(c: Crop, s: number): Crop {
  return clamp({ ...c, s: limit(c, s) })
}

export function moveTo(c: Crop, x: number, y: number): Crop {
  return clamp({ ...c, x, y })
}

/** The photo's square behind the view, in photo pixels. */
export function sourceSquare(c: Crop): { left: number; top: number; side: number } {
  return { left: -c.x / c.s, top: -c.y / c.s, side: VIEW / c.s }
}
