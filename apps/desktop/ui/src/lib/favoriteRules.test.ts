import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises } from '@vue/test-utils'
import { installFakeNative, type FakeNative } from '../test/fakeNative'
import {
  categoryCounts,
  favoriteThumbnailArgs,
  favoriteTime,
  favoriteTitle,
  filterFavorites,
  groupText,
  inCategory,
  RECENT_MS,
} from './favoriteRules'
import { sendFavorite } from '../composables/sendFavorite'
import { useFavoritesStore, type FavoriteRecord } from '../stores/favorites'
import { useSessionStore } from '../stores/session'

const NOW = Date.UTC(2025, 2, 7, 10, 0, 0)
const fav = (id: string, over: Partial<FavoriteRecord> = {}): FavoriteRecord => ({
  id,
  message_id: `m-${id}`,
  msg_type: 'text',
  content_preview: 'plain',
  favorited_at: new Date(NOW - 1000).toISOString(),
  file_path: null,
  peer_device_id: 'B',
  peer_device_name: 'Bob',
  name: null,
  use_count: 0,
  last_used_at: null,
  is_pinned: false,
  file_exists: true,
  ...over,
})
const t = (k: string) =>
  ({ 'favorites.chatRecordType': '聊天记录', 'favorites.noPreview': '(无预览)', 'favorites.fileType': '文件' })[k] ?? k

describe('categories, search and titles', () => {
  it.each([
    ['a stored picture', { content_preview: 'Photo.JPG' }, true],
    ['a pdf', { content_preview: 'a.b.pdf' }, true],
    ['an svg', { content_preview: 'logo.svg' }, true],
    ['a kind only file cards ask for', { content_preview: 'notes.txt' }, false],
    ['no extension', { content_preview: 'README' }, false],
    ['a file that is gone', { content_preview: 'p.png', file_exists: false }, false],
    ['no stored path', { content_preview: 'p.png', file_path: null }, false],
    ['no preview', { content_preview: null }, false],
    ['a bundle of pictures', { msg_type: 'bundle', content_preview: 'p.png' }, false],
  ] as [string, Partial<FavoriteRecord>, boolean][])('thumbnail for %s: %s', (_, over, asked) => {
    const f = fav('p', { msg_type: 'file', file_path: '/fav/p', ...over })
    expect(favoriteThumbnailArgs(f)).toEqual(
      asked ? { fileName: f.content_preview, sourcePath: '/fav/p', maxSize: 600 } : null,
    )
  })

  it('7 days exactly is no longer recent, a second later still is', () => {
    expect(inCategory(fav('a', { favorited_at: new Date(NOW - RECENT_MS).toISOString() }), 'recent', NOW)).toBe(false)
    expect(inCategory(fav('a', { favorited_at: new Date(NOW - RECENT_MS + 1000).toISOString() }), 'recent', NOW)).toBe(
      true,
    )
  })

  it('a link counts as text and link; counts stay while a search filters', () => {
    const list = [
      fav('l', { content_preview: 'see example.com' }),
      fav('x', { name: 'xabcx' }),
      fav('y', { content_preview: 'has ABC' }),
      fav('f', { msg_type: 'bundle', use_count: 2 }),
    ]
    const counts = categoryCounts(list, NOW)
    expect(counts).toMatchObject({ all: 4, text: 3, link: 1, file: 1, frequent: 1, group: 0 })
    expect(filterFavorites(list, 'all', ' Abc ', NOW).map((f) => f.id)).toEqual(['x', 'y'])
    expect(categoryCounts(list, NOW)).toEqual(counts)
  })

  it.each([
    [
      'all-empty chat record',
      fav('g', { msg_type: 'group', content_preview: JSON.stringify([{ content: '' }, {}]) }),
      '聊天记录',
      '聊天记录',
    ],
    ['unreadable chat record', fav('g', { msg_type: 'group', content_preview: '{' }), '聊天记录', '聊天记录'],
    [
      'chat record',
      fav('g', { msg_type: 'group', content_preview: JSON.stringify([{ content: 'a' }, { content: 'b' }]) }),
      'a | b',
      'a | b',
    ],
    [
      'long chat record cut to 60 in the view',
      fav('g', { msg_type: 'group', content_preview: JSON.stringify([{ content: 'x'.repeat(70) }]) }),
      'x'.repeat(60),
      'x'.repeat(70),
    ],
    ['empty bundle', fav('b', { msg_type: 'bundle', content_preview: '' }), '文件', '(无预览)'],
    ['named', fav('n', { name: 'mine' }), 'mine', 'mine'],
    ['empty text', fav('e', { content_preview: null }), '(无预览)', '(无预览)'],
  ])('title of %s', (_, f, view, picker) => {
    expect(favoriteTitle(f, t)).toBe(view)
    expect(favoriteTitle(f, t, true)).toBe(picker)
  })

  it('times in zh-CN form', () => {
    const now = new Date(2025, 2, 7, 18, 0)
    expect(favoriteTime(new Date(2025, 2, 7, 9, 5).toISOString(), '昨天', false, now)).toBe('09:05')
    expect(favoriteTime(new Date(2025, 2, 6, 9, 5).toISOString(), '昨天', false, now)).toBe('昨天 09:05')
    expect(favoriteTime(new Date(2025, 2, 6, 9, 5).toISOString(), '昨天', true, now)).toBe('昨天')
    expect(favoriteTime(new Date(2025, 1, 2, 9, 5).toISOString(), '昨天', true, now)).toBe('2/2')
  })

  it('group lines: "我" or the peer name, empty contents dropped', () => {
    const f = fav('g', {
      msg_type: 'group',
      content_preview: JSON.stringify([
        { direction: 'outgoing', content: 'hi' },
        { direction: 'incoming', content: '' },
        { direction: 'incoming', content: 'yo' },
      ]),
    })
    expect(groupText(f, '我')).toBe('我: hi\nBob: yo')
  })
})

describe('sending a favorite', () => {
  let native: FakeNative
  const errors: string[] = []
  beforeEach(() => {
    native = installFakeNative()
    setActivePinia(createPinia())
    errors.length = 0
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    native.always('list_messages_by_device', [])
    native.always('record_favorite_use', null)
    useSessionStore().setActiveSession('s1', 'B')
  })
  const ctx = () => ({
    sessionId: 's1',
    deviceId: 'B',
    deviceName: 'Bob',
    notices: {
      showError: (x: string, _ms?: number, detail?: string) => errors.push(detail ? `${x} | ${detail}` : x),
      showInfo: () => {},
    },
    scrollToBottom: () => {},
  })
  const sent = (cmd: string) => native.calls.filter((c) => c.cmd === cmd).map((c) => c.args)

  it.each([
    ['text', fav('t', { content_preview: 'hello' }), 'send_text', [{ sessionId: 's1', text: 'hello', quote: null }]],
    [
      'all-empty group: nothing sent, use still recorded',
      fav('g', { msg_type: 'group', content_preview: JSON.stringify([{ content: '' }]) }),
      'send_text',
      [],
    ],
    [
      'bundle list',
      fav('b', { msg_type: 'bundle', file_path: JSON.stringify(['/a', '/b']) }),
      'send_file',
      [
        { sessionId: 's1', filePath: '/a' },
        { sessionId: 's1', filePath: '/b' },
      ],
    ],
    [
      'unreadable bundle list: file_path as is',
      fav('b', { msg_type: 'bundle', file_path: '/only/one' }),
      'send_file',
      [{ sessionId: 's1', filePath: '/only/one' }],
    ],
  ] as const)('%s', async (_, f, cmd, expected) => {
    native.always('send_text', null)
    native.always('send_file', { message_id: 'm', task_id: 't' })
    await sendFavorite(f, ctx())
    await flushPromises()
    expect(sent(cmd)).toEqual(expected)
    expect(sent('record_favorite_use')).toEqual([{ id: f.id, targetDeviceId: 'B', targetDeviceName: 'Bob' }])
  })

  it('a failure shows its text and does not reconnect', async () => {
    native.alwaysFail('send_text', 'Session not ready')
    await sendFavorite(fav('t'), ctx())
    expect(errors).toEqual(['发送失败 | Session not ready'])
    expect(native.cmds()).not.toContain('connect_to_device')
    expect(useFavoritesStore().favorites).toEqual([])
  })
})
