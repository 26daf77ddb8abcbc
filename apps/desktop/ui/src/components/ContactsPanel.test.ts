import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { installFakeNative, settle, type FakeNative } from '../test/fakeNative'
import { mountPage } from '../test/mountPage'
import { useDiscoveryStore } from '../stores/discovery'
import { useUnreadStore } from '../stores/unread'
import type { DeviceItem } from '../types/records'
import ContactsPanel from './ContactsPanel.vue'
import { setLanguage } from '../i18n'
import en from '../i18n/en'

let native: FakeNative
let wrapper: VueWrapper | null = null

const device = (id: string, over: Partial<DeviceItem> = {}): DeviceItem => ({
  id,
  name: id,
  platform: 'linux',
  ip: '192.0.2.10',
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
  native = installFakeNative()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  localStorage.clear()
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
  vi.useRealTimers()
})

function answerLists(online: DeviceItem[] = [], recent: DeviceItem[] = []) {
  native.always('list_discovered_devices', online)
  native.always('list_recent_devices', recent)
  native.always('list_sessions', [])
  native.always('get_local_ips', [
    { ip: '192.0.2.5', iface: 'eth0' },
    { ip: '198.51.100.5', iface: 'wlan0' },
  ])
  native.always('mark_read', null)
}

async function mountPanel() {
  wrapper = mountPage(ContactsPanel, { props: { selectedDevice: null } })
  await flushPromises()
  return wrapper
}

describe('mount and refresh', () => {
  it('a failed first refresh still leads to the addresses and the 3 s refresh', async () => {
    vi.useFakeTimers()
    answerLists()
    native.alwaysFail('list_discovered_devices', 'discovery busy')
    await mountPanel()
    await settle()
    expect(native.cmds()).toEqual(['list_discovered_devices', 'list_recent_devices', 'list_sessions', 'get_local_ips'])
    expect(wrapper!.find('[data-testid="local-ips"]').text()).toContain('192.0.2.5')
    native.calls.length = 0
    await vi.advanceTimersByTimeAsync(3000)
    expect(native.cmds().sort()).toEqual(['list_discovered_devices', 'list_recent_devices', 'list_sessions'])
    wrapper!.unmount()
    wrapper = null
    native.calls.length = 0
    await vi.advanceTimersByTimeAsync(6000)
    expect(native.calls).toHaveLength(0)
  })

  it('starts at the stored width and stores the dragged width', async () => {
    localStorage.setItem('contacts.sidebarWidth', '300')
    answerLists()
    const w = await mountPanel()
    const panel = w.find('[data-testid="contacts-panel"]')
    expect((panel.element as HTMLElement).style.width).toBe('300px')
    await w.find('[data-testid="width-handle"]').trigger('mousedown', { button: 0, clientX: 400 })
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 1000 }))
    await settle()
    expect((panel.element as HTMLElement).style.width).toBe('480px')
    expect(document.body.style.cursor).toBe('col-resize')
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 350 }))
    window.dispatchEvent(new MouseEvent('mouseup'))
    await settle()
    expect(localStorage.getItem('contacts.sidebarWidth')).toBe('250')
    expect(document.body.style.cursor).toBe('')
  })
})

describe('rows', () => {
  it('shows the unread count, "99+" above 99 and a grey dot for a muted device; no drag from a row', async () => {
    answerLists([device('loud'), device('many'), device('quiet', { is_muted: true })])
    const w = await mountPanel()
    const unread = useUnreadStore()
    unread.subscribe()
    native.emit('unread-changed', { device_id: 'loud', count: 3 })
    native.emit('unread-changed', { device_id: 'many', count: 150 })
    native.emit('unread-changed', { device_id: 'quiet', count: 4 })
    await settle()
    const row = (id: string) => w.find(`[data-device-id="${id}"]`)
    expect(row('loud').find('[data-testid="unread-badge"]').text()).toBe('3')
    expect(row('many').find('[data-testid="unread-badge"]').text()).toBe('99+')
    expect(row('quiet').find('[data-testid="unread-badge"]').exists()).toBe(false)
    expect(row('quiet').find('[data-testid="muted-dot"]').exists()).toBe(true)
    await row('loud').trigger('mousedown', { button: 0 })
    expect(native.cmds()).not.toContain('plugin:window|start_dragging')
  })

  it('clicking a row selects it; the avatar opens the card instead', async () => {
    answerLists([device('A', { fingerprint: 'f'.repeat(64) })])
    const w = await mountPanel()
    await w.find('[data-testid="row-avatar"]').trigger('click')
    expect(w.emitted('selectDevice')).toBeUndefined()
    expect(document.querySelector('[data-testid="contact-card"]')).not.toBeNull()
    expect(document.querySelector('[data-testid="card-fingerprint"]')?.textContent).toBe('ffffffffffff…ffffffff')
    await w.find('[data-testid="contact-row"]').trigger('click')
    expect(w.emitted('selectDevice')?.[0]).toEqual([expect.objectContaining({ id: 'A' })])
  })

  it('shows the waiting state with the manual-connection link when there are no contacts', async () => {
    answerLists()
    const w = await mountPanel()
    expect(w.text()).toContain('正在搜索联系人...')
    await w.find('[data-testid="manual-guide"]').trigger('click')
    expect(document.querySelector('[data-testid="manual-connect"]')).not.toBeNull()
  })
})

describe('search', () => {
  it('typing a, then ab within 300 ms sends one search, for ab; clearing hides the drop-down at once', async () => {
    vi.useFakeTimers()
    answerLists()
    native.always('search_messages', [
      {
        id: 'm1',
        session_id: 's1',
        msg_type: 'text',
        payload: '{"text":"abc"}',
        status: 'received',
        created_at: '',
        direction: 'incoming',
      },
    ])
    const w = await mountPanel()
    const box = w.find('[data-testid="contact-search"]')
    await box.setValue('a')
    await vi.advanceTimersByTimeAsync(200)
    await box.setValue(' ab ')
    expect(w.find('.animate-spin').exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(299)
    expect(native.calls.filter((c) => c.cmd === 'search_messages')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    expect(native.calls.filter((c) => c.cmd === 'search_messages').map((c) => c.args)).toEqual([
      { query: 'ab', limit: 20 },
    ])
    expect(w.find('[data-testid="search-results"]').text()).toContain('abc')
    await box.setValue('  ')
    expect(w.find('[data-testid="search-results"]').exists()).toBe(false)
  })

  it('a failed search shows no results; choosing a hit selects its contact and clears the box', async () => {
    vi.useFakeTimers()
    answerLists([device('A')])
    native.always('list_sessions', [
      { id: 's1', peer_device_id: 'A', last_message_at: null, last_message_preview: null },
    ])
    native.alwaysFail('search_messages', 'locked')
    const w = await mountPanel()
    const box = w.find('[data-testid="contact-search"]')
    await box.setValue('zz')
    await vi.advanceTimersByTimeAsync(300)
    await settle()
    expect(w.find('[data-testid="search-results"]').text()).toBe('无搜索结果')
    expect(console.error).toHaveBeenCalledWith('Search failed:', 'locked')

    native.always('search_messages', [
      {
        id: 'm1',
        session_id: 's1',
        msg_type: 'file',
        payload: '{"file_name":"a.pdf"}',
        status: 'received',
        created_at: '',
        direction: 'incoming',
      },
    ])
    await box.setValue('pdf')
    await vi.advanceTimersByTimeAsync(300)
    await settle()
    await w.find('[data-testid="search-results"] button').trigger('click')
    expect(w.emitted('selectDevice')?.[0]).toEqual([expect.objectContaining({ id: 'A' })])
    expect((box.element as HTMLInputElement).value).toBe('')
  })
})

describe('manual connection', () => {
  async function openDialog() {
    answerLists([device('A')])
    const w = await mountPanel()
    await w.find('[data-testid="manual-open"]').trigger('click')
    const q = (id: string) => document.querySelector(`[data-testid="${id}"]`) as HTMLInputElement
    return { w, q }
  }
  const type = async (el: HTMLInputElement, v: string) => {
    el.value = v
    el.dispatchEvent(new Event('input'))
    await settle()
  }

  it.each([
    ['no number', 'abc', null],
    ['zero', '0', null],
    ['a port', '42426', 42426],
  ])(
    'a port text of %s sends %s; "SELF_CONNECT" shows the own-address text and the dialog stays',
    async (_, port, sent) => {
      const { q } = await openDialog()
      native.alwaysFail('connect_by_ip', 'SELF_CONNECT')
      expect(q('manual-submit').disabled).toBe(true)
      await type(q('manual-ip'), ' 127.0.0.1 ')
      await type(q('manual-port'), port)
      q('manual-submit').click()
      await flushPromises()
      expect(native.calls.find((c) => c.cmd === 'connect_by_ip')?.args).toEqual({ ip: '127.0.0.1', port: sent })
      expect(q('manual-error').textContent).toBe('这是本机 IP 地址，请输入对方设备的 IP')
      expect(q('manual-submit').disabled).toBe(false)
    },
  )

  it('the own-address text follows a language switch while the dialog shows it', async () => {
    const { q } = await openDialog()
    native.alwaysFail('connect_by_ip', 'SELF_CONNECT')
    await type(q('manual-ip'), 'localhost')
    q('manual-submit').click()
    await flushPromises()
    setLanguage('en')
    await settle()
    expect(q('manual-error').textContent).toBe(en.contacts.selfConnect)
    setLanguage('zh-CN')
  })

  it("another failure shows the short text in the page's language with the native words beside it", async () => {
    const { q } = await openDialog()
    await type(q('manual-ip'), 'abc')
    const native_ = 'Failed to connect to abc:42425 — IO error: invalid socket address syntax'
    native.alwaysFail('connect_by_ip', native_)
    q('manual-submit').click()
    await flushPromises()
    expect(q('manual-error').firstChild?.textContent).toBe('连接失败')
    expect(q('manual-error-detail').textContent).toBe(native_)
    setLanguage('en')
    await settle()
    expect(q('manual-error').firstChild?.textContent).toBe(en.contacts.connectFailed)
    setLanguage('zh-CN')
    native.alwaysFail('connect_by_ip', '')
    q('manual-ip').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    await flushPromises()
    expect(q('manual-error').textContent).toBe('连接失败')
    expect(document.querySelector('[data-testid="manual-error-detail"]')).toBeNull()
  })

  it('success closes the dialog, empties both inputs and selects the device built from the answer', async () => {
    const { w, q } = await openDialog()
    await type(q('manual-ip'), '192.0.2.99')
    native.always('connect_by_ip', {
      session_id: 's9',
      device_id: 'D9',
      device_name: 'Nine',
      device_ip: '192.0.2.99',
      device_port: 42425,
      device_platform: 'android',
    })
    q('manual-submit').click()
    await flushPromises()
    expect(q('manual-connect')).toBeNull()
    expect(w.emitted('selectDevice')?.[0]).toEqual([
      {
        id: 'D9',
        name: 'Nine',
        platform: 'android',
        ip: '192.0.2.99',
        port: 42425,
        fingerprint: '',
        nickname: 'Nine',
        avatar: null,
        is_pinned: false,
        is_muted: false,
        is_hidden: false,
      },
    ])
    await w.find('[data-testid="manual-open"]').trigger('click')
    expect(q('manual-ip').value).toBe('')
  })
})

describe('context menu', () => {
  async function openMenuOn(id: string, over: Partial<DeviceItem> = {}) {
    answerLists([device(id, over)], [device(id, over)])
    const w = await mountPanel()
    await w.find(`[data-device-id="${id}"]`).trigger('contextmenu', { clientX: 5000, clientY: 5000 })
    return w
  }
  const menuButton = (text: string) =>
    [...document.querySelectorAll<HTMLButtonElement>('[data-testid="contact-menu"] button')].find(
      (b) => b.textContent?.trim() === text,
    )!

  it('opens inside the window near the lower right corner', async () => {
    await openMenuOn('A')
    const menu = document.querySelector<HTMLElement>('[data-testid="contact-menu"]')!
    expect([menu.style.left, menu.style.top]).toEqual([`${window.innerWidth - 168}px`, `${window.innerHeight - 238}px`])
  })

  it('pins at once in both lists and flips back when the call fails', async () => {
    const w = await openMenuOn('A')
    native.manual('set_device_pinned')
    menuButton('置顶').click()
    await settle()
    const d = useDiscoveryStore()
    expect([d.devices[0].is_pinned, d.recentDevices[0].is_pinned]).toEqual([true, true])
    expect(document.querySelector('[data-testid="contact-menu"]')).toBeNull()
    expect(w.find('[data-testid="pin-star"]').exists()).toBe(true)
    native.fail('set_device_pinned', 'store busy')
    await settle()
    expect([d.devices[0].is_pinned, d.recentDevices[0].is_pinned]).toEqual([false, false])
  })

  it('a mute marks the device read before it stores the mute', async () => {
    await openMenuOn('A')
    native.always('set_device_muted', null)
    menuButton('消息免打扰').click()
    await flushPromises()
    const cmds = native.cmds()
    expect(native.calls.find((c) => c.cmd === 'set_device_muted')?.args).toEqual({ deviceId: 'A', muted: true })
    expect(native.calls.find((c) => c.cmd === 'mark_read')?.args).toEqual({ peerDeviceId: 'A' })
    expect(cmds.indexOf('mark_read')).toBeLessThan(cmds.indexOf('set_device_muted'))
  })

  it('an unmute keeps the count that came in while muted', async () => {
    const w = await openMenuOn('A', { is_muted: true })
    const unread = useUnreadStore()
    unread.subscribe()
    native.emit('unread-changed', { device_id: 'A', count: 3 })
    native.always('set_device_muted', null)
    menuButton('取消免打扰').click()
    await flushPromises()
    expect(native.calls.find((c) => c.cmd === 'set_device_muted')?.args).toEqual({ deviceId: 'A', muted: false })
    expect(native.calls.some((c) => c.cmd === 'mark_read')).toBe(false)
    expect(w.find('[data-device-id="A"] [data-testid="unread-badge"]').text()).toBe('3')
  })

  it('delete asks first, then deletes, refreshes and reports the id', async () => {
    const w = await openMenuOn('A')
    menuButton('删除联系人').click()
    await settle()
    native.always('delete_device', null)
    ;(document.querySelector('[data-testid="confirm-ok"]') as HTMLButtonElement).click()
    await flushPromises()
    expect(native.calls.find((c) => c.cmd === 'delete_device')?.args).toEqual({ deviceId: 'A' })
    expect(w.emitted('contactDeleted')?.[0]).toEqual(['A'])
    expect(document.querySelector('[data-testid="confirm-dialog"]')).toBeNull()
  })

  it('Escape closes the menu and gives focus back to the row', async () => {
    const w = await openMenuOn('A')
    const row = w.find('[data-device-id="A"]').element as HTMLElement
    row.focus()
    await w.find('[data-device-id="A"]').trigger('keydown', { key: 'ContextMenu' })
    await settle()
    expect(document.activeElement?.textContent?.trim()).toBe('置顶')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await settle()
    expect(document.querySelector('[data-testid="contact-menu"]')).toBeNull()
    expect(document.activeElement).toBe(row)
  })
})
