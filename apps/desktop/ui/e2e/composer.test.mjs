// The composer between two linked pages: texts and line breaks, the emoji picker, the
// length limit, staging from the file dialog, a drop and a pasted picture, the keyboard
// through the staged cards, and the box while the peer is offline.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { withBrowser } from './support.mjs'
import { installFakeNative, peer } from './fakeNative.mjs'
import { installFakeTransfers, linkPages } from './fakeTransfers.mjs'

const SHOTS = process.env.E2E_SHOTS || fileURLToPath(new URL('../../../../build/e2e-shots/', import.meta.url))
mkdirSync(SHOTS, { recursive: true })
const MiB = 1024 * 1024
const FILES = {
  '/home/a/one.txt': 3 * MiB,
  '/home/a/two.pdf': 5 * MiB,
  '/home/a/photos': {
    folder: [
      ['a.jpg', 2 * MiB],
      ['b.jpg', 2 * MiB],
    ],
  },
}

let server
let browser
withBrowser((opened) => ({ browser, server } = opened), { dist: true })

async function pair(colorScheme = 'light') {
  const make = async (selfId, peerItem) => {
    const context = await browser.newContext({ viewport: { width: 1000, height: 700 }, colorScheme })
    const page = await context.newPage()
    await installFakeNative(page, { state: { online: [peerItem], delays: { folder_recursive_size: 800 } } })
    await installFakeTransfers(page, { selfId, peerId: peerItem.id, files: selfId === 'dev-a' ? FILES : {} })
    return { context, page }
  }
  const a = await make('dev-a', peer('dev-b', 'Bob', '127.0.0.2'))
  const b = await make('dev-b', peer('dev-a', 'Alice', '127.0.0.3'))
  await linkPages(a.page, b.page)
  for (const [s, other] of [
    [a, 'dev-b'],
    [b, 'dev-a'],
  ]) {
    await s.page.goto(`${server.origin}/index.html`)
    await s.page.click(`[data-device-id="${other}"]`)
    await s.page.waitForFunction(() => document.querySelector('[data-testid="chat-pill"]')?.textContent === '在线')
  }
  return { A: a.page, B: b.page, close: async () => (await a.context.close(), await b.context.close()) }
}
const lastText = (page) => page.$$eval('[data-testid="bubble-text"]', (l) => l.at(-1)?.textContent ?? null)
const BOX = '[data-testid="composer-input"]'

describe('composer', () => {
  test('texts, line breaks, emoji at the caret and the length limit', async () => {
    const { A, B, close } = await pair()
    // Focused on opening the conversation.
    assert.equal(await A.evaluate(() => document.activeElement?.dataset.testid), 'composer-input')
    await A.keyboard.type('你好 👋')
    await A.keyboard.press('Enter')
    await A.waitForFunction(
      () => [...document.querySelectorAll('[data-testid="bubble-text"]')].at(-1)?.textContent === '你好 👋',
    )
    await B.waitForFunction(
      () => [...document.querySelectorAll('[data-testid="bubble-text"]')].at(-1)?.textContent === '你好 👋',
    )
    assert.equal(await A.inputValue(BOX), '')

    await A.keyboard.type('line 1')
    await A.keyboard.press('Shift+Enter')
    await A.keyboard.type('line 2')
    assert.equal(await A.inputValue(BOX), 'line 1\nline 2')
    await A.keyboard.press('Enter')
    await B.waitForFunction(
      () => [...document.querySelectorAll('[data-testid="bubble-text"]')].at(-1)?.textContent === 'line 1\nline 2',
    )

    await A.fill(BOX, 'ab')
    await A.focus(BOX)
    await A.evaluate(() => document.querySelector('[data-testid="composer-input"]').setSelectionRange(1, 1))
    await A.keyboard.press('ArrowRight')
    await A.keyboard.press('ArrowLeft')
    await A.click('[data-testid="emoji-button"]')
    await A.waitForSelector(
      '[data-testid="emoji-picker"] button, [data-testid="emoji-picker"] img, [data-testid="emoji-picker"] .v3-emoji',
    )
    await A.screenshot({ path: join(SHOTS, 'composer-emoji-light.png') })
    const picked = await A.evaluate(() => {
      const el = [...document.querySelectorAll('[data-testid="emoji-picker"] .v3-body-inner button')][0]
      el.click()
      return el.textContent.trim()
    })
    await A.waitForSelector('[data-testid="emoji-picker"]', { state: 'detached' })
    assert.equal(await A.inputValue(BOX), `a${picked}b`)

    await A.fill(BOX, '')
    await A.evaluate(() => {
      const el = document.querySelector('[data-testid="composer-input"]')
      el.value = 'x'.repeat(5001)
      el.dispatchEvent(new Event('input'))
    })
    await A.waitForFunction(
      () => document.querySelector('[data-testid="notice-error"]')?.textContent === '消息过长（最多 5000 字符）',
    )
    assert.equal(await A.inputValue(BOX), '')
    await close()
  })

  test('staged from the dialog, a drop and a pasted picture; keyboard through the cards; sent as offers', async () => {
    const { A, B, close } = await pair()
    await A.evaluate(() => window.__fake.state.dialogAnswers.push(['/home/a/one.txt', '/home/a/two.pdf']))
    await A.click('[data-testid="file-menu-button"]')
    await A.click('[data-testid="menu-send-file"]')
    await A.evaluate(() => window.__fake.state.dialogAnswers.push('/home/a/photos'))
    await A.click('[data-testid="file-menu-button"]')
    await A.click('[data-testid="menu-send-folder"]')
    await A.waitForFunction(
      () =>
        [...document.querySelectorAll('[data-testid="pending-size"]')].map((e) => e.textContent).join('|') ===
        '3.0 MB|5.0 MB|计算中...',
    )
    await A.waitForFunction(
      () => [...document.querySelectorAll('[data-testid="pending-size"]')].at(-1).textContent === '4.0 MB',
    )

    // A drop from the shell: the overlay, then its paths staged (a file:// URL decoded).
    await A.evaluate(() => window.__fake.emit('window-drag-enter', { paths: [], position: { x: 10, y: 10 } }))
    assert.equal((await A.textContent('[data-testid="drop-overlay"]')).trim(), '释放以发送文件')
    await A.evaluate(() => {
      window.__fake.state.files['/home/a/new file.txt'] = 1000
      window.__fake.emit('window-drag-drop', {
        paths: ['file:///home/a/new%20file.txt', '/home/a/one.txt'],
        position: { x: 10, y: 10 },
      })
    })
    await A.waitForSelector('[data-testid="drop-overlay"]', { state: 'detached' })
    await A.waitForFunction(() => document.querySelectorAll('[data-testid="pending-card"]').length === 4)
    await A.waitForFunction(
      () => document.querySelector('[data-testid="notice-error"]')?.textContent === '该项已在待发送区',
    )

    // A clipboard picture through the box menu: saved under the paste folder and staged.
    await A.evaluate(() => {
      window.__fake.state.clipboardImage = { width: 2, height: 2, rgba: btoa('\xff\x00\x00\xff'.repeat(4)) }
    })
    await A.click(BOX, { button: 'right' })
    await A.click('[data-testid="box-menu-paste"]')
    await A.waitForFunction(() => document.querySelectorAll('[data-testid="pending-card"]').length === 5)
    const written = await A.evaluate(() => Object.keys(window.__fake.state.written))
    assert.equal(written.length, 1)
    assert.match(
      written[0],
      /^\/home\/a\/\.local\/share\/com\.vantorile\.desktop\/paste\/\d{4}-\d\d-\d\d\/paste_\d{8}_\d{6}\.png$/,
    )
    await A.screenshot({ path: join(SHOTS, 'composer-staged-light.png') })

    // Keyboard: left from the empty box into the last card, through them, back right.
    await A.focus(BOX)
    await A.keyboard.press('ArrowLeft')
    assert.equal(await A.evaluate(() => document.activeElement?.dataset.testid), 'pending-card')
    await A.keyboard.press('ArrowLeft')
    await A.keyboard.press('Delete')
    await A.waitForFunction(() => document.querySelectorAll('[data-testid="pending-card"]').length === 4)
    await A.keyboard.press('ArrowRight')
    await A.keyboard.press('ArrowRight')
    assert.equal(await A.evaluate(() => document.activeElement?.dataset.testid), 'composer-input')

    await A.keyboard.press('Enter')
    await A.waitForFunction(() => document.querySelectorAll('[data-testid="pending-card"]').length === 0)
    await A.waitForFunction(
      () =>
        [...document.querySelectorAll('[data-testid="file-status"]')].filter((e) => e.textContent === '等待对方接受...')
          .length === 4,
    )
    await B.waitForFunction(() => document.querySelectorAll('[data-testid="file-accept"]').length === 4)
    await close()
  })

  test('once B is offline the box reads "等待连接..." and is disabled', async () => {
    const { A, close } = await pair()
    await A.evaluate(() => window.__fake.stopPeer('dev-b'))
    await A.waitForFunction(
      () => document.querySelector('[data-testid="composer-input"]')?.placeholder === '等待连接...',
      null,
      { timeout: 15000 },
    )
    assert.equal(await A.getAttribute(BOX, 'disabled'), '')
    await close()
  })

  test('screenshots in the dark theme', async () => {
    const { A, close } = await pair('dark')
    await A.waitForFunction(() => document.documentElement.classList.contains('dark'))
    await A.evaluate(() => window.__fake.state.dialogAnswers.push(['/home/a/one.txt', '/home/a/two.pdf']))
    await A.click('[data-testid="file-menu-button"]')
    await A.click('[data-testid="menu-send-file"]')
    await A.waitForFunction(() => document.querySelectorAll('[data-testid="pending-card"]').length === 2)
    await A.screenshot({ path: join(SHOTS, 'composer-staged-dark.png') })
    await A.click('[data-testid="emoji-button"]')
    await A.waitForSelector('[data-testid="emoji-picker"] .v3-body-inner button')
    await A.screenshot({ path: join(SHOTS, 'composer-emoji-dark.png') })
    await close()
  })
})
