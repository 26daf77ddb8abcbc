import { describe, expect, it } from 'vitest'
import type { ContactEntry } from '../stores/discovery'
import type { DeviceItem, MessageRecord, SessionRecord } from '../types/records'
import {
  contactRows,
  hitSummary,
  menuPosition,
  parsePort,
  parseStoredWidth,
  shortFingerprint,
  timeLabel,
  unreadText,
  platformLabel,
} from './contacts'

const device = (id: string, over: Partial<DeviceItem> = {}): DeviceItem => ({
  id,
  name: id,
  platform: 'linux',
  ip: '192.0.2.1',
  port: 42425,
  fingerprint: '',
  nickname: null,
  avatar: null,
  is_pinned: false,
  is_muted: false,
  is_hidden: false,
  ...over,
})
const entry = (id: string, isOnline: boolean, over: Partial<DeviceItem> = {}): ContactEntry => ({
  device: device(id, over),
  isOnline,
})
const conv = (
  peer: string,
  at: string | null,
  preview: string | null = 'p',
  id = `s-${peer}-${at}`,
): SessionRecord => ({
  id,
  peer_device_id: peer,
  last_message_at: at,
  last_message_preview: preview,
})

describe('panel width', () => {
  it.each([
    ['150', 180],
    ['999', 480],
    ['0', 260],
    ['wide', 260],
    [null, 260],
    ['', 260],
    ['250.7', 250],
    ['300', 300],
    ['-40', 180],
  ])('stored %s starts at %i', (stored, width) => {
    expect(parseStoredWidth(stored)).toBe(width)
  })
})

describe('contact rows', () => {
  const order = (entries: ContactEntry[], sessions: SessionRecord[] = []) =>
    contactRows(entries, sessions).map((r) => r.device.id)

  it('puts a pinned device without messages after a pinned one with messages and before any unpinned device', () => {
    const entries = [
      entry('chatty', true),
      entry('pinnedQuiet', true, { is_pinned: true }),
      entry('pinnedTalk', false, { is_pinned: true }),
    ]
    const sessions = [conv('pinnedTalk', '2025-03-07T10:00:00+08:00'), conv('chatty', '2025-03-08T10:00:00+08:00')]
    expect(order(entries, sessions)).toEqual(['pinnedTalk', 'pinnedQuiet', 'chatty'])
  })

  it('orders unpinned devices by their latest message time whatever their names and online states', () => {
    const entries = [entry('a-online', true), entry('z-offline', false)]
    const sessions = [conv('a-online', '2025-03-07T09:00:00+08:00'), conv('z-offline', '2025-03-07T10:00:00+08:00')]
    expect(order(entries, sessions)).toEqual(['z-offline', 'a-online'])
  })

  it('without messages: online first, then by name; hidden devices are left out', () => {
    const entries = [entry('b', false), entry('c', true), entry('a', false), entry('h', true, { is_hidden: true })]
    expect(order(entries)).toEqual(['c', 'a', 'b'])
  })

  it('takes the latest of several conversations, ignoring those without time or preview; the first wins a tie', () => {
    const sessions = [
      conv('d', '2025-03-07T10:00:00+08:00', 'first', 's1'),
      conv('d', '2025-03-07T10:00:00+08:00', 'second', 's2'),
      conv('d', '2025-03-07T08:00:00+08:00', 'older'),
      conv('d', '2025-03-09T10:00:00+08:00', null),
      conv('d', null, 'no time'),
      conv('other', '2025-03-10T10:00:00+08:00', 'not mine'),
    ]
    expect(contactRows([entry('d', true)], sessions)[0].latest).toEqual({
      at: '2025-03-07T10:00:00+08:00',
      preview: 'first',
    })
  })
})

describe('time of the latest message', () => {
  const now = new Date(2025, 2, 7, 15, 30)
  it.each([
    ['today', new Date(2025, 2, 7, 9, 5), 'time'],
    ['yesterday late', new Date(2025, 2, 6, 23, 59), 'yesterday'],
    ['yesterday early', new Date(2025, 2, 6, 0, 0), 'yesterday'],
    ['two days ago', new Date(2025, 2, 5, 12, 0), 'date'],
  ])('%s', (_, when, kind) => {
    const label = timeLabel(when.toISOString(), now)
    expect(label?.kind).toBe(kind)
    if (label?.kind === 'time') expect(label.text).toMatch(/09.05/)
    if (label?.kind === 'date') expect(label.text).toBe('3/5')
  })
  it('an unreadable time gives none', () => {
    expect(timeLabel('yesterday', now)).toBeNull()
  })
})

describe('row details', () => {
  it.each([
    [1, '1'],
    [99, '99'],
    [100, '99+'],
    [150, '99+'],
  ])('%i unread shows %s', (n, text) => expect(unreadText(n)).toBe(text))

  it.each([
    ['24 characters shown whole', 'a'.repeat(24), 'a'.repeat(24)],
    ['64 characters shortened', '0123456789ab' + 'x'.repeat(44) + 'ABCDEFGH', '0123456789ab…ABCDEFGH'],
    ['25 characters shortened', 'b'.repeat(12) + 'c' + 'd'.repeat(12), 'b'.repeat(12) + '…' + 'd'.repeat(8)],
  ])('fingerprint: %s', (_, fp, shown) => expect(shortFingerprint(fp)).toBe(shown))

  it('platform with a capital', () => {
    expect([platformLabel('windows'), platformLabel('ios'), platformLabel('')]).toEqual(['Windows', 'Ios', ''])
  })
})

describe('context menu position', () => {
  it.each([
    ['in the open', [100, 100], [100, 100]],
    ['near the lower right corner', [990, 690], [1000 - 168, 700 - 238]],
    ['near the right edge only', [900, 50], [832, 50]],
  ])('%s', (_, [x, y], expected) => {
    const p = menuPosition(x, y, 1000, 700)
    expect([p.x, p.y]).toEqual(expected)
    expect(p.x + 160 + 8).toBeLessThanOrEqual(1000)
    expect(p.y + 230 + 8).toBeLessThanOrEqual(700)
  })
})

describe('manual connection port', () => {
  it.each([
    ['', null],
    ['  ', null],
    ['abc', null],
    ['0', null],
    ['42425', 42425],
    ['8080x', 8080],
  ])('%j sends %s', (text, port) => expect(parsePort(text)).toBe(port))
})

describe('search hit summary', () => {
  const hit = (msg_type: string, payload: string): MessageRecord => ({
    id: 'm',
    session_id: 's',
    msg_type,
    payload,
    status: 'received',
    created_at: '',
    direction: 'incoming',
  })
  it.each([
    ['a text', hit('text', '{"text":"hello"}'), { text: 'hello' }],
    ['an empty text: the raw payload', hit('text', '{"text":""}'), { text: '{"text":""}' }],
    ['a file', hit('file', '{"file_name":"a.pdf"}'), { text: 'a.pdf' }],
    ['a file without name', hit('file', '{"file_name":""}'), { key: 'file.file' }],
    ['another type', hit('image', '{"x":1}'), { text: '{"x":1}' }],
    ['an unreadable payload', hit('text', 'not json'), { text: 'not json' }],
  ])('%s', (_, m, expected) => expect(hitSummary(m)).toEqual(expected))
})
