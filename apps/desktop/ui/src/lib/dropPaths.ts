/**
 * A dropped path as the shell or the web view hands it: a `file://` URL becomes its decoded
 * path. Only a drive-letter path turns its slashes into backslashes, so POSIX paths keep
 * theirs; the extended-length prefix of long Windows paths is removed.
 */
export function normalizeDroppedPath(raw: string): string {
  let p = raw.trim()
  if (p.startsWith('file://')) {
    try {
      let path = decodeURIComponent(new URL(p).pathname)
      if (/^\/[A-Za-z]:\//.test(path)) path = path.slice(1).replace(/\//g, '\\')
      p = path
    } catch {
      // Left as it was.
    }
  }
  if (p.startsWith('\\\\?\\')) p = p.slice(4)
  return p
}

/** Normalised, empties dropped, repeats removed (the first kept). */
export function normalizeDroppedPaths(raw: readonly string[]): string[] {
  const out: string[] = []
  for (const r of raw) {
    const p = normalizeDroppedPath(r)
    if (p && !out.includes(p)) out.push(p)
  }
  return out
}
