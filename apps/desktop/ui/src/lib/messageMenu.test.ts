import { describe, expect, it } from 'vitest'
import { canRecall, fullMenuItems, hasNoMenu, menuPosition, rangeBetween } from './messageMenu'
import type { LoadedMessage } from '../types/records'

const NOW = Date.UTC(2025, 2, 7, 10, 0, 0)
const m = (over: Partial<LoadedMessage> = {}): LoadedMessage => ({
  id: 'x',
  session_id: 's',
  msg_type: 'text',
  payload: '{}',
  payloadParsed: {},
  status: 'sent',
  created_at: new Date(NOW - 5000).toISOString(),
  direction: 'outgoing',
  ...over,
})
const none = { copy: false, fileActions: false }

describe('message menu', () => {
  it.each([
    ['outgoing 119 s ago', m({ created_at: new Date(NOW - 119_000).toISOString() }), true],
    ['outgoing 121 s ago', m({ created_at: new Date(NOW - 121_000).toISOString() }), false],
    ['incoming', m({ direction: 'incoming' }), false],
    ['already recalled', m({ status: 'recalled' }), false],
    ['unreadable time', m({ created_at: 'soon' }), false],
  ])('recall: %s', (_, msg, expected) => expect(canRecall(msg, NOW)).toBe(expected))

  it.each([
    ['a text', m(), none, ['copy', 'sep1', 'forward', 'favorite', 'multiSelect', 'quote', 'recall', 'sep2', 'delete']],
    [
      'a failed file: no file items',
      m({ msg_type: 'file', status: 'failed', direction: 'incoming' }),
      none,
      ['forward', 'favorite', 'multiSelect', 'quote', 'sep2', 'delete'],
    ],
    [
      'a completed picture',
      m({ msg_type: 'file', status: 'completed', direction: 'incoming' }),
      { copy: true, fileActions: true },
      [
        'copy',
        'saveAs',
        'openFile',
        'showInFolder',
        'sep1',
        'forward',
        'favorite',
        'multiSelect',
        'quote',
        'sep2',
        'delete',
      ],
    ],
    [
      'a completed missing document',
      m({ msg_type: 'file', status: 'completed', direction: 'incoming' }),
      none,
      ['forward', 'favorite', 'multiSelect', 'quote', 'sep2', 'delete'],
    ],
  ])('items of %s', (_, msg, file, items) => expect(fullMenuItems(msg, file, NOW)).toEqual(items))

  it('file messages on their way have no menu', () => {
    for (const status of ['sending', 'pending_accept', 'received'])
      expect(hasNoMenu(m({ msg_type: 'file', status }))).toBe(true)
    expect(hasNoMenu(m({ msg_type: 'file', status: 'failed' }))).toBe(false)
  })

  it('a press in the bottom-right corner puts the full menu 158 px from the right and 288 px from the bottom', () => {
    const p = menuPosition(999, 699, 280, 1000, 700)
    expect([1000 - p.x, 700 - p.y]).toEqual([158, 288])
    expect(menuPosition(10, 10, 140, 1000, 700)).toEqual({ x: 10, y: 10 })
  })

  it('a drag from row 3 to row 1 selects rows 1 to 3', () => {
    expect(rangeBetween(['r1', 'r2', 'r3', 'r4'], 'r3', 'r1')).toEqual(['r1', 'r2', 'r3'])
  })
})
