// The chat view in a real browser against the in-page native model: connecting, incoming
// texts, folding, links and link cards, recall lines, paging older history without moving
// the reader, the offline banner and its recovery, layout shifts and screenshots.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { withBrowser } from './support.mjs'
import { installFakeNative, peer } from './fakeNative.mjs'

const SHOTS = process.env.E2E_SHOTS || fileURLToPath(new URL('../../../../build/e2e-shots/', import.meta.url))
mkdirSync(SHOTS, { recursive: true })

let server
let browser
withBrowser((opened) => ({ browser, server } = opened), { dist: true })

const BOB = peer('dev-bob', 'Bob', '192.0.2.20')
// Resolves once the page has been drawn twice more (size observers and frame callbacks have run).
const redraws = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))

async function open({ state = {}, colorScheme = 'light', query = '' } = {}) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 }, colorScheme })
  const page = await context.newPage()
  await installFakeNative(page, { state: { online: [BOB], ...state } })
  await page.addInitScript(() => {
    window.__shifts = []
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (!e.hadRecentInput) window.__shifts.push(e.value)
    }).observe({ type: 'layout-shift', buffered: true })
  })
  await page.goto(`${server.origin}/index.html${query}`)
  await page.waitForSelector(`[data-device-id="${BOB.id}"]`)
  const fake = (fn, arg) => page.evaluate(fn, arg)
  const selectBob = async () => {
    await page.click(`[data-device-id="${BOB.id}"]`)
    await page.waitForSelector('[data-testid="chat-view"]')
  }
  const shifts = () => page.evaluate(() => window.__shifts.reduce((a, b) => a + b, 0))
  return { page, context, fake, selectBob, shifts }
}

describe('conversation', () => {
  test('selecting the peer shows "正在连接到 Bob..." then the online pill; its texts appear', async () => {
    // The connect is held long enough that a loaded machine still sees its banner.
    const { page, context, fake, selectBob } = await open({ state: { delays: { connect_to_device: 5000 } } })
    await selectBob()
    assert.equal(await page.textContent('[data-testid="banner-connecting"]'), '正在连接到 Bob...')
    await page.waitForFunction(() => document.querySelector('[data-testid="chat-pill"]')?.textContent === '在线')
    await page.waitForSelector('[data-testid="banner-connecting"]', { state: 'detached' })
    await fake(() => window.__fake.incomingText('dev-bob', 'hi from bob'))
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-testid="bubble-text"]')].some((e) => e.textContent === 'hi from bob'),
    )
    await context.close()
  })

  test('a 400-character text folds and expands', async () => {
    const { page, context, fake, selectBob } = await open()
    await selectBob()
    await fake(() => window.__fake.incomingText('dev-bob', Array(20).fill('长'.repeat(19)).join('\n')))
    const toggle = page.locator('[data-testid="bubble-toggle"]')
    await toggle.waitFor()
    assert.equal((await toggle.textContent()).trim(), '展开全文')
    const folded = await page.locator('[data-testid="bubble-text"]').evaluate((e) => e.getBoundingClientRect().height)
    assert.ok(folded <= 300, `folded height ${folded}`)
    await toggle.click()
    assert.equal((await toggle.textContent()).trim(), '收起')
    const open_ = await page.locator('[data-testid="bubble-text"]').evaluate((e) => e.scrollHeight)
    assert.ok(open_ > folded, `${open_} > ${folded}`)
    assert.ok(folded >= 299)
    await context.close()
  })

  test('a link inside a sentence opens normalised; a link-only message shows one card from one request; a dead address the plain row', async () => {
    const { page, context, fake, selectBob, shifts } = await open({ query: '?bridge=none&linkPreviewLoopback=1' })
    const picture = await page.getAttribute('nav img', 'src')
    await fake((pic) => {
      window.__fake.state.previews['https://news.example.com'] = {
        site_name: 'Example News',
        title: 'A headline',
        description: 'What happened today',
        image_url: new URL(pic, location.href).href,
      }
    }, picture)
    await selectBob()
    await fake(() => window.__fake.incomingText('dev-bob', '看看 WWW.Example.com/path). 怎么样'))
    const link = page.locator('[data-testid="bubble-link"]')
    await link.waitFor()
    assert.equal(await link.textContent(), 'WWW.Example.com/path')
    await link.click()
    await page.waitForFunction(() => window.__fake.state.opened.length === 1)
    assert.deepEqual(await fake(() => window.__fake.state.opened), ['https://WWW.Example.com/path'])
    assert.equal(page.url().startsWith(server.origin), true)

    // The connecting banner above the list goes once the session stands, moving the list up: on a
    // slow machine that comes late, and it is not what this measures.
    await page.waitForSelector('[data-testid="banner-connecting"]', { state: 'detached' })
    await redraws(page)
    const before = await shifts()
    await fake(() => window.__fake.incomingText('dev-bob', 'news.example.com'))
    await fake(() => window.__fake.incomingText('dev-bob', 'https://news.example.com'))
    await page.waitForFunction(
      () => document.querySelectorAll('[data-testid="link-card"][data-state="ready"]').length === 2,
    )
    const card = page.locator('[data-testid="link-card"]').first()
    assert.equal(await card.locator('[data-testid="link-site"]').textContent(), 'Example News')
    assert.equal(await card.locator('[data-testid="link-title"]').textContent(), 'A headline')
    assert.equal(await card.locator('[data-testid="link-description"]').textContent(), 'What happened today')
    await card.locator('[data-testid="link-picture"]').waitFor()
    assert.deepEqual(await fake(() => window.__fake.state.previewRequests), ['https://news.example.com'])

    await fake(() => window.__fake.incomingText('dev-bob', 'dead.example.org'))
    await page.waitForSelector('[data-testid="link-plain"]')
    assert.equal(await page.textContent('[data-testid="link-plain"]'), 'dead.example.org')
    const shiftDuringCards = (await shifts()) - before
    console.log(`layout shift while link cards resolved: ${shiftDuringCards.toFixed(4)}`)
    assert.ok(shiftDuringCards < 0.01)
    await context.close()
  })

  test('a recalled message shows its line', async () => {
    const { page, context, fake, selectBob } = await open()
    await selectBob()
    await fake(() => window.__fake.incomingText('dev-bob', 'oops'))
    await page.waitForSelector('#msg-m1 [data-testid="text-bubble"]')
    await fake(() => window.__fake.recall('m1'))
    await page.waitForSelector('#msg-m1 [data-testid="recall-line"]')
    assert.equal((await page.textContent('#msg-m1')).trim(), '对方撤回了一条消息')
    await context.close()
  })
})

describe('history', () => {
  test('scrolling up through 120 stored messages keeps the row being read in place and ends with "没有更多历史消息了"', async () => {
    const { page, context, fake, selectBob, shifts } = await open()
    await fake(() => window.__fake.seedHistory('dev-bob', 120))
    await selectBob()
    await page.waitForSelector('#msg-h119')
    // The connecting banner going away would move every row on the screen: read once connected.
    await page.waitForFunction(() => document.querySelector('[data-testid="chat-pill"]')?.textContent === '在线')
    await page.waitForSelector('[data-testid="banner-connecting"]', { state: 'detached' })
    const list = '[data-testid="chat-messages"]'
    await page.waitForFunction((sel) => {
      const el = document.querySelector(sel)
      return el.scrollHeight - el.scrollTop - el.clientHeight < 2
    }, list)
    const before = await shifts()
    const drifts = []
    for (let round = 0; round < 4; round++) {
      const count = await page.locator('[data-testid="message-row"]').count()
      const anchorId = await page.evaluate(() => document.querySelector('[data-testid="message-row"]').id)
      // At the top the reader looks at the oldest row; an older page must not move it.
      const y0 = await page.evaluate(
        ([sel, id]) => {
          const el = document.querySelector(sel)
          el.scrollTop = 0
          const y = document.getElementById(id).getBoundingClientRect().top
          el.dispatchEvent(new Event('scroll'))
          return y
        },
        [list, anchorId],
      )
      if (count >= 120) break
      await page.waitForFunction((n) => document.querySelectorAll('[data-testid="message-row"]').length > n, count)
      // The spinner goes once the place is put back; the redraws after it must not move the row either.
      await page.waitForSelector('[data-testid="history-spinner"]', { state: 'detached' })
      await redraws(page)
      const scrolledBy = await page.evaluate((sel) => document.querySelector(sel).scrollTop, list)
      const y1 = await page.evaluate((id) => document.getElementById(id).getBoundingClientRect().top, anchorId)
      drifts.push(Math.abs(y1 - y0))
      assert.ok(Math.abs(y1 - y0) <= 2, `row ${anchorId} moved by ${y1 - y0} px`)
      assert.ok(scrolledBy > 0)
    }
    await page.waitForSelector('[data-testid="no-more-history"]')
    assert.equal(await page.textContent('[data-testid="no-more-history"]'), '没有更多历史消息了')
    assert.equal(await page.locator('[data-testid="message-row"]').count(), 120)
    // Reading old history after a scroll without wheel or keys (a dragged scroll bar): a resize
    // of the list must not pull it to its end.
    const [oldest, tall] = await page.evaluate(
      (sel) => [
        document.getElementById('msg-h0').getBoundingClientRect().top,
        document.querySelector(sel).clientHeight,
      ],
      list,
    )
    await page.setViewportSize({ width: 1000, height: 560 })
    await page.waitForFunction(([sel, h]) => document.querySelector(sel).clientHeight < h, [list, tall])
    await redraws(page)
    assert.equal(await page.evaluate(() => document.getElementById('msg-h0').getBoundingClientRect().top), oldest)
    // A new message while reading old history brings the list to its end.
    await fake(() => window.__fake.incomingText('dev-bob', 'newest'))
    await page.waitForFunction((sel) => {
      const el = document.querySelector(sel)
      return el.scrollHeight - el.scrollTop - el.clientHeight < 2
    }, list)
    console.log(
      `anchor drift per older page (px): ${drifts.map((d) => d.toFixed(1)).join(', ')}; layout shift ${((await shifts()) - before).toFixed(4)}`,
    )
    await context.close()
  })
})

describe('connection', () => {
  test('the peer stopping ends in the red offline banner with "重试连接"; it is online again once the peer runs', async () => {
    const { page, context, fake, selectBob } = await open()
    await selectBob()
    await page.waitForFunction(() => document.querySelector('[data-testid="chat-pill"]')?.textContent === '在线')
    await fake(() => window.__fake.stopPeer('dev-bob'))
    await page.waitForSelector('[data-testid="banner-offline"]')
    assert.match(await page.textContent('[data-testid="banner-offline"]'), /对方设备暂时不在线\s*重试连接/)
    await fake(() => window.__fake.startPeer('dev-bob'))
    await page.waitForFunction(
      () => document.querySelector('[data-testid="chat-pill"]')?.textContent === '在线',
      null,
      { timeout: 10_000 },
    )
    assert.equal(await page.locator('[data-testid="banner-offline"]').count(), 0)
    await context.close()
  })
})

describe('screenshots', () => {
  for (const colorScheme of ['light', 'dark']) {
    test(`a conversation with bubbles, a link card and separators, ${colorScheme}`, async () => {
      const { page, context, fake, selectBob } = await open({ colorScheme })
      await fake(() => {
        window.__fake.state.previews['https://docs.example.com'] = {
          site_name: 'Docs',
          title: '如何使用局域网传输',
          description: '一份简短的说明',
        }
        window.__fake.seedHistory('dev-bob', 6)
      })
      await selectBob()
      await fake(() =>
        window.__fake.incomingText('dev-bob', '今天下午三点开会，资料在 https://docs.example.com/a 里面。'),
      )
      await fake(() => window.__fake.incomingText('dev-bob', 'docs.example.com'))
      await page.waitForSelector('[data-testid="link-card"][data-state="ready"]')
      await page.waitForSelector('[data-testid="banner-connecting"]', { state: 'detached' })
      await page.waitForTimeout(300)
      await page.waitForFunction(
        (dark) => document.documentElement.classList.contains('dark') === dark,
        colorScheme === 'dark',
      )
      await page.screenshot({ path: join(SHOTS, `chat-${colorScheme}-1000x700.png`) })
      // The outgoing green is an accent: the dark table leaves it as it is.
      const outgoing = page.locator('[data-testid="text-bubble"].bg-bubble-out').first()
      assert.equal(await outgoing.evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(149, 236, 105)')
      await context.close()
    })
  }
})
