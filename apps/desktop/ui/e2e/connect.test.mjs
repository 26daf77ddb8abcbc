// Connecting two real headless programs over loopback from their pages: by address, by the
// device item the page holds, refusals of own addresses, failures and a connect still running.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:net'
import { withBrowser } from './support.mjs'
import { freePort, openProgramPage, programPath, withPrograms } from './programs.mjs'

let browser
withBrowser((opened) => ({ browser } = opened))

const A = { name: 'a', address: '127.0.0.1' }
const B = { name: 'b', address: '127.0.0.2' }

/** Opens a page on each program, every "new-session" payload collected in window.__sessions. */
async function pagesOf(programs) {
  const pages = []
  for (const p of programs) {
    const page = await openProgramPage(browser, p)
    await page.page.evaluate(() => {
      window.__sessions = []
      window.__vantorileTestBridge.listen('new-session', (s) => window.__sessions.push(s))
    })
    pages.push(page)
  }
  return pages
}
const sessionsHeard = (p) => p.page.evaluate(() => window.__sessions)
const waitSessions = (p, n) => p.page.waitForFunction((k) => window.__sessions.length >= k, n, { timeout: 20_000 })

/** The first truthy value of `probe`, asked again every 50 ms for at most 10 s. */
async function until(probe) {
  for (const end = Date.now() + 10_000; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) {
    const v = await probe()
    if (v) return v
  }
  return undefined
}

/** A listener that takes TCP connections and never answers, so a connect to it stays running. */
async function silentListener(host) {
  const held = []
  const server = createServer((socket) => held.push(socket))
  await new Promise((resolve) => server.listen(0, host, resolve))
  let accepted
  const first = new Promise((resolve) => (accepted = resolve))
  server.on('connection', () => accepted())
  return {
    port: server.address().port,
    first,
    close: () => {
      for (const s of held) s.destroy()
      return new Promise((resolve) => server.close(resolve))
    },
  }
}

describe('connecting two programs', { skip: programPath() ? false : 'no vantorile program built' }, () => {
  test('by address answers the session record, both pages hear "new-session", the device item finds the same session', async () => {
    await withPrograms([A, B], async ([a, b]) => {
      const [pa, pb] = await pagesOf([a, b])
      const connected = await pa.attempt('connect_by_ip', { ip: b.address, port: b.sessionPort })
      assert.ok(connected.value, JSON.stringify(connected))
      const result = connected.value
      assert.deepEqual(Object.keys(result), [
        'session_id',
        'device_id',
        'device_name',
        'device_ip',
        'device_port',
        'device_platform',
      ])
      assert.match(result.session_id, /^sess_[0-9a-f-]{36}$/)
      assert.equal(result.device_ip, b.address)
      assert.equal(result.device_port, b.sessionPort)

      await waitSessions(pa, 1)
      await waitSessions(pb, 1)
      // Read once B is up: its name is settled by then.
      const infoB = (await pb.attempt('get_device_info')).value
      const infoA = (await pa.attempt('get_device_info')).value
      assert.notEqual(infoA.id, infoB.id)
      const [atA] = await sessionsHeard(pa)
      const [atB] = await sessionsHeard(pb)
      assert.equal(atA.session_id, result.session_id)
      assert.equal(atA.device_id, infoB.id)
      // Each side names the session in its own table.
      assert.match(atB.session_id, /^sess_/)
      assert.equal(atB.device_id, infoA.id)
      assert.equal(atB.device_ip, a.address)

      // The item A's device list holds for B, once B's row is stored, reaches the session already open.
      const recent = () => pa.attempt('list_recent_devices', { limit: 50 }).then((r) => r.value ?? [])
      const itemB = await until(async () => (await recent()).find((d) => d.id === infoB.id))
      assert.ok(itemB, JSON.stringify(await recent()))
      assert.deepEqual(await pa.attempt('connect_to_device', { device: itemB }), { value: result.session_id })
      // Asked again by address, the answer names B from its stored row.
      const again = await pa.attempt('connect_by_ip', { ip: b.address, port: b.sessionPort })
      // Its name as the row holds it: B may have introduced itself before its profile name was set.
      const { device_name: named, ...rest } = again.value
      assert.deepEqual(rest, {
        session_id: result.session_id,
        device_id: infoB.id,
        device_ip: b.address,
        device_port: b.sessionPort,
        device_platform: 'linux',
      })
      assert.ok([itemB.nickname, itemB.name].includes(named), JSON.stringify({ named, itemB }))
      assert.equal((await sessionsHeard(pb)).length, 1)
    })
  })

  test('"127.0.0.1", "localhost" and its own address are refused as "SELF_CONNECT" without a connection', async () => {
    // B listens on 127.0.0.1 here, so a dial that went out for the first two would reach it.
    await withPrograms(
      [
        { name: 'a', address: '127.0.0.3' },
        { name: 'b', address: '127.0.0.1' },
      ],
      async ([a, b]) => {
        const [pa, pb] = await pagesOf([a, b])
        const cases = [
          ['127.0.0.1', b.sessionPort],
          ['localhost', b.sessionPort],
          [a.address, a.sessionPort],
          [a.address, b.sessionPort],
        ]
        for (const [ip, port] of cases) {
          assert.deepEqual(
            await pa.attempt('connect_by_ip', { ip, port }),
            { rejected: 'SELF_CONNECT' },
            `${ip}:${port}`,
          )
        }
        assert.deepEqual((await pa.attempt('list_sessions')).value, [])
        // B is there all along: its own device record does reach it, and that is the first session it sees.
        const infoB = (await pb.attempt('get_device_info')).value
        const sid = await pa.attempt('connect_to_device', { device: { ...infoB, ip: b.address } })
        assert.match(sid.value, /^sess_/, JSON.stringify(sid))
        await waitSessions(pb, 1)
        await waitSessions(pa, 1)
        assert.equal((await sessionsHeard(pb)).length, 1)
        assert.equal((await sessionsHeard(pa)).length, 1)
        assert.equal((await pb.attempt('list_sessions')).value.length, 1)
        // One TCP connection reached B: the one made just now.
        const acceptedAt = () => new Set(b.logs().match(/TCP accepted from \S+/g))
        const accepted = (await until(() => acceptedAt().size > 0)) && acceptedAt()
        assert.equal(accepted.size, 1, [...accepted].join(', '))
      },
    )
  })

  test('a closed port names the address and port; port 70000 is refused before any connect', async () => {
    await withPrograms([A], async ([a]) => {
      const [pa] = await pagesOf([a])
      const closed = await freePort('127.0.0.2')
      const failed = await pa.attempt('connect_by_ip', { ip: '127.0.0.2', port: closed })
      const prefix = `Failed to connect to 127.0.0.2:${closed} — `
      assert.ok(failed.rejected?.startsWith(prefix), JSON.stringify(failed))
      assert.ok(failed.rejected.length > prefix.length, failed.rejected)
      assert.deepEqual(await pa.attempt('connect_by_ip', { ip: '127.0.0.2', port: 70000 }), {
        rejected: 'invalid args `port` for command `connect_by_ip`: invalid value: integer `70000`, expected u16',
      })
      // Neither left a session, nor a spinner's worth of state: a later connect is free to run.
      assert.deepEqual((await pa.attempt('list_sessions')).value, [])
      assert.deepEqual(await sessionsHeard(pa), [])
    })
  })

  test('a second connect while the first still runs is "Session not ready"; the first then fails with its text', async () => {
    await withPrograms([A], async ([a]) => {
      const [pa] = await pagesOf([a])
      const silent = await silentListener('127.0.0.4')
      try {
        const target = { ip: '127.0.0.4', port: silent.port }
        const first = pa.attempt('connect_by_ip', target)
        await silent.first
        assert.deepEqual(await pa.attempt('connect_by_ip', target), {
          rejected: `Failed to connect to 127.0.0.4:${silent.port} — Session not ready`,
        })
        const manual = {
          id: 'manual_127.0.0.4',
          name: '127.0.0.4',
          platform: 'linux',
          ip: '127.0.0.4',
          port: silent.port,
          fingerprint: '',
          nickname: null,
          avatar: null,
        }
        assert.deepEqual(await pa.attempt('connect_to_device', { device: manual }), { rejected: 'Session not ready' })
        await silent.close()
        const ended = await first
        assert.ok(ended.rejected?.startsWith(`Failed to connect to 127.0.0.4:${silent.port} — `), JSON.stringify(ended))
        assert.notEqual(ended.rejected, `Failed to connect to 127.0.0.4:${silent.port} — Session not ready`)
      } finally {
        await silent.close()
      }
    })
  })
})
