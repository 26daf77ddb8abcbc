// Real programs for the browser suites: each headless instance runs with its own XDG folders and
// HOME, its session listener and test transport on its own loopback address, discovery off.
// Logs stay on disk when a test fails; programs are stopped by pid.
import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { createWriteStream, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

const REPO = fileURLToPath(new URL('../../../../', import.meta.url))
const ANNOUNCE = /test bridge url=(\S+) token=([0-9a-f]{32})/
const START_LIMIT_MS = 60_000
const STOP_LIMIT_MS = 15_000
const LOG_LIMIT_MS = 10_000

/** The program to drive: $VANTORILE_PROGRAM, else the first build tree that has one. */
export function programPath() {
  if (process.env.VANTORILE_PROGRAM) return process.env.VANTORILE_PROGRAM
  for (const tree of ['build/test', 'build/dev', 'build/release', 'build']) {
    const p = join(REPO, tree, 'apps/desktop/vantorile')
    if (existsSync(p)) return p
  }
  return null
}

/** A TCP port free on `host` right now. */
export function freePort(host) {
  return new Promise((resolve, reject) => {
    const s = createServer()
    s.once('error', reject)
    s.listen(0, host, () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

function logFiles(root) {
  const files = [join(root, 'stdout.log'), join(root, 'stderr.log')]
  const logs = join(root, 'data', 'vantorile', 'logs')
  if (existsSync(logs)) for (const f of readdirSync(logs)) files.push(join(logs, f))
  return files.filter((f) => existsSync(f))
}

/**
 * Starts one headless program on `address` (127.0.0.x). Resolves once its test transport has
 * announced itself, with what a test needs to reach it.
 */
export async function startProgram({ name, address, root: kept, sessionPort: port, machineId: id }) {
  const program = programPath()
  if (!program) throw new Error('no vantorile program built (set VANTORILE_PROGRAM)')
  const root = kept ?? mkdtempSync(join(tmpdir(), `vantorile-e2e-${name}-`))
  const dirs = { HOME: 'home', XDG_DATA_HOME: 'data', XDG_CONFIG_HOME: 'config', XDG_RUNTIME_DIR: 'runtime' }
  const env = { ...process.env }
  delete env.DISPLAY
  delete env.WAYLAND_DISPLAY
  for (const [key, dir] of Object.entries(dirs)) {
    env[key] = join(root, dir)
    mkdirSync(env[key], { recursive: true, mode: 0o700 })
  }
  const sessionPort = port ?? (await freePort(address))
  const machineId = id ?? randomBytes(16).toString('hex')
  const args = [
    '--headless',
    '--test-bridge',
    `${address}:0`,
    '--listen-address',
    address,
    '--session-port',
    String(sessionPort),
    '--no-discovery',
    // Each program its own device id: they all share this machine's /etc/machine-id.
    '--machine-id',
    machineId,
  ]
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
  // Appended to, so the logs of a restarted program follow those of its first run.
  const out = createWriteStream(join(root, 'stdout.log'), { flags: 'a' })
  const err = createWriteStream(join(root, 'stderr.log'), { flags: 'a' })
  child.stderr.pipe(err)
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })))

  const self = {
    name,
    address,
    sessionPort,
    machineId,
    root,
    pid: child.pid,
    url: '',
    token: '',
    origin: '',
    /** Browser contexts opened on this program (openProgramPage); withPrograms closes them. */
    contexts: [],
    /** Every log of the program as one text (stdout, stderr, the rolling log files). */
    logs: () =>
      logFiles(root)
        .map((f) => `--- ${f}\n${readFileSync(f, 'utf8')}`)
        .join('\n'),
    /**
     * The logs once `pattern` (a string or a RegExp) is in them. The rolling log is written behind
     * a queue, so a line can land a moment after the call that logged it has answered.
     */
    async waitLog(pattern, ms = LOG_LIMIT_MS) {
      const found = (text) => (typeof pattern === 'string' ? text.includes(pattern) : pattern.test(text))
      for (const end = Date.now() + ms; ; await new Promise((r) => setTimeout(r, 50))) {
        const text = self.logs()
        if (found(text)) return text
        if (Date.now() >= end) throw new Error(`${name}: no log line ${pattern} within ${ms} ms`)
      }
    },
    /** Stops the program by its pid: SIGTERM, then SIGKILL when it does not go. */
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return exited
      process.kill(child.pid, 'SIGTERM')
      const timer = setTimeout(() => child.exitCode === null && process.kill(child.pid, 'SIGKILL'), STOP_LIMIT_MS)
      const r = await exited
      clearTimeout(timer)
      return r
    },
    /**
     * Stops the program (SIGKILL with `kill`, as a crash would end it) and starts it again on the
     * same folders, address, session port and device id. Pages opened on the old run must be opened anew.
     */
    async restart({ kill = false } = {}) {
      if (kill && child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGKILL')
      await this.stop()
      const next = await startProgram({ name, address, root, sessionPort, machineId })
      Object.assign(this, next, { contexts: this.contexts })
      return this
    },
  }

  let seen = ''
  const announced = new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`${name}: no test bridge line within ${START_LIMIT_MS} ms`)),
      START_LIMIT_MS,
    )
    child.stdout.on('data', (chunk) => {
      out.write(chunk)
      seen += chunk.toString('utf8')
      const m = ANNOUNCE.exec(seen)
      if (m && !self.url) {
        clearTimeout(timer)
        resolve(m)
      }
    })
    exited.then(({ code, signal }) => {
      clearTimeout(timer)
      reject(new Error(`${name} ended before its test bridge was up (code ${code}, signal ${signal})`))
    })
  })
  try {
    const m = await announced
    self.url = m[1]
    self.token = m[2]
    self.origin = new URL(self.url).origin
  } catch (e) {
    await self.stop()
    e.message += `\nlogs kept in ${root}\n${self.logs()}`
    throw e
  }
  return self
}

/**
 * Runs `body` with the programs of `specs` ([{name, address}]) started, and stops them after.
 * Their folders go when the body succeeds and are kept, with their paths printed, when it fails.
 */
export async function withPrograms(specs, body) {
  const programs = []
  let failed = false
  try {
    for (const spec of specs) programs.push(await startProgram(spec))
    return await body(programs)
  } catch (e) {
    failed = true
    throw e
  } finally {
    // Pages a test left open would go on drawing against stopped programs until the suite ends.
    for (const p of programs) for (const c of p.contexts.splice(0)) await c.close().catch(() => {})
    for (const p of programs) await p.stop()
    for (const p of programs) {
      if (failed) console.error(`e2e: logs of ${p.name} kept in ${p.root}`)
      else rmSync(p.root, { recursive: true, force: true })
    }
  }
}

/** Opens the program's page in a new browser context; the page talks over the test transport. */
export async function openProgramPage(browser, program, { viewport = { width: 1000, height: 700 } } = {}) {
  const context = await browser.newContext({ viewport })
  program.contexts.push(context)
  const page = await context.newPage()
  const frames = []
  page.on('websocket', (ws) => ws.on('framereceived', (f) => frames.push(String(f.payload))))
  const consoleLines = []
  page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`))
  await page.goto(program.url)
  await page.waitForFunction(() => window.__vantorileTestBridge !== undefined)
  return {
    page,
    context,
    /** Raw text of every frame the page's socket received, in order. */
    frames,
    consoleLines,
    invoke: (cmd, args = {}) => page.evaluate(([c, a]) => window.__vantorileTestBridge.invoke(c, a), [cmd, args]),
    /** The result, or `{rejected: <error as sent>}`. */
    attempt: (cmd, args = {}) =>
      page.evaluate(
        ([c, a]) =>
          window.__vantorileTestBridge.invoke(c, a).then(
            (value) => ({ value }),
            (rejected) => ({ rejected }),
          ),
        [cmd, args],
      ),
  }
}
