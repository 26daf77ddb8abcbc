// A native side inside the browser page for the suites that need answers: a small model of
// devices, conversations, unread counts, settings and the tray, answering the page's calls as
// the program does and raising the events the program would raise. Stored settings live in
// sessionStorage, so they survive a reload of the page.
export function installFakeNative(page, initial = {}) {
  return page.addInitScript((initial) => {
    const saved = JSON.parse(sessionStorage.getItem('__fakeSettings') || 'null')
    const state = {
      self: { id: 'self-id', name: 'host-a', ips: [{ ip: '192.0.2.1', iface: 'eth0' }] },
      online: [],
      recent: [],
      sessions: [],
      messages: [],
      unread: {},
      settings: saved ?? initial.settings ?? {},
      nickname: initial.nickname ?? 'Alice',
      tray: { tooltip: null, title: null, badge: null },
      quitConfirmed: false,
      calls: [],
      /** Names of the calls answered so far, in order. */
      answered: [],
      previews: {},
      previewRequests: [],
      opened: [],
      delays: {},
      ...initial.state,
    }
    for (const d of [...state.online, ...state.recent])
      Object.assign(d, { is_pinned: false, is_muted: false, is_hidden: false, ...d })
    const emit = (event, payload) => window.__vantorileNative.onEvent({ event, payload })
    const devicesWith = (id, fn) => {
      for (const list of [state.online, state.recent]) for (const d of list) if (d.id === id) fn(d)
    }
    const now = () => {
      const d = new Date()
      const off = -d.getTimezoneOffset()
      const pad = (n) => String(Math.abs(n)).padStart(2, '0')
      const local = new Date(d.getTime() + off * 60000).toISOString().slice(0, 19)
      return `${local}${off >= 0 ? '+' : '-'}${pad(Math.trunc(off / 60))}:${pad(off % 60)}`
    }
    const unreadList = () =>
      Object.entries(state.unread)
        .filter(([, n]) => n > 0)
        .map(([device_id, count]) => ({ device_id, count }))
    const sessionOf = (deviceId) => {
      let s = state.sessions.find((x) => x.peer_device_id === deviceId)
      if (!s)
        state.sessions.push(
          (s = { id: `s-${deviceId}`, peer_device_id: deviceId, last_message_at: null, last_message_preview: null }),
        )
      return s
    }

    const commands = {
      fix_stale_transfers: () => null,
      get_start_failure: () => null,
      list_unread: () => unreadList(),
      mark_read: ({ peerDeviceId }) => {
        state.unread[peerDeviceId] = 0
        setTimeout(() => emit('unread-changed', { device_id: peerDeviceId, count: 0 }))
        return null
      },
      list_discovered_devices: () => state.online.map((d) => ({ ...d })),
      list_recent_devices: () => state.recent.map((d) => ({ ...d })),
      list_sessions: () => state.sessions.map((s) => ({ ...s })),
      // The newest `limit` messages after skipping `offset` from the newest, oldest first.
      list_messages_by_device: ({ deviceId, limit, offset }) => {
        const ids = new Set(state.sessions.filter((s) => s.peer_device_id === deviceId).map((s) => s.id))
        const all = state.messages.filter((m) => ids.has(m.session_id))
        const end = Math.max(0, all.length - offset)
        return all.slice(Math.max(0, end - limit), end)
      },
      list_messages: ({ sessionId }) => state.messages.filter((m) => m.session_id === sessionId).slice(-30),
      search_messages: ({ query }) =>
        state.messages.filter((m) => m.payload.toLowerCase().includes(query.toLowerCase())).slice(0, 20),
      get_local_ips: () => state.self.ips,
      get_setting_value: ({ key }) => state.settings[key] ?? '',
      set_setting_value: ({ key, value }) => {
        state.settings[key] = value
        sessionStorage.setItem('__fakeSettings', JSON.stringify(state.settings))
        return null
      },
      get_nickname: () => state.nickname,
      set_nickname: ({ nickname }) => ((state.nickname = nickname), null),
      fetch_link_preview: ({ url }) => {
        state.previewRequests.push(url)
        const p = state.previews[url]
        if (!p || p.error) throw p?.error ?? 'request failed: connection refused'
        return { url, ...p }
      },
      'plugin:shell|open': ({ path }) => (state.opened.push(path), null),
      get_device_info: () => ({
        id: state.self.id,
        name: state.self.name,
        platform: 'linux',
        ip: '192.0.2.1',
        port: 42425,
        fingerprint: '',
      }),
      connect_to_device: ({ device }) => {
        if (!state.online.some((d) => d.id === device.id)) throw 'device unreachable'
        const s = sessionOf(device.id)
        return s.id
      },
      connect_by_ip: ({ ip }) => {
        if (ip === '127.0.0.1' || ip === 'localhost' || state.self.ips.some((e) => e.ip === ip)) throw 'SELF_CONNECT'
        const d = state.online.find((x) => x.ip === ip)
        if (!d) throw `connect to ${ip} failed: connection refused`
        const s = sessionOf(d.id)
        return {
          session_id: s.id,
          device_id: d.id,
          device_name: d.name,
          device_ip: d.ip,
          device_port: d.port,
          device_platform: d.platform,
        }
      },
      set_device_pinned: ({ deviceId, pinned }) => (devicesWith(deviceId, (d) => (d.is_pinned = pinned)), null),
      set_device_muted: ({ deviceId, muted }) => (devicesWith(deviceId, (d) => (d.is_muted = muted)), null),
      update_device_remark: ({ deviceId, remark }) => (
        devicesWith(deviceId, (d) => (remark === null ? delete d.remark : (d.remark = remark))),
        null
      ),
      delete_device: ({ deviceId }) => {
        state.online = state.online.filter((d) => d.id !== deviceId)
        state.recent = state.recent.filter((d) => d.id !== deviceId)
        state.sessions = state.sessions.filter((s) => s.peer_device_id !== deviceId)
        return null
      },
      update_badge_count: ({ count }) => ((state.tray.badge = count > 0 ? count : null), null),
      update_tray_tooltip: ({ count }) => {
        state.tray.tooltip = count === 0 ? 'Quelmo' : `Quelmo (${count} 条未读)`
        state.tray.title = count === 0 ? '' : count > 99 ? '99+' : String(count)
        return null
      },
      confirm_quit: () => ((state.quitConfirmed = true), null),
      log_diag: () => null,
      get_setting: () => null,
      send_text: ({ sessionId, text }) => {
        state.messages.push({
          id: `m${state.messages.length + 1}`,
          session_id: sessionId,
          msg_type: 'text',
          payload: JSON.stringify({ text }),
          status: 'sent',
          created_at: now(),
          direction: 'outgoing',
        })
        return null
      },
      'plugin:autostart|is_enabled': () => false,
      'plugin:window|start_dragging': () => null,
      'plugin:window|internal_toggle_maximize': () => null,
    }

    window.__fake = {
      state,
      emit,
      // For add-on models (transfers, composer) installed by later init scripts.
      commands,
      sessionOf,
      now,
      focus: (focused) => emit('window-focus-changed', { focused }),
      /** Stored history: n texts a minute apart, ending an hour ago. */
      seedHistory(deviceId, n) {
        const s = sessionOf(deviceId)
        const start = Date.now() - 3600_000 - n * 60_000
        for (let i = 0; i < n; i++) {
          const at = new Date(start + i * 60_000).toISOString()
          state.messages.push({
            id: `h${i}`,
            session_id: s.id,
            msg_type: 'text',
            payload: JSON.stringify({ text: `history ${i}` }),
            status: 'received',
            created_at: at,
            direction: i % 3 ? 'incoming' : 'outgoing',
          })
        }
      },
      /** The peer recalls one of its messages. */
      recall(id) {
        const m = state.messages.find((x) => x.id === id)
        m.status = 'recalled'
        emit('message-updated', { message_id: id, session_id: m.session_id, status: 'recalled', payload: m.payload })
      },
      /** The peer's program stops: its session ends and discovery loses it. */
      stopPeer(deviceId) {
        state.stopped = [...(state.stopped ?? []), ...state.online.filter((d) => d.id === deviceId)]
        state.online = state.online.filter((d) => d.id !== deviceId)
        const s = sessionOf(deviceId)
        emit('session-disconnected', { session_id: s.id })
        emit('device-lost', { device_id: deviceId })
      },
      startPeer(deviceId) {
        const d = state.stopped.find((x) => x.id === deviceId)
        state.online.push(d)
        emit('device-discovered', d)
      },
      /** A text from a peer, stored and announced as the program does. */
      incomingText(deviceId, text) {
        const s = sessionOf(deviceId)
        const m = {
          id: `m${state.messages.length + 1}`,
          session_id: s.id,
          msg_type: 'text',
          payload: JSON.stringify({ text }),
          status: 'received',
          created_at: now(),
          direction: 'incoming',
        }
        state.messages.push(m)
        Object.assign(s, { last_message_at: m.created_at, last_message_preview: text })
        state.unread[deviceId] = (state.unread[deviceId] ?? 0) + 1
        emit('incoming-message', {
          session_id: s.id,
          device_id: deviceId,
          message_id: m.id,
          msg_type: 'text',
          payload: m.payload,
          created_at: m.created_at,
        })
        emit('unread-changed', { device_id: deviceId, count: state.unread[deviceId] })
      },
    }

    window.webkit = {
      messageHandlers: {
        vantorile: {
          postMessage(text) {
            const frame = JSON.parse(text)
            state.calls.push(frame)
            const run = commands[frame.cmd]
            setTimeout(() => {
              let answer
              try {
                answer = run
                  ? { id: frame.id, ok: true, value: run(frame.args) ?? null }
                  : { id: frame.id, ok: false, error: `unknown command ${frame.cmd}` }
              } catch (error) {
                answer = { id: frame.id, ok: false, error }
              }
              window.__vantorileNative.onAnswer(answer)
              state.answered.push(frame.cmd)
            }, state.delays[frame.cmd] ?? 5)
          },
        },
      },
    }
  }, initial)
}

export const peer = (id, name, ip, over = {}) => ({
  id,
  name,
  platform: 'linux',
  ip,
  port: 42425,
  fingerprint: 'ab'.repeat(32),
  nickname: name,
  avatar: null,
  ...over,
})
