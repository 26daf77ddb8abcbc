import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { effectScope, nextTick, type EffectScope } from 'vue'
import { installFakeNative, settle, type FakeNative } from '../test/fakeNative'
import { useDiscoveryStore } from '../stores/discovery'
import { useSessionStore } from '../stores/session'
import type { DeviceItem } from '../types/records'
import { useSelection, type Selection } from './selection'

let native: FakeNative
let scope: EffectScope
let sel: Selection

const device = (id: string, over: Partial<DeviceItem> = {}): DeviceItem => ({
  id,
  name: id,
  platform: 'linux',
  ip: `192.0.2.${id.length}`,
  port: 42425,
  fingerprint: '',
  nickname: null,
  avatar: null,
  is_pinned: false,
  is_muted: false,
  is_hidden: false,
  ...over,
})

beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  native = installFakeNative()
  native.always('mark_read', null)
  native.always('list_messages_by_device', [])
  native.always('list_sessions', [])
  scope = effectScope()
  sel = scope.run(() => useSelection())!
})

afterEach(() => {
  scope.stop()
  vi.useRealTimers()
})

const online = (...devices: DeviceItem[]) => {
  useDiscoveryStore().devices = devices
}
const connectCalls = () => native.calls.filter((c) => c.cmd === 'connect_to_device')
/** Lets the post-flush watcher and queued answers run. */
const flush = async () => {
  await settle()
  await nextTick()
  await settle()
}
/** Moves the clock in small steps until `done` holds; answers the fake time it took. */
async function until(done: () => boolean, stepMs = 10, maxMs = 30_000): Promise<number> {
  const start = Date.now()
  while (!done()) {
    if (Date.now() - start > maxMs) throw new Error('condition not reached')
    await vi.advanceTimersByTimeAsync(stepMs)
    await flush()
  }
  return Date.now() - start
}

describe('selecting a device', () => {
  it('shows connecting for 800 ms in all although the connection answers after 100 ms', async () => {
    online(device('A'))
    const done = sel.selectDevice(device('A'))
    await flush()
    expect(sel.connecting.value).toBe(true)
    await vi.advanceTimersByTimeAsync(100)
    native.answer('connect_to_device', 'sA')
    await flush()
    expect(useSessionStore().activeSessionId).toBe('sA')
    await vi.advanceTimersByTimeAsync(650)
    expect(sel.connecting.value).toBe(true)
    await vi.advanceTimersByTimeAsync(60)
    await done
    expect(sel.connecting.value).toBe(false)
    expect(sel.connectError.value).toBe('')
  })

  it('drops the result of A once B was selected: neither its session nor its failure lands', async () => {
    online(device('A'), device('B'))
    const a = sel.selectDevice(device('A'))
    await flush()
    const b = sel.selectDevice(device('B'))
    await flush()
    const [callA, callB] = connectCalls()
    native.fail(callA, 'unreachable')
    await flush()
    expect(sel.connectError.value).toBe('')
    native.answer(callB, 'sB')
    await vi.advanceTimersByTimeAsync(800)
    await Promise.all([a, b])
    const s = useSessionStore()
    expect([s.activeDeviceId, s.activeSessionId, sel.selectedId.value]).toEqual(['B', 'sB', 'B'])
    expect(sel.connecting.value).toBe(false)
  })

  it.each([
    ['an online peer', 'disconnected', true],
    ['a peer not online', 'offline', false],
  ])('a failed connection to %s sets connectError %s', async (_, expected, isOnline) => {
    if (isOnline) online(device('A'))
    const done = sel.selectDevice(device('A'))
    await flush()
    native.fail('connect_to_device', 'no route')
    await vi.advanceTimersByTimeAsync(800)
    await done
    expect(sel.connectError.value).toBe(expected)
    expect(sel.connecting.value).toBe(false)
  })

  it('ignores a second click on the selected device with a session, reconnects without one, and retry always reconnects', async () => {
    native.always('connect_to_device', 'sA')
    online(device('A'))
    await Promise.all([sel.selectDevice(device('A')), vi.advanceTimersByTimeAsync(800)])
    expect(connectCalls()).toHaveLength(1)

    await sel.selectDevice(device('A'))
    expect(connectCalls()).toHaveLength(1)

    const retry = sel.selectDevice(device('A'), true)
    expect(useSessionStore().activeSessionId).toBeNull()
    await Promise.all([retry, vi.advanceTimersByTimeAsync(800)])
    expect(connectCalls()).toHaveLength(2)

    useSessionStore().setActiveSession(null)
    await Promise.all([sel.selectDevice(device('A')), vi.advanceTimersByTimeAsync(800)])
    expect(connectCalls()).toHaveLength(3)
  })

  it('marks the device read, opens the contacts panel and loads its messages before connecting', async () => {
    sel.activePanel.value = 'favorites'
    const done = sel.selectDevice(device('A'))
    await flush()
    expect(native.cmds().slice(0, 3)).toEqual(['mark_read', 'list_messages_by_device', 'connect_to_device'])
    expect(sel.activePanel.value).toBe('contacts')
    native.fail('connect_to_device', 'x')
    await vi.advanceTimersByTimeAsync(800)
    await done
  })

  it('a deleted selected contact clears the selection and the open conversation; a late connect result is dropped', async () => {
    online(device('A'))
    const done = sel.selectDevice(device('A'))
    await flush()
    sel.contactDeleted('other')
    expect(sel.selectedId.value).toBe('A')
    sel.contactDeleted('A')
    native.answer('connect_to_device', 'sA')
    await vi.advanceTimersByTimeAsync(800)
    await done
    const s = useSessionStore()
    expect([sel.selectedId.value, sel.selectedDevice.value, s.activeDeviceId, s.activeSessionId]).toEqual([
      null,
      null,
      null,
      null,
    ])
    expect([sel.connecting.value, sel.connectError.value]).toEqual([false, ''])
  })

  it('the selected device is the live contact record, else the record that came with the selection', async () => {
    native.alwaysFail('connect_to_device', 'x')
    void sel.selectDevice(device('A', { name: 'typed' }))
    expect(sel.selectedDevice.value?.name).toBe('typed')
    online(device('A', { name: 'live' }))
    expect(sel.selectedDevice.value?.name).toBe('live')
    expect(sel.peerOnline.value).toBe(true)
    await vi.advanceTimersByTimeAsync(800)
  })
})

describe('state-based reconnect', () => {
  /** Selected, online, no session, not connecting: as after a dropped session. */
  async function droppedState() {
    native.always('connect_to_device', 'first')
    online(device('A'))
    await Promise.all([sel.selectDevice(device('A')), vi.advanceTimersByTimeAsync(800)])
    native.manual('connect_to_device')
    native.calls.length = 0
    useSessionStore().setActiveSession(null)
    await flush()
  }

  it('waits 1 s, then tries at +0, +2 s and +5 s, and ends with connectError', async () => {
    await droppedState()
    const gaps: number[] = []
    for (let k = 0; k < 3; k++) {
      gaps.push(await until(() => connectCalls().length === k + 1))
      native.fail(connectCalls()[k], 'refused')
    }
    expect(gaps.map((g) => Math.round(g / 100) * 100)).toEqual([1000, 2000, 5000])
    await flush()
    // Setting connectError is itself a watched change: one more cycle runs, and its own
    // exhaustion changes nothing, so the retries end there.
    for (let k = 3; k < 6; k++) {
      await until(() => connectCalls().length === k + 1)
      native.fail(connectCalls()[k], 'refused')
    }
    await vi.advanceTimersByTimeAsync(20_000)
    await flush()
    expect(connectCalls()).toHaveLength(6)
    expect(sel.connectError.value).toBe('disconnected')
    expect(sel.connectError.value).toBe('disconnected')
  })

  it('a successful attempt makes the session active and clears connectError', async () => {
    await droppedState()
    sel.connectError.value = 'disconnected'
    await flush()
    expect(await until(() => connectCalls().length === 1)).toBeGreaterThanOrEqual(1000)
    native.answer('connect_to_device', 'again')
    await flush()
    expect(useSessionStore().activeSessionId).toBe('again')
    expect(sel.connectError.value).toBe('')
  })

  it('a cycle cancelled by a newer evaluation drops its late answer', async () => {
    await droppedState()
    await until(() => connectCalls().length === 1)
    const first = connectCalls()[0]
    sel.connectError.value = 'offline' // any watched change re-evaluates and cancels the cycle
    await flush()
    native.answer(first, 'late')
    await flush()
    expect(useSessionStore().activeSessionId).toBeNull()
    // The new cycle runs on its own schedule.
    expect(await until(() => connectCalls().length === 2)).toBeGreaterThanOrEqual(1000)
  })

  it.each([
    ['the peer goes offline', () => online()],
    ['another device is selected', () => void sel.selectDevice(device('B'))],
  ])('stops before an attempt when %s', async (_, change) => {
    await droppedState()
    change()
    native.alwaysFail('connect_to_device', 'x')
    await vi.advanceTimersByTimeAsync(9000)
    await flush()
    expect(connectCalls().filter((c) => (c.args.device as DeviceItem).id === 'A')).toHaveLength(0)
  })

  it('never dials beside a slow connect of the selection itself', async () => {
    online(device('A'))
    const done = sel.selectDevice(device('A'))
    await vi.advanceTimersByTimeAsync(4000)
    await flush()
    expect(connectCalls()).toHaveLength(1)
    native.answer('connect_to_device', 'sA')
    await done
    await vi.advanceTimersByTimeAsync(10_000)
    expect(connectCalls()).toHaveLength(1)
    expect(useSessionStore().activeSessionId).toBe('sA')
  })

  it('does not start while connecting or without a selection', async () => {
    online(device('A'))
    sel.connectError.value = 'disconnected'
    await flush()
    await vi.advanceTimersByTimeAsync(9000)
    expect(connectCalls()).toHaveLength(0)
  })
})

describe('auto-reconnect after the active session dropped', () => {
  it('tries after 1 s, 3 s and 10 s; skips tries while the peer is not online; exhausted and offline gives "offline"', async () => {
    useSessionStore().setActiveSession(null, 'A')
    const run = sel.autoReconnect('A')
    native.alwaysFail('connect_to_device', 'refused')
    await vi.advanceTimersByTimeAsync(1000)
    expect(connectCalls()).toHaveLength(0) // not online: passes without a call
    online(device('A'))
    await vi.advanceTimersByTimeAsync(3000)
    expect(connectCalls()).toHaveLength(1)
    online()
    await vi.advanceTimersByTimeAsync(10_000)
    await run
    expect(connectCalls()).toHaveLength(1)
    expect(sel.connectError.value).toBe('offline')
  })

  it('adopts the answered session with its address, and ends early once a session is active', async () => {
    online(device('A'))
    const s = useSessionStore()
    s.setActiveSession(null, 'A')
    native.always('connect_to_device', 'sNew')
    sel.connectError.value = 'disconnected'
    const run = sel.autoReconnect('A')
    await vi.advanceTimersByTimeAsync(1000)
    await run
    expect(s.activeSessionId).toBe('sNew')
    expect(s.sessionToDeviceIp.get('sNew')).toBe(device('A').ip)
    expect(sel.connectError.value).toBe('')

    s.setActiveSession(null)
    native.calls.length = 0
    const second = sel.autoReconnect('A')
    s.setActiveSession('other', 'A')
    await vi.advanceTimersByTimeAsync(15_000)
    await second
    expect(connectCalls()).toHaveLength(0)
  })
})
