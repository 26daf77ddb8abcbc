// The 30 built-in avatars, in numeric order: avatar k is entry k - 1.
const files = import.meta.glob<string>('../assets/avatars/*.png', { eager: true, import: 'default' })

const number = (path: string) => Number(/(\d+)\.png$/.exec(path)?.[1] ?? NaN)

export const BUILTIN_AVATARS: readonly string[] = Object.entries(files)
  .sort(([a], [b]) => number(a) - number(b))
  .map(([, url]) => url)

/** Built-in avatar number k (from 1), or null when there is no such image. */
export function builtinAvatar(k: number): string | null {
  return Number.isInteger(k) && k >= 1 && k <= BUILTIN_AVATARS.length ? BUILTIN_AVATARS[k - 1] : null
}
