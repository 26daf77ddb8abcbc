import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { installFakeNative, type FakeNative } from '../test/fakeNative'
import { mountPage } from '../test/mountPage'
import { useFavoritesStore, type FavoriteRecord } from '../stores/favorites'
import FavoritesPicker from './FavoritesPicker.vue'

let native: FakeNative
let wrapper: VueWrapper | null = null
beforeEach(() => {
  native = installFakeNative()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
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
  file_exists: false,
  ...over,
})

describe('favorites picker', () => {
  it('five categories, its own search, one choice that toggles, send emits it; Escape closes', async () => {
    native.always('list_favorites', [fav('a'), fav('b', { msg_type: 'file', content_preview: 'gone.zip' })])
    wrapper = mountPage(FavoritesPicker, { props: { deviceName: 'Bob' } })
    await flushPromises()
    const store = useFavoritesStore()
    store.searchQuery = 'ignored'
    expect(wrapper.findAll('[data-picker-category]').map((b) => b.attributes('data-picker-category'))).toEqual([
      'all',
      'frequent',
      'text',
      'file',
      'group',
    ])
    expect(wrapper.text()).toContain('发送收藏给"Bob"')
    expect(wrapper.findAll('[data-picker-row]')).toHaveLength(2)
    await wrapper.find('[data-testid="picker-search"]').setValue('gone')
    expect(wrapper.findAll('[data-picker-row]').map((r) => r.attributes('data-picker-row'))).toEqual(['b'])
    expect(wrapper.find('[data-testid="picker-send"]').attributes('disabled')).toBeDefined()
    await wrapper.find('[data-picker-row="b"]').trigger('click')
    await wrapper.find('[data-picker-row="b"]').trigger('click')
    expect(wrapper.find('[data-testid="picker-send"]').attributes('disabled')).toBeDefined()
    await wrapper.find('[data-picker-row="b"]').trigger('click')
    await wrapper.find('[data-testid="picker-send"]').trigger('click')
    expect(wrapper.emitted('send')?.[0]?.[0]).toMatchObject({ id: 'b' })
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(wrapper.emitted('close')).toHaveLength(1)
  })
})
