import { shortFileName, textWidth } from './files'

// The top-level names a bare domain may end in, in the order they are tried.
export const BARE_TLDS = [
  'com',
  'cn',
  'net',
  'org',
  'io',
  'co',
  'dev',
  'app',
  'xyz',
  'me',
  'edu',
  'gov',
  'cc',
  'info',
  'biz',
  'tv',
  'cloud',
  'ai',
  'so',
  'top',
  'site',
  'online',
  'link',
  'page',
  'tech',
  'fun',
  'pro',
  'vip',
  'art',
  'club',
  'work',
  'store',
  'shop',
  'blog',
  'news',
  'wiki',
  'moe',
  'ren',
  'xin',
  'email',
  'run',
  'zone',
] as const

// CJK ideographs end an address, so a Chinese sentence running on after it is not swallowed.
const URL_CHAR = `[^\\s<>"'\\u4e00-\\u9fff]`
const LABEL = '[a-z0-9][a-z0-9-]*'
const PORT_PATH = `(?::\\d+)?(?:/${URL_CHAR}*)?`
const LINK_SOURCE = [
  `https?://${URL_CHAR}+`,
  `www\\.${LABEL}(?:\\.${LABEL})+${PORT_PATH}`,
  `\\b(?:${LABEL}\\.)+(?:${BARE_TLDS.join('|')})\\b${PORT_PATH}`,
].join('|')
const TRAILING = /[.,;:!?)\]}>]+$/

const linkPattern = () => new RegExp(LINK_SOURCE, 'gi')

export type LinkSegment = { type: 'text'; text: string } | { type: 'link'; text: string }

export function splitLinks(text: string): LinkSegment[] {
  const out: LinkSegment[] = []
  const re = linkPattern()
  let last = 0
  for (let m = re.exec(text); m; m = re.exec(text)) {
    const link = m[0].replace(TRAILING, '')
    if (!link) {
      re.lastIndex = m.index + m[0].length
      continue
    }
    if (m.index > last) out.push({ type: 'text', text: text.slice(last, m.index) })
    out.push({ type: 'link', text: link })
    last = m.index + link.length
    // Trimmed punctuation goes back into the text.
    re.lastIndex = last
  }
  if (last < text.length) out.push({ type: 'text', text: text.slice(last) })
  return out
}

export function firstLink(text: string): string | null {
  const m = linkPattern().exec(text)
  if (!m) return null
  return m[0].replace(TRAILING, '') || null
}

export function hasLink(text: string): boolean {
  return linkPattern().test(text)
}

export function normalizeLinkUrl(link: string): string {
  return /^https?:\/\//i.test(link) ? link : `https://${link}`
}

/** A text message shown as a link card: its trimmed text is exactly its first link. */
export function isLinkOnly(text: string): boolean {
  const trimmed = text.trim()
  return trimmed !== '' && firstLink(trimmed) === trimmed
}

const QUOTE_KEEP = 48
const QUOTE_CUT = 45

export function shortQuotePreview(text: string, type: string): string {
  if (textWidth(text) <= QUOTE_KEEP) return text
  if (type === 'file') return shortFileName(text, QUOTE_KEEP)
  let width = 0
  let out = ''
  for (const ch of text) {
    const w = textWidth(ch)
    if (width + w > QUOTE_CUT) break
    width += w
    out += ch
  }
  return `${out}...`
}
