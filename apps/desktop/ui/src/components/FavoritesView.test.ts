import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { installFakeNative, type FakeNative } from '../test/fakeNative'
import { mountPage } from '../test/mountPage'
import { useFavoritesStore, type FavoriteRecord } from '../stores/favorites'
import { useAvatarStore } from '../stores/avatar'
import FavoritesSidebar from './FavoritesSidebar.vue'
import FavoritesView from './FavoritesView.vue'

let native: FakeNative
let wrapper: VueWrapper | null = null
beforeEach(() => {
  native = installFakeNative()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  native.always('check_favorites_status', null)
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
})
const fav = (id: string, over: Partial<FavoriteRecord> = {}): FavoriteRecord => ({
  id,
  message_id: `m-${id}`,
  msg_type: 'text',
  content_preview: `text ${id}`,
  favorited_at: new Date().toISOString(),
  file_path: null,
  peer_device_id: null,
  peer_device_name: null,
  name: null,
  use_count: 0,
  last_used_at: null,
  is_pinned: false,
  file_exists: true,
  ...over,
})
const rows = () => wrapper!.findAll('[data-testid="favorite-row"]').map((r) => r.attributes('data-favorite-id'))
async function rowMenu(id: string, item: string) {
  await wrapper!.find(`[data-favorite-id="${id}"]`).trigger('contextmenu')
  await wrapper!.find(`[data-fav-item="${item}"]`).trigger('click')
  await flushPromises()
}

describe('favorites view', () => {
  it('pin reloads so the row moves to the top; rename changes it in place with a notice', async () => {
    let list = [fav('a'), fav('b')]
    native.always('list_favorites', () => list)
    native.always('pin_favorite', () => ((list = [{ ...list[1], is_pinned: true }, list[0]]), null))
    native.always('rename_favorite', null)
    wrapper = mountPage(FavoritesView, { props: { activeCategory: 'all' } })
    await flushPromises()
    expect(rows()).toEqual(['a', 'b'])
    await rowMenu('b', 'pin')
    expect(rows()).toEqual(['b', 'a'])
    await rowMenu('a', 'rename')
    await wrapper.find('[data-testid="rename-input"]').setValue('Renamed')
    await wrapper.find('[data-testid="rename-ok"]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-favorite-id="a"] [data-testid="favorite-title"]').text()).toBe('Renamed')
    expect(wrapper.find('[data-testid="favorites-notice"]').text()).toBe('已重命名')
  })

  it('a link row opens its link; the detail dialog only when that fails; removing closes the dialog', async () => {
    native.always('list_favorites', [
      fav('l', { content_preview: 'go to example.com.' }),
      fav('t', { content_preview: 'note' }),
    ])
    native.always('plugin:shell|open', null)
    native.always('remove_from_favorites', null)
    wrapper = mountPage(FavoritesView, { props: { activeCategory: 'all' } })
    await flushPromises()
    // Drawn as the card of its first link; the plain text favorite keeps its title line.
    expect(wrapper.find('[data-favorite-id="l"] [data-testid="link-card"]').exists()).toBe(true)
    expect(wrapper.find('[data-favorite-id="l"] [data-testid="favorite-title"]').exists()).toBe(false)
    expect(native.calls.find((c) => c.cmd === 'fetch_link_preview')?.args).toMatchObject({ url: 'https://example.com' })
    expect(wrapper.find('[data-favorite-id="t"] [data-testid="favorite-title"]').text()).toBe('note')
    await wrapper.find('[data-favorite-id="l"]').trigger('click')
    await flushPromises()
    expect(native.calls.find((c) => c.cmd === 'plugin:shell|open')?.args).toEqual({ path: 'https://example.com' })
    expect(wrapper.find('[data-testid="favorite-detail"]').exists()).toBe(false)
    native.alwaysFail('plugin:shell|open', 'refused')
    await wrapper.find('[data-favorite-id="l"]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-testid="favorite-detail"]').exists()).toBe(true)
    await rowMenu('l', 'remove')
    expect(document.body.textContent).toContain('删除该收藏？')
    ;(document.querySelector('[data-testid="confirm-ok"]') as HTMLElement).click()
    await flushPromises()
    expect(wrapper.find('[data-testid="favorite-detail"]').exists()).toBe(false)
    expect(rows()).toEqual(['t'])
    expect(wrapper.find('[data-testid="favorites-notice"]').text()).toBe('已删除')
  })

  it('a new text favorite: save disabled while blank, trimmed text and no name; a failure notices "操作失败"', async () => {
    native.always('list_favorites', [])
    native.alwaysFail('add_text_favorite', 'db')
    wrapper = mountPage(FavoritesView, { props: { activeCategory: 'all' } })
    await flushPromises()
    await wrapper.find('[data-testid="new-text"]').trigger('click')
    expect(wrapper.find('[data-testid="new-text-save"]').attributes('disabled')).toBeDefined()
    await wrapper.find('[data-testid="new-text-body"]').setValue('  remember  ')
    await wrapper.find('[data-testid="new-text-save"]').trigger('click')
    await flushPromises()
    expect(native.calls.find((c) => c.cmd === 'add_text_favorite')?.args).toEqual({ text: 'remember', name: null })
    expect(wrapper.find('[data-testid="favorites-notice"]').text()).toBe('操作失败')
  })

  it('a chat record lists its entries in the detail dialog; the sidebar counts ignore the search', async () => {
    const entries = [
      { msg_type: 'text', content: 'hi', direction: 'outgoing', created_at: '2025-03-07T02:00:00Z' },
      { msg_type: 'file', content: 'a.pdf', direction: 'incoming', created_at: '2025-03-07T02:01:00Z' },
    ]
    native.always('list_favorites', [
      fav('g', { msg_type: 'group', content_preview: JSON.stringify(entries), peer_device_name: 'Bob' }),
      fav('t'),
    ])
    wrapper = mountPage(FavoritesView, { props: { activeCategory: 'group' } })
    await flushPromises()
    expect(rows()).toEqual(['g'])
    await wrapper.find('[data-favorite-id="g"]').trigger('click')
    const shown = wrapper.findAll('[data-testid="record-entry"]').map((e) => e.text())
    expect(shown[0]).toContain('我')
    expect(shown[1]).toContain('Bob')
    expect(shown[1]).toContain('📎 a.pdf')
    const side = mountPage(FavoritesSidebar, { props: { activeCategory: 'all' } })
    useFavoritesStore().favorites = [fav('g', { msg_type: 'group' }), fav('t')]
    useFavoritesStore().searchQuery = 'zzz'
    await flushPromises()
    expect(side.findAll('[data-testid="category-count"]').map((c) => c.text())).toEqual(['2', '1', '1', '2'])
    side.unmount()
  })

  it('file favorites get their picture once; a failure keeps the glyph and is not asked again; the detail picture opens the file', async () => {
    let list = [
      fav('p', { msg_type: 'file', content_preview: 'cat.png', file_path: '/fav/cat.png' }),
      fav('q', { msg_type: 'file', content_preview: 'broken.jpg', file_path: '/fav/broken.jpg' }),
      fav('n', { msg_type: 'file', content_preview: 'notes.txt', file_path: '/fav/notes.txt' }),
    ]
    native.always('list_favorites', () => list)
    native.always('get_file_thumbnail', (args: unknown) => {
      if ((args as { fileName: string }).fileName === 'broken.jpg') throw 'Failed to generate thumbnail'
      return 'data:image/jpeg;base64,AAAA'
    })
    native.always('pin_favorite', () => ((list = [...list]), null))
    native.always('open_file', null)
    wrapper = mountPage(FavoritesView, { props: { activeCategory: 'all' } })
    await flushPromises()
    const thumb = (id: string) => wrapper!.find(`[data-favorite-id="${id}"] [data-testid="favorite-thumb"]`)
    expect(thumb('p').attributes('src')).toBe('data:image/jpeg;base64,AAAA')
    expect(thumb('q').exists()).toBe(false)
    expect(wrapper.find('[data-favorite-id="q"] [data-testid="favorite-glyph"]').text()).toBe('📎')
    expect(native.calls.filter((c) => c.cmd === 'get_file_thumbnail').map((c) => c.args)).toEqual([
      { fileName: 'cat.png', sourcePath: '/fav/cat.png', maxSize: 600 },
      { fileName: 'broken.jpg', sourcePath: '/fav/broken.jpg', maxSize: 600 },
    ])
    await rowMenu('p', 'pin')
    expect(native.calls.filter((c) => c.cmd === 'get_file_thumbnail')).toHaveLength(2)
    await wrapper.find('[data-favorite-id="p"]').trigger('click')
    await wrapper.find('[data-testid="detail-thumb"]').trigger('click')
    await flushPromises()
    expect(native.calls.find((c) => c.cmd === 'open_file')?.args).toEqual({
      fileName: 'cat.png',
      sourcePath: '/fav/cat.png',
      savedPath: null,
    })
  })

  it('a chat record marks each change of sender with its avatar: my picture, the peer letter tile', async () => {
    const at = '2025-03-07T02:00:00Z'
    const entries = ['outgoing', 'outgoing', 'incoming', 'incoming', 'outgoing'].map((direction, i) => ({
      msg_type: 'text',
      content: `e${i}`,
      direction,
      created_at: at,
    }))
    native.always('list_favorites', [
      fav('g', {
        msg_type: 'group',
        content_preview: JSON.stringify(entries),
        peer_device_id: 'dev-b',
        peer_device_name: 'bob',
      }),
    ])
    wrapper = mountPage(FavoritesView, { props: { activeCategory: 'all' } })
    await flushPromises()
    await wrapper.find('[data-favorite-id="g"]').trigger('click')
    const marks = wrapper
      .findAll('[data-testid="record-entry"]')
      .map((e) =>
        e.find('[data-testid="record-avatar-self"]').exists()
          ? 'me'
          : e.find('[data-testid="record-avatar-peer"]').exists()
            ? e.find('[data-testid="record-avatar-peer"]').text()
            : '-',
      )
    expect(marks).toEqual(['me', '-', 'B', '-', 'me'])
    expect(wrapper.find('[data-testid="record-avatar-self"]').attributes('src')).toBe(useAvatarStore().myAvatarUrl)
  })

  describe('Escape closes the top overlay and focus goes back to the row it came from', () => {
    const opened = {
      menu: {
        open: async (w: VueWrapper) => w.find('[data-favorite-id="a"]').trigger('contextmenu'),
        shown: '[data-testid="favorite-menu"]',
      },
      detail: {
        open: async (w: VueWrapper) => w.find('[data-favorite-id="a"]').trigger('keydown', { key: 'Enter' }),
        shown: '[data-testid="favorite-detail"]',
      },
      rename: { open: async () => rowMenu('a', 'rename'), shown: '[data-testid="rename-dialog"]' },
      remove: { open: async () => rowMenu('a', 'remove'), shown: '[data-testid="confirm-dialog"]' },
    }
    it.each(Object.keys(opened) as (keyof typeof opened)[])('%s', async (which) => {
      native.always('list_favorites', [fav('a'), fav('b')])
      wrapper = mountPage(FavoritesView, { props: { activeCategory: 'all' } })
      await flushPromises()
      const row = wrapper.find('[data-favorite-id="a"]').element as HTMLElement
      row.focus()
      await opened[which].open(wrapper)
      await flushPromises()
      expect(document.querySelector(opened[which].shown)).not.toBeNull()
      // The overlay holds the keyboard while it is open.
      expect(document.activeElement).not.toBe(row)
      document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
      await flushPromises()
      expect(document.querySelector(opened[which].shown)).toBeNull()
      expect(document.activeElement).toBe(row)
    })

    it('the new text dialog gives focus back to its header button', async () => {
      native.always('list_favorites', [])
      wrapper = mountPage(FavoritesView, { props: { activeCategory: 'all' } })
      await flushPromises()
      const button = wrapper.find('[data-testid="new-text"]').element as HTMLElement
      button.focus()
      await wrapper.find('[data-testid="new-text"]').trigger('click')
      await flushPromises()
      expect(document.activeElement).toBe(wrapper.find('[data-testid="new-text-name"]').element)
      document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
      await flushPromises()
      expect(wrapper.find('[data-testid="new-text-dialog"]').exists()).toBe(false)
      expect(document.activeElement).toBe(button)
    })
  })
})
