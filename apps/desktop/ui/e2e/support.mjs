// Shared pieces of the browser suites: a static server for dist/ on loopback, the browser,
// and a stand-in for the native side inside the page.
import { createServer } from 'node:http'
import { readFile } from 'node:fs/promises'
import { extname, join, normalize } from 'node:path'
import { after, before } from 'node:test'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const DIST = fileURLToPath(new URL('../dist/', import.meta.url))
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
}

export const chromiumPath = () => process.env.CHROMIUM || '/usr/bin/chromium'

/** Serves dist/ on 127.0.0.1 at a free port. */
export async function serveDist() {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname))
    const file = join(DIST, path === '/' ? 'index.html' : path)
    if (!file.startsWith(DIST)) {
      res.writeHead(403).end()
      return
    }
    try {
      const body = await readFile(file)
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) }
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  })
}

/**
 * The browser of a suite: launched before its tests (with `dist`, dist/ is served first) and
 * closed after them. `opened` is given `{ browser, server }` once both are up.
 */
export function withBrowser(opened, { dist = false } = {}) {
  let browser
  let server
  before(async () => {
    if (dist) server = await serveDist()
    browser = await launchBrowser()
    opened({ browser, server })
  })
  after(async () => {
    await browser?.close()
    await server?.close()
  })
}

/**
 * Opens the page with a stand-in for the WebKit message handler: every call is recorded in
 * window.__calls, and calls named in `answers` are answered after `delayMs`; the rest never are.
 */
export async function openPage(browser, origin, { answers = {}, delayMs = 0 } = {}) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 } })
  const page = await context.newPage()
  const requests = []
  page.on('request', (r) => requests.push(r.url()))
  await page.addInitScript(
    ({ answers, delayMs }) => {
      window.__calls = []
      window.webkit = {
        messageHandlers: {
          vantorile: {
            postMessage(text) {
              const frame = JSON.parse(text)
              window.__calls.push(frame)
              if (!(frame.cmd in answers)) return
              setTimeout(
                () => window.__vantorileNative.onAnswer({ id: frame.id, ok: true, value: answers[frame.cmd] }),
                delayMs,
              )
            },
          },
        },
      }
    },
    { answers, delayMs },
  )
  await page.goto(`${origin}/index.html`)
  return { page, context, requests, calls: () => page.evaluate(() => window.__calls.map((c) => c.cmd)) }
}

/** Where screenshots go: $E2E_SHOTS, else a folder under /tmp. */
export const shotsDir = () => process.env.E2E_SHOTS || '/tmp/vantorile-e2e-shots'

/**
 * Writes `<name>-light.png` and `<name>-dark.png` of the page as it stands: the root's `dark`
 * class switched on for the second, then put back as it was.
 */
export async function screenshotThemes(page, name) {
  const { mkdirSync } = await import('node:fs')
  const dir = shotsDir()
  mkdirSync(dir, { recursive: true })
  const was = await page.evaluate(() => document.documentElement.classList.contains('dark'))
  const paths = []
  for (const theme of ['light', 'dark']) {
    await page.evaluate((dark) => {
      document.documentElement.classList.toggle('dark', dark)
      return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
    }, theme === 'dark')
    const path = `${dir}/${name}-${theme}.png`
    await page.screenshot({ path })
    paths.push(path)
  }
  await page.evaluate((dark) => document.documentElement.classList.toggle('dark', dark), was)
  return paths
}
