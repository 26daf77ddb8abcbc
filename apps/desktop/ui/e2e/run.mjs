// Runs the browser suites in e2e/*.spec.mjs against headless Debian Chromium
// (playwright-core with executablePath; a browser is never downloaded).
import { readdirSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

const dir = fileURLToPath(new URL('.', import.meta.url))
const suites = readdirSync(dir).filter((f) => f.endsWith('.spec.mjs'))

if (suites.length === 0) {
  console.log('e2e: no browser suites yet; nothing run')
  process.exit(0)
}

console.error(`e2e: ${suites.length} suite(s) found but no runner is wired yet`)
process.exit(1)
