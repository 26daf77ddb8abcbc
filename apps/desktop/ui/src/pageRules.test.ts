import { describe, expect, it } from 'vitest'

// Rules every page source keeps: peer text is rendered as text, and fonts are the system's.
const sources = import.meta.glob<string>(['./**/*.{vue,ts,css}', '!./**/*.test.ts'], {
  eager: true,
  query: '?raw',
  import: 'default',
})

describe('page sources', () => {
  it('are found', () => {
    expect(Object.keys(sources).length).toBeGreaterThan(10)
  })

  it('v-html only for the Markdown renderer, whose output is escaped', () => {
    const uses = Object.entries(sources).flatMap(([path, text]) =>
      [...text.matchAll(/v-html="([^"]*)"/g)].map((m) => `${path}:${m[1]}`),
    )
    expect(uses).toEqual(['./components/settings/LegalDocument.vue:documentHtml'])
    expect(sources['./components/settings/LegalDocument.vue']).toMatch(
      /documentHtml = computed\(\(\) => renderMarkdown\(/,
    )
  })

  it.each([
    [
      'no HTML from data (v-html, innerHTML, insertAdjacentHTML)',
      /v-html="(?!documentHtml")|\.innerHTML\s*=|outerHTML\s*=|insertAdjacentHTML/,
    ],
    ['no web fonts', /@font-face|@import\s+url|fonts\.googleapis/],
  ])('%s', (_rule, pattern) => {
    const offending = Object.entries(sources)
      .filter(([, text]) => pattern.test(text))
      .map(([path]) => path)
    expect(offending).toEqual([])
  })
})
