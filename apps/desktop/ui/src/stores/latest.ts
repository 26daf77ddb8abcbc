/**
 * Orders overlapping refreshes of one list: an answer is applied only when no answer to a
 * later request has been applied already, so a slow old answer cannot replace a newer one.
 */
export function latestWins() {
  let issued = 0
  let applied = 0
  return {
    begin(): number {
      return ++issued
    },
    /** True when the answer of request `ticket` may still be applied; claims it. */
    claim(ticket: number): boolean {
      if (ticket < applied) return false
      applied = ticket
      return true
    },
  }
}
