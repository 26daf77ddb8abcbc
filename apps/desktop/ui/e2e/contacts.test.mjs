// The page shell and the contacts panel in a real browser, against the in-page native model:
// start-up texts and tray tooltip, the contact list, manual connection, unread badge and
// tooltip, mute, pin, remark, delete, quit confirmation, keyboard order and screenshots.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { withBrowser } from './support.mjs'
import { installFakeNative, peer } from './fakeNative.mjs'
import { openProgramPage, programPath, withPrograms } from './programs.mjs'

const SHOTS = process.env.E2E_SHOTS || fileURLToPath(new URL('../../../../build/e2e-shots/', import.meta.url))
mkdirSync(SHOTS, { recursive: true })

let server
let browser

withBrowser((opened) => ({ browser, server } = opened), { dist: true })

const BOB = peer('dev-bob', 'Bob', '192.0.2.20')
const CAROL = peer('dev-carol', 'Carol', '192.0.2.30')

async function open({
  online = [BOB],
  recent = [],
  settings = {},
  viewport = { width: 1000, height: 700 },
  colorScheme = 'light',
} = {}) {
  const context = await browser.newContext({ viewport, colorScheme })
  const page = await context.newPage()
  await installFakeNative(page, { settings, state: { online, recent } })
  await page.addInitScript(() => {
    window.__shifts = []
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (!e.hadRecentInput) window.__shifts.push(e.value)
    }).observe({ type: 'layout-shift', buffered: true })
  })
  await page.goto(`${server.origin}/index.html`)
  await page.waitForSelector('[data-testid="contacts-panel"]')
  const fake = (fn, arg) => page.evaluate(fn, arg)
  const tray = () => fake(() => window.__fake.state.tray)
  const row = (id) => page.locator(`[data-device-id="${id}"]`)
  return { page, context, fake, tray, row }
}

const waitTray = (page, tooltip) =>
  page.waitForFunction((t) => window.__fake.state.tray.tooltip === t, tooltip, { timeout: 5000 })

describe('start-up', () => {
  test('shows the Chinese empty state, lists the peer online and sets the tray tooltip "Quelmo" with an empty title', async () => {
    const { page, context, tray, row } = await open()
    assert.equal(await page.textContent('[data-testid="empty-state"] h1'), '选择联系人开始传输')
    await row(BOB.id).waitFor()
    assert.equal(await row(BOB.id).locator('[data-testid="row-name"]').textContent(), 'Bob')
    assert.match(await row(BOB.id).locator('[data-testid="status-dot"]').getAttribute('class'), /bg-green-500/)
    await waitTray(page, 'Quelmo')
    assert.deepEqual(await tray(), { tooltip: 'Quelmo', title: '', badge: null })
    await page.waitForTimeout(500)
    const { paint, shift } = await page.evaluate(() => ({
      paint: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? -1,
      shift: window.__shifts.reduce((a, b) => a + b, 0),
    }))
    console.log(`first contentful paint ${paint.toFixed(0)} ms; layout shift at start ${shift.toFixed(4)}`)
    assert.ok(shift < 0.05)
    await context.close()
  })

  test('a stored language "en" gives the English texts on reload', async () => {
    const { page, context, fake } = await open()
    await fake(() => {
      window.__fake.state.settings.language = 'en'
      sessionStorage.setItem('__fakeSettings', JSON.stringify(window.__fake.state.settings))
    })
    await page.reload()
    await page.waitForFunction(
      () => document.querySelector('[data-testid="empty-state"] h1')?.textContent === 'Select a contact to start',
    )
    assert.equal(await page.getAttribute('[data-testid="contact-search"]', 'placeholder'), 'Search')
    await context.close()
  })
})

describe('contacts', () => {
  test('manual connection to 127.0.0.1 shows the own-address text and keeps the dialog', async () => {
    const { page, context } = await open()
    await page.click('[data-testid="manual-open"]')
    await page.fill('[data-testid="manual-ip"]', '127.0.0.1')
    await page.press('[data-testid="manual-ip"]', 'Enter')
    await page.waitForSelector('[data-testid="manual-error"]')
    assert.equal(await page.textContent('[data-testid="manual-error"]'), '这是本机 IP 地址，请输入对方设备的 IP')
    assert.ok(await page.isEnabled('[data-testid="manual-submit"]'))
    await page.keyboard.press('Escape')
    assert.equal(await page.locator('[data-testid="manual-connect"]').count(), 0)
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'manual-open')
    await context.close()
  })

  test('a text from the peer shows badge 1 and the unread tooltip; selecting the peer clears both', async () => {
    const { page, context, fake, tray, row } = await open()
    await row(BOB.id).waitFor()
    await waitTray(page, 'Quelmo')
    await fake(() => window.__fake.incomingText('dev-bob', 'hello from bob'))
    await row(BOB.id).locator('[data-testid="unread-badge"]').waitFor()
    assert.equal(await row(BOB.id).locator('[data-testid="unread-badge"]').textContent(), '1')
    await waitTray(page, 'Quelmo (1 条未读)')
    assert.equal((await tray()).title, '1')
    await page.waitForFunction(
      () =>
        document.querySelector('[data-device-id="dev-bob"] [data-testid="row-subtitle"]')?.textContent ===
        'hello from bob',
    )

    await row(BOB.id).click()
    await page.waitForSelector('[data-testid="chat-view"]')
    await waitTray(page, 'Quelmo')
    assert.equal(await row(BOB.id).locator('[data-testid="unread-badge"]').count(), 0)
    assert.equal(await row(BOB.id).getAttribute('aria-current'), 'true')
    await page.waitForSelector('#msg-m1')
    assert.equal((await page.textContent('#msg-m1 [data-testid="bubble-text"]')).trim(), 'hello from bob')
    await context.close()
  })

  test('muted and unfocused, a further text gives a grey dot and the tooltip stays "Quelmo"', async () => {
    const { page, context, fake, row } = await open()
    await row(BOB.id).click({ button: 'right' })
    await page.click('[data-testid="contact-menu"] >> text=消息免打扰')
    await row(BOB.id).locator('[data-testid="muted-icon"]').waitFor()
    await fake(() => window.__fake.focus(false))
    await fake(() => window.__fake.incomingText('dev-bob', 'quietly'))
    await row(BOB.id).locator('[data-testid="muted-dot"]').waitFor()
    assert.equal(await row(BOB.id).locator('[data-testid="unread-badge"]').count(), 0)
    await page.waitForTimeout(200)
    assert.equal(await fake(() => window.__fake.state.tray.tooltip), 'Quelmo')
    await context.close()
  })

  test('pin reorders, a remark renames, delete removes', async () => {
    const { page, context, row } = await open({ online: [BOB, CAROL] })
    await row(CAROL.id).waitFor()
    const order = () => page.$$eval('[data-testid="contact-row"]', (rows) => rows.map((r) => r.dataset.deviceId))
    assert.deepEqual(await order(), [BOB.id, CAROL.id])
    await row(CAROL.id).click({ button: 'right' })
    await page.click('[data-testid="contact-menu"] >> text=置顶')
    await page.waitForFunction(
      () => document.querySelector('[data-testid="contact-row"]')?.dataset.deviceId === 'dev-carol',
    )
    await row(CAROL.id).locator('[data-testid="pin-star"]').waitFor()

    await row(BOB.id).locator('[data-testid="row-avatar"]').click()
    await page.click('[data-testid="remark-button"]')
    await page.fill('[data-testid="remark-input"]', '  Boss ')
    await page.press('[data-testid="remark-input"]', 'Enter')
    await page.waitForFunction(() => document.querySelector('[data-testid="card-name"]')?.textContent === 'Boss')
    await page.keyboard.press('Escape')
    assert.equal(await page.locator('[data-testid="contact-card"]').count(), 0)
    assert.equal(await row(BOB.id).locator('[data-testid="row-name"]').textContent(), 'Boss')
    // Survives the next background refresh of both lists: the native side stored it.
    const before = await page.evaluate(() =>
      ['list_discovered_devices', 'list_recent_devices'].map(
        (c) => window.__fake.state.answered.filter((a) => a === c).length,
      ),
    )
    await page.waitForFunction(
      (b) =>
        ['list_discovered_devices', 'list_recent_devices'].every(
          (c, i) => window.__fake.state.answered.filter((a) => a === c).length > b[i],
        ),
      before,
      { timeout: 10_000 },
    )
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
    assert.equal(await row(BOB.id).locator('[data-testid="row-name"]').textContent(), 'Boss')

    await row(BOB.id).click()
    await page.waitForSelector('[data-testid="chat-view"]')
    await row(BOB.id).click({ button: 'right' })
    await page.click('[data-testid="contact-menu"] >> text=删除联系人')
    await page.click('[data-testid="confirm-ok"]')
    await row(BOB.id).waitFor({ state: 'detached' })
    await page.waitForSelector('[data-testid="empty-state"]')
    await context.close()
  })
})

describe('motion', () => {
  // The stored switch reaches the root class, and with it off a running spinner stands still.
  for (const [animations, name] of [
    ['true', 'spin'],
    ['false', 'none'],
  ]) {
    test(`animations "${animations}": the search spinner's animation is ${name}`, async () => {
      const { page, context } = await open({ settings: { animations } })
      await page.waitForFunction(
        (off) => document.documentElement.classList.contains('no-animations') === off,
        animations === 'false',
      )
      await page.evaluate(() => (window.__fake.state.delays.search_messages = 60_000))
      await page.fill('[data-testid="contact-search"]', 'hello')
      const spinner = page.locator('[data-testid="contacts-panel"] .animate-spin')
      await spinner.waitFor()
      assert.equal(await spinner.evaluate((e) => getComputedStyle(e).animationName), name)
      const turned = await spinner.evaluate(async (e) => {
        const before = getComputedStyle(e).transform
        await new Promise((r) => setTimeout(r, 250))
        return getComputedStyle(e).transform !== before
      })
      assert.equal(turned, animations === 'true')
      await context.close()
    })
  }
})

describe('quit confirmation', () => {
  test('"quit-confirm-needed" 2 shows the Chinese card; "仍然退出" confirms the quit', async () => {
    const { page, context, fake } = await open({ settings: { language: 'en' } })
    await page.waitForFunction(() => document.documentElement.lang === 'en')
    await fake(() => window.__fake.emit('quit-confirm-needed', 2))
    await page.waitForSelector('[data-testid="quit-confirm"]')
    assert.equal(await page.textContent('#quit-title'), '确认退出？')
    assert.equal(await page.textContent('[data-testid="quit-text"]'), '有2个文件/文件夹正在传输，退出后会中断传输。')
    await page.click('text=仍然退出')
    await page.waitForFunction(() => window.__fake.state.quitConfirmed === true)
    await context.close()
  })
})

describe('keyboard', () => {
  test('Tab goes through the icon bar, the search, the rows; Escape closes the menu and the card with focus back', async () => {
    const { page, context, row } = await open({ online: [BOB, CAROL] })
    await row(CAROL.id).waitFor()
    const names = []
    for (let i = 0; i < 11; i++) {
      await page.keyboard.press('Tab')
      names.push(
        await page.evaluate(() => {
          const el = document.activeElement
          return el?.dataset.deviceId ?? el?.getAttribute('aria-label') ?? el?.dataset.testid ?? el?.tagName
        }),
      )
    }
    assert.deepEqual(names, [
      '联系人信息',
      '联系人',
      '收藏',
      '扫码连接',
      '设置',
      '搜索',
      '手动连接',
      BOB.id,
      '联系人信息',
      CAROL.id,
      '联系人信息',
    ])
    await page.keyboard.press('Shift+Tab')

    await page.keyboard.press('Shift+F10')
    await page.waitForSelector('[data-testid="contact-menu"]')
    assert.equal((await page.evaluate(() => document.activeElement?.textContent)).trim(), '置顶')
    await page.keyboard.press('Escape')
    assert.equal(await page.locator('[data-testid="contact-menu"]').count(), 0)
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.deviceId), CAROL.id)

    await page.keyboard.press('Tab')
    await page.keyboard.press('Enter')
    await page.waitForSelector('[data-testid="contact-card"]')
    await page.keyboard.press('Escape')
    assert.equal(await page.locator('[data-testid="contact-card"]').count(), 0)
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'row-avatar')
    await context.close()
  })
})

describe('screenshots', () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const viewport of [
      { width: 1000, height: 700 },
      { width: 800, height: 500 },
    ]) {
      test(`contacts and empty state, ${colorScheme}, ${viewport.width}×${viewport.height}`, async () => {
        const { page, context, row, fake } = await open({ online: [BOB, CAROL], viewport, colorScheme })
        await row(CAROL.id).waitFor()
        await fake(() => window.__fake.incomingText('dev-carol', '今天下午开会吗？'))
        await row(CAROL.id).locator('[data-testid="unread-badge"]').waitFor()
        await page.waitForFunction(
          (dark) => document.documentElement.classList.contains('dark') === dark,
          colorScheme === 'dark',
        )
        const noScroll = await page.evaluate(() => document.scrollingElement.scrollHeight <= window.innerHeight)
        assert.ok(noScroll)
        await page.screenshot({ path: join(SHOTS, `contacts-${colorScheme}-${viewport.width}x${viewport.height}.png`) })
        await context.close()
      })
    }
  }
})

describe('contacts between two programs', { skip: programPath() ? false : 'no vantorile program built' }, () => {
  const info = async (p) => (await p.attempt('get_device_info')).value
  const bubbles = (p) => p.page.locator('[data-testid="text-bubble"]').allTextContents()
  const waitBubble = (p, text) =>
    p.page.waitForFunction(
      (t) => [...document.querySelectorAll('[data-testid="text-bubble"]')].some((b) => b.textContent.includes(t)),
      text,
      { timeout: 20_000 },
    )

  test("a first connect by address selects the peer's own row and conversation; a text sent there stays in it on both sides", async () => {
    await withPrograms(
      [
        { name: 'a', address: '127.0.0.61' },
        { name: 'b', address: '127.0.0.62' },
      ],
      async ([a, b]) => {
        const pa = await openProgramPage(browser, a)
        const pb = await openProgramPage(browser, b)
        await pa.page.waitForSelector('[data-testid="contacts-panel"]')
        const [infoA, infoB] = [await info(pa), await info(pb)]

        await pa.page.click('[data-testid="manual-open"]')
        await pa.page.fill('[data-testid="manual-ip"]', b.address)
        await pa.page.fill('[data-testid="manual-port"]', String(b.sessionPort))
        await pa.page.click('[data-testid="manual-submit"]')
        await pa.page.locator('[data-testid="manual-connect"]').waitFor({ state: 'detached', timeout: 20_000 })

        // The header names the device the handshake named, and its row is the selected one.
        const rowB = pa.page.locator(`[data-device-id="${infoB.id}"]`)
        await pa.page.waitForFunction(
          (id) => document.querySelector(`[data-device-id="${id}"]`)?.getAttribute('aria-current') === 'true',
          infoB.id,
          { timeout: 20_000 },
        )
        assert.equal(
          (await pa.page.textContent('[data-testid="chat-name"]')).trim(),
          (await rowB.locator('[data-testid="row-name"]').textContent()).trim(),
        )
        assert.doesNotMatch(await pa.page.textContent('[data-testid="chat-address"]'), /unknown/)
        assert.equal(await pa.page.locator('[data-device-id^="manual_"]').count(), 0)

        await pa.page.locator('[data-testid="composer-input"]:enabled').waitFor({ timeout: 20_000 })
        await pa.page.fill('[data-testid="composer-input"]', 'hello from a')
        await pa.page.press('[data-testid="composer-input"]', 'Enter')
        await waitBubble(pa, 'hello from a')
        assert.equal(await pa.page.locator('[data-testid="empty-chat"]').count(), 0)

        // B holds it in A's conversation.
        const rowA = pb.page.locator(`[data-device-id="${infoA.id}"]`)
        await rowA.waitFor({ timeout: 20_000 })
        await rowA.click()
        await waitBubble(pb, 'hello from a')

        // And A's stored conversation still does after a reload.
        await pa.page.reload()
        await pa.page.waitForFunction(() => window.__vantorileTestBridge !== undefined)
        await rowB.click()
        await waitBubble(pa, 'hello from a')
        assert.deepEqual(
          (await bubbles(pa)).map((t) => t.trim()),
          ['hello from a'],
        )
      },
    )
  })

  test('muted, three texts give the grey dot and no tray count; unmuted, "3" and the tray badge come back', async () => {
    await withPrograms(
      [
        { name: 'a', address: '127.0.0.63' },
        { name: 'b', address: '127.0.0.64' },
      ],
      async ([a, b]) => {
        const pa = await openProgramPage(browser, a)
        const pb = await openProgramPage(browser, b)
        await pa.page.waitForSelector('[data-testid="contacts-panel"]')
        const infoB = await info(pb)
        // B opens the session, so nothing is selected on A.
        const connected = await pb.attempt('connect_by_ip', { ip: a.address, port: a.sessionPort })
        assert.ok(connected.value, JSON.stringify(connected))
        const row = pa.page.locator(`[data-device-id="${infoB.id}"]`)
        await row.waitFor({ timeout: 20_000 })
        const choose = async (label) => {
          await row.click({ button: 'right' })
          await pa.page.locator('[data-testid="contact-menu"] button', { hasText: label }).click()
        }
        const tray = async () => (await pa.attempt('test:get_tray_state')).value
        const unreadOfB = async () =>
          ((await pa.attempt('list_unread')).value ?? []).find((e) => e.device_id === infoB.id)?.count ?? 0

        await choose('消息免打扰')
        await row.locator('[data-testid="muted-icon"]').waitFor()
        // The icon shows at once; the texts go only once the mute is stored, and with it the read
        // that comes before it.
        for (
          const end = Date.now() + 10_000;
          !(await pa.attempt('get_device_detail', { deviceId: infoB.id })).value?.is_muted;
          await new Promise((r) => setTimeout(r, 100))
        ) {
          assert.ok(Date.now() < end, 'the mute is not stored')
        }
        for (const text of ['one', 'two', 'three']) {
          const sent = await pb.attempt('send_text', { sessionId: connected.value.session_id, text, quote: null })
          assert.match(sent.value ?? '', /^msg_/, JSON.stringify(sent))
        }
        for (const end = Date.now() + 20_000; (await unreadOfB()) < 3; await new Promise((r) => setTimeout(r, 100))) {
          assert.ok(Date.now() < end, `unread of B stays ${await unreadOfB()}`)
        }
        await row.locator('[data-testid="muted-dot"]').waitFor()
        assert.equal(await row.locator('[data-testid="unread-badge"]').count(), 0)
        assert.equal((await tray()).badge, null)

        await choose('取消免打扰')
        await row.locator('[data-testid="unread-badge"]').waitFor()
        assert.equal((await row.locator('[data-testid="unread-badge"]').textContent()).trim(), '3')
        assert.equal(await unreadOfB(), 3)
        for (
          const end = Date.now() + 10_000;
          (await tray()).badge !== 3;
          await new Promise((r) => setTimeout(r, 100))
        ) {
          assert.ok(Date.now() < end, JSON.stringify(await tray()).slice(0, 200))
        }
        const { tooltip, title } = await tray()
        assert.deepEqual([tooltip, title], ['Quelmo (3 条未读)', '3'])
      },
    )
  })
})
