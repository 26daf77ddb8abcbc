import { describe, expect, it } from 'vitest'
import { fileDisplayName, formatFileSize, shortFileName } from './files'

describe('shortFileName', () => {
  const zh60 = '文'.repeat(30) + '档'.repeat(30)
  it.each([
    ['within the budget', 'a'.repeat(44), 'a'.repeat(44)],
    ['60 Chinese characters + .txt: 11, "...", 7', `${zh60}.txt`, `${'文'.repeat(11)}...${'档'.repeat(7)}.txt`],
    [
      '50 Latin letters + .txt: 23 and 14',
      `${'a'.repeat(25)}${'b'.repeat(25)}.txt`,
      `${'a'.repeat(23)}...${'b'.repeat(14)}.txt`,
    ],
    ['dot first: no extension, room 41 = 25 + 16', `.${'x'.repeat(50)}`, `.${'x'.repeat(24)}...${'x'.repeat(16)}`],
    [
      'an 11-character extension is kept',
      `${'a'.repeat(40)}.abcdefghij`,
      `${'a'.repeat(18)}...${'a'.repeat(12)}.abcdefghij`,
    ],
  ])('%s', (_, name, expected) => {
    expect(shortFileName(name)).toBe(expected)
  })

  it('a 12-character tail after the dot is not an extension', () => {
    const name = `${'a'.repeat(40)}.abcdefghijk`
    // room 41: head 25, tail 16 of the whole name
    expect(shortFileName(name)).toBe(`${'a'.repeat(25)}...${'a'.repeat(4)}.abcdefghijk`)
  })

  it('a mixed name counts wide characters twice and never splits one', () => {
    const name = `${'中a'.repeat(20)}.md`
    const out = shortFileName(name)
    const [head, rest] = out.split('...')
    expect(rest.endsWith('.md')).toBe(true)
    const width = (s: string) => Array.from(s).reduce((w, c) => w + (c.charCodeAt(0) > 127 ? 2 : 1), 0)
    expect(width(head)).toBeLessThanOrEqual(Math.ceil(38 * 0.6))
    expect(width(rest.slice(0, -3))).toBeLessThanOrEqual(38 - Math.ceil(38 * 0.6))
  })
})

describe('formatFileSize and fileDisplayName', () => {
  it.each([
    [undefined, ''],
    [0, ''],
    [-5, ''],
    ['abc', ''],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    ['1536', '1.5 KB'],
    [1024 ** 2, '1.0 MB'],
    [512 * 1024 ** 2, '512.0 MB'],
    [1024 ** 3 * 2.25, '2.3 GB'],
  ])('%s → "%s"', (size, expected) => {
    expect(formatFileSize({ file_size: size })).toBe(expected)
  })

  it.each([
    [{ saved_name: 'a (1).txt', file_name: 'a.txt' }, 'a (1).txt'],
    [{ saved_name: '', file_name: 'a.txt' }, 'a.txt'],
    [{ saved_name: 3, file_name: '' }, '文件'],
  ])('%o → %s', (payload, expected) => {
    expect(fileDisplayName(payload, '文件')).toBe(expected)
  })
})
