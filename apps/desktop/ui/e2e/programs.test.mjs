// Two real headless programs side by side on loopback, each driven through its own page.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:net'
import { screenshotThemes, serveDist, withBrowser } from './support.mjs'
import { openProgramPage, programPath, withPrograms } from './programs.mjs'

let browser
withBrowser((opened) => ({ browser } = opened))

const TWO = [
  { name: 'a', address: '127.0.0.1' },
  { name: 'b', address: '127.0.0.2' },
]

describe('two headless programs', { skip: programPath() ? false : 'no vantorile program built' }, () => {
  test('calls resolve or reject with the native text; a raw event reaches its own page byte for byte', async () => {
    await withPrograms(TWO, async ([a, b]) => {
      const pa = await openProgramPage(browser, a)
      const pb = await openProgramPage(browser, b)
      await pa.page.waitForSelector('h1')
      for (const p of [pa, pb]) {
        await p.page.evaluate(() => {
          window.__got = []
          window.__vantorileTestBridge.listen('x-e2e', (payload) => window.__got.push(JSON.stringify(payload)))
        })
      }

      assert.deepEqual(await pa.attempt('get_app_version'), { value: '0.7.3' })
      assert.deepEqual(await pa.attempt('log_diag', { tag: 'e2e', payload: 'hello from a' }), { value: null })
      assert.deepEqual(await pa.attempt('no_such_command'), { rejected: 'Command no_such_command not found' })
      // Each program keeps to its own folders.
      const dirA = await pa.attempt('get_receive_dir')
      const dirB = await pb.attempt('get_receive_dir')
      assert.ok(dirA.value.startsWith(a.root), JSON.stringify(dirA))
      assert.ok(dirB.value.startsWith(b.root), JSON.stringify(dirB))
      const limit = await pa.attempt('list_messages', { sessionId: 's', limit: -1, offset: 0 })
      assert.match(limit.rejected, /^invalid args `limit` for command `list_messages`: /)

      // Compact, keys out of order, quotes and text beyond ASCII: what arrives is what was sent.
      const raw = '{"z":[1,2.5,"say \\"hi\\""],"a":{"ü":"日本語 ✓"},"e":null}'
      assert.deepEqual(await pa.attempt('test:emit_event', { event: 'x-e2e', payload: raw }), { value: null })
      await pa.page.waitForFunction(() => window.__got.length === 1)
      assert.deepEqual(await pa.page.evaluate(() => window.__got), [raw])
      assert.ok(pa.frames.includes(`{"event":"x-e2e","payload":${raw}}`), pa.frames.join('\n'))

      // B sees its own event and nothing of A's; A nothing of B's.
      assert.deepEqual(await pb.attempt('test:emit_event', { event: 'x-e2e', payload: '"from b"' }), { value: null })
      await pb.page.waitForFunction(() => window.__got.length >= 1)
      assert.deepEqual(await pb.page.evaluate(() => window.__got), ['"from b"'])
      assert.deepEqual(await pa.page.evaluate(() => window.__got), [raw])

      // The log line of the call is in A's log and not in B's.
      await a.waitLog(/\[e2e\] hello from a/)
      assert.doesNotMatch(b.logs(), /hello from a/)

      await screenshotThemes(pa.page, 'empty-state')
      await pa.context.close()
      await pb.context.close()
    })
  })

  test('A reaches B at 127.0.0.2 and both pages hear of the new session', async () => {
    await withPrograms(TWO, async ([a, b]) => {
      const pa = await openProgramPage(browser, a)
      const pb = await openProgramPage(browser, b)
      await pb.page.evaluate(() => {
        window.__sessions = []
        window.__vantorileTestBridge.listen('new-session', (p) => window.__sessions.push(p))
      })
      const connected = await pa.attempt('connect_by_ip', { ip: b.address, port: b.sessionPort })
      assert.ok(connected.value, JSON.stringify(connected))
      assert.equal(connected.value.device_ip, b.address)
      assert.equal(connected.value.device_port, b.sessionPort)
      assert.match(connected.value.session_id, /^sess_/)
      await pb.page.waitForFunction(() => window.__sessions.length > 0)
      const [heard] = await pb.page.evaluate(() => window.__sessions)
      assert.equal(heard.device_ip, a.address)
      assert.equal(heard.device_port, a.sessionPort)
      await pa.context.close()
      await pb.context.close()
    })
  })

  test('a socket without the token, or from a page of another origin, is refused', async () => {
    await withPrograms([TWO[0]], async ([a]) => {
      const { page, context } = await openProgramPage(browser, a)
      const outcomes = await page.evaluate(
        ({ origin, token }) => {
          const tryOpen = (url) =>
            new Promise((resolve) => {
              const s = new WebSocket(url)
              s.onopen = () => {
                s.close()
                resolve('open')
              }
              s.onerror = () => resolve('refused')
            })
          const host = origin.replace('http://', 'ws://')
          return Promise.all([
            tryOpen(`${host}/bridge`),
            tryOpen(`${host}/bridge?token=${'0'.repeat(32)}`),
            tryOpen(`${host}/bridge?token=${token}`),
          ])
        },
        { origin: a.origin, token: a.token },
      )
      assert.deepEqual(outcomes, ['refused', 'refused', 'open'])
      // A page of another origin on the same machine is refused even with the token.
      const elsewhere = await serveDist()
      const other = await context.newPage()
      await other.goto(`${elsewhere.origin}/index.html`)
      const foreign = await other.evaluate(
        (url) =>
          new Promise((resolve) => {
            const s = new WebSocket(url)
            s.onopen = () => resolve('open')
            s.onerror = () => resolve('refused')
          }),
        `${a.origin.replace('http://', 'ws://')}/bridge?token=${a.token}`,
      )
      assert.equal(foreign, 'refused')
      await context.close()
      await elsewhere.close()
    })
  })

  test('the page reads what test:set_clipboard put on the headless clipboard', async () => {
    await withPrograms([TWO[0]], async ([a]) => {
      const pa = await openProgramPage(browser, a)
      await pa.page.waitForSelector('h1')
      const set = {
        files: ['/srv/photos/a b.jpg', '/srv/notes.txt'],
        uris: ['https://example.com/not-a-file'],
        image: { width: 2, height: 1, rgba: 'AQIDBAUGBwg=' },
      }
      assert.deepEqual(await pa.attempt('test:set_clipboard', set), { value: null })
      assert.deepEqual(await pa.attempt('read_clipboard_file_paths'), {
        value: ['/srv/photos/a b.jpg', '/srv/notes.txt'],
      })
      assert.deepEqual(await pa.attempt('read_clipboard_files'), { value: ['/srv/photos/a b.jpg', '/srv/notes.txt'] })
      assert.deepEqual(await pa.attempt('plugin:clipboard-manager|read_image'), {
        value: { width: 2, height: 1, rgba: 'AQIDBAUGBwg=' },
      })
      // Text only: no file list, no picture.
      assert.deepEqual(await pa.attempt('test:set_clipboard', { text: 'plain' }), { value: null })
      assert.deepEqual(await pa.attempt('read_clipboard_file_paths'), { value: [] })
      assert.deepEqual(await pa.attempt('plugin:clipboard-manager|read_text'), { value: 'plain' })
      assert.deepEqual(await pa.attempt('plugin:clipboard-manager|read_image'), {
        rejected: 'the clipboard holds no image',
      })
    })
  })

  test('a start with the session port taken says why in the page, and a normal start says nothing', async () => {
    const address = '127.0.0.1'
    const taken = createServer()
    await new Promise((resolve, reject) => {
      taken.once('error', reject)
      taken.listen(0, address, resolve)
    })
    try {
      const sessionPort = taken.address().port
      await withPrograms([{ ...TWO[0], sessionPort }], async ([a]) => {
        const pa = await openProgramPage(browser, a)
        const notice = await pa.page.waitForSelector('[data-testid="start-failure"]')
        assert.equal(await notice.getAttribute('role'), 'alert')
        const reason = await pa.page.textContent('[data-testid="start-failure-reason"]')
        assert.match(reason, new RegExp(`${sessionPort}|Address already in use`), reason)
        assert.match(await notice.textContent(), /启动失败/)
        await a.waitLog(/Failed to start AppService: /)
        await screenshotThemes(pa.page, 'start-failure')
        // The rest of the window still works, and the notice can be put away.
        await pa.page.waitForSelector('h1')
        await pa.page.click('[data-testid="start-failure"] button')
        await pa.page.waitForSelector('[data-testid="start-failure"]', { state: 'detached' })
      })
    } finally {
      await new Promise((resolve) => taken.close(resolve))
    }
    await withPrograms([TWO[1]], async ([b]) => {
      const pb = await openProgramPage(browser, b)
      await pb.page.waitForSelector('h1')
      assert.deepEqual(await pb.attempt('get_start_failure'), { value: null })
      assert.equal(await pb.page.$('[data-testid="start-failure"]'), null)
    })
  })
})
