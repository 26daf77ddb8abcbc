// Plug-in calls against the real headless program: what the shell admits, where the page may
// write, which addresses it may open, and the controls that stand in for dialogs, drops and focus.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, readFileSync, readdirSync, symlinkSync } from 'node:fs'
import { join } from 'node:path'
import { withBrowser } from './support.mjs'
import { openProgramPage, programPath, withPrograms } from './programs.mjs'

let browser
withBrowser((opened) => ({ browser } = opened))

const ONE = [{ name: 'plugins', address: '127.0.0.3' }]
const b64 = (text) => Buffer.from(text).toString('base64')

describe('plug-in calls of the real program', { skip: programPath() ? false : 'no vantorile program built' }, () => {
  test('the allow-list, the fs scope and the open rule hold; own commands need no entry', async () => {
    await withPrograms(ONE, async ([prog]) => {
      const p = await openProgramPage(browser, prog)
      const appData = (await p.attempt('plugin:path|resolve_directory', { directory: 'AppData' })).value
      assert.equal(appData, join(prog.root, 'data', 'com.vantorile.desktop'))
      assert.deepEqual(await p.attempt('plugin:fs|mkdir', { path: appData, options: { recursive: true } }), {
        value: null,
      })
      const receive = (await p.attempt('get_receive_dir')).value
      assert.ok(receive.startsWith(prog.root), receive)
      const documents = join(prog.root, 'home', 'Documents')
      mkdirSync(documents, { recursive: true })
      symlinkSync(documents, join(appData, 'docs'))

      const table = [
        ['plugin:window|close', {}, 'refused'],
        ['plugin:window|set_size', { value: { Logical: { width: 10, height: 10 } } }, 'refused'],
        ['plugin:fs|read_file', { path: join(appData, 'x') }, 'refused'],
        ['plugin:fs|write_file', { path: join(appData, 'ok.bin'), data: b64('ok') }, 'ok'],
        ['plugin:fs|write_file', { path: join(receive, 'x.bin'), data: b64('x') }, 'forbidden'],
        ['plugin:fs|write_file', { path: join(documents, 'x.bin'), data: b64('x') }, 'forbidden'],
        ['plugin:fs|write_file', { path: `${appData}/../x.bin`, data: b64('x') }, 'forbidden'],
        ['plugin:fs|write_file', { path: join(appData, 'docs', 'x.bin'), data: b64('x') }, 'forbidden'],
        ['plugin:shell|open', { path: 'https://example.com/page' }, 'ok'],
        ['plugin:shell|open', { path: 'file:///etc/passwd' }, 'rejected'],
        ['plugin:shell|open', { path: '/etc' }, 'rejected'],
        ['plugin:shell|open', { path: 'http://' }, 'rejected'],
        ['get_setting_value', { key: 'theme' }, 'ok'],
      ]
      for (const [cmd, args, want] of table) {
        const r = await p.attempt(cmd, args)
        const what = `${cmd} ${JSON.stringify(args)} -> ${JSON.stringify(r)}`
        if (want === 'ok') assert.ok('value' in r, what)
        else if (want === 'refused') assert.equal(r.rejected, `plugin command ${cmd} is not allowed`, what)
        else if (want === 'forbidden') assert.match(String(r.rejected), /^forbidden path: /, what)
        else assert.ok('rejected' in r, what)
      }
      assert.equal(readFileSync(join(appData, 'ok.bin'), 'utf8'), 'ok')
      for (const f of [join(receive, 'x.bin'), join(documents, 'x.bin'), join(prog.root, 'data', 'x.bin')]) {
        assert.equal(existsSync(f), false, f)
      }
      // The fake opener kept the one address it was given; nothing was fetched.
      assert.deepEqual(await p.attempt('test:get_opened_urls'), { value: ['https://example.com/page'] })
      await p.context.close()
    })
  })

  test('a pasted picture saved the way the page saves it lands under paste/YYYY-MM-DD/', async () => {
    await withPrograms(ONE, async ([prog]) => {
      const p = await openProgramPage(browser, prog)
      const saved = await p.page.evaluate(async () => {
        const inv = (c, a) => window.__vantorileTestBridge.invoke(c, a)
        const now = new Date()
        const pad = (n) => String(n).padStart(2, '0')
        const day = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`
        const root = await inv('plugin:path|resolve_directory', { directory: 'AppData' })
        const dir = await inv('plugin:path|join', { paths: [root, 'paste', day] })
        await inv('plugin:fs|mkdir', { path: dir, options: { recursive: true } })
        const out = []
        for (let i = 0; i < 2; i++) {
          let file = await inv('plugin:path|join', { paths: [dir, 'image.png'] })
          if (await inv('plugin:fs|exists', { path: file })) {
            const t = `${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`
            file = await inv('plugin:path|join', { paths: [dir, `image_${t}.png`] })
          }
          await inv('plugin:fs|write_file', { path: file, data: btoa('\x89PNG picture ' + i) })
          out.push(file)
        }
        return { day, out }
      })
      const dir = join(prog.root, 'data', 'com.vantorile.desktop', 'paste', saved.day)
      assert.match(saved.day, /^\d{4}-\d{2}-\d{2}$/)
      assert.equal(saved.out[0], join(dir, 'image.png'))
      assert.match(saved.out[1], /\/image_\d{6}\.png$/)
      assert.deepEqual(readdirSync(dir).sort(), saved.out.map((f) => f.slice(dir.length + 1)).sort())
      assert.equal(readFileSync(saved.out[1], 'latin1'), '\x89PNG picture 1')
      await p.context.close()
    })
  })

  test('dialog answers, drops, focus and autostart through the test controls', async () => {
    await withPrograms(ONE, async ([prog]) => {
      const p = await openProgramPage(browser, prog)
      await p.page.evaluate(() => {
        window.__seen = []
        for (const e of ['window-drag-enter', 'window-drag-over', 'window-drag-drop', 'window-focus-changed']) {
          window.__vantorileTestBridge.listen(e, (payload) => window.__seen.push([e, payload]))
        }
      })
      assert.deepEqual(
        await p.attempt('plugin:dialog|open', { options: {} }),
        { value: null },
        'no answer set: cancelled',
      )
      await p.invoke('test:set_dialog_result', { result: ['/tmp/a b.txt', '/tmp/c.txt'] })
      assert.deepEqual(await p.attempt('plugin:dialog|open', { options: { multiple: true } }), {
        value: ['/tmp/a b.txt', '/tmp/c.txt'],
      })

      await p.invoke('test:emit_drop', { paths: ['/tmp/a b.txt', '/tmp/c.txt'], x: 10, y: 20 })
      await p.invoke('test:set_focus', { focused: false })
      await p.page.waitForFunction(() => window.__seen.length === 4)
      assert.deepEqual(await p.page.evaluate(() => window.__seen), [
        ['window-drag-enter', { paths: ['/tmp/a b.txt', '/tmp/c.txt'], position: { x: 10, y: 20 } }],
        ['window-drag-over', { position: { x: 10, y: 20 } }],
        ['window-drag-drop', { paths: ['/tmp/a b.txt', '/tmp/c.txt'], position: { x: 10, y: 20 } }],
        ['window-focus-changed', { focused: false }],
      ])
      assert.deepEqual(await p.attempt('plugin:window|is_focused'), { value: false })

      assert.deepEqual(await p.attempt('plugin:autostart|enable'), { value: null })
      const entry = (await p.attempt('test:get_autostart')).value
      assert.equal(entry.path, join(prog.root, 'config', 'autostart', 'Vantorile.desktop'))
      assert.match(entry.entry, new RegExp(`^Exec="${programPath().replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}"$`, 'm'))
      assert.deepEqual(await p.attempt('plugin:autostart|is_enabled'), { value: true })
      assert.deepEqual(await p.attempt('plugin:autostart|disable'), { value: null })
      assert.equal((await p.attempt('test:get_autostart')).value.enabled, false)
      await p.context.close()
    })
  })
})
