/*
 * Whether a link card may load its picture. The picture address comes from a page a peer
 * linked to; loading it straight into the web view would let any peer make this machine
 * fetch loopback or LAN addresses that the native preview fetch refuses. So: only absolute
 * http(s) addresses, and a literal IP host only when the native destination rule admits it.
 * Names are not resolved here; "localhost" names are refused outright.
 */

function v4Allowed(a: number, loopbackTestAccess: boolean): boolean {
  if (loopbackTestAccess && a === 0x7f000001) return true
  const inNet = (net: number, bits: number) => a >>> (32 - bits) === net >>> (32 - bits)
  return !(
    inNet(0x00000000, 8) ||
    inNet(0x7f000000, 8) ||
    inNet(0x0a000000, 8) ||
    inNet(0xac100000, 12) ||
    inNet(0xc0a80000, 16) ||
    inNet(0x64400000, 10) ||
    inNet(0xa9fe0000, 16) ||
    inNet(0xc6120000, 15) ||
    inNet(0xe0000000, 4) ||
    inNet(0xf0000000, 4)
  )
}

function parseV4(host: string): number | null {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host)
  if (!m) return null
  const parts = m.slice(1).map(Number)
  if (parts.some((p) => p > 255)) return null
  return ((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]) >>> 0
}

/** The 16 bytes of an IPv6 host as the URL parser writes it (hex words, "::" compression, no dotted tail). */
function parseV6(host: string): number[] | null {
  const halves = host.split('::')
  if (halves.length > 2) return null
  const words = (s: string) =>
    s === '' ? [] : s.split(':').map((w) => (/^[0-9a-f]{1,4}$/i.test(w) ? Number.parseInt(w, 16) : NaN))
  const head = words(halves[0])
  const rest = halves.length === 2 ? words(halves[1]) : []
  const fill = 8 - head.length - rest.length
  if ([...head, ...rest].some((w) => Number.isNaN(w))) return null
  if (halves.length === 1 ? fill !== 0 : fill < 1) return null
  const all = [...head, ...new Array<number>(halves.length === 2 ? fill : 0).fill(0), ...rest]
  return all.flatMap((w) => [w >> 8, w & 0xff])
}

function v6Allowed(b: number[], loopbackTestAccess: boolean): boolean {
  const zero = (from: number, to: number) => b.slice(from, to).every((x) => x === 0)
  const tail = ((b[12] << 24) | (b[13] << 16) | (b[14] << 8) | b[15]) >>> 0
  if (zero(0, 10) && b[10] === 0xff && b[11] === 0xff) return v4Allowed(tail, loopbackTestAccess)
  if (zero(0, 10) && b[10] === 0 && b[11] === 0) return v4Allowed(tail, false)
  if (zero(0, 8) && b[8] === 0xff && b[9] === 0xff && b[10] === 0 && b[11] === 0) return v4Allowed(tail, false)
  if ((b[0] & 0xfe) === 0xfc) return false
  if (b[0] === 0xfe && (b[1] & 0xc0) === 0x80) return false
  if (b[0] === 0xff) return false
  return true
}

export function previewImageAllowed(imageUrl: string | null | undefined, loopbackTestAccess = false): boolean {
  if (!imageUrl) return false
  let url: URL
  try {
    url = new URL(imageUrl)
  } catch {
    return false // relative or unreadable
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return false
  const host = url.hostname.toLowerCase()
  if (host === 'localhost' || host.endsWith('.localhost')) return false
  if (host.startsWith('[')) {
    const bytes = parseV6(host.slice(1, -1))
    return bytes !== null && v6Allowed(bytes, loopbackTestAccess)
  }
  const v4 = parseV4(host)
  return v4 === null ? true : v4Allowed(v4, loopbackTestAccess)
}

/**
 * The loopback test switch: only a page served over the loopback test transport (its URL
 * names the bridge) may ask for it, the same switch the native preview fetch is started with.
 */
export function loopbackPicturesAllowed(loc: Pick<Location, 'search'> = window.location): boolean {
  const q = new URLSearchParams(loc.search)
  return q.has('bridge') && q.get('linkPreviewLoopback') === '1'
}
