// The settings dialog, legal documents, avatar picker and crop, own-profile card and QR
// dialog in a real browser against the in-page native model.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import jsQR from 'jsqr'
import { withBrowser } from './support.mjs'
import { installFakeNative, peer } from './fakeNative.mjs'
import { installProfileCommands } from './fakeProfile.mjs'
import { openProgramPage, programPath, withPrograms } from './programs.mjs'

const SHOTS = process.env.E2E_SHOTS || fileURLToPath(new URL('../../../../build/e2e-shots/', import.meta.url))
mkdirSync(SHOTS, { recursive: true })
const shot = (page, name) => page.screenshot({ path: join(SHOTS, `settings-${name}.png`) })

let server
let browser

withBrowser((opened) => ({ browser, server } = opened), { dist: true })

async function open({
  settings = {},
  state = {},
  profile = {},
  colorScheme = 'light',
  deviceScaleFactor = 1,
  online = [],
} = {}) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 }, colorScheme, deviceScaleFactor })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin })
  const page = await context.newPage()
  page.setDefaultTimeout(8000)
  await installFakeNative(page, { settings, state: { online, ...state } })
  await installProfileCommands(page, profile)
  await page.goto(`${server.origin}/index.html`)
  await page.waitForSelector('[data-testid="contacts-panel"]')
  const fake = (fn, arg) => page.evaluate(fn, arg)
  const $ = (id) => page.locator(`[data-testid="${id}"]`)
  return { page, context, fake, $ }
}

const openSettings = async (page) => {
  await page.locator('nav button[aria-label="设置"]').click()
  await page.locator('[data-testid="settings-device-id"]').waitFor()
}
const call = (page, cmd) => page.evaluate((cmd) => window.__fake.commands[cmd]({}), cmd)
const style = (loc, prop) => loc.evaluate((el, prop) => getComputedStyle(el)[prop], prop)

describe('settings dialog', () => {
  test('shows "linux", the id and the whole fingerprint; copy shows "已复制" and fills the clipboard; About shows "v0.7.3"', async () => {
    const { page, context, fake, $ } = await open()
    await openSettings(page)
    assert.equal(await $('settings-platform').textContent(), 'linux')
    assert.equal(await $('settings-device-id').textContent(), 'self-id')
    const fp = await fake(() => window.__fake.state.fingerprint)
    assert.equal(await $('settings-fingerprint').textContent(), fp)
    await shot(page, 'tab-settings')
    await $('settings-copy-fingerprint').click()
    await page.waitForFunction(
      () => document.querySelector('[data-testid="settings-copy-fingerprint"]').textContent.trim() === '已复制',
    )
    const clip = await page.evaluate(() => navigator.clipboard.readText().catch(() => null))
    const shellClip = await fake(() => window.__fake.state.clipboard)
    assert.equal(clip ?? shellClip, fp)
    await $('settings-about').click()
    assert.equal(await $('about-version').textContent(), 'v0.7.3')
    await shot(page, 'about')
    await page.keyboard.press('Escape')
    await $('about-card').waitFor({ state: 'detached' })
    await $('settings-privacy').click()
    await $('legal-body').locator('h2').nth(8).waitFor()
    assert.match(await $('legal-body').locator('h2').nth(8).textContent(), /^9\. /)
    await shot(page, 'privacy')
    await page.keyboard.press('Escape')
    await $('tab-diagnostics').click()
    await $('run-diagnostics').click()
    await $('diagnostics-results').waitFor()
    const names = await page.locator('[data-testid="diagnostic"] .font-medium').allTextContents()
    assert.deepEqual(names, ['UDP Broadcast', 'TCP Listen', 'Network Interfaces'])
    await shot(page, 'tab-diagnostics')
    await context.close()
  })

  test('a folder from the picker answer is what get_receive_dir answers; a cancelled picker keeps it', async () => {
    const { page, context, fake, $ } = await open({ profile: { dialogAnswer: '/mnt/incoming' } })
    await openSettings(page)
    await $('settings-change-dir').click()
    await page.waitForFunction(
      () => document.querySelector('[data-testid="settings-receive-dir"]').textContent === '/mnt/incoming',
    )
    assert.equal(await call(page, 'get_receive_dir'), '/mnt/incoming')
    const picker = await fake(() => window.__fake.state.calls.find((c) => c.cmd === 'plugin:dialog|open').args)
    assert.deepEqual(picker, { options: { directory: true, multiple: false, title: '选择下载目录' } })
    await fake(() => (window.__fake.state.dialogAnswer = null))
    await $('settings-change-dir').click()
    await page.waitForTimeout(100)
    assert.equal(await call(page, 'get_receive_dir'), '/mnt/incoming')
    await context.close()
  })

  test('"dark" puts dark on the root with its colours; "system" follows the emulated scheme; animations off sets no-animations', async () => {
    const { page, context, fake, $ } = await open()
    await openSettings(page)
    await $('settings-theme').selectOption('dark')
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'))
    assert.equal(await style($('settings-modal'), 'backgroundColor'), 'rgb(42, 44, 49)')
    assert.equal(await style($('settings-nickname-save'), 'backgroundColor'), 'rgb(59, 130, 246)')
    assert.equal(await fake(() => window.__fake.state.settings.theme), 'dark')
    await shot(page, 'theme-dark')
    await $('settings-privacy').click()
    assert.equal(await style($('legal-body').locator('h2').first(), 'color'), 'rgb(243, 244, 246)')
    await shot(page, 'privacy-dark')
    await page.keyboard.press('Escape')

    await $('settings-theme').selectOption('system')
    await page.waitForFunction(() => !document.documentElement.classList.contains('dark'))
    await page.emulateMedia({ colorScheme: 'dark' })
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'))
    await page.emulateMedia({ colorScheme: 'light' })
    await page.waitForFunction(() => !document.documentElement.classList.contains('dark'))
    await shot(page, 'theme-light')

    await $('toggle-animations').click()
    await page.waitForFunction(() => document.documentElement.classList.contains('no-animations'))
    await page.waitForFunction(() => window.__fake.state.settings.animations === 'false')
    await $('toggle-animations').click()
    await page.waitForFunction(() => !document.documentElement.classList.contains('no-animations'))
    await context.close()
  })

  test('English switches every visible text, placeholder and tooltip at once, and an open privacy document too', async () => {
    const { page, context, fake, $ } = await open({ online: [peer('dev-bob', 'Bob', '192.0.2.20')] })
    await openSettings(page)
    const han = /[\u3400-\u9fff\uff01-\uff5e]/
    const leftovers = () =>
      page.evaluate((src) => {
        const re = new RegExp(src)
        const texts = document.body.innerText
          .replace('简体中文', '')
          .split('\n')
          .filter((l) => re.test(l))
        const attrs = [...document.querySelectorAll('[placeholder], [title], [aria-label]')]
          .flatMap((el) => ['placeholder', 'title', 'aria-label'].map((a) => el.getAttribute(a) ?? ''))
          .filter((v) => re.test(v))
        return [...texts, ...attrs]
      }, han.source)
    assert.ok((await leftovers()).length > 10)
    await $('lang-en').click()
    assert.deepEqual(await leftovers(), [])
    await page.waitForFunction(() => window.__fake.state.settings.language === 'en')

    await $('lang-zh-CN').click()
    await $('settings-privacy').click()
    await page.waitForFunction(() =>
      document.querySelector('[data-testid="legal-body"] h1').textContent.includes('隐私政策'),
    )
    // The switch made while the document is open (the backdrop keeps the pointer off the buttons).
    await page.evaluate(() => document.querySelector('[data-testid="lang-en"]').click())
    await page.waitForFunction(() =>
      document.querySelector('[data-testid="legal-body"] h1').textContent.includes('Privacy Policy'),
    )
    assert.deepEqual(await leftovers(), [])
    await context.close()
  })

  test('auto-save: cancel stores nothing, OK stores "true"; launch at login adds and removes the autostart entry', async () => {
    const { page, context, fake, $ } = await open()
    await openSettings(page)
    await $('toggle-autosave').click()
    await $('autosave-confirm').waitFor()
    await shot(page, 'autosave-confirm')
    await $('autosave-cancel').click()
    await $('autosave-confirm').waitFor({ state: 'detached' })
    assert.equal(await fake(() => window.__fake.state.settings.auto_save), undefined)
    assert.equal(await $('toggle-autosave').getAttribute('aria-checked'), 'false')
    await $('toggle-autosave').click()
    await $('autosave-ok').click()
    await page.waitForFunction(() => window.__fake.state.settings.auto_save === 'true')
    assert.equal(await $('toggle-autosave').getAttribute('aria-checked'), 'true')

    const entry = () => fake(() => window.__fake.state.files[window.__fake.state.autostartPath] ?? null)
    await $('toggle-autostart').click()
    await page.waitForFunction(
      () => document.querySelector('[data-testid="toggle-autostart"]').getAttribute('aria-checked') === 'true',
    )
    assert.match(await entry(), /^\[Desktop Entry\]/)
    await $('toggle-autostart').click()
    await page.waitForFunction(
      () => document.querySelector('[data-testid="toggle-autostart"]').getAttribute('aria-checked') === 'false',
    )
    assert.equal(await entry(), null)
    await context.close()
  })

  test('every setting is reached from the keyboard in order, and Escape closes the top dialog and gives focus back', async () => {
    const { page, context, $ } = await open()
    await page.locator('nav button[aria-label="设置"]').focus()
    await page.keyboard.press('Enter')
    await $('settings-device-id').waitFor()
    await $('tab-settings').focus()
    const order = []
    for (let i = 0; i < 20; i++) {
      order.push(await page.evaluate(() => document.activeElement?.dataset.testid ?? document.activeElement?.tagName))
      await page.keyboard.press('Tab')
    }
    const want = [
      'tab-settings',
      'tab-diagnostics',
      'settings-close',
      'settings-avatar',
      'settings-nickname',
      'settings-nickname-save',
      'lang-zh-CN',
      'lang-en',
      'settings-theme',
      'toggle-autostart',
      'toggle-animations',
      'toggle-autosave',
      'settings-change-dir',
      'settings-copy-fingerprint',
      'settings-about',
      'settings-privacy',
      'settings-terms',
    ]
    const seen = order.filter((x) => want.includes(x))
    assert.deepEqual([...new Set(seen)].slice(0, want.length), want)

    // A switch and the theme from the keyboard.
    await $('toggle-animations').focus()
    await page.keyboard.press('Space')
    await page.waitForFunction(() => document.documentElement.classList.contains('no-animations'))
    await $('settings-theme').focus()
    await page.keyboard.press('ArrowDown')
    await page.waitForFunction(() => window.__fake.state.settings.theme === 'light')

    await $('settings-terms').focus()
    await page.keyboard.press('Enter')
    await $('legal-document').waitFor()
    await page.keyboard.press('Escape')
    await $('legal-document').waitFor({ state: 'detached' })
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'settings-terms')
    await page.keyboard.press('Escape')
    await $('settings-modal').waitFor({ state: 'detached' })
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), '设置')
    await context.close()
  })
})

describe('avatars', () => {
  test("built-in 7 chosen on A shows on B's contact row as A's own picture", async () => {
    const a = await open()
    // The first start stores a random built-in; choose after it has.
    await a.page.waitForFunction(() => window.__fake.state.settings.avatar_value)
    await openSettings(a.page)
    await a.$('settings-avatar').click()
    await a.$('avatar-grid').waitFor()
    await shot(a.page, 'avatar-picker')
    await a.page.locator('[data-avatar="7"]').click()
    await a.$('avatar-picker').waitFor({ state: 'detached' })
    await a.page.waitForFunction(() => window.__fake.state.settings.avatar_value === '7')
    const stored = await a.fake(() => window.__fake.state.settings)
    assert.deepEqual([stored.avatar_type, stored.avatar_value], ['builtin', '7'])
    const own = await a.page.locator('nav button').first().locator('img').getAttribute('src')

    // The native side announces the stored choice as the device's avatar text.
    const b = await open()
    const announced = peer('self-id', 'host-a', '192.0.2.1', { avatar: `${stored.avatar_type}:${stored.avatar_value}` })
    await b.fake((d) => {
      window.__fake.state.online.push(d)
      window.__fake.emit('device-discovered', d)
    }, announced)
    const row = b.page.locator('[data-device-id="self-id"] img').first()
    await row.waitFor()
    assert.equal(await row.getAttribute('src'), own)
    await a.context.close()
    await b.context.close()
  })

  test('a cropped photo becomes the own avatar and stores a 32 × 32 JPEG thumbnail; a failed save keeps the crop view', async () => {
    const { page, context, fake, $ } = await open()
    await openSettings(page)
    await $('settings-avatar').click()
    await $('avatar-grid').waitFor()
    // A 560 × 280 photo: left half red, right half blue.
    await page.evaluate(async () => {
      const c = document.createElement('canvas')
      c.width = 560
      c.height = 280
      const g = c.getContext('2d')
      g.fillStyle = '#ff0000'
      g.fillRect(0, 0, 280, 280)
      g.fillStyle = '#0000ff'
      g.fillRect(280, 0, 280, 280)
      const blob = await new Promise((r) => c.toBlob(r, 'image/png'))
      const input = document.querySelector('[data-testid="avatar-file"]')
      const dt = new DataTransfer()
      dt.items.add(new File([blob], 'photo.png', { type: 'image/png' }))
      input.files = dt.files
      input.dispatchEvent(new Event('change', { bubbles: true }))
    })
    await $('avatar-crop').waitFor()
    const photoBox = () =>
      $('crop-photo').evaluate((el) => [el.style.left, el.style.top, el.style.width, el.style.height])
    assert.deepEqual(await photoBox(), ['-140px', '0px', '560px', '280px'])
    await shot(page, 'avatar-crop')

    for (let i = 0; i < 100; i++) await $('crop-view').dispatchEvent('wheel', { deltaY: -100 })
    assert.equal(await $('crop-slider').inputValue(), '5')
    await $('crop-slider').fill('1')
    // Dragging right stops with the photo's left edge at the view's left edge: the red half shows.
    const view = await $('crop-view').boundingBox()
    await page.mouse.move(view.x + 100, view.y + 100)
    await page.mouse.down()
    // The view holds the pointer, so moving past its edge still drags.
    await page.mouse.move(view.x + 460, view.y + 120, { steps: 6 })
    await page.mouse.up()
    assert.deepEqual(await photoBox(), ['0px', '0px', '560px', '280px'])

    await fake(() => {
      const ok = window.__fake.commands.save_custom_avatar
      window.__fake.commands.save_custom_avatar = (args) => {
        window.__fake.commands.save_custom_avatar = ok
        throw 'disk full'
      }
    })
    const before = await photoBox()
    await $('crop-save').click()
    await page.waitForFunction(() => !document.querySelector('[data-testid="crop-save"]').disabled)
    assert.equal(await $('avatar-crop').count(), 1)
    const kept = await fake(() => window.__fake.state.settings)
    assert.deepEqual([kept.avatar_type, kept.avatar_thumbnail], ['builtin', undefined])
    assert.deepEqual(await photoBox(), before)

    await $('crop-save').click()
    await $('avatar-picker').waitFor({ state: 'detached' })
    const s = await fake(() => window.__fake.state.settings)
    assert.deepEqual([s.avatar_type, s.avatar_value], ['custom', 'custom_avatar.png'])
    const measure = (url) =>
      page.evaluate(async (url) => {
        const img = new Image()
        img.src = url
        await img.decode()
        const c = document.createElement('canvas')
        c.width = img.naturalWidth
        c.height = img.naturalHeight
        const g = c.getContext('2d')
        g.drawImage(img, 0, 0)
        return [img.naturalWidth, img.naturalHeight, [...g.getImageData(4, 4, 1, 1).data.slice(0, 3)]]
      }, url)
    const png = await fake(() => window.__fake.state.files['avatars/custom_avatar.png'])
    const [pw, ph, pixel] = await measure(`data:image/png;base64,${png}`)
    assert.deepEqual([pw, ph], [128, 128])
    assert.ok(pixel[0] > 200 && pixel[2] < 50, `the crop shows the red half, got ${pixel}`)
    const [tw, th] = await measure(`data:image/jpeg;base64,${s.avatar_thumbnail}`)
    assert.deepEqual([tw, th], [32, 32])
    assert.equal(
      await page.locator('nav button').first().locator('img').getAttribute('src'),
      `data:image/png;base64,${png}`,
    )
    await context.close()
  })
})

describe('own-profile card and QR', () => {
  test('the profile card opens at the avatar with this device, and its button opens the settings', async () => {
    const { page, context, $ } = await open({ state: { nickname: 'Alice' } })
    // The click lands while the avatar's hover growth is under way (slowed down to make sure).
    const avatarButton = page.locator('nav button').first()
    await avatarButton.evaluate((el) => (el.style.transitionDuration = '4s'))
    await avatarButton.hover()
    await avatarButton.evaluate(
      (el) =>
        new Promise((done) => {
          const grown = () =>
            el.getBoundingClientRect().width > el.offsetWidth * 1.02 ? done() : requestAnimationFrame(grown)
          grown()
        }),
    )
    // Pressed where the hover left the pointer: a locator click would wait for it to stand still.
    await page.mouse.down()
    await page.mouse.up()
    await $('self-profile-card').waitFor()
    assert.equal(await $('self-name').textContent(), 'Alice')
    assert.equal(await $('self-ip').textContent(), '192.0.2.1')
    assert.equal(await $('self-fingerprint').textContent(), 'sha256:01234…89abcdef')
    // The card lines up with the avatar's resting box, whatever size it had when the click came
    // (to within the layout's sub-pixel rounding; half-grown, it was off by half a pixel).
    const box = await $('self-profile-card').boundingBox()
    const anchor = await avatarButton.evaluate((el) => {
      el.style.transition = 'none'
      el.style.transform = 'none'
      const r = el.getBoundingClientRect()
      el.style.transition = el.style.transform = ''
      return { right: r.right, top: r.top }
    })
    const near = (a, b) => Math.abs(a - b) < 0.1
    assert.ok(
      near(box.x, anchor.right + 8) && near(box.y, anchor.top),
      `card at ${box.x},${box.y}, avatar's resting box ends at ${anchor.right},${anchor.top}`,
    )
    await shot(page, 'profile-card')
    await $('self-open-settings').click()
    await $('self-profile').waitFor({ state: 'detached' })
    await $('settings-modal').waitFor()
    await context.close()
  })

  test('with device scale factor 2 the canvas is 560 px at 280 CSS px and decodes to exactly the pairing link', async () => {
    const { page, context, fake, $ } = await open({ deviceScaleFactor: 2 })
    await page.locator('nav button[aria-label="扫码连接"]').click()
    const canvas = $('qr-area').locator('canvas')
    await canvas.waitFor()
    const box = await canvas.boundingBox()
    assert.deepEqual([box.width, box.height], [280, 280])
    const img = await canvas.evaluate((c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height)
      return { width: d.width, height: d.height, data: Array.from(d.data) }
    })
    assert.deepEqual([img.width, img.height], [560, 560])
    // jsqr wants a quiet zone: put the symbol on a white border.
    const pad = 40
    const W = img.width + 2 * pad
    const data = new Uint8ClampedArray(W * W * 4).fill(255)
    for (let y = 0; y < img.height; y++)
      data.set(img.data.slice(y * img.width * 4, (y + 1) * img.width * 4), ((y + pad) * W + pad) * 4)
    const code = jsQR(data, W, W)
    assert.ok(code, 'the symbol decodes')
    const link = await fake(() => window.__fake.state.lastQr)
    assert.equal(code.data, link)
    const m = /^vantorile:\/\/connect\/v1\?data=([A-Za-z0-9_-]+)$/.exec(code.data)
    assert.ok(m)
    const payload = JSON.parse(Buffer.from(m[1], 'base64url').toString('utf8'))
    assert.deepEqual(Object.keys(payload), [
      'v',
      'ip',
      'port',
      'device_id',
      'name',
      'platform',
      'fingerprint',
      'instance_id',
      'issued_at',
    ])
    assert.match(payload.fingerprint, /^sha256:[0-9a-f]{64}$/)
    await shot(page, 'qr')
    await page.keyboard.press('Escape')
    await $('qr-dialog').waitFor({ state: 'detached' })
    await context.close()
  })
})

describe('settings of a real program', { skip: programPath() ? false : 'no vantorile program built' }, () => {
  test("a refused download folder keeps the old one and says so in the page's language, the reason beside it", async () => {
    await withPrograms([{ name: 'a', address: '127.0.0.67' }], async ([a]) => {
      const pa = await openProgramPage(browser, a)
      await pa.page.waitForSelector('[data-testid="contacts-panel"]')
      await openSettings(pa.page)
      const $ = (id) => pa.page.locator(`[data-testid="${id}"]`)
      const before = (await pa.attempt('get_receive_dir')).value
      await pa.page.waitForFunction(
        (d) => document.querySelector('[data-testid="settings-receive-dir"]')?.textContent === d,
        before,
      )
      // A plain file where a folder of the path would have to be made.
      const blocker = join(a.root, 'home', 'not-a-folder')
      writeFileSync(blocker, 'x')
      const change = async (dir) => {
        assert.deepEqual(await pa.attempt('test:set_dialog_result', { result: dir }), { value: null })
        await $('settings-change-dir').click()
      }

      for (const [dir, language, short] of [
        ['relative/inbox', 'zh-CN', '保存失败'],
        [join(blocker, 'inbox'), 'en', 'Save failed'],
      ]) {
        await $(`lang-${language}`).click()
        await change(dir)
        // The message of the change before may still stand until this one's answer replaces it, and
        // the change clears it before asking: only this change's own message is checked.
        await pa.page.waitForFunction(
          (s) => document.querySelector('[data-testid="settings-dir-error"]')?.textContent.trim().startsWith(s),
          short,
        )
        assert.ok(await $('settings-dir-error').isVisible())
        assert.notEqual((await $('settings-dir-error-detail').textContent()).trim(), '', dir)
        assert.equal(await $('settings-receive-dir').textContent(), before, dir)
        assert.equal((await pa.attempt('get_receive_dir')).value, before, dir)
      }

      // A folder that can be used replaces the path and the message goes.
      const good = join(a.root, 'home', 'inbox')
      await change(good)
      await pa.page.waitForFunction(
        (d) => document.querySelector('[data-testid="settings-receive-dir"]')?.textContent === d,
        good,
      )
      assert.equal(await $('settings-dir-error').count(), 0)
      assert.equal((await pa.attempt('get_receive_dir')).value, good)
    })
  })
})
