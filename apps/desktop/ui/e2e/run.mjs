// Runs the browser suites (e2e/*.test.mjs) with node's test runner against the built page
// in headless Debian Chromium (playwright-core with executablePath; no browser download).
import { existsSync, readdirSync } from 'node:fs'
import { spawnSync } from 'node:child_process'
import { fileURLToPath } from 'node:url'
import { join } from 'node:path'
import { chromiumPath } from './support.mjs'

const dir = fileURLToPath(new URL('.', import.meta.url))
const suites = readdirSync(dir)
  .filter((f) => f.endsWith('.test.mjs'))
  .sort()
  .map((f) => join(dir, f))

if (suites.length === 0) {
  console.log('e2e: no browser suites yet; nothing run')
  process.exit(0)
}
if (!existsSync(join(dir, '..', 'dist', 'index.html'))) {
  console.error('e2e: dist/index.html missing; run `npm run build` first')
  process.exit(1)
}
if (!existsSync(chromiumPath())) {
  console.error(`e2e: no browser at ${chromiumPath()} (apt-get install chromium, or set CHROMIUM)`)
  process.exit(1)
}

const r = spawnSync(process.execPath, ['--test', ...suites], { stdio: 'inherit' })
process.exit(r.status ?? 1)
