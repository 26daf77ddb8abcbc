import { describe, expect, it } from 'vitest'
import { defineComponent, nextTick } from 'vue'
import { mount } from '@vue/test-utils'
import { applyStoredLanguage, createPageI18n, currentLanguage, messages, setLanguage } from './index'

type Tree = { [k: string]: string | Tree }

function flatten(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>()
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k
    if (typeof v === 'string') out.set(key, v)
    else for (const [kk, vv] of flatten(v, key)) out.set(kk, vv)
  }
  return out
}

const zh = flatten(messages['zh-CN'] as Tree)
const en = flatten(messages.en as Tree)
const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()

describe('text tables', () => {
  it('hold the 17 groups in order and the same 284 keys in both languages', () => {
    expect(Object.keys(messages['zh-CN'])).toEqual([
      'app',
      'common',
      'emoji',
      'qr',
      'sidebar',
      'contacts',
      'profile',
      'favorites',
      'chat',
      'file',
      'transferDetails',
      'toolbar',
      'dialog',
      'settings',
      'avatar',
      'empty',
      'startFailure',
    ])
    expect(Object.keys(messages.en)).toEqual(Object.keys(messages['zh-CN']))
    expect([...en.keys()].sort()).toEqual([...zh.keys()].sort())
    expect(zh.size).toBe(284)
  })

  it('give every key a non-empty text with the same placeholders in both languages', () => {
    for (const [key, text] of zh) {
      expect(text.trim(), key).not.toBe('')
      expect(en.get(key)!.trim(), key).not.toBe('')
      expect(placeholders(en.get(key)!), key).toEqual(placeholders(text))
      for (const p of placeholders(text)) expect(['n', 'name'], key).toContain(p)
    }
  })

  it('come out of the lookup exactly as written, placeholders filled', () => {
    const i18n = createPageI18n()
    const values = { n: '<N>', name: '<NAME>' }
    for (const [code, table] of [
      ['zh-CN', zh],
      ['en', en],
    ] as const) {
      setLanguage(code, i18n)
      for (const [key, text] of table) {
        const expected = text.replace('{n}', '<N>').replace('{name}', '<NAME>')
        expect(i18n.global.t(key, values), key).toBe(expected)
      }
    }
  })

  it.each([
    ['app.name', 'Quelmo', 'Vantorile'],
    ['favorites.sendTo', '发送收藏给"{name}"', 'Send Favorite to "{name}"'],
    ['settings.about', '关于Quelmo', 'About Vantorile'],
    ['transferDetails.unit.m', '分', 'm'],
    [
      'transferDetails.errorReason.MANIFEST_NOT_READY',
      '对方尚未准备好接收（清单未就绪）',
      'Peer not ready (manifest pending)',
    ],
    ['file.queuePosition', '第 {n} 位', 'position {n}'],
    ['chat.textTooLong', '消息过长（最多 5000 字符）', 'Message too long (max 5000 characters)'],
  ])('%s keeps its quoted texts', (key, zhText, enText) => {
    expect(zh.get(key)).toBe(zhText)
    expect(en.get(key)).toBe(enText)
  })
})

describe('lookup', () => {
  it('starts in zh-CN, falls back to English, and answers an unknown key with the key', () => {
    const i18n = createPageI18n()
    expect(currentLanguage(i18n)).toBe('zh-CN')
    i18n.global.mergeLocaleMessage('en', { onlyEnglish: { probe: 'english text' } })
    expect(i18n.global.t('onlyEnglish.probe')).toBe('english text')
    expect(i18n.global.t('transferDetails.errorReason.NOT_A_CODE')).toBe('transferDetails.errorReason.NOT_A_CODE')
    expect(i18n.global.t('empty.title')).toBe('选择联系人开始传输')
  })

  it.each([
    ['en', true, 'en'],
    ['zh-CN', true, 'zh-CN'],
    ['EN', false, 'zh-CN'],
    ['fr', false, 'zh-CN'],
    ['', false, 'zh-CN'],
    [null, false, 'zh-CN'],
  ])('a stored language of %j applies: %s', (stored, applied, after) => {
    const i18n = createPageI18n()
    expect(applyStoredLanguage(stored, i18n)).toBe(applied)
    expect(currentLanguage(i18n)).toBe(after)
  })

  it('redraws tooltips and placeholders when the language changes', async () => {
    const i18n = createPageI18n()
    const View = defineComponent({
      template: `<div><button :title="$t('sidebar.settings')">{{ $t('chat.send') }}</button>
        <input :placeholder="$t('chat.inputPlaceholder')" /></div>`,
    })
    const w = mount(View, { global: { plugins: [i18n] } })
    expect(w.get('button').attributes('title')).toBe('设置')
    expect(w.get('input').attributes('placeholder')).toBe('输入消息...')
    setLanguage('en', i18n)
    await nextTick()
    expect(w.get('button').attributes('title')).toBe('Settings')
    expect(w.get('button').text()).toBe('Send')
    expect(w.get('input').attributes('placeholder')).toBe('Type a message...')
    expect(document.documentElement.lang).toBe('en')
  })
})
