// Draws the 30 built-in avatars (flat faces on gradient backgrounds, 128 x 128 PNG) and the
// 512 x 512 application icon into src/assets/. The outputs are committed; run this only to
// change the art: `npm run avatars`.
import { mkdirSync, writeFileSync } from 'node:fs'
import { deflateSync } from 'node:zlib'
import { fileURLToPath } from 'node:url'

// ---------------------------------------------------------------- PNG

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})

function crc32(buf) {
  let c = 0xffffffff
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

function chunk(type, data) {
  const head = Buffer.alloc(8)
  head.writeUInt32BE(data.length, 0)
  head.write(type, 4, 'ascii')
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0)
  return Buffer.concat([head, data, crc])
}

function paeth(a, b, c) {
  const p = a + b - c
  const pa = Math.abs(p - a)
  const pb = Math.abs(p - b)
  const pc = Math.abs(p - c)
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c
}

/** pixels: Float64Array of w*h*ch values in 0..1; ch 3 (RGB) or 4 (RGBA). */
function encodePng(w, h, ch, pixels) {
  const stride = w * ch
  const raw = Buffer.alloc(stride * h)
  for (let i = 0; i < raw.length; i++) raw[i] = Math.round(Math.min(1, Math.max(0, pixels[i])) * 255)
  const out = []
  for (let y = 0; y < h; y++) {
    const row = raw.subarray(y * stride, (y + 1) * stride)
    const up = y > 0 ? raw.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride)
    let best = null
    for (let f = 0; f < 5; f++) {
      const line = Buffer.alloc(stride + 1)
      line[0] = f
      let score = 0
      for (let x = 0; x < stride; x++) {
        const a = x >= ch ? row[x - ch] : 0
        const b = up[x]
        const c = x >= ch ? up[x - ch] : 0
        const pred = [0, a, b, (a + b) >> 1, paeth(a, b, c)][f]
        const v = (row[x] - pred) & 0xff
        line[x + 1] = v
        score += v < 128 ? v : 256 - v
      }
      if (!best || score < best.score) best = { line, score }
    }
    out.push(best.line)
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(w, 0)
  ihdr.writeUInt32BE(h, 4)
  ihdr[8] = 8
  ihdr[9] = ch === 4 ? 6 : 2
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.concat(out), { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

// ---------------------------------------------------------------- shapes (signed distances, px)

const len = (x, y) => Math.hypot(x, y)
const circle = (cx, cy, r) => (x, y) => len(x - cx, y - cy) - r
const ellipse = (cx, cy, rx, ry) => (x, y) => (len((x - cx) / rx, (y - cy) / ry) - 1) * Math.min(rx, ry)
const roundBox = (cx, cy, hw, hh, r) => (x, y) => {
  const qx = Math.abs(x - cx) - hw + r
  const qy = Math.abs(y - cy) - hh + r
  return len(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r
}
const segment = (ax, ay, bx, by, w) => (x, y) => {
  const px = x - ax
  const py = y - ay
  const dx = bx - ax
  const dy = by - ay
  const t = Math.max(0, Math.min(1, (px * dx + py * dy) / (dx * dx + dy * dy)))
  return len(px - dx * t, py - dy * t) - w
}
// Angles in degrees, screen coordinates (90 points straight down).
const arc = (cx, cy, r, a0, a1, w) => {
  const rad = (d) => (d * Math.PI) / 180
  const e0 = [cx + r * Math.cos(rad(a0)), cy + r * Math.sin(rad(a0))]
  const e1 = [cx + r * Math.cos(rad(a1)), cy + r * Math.sin(rad(a1))]
  return (x, y) => {
    let a = (Math.atan2(y - cy, x - cx) * 180) / Math.PI
    if (a < a0) a += 360
    if (a >= a0 && a <= a1) return Math.abs(len(x - cx, y - cy) - r) - w
    return Math.min(len(x - e0[0], y - e0[1]), len(x - e1[0], y - e1[1])) - w
  }
}
const lowerHalf = (shape, cy) => (x, y) => Math.max(shape(x, y), cy - y)
const union =
  (...shapes) =>
  (x, y) =>
    Math.min(...shapes.map((s) => s(x, y)))

// ---------------------------------------------------------------- drawing

const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16) / 255)

function canvas(w, h, ch) {
  return { w, h, ch, px: new Float64Array(w * h * ch) }
}

function fillGradient(cv, c1, c2, mask) {
  const a = hex(c1)
  const b = hex(c2)
  for (let y = 0; y < cv.h; y++)
    for (let x = 0; x < cv.w; x++) {
      const t = (x + y) / (cv.w + cv.h - 2)
      const cov = mask ? Math.min(1, Math.max(0, 0.5 - mask(x + 0.5, y + 0.5))) : 1
      const i = (y * cv.w + x) * cv.ch
      for (let k = 0; k < 3; k++) cv.px[i + k] = a[k] + (b[k] - a[k]) * t
      if (cv.ch === 4) cv.px[i + 3] = cov
    }
}

function draw(cv, shape, color, alpha = 1) {
  const c = hex(color)
  for (let y = 0; y < cv.h; y++)
    for (let x = 0; x < cv.w; x++) {
      const cov = Math.min(1, Math.max(0, 0.5 - shape(x + 0.5, y + 0.5))) * alpha
      if (cov <= 0) continue
      const i = (y * cv.w + x) * cv.ch
      for (let k = 0; k < 3; k++) cv.px[i + k] += (c[k] - cv.px[i + k]) * cov
    }
}

const BACKGROUNDS = [
  ['#60a5fa', '#6366f1'],
  ['#34d399', '#14b8a6'],
  ['#fb923c', '#ef4444'],
  ['#c084fc', '#ec4899'],
  ['#22d3ee', '#3b82f6'],
  ['#fbbf24', '#f97316'],
  ['#fb7185', '#e11d48'],
  ['#a78bfa', '#7c3aed'],
  ['#a3e635', '#16a34a'],
  ['#e879f9', '#db2777'],
]
const FACES = ['#ffd43b', '#ffc94d', '#ffe066', '#ffd8a8', '#fcc419']
const INK = '#5c3d0e'
const BLUSH = '#ff8787'

function face(cv, k) {
  const cx = 64
  const cy = 66
  const kind = k % 6
  draw(cv, circle(cx, cy + 2, 42), '#000000', 0.12) // soft drop shadow
  draw(cv, circle(cx, cy, 42), FACES[k % FACES.length])
  const eyesOpen = union(ellipse(50, 56, 4.5, 7), ellipse(78, 56, 4.5, 7))
  const smile = arc(cx, 68, 20, 25, 155, 2.4)
  if (k % 4 === 1) draw(cv, union(circle(40, 76, 7), circle(88, 76, 7)), BLUSH, 0.55)
  switch (kind) {
    case 0: // smile
      draw(cv, eyesOpen, INK)
      draw(cv, smile, INK)
      break
    case 1: // grin
      draw(cv, eyesOpen, INK)
      draw(cv, lowerHalf(circle(cx, 72, 20), 72), INK)
      draw(cv, lowerHalf(roundBox(cx, 76, 16, 4, 2), 72), '#ffffff')
      break
    case 2: // wink
      draw(cv, ellipse(50, 56, 4.5, 7), INK)
      draw(cv, arc(78, 60, 7, 200, 340, 2.4), INK)
      draw(cv, smile, INK)
      break
    case 3: // surprised
      draw(cv, union(circle(50, 56, 6), circle(78, 56, 6)), INK)
      draw(cv, ellipse(cx, 86, 8, 10), INK)
      break
    case 4: // sunglasses
      draw(cv, union(roundBox(48, 56, 13, 9, 5), roundBox(80, 56, 13, 9, 5), segment(58, 53, 70, 53, 2)), '#1f2937')
      draw(cv, segment(42, 52, 50, 52, 1.6), '#6b7280', 0.8)
      draw(cv, arc(cx + 6, 74, 14, 30, 120, 2.4), INK)
      break
    default: // sleepy
      draw(cv, union(arc(50, 56, 7, 20, 160, 2.2), arc(78, 56, 7, 20, 160, 2.2)), INK)
      draw(cv, segment(56, 86, 72, 86, 2.4), INK)
      draw(
        cv,
        union(segment(92, 26, 102, 26, 1.8), segment(102, 26, 92, 36, 1.8), segment(92, 36, 102, 36, 1.8)),
        '#ffffff',
        0.9,
      )
      break
  }
}

const out = fileURLToPath(new URL('../src/assets/', import.meta.url))
mkdirSync(`${out}avatars`, { recursive: true })

for (let n = 1; n <= 30; n++) {
  const k = n - 1
  const cv = canvas(128, 128, 3)
  const [c1, c2] = BACKGROUNDS[k % BACKGROUNDS.length]
  fillGradient(cv, c1, c2)
  face(cv, k)
  writeFileSync(`${out}avatars/${n}.png`, encodePng(cv.w, cv.h, cv.ch, cv.px))
}

// Application icon: a blue rounded square with two white arrows passing each other.
{
  const s = 512
  const cv = canvas(s, s, 4)
  fillGradient(cv, '#60a5fa', '#2563eb', roundBox(s / 2, s / 2, 232, 232, 104))
  const w = 22
  draw(
    cv,
    union(segment(150, 184, 350, 184, w), segment(350, 184, 298, 132, w), segment(350, 184, 298, 236, w)),
    '#ffffff',
  )
  draw(
    cv,
    union(segment(362, 328, 162, 328, w), segment(162, 328, 214, 276, w), segment(162, 328, 214, 380, w)),
    '#ffffff',
  )
  writeFileSync(`${out}icon.png`, encodePng(s, s, 4, cv.px))
}

console.log('wrote 30 avatars and the application icon to', out)
