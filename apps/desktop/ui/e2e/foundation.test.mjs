// The page frame in a real browser: first paint, texts, drag regions, theme table, motion switch,
// keyboard order, and that nothing but our own files is fetched.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { openPage, withBrowser } from './support.mjs'

let server
let browser

withBrowser((opened) => ({ browser, server } = opened), { dist: true })

const style = (page, selector, prop) =>
  page.evaluate(([s, p]) => getComputedStyle(document.querySelector(s))[p], [selector, prop])

describe('page frame', () => {
  test('paints its frame before any native answer and fills the window without scrolling', async () => {
    const { page, context, calls } = await openPage(browser, server.origin)
    await page.waitForSelector('h1')
    assert.equal(await page.textContent('h1'), '选择联系人开始传输')
    assert.ok((await calls()).includes('get_setting_value'))
    const box = await page.evaluate(() => {
      const r = document.querySelector('#app > div').getBoundingClientRect()
      const nav = document.querySelector('nav').getBoundingClientRect()
      return { w: r.width, h: r.height, nav: nav.width, scroll: document.scrollingElement.scrollHeight }
    })
    assert.deepEqual(box, { w: 1000, h: 700, nav: 64, scroll: 700 })
    await page.screenshot({ path: '/tmp/vantorile-frame.png' })
    await context.close()
  })

  test('switches to the stored language when native answers, tooltips included', async () => {
    // Start-up reads the language after the stale-transfer repair, the unread seed and the settings.
    const answers = {
      get_setting_value: 'en',
      fix_stale_transfers: null,
      list_unread: [],
      'plugin:autostart|is_enabled': false,
    }
    const { page, context } = await openPage(browser, server.origin, { answers, delayMs: 50 })
    await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Select a contact to start')
    assert.equal(await page.getAttribute('nav button:last-of-type', 'title'), 'Settings')
    assert.equal(await page.getAttribute('html', 'lang'), 'en')
    await context.close()
  })

  test('drags the window from the bar but not from its buttons; a double press toggles maximise', async () => {
    const { page, context, calls } = await openPage(browser, server.origin)
    await page.waitForSelector('h1')
    const drags = async () => (await calls()).filter((c) => c.startsWith('plugin:window|'))
    await page.click('nav button[aria-label="设置"]')
    assert.deepEqual(await drags(), [])
    // The button opened the settings dialog; close it to reach the bar again.
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-testid="settings-modal"]', { state: 'detached' })
    await page.mouse.move(32, 350)
    await page.mouse.down()
    await page.mouse.up()
    assert.deepEqual(await drags(), ['plugin:window|start_dragging'])
    await page.dblclick('main', { position: { x: 40, y: 40 } })
    assert.deepEqual((await drags()).slice(-1), ['plugin:window|internal_toggle_maximize'])
    await context.close()
  })

  test('reaches every control by Tab in visual order', async () => {
    const { page, context } = await openPage(browser, server.origin)
    await page.waitForSelector('h1')
    const order = []
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Tab')
      order.push(await page.evaluate(() => document.activeElement.getAttribute('aria-label')))
    }
    assert.deepEqual(order, ['联系人信息', '联系人', '收藏', '扫码连接', '设置'])
    await context.close()
  })

  test('fetches only its own files: no web fonts, nothing remote', async () => {
    const { page, context, requests } = await openPage(browser, server.origin)
    await page.waitForSelector('h1')
    await page.waitForLoadState('networkidle')
    assert.ok(requests.length > 0)
    for (const url of requests) assert.ok(url.startsWith(server.origin), url)
    assert.ok(!requests.some((u) => /\.(woff2?|ttf|otf)(\?|$)/.test(u)))
    await context.close()
  })
})

describe('theme and motion', () => {
  test('the dark table replaces light utilities, beats dark: variants and keeps accents', async () => {
    const { page, context } = await openPage(browser, server.origin)
    await page.waitForSelector('h1')
    const light = await style(page, '#app > div', 'backgroundColor')
    assert.equal(light, 'rgb(227, 228, 232)')
    await page.evaluate(() => document.documentElement.classList.add('dark'))
    assert.equal(await style(page, '#app > div', 'backgroundColor'), 'rgb(27, 28, 31)')
    assert.equal(await style(page, 'main', 'backgroundColor'), 'rgb(42, 44, 49)')
    assert.equal(await style(page, 'h1', 'color'), 'rgb(243, 244, 246)')
    assert.equal(await style(page, 'nav button[aria-current]', 'color'), 'rgb(59, 130, 246)')
    // body carries bg-gray-50 and dark:bg-gray-900: the table's value for gray-50 wins.
    assert.equal(await style(page, 'body', 'backgroundColor'), 'rgb(46, 48, 53)')
    await page.screenshot({ path: '/tmp/vantorile-frame-dark.png' })
    await context.close()
  })

  test('no-animations stops every transition', async () => {
    const { page, context } = await openPage(browser, server.origin)
    await page.waitForSelector('h1')
    const sel = 'nav button[aria-label="设置"]'
    assert.equal(await style(page, sel, 'transitionDuration'), '0.15s')
    await page.evaluate(() => document.documentElement.classList.add('no-animations'))
    assert.equal(await style(page, sel, 'transitionProperty'), 'none')
    assert.equal(await style(page, sel, 'transitionDuration'), '0s')
    await context.close()
  })
})
