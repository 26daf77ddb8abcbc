// Favorites and the message menu between linked pages A and B, with C online for A: 收藏 and
// the favorites panel, rename, pin, remove, a file favorite with its picture, a text and a file
// favorite sent from the picker, recall, delete, forward to page C, a drag selection saved as one chat
// record, and the same views in the dark theme.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { withBrowser } from './support.mjs'
import { installFakeNative, peer } from './fakeNative.mjs'
import { installFakeTransfers, linkPages } from './fakeTransfers.mjs'
import { installFakeFavorites } from './fakeFavorites.mjs'

const SHOTS = process.env.E2E_SHOTS || fileURLToPath(new URL('../../../../build/e2e-shots/', import.meta.url))
mkdirSync(SHOTS, { recursive: true })

let server
let browser
withBrowser((opened) => ({ browser, server } = opened), { dist: true })

const PICTURE =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGN40WWDFTEMLQkALD5rgbC5BTAAAAAASUVORK5CYII='

async function pair(colorScheme = 'light', { withC = false } = {}) {
  const make = async (selfId, online) => {
    const context = await browser.newContext({ viewport: { width: 1000, height: 700 }, colorScheme })
    const page = await context.newPage()
    await installFakeNative(page, { state: { online } })
    await installFakeTransfers(page, { selfId, peerId: online[0].id })
    await installFakeFavorites(page)
    return { context, page }
  }
  const a = await make('dev-a', [peer('dev-b', 'Bob', '127.0.0.2'), peer('dev-c', 'Carol', '127.0.0.4')])
  const b = await make('dev-b', [peer('dev-a', 'Alice', '127.0.0.3')])
  const c = withC ? await make('dev-c', [peer('dev-a', 'Alice', '127.0.0.3')]) : null
  await linkPages(a.page, b.page, c ? { 'dev-c': c.page } : {})
  for (const [s, other] of [[a, 'dev-b'], [b, 'dev-a'], ...(c ? [[c, 'dev-a']] : [])]) {
    await s.page.goto(`${server.origin}/index.html`)
    await s.page.click(`[data-device-id="${other}"]`)
    await s.page.waitForFunction(() => document.querySelector('[data-testid="chat-pill"]')?.textContent === '在线')
  }
  const close = async () => {
    for (const s of [a, b, c]) await s?.context.close()
  }
  return { A: a.page, B: b.page, C: c?.page, close }
}
const say = async (page, text) => {
  await page.fill('[data-testid="composer-input"]', text)
  await page.press('[data-testid="composer-input"]', 'Enter')
  await page.waitForFunction(
    (t) => [...document.querySelectorAll('[data-testid="bubble-text"]')].some((e) => e.textContent === t),
    text,
  )
}
const bubble = (page, text) => page.locator('[data-testid="text-bubble"]', { hasText: text }).last()
const menuItem = (page, item) => page.click(`[data-testid="message-menu"] [data-menu-item="${item}"]`)
const SIDEBAR = '[data-testid="icon-sidebar"]'
const hasBubble = (page, text) =>
  page.waitForFunction(
    (t) => [...document.querySelectorAll('[data-testid="bubble-text"]')].some((e) => e.textContent === t),
    text,
  )
async function addPictureFavorite(page) {
  await page.evaluate((url) => {
    window.__fake.state.dialogAnswers.push(['/home/a/cat.png'])
    window.__fake.state.files['/home/a/cat.png'] = 2048
    window.__fake.state.favoriteThumbs['cat.png'] = url
  }, PICTURE)
  await page.click('[data-testid="new-file"]')
  await page.waitForSelector('[data-testid="favorite-thumb"]')
}
async function dragSelect(page) {
  const rows = page.locator('[data-testid="message-row"]')
  const n = await rows.count()
  const last = await rows.nth(n - 1).boundingBox()
  const prev = await rows.nth(n - 3).boundingBox()
  await page.mouse.move(last.x + 4, last.y + last.height / 2)
  await page.mouse.down()
  await page.mouse.move(prev.x + 4, prev.y + prev.height / 2, { steps: 5 })
  await page.mouse.up()
  await page.waitForSelector('[data-testid="selection-bar"]')
}

describe('favorites and the message menu', () => {
  test('收藏, the panel, rename, pin, remove, and the picker sending a text favorite', async () => {
    const { A, B, close } = await pair()
    await say(A, 'keep this one')
    await bubble(A, 'keep this one').click({ button: 'right' })
    await A.screenshot({ path: join(SHOTS, 'message-menu-light.png') })
    await menuItem(A, 'favorite')
    await A.waitForFunction(() => document.querySelector('[data-testid="notice-info"]')?.textContent === '已收藏')
    await bubble(A, 'keep this one').click({ button: 'right' })
    assert.equal((await A.textContent('[data-menu-item="favorite"]')).trim(), '已收藏')
    await menuItem(A, 'favorite')
    assert.equal(
      await A.evaluate(() => window.__fake.state.calls.filter((c) => c.cmd === 'add_to_favorites').length),
      1,
    )

    await A.click(`${SIDEBAR} [aria-label="收藏"]`)
    await A.waitForSelector('[data-favorite-id]')
    assert.equal(await A.textContent('[data-testid="favorites-count"]'), '1 条')
    await A.click('[data-testid="new-text"]')
    await A.fill('[data-testid="new-text-body"]', 'a saved note')
    await A.click('[data-testid="new-text-save"]')
    await A.waitForFunction(() => document.querySelectorAll('[data-testid="favorite-row"]').length === 2)
    const titles = () => A.$$eval('[data-testid="favorite-title"]', (l) => l.map((e) => e.textContent))
    await A.click('[data-favorite-id="fav1"]', { button: 'right' })
    await A.click('[data-fav-item="pin"]')
    await A.waitForFunction(() => document.querySelector('[data-testid="favorite-row"]')?.dataset.favoriteId === 'fav1')
    await A.click('[data-favorite-id="fav2"]', { button: 'right' })
    await A.click('[data-fav-item="rename"]')
    await A.fill('[data-testid="rename-input"]', 'Note')
    await A.press('[data-testid="rename-input"]', 'Enter')
    await A.waitForFunction(() =>
      [...document.querySelectorAll('[data-testid="favorite-title"]')].some((e) => e.textContent === 'Note'),
    )
    assert.deepEqual(await titles(), ['keep this one', 'Note'])
    await A.screenshot({ path: join(SHOTS, 'favorites-view-light.png') })

    await A.click(`${SIDEBAR} [aria-label="联系人"]`)
    await A.click('[data-device-id="dev-b"]')
    await A.click('[data-testid="favorites-button"]')
    await A.waitForSelector('[data-picker-row="fav2"]')
    await A.screenshot({ path: join(SHOTS, 'favorites-picker-light.png') })
    await A.click('[data-picker-row="fav2"]')
    await A.click('[data-testid="picker-send"]')
    await B.waitForFunction(() =>
      [...document.querySelectorAll('[data-testid="bubble-text"]')].some((e) => e.textContent === 'a saved note'),
    )
    await A.click(`${SIDEBAR} [aria-label="收藏"]`)
    await A.waitForFunction(
      () =>
        document.querySelector('[data-favorite-id="fav2"] [data-testid="favorite-used"]')?.textContent === '已发送1次',
    )

    await A.click('[data-favorite-id="fav2"]', { button: 'right' })
    await A.click('[data-fav-item="remove"]')
    assert.match(await A.textContent('[data-testid="confirm-dialog"]'), /删除该收藏？/)
    await A.click('[data-testid="confirm-ok"]')
    await A.waitForFunction(() => document.querySelectorAll('[data-testid="favorite-row"]').length === 1)

    await addPictureFavorite(A)
    assert.equal(await A.getAttribute('[data-testid="favorite-thumb"]', 'src'), PICTURE)
    const asked = await A.evaluate(() =>
      window.__fake.state.calls.filter((c) => c.cmd === 'get_file_thumbnail').map((c) => c.args),
    )
    assert.deepEqual(asked, [{ fileName: 'cat.png', sourcePath: '/home/a/cat.png', maxSize: 600 }])

    // Sent from the picker, the file favorite is an offer on B.
    await A.click(`${SIDEBAR} [aria-label="联系人"]`)
    await A.click('[data-device-id="dev-b"]')
    await A.click('[data-testid="favorites-button"]')
    await A.click('[data-picker-row]:has-text("cat.png")')
    await A.click('[data-testid="picker-send"]')
    await B.waitForFunction(() =>
      [...document.querySelectorAll('[data-testid="file-card"]')].some((c) => c.textContent.includes('cat.png')),
    )
    await close()
  })

  test('recall, delete on A only, forward to C, and a drag selection saved as one chat record', async () => {
    const { A, B, close } = await pair()
    await say(A, 'take it back')
    await B.waitForFunction(() =>
      [...document.querySelectorAll('[data-testid="bubble-text"]')].some((e) => e.textContent === 'take it back'),
    )
    await bubble(A, 'take it back').click({ button: 'right' })
    await menuItem(A, 'recall')
    await A.waitForFunction(() =>
      [...document.querySelectorAll('[data-testid="recall-line"]')].some(
        (e) => e.textContent.trim() === '你撤回了一条消息',
      ),
    )
    await B.waitForFunction(() =>
      [...document.querySelectorAll('[data-testid="recall-line"]')].some(
        (e) => e.textContent.trim() === '对方撤回了一条消息',
      ),
    )

    await say(A, 'delete me')
    await bubble(A, 'delete me').click({ button: 'right' })
    await menuItem(A, 'delete')
    assert.equal(await A.textContent('[data-testid="confirm-text"]'), '确定删除该消息？')
    await A.click('[data-testid="confirm-ok"]')
    await A.waitForFunction(
      () => ![...document.querySelectorAll('[data-testid="bubble-text"]')].some((e) => e.textContent === 'delete me'),
    )
    assert.ok(
      await B.evaluate(() =>
        [...document.querySelectorAll('[data-testid="bubble-text"]')].some((e) => e.textContent === 'delete me'),
      ),
    )

    await say(A, 'one')
    await say(A, 'two')
    await dragSelect(A)
    await A.screenshot({ path: join(SHOTS, 'selection-bar-light.png') })
    await A.click('[data-testid="bar-favorite"]')
    await A.waitForSelector('[data-testid="selection-bar"]', { state: 'detached' })
    await A.click(`${SIDEBAR} [aria-label="收藏"]`)
    await A.click('[data-category-id="group"]')
    await A.click('[data-testid="favorite-row"]')
    const entries = await A.$$eval('[data-testid="record-entry"]', (l) => l.length)
    assert.equal(entries, 3)
    await A.screenshot({ path: join(SHOTS, 'favorites-detail-light.png') })
    await close()
  })

  test("a text forwarded from A's conversation with B arrives on page C as text, with B gone offline", async () => {
    const { A, B, C, close } = await pair('light', { withC: true })
    await say(A, 'for carol')
    await A.evaluate(() => window.__fake.stopPeer('dev-b'))
    await A.waitForFunction(() => document.querySelector('[data-testid="chat-pill"]')?.textContent !== '在线')
    await bubble(A, 'for carol').click({ button: 'right' })
    await menuItem(A, 'forward')
    await A.click('[data-forward-id="dev-c"]')
    await hasBubble(C, 'for carol')
    assert.equal(await C.locator('[data-testid="text-bubble"]', { hasText: 'for carol' }).count(), 1)
    assert.equal(await B.evaluate(() => document.querySelectorAll('[data-testid="text-bubble"]').length), 1)
    await close()
  })

  test('the message menu, the selection bar, the favorites view with its detail and the picker in the dark theme', async () => {
    const { A, close } = await pair('dark')
    await A.waitForFunction(() => document.documentElement.classList.contains('dark'))
    await say(A, 'keep this one')
    await say(A, 'one')
    await say(A, 'two')
    await bubble(A, 'keep this one').click({ button: 'right' })
    await A.waitForSelector('[data-testid="message-menu"]')
    await A.screenshot({ path: join(SHOTS, 'message-menu-dark.png') })
    await menuItem(A, 'favorite')
    await dragSelect(A)
    await A.screenshot({ path: join(SHOTS, 'selection-bar-dark.png') })
    await A.click('[data-testid="bar-favorite"]')
    await A.waitForSelector('[data-testid="selection-bar"]', { state: 'detached' })

    await A.click(`${SIDEBAR} [aria-label="收藏"]`)
    await A.waitForFunction(() => document.querySelectorAll('[data-testid="favorite-row"]').length === 2)
    await addPictureFavorite(A)
    await A.screenshot({ path: join(SHOTS, 'favorites-view-dark.png') })
    await A.click('[data-favorite-id="fav2"]')
    await A.waitForSelector('[data-testid="record-avatar-self"]')
    await A.screenshot({ path: join(SHOTS, 'favorites-detail-dark.png') })
    await A.keyboard.press('Escape')
    await A.waitForSelector('[data-testid="favorite-detail"]', { state: 'detached' })
    assert.equal(await A.evaluate(() => document.activeElement?.dataset.favoriteId), 'fav2')

    // The rename dialog keeps Tab among its input and two buttons, and Escape gives the row back.
    await A.keyboard.press('Shift+F10')
    await A.waitForSelector('[data-testid="favorite-menu"]')
    await A.keyboard.press('Enter')
    await A.waitForSelector('[data-testid="rename-dialog"]')
    const focused = () =>
      A.evaluate(() => document.activeElement?.dataset.testid ?? document.activeElement?.textContent.trim())
    const stops = []
    for (let i = 0; i < 4; i++) {
      stops.push(await focused())
      await A.keyboard.press('Tab')
    }
    assert.deepEqual(stops, ['rename-input', '取消', 'rename-ok', 'rename-input'])
    await A.keyboard.press('Escape')
    await A.waitForSelector('[data-testid="rename-dialog"]', { state: 'detached' })
    assert.equal(await A.evaluate(() => document.activeElement?.dataset.favoriteId), 'fav2')

    await A.click(`${SIDEBAR} [aria-label="联系人"]`)
    await A.click('[data-device-id="dev-b"]')
    await A.click('[data-testid="favorites-button"]')
    await A.waitForSelector('[data-picker-row="fav3"]')
    await A.screenshot({ path: join(SHOTS, 'favorites-picker-dark.png') })
    await close()
  })
})
