import { describe, expect, it } from 'vitest'
import { legalDocument } from '../legal'
import en from '../i18n/en'
import zhCN from '../i18n/zh-CN'
import { renderMarkdown } from './markdown'

describe('renderMarkdown', () => {
  it.each([
    ['two bold runs', '**one** and **two**', '<p><strong>one</strong> and <strong>two</strong></p>'],
    ['markup shows as text', 'a <b>x</b> & y', '<p>a &lt;b&gt;x&lt;/b&gt; &amp; y</p>'],
    ['a table without separator is paragraph text', '| a | b |\n| c | d |', '<p>| a | b | | c | d |</p>'],
    ['"1)" is no list item', '1) first', '<p>1) first</p>'],
    ['quote lines join with spaces', '> one\n>two\n>  three', '<blockquote>one two  three</blockquote>'],
    ['a rule ends the paragraph', 'a\nb\n---  \nc', '<p>a b</p>\n<hr>\n<p>c</p>'],
    ['CRLF lines', '# T\r\npara\r\n\r\nnext\r\n', '<h1>T</h1>\n<p>para</p>\n<p>next</p>'],
    ['seven hashes are text', '####### x', '<p>####### x</p>'],
    ['heading levels', '### Three', '<h3>Three</h3>'],
    ['lists', '- a\n  - b\n1. c\n22. d', '<ul><li>a</li><li>b</li></ul>\n<ol><li>c</li><li>d</li></ol>'],
    [
      'a table is escaped preformatted text',
      'x\n| a<b | c |\n|:--|--:|\n| 1 | 2 |\nafter',
      '<p>x</p>\n<pre class="md-table">| a&lt;b | c |\n|:--|--:|\n| 1 | 2 |</pre>\n<p>after</p>',
    ],
    ['bold is the shortest stretch', '**a** b**', '<p><strong>a</strong> b**</p>'],
    ['blank lines of white space end a paragraph', 'a\n   \nb', '<p>a</p>\n<p>b</p>'],
  ])('%s', (_, source, html) => {
    expect(renderMarkdown(source)).toBe(html)
  })
})

describe('legal documents', () => {
  it.each([
    ['privacy', 'zh-CN'],
    ['privacy', 'en'],
    ['terms', 'zh-CN'],
    ['terms', 'en'],
  ] as const)('%s in %s: a title, dates, nine numbered sections and the support address', (kind, lang) => {
    const html = renderMarkdown(legalDocument(kind, lang))
    expect(html.match(/<h1>/g)).toHaveLength(1)
    const sections = [...html.matchAll(/<h2>(\d+)\. /g)].map((m) => Number(m[1]))
    expect(sections).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9])
    expect(html).toContain('2026-12-01')
    expect(html).toMatch(/support@[a-z]+\.example/)
    // The product goes by the name the window gives it in that language, and no other.
    const [name, other] = lang === 'en' ? [en.app.name, zhCN.app.name] : [zhCN.app.name, en.app.name]
    expect(html.match(/<h1>(.*)<\/h1>/)?.[1]).toContain(name)
    expect(html.replace(/support@\S+/g, '')).not.toContain(other)
  })

  it.each([
    ['zh', true],
    ['zh-TW', true],
    ['en', false],
    ['fr', false],
  ])('language %s reads Chinese: %s', (lang, zh) => {
    expect(legalDocument('privacy', lang).includes('隐私政策')).toBe(zh)
  })
})
