import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeNative, type FakeNative } from '../test/fakeNative'
import { buildContacts, useDiscoveryStore } from './discovery'
import { useUnreadStore } from './unread'
import type { DeviceItem } from '../types/records'

let native: FakeNative

beforeEach(() => {
  setActivePinia(createPinia())
  native = installFakeNative()
})

const device = (id: string, name = id, over: Partial<DeviceItem> = {}): DeviceItem => ({
  id,
  name,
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

describe('contact list', () => {
  it('puts online devices first, each group by name, and shows a device both online and recent once with its live record', () => {
    const online = [device('d3', 'Cara', { ip: '192.0.2.30' }), device('d1', 'Ann')]
    const recent = [device('d2', 'Bob'), device('d3', 'Cara', { ip: '192.0.2.99' }), device('d0', 'Abe')]
    const contacts = buildContacts(online, recent)
    expect(contacts.map((c) => [c.device.id, c.isOnline])).toEqual([
      ['d1', true],
      ['d3', true],
      ['d0', false],
      ['d2', false],
    ])
    expect(contacts[1].device.ip).toBe('192.0.2.30')
  })

  it('keeps the given order of devices with equal names', () => {
    const contacts = buildContacts([device('x', 'Same'), device('y', 'Same'), device('z', 'Same')], [])
    expect(contacts.map((c) => c.device.id)).toEqual(['x', 'y', 'z'])
  })

  it('fills from the two commands and derives the online set', async () => {
    const store = useDiscoveryStore()
    native.always('list_discovered_devices', [device('d1')])
    native.always('list_recent_devices', [device('d1'), device('d2')])
    await store.refreshDevices()
    await store.refreshRecentDevices()
    expect(native.calls.find((c) => c.cmd === 'list_recent_devices')!.args).toEqual({ limit: 10 })
    expect([...store.onlineSet]).toEqual(['d1'])
    expect(store.contacts.map((c) => [c.device.id, c.isOnline])).toEqual([
      ['d1', true],
      ['d2', false],
    ])
  })

  it('passes a failed refresh on and keeps the list; a slow older answer does not replace a newer one', async () => {
    const store = useDiscoveryStore()
    native.always('list_discovered_devices', [device('d1')])
    await store.refreshDevices()
    native.alwaysFail('list_discovered_devices', 'discovery not running')
    await expect(store.refreshDevices()).rejects.toBe('discovery not running')
    expect(store.devices.map((d) => d.id)).toEqual(['d1'])

    native.manual('list_discovered_devices')
    const older = store.refreshDevices()
    const newer = store.refreshDevices()
    const [c1, c2] = native.pending('list_discovered_devices')
    native.answer(c2, [])
    native.answer(c1, [device('lost')])
    await Promise.all([older, newer])
    expect(store.devices).toEqual([])
  })
})

describe('unread counts', () => {
  it('seeds exactly the listed pairs and follows events after subscribing once', async () => {
    const store = useUnreadStore()
    store.subscribe()
    store.subscribe()
    native.always('list_unread', [
      { device_id: 'a', count: 3 },
      { device_id: 'b', count: 1 },
    ])
    native.emit('unread-changed', { device_id: 'z', count: 9 })
    await store.seed()
    expect([...store.counts]).toEqual([
      ['a', 3],
      ['b', 1],
    ])
    native.emit('unread-changed', { device_id: 'a', count: 4 })
    expect(store.unreadFor('a')).toBe(4)
    expect(store.unreadFor('nobody')).toBe(0)
    expect(store.unreadFor('constructor')).toBe(0)
  })

  it('logs a failed seed and keeps the counts', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const store = useUnreadStore()
    native.always('list_unread', [{ device_id: 'a', count: 2 }])
    await store.seed()
    native.alwaysFail('list_unread', 'Database error: locked')
    await store.seed()
    expect(store.unreadFor('a')).toBe(2)
    expect(warn).toHaveBeenCalledWith('[unread] seed failed:', 'Database error: locked')
  })

  it('marks read at once, keeps 0 when the command fails, and ignores an empty id', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const store = useUnreadStore()
    store.subscribe()
    native.emit('unread-changed', { device_id: 'a', count: 5 })
    const p = store.markRead('a')
    expect(store.unreadFor('a')).toBe(0)
    native.fail('mark_read', 'Database error: locked')
    await p
    expect(store.unreadFor('a')).toBe(0)
    expect(native.calls.find((c) => c.cmd === 'mark_read')!.args).toEqual({ peerDeviceId: 'a' })
    expect(warn).toHaveBeenCalledWith('[unread] mark_read failed:', 'Database error: locked')
    await store.markRead('')
    expect(native.cmds().filter((c) => c === 'mark_read')).toHaveLength(1)
  })
})
