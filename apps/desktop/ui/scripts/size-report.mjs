// Prints the size of the built page and fails when it is over budget.
// The shell embeds dist/ into the program, so growth here is growth of the binary.
import { readFileSync, readdirSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { gzipSync } from 'node:zlib'
import { fileURLToPath } from 'node:url'

const KB = 1024
const BUDGET = {
  entryJsGzip: 200 * KB,
  cssGzip: 25 * KB,
  dist: 2 * KB * KB,
}

const dist = fileURLToPath(new URL('../dist/', import.meta.url))

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name)
    return statSync(p).isDirectory() ? walk(p) : [p]
  })
}

const gz = (path) => gzipSync(readFileSync(path), { level: 9 }).length
const fmt = (n) => `${(n / KB).toFixed(1)} KB`

let html
try {
  html = readFileSync(join(dist, 'index.html'), 'utf8')
} catch {
  console.error('size-report: dist/index.html missing; run vite build first')
  process.exit(1)
}

const scripts = [...html.matchAll(/<script[^>]*\ssrc="\/?([^"]+)"/g)].map((m) => m[1])
const styles = [...html.matchAll(/<link[^>]*rel="stylesheet"[^>]*href="\/?([^"]+)"/g)].map((m) => m[1])
if (scripts.length !== 1) {
  console.error(`size-report: expected one entry script in index.html, found ${scripts.length}`)
  process.exit(1)
}

const files = walk(dist)
const total = files.reduce((sum, f) => sum + statSync(f).size, 0)
const entryJs = gz(join(dist, scripts[0]))
const css = styles.reduce((sum, s) => sum + gz(join(dist, s)), 0)

const rows = [
  ['entry script (gzip)', scripts[0], entryJs, BUDGET.entryJsGzip],
  ['stylesheet (gzip)', styles.join(', ') || '(none)', css, BUDGET.cssGzip],
  ['dist total', `${files.length} files`, total, BUDGET.dist],
]
let over = false
for (const [what, name, size, budget] of rows) {
  const ok = size <= budget
  over ||= !ok
  console.log(
    `${ok ? 'ok  ' : 'OVER'} ${what.padEnd(20)} ${fmt(size).padStart(9)} / ${fmt(budget).padStart(9)}  ${name}`,
  )
}
for (const f of files.sort()) {
  console.log(`     ${relative(dist, f).padEnd(40)} ${fmt(statSync(f).size).padStart(9)}`)
}
if (over) {
  console.error('size-report: the page is over its size budget')
  process.exit(1)
}
