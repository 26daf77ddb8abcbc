import { describe, expect, it } from 'vitest'
import { firstLink, hasLink, isLinkOnly, normalizeLinkUrl, shortQuotePreview, splitLinks } from './links'
import { shortFileName } from './files'

describe('finding links', () => {
  it.each([
    [
      'an address before ")." is a link, the two characters text',
      '看这个(https://example.com/a?b=1).',
      [
        ['text', '看这个('],
        ['link', 'https://example.com/a?b=1'],
        ['text', ').'],
      ],
    ],
    [
      'a bare domain',
      'go to example.dev now',
      [
        ['text', 'go to '],
        ['link', 'example.dev'],
        ['text', ' now'],
      ],
    ],
    ['the www form in capitals', 'WWW.EXAMPLE.COM/Path', [['link', 'WWW.EXAMPLE.COM/Path']]],
    ['a word beginning with a listed name is no link', 'x.company is not', [['text', 'x.company is not']]],
    [
      'the domain of an e-mail address',
      'mail bob@mail.example.org',
      [
        ['text', 'mail bob@'],
        ['link', 'mail.example.org'],
      ],
    ],
    [
      'an address run into Chinese text stops at it',
      'https://a.cn/x打开看看',
      [
        ['link', 'https://a.cn/x'],
        ['text', '打开看看'],
      ],
    ],
    [
      'a bare domain run into Chinese text',
      '访问example.com了解',
      [
        ['text', '访问'],
        ['link', 'example.com'],
        ['text', '了解'],
      ],
    ],
    [
      'port and path of a bare domain',
      'at host.io:8080/a/b, ok',
      [
        ['text', 'at '],
        ['link', 'host.io:8080/a/b'],
        ['text', ', ok'],
      ],
    ],
    [
      'two links in order',
      'http://a.com and b.net!',
      [
        ['link', 'http://a.com'],
        ['text', ' and '],
        ['link', 'b.net'],
        ['text', '!'],
      ],
    ],
    ['no link at all', '你好 world', [['text', '你好 world']]],
  ])('%s', (_, text, expected) => {
    expect(splitLinks(text).map((s) => [s.type, s.text])).toEqual(expected)
    expect(
      splitLinks(text)
        .map((s) => s.text)
        .join(''),
    ).toBe(text)
  })

  it('firstLink and hasLink', () => {
    expect(firstLink('see example.com.')).toBe('example.com')
    expect(firstLink('nothing here')).toBeNull()
    expect([hasLink('a.io'), hasLink('a.iox')]).toEqual([true, false])
  })

  it.each([
    ['example.com', 'https://example.com'],
    ['WWW.EXAMPLE.COM', 'https://WWW.EXAMPLE.COM'],
    ['HTTP://x.org', 'HTTP://x.org'],
    ['https://x.org', 'https://x.org'],
  ])('normalises %s to %s', (link, url) => expect(normalizeLinkUrl(link)).toBe(url))

  it.each([
    ['example.com', true],
    ['  https://example.com/x  ', true],
    ['example.com.', false],
    ['see example.com', false],
    ['', false],
  ])('%j is shown as a link card: %s', (text, card) => expect(isLinkOnly(text)).toBe(card))
})

describe('quote preview', () => {
  it.each([
    ['24 Chinese characters are kept', '字'.repeat(24), 'text', '字'.repeat(24)],
    ['25 become 22 and "..."', '字'.repeat(25), 'text', `${'字'.repeat(22)}...`],
    ['48 ASCII kept', 'a'.repeat(48), 'text', 'a'.repeat(48)],
    ['49 ASCII cut to 45', 'a'.repeat(49), 'text', `${'a'.repeat(45)}...`],
    ['an emoji counts 2 and is never split', `${'a'.repeat(44)}😀bbbb`, 'text', `${'a'.repeat(44)}...`],
  ])('%s', (_, text, type, expected) => expect(shortQuotePreview(text, type)).toBe(expected))

  it('a file name keeps its extension within 48', () => {
    const name = `${'n'.repeat(60)}.pdf`
    const short = shortQuotePreview(name, 'file')
    expect(short).toBe(shortFileName(name, 48))
    expect(short.endsWith('.pdf')).toBe(true)
    expect(short).toBe(`${'n'.repeat(25)}...${'n'.repeat(16)}.pdf`)
  })
})
