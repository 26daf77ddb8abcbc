import { shallowReactive } from 'vue'
import { native } from '../bridge'
import { normalizeLinkUrl } from './links'

export interface LinkPreview {
  url: string
  final_url?: string
  title?: string
  description?: string
  image_url?: string
  site_name?: string
}

export interface PreviewEntry {
  loading: boolean
  data: LinkPreview | null
  error: string | null
}

// One entry per normalised address for the life of the page; failures are kept too, so a
// dead address is asked for once.
const cache = new Map<string, PreviewEntry>()

export function previewFor(url: string): PreviewEntry {
  const address = normalizeLinkUrl(url)
  const known = cache.get(address)
  if (known) return known
  const entry = shallowReactive<PreviewEntry>({ loading: true, data: null, error: null })
  cache.set(address, entry)
  native.fetch_link_preview({ url: address }).then(
    (data) => {
      entry.data = data
      entry.loading = false
    },
    (e) => {
      entry.error = typeof e === 'string' && e ? e : 'fetch failed'
      entry.loading = false
    },
  )
  return entry
}

/** For tests: forget every entry. */
export function clearPreviewCache(): void {
  cache.clear()
}

const hostOf = (u: string | undefined) => {
  if (!u) return null
  try {
    return new URL(u).hostname.replace(/^www\./i, '') || null
  } catch {
    return null
  }
}

/** The site name, else the host of the final address, of the record's address, of the card's address. */
export function siteLabel(data: LinkPreview | null, rawUrl: string): string {
  if (data?.site_name) return data.site_name
  return hostOf(data?.final_url) ?? hostOf(data?.url) ?? hostOf(normalizeLinkUrl(rawUrl)) ?? rawUrl
}
