// Own-profile card: where it opens and how its rows read.
export const CARD_WIDTH = 380
export const CARD_HEIGHT = 300
const EDGE = 8

export function cardPosition(
  anchor: { x: number; y: number },
  winW: number,
  winH: number,
): { left: number; top: number } {
  let left = anchor.x
  let top = anchor.y
  if (left + CARD_WIDTH > winW - EDGE) left = winW - CARD_WIDTH - EDGE
  if (top + CARD_HEIGHT > winH - EDGE) top = Math.max(EDGE, winH - CARD_HEIGHT - EDGE)
  return { left, top }
}
