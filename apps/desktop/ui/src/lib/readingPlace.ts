/** A row of the history as laid out: its id and its edges relative to the list's top edge. */
export interface RowBox {
  id: string
  top: number
  bottom: number
}

/** Where the reader is before older rows go in front of the list. */
export interface ReadingPlace {
  scrollTop: number
  scrollHeight: number
  /** The row the reader looks at and its distance from the list's top edge; none when no row is shown. */
  anchor: { id: string; offset: number } | null
}

/** The row under the reader: the first whose bottom edge lies below the list's top edge (read lazily, top down). */
export function anchorRow(rows: Iterable<RowBox>): { id: string; offset: number } | null {
  let last: RowBox | null = null
  for (const r of rows) {
    if (r.bottom > 0) return { id: r.id, offset: r.top }
    last = r
  }
  return last ? { id: last.id, offset: last.top } : null
}

/**
 * The scroll offset that puts the reader back once the older rows are laid out. The anchor row
 * goes back to its old distance from the top, so rows added at the end or heights that changed
 * meanwhile do not move it; only when that row is gone does the growth of the scroll height serve.
 */
export function restoredScrollTop(
  before: ReadingPlace,
  now: { scrollTop: number; scrollHeight: number; anchorOffset: number | null },
): number {
  if (before.anchor && now.anchorOffset !== null) return now.scrollTop + (now.anchorOffset - before.anchor.offset)
  return before.scrollTop + (now.scrollHeight - before.scrollHeight)
}
