// One real headless program: the unread count on its tray (tooltip, title, badge pixels) and the
// window badge, read back through its test transport; the network self-test aimed at loopback.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createSocket } from 'node:dgram'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { inflateSync } from 'node:zlib'
import { withBrowser } from './support.mjs'
import { openProgramPage, programPath, withPrograms } from './programs.mjs'

let browser
withBrowser((opened) => ({ browser } = opened))

// An address of its own: the self-test's datagram goes to this address on the discovery port.
const ONE = [{ name: 'tray', address: '127.0.0.45' }]
const DISCOVERY_PORT = 42424

const RED = [235, 50, 50, 255]
const WHITE = [255, 255, 255, 255]
const GLYPHS = {
  0: ['111', '101', '101', '101', '111'],
  1: ['010', '110', '010', '010', '111'],
  2: ['111', '001', '111', '100', '111'],
  3: ['111', '001', '011', '001', '111'],
  4: ['101', '101', '111', '001', '001'],
  5: ['111', '100', '111', '001', '111'],
  6: ['111', '100', '111', '101', '111'],
  7: ['111', '001', '010', '010', '010'],
  8: ['111', '101', '111', '101', '111'],
  9: ['111', '101', '111', '001', '111'],
  '+': ['000', '010', '111', '010', '000'],
}

/** The badge as the product draws it: a red pill in the top right, the count in 3×5 white glyphs. */
function drawBadge(plain, W, count) {
  const px = Buffer.from(plain)
  const put = (x, y, c) => {
    if (x >= 0 && y >= 0 && x < W && y < W) px.set(c, (y * W + x) * 4)
  }
  const text = count < 100 ? String(count) : '99+'
  const L = text.length
  const m = Math.max(4 * L + 5, 11)
  for (let row = 1; row <= 11; row++) {
    for (let col = W - m - 1; col <= W - 2; col++) {
      let on
      if (col < W - m + 4) on = (col - (W - m + 4)) ** 2 + (row - 6) ** 2 <= 25
      else if (col <= W - 7) on = true
      else on = (col - (W - 7)) ** 2 + (row - 6) ** 2 <= 25
      if (on) put(col, row, RED)
    }
  }
  const x0 = W - m - 1 + Math.floor((m - 4 * L + 1) / 2)
  ;[...text].forEach((ch, i) => {
    GLYPHS[ch].forEach((bits, r) => {
      for (let c = 0; c < 3; c++) if (bits[c] === '1') put(x0 + 4 * i + c, 4 + r, WHITE)
    })
  })
  return px
}

const pixel = (rgba, W, x, y) => [...rgba.subarray((y * W + x) * 4, (y * W + x) * 4 + 4)]

/** The pixels of an 8-bit RGBA, non-interlaced PNG (the badge's plain base is one). */
function decodePng(file) {
  const png = readFileSync(file)
  const width = png.readUInt32BE(16)
  const height = png.readUInt32BE(20)
  assert.deepEqual([...png.subarray(24, 29)], [8, 6, 0, 0, 0], 'an 8-bit RGBA PNG')
  const idat = []
  for (let at = 8; at < png.length;) {
    const len = png.readUInt32BE(at)
    if (png.toString('latin1', at + 4, at + 8) === 'IDAT') idat.push(png.subarray(at + 8, at + 8 + len))
    at += 12 + len
  }
  const raw = inflateSync(Buffer.concat(idat))
  const stride = width * 4
  const out = Buffer.alloc(stride * height)
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)]
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x]
      const a = x >= 4 ? out[y * stride + x - 4] : 0
      const b = y > 0 ? out[(y - 1) * stride + x] : 0
      const c = x >= 4 && y > 0 ? out[(y - 1) * stride + x - 4] : 0
      const p = a + b - c
      const pr =
        Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c)
          ? a
          : Math.abs(p - b) <= Math.abs(p - c)
            ? b
            : c
      const predicted = [0, a, b, (a + b) >> 1, pr][filter]
      out[y * stride + x] = (v + predicted) & 0xff
    }
  }
  return { width, height, rgba: out }
}
const BADGE_BASE = fileURLToPath(new URL('../../commands/icons/tray-base-32.png', import.meta.url))

describe(
  'tray and self-test of a headless program',
  { skip: programPath() ? false : 'no vantorile program built' },
  () => {
    test('unread counts set the tooltip, the title, the badge drawn on the plain icon and the window badge', async () => {
      await withPrograms(ONE, async ([p]) => {
        const pp = await openProgramPage(browser, p)
        const state = async () => {
          const r = await pp.attempt('test:get_tray_state')
          assert.ok(typeof r.value === 'object' && r.value, JSON.stringify(r))
          return { ...r.value, rgba: Buffer.from(r.value.icon.rgba, 'base64') }
        }
        const set = async (count) => {
          assert.deepEqual(await pp.attempt('update_tray_tooltip', { count }), { value: null })
          assert.deepEqual(await pp.attempt('update_badge_count', { count }), { value: null })
          return state()
        }

        // Nothing unread: the icon the tray was made with stays (the built-in one here), not the
        // badge's 32×32 base.
        const loaded = await state()
        const idle = await set(0)
        assert.equal(idle.tooltip, 'Quelmo')
        assert.equal(idle.title, '')
        assert.equal(idle.badge, null)
        assert.deepEqual([idle.icon.width, idle.icon.height], [loaded.icon.width, loaded.icon.height])
        assert.ok(idle.rgba.equals(loaded.rgba))
        assert.notEqual(idle.icon.width, 32)
        const plain = decodePng(BADGE_BASE)
        assert.deepEqual([plain.width, plain.height], [32, 32])

        const cases = [
          [150, 'Quelmo (150 条未读)', '99+'],
          [7, 'Quelmo (7 条未读)', '7'],
          [42, 'Quelmo (42 条未读)', '42'],
          [100, 'Quelmo (100 条未读)', '99+'],
        ]
        const seen = {}
        for (const [count, tooltip, title] of cases) {
          const s = await set(count)
          assert.equal(s.tooltip, tooltip, `count ${count}`)
          assert.equal(s.title, title, `count ${count}`)
          assert.equal(s.badge, count, `count ${count}`)
          assert.deepEqual([s.icon.width, s.icon.height], [32, 32])
          assert.ok(s.rgba.equals(drawBadge(plain.rgba, 32, count)), `badge pixels of ${count}`)
          seen[count] = s.rgba
        }
        // Landmarks of "99+": the pill from column 14 to 30, the "+" across row 6 at columns 25 to 27.
        assert.deepEqual(pixel(seen[150], 32, 14, 6), RED)
        assert.deepEqual(pixel(seen[150], 32, 30, 6), RED)
        assert.deepEqual(pixel(seen[150], 32, 26, 6), WHITE)
        assert.deepEqual(pixel(seen[150], 32, 13, 6), pixel(plain.rgba, 32, 13, 6))
        // Every count from 100 on draws the same picture; counts below differ from it and from each other.
        assert.ok(seen[150].equals(seen[100]))
        assert.ok(!seen[150].equals(seen[42]) && !seen[42].equals(seen[7]) && !seen[7].equals(plain.rgba))

        // Back to 0: the loaded icon again, no badge, no title.
        const cleared = await set(0)
        assert.ok(cleared.rgba.equals(loaded.rgba))
        assert.deepEqual([cleared.tooltip, cleared.title, cleared.badge], ['Quelmo', '', null])

        // Counts that are no unsigned 32-bit number are refused and set nothing.
        await set(150)
        for (const count of [-1, 2.5, '3']) {
          const r = await pp.attempt('update_tray_tooltip', { count })
          assert.match(r.rejected ?? '', /^invalid args `count` for command `update_tray_tooltip`: /, JSON.stringify(r))
        }
        const after150 = await state()
        assert.deepEqual([after150.tooltip, after150.title, after150.badge], ['Quelmo (150 条未读)', '99+', 150])
        assert.ok(after150.rgba.equals(seen[150]))
        await pp.context.close()
      })
    })

    test('run_diagnostics answers three passed records and its datagram reaches the loopback listener', async () => {
      const receiver = createSocket('udp4')
      const got = []
      receiver.on('message', (msg, from) => got.push({ text: msg.toString('latin1'), from: from.address }))
      await new Promise((resolve, reject) => {
        receiver.once('error', reject)
        receiver.bind(DISCOVERY_PORT, ONE[0].address, resolve)
      })
      try {
        await withPrograms(ONE, async ([p]) => {
          const pp = await openProgramPage(browser, p)
          // Two runs at once, then one alone: each is three passed records with a listener port of its own.
          const runs = await Promise.all([pp.attempt('run_diagnostics'), pp.attempt('run_diagnostics')])
          runs.push(await pp.attempt('run_diagnostics'))
          for (const run of runs) {
            const records = run.value
            assert.ok(Array.isArray(records), JSON.stringify(run))
            assert.deepEqual(
              records.map((r) => Object.keys(r)),
              Array(3).fill(['name', 'passed', 'detail', 'error_code']),
            )
            assert.deepEqual(
              records.map((r) => [r.name, r.passed, r.error_code]),
              [
                ['UDP Broadcast', true, null],
                ['TCP Listen', true, null],
                ['Network Interfaces', true, null],
              ],
            )
            assert.equal(records[0].detail, 'UDP broadcast is available')
            const port = Number(/^TCP listener available \(tested on port (\d+)\)$/.exec(records[1].detail)?.[1])
            assert.ok(port > 0 && port !== p.sessionPort, records[1].detail)
          }
          // One datagram per run, all of them on the loopback listener: nothing went elsewhere.
          await new Promise((resolve) => {
            const timer = setTimeout(resolve, 5000)
            const check = () => got.length >= 3 && (clearTimeout(timer), resolve())
            receiver.on('message', check)
            check()
          })
          assert.deepEqual(
            got.map((g) => g.text),
            Array(3).fill('vantorile_diag'),
          )
          for (const g of got) assert.match(g.from, /^127\./)
          await pp.context.close()
        })
      } finally {
        receiver.close()
      }
    })
  },
)
