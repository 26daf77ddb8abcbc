import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { installFakeNative, type FakeNative } from '../test/fakeNative'
import { mountPage } from '../test/mountPage'
import { clearPreviewCache, siteLabel } from '../lib/linkPreviews'
import LinkPreviewCard from './LinkPreviewCard.vue'
import TextBubble from './TextBubble.vue'

let native: FakeNative
const wrappers: VueWrapper[] = []

beforeEach(() => {
  native = installFakeNative()
  clearPreviewCache()
})
afterEach(() => {
  for (const w of wrappers.splice(0)) w.unmount()
  document.body.innerHTML = ''
})

const bubble = (text: string, expanded = false) => {
  const w = mountPage(TextBubble, { props: { text, outgoing: false, expanded } })
  wrappers.push(w)
  return w
}
const card = (url: string) => {
  const w = mountPage(LinkPreviewCard, { props: { url, variant: 'chat', showCopy: true } })
  wrappers.push(w)
  return w
}

describe('text bubble', () => {
  it.each([
    ['300 units with 7 line feeds', `${'a'.repeat(293)}${'\n'.repeat(7)}`, false],
    ['301 units', 'a'.repeat(301), true],
    ['8 line feeds', `a${'\n'.repeat(8)}b`, true],
  ])('%s: collapsible %s', (_, text, collapsible) => {
    expect(text.length <= 301).toBe(true)
    const w = bubble(text)
    expect(w.find('[data-testid="bubble-toggle"]').exists()).toBe(collapsible)
    expect(w.find('[data-testid="bubble-text"]').classes().includes('max-h-[300px]')).toBe(collapsible)
  })

  it('folds and unfolds through its toggle', async () => {
    const w = bubble('x'.repeat(400))
    expect(w.find('[data-testid="bubble-toggle"]').text()).toBe('展开全文')
    await w.find('[data-testid="bubble-toggle"]').trigger('click')
    expect(w.emitted('toggleExpand')).toHaveLength(1)
    await w.setProps({ expanded: true })
    expect(w.find('[data-testid="bubble-toggle"]').text()).toBe('收起')
    expect(w.find('[data-testid="bubble-text"]').classes()).not.toContain('max-h-[300px]')
  })

  it('a link click opens the normalised address and does not navigate', async () => {
    const w = bubble('see www.Example.com/x).')
    const link = w.find('[data-testid="bubble-link"]')
    expect(link.text()).toBe('www.Example.com/x')
    const click = new MouseEvent('click', { bubbles: true, cancelable: true })
    link.element.dispatchEvent(click)
    expect(click.defaultPrevented).toBe(true)
    expect(w.emitted('openLink')?.[0]).toEqual(['https://www.Example.com/x'])
    expect(w.find('[data-testid="bubble-text"]').text()).toBe('see www.Example.com/x).')
  })

  it('renders peer text as text', () => {
    const w = bubble('<img src=x onerror=alert(1)>')
    expect(w.find('img').exists()).toBe(false)
    expect(w.find('[data-testid="bubble-text"]').text()).toBe('<img src=x onerror=alert(1)>')
  })
})

describe('link preview card', () => {
  it('two cards of one address make one call; both show the preview', async () => {
    const a = card('example.com')
    const b = card('https://example.com')
    expect(a.find('[data-testid="link-card"]').attributes('data-state')).toBe('loading')
    expect(native.calls.map((c) => [c.cmd, c.args.url])).toEqual([['fetch_link_preview', 'https://example.com']])
    native.answer('fetch_link_preview', {
      url: 'https://example.com',
      title: 'Example',
      description: 'Desc',
      image_url: 'https://cdn.example.com/a.png',
    })
    await flushPromises()
    for (const w of [a, b]) {
      expect(w.find('[data-testid="link-title"]').text()).toBe('Example')
      expect(w.find('[data-testid="link-site"]').text()).toBe('example.com')
      expect(w.find('[data-testid="link-picture"]').attributes('referrerpolicy')).toBe('no-referrer')
    }
  })

  it('a failed address shows the plain row and is never fetched again', async () => {
    const a = card('dead.example.org')
    native.fail('fetch_link_preview', 'request failed: timeout')
    await flushPromises()
    expect(a.find('[data-testid="link-plain"]').text()).toBe('dead.example.org')
    const b = card('dead.example.org')
    await flushPromises()
    expect(b.find('[data-testid="link-plain"]').exists()).toBe(true)
    expect(native.calls).toHaveLength(1)
  })

  it.each([
    ['a relative picture', '/a.png'],
    ['a loopback picture', 'http://127.0.0.1/a.png'],
    ['a LAN picture', 'http://192.168.0.2/a.png'],
  ])('shows no picture for %s', async (_, image_url) => {
    const w = card('pics.example.com')
    native.answer('fetch_link_preview', { url: 'https://pics.example.com', title: 'T', image_url })
    await flushPromises()
    expect(w.find('[data-testid="link-title"]').exists()).toBe(true)
    expect(w.find('[data-testid="link-picture"]').exists()).toBe(false)
  })

  it('keeps one box height in every state', async () => {
    const w = card('box.example.com')
    const cls = () => w.find('[data-testid="link-card"]').classes()
    expect(cls()).toContain('h-[88px]')
    native.answer('fetch_link_preview', { url: 'https://box.example.com' })
    await flushPromises()
    expect(cls()).toContain('h-[88px]')
  })

  it('a click opens the normalised address; copy shows "已复制" without opening', async () => {
    native.always('plugin:shell|open', null)
    const write = vi.fn(async () => {})
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: write }, configurable: true })
    const w = card('open.example.com')
    native.answer('fetch_link_preview', { url: 'https://open.example.com', title: 'T' })
    await flushPromises()
    await w.find('[data-testid="link-copy"]').trigger('click')
    await flushPromises()
    expect(write).toHaveBeenCalledWith('https://open.example.com')
    expect(w.find('[data-testid="link-copy"]').attributes('aria-label')).toBe('已复制')
    expect(native.cmds()).not.toContain('plugin:shell|open')
    await w.find('[data-testid="link-card"]').trigger('click')
    expect(native.calls.find((c) => c.cmd === 'plugin:shell|open')?.args).toEqual({ path: 'https://open.example.com' })
  })

  it.each([
    ['the web view clipboard refuses: the copy command', true, '已复制', false],
    ['both refuse: no feedback, a log line', false, '复制链接', true],
  ])('copy when %s', async (_, commandWorks, label, logged) => {
    Object.defineProperty(navigator, 'clipboard', {
      value: { writeText: vi.fn(async () => Promise.reject(new Error('denied'))) },
      configurable: true,
    })
    const exec = vi.fn(() => commandWorks)
    Object.defineProperty(document, 'execCommand', { value: exec, configurable: true })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const w = card('copy.example.com')
    native.answer('fetch_link_preview', { url: 'https://copy.example.com', title: 'T' })
    await flushPromises()
    await w.find('[data-testid="link-copy"]').trigger('click')
    await flushPromises()
    expect(exec).toHaveBeenCalledWith('copy')
    expect(w.find('[data-testid="link-copy"]').attributes('aria-label')).toBe(label)
    expect(warn.mock.calls.some((c) => c[0] === 'copyUrl failed:')).toBe(logged)
    expect(document.querySelector('textarea')).toBeNull()
  })

  it.each([
    ['the site name', { url: 'u', site_name: 'Site', final_url: 'https://www.f.com/' }, 'x.com', 'Site'],
    ['the final host without www', { url: 'https://a.com', final_url: 'https://www.f.com/x' }, 'a.com', 'f.com'],
    ['the record host', { url: 'https://www.rec.com/' }, 'a.com', 'rec.com'],
    ['the card address', null, 'www.card.com/x', 'card.com'],
    ['the raw input when unreadable', null, 'http://[bad', 'http://[bad'],
  ])('site label: %s', (_, data, raw, label) => expect(siteLabel(data, raw)).toBe(label))
})
