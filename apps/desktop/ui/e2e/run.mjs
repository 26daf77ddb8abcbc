// Runs the browser suites (e2e/*.test.mjs) with node's test runner against the built page
// in headless Debian Chromium (playwright-core with executablePath; no browser download).
import { existsSync, readdirSync, statSync } from 'node:fs'
import { spawnSync } from 'node:child_process'
import { availableParallelism } from 'node:os'
import { fileURLToPath } from 'node:url'
import { join } from 'node:path'
import { chromiumPath } from './support.mjs'

const dir = fileURLToPath(new URL('.', import.meta.url))
// Largest suites first: they run longest, and one started last would finish alone.
const suites = readdirSync(dir)
  .filter((f) => f.endsWith('.test.mjs'))
  .map((f) => join(dir, f))
  .sort((a, b) => statSync(b).size - statSync(a).size || a.localeCompare(b))
// The suites mostly wait on the programs and the browser (under half a core each), so they run
// side by side: two more than there are cores, E2E_JOBS to choose.
const jobs = Number(process.env.E2E_JOBS) || availableParallelism() + 2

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

const r = spawnSync(process.execPath, ['--test', `--test-concurrency=${jobs}`, ...suites], { stdio: 'inherit' })
process.exit(r.status ?? 1)
