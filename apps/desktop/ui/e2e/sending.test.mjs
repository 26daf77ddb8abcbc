// Files, folders and texts between two real headless programs over loopback, each driven
// through its own page: the offer and its thumbnail, what each side stores, accepting,
// rejecting, cancelling from either side, a retry after the receiver went away, folders,
// and the text limits.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomFillSync } from 'node:crypto'
import {
  closeSync,
  existsSync,
  mkdirSync,
  openSync,
  readdirSync,
  readFileSync,
  statSync,
  writeFileSync,
  writeSync,
} from 'node:fs'
import { join, relative } from 'node:path'
import { withBrowser } from './support.mjs'
import { openProgramPage, programPath, withPrograms } from './programs.mjs'

let browser
withBrowser((opened) => ({ browser } = opened))

// Neither is 127.0.0.1, which a connect always takes for this machine itself.
const TWO = [
  { name: 'a', address: '127.0.0.38' },
  { name: 'b', address: '127.0.0.39' },
]
const MiB = 1024 * 1024
// Large enough that a transfer over loopback is still running when the test acts on it.
const BIG = 384 * MiB
const LIMIT_MS = 30_000

/** The first truthy value of `probe`, asked again every 50 ms until `ms` have passed. */
async function until(probe, what, ms = LIMIT_MS) {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) {
    const v = await probe()
    if (v) return v
  }
  throw new Error(`timed out waiting for ${what}`)
}

const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex')

/** A file of `size` random bytes. */
function randomFile(path, size) {
  const fd = openSync(path, 'w')
  const block = Buffer.alloc(4 * MiB)
  for (let left = size; left > 0; left -= block.length) {
    randomFillSync(block)
    writeSync(fd, block, 0, Math.min(left, block.length))
  }
  closeSync(fd)
  return path
}

function scratch(program, name) {
  const dir = join(program.root, 'scratch', name)
  mkdirSync(dir, { recursive: true })
  return dir
}

/** Every file under `dir` by its relative path, with its SHA-256. */
function treeHashes(dir) {
  const out = {}
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name)
      if (e.isDirectory()) walk(p)
      else out[relative(dir, p)] = sha256(p)
    }
  }
  walk(dir)
  return out
}

/** The page of a program with the window events of interest collected in window.__ev. */
async function pageOf(program) {
  const p = await openProgramPage(browser, program)
  await p.page.evaluate(() => {
    window.__ev = { sessions: [], incoming: [], updates: [] }
    const bridge = window.__vantorileTestBridge
    bridge.listen('new-session', (e) => window.__ev.sessions.push(e))
    bridge.listen('incoming-message', (e) => window.__ev.incoming.push(e))
    bridge.listen('message-updated', (e) => window.__ev.updates.push(e))
  })
  p.events = () => p.page.evaluate(() => window.__ev)
  /** The stored messages of the conversation, payloads parsed (kept as text in `raw`). */
  p.messages = async (sessionId) => {
    const r = await p.attempt('list_messages', { sessionId, limit: 100, offset: 0 })
    assert.ok(Array.isArray(r.value), JSON.stringify(r))
    return r.value.map((m) => ({ ...m, raw: m.payload, payload: JSON.parse(m.payload) }))
  }
  p.messageOfTask = async (sessionId, taskId) => (await p.messages(sessionId)).find((m) => m.payload.task_id === taskId)
  /** Waits until the stored message of `taskId` has `status`; answers it. */
  p.waitStored = (sessionId, taskId, status) =>
    until(async () => {
      const m = await p.messageOfTask(sessionId, taskId)
      return m?.status === status && m
    }, `${program.name}: ${taskId} stored as ${status}`)
  return p
}

/** Opens the conversation with `deviceId` on the page and waits for it to read as online. */
async function openConversation(p, deviceId) {
  const row = p.page.locator(`[data-device-id="${deviceId}"]`)
  await row.waitFor({ timeout: LIMIT_MS })
  await row.click()
  await p.page.waitForFunction(
    () => document.querySelector('[data-testid="chat-pill"]')?.textContent === '在线',
    null,
    {
      timeout: LIMIT_MS,
    },
  )
}

/** A connects to B; both pages open the other's conversation. */
async function pair(a, b) {
  const pa = await pageOf(a)
  const pb = await pageOf(b)
  const connected = await pa.attempt('connect_by_ip', { ip: b.address, port: b.sessionPort })
  assert.ok(connected.value, JSON.stringify(connected))
  const sidA = connected.value.session_id
  const [heard] = await until(async () => {
    const s = (await pb.events()).sessions
    return s.length > 0 && s
  }, 'B hearing of the session')
  const sidB = heard.session_id
  const infoA = (await pa.attempt('get_device_info')).value
  const infoB = (await pb.attempt('get_device_info')).value
  await openConversation(pa, infoB.id)
  await openConversation(pb, infoA.id)
  return { pa, pb, sidA, sidB, infoA, infoB }
}

/** Stages `path` through the file (or folder) menu's picker on the page and sends it with Enter. */
async function sendThroughMenu(p, path, kind = 'file') {
  assert.deepEqual(await p.attempt('test:set_dialog_result', { result: kind === 'file' ? [path] : path }), {
    value: null,
  })
  await p.page.click('[data-testid="file-menu-button"]')
  await p.page.click(kind === 'file' ? '[data-testid="menu-send-file"]' : '[data-testid="menu-send-folder"]')
  await p.page.waitForSelector('[data-testid="pending-card"]')
  await p.page.focus('[data-testid="composer-input"]')
  await p.page.keyboard.press('Enter')
}

/** The stored outgoing file message named `name`, once it exists. */
const outgoingNamed = (p, sid, name) =>
  until(
    async () => (await p.messages(sid)).find((m) => m.direction === 'outgoing' && m.payload.file_name === name),
    `offer of ${name}`,
  )

const card = (p) => p.page.locator('[data-testid="file-card"]').last()
const waitStatus = (p, text) =>
  p.page.waitForFunction(
    (t) =>
      [...document.querySelectorAll('[data-testid="file-card"]')]
        .at(-1)
        ?.querySelector('[data-testid="file-status"]')
        ?.textContent.trim() === t,
    text,
    { timeout: LIMIT_MS },
  )
/** The statuses the page heard for `messageId`, in order. */
const statusesHeard = async (p, messageId) =>
  (await p.events()).updates.filter((u) => u.message_id === messageId).map((u) => u.status)

/** Waits for the last card to show its running bar and the peer's bytes to be moving. */
async function waitRunning(pa, pb) {
  await pa.page.waitForSelector('[data-testid="file-running"]', { timeout: LIMIT_MS })
  await pb.page.waitForSelector('[data-testid="file-running"]', { timeout: LIMIT_MS })
}

/** Presses the running card's cancel on `p` and confirms it. */
async function cancelRunning(p) {
  await p.page.click('[data-testid="file-running"] [data-testid="file-cancel"]')
  await p.page.click('[data-testid="confirm-ok"]')
}

/** A JPEG of `width`×`height` drawn by the browser, written to `path`. */
async function writeJpeg(page, path, width, height) {
  const b64 = await page.evaluate(
    async ([w, h]) => {
      const canvas = new OffscreenCanvas(w, h)
      const g = canvas.getContext('2d')
      const grad = g.createLinearGradient(0, 0, w, h)
      grad.addColorStop(0, '#1e3a8a')
      grad.addColorStop(0.5, '#f59e0b')
      grad.addColorStop(1, '#10b981')
      g.fillStyle = grad
      g.fillRect(0, 0, w, h)
      g.fillStyle = '#fff'
      g.font = `${Math.floor(h / 6)}px sans-serif`
      g.fillText('vantorile', w / 10, h / 2)
      const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.9 })
      const bytes = new Uint8Array(await blob.arrayBuffer())
      let s = ''
      for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
      return btoa(s)
    },
    [width, height],
  )
  writeFileSync(path, Buffer.from(b64, 'base64'))
  return path
}

/** Width and height of a picture data URL as the browser decodes it. */
const pictureSize = (page, url) =>
  page.evaluate(async (u) => {
    const bitmap = await createImageBitmap(await (await fetch(u)).blob())
    return [bitmap.width, bitmap.height]
  }, url)

describe('files between two programs', { skip: programPath() ? false : 'no vantorile program built' }, () => {
  test('a 20-megapixel JPEG: offer with its thumbnail, both stores, accept, the same bytes on both sides', async () => {
    await withPrograms(TWO, async ([a, b]) => {
      const { pa, pb, sidA, sidB } = await pair(a, b)
      const photo = await writeJpeg(pa.page, join(scratch(a, 'photo'), 'photo.jpg'), 5480, 3650)
      const size = statSync(photo).size

      await sendThroughMenu(pa, photo)
      const sent = await outgoingNamed(pa, sidA, 'photo.jpg')
      const taskId = sent.payload.task_id
      assert.match(taskId, /^task_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
      assert.match(sent.id, /^msg_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
      // A's stored payload: the local path and the cached thumbnail's name, no picture data.
      assert.deepEqual(Object.keys(sent.payload), [
        'file_name',
        'file_size',
        'source_path',
        'task_id',
        'thumbnail_path',
      ])
      assert.deepEqual(sent.payload, {
        file_name: 'photo.jpg',
        file_size: size,
        source_path: photo,
        task_id: taskId,
        thumbnail_path: `${sent.id}.jpg`,
      })
      assert.equal(sent.status, 'pending_accept')
      await waitStatus(pa, '等待对方接受...')

      // B: the offer as it came off the wire, its picture put in B's cache in place of the data URL.
      await pb.page.waitForSelector('[data-testid="file-accept"]', { timeout: LIMIT_MS })
      const heard = await until(
        async () => (await pb.events()).incoming.find((e) => e.msg_type === 'file'),
        'the offer on B',
      )
      assert.equal(heard.message_id, sent.id)
      assert.equal(heard.session_id, sidB)
      const wire = JSON.parse(heard.payload)
      assert.deepEqual(Object.keys(wire), ['file_name', 'file_size', 'pending_thumbnail_path', 'task_id'])
      assert.deepEqual(wire, {
        file_name: 'photo.jpg',
        file_size: size,
        pending_thumbnail_path: `${sent.id}.jpg`,
        task_id: taskId,
      })
      const offered = await pb.messageOfTask(sidB, taskId)
      assert.deepEqual(
        [offered.id, offered.direction, offered.status, offered.raw],
        [sent.id, 'incoming', 'received', heard.payload],
      )
      assert.equal(await card(pb).locator('[data-testid="file-name"]').textContent(), 'photo.jpg')

      // The same thumbnail on both sides: a JPEG whose longer side is 600 pixels.
      const thumbA = await pa.attempt('read_cached_thumbnail', { cacheName: sent.payload.thumbnail_path })
      const thumbB = await pb.attempt('read_cached_thumbnail', { cacheName: wire.pending_thumbnail_path })
      assert.match(thumbA.value ?? '', /^data:image\/jpeg;base64,/, JSON.stringify(thumbA).slice(0, 200))
      assert.equal(thumbB.value, thumbA.value)
      const [tw, th] = await pictureSize(pb.page, thumbB.value)
      assert.equal(Math.max(tw, th), 600)
      assert.ok(Math.abs(tw / th - 5480 / 3650) < 0.01, `${tw}×${th}`)

      await pb.page.click('[data-testid="file-accept"]')
      await waitStatus(pa, '已完成')
      await waitStatus(pb, '已完成')
      const doneA = await pa.waitStored(sidA, taskId, 'completed')
      const doneB = await pb.waitStored(sidB, taskId, 'completed')
      // A heard its offer accepted ("sending") and then finished; B's own answer writes no event.
      const heardB = await statusesHeard(pb, sent.id)
      const heardA = await statusesHeard(pa, sent.id)
      assert.deepEqual(heardA, ['sending', 'completed'])
      assert.equal(heardB.at(-1), 'completed', heardB.join(' → '))
      assert.ok(!heardB.includes('failed'), heardB.join(' → '))
      assert.deepEqual(Object.keys(doneB.payload), [
        'file_name',
        'file_size',
        'finished_at_ms',
        'saved_name',
        'saved_path',
        'task_id',
        'thumbnail_path',
      ])
      assert.equal(doneB.payload.thumbnail_path, `${sent.id}.jpg`)
      assert.equal(doneB.payload.saved_name, 'photo.jpg')
      assert.ok(doneB.payload.saved_path.startsWith(b.root), doneB.payload.saved_path)
      assert.deepEqual(Object.keys(doneA.payload), [
        'file_name',
        'file_size',
        'finished_at_ms',
        'source_path',
        'task_id',
        'thumbnail_path',
      ])
      assert.equal(sha256(doneB.payload.saved_path), sha256(photo))
      // Once the file is there, B's card shows the picture.
      const img = card(pb).locator('[data-testid="file-thumbnail"]')
      await img.waitFor({ timeout: LIMIT_MS })
      assert.match(await img.getAttribute('src'), /^data:image\/jpeg;base64,/)
    })
  })

  test('a reject reads "对方已拒绝" on A and "已拒绝" on B; nothing lands in B\'s folder', async () => {
    await withPrograms(TWO, async ([a, b]) => {
      const { pa, pb, sidA, sidB } = await pair(a, b)
      const path = randomFile(join(scratch(a, 'reject'), 'notes.bin'), 2 * MiB)
      await sendThroughMenu(pa, path)
      const sent = await outgoingNamed(pa, sidA, 'notes.bin')
      await pb.page.click('[data-testid="file-reject"]', { timeout: LIMIT_MS })
      await waitStatus(pa, '对方已拒绝')
      await waitStatus(pb, '已拒绝')
      await pa.waitStored(sidA, sent.payload.task_id, 'rejected')
      await pb.waitStored(sidB, sent.payload.task_id, 'rejected')
      const dir = (await pb.attempt('get_receive_dir')).value
      assert.ok(!existsSync(dir) || !readdirSync(dir).some((f) => f.startsWith('notes.bin')), dir)
      // B's card no longer offers to accept it.
      assert.equal(await pb.page.$('[data-testid="file-accept"]'), null)
    })
  })

  test("cancelling an offer: withdrawn by the sender, and the receiver's cancel before answering changes nothing", async () => {
    await withPrograms(TWO, async ([a, b]) => {
      const { pa, pb, sidA, sidB } = await pair(a, b)
      const dir = scratch(a, 'cancel')

      // The sender withdraws its offer before any answer.
      await sendThroughMenu(pa, randomFile(join(dir, 'offer.bin'), MiB))
      const offer = await outgoingNamed(pa, sidA, 'offer.bin')
      await pb.page.waitForSelector('[data-testid="file-accept"]', { timeout: LIMIT_MS })
      await card(pa).locator('[data-testid="file-cancel"]').click()
      await pa.page.click('[data-testid="confirm-ok"]')
      await waitStatus(pa, '已取消')
      await waitStatus(pb, '对方已取消')
      await pa.waitStored(sidA, offer.payload.task_id, 'cancelled')

      // The receiver's cancel of an offer it has not answered: nothing on either side changes.
      await sendThroughMenu(pa, randomFile(join(dir, 'unanswered.bin'), MiB))
      const unanswered = await outgoingNamed(pa, sidA, 'unanswered.bin')
      await pb.waitStored(sidB, unanswered.payload.task_id, 'received')
      assert.deepEqual(await pb.attempt('cancel_transfer', { taskId: unanswered.payload.task_id, sessionId: sidB }), {
        value: null,
      })
      assert.equal((await pa.messageOfTask(sidA, unanswered.payload.task_id)).status, 'pending_accept')
      assert.equal((await pb.messageOfTask(sidB, unanswered.payload.task_id)).status, 'received')
      await pb.page.click('[data-testid="file-reject"]')
      await pa.waitStored(sidA, unanswered.payload.task_id, 'rejected')
    })
  })

  /** A running transfer of a fresh BIG file cancelled by `who` through its card. */
  async function cancelWhileRunning(a, b, who) {
    const { pa, pb, sidA, sidB } = await pair(a, b)
    const receiveDir = (await pb.attempt('get_receive_dir')).value
    const [canceller, other] = who === 'sender' ? [pa, pb] : [pb, pa]
    const name = `big-${who}.bin`
    await sendThroughMenu(pa, randomFile(join(scratch(a, 'cancel'), name), BIG))
    const sent = await outgoingNamed(pa, sidA, name)
    await pb.page.click('[data-testid="file-accept"]', { timeout: LIMIT_MS })
    await waitRunning(pa, pb)
    // Both sides store a running transfer as "sending".
    const running = [
      await pa.messageOfTask(sidA, sent.payload.task_id),
      await pb.messageOfTask(sidB, sent.payload.task_id),
    ]
    assert.deepEqual(
      running.map((m) => m.status),
      ['sending', 'sending'],
    )
    await cancelRunning(canceller)
    await waitStatus(canceller, '已取消')
    await waitStatus(other, '对方已取消')
    const [mine, theirs] = who === 'sender' ? ['cancelled', 'cancelled_by_peer'] : ['cancelled_by_peer', 'cancelled']
    await pa.waitStored(sidA, sent.payload.task_id, mine)
    await pb.waitStored(sidB, sent.payload.task_id, theirs)
    // Cancelled for good: neither the partial file nor its resume record stays on B.
    await until(() => !readdirSync(receiveDir).some((f) => f.startsWith(name)), `no partial ${name} left on B`, 10_000)
  }

  test('a running transfer cancelled by the receiver: "已取消" on B, "对方已取消" on A, no partial file', async () => {
    await withPrograms(TWO, ([a, b]) => cancelWhileRunning(a, b, 'receiver'))
  })

  // The sender's slots may close before its cancel notice arrives, so the receiver can first take
  // the transfer as interrupted; the notice still clears the partial file.
  test('a running transfer cancelled by the sender: "已取消" on A, "对方已取消" on B, no partial file', async () => {
    await withPrograms(TWO, ([a, b]) => cancelWhileRunning(a, b, 'sender'))
  })

  /** A running transfer of a fresh BIG file, paused and resumed by `who` through its commands. */
  async function pauseAndResume(a, b, who) {
    const { pa, pb, sidA, sidB } = await pair(a, b)
    const [pauser, sid, other] = who === 'sender' ? [pa, sidA, pb] : [pb, sidB, pa]
    const path = randomFile(join(scratch(a, 'pause'), `paused-${who}.bin`), BIG)
    await sendThroughMenu(pa, path)
    const sent = await outgoingNamed(pa, sidA, `paused-${who}.bin`)
    await pb.page.click('[data-testid="file-accept"]', { timeout: LIMIT_MS })
    await waitRunning(pa, pb)
    assert.deepEqual(await pauser.attempt('mark_paused_local', { sessionId: sid, reason: 'screen_locked' }), {
      value: null,
    })
    await waitStatus(pauser, '已暂停')
    await waitStatus(other, '对方已暂停')
    assert.equal((await pauser.messageOfTask(sid, sent.payload.task_id)).status, 'paused_local')
    assert.deepEqual(await pauser.attempt('mark_resumed_local', { sessionId: sid }), { value: null })
    // The resume waits at most 2 s for a slot; by then the pauser's transfer runs again, "transferring".
    await until(
      async () => (await pauser.messageOfTask(sid, sent.payload.task_id)).status === 'transferring',
      'the resumed transfer',
      5000,
    )
    await pa.waitStored(sidA, sent.payload.task_id, 'completed')
    const doneB = await pb.waitStored(sidB, sent.payload.task_id, 'completed')
    assert.equal(sha256(doneB.payload.saved_path), sha256(path))
    assert.deepEqual(await pauser.attempt('mark_paused_local', { sessionId: sid, reason: 'network_unstable' }), {
      rejected: 'unknown pause reason: network_unstable',
    })
  }

  test('paused by the sender: A "已暂停", B "对方已暂停"; resumed, the same bytes arrive', async () => {
    await withPrograms(TWO, ([a, b]) => pauseAndResume(a, b, 'sender'))
  })

  test('paused by the receiver: B "已暂停", A "对方已暂停"; resumed, the same bytes arrive', async () => {
    await withPrograms(TWO, ([a, b]) => pauseAndResume(a, b, 'receiver'))
  })

  // The retry may start while A's slots of the earlier run are still redialling the restarted B:
  // those redials must not take over the retry's fresh slots there.
  test('the receiver stopped mid-transfer: A shows the interruption, and 继续 after B is back completes the file', async () => {
    await withPrograms(TWO, async ([a, b]) => {
      let { pa, pb, sidA, sidB, infoB } = await pair(a, b)
      const path = randomFile(join(scratch(a, 'retry'), 'resume.bin'), BIG)
      await sendThroughMenu(pa, path)
      const sent = await outgoingNamed(pa, sidA, 'resume.bin')
      await pb.page.click('[data-testid="file-accept"]', { timeout: LIMIT_MS })
      await waitRunning(pa, pb)
      // While it runs, a retry is refused and changes nothing.
      assert.deepEqual(await pa.attempt('retry_transfer', { sessionId: sidA, messageId: sent.id }), {
        rejected: 'Invalid state transition: Active -> Pending(retry)',
      })

      await pb.context.close()
      await b.restart({ kill: true })
      await waitStatus(pa, '传输中断')
      const interrupted = await pa.messageOfTask(sidA, sent.payload.task_id)
      assert.equal(interrupted.status, 'interrupted')
      assert.deepEqual(await pa.attempt('check_retry_source', { messageId: sent.id }), {
        value: { source_path: path, file_name: 'resume.bin', exists: true },
      })

      pb = await pageOf(b)
      // A's page finds B again by itself (or on being asked): the conversation reads online once more.
      await pa.page
        .waitForFunction(() => document.querySelector('[data-testid="chat-pill"]')?.textContent === '在线', null, {
          timeout: LIMIT_MS,
        })
        .catch(async () => {
          await pa.attempt('connect_by_ip', { ip: b.address, port: b.sessionPort })
          await openConversation(pa, infoB.id)
        })
      await card(pa).locator('[data-testid="file-resume"]').click()
      const done = await pa.waitStored(sidA, sent.payload.task_id, 'completed')
      assert.equal(done.id, sent.id)
      // B keeps the offer's row for the retried task and completes it.
      const doneB = await pb.waitStored(sidB, sent.payload.task_id, 'completed')
      assert.equal(doneB.id, sent.id)
      // The retried offer was taken without a click on B.
      assert.equal(doneB.payload.auto_accept, true)
      assert.equal(sha256(doneB.payload.saved_path), sha256(path))
      await waitStatus(pa, '已完成')
    })
  })
})

const FOLDER_KEYS = [
  'file_count',
  'file_name',
  'file_size',
  'folder_name',
  'is_folder',
  'manifest_ready',
  'source_path',
  'task_id',
]

describe('folders between two programs', { skip: programPath() ? false : 'no vantorile program built' }, () => {
  test('the answer comes before the walk; accepted, the tree arrives whole; cancelled at once, nothing is sent', async () => {
    await withPrograms(TWO, async ([a, b]) => {
      const { pa, pb, sidA, sidB } = await pair(a, b)
      // A small tree to send whole, and one of 2000 files whose walk outlasts an immediate cancel.
      const tree = (name, dirs, files) => {
        const root = join(scratch(a, 'folders'), name)
        for (let d = 0; d < dirs; d++) {
          mkdirSync(join(root, `d${d}`), { recursive: true })
          for (let f = 0; f < files; f++)
            writeFileSync(join(root, `d${d}`, `f${f}.txt`), `${d}/${f} ${'x'.repeat(d * 50 + f)}`)
        }
        mkdirSync(join(root, 'empty'))
        return root
      }
      const root = tree('album', 4, 6)
      const large = tree('archive', 40, 50)

      // The answer and the events reach the page in the order the program sent them: no update of
      // the new message may come before its answer.
      const first = await pa.page.evaluate(
        ([sessionId, folderPath]) =>
          window.__vantorileTestBridge.invoke('send_folder', { sessionId, folderPath }).then((r) => ({
            r,
            updatesBefore: window.__ev.updates.filter((u) => u.message_id === r.message_id).length,
          })),
        [sidA, root],
      )
      assert.deepEqual(Object.keys(first.r), ['message_id', 'task_id'])
      assert.equal(first.updatesBefore, 0)
      await a.waitLog(
        `send_folder_offer[album]: spawning background walk, returning (${first.r.message_id}, ${first.r.task_id})`,
      )

      const ready = await pa.waitStored(sidA, first.r.task_id, 'pending_accept')
      assert.deepEqual(Object.keys(ready.payload), FOLDER_KEYS)
      const bytes = Object.keys(treeHashes(root)).reduce((n, f) => n + statSync(join(root, f)).size, 0)
      assert.deepEqual(ready.payload, {
        file_count: 24,
        file_name: 'album',
        file_size: bytes,
        folder_name: 'album',
        is_folder: true,
        manifest_ready: true,
        source_path: root,
        task_id: first.r.task_id,
      })
      await pb.page.waitForSelector('[data-testid="file-accept"]:not([disabled])', { timeout: LIMIT_MS })
      await pb.page.click('[data-testid="file-accept"]')
      await waitStatus(pb, '已完成')
      await pa.waitStored(sidA, first.r.task_id, 'completed')
      const doneB = await pb.waitStored(sidB, first.r.task_id, 'completed')
      assert.deepEqual(treeHashes(doneB.payload.saved_path), treeHashes(root))
      assert.ok(existsSync(join(doneB.payload.saved_path, 'empty')))

      // Cancelled the moment it is answered: the walk's end finds it cancelled and writes nothing.
      const offersBefore = (await pb.events()).incoming.filter((e) => e.msg_type === 'file').length
      const second = await pa.page.evaluate(
        async ([sessionId, folderPath]) => {
          const bridge = window.__vantorileTestBridge
          const r = await bridge.invoke('send_folder', { sessionId, folderPath })
          await bridge.invoke('cancel_transfer', { taskId: r.task_id, sessionId })
          return r
        },
        [sidA, large],
      )
      const cancelled = await pa.waitStored(sidA, second.task_id, 'cancelled')
      assert.deepEqual(Object.keys(cancelled.payload), [
        'error_reason',
        ...FOLDER_KEYS.slice(0, 3),
        'finished_at_ms',
        ...FOLDER_KEYS.slice(3),
      ])
      assert.deepEqual(cancelled.payload.error_reason, { code: 'USER_CANCELLED', message: 'USER_CANCELLED' })
      await until(
        () =>
          /send_folder_offer\[archive\]: cancelled (before walk started|after walk|before wire send)/.test(a.logs()),
        'the walk ending cancelled',
      )
      // A text sent after it arrives, and no offer came before it.
      const marker = (await pa.attempt('send_text', { sessionId: sidA, text: 'after the cancelled folder' })).value
      await until(
        async () => (await pb.events()).incoming.some((e) => e.message_id === marker),
        'the text after the folder',
      )
      assert.equal((await pb.events()).incoming.filter((e) => e.msg_type === 'file').length, offersBefore)
      assert.equal(await pb.messageOfTask(sidB, second.task_id), undefined)
    })
  })
})

describe('texts and unknown sessions', { skip: programPath() ? false : 'no vantorile program built' }, () => {
  test('the byte limit, quotes null and absent, and a session that is not there', async () => {
    await withPrograms(TWO, async ([a, b]) => {
      const { pa, pb, sidA, sidB } = await pair(a, b)
      const cases = [
        ['20 000 ASCII bytes', 'a'.repeat(20_000), 'sent'],
        ['20 000 bytes of three-byte characters and two ASCII', '日'.repeat(6666) + 'ab', 'sent'],
        ['20 001 bytes in 6 669 characters', '日'.repeat(6666) + 'abc', 'Text message too long'],
        ['20 001 ASCII bytes', 'a'.repeat(20_001), 'Text message too long'],
      ]
      for (const [what, text, outcome] of cases) {
        assert.equal(Buffer.byteLength(text), what.includes('20 000') ? 20_000 : 20_001, what)
        const r = await pa.attempt('send_text', { sessionId: sidA, text })
        if (outcome === 'sent') {
          assert.match(r.value ?? '', /^msg_/, `${what}: ${JSON.stringify(r).slice(0, 200)}`)
          const got = await until(
            async () => (await pb.events()).incoming.find((e) => e.message_id === r.value),
            `${what} on B`,
          )
          assert.equal(JSON.parse(got.payload).text, text, what)
        } else {
          assert.deepEqual(r, { rejected: outcome }, what)
        }
      }
      // Too long comes first, also for a session that is not there.
      assert.deepEqual(await pa.attempt('send_text', { sessionId: 'sess_none', text: 'a'.repeat(20_001) }), {
        rejected: 'Text message too long',
      })

      // A null quote and no quote store and send the same payload; a quote travels as the same value,
      // first, its keys in byte order like every payload object.
      const quote = { id: 'msg_q', author: 'B', type: 'text', preview: '引用 "x"' }
      const quoteCases = [
        ['absent', {}, '{"text":"q0"}'],
        ['null', { quote: null }, '{"text":"q1"}'],
        [
          'object',
          { quote },
          '{"quote":{"author":"B","id":"msg_q","preview":"引用 \\"x\\"","type":"text"},"text":"q2"}',
        ],
      ]
      for (const [i, [what, extra, expected]] of quoteCases.entries()) {
        const id = (await pa.attempt('send_text', { sessionId: sidA, text: `q${i}`, ...extra })).value
        assert.match(id ?? '', /^msg_/, what)
        const got = await until(
          async () => (await pb.events()).incoming.find((e) => e.message_id === id),
          `quote ${what} on B`,
        )
        const mine = (await pa.messages(sidA)).find((m) => m.id === id)
        const theirs = (await pb.messages(sidB)).find((m) => m.id === id)
        assert.deepEqual([mine.raw, mine.status, mine.direction], [expected, 'sent', 'outgoing'], what)
        assert.equal(got.payload, expected, what)
        assert.equal(theirs.raw, expected, what)
      }
      // The page shows the received texts.
      await pb.page.waitForFunction(() => document.body.innerText.includes('q2'), null, { timeout: LIMIT_MS })

      // No such session: refused before anything is written, not even the offer's thumbnail.
      const cacheFiles = () => {
        const dirs = []
        const walk = (d) => {
          for (const e of readdirSync(d, { withFileTypes: true })) {
            if (!e.isDirectory()) continue
            if (e.name === 'thumbnail_cache') dirs.push(join(d, e.name))
            else walk(join(d, e.name))
          }
        }
        walk(a.root)
        return dirs.flatMap((d) => readdirSync(d).map((f) => join(d, f))).sort()
      }
      const photo = await writeJpeg(pa.page, join(scratch(a, 'unknown'), 'lost.jpg'), 800, 600)
      const before = cacheFiles()
      const countA = (await pa.messages(sidA)).length
      assert.deepEqual(await pa.attempt('send_file', { sessionId: 'sess_none', filePath: photo }), {
        rejected: 'Session not ready',
      })
      assert.deepEqual(await pa.attempt('send_text', { sessionId: 'sess_none', text: '日本' }), {
        rejected: 'Session not ready',
      })
      assert.deepEqual(
        await pa.attempt('send_folder', { sessionId: 'sess_none', folderPath: join(a.root, 'scratch') }),
        {
          rejected: 'Session not ready',
        },
      )
      assert.deepEqual(await pa.attempt('send_folder', { sessionId: sidA, folderPath: photo }), {
        rejected: 'Not a directory',
      })
      assert.deepEqual(cacheFiles(), before)
      assert.deepEqual(await pa.messages('sess_none'), [])
      assert.equal((await pa.messages(sidA)).length, countA)
    })
  })
})

describe(
  'the composer and the menus in small and large windows',
  { skip: programPath() ? false : 'no vantorile program built' },
  () => {
    // The window's usual size and the smallest it can be made.
    const WINDOWS = [
      { width: 1280, height: 800 },
      { width: 800, height: 500 },
    ]
    /** The element's box, and whether a click at its middle lands on it. */
    const reach = (p, selector) =>
      p.page.$eval(selector, (el) => {
        const r = el.getBoundingClientRect()
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, hit: el === hit || el.contains(hit) }
      })

    test('50 staged files: the text box and Send stay in the window and take input, the strip scrolls', async () => {
      await withPrograms(TWO, async ([a, b]) => {
        const { pa } = await pair(a, b)
        const dir = scratch(a, 'many')
        const paths = Array.from({ length: 50 }, (_, i) => {
          const path = join(dir, `note-${String(i + 1).padStart(2, '0')}.txt`)
          writeFileSync(path, `note ${i + 1}\n`)
          return path
        })
        assert.deepEqual(await pa.attempt('test:set_dialog_result', { result: paths }), { value: null })
        await pa.page.click('[data-testid="file-menu-button"]')
        await pa.page.click('[data-testid="menu-send-file"]')
        await pa.page.waitForFunction(
          () => document.querySelectorAll('[data-testid="pending-card"]').length === 50,
          null,
          { timeout: LIMIT_MS },
        )

        for (const size of WINDOWS) {
          const at = `${size.width}×${size.height}`
          await pa.page.setViewportSize(size)
          await pa.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
          for (const selector of ['[data-testid="composer-input"]', '[data-testid="send-button"]']) {
            const box = await reach(pa, selector)
            assert.ok(
              box.top >= 0 && box.bottom <= size.height && box.right <= size.width,
              `${selector} at ${at}: ${JSON.stringify(box)}`,
            )
            assert.ok(box.hit, `${selector} covered at ${at}`)
          }
          const list = await pa.page.$eval('[data-testid="chat-messages"]', (el) => el.getBoundingClientRect().height)
          assert.ok(list >= 100, `message list ${list} px high at ${at}`)
          // The strip scrolls its own cards: the last one comes into view inside it.
          const strip = await pa.page.$eval('[data-testid="pending-strip"]', (el) => {
            el.scrollTop = el.scrollHeight
            const s = el.getBoundingClientRect()
            const last = [...el.querySelectorAll('[data-testid="pending-card"]')].at(-1).getBoundingClientRect()
            return {
              scrolls: el.scrollHeight > el.clientHeight,
              lastInside: last.top >= s.top - 1 && last.bottom <= s.bottom + 1,
              scrollTop: el.scrollTop,
            }
          })
          assert.ok(
            strip.scrolls && strip.scrollTop > 0 && strip.lastInside,
            `strip at ${at}: ${JSON.stringify(strip)}`,
          )
        }
        await pa.page.click('[data-testid="composer-input"]')
        await pa.page.keyboard.type('still here')
        assert.equal(await pa.page.inputValue('[data-testid="composer-input"]'), 'still here')
        assert.equal(await pa.page.locator('[data-testid="pending-card"]').count(), 50)
      })
    })

    test('the menu of a completed file opened near the bottom edge has every item inside the window', async () => {
      await withPrograms(TWO, async ([a, b]) => {
        const { pa, pb } = await pair(a, b)
        const path = join(scratch(a, 'done'), 'report.pdf')
        writeFileSync(path, 'a small report\n')
        await sendThroughMenu(pa, path)
        await pb.page.waitForSelector('[data-testid="file-accept"]', { timeout: LIMIT_MS })
        await pb.page.click('[data-testid="file-accept"]')
        await waitStatus(pa, '已完成')

        for (const size of WINDOWS) {
          const at = `${size.width}×${size.height}`
          await pa.page.setViewportSize(size)
          // The list keeps to its end two frames after a resize: the card's place is read after that.
          await pa.page.evaluate(async () => {
            for (let i = 0; i < 4; i++) await new Promise((r) => requestAnimationFrame(r))
          })
          await card(pa).scrollIntoViewIfNeeded()
          // Right at the bottom of the card where the list shows it, as low as the card goes. The
          // click goes to the card itself once it stands still: a card that moved or shrank after
          // its box was read took a click at the old place on whatever was there instead.
          const box = await card(pa).boundingBox()
          const listBottom = await pa.page.$eval(
            '[data-testid="chat-messages"]',
            (el) => el.getBoundingClientRect().bottom,
          )
          await card(pa).click({
            button: 'right',
            position: { x: box.width / 2, y: Math.min(box.height, listBottom - box.y) - 2 },
          })
          const menu = pa.page.locator('[data-testid="message-menu"]')
          await menu.waitFor()
          await pa.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
          const items = await menu.locator('button').evaluateAll((all) =>
            all.map((el) => {
              const r = el.getBoundingClientRect()
              return { item: el.dataset.menuItem, top: r.top, bottom: r.bottom, right: r.right }
            }),
          )
          assert.ok(items.some((i) => i.item === 'openFile') && items.at(-1).item === 'delete', JSON.stringify(items))
          for (const i of items)
            assert.ok(
              i.top >= 0 && i.bottom <= size.height - 8 && i.right <= size.width,
              `${i.item} at ${at}: ${JSON.stringify(i)}`,
            )
          // The first item has the keyboard, as a menu opened in place would.
          assert.equal(await pa.page.evaluate(() => document.activeElement?.dataset.menuItem), items[0].item)
          await pa.page.keyboard.press('Escape')
          await menu.waitFor({ state: 'detached' })
        }
      })
    })
  },
)
