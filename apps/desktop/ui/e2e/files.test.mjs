// Files between two pages, each with its own in-page native model, linked through the test
// process as two programs over a session: the composer stages and sends, the other side's
// card offers the file, and both cards follow the transfer to its end; the details dialog,
// pauses, rejects, cancels, the receive queue, an interrupted send, folders, auto-save and
// a received file deleted on disk. Screenshots of each state in both themes.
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
  '/home/a/big.bin': 512 * MiB,
  '/home/a/one.txt': 3 * MiB,
  '/home/a/two.pdf': 5 * MiB,
  '/home/a/three.zip': 7 * MiB,
  '/home/a/photos': {
    folder: [
      ['a.jpg', 40 * MiB],
      ['b.jpg', 40 * MiB],
      ['c.jpg', 40 * MiB],
    ],
  },
}

let server
let browser
withBrowser((opened) => ({ browser, server } = opened), { dist: true })

async function side(name, selfId, peerItem, { settings = {}, colorScheme = 'light', delays = {} } = {}) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 }, colorScheme })
  const page = await context.newPage()
  await installFakeNative(page, {
    settings,
    state: { online: [peerItem], delays, self: { id: selfId, name, ips: [{ ip: '127.0.0.9', iface: 'lo' }] } },
  })
  await installFakeTransfers(page, { selfId, peerId: peerItem.id, files: selfId === 'dev-a' ? FILES : {} })
  return { context, page }
}

/** Pages A and B, linked, each with the other's conversation open. */
async function pair(opts = {}) {
  const a = await side('host-a', 'dev-a', peer('dev-b', 'Bob', '127.0.0.2'), opts.a)
  const b = await side('host-b', 'dev-b', peer('dev-a', 'Alice', '127.0.0.3'), opts.b)
  await linkPages(a.page, b.page)
  for (const [s, other] of [
    [a, 'dev-b'],
    [b, 'dev-a'],
  ]) {
    await s.page.goto(`${server.origin}/index.html`)
    await s.page.click(`[data-device-id="${other}"]`)
    await s.page.waitForFunction(() => document.querySelector('[data-testid="chat-pill"]')?.textContent === '在线')
  }
  const fake = (s) => (fn, arg) => s.page.evaluate(fn, arg)
  const close = async () => {
    await a.context.close()
    await b.context.close()
  }
  return { A: a.page, B: b.page, fa: fake(a), fb: fake(b), close }
}

/** Stages paths on page A through the file menu's test dialog answer, then presses Enter. */
async function sendFromA(A, paths, kind = 'file') {
  await A.evaluate((p) => window.__fake.state.dialogAnswers.push(p), kind === 'file' ? paths : paths[0])
  await A.click('[data-testid="file-menu-button"]')
  await A.click(kind === 'file' ? '[data-testid="menu-send-file"]' : '[data-testid="menu-send-folder"]')
  await A.waitForFunction((n) => document.querySelectorAll('[data-testid="pending-card"]').length === n, paths.length)
  await A.focus('[data-testid="composer-input"]')
  await A.keyboard.press('Enter')
}

const card = (page, i = -1) => {
  const all = page.locator('[data-testid="file-card"]')
  return i < 0 ? all.last() : all.nth(i)
}
const statusOf = (page, i) => card(page, i).locator('[data-testid="file-status"]').textContent()
const waitStatus = (page, text, i = -1) =>
  page.waitForFunction(
    ([text, i]) => {
      const cards = [...document.querySelectorAll('[data-testid="file-card"]')]
      const c = cards.at(i)
      return c?.querySelector('[data-testid="file-status"]')?.textContent.trim() === text
    },
    [text, i],
  )
const buttons = (page, i = -1) => card(page, i).locator('[data-testid="file-actions"] button').allTextContents()
const hold = (fa, fraction) => fa((x) => window.__fake.hold(x), fraction)
const release = (fa) => fa(() => window.__fake.release())
const taskIdOn = (page) => page.evaluate(() => Object.values(window.__fake.state.tasks).at(-1).id)

describe('a file from A to B', () => {
  test('offer, accept, progress, pause and resume, completion, open and details', async () => {
    const { A, B, fa, fb, close } = await pair()
    await hold(fa, 0.25)
    await sendFromA(A, ['/home/a/big.bin'])
    await waitStatus(A, '等待对方接受...')
    assert.deepEqual(
      (await buttons(A)).map((s) => s.trim()),
      ['取消发送'],
    )
    await B.waitForSelector('[data-testid="file-accept"]')
    assert.deepEqual(
      (await buttons(B)).map((s) => s.trim()),
      ['接收', '另存为', '拒绝'],
    )
    assert.equal(await card(B).locator('[data-testid="file-size"]').textContent(), '512.0 MB')
    await B.screenshot({ path: join(SHOTS, 'file-offer-light.png') })

    // Accept from the keyboard: the card's buttons are reachable and work with Enter.
    await B.focus('[data-testid="file-accept"]')
    await B.keyboard.press('Enter')
    for (const page of [A, B]) await page.waitForSelector('[data-testid="file-running"]')
    const width = (page) => page.$eval('[data-testid="file-bar"]', (e) => parseFloat(e.style.width))
    const w1 = await width(A)
    await hold(fa, 0.75)
    await A.waitForFunction(
      (w) => parseFloat(document.querySelector('[data-testid="file-bar"]')?.style.width ?? '0') > w,
      w1,
    )
    // The speed shows once two progress samples lie far enough apart.
    await A.waitForFunction(() =>
      /MB\/s|KB\/s/.test(document.querySelector('[data-testid="file-speed"]')?.textContent ?? ''),
    )
    assert.match(await B.textContent('[data-testid="file-percent"]'), /^\d+%$/)
    await A.screenshot({ path: join(SHOTS, 'file-running-light.png') })

    const taskId = await taskIdOn(A)
    await fa((t) => window.__fake.commands.mark_paused_local({ taskId: t, reason: 'screen_locked' }), taskId)
    await waitStatus(A, '已暂停')
    await waitStatus(B, '对方已暂停')
    assert.deepEqual(
      (await buttons(A)).map((s) => s.trim()),
      ['取消传输'],
    )
    await A.screenshot({ path: join(SHOTS, 'file-paused-light.png') })

    await release(fa)
    await fa((t) => window.__fake.commands.mark_resumed_local({ taskId: t }), taskId)
    for (const page of [A, B]) await waitStatus(page, '已完成')
    for (const page of [A, B])
      assert.deepEqual(
        (await buttons(page)).map((s) => s.trim()),
        ['打开', '打开文件夹', '详情'],
      )
    await B.screenshot({ path: join(SHOTS, 'file-completed-light.png') })

    await card(B).locator('[data-testid="file-open"]').click()
    await B.waitForFunction(() => window.__fake.state.openedFiles.length > 0)
    const opened = await fb(() => window.__fake.state.openedFiles)
    // B opens its own saved copy; the path the peer claimed is never passed on.
    assert.deepEqual(opened, [
      { cmd: 'open_file', fileName: 'big.bin', sourcePath: null, savedPath: '/home/b/Downloads/big.bin' },
    ])

    await card(B).locator('[data-testid="file-details"]').click()
    await B.waitForSelector('[data-testid="transfer-details"]')
    assert.equal(await B.textContent('[data-testid="details-line1"]'), '512 MB / 512 MB · 100%')
    assert.match(
      await B.textContent('[data-testid="details-line2"]'),
      /^总耗时 \d+ 秒 · 开始于 \d\d:\d\d:\d\d → \d\d:\d\d:\d\d$/,
    )
    assert.equal(await B.textContent('[data-testid="details-status"]'), '已完成')
    await B.screenshot({ path: join(SHOTS, 'details-file-light.png') })
    await B.keyboard.press('Escape')
    await B.waitForSelector('[data-testid="transfer-details"]', { state: 'detached' })

    // Deleted on disk: the card says so once the chat view is opened anew.
    await fb(() => window.__fake.deleteFile('/home/b/Downloads/big.bin'))
    await B.click('[data-testid="icon-sidebar"] [aria-label="收藏"]')
    await B.click('[data-testid="icon-sidebar"] [aria-label="联系人"]')
    await B.click('[data-device-id="dev-a"]')
    await B.waitForFunction(
      () => document.querySelector('[data-testid="file-missing"]')?.textContent === '该文件已被删除或移动',
    )
    await close()
  })

  test('a reject reads "对方已拒绝" on A and "已拒绝" on B', async () => {
    const { A, B, close } = await pair()
    await sendFromA(A, ['/home/a/one.txt'])
    await B.click('[data-testid="file-reject"]')
    await waitStatus(A, '对方已拒绝')
    await waitStatus(B, '已拒绝')
    await close()
  })

  test('a confirmed cancel: "确定取消发送 …？", and the open details read "已被用户取消"', async () => {
    const { A, B, fa, close } = await pair()
    await hold(fa, 0.5)
    await sendFromA(A, ['/home/a/big.bin'])
    await B.click('[data-testid="file-accept"]')
    await A.waitForSelector('[data-testid="file-running"]')
    await A.click('[data-testid="file-running"] [data-testid="file-details"]')
    await A.waitForSelector('[data-testid="transfer-details"]')
    // The dialog follows the message while the cancel goes through underneath it.
    await A.$eval('[data-testid="file-running"] [data-testid="file-cancel"]', (e) => e.click())
    assert.equal(await A.textContent('[data-testid="confirm-text"]'), '确定取消发送 big.bin？')
    await A.click('[data-testid="confirm-ok"]')
    await A.waitForFunction(
      () => document.querySelector('[data-testid="details-error"]')?.textContent === '已被用户取消',
    )
    assert.equal(await A.textContent('[data-testid="details-status"]'), '已取消')
    await A.keyboard.press('Escape')
    await waitStatus(A, '已取消')
    await waitStatus(B, '对方已取消')
    await close()
  })

  test('with one task at a time on B, the third accepted offer is "排队中 (第 2 位)"', async () => {
    const { A, B, fa, close } = await pair({ b: { settings: { 'transfer.max_concurrent_tasks': '1' } } })
    await hold(fa, 0.5)
    await sendFromA(A, ['/home/a/one.txt', '/home/a/two.pdf', '/home/a/three.zip'])
    await B.waitForFunction(() => document.querySelectorAll('[data-testid="file-accept"]').length === 3)
    for (let i = 0; i < 3; i++) {
      await B.locator('[data-testid="file-accept"]').first().click()
      await B.waitForFunction((n) => document.querySelectorAll('[data-testid="file-accept"]').length === n, 2 - i)
    }
    await waitStatus(B, '排队中 (第 1 位)', -2)
    await waitStatus(B, '排队中 (第 2 位)', -1)
    await release(fa)
    await waitStatus(B, '已完成', -1)
    await close()
  })

  test('A restarted mid-transfer shows "传输中断"; 继续 completes it', async () => {
    const { A, B, fa, close } = await pair()
    await hold(fa, 0.5)
    await sendFromA(A, ['/home/a/big.bin'])
    await B.click('[data-testid="file-accept"]')
    await A.waitForSelector('[data-testid="file-running"]')
    await fa(() => window.__fake.restart())
    await waitStatus(A, '传输中断')
    await waitStatus(B, '传输中断')
    await release(fa)
    await A.click('[data-testid="file-resume"]')
    for (const page of [A, B]) await waitStatus(page, '已完成')
    await close()
  })
})

describe('folders and auto-save', () => {
  test('a folder waits for its manifest; its details list the workers and freeze at the end', async () => {
    const { A, B, fa, fb, close } = await pair()
    await hold(fa, 0.5)
    await fb(() => window.__fake.holdManifests())
    await sendFromA(A, ['/home/a/photos'], 'folder')
    await B.waitForSelector('[data-testid="file-preparing"]')
    assert.equal(await B.getAttribute('[data-testid="file-accept"]', 'disabled'), '')
    await fb(() => window.__fake.readyManifests())
    await B.waitForSelector('[data-testid="file-accept"]:not([disabled])')
    await B.click('[data-testid="file-accept"]')
    await A.waitForSelector('[data-testid="file-running"]')
    await A.click('[data-testid="file-running"] [data-testid="file-details"]')
    await A.waitForFunction(() =>
      /正在传输 · \d+ 个文件/.test(document.querySelector('[data-testid="details-workers"]')?.textContent ?? ''),
    )
    assert.match(await A.textContent('[data-testid="cell-total"]'), /3 个文件 · 1 个文件夹/)
    await A.screenshot({ path: join(SHOTS, 'details-folder-light.png') })
    await release(fa)
    await A.waitForFunction(() =>
      document.querySelector('[data-testid="details-line2"]')?.textContent.startsWith('总耗时'),
    )
    assert.equal(await A.$('[data-testid="details-workers"]'), null)
    const polls = () => fa(() => window.__fake.state.calls.filter((c) => c.cmd === 'get_folder_transfer_stats').length)
    const frozen = await polls()
    await A.waitForTimeout(1200)
    assert.equal(await polls(), frozen)
    assert.equal(await A.textContent('[data-testid="details-line1"]'), '120 MB / 120 MB · 100%')
    await close()
  })

  test('auto_save "true" on B accepts offers without a click, a folder only once its manifest is ready', async () => {
    const { A, B, fb, close } = await pair({ b: { settings: { auto_save: 'true' } } })
    await B.reload()
    await B.click('[data-device-id="dev-a"]')
    await B.waitForFunction(() => document.querySelector('[data-testid="chat-pill"]')?.textContent === '在线')
    await sendFromA(A, ['/home/a/one.txt'])
    for (const page of [A, B]) await waitStatus(page, '已完成')
    await fb(() => window.__fake.holdManifests())
    await sendFromA(A, ['/home/a/photos'], 'folder')
    await B.waitForSelector('[data-testid="file-preparing"]')
    await fb(() => window.__fake.readyManifests())
    await waitStatus(B, '已完成')
    // The folder's answer comes after its manifest was ready, however late the page saw it.
    const order = await fb(() => {
      const { calls, tasks } = window.__fake.state
      const folder = Object.values(tasks).find((t) => t.children)
      return {
        ready: folder.manifestReadyAtCall,
        responds: calls.flatMap((c, i) => (c.cmd === 'respond_to_file' ? [i] : [])),
      }
    })
    assert.equal(order.responds.length, 2)
    assert.ok(
      order.responds[1] >= order.ready,
      `answered at call ${order.responds[1]}, manifest ready at ${order.ready}`,
    )
    await close()
  })
})

describe('screenshots', () => {
  test('offer, running, paused, completed and details in the dark theme', async () => {
    const { A, B, fa, close } = await pair({ a: { colorScheme: 'dark' }, b: { colorScheme: 'dark' } })
    await B.waitForFunction(() => document.documentElement.classList.contains('dark'))
    await hold(fa, 0.5)
    await sendFromA(A, ['/home/a/big.bin'])
    await B.waitForSelector('[data-testid="file-accept"]')
    await B.screenshot({ path: join(SHOTS, 'file-offer-dark.png') })
    await B.click('[data-testid="file-accept"]')
    await A.waitForSelector('[data-testid="file-running"]')
    await A.screenshot({ path: join(SHOTS, 'file-running-dark.png') })
    const taskId = await taskIdOn(A)
    await fa((t) => window.__fake.commands.mark_paused_local({ taskId: t, reason: 'screen_locked' }), taskId)
    await waitStatus(A, '已暂停')
    await A.screenshot({ path: join(SHOTS, 'file-paused-dark.png') })
    await release(fa)
    await fa((t) => window.__fake.commands.mark_resumed_local({ taskId: t }), taskId)
    await waitStatus(B, '已完成')
    await B.screenshot({ path: join(SHOTS, 'file-completed-dark.png') })
    await card(B).locator('[data-testid="file-details"]').click()
    await B.screenshot({ path: join(SHOTS, 'details-file-dark.png') })
    await B.keyboard.press('Escape')
    await hold(fa, 0.5)
    await sendFromA(A, ['/home/a/photos'], 'folder')
    await B.waitForSelector('[data-testid="file-accept"]:not([disabled])')
    await B.click('[data-testid="file-accept"]')
    await A.waitForSelector('[data-testid="file-running"]')
    await A.click('[data-testid="file-running"] [data-testid="file-details"]')
    await A.waitForSelector('[data-testid="details-workers"]')
    await A.screenshot({ path: join(SHOTS, 'details-folder-dark.png') })
    await close()
  })
})
