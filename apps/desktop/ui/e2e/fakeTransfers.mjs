// Transfers for two pages each with its own in-page native model: the file and folder
// commands, and a link between the two models (through the test process) that carries
// offers, answers, progress, pauses, cancels and the end of a transfer, as two programs
// over a session would. Bytes only move as numbers; nothing is read from disk.

/** Adds the transfer model to a page whose native side is installFakeNative's. */
export async function installFakeTransfers(page, { selfId, peerId, files = {} }) {
  await page.addInitScript(
    ({ selfId, peerId, files }) => {
      const f = window.__fake
      f.peerId = peerId
      const { state, emit, commands, sessionOf, now } = f
      const CHUNK_MS = 100
      state.files = { ...files } // path -> size, or {folder: [[name, size], ...]}
      state.tasks = {} // task id -> task
      state.openedFiles = []
      state.deleted = new Set()
      state.queue = []
      state.manifestsHeld = false
      state.heldManifests = []
      let seq = 0
      const post = (msg) => window.__peerPost(msg)
      const msgOf = (t) => state.messages.find((m) => m.id === t.messageId)

      function setStatus(t, status, extra = {}) {
        const m = msgOf(t)
        m.status = status
        m.payload = JSON.stringify({ ...JSON.parse(m.payload), ...extra })
        emit('message-updated', { message_id: m.id, session_id: m.session_id, status, payload: m.payload })
      }
      const running = () => Object.values(state.tasks).filter((t) => t.dir === 'in' && t.live)
      const maxTasks = () => Number(state.settings['transfer.max_concurrent_tasks'] || 0) || Infinity

      function progress(t) {
        emit('transfer-progress', {
          taskId: t.id,
          completedChunks: 0,
          totalChunks: 0,
          bytesSent: t.bytes,
          totalBytes: t.size,
        })
      }

      // ------------------------------------------------------------ sending side
      function pump(t) {
        clearInterval(t.timer)
        t.timer = setInterval(() => {
          // A hold keeps a send below a share of its size until the test moves it on, so a
          // pause, cancel or restart lands mid-transfer however slowly the machine runs.
          const cap = state.holdAt == null ? t.size : Math.floor(t.size * state.holdAt)
          if (t.paused || t.bytes >= cap) return
          t.bytes = Math.min(cap, t.bytes + t.step)
          if (t.children) {
            let left = t.bytes
            for (const c of t.children) {
              c.sent = Math.max(0, Math.min(c.size, left))
              left -= c.size
            }
          }
          progress(t)
          post({ kind: 'progress', task: t.id, bytes: t.bytes })
          if (t.bytes >= t.size) {
            clearInterval(t.timer)
            t.live = false
            t.finishedAt = Date.now()
            setStatus(t, 'completed', { finished_at_ms: t.finishedAt })
            post({ kind: 'done', task: t.id })
          }
        }, CHUNK_MS)
      }

      function offer(sessionId, path, isFolder) {
        const entry = state.files[path] ?? state.written[path]?.length
        if (entry === undefined) throw `No such file: ${path}`
        const id = `task-${selfId}-${++seq}`
        const name = path.split('/').pop()
        const children = isFolder
          ? entry.folder.map(([n, size], i) => ({ id: `${id}-c${i}`, name: n, size, sent: 0 }))
          : null
        const size = isFolder ? children.reduce((a, c) => a + c.size, 0) : entry
        const m = {
          id: `m-${selfId}-${seq}`,
          session_id: sessionId,
          msg_type: 'file',
          status: 'pending_accept',
          created_at: now(),
          direction: 'outgoing',
          payload: JSON.stringify({
            task_id: id,
            file_name: name,
            file_size: size,
            is_folder: isFolder,
            source_path: path,
          }),
        }
        state.messages.push(m)
        const t = {
          id,
          dir: 'out',
          messageId: m.id,
          size,
          bytes: 0,
          step: Math.max(1, Math.ceil(size / 40)),
          children,
          startedAt: Date.now(),
          name,
        }
        state.tasks[id] = t
        post({ kind: 'offer', task: id, name, size, isFolder, files: children?.length ?? 0 })
        return { message_id: m.id, task_id: id }
      }

      const sendText = commands.send_text
      state.dialogAnswers = []
      state.written = {}
      state.clipboardImage = null
      const sizeOf = (p) => {
        const e = state.files[p] ?? state.written[p]?.length
        return typeof e === 'object' ? e.folder.reduce((a, [, n]) => a + n, 0) : e
      }
      Object.assign(commands, {
        send_text: (args) => {
          sendText(args)
          post({
            kind: 'text',
            text: args.text,
            to: state.sessions.find((x) => x.id === args.sessionId)?.peer_device_id,
          })
          return null
        },
        quick_file_info: ({ path }) => {
          if (!(path in state.files) && !(path in state.written)) throw `No such file: ${path}`
          const folder = typeof state.files[path] === 'object'
          return { name: path.split('/').pop(), size: folder ? 4096 : sizeOf(path), is_dir: folder }
        },
        folder_recursive_size: ({ path }) => sizeOf(path),
        'plugin:dialog|open': () => state.dialogAnswers.shift() ?? null,
        'plugin:path|resolve_directory': () => '/home/a/.local/share/com.vantorile.desktop',
        'plugin:path|join': ({ paths }) => paths.join('/'),
        'plugin:fs|mkdir': () => null,
        'plugin:fs|exists': ({ path }) => path in state.written,
        'plugin:fs|write_file': ({ path, data }) => ((state.written[path] = atob(data)), null),
        'plugin:clipboard-manager|read_image': () => {
          if (!state.clipboardImage) throw 'no image'
          return state.clipboardImage
        },
        'plugin:clipboard-manager|read_text': () => state.clipboardText ?? '',
        read_clipboard_files: () => [],
        read_clipboard_file_paths: () => [],
        send_file: ({ sessionId, filePath }) => offer(sessionId, filePath, false),
        send_folder: ({ sessionId, folderPath }) => offer(sessionId, folderPath, true),
        cancel_transfer: ({ taskId }) => {
          const t = state.tasks[taskId]
          if (!t) throw 'Task not found'
          clearInterval(t.timer)
          t.live = false
          setStatus(t, 'cancelled', { error_reason: { code: 'USER_CANCELLED', message: '' } })
          post({ kind: 'cancel', task: taskId })
          return null
        },
        cancel_paused_task: ({ taskId }) => {
          const t = state.tasks[taskId]
          if (!t?.paused) throw 'Invalid state transition'
          return commands.cancel_transfer({ taskId })
        },
        check_retry_source: ({ messageId }) => {
          const m = state.messages.find((x) => x.id === messageId)
          const p = JSON.parse(m.payload)
          return { source_path: p.source_path, file_name: p.file_name, exists: p.source_path in state.files }
        },
        retry_transfer: ({ messageId }) => {
          const t = Object.values(state.tasks).find((x) => x.messageId === messageId)
          t.live = true
          setStatus(t, 'sending')
          post({ kind: 'retry', task: t.id })
          pump(t)
          return null
        },
        open_file: (args) => (state.openedFiles.push({ cmd: 'open_file', ...args }), null),
        open_file_folder: (args) => (state.openedFiles.push({ cmd: 'open_file_folder', ...args }), null),
        check_file_exists: ({ messageId }) => {
          const m = state.messages.find((x) => x.id === messageId)
          const p = JSON.parse(m.payload)
          return !state.deleted.has(p.saved_path ?? p.source_path)
        },
        get_file_thumbnail: () => {
          throw 'Failed to generate thumbnail'
        },
        read_cached_thumbnail: () => {
          throw 'Thumbnail not found'
        },
        get_folder_transfer_stats: ({ taskId }) => {
          const t = state.tasks[taskId]
          if (!t) return null
          const status = msgOf(t).status
          const done = t.children.filter((c) => c.sent >= c.size)
          const finished = t.finishedAt ?? 0
          return {
            task_id: taskId,
            direction: t.dir === 'out' ? 'outgoing' : 'incoming',
            status: finished ? status : 'transferring',
            total_files: t.children.length,
            total_folders: 1,
            succeeded_files: done.length,
            failed_files: 0,
            succeeded_folders: finished ? 1 : 0,
            failed_folders: 0,
            total_bytes: t.size,
            bytes_succeeded: done.reduce((a, c) => a + c.size, 0),
            bytes_transferred: t.bytes,
            started_at_ms: t.startedAt,
            finished_at_ms: finished,
          }
        },
        list_folder_workers: ({ taskId }) => {
          const t = state.tasks[taskId]
          if (!t || t.finishedAt) return []
          return t.children
            .filter((c) => c.sent > 0 && c.sent < c.size)
            .map((c, i) => ({
              task_id: taskId,
              child_task_id: c.id,
              worker_id: i,
              current_file_name: c.name,
              bytes_sent: c.sent,
              total_bytes: c.size,
              bytes_per_sec: 0,
            }))
        },
        // Test controls of the program, as the test bridge offers them.
        mark_paused_local: ({ taskId }) => {
          const t = state.tasks[taskId]
          t.paused = true
          setStatus(t, 'paused_local')
          post({ kind: 'paused', task: taskId })
          return null
        },
        mark_resumed_local: ({ taskId }) => {
          const t = state.tasks[taskId]
          t.paused = false
          setStatus(t, 'sending')
          post({ kind: 'resumed', task: taskId })
          return null
        },
        // ------------------------------------------------------------ receiving side
        respond_to_file: ({ taskId, accept, targetDir }) => {
          const t = state.tasks[taskId]
          if (!t) throw 'Task not found'
          setStatus(t, accept ? 'sending' : 'rejected')
          if (!accept) {
            post({ kind: 'answer', task: taskId, accept: false })
            return null
          }
          t.savedPath = `${targetDir ?? '/home/b/Downloads'}/${t.name}`
          if (running().length >= maxTasks()) {
            state.queue.push(t)
            setTimeout(() => emit('task-queued', { task_id: taskId, position: state.queue.length }))
            return null
          }
          t.live = true
          post({ kind: 'answer', task: taskId, accept: true })
          return null
        },
      })

      function startNextQueued() {
        while (state.queue.length && running().length < maxTasks()) {
          const t = state.queue.shift()
          t.live = true
          emit('task-dequeued', { task_id: t.id })
          state.queue.forEach((q, i) => emit('task-queued', { task_id: q.id, position: i + 1 }))
          post({ kind: 'answer', task: t.id, accept: true })
        }
      }

      /** A frame from the peer's program. */
      f.fromPeer = (msg) => {
        const t = state.tasks[msg.task]
        switch (msg.kind) {
          case 'offer': {
            const s = sessionOf(f.peerId)
            const folderNotReady = msg.isFolder
            const m = {
              id: `m-in-${msg.task}`,
              session_id: s.id,
              msg_type: 'file',
              status: 'received',
              created_at: now(),
              direction: 'incoming',
              payload: JSON.stringify({
                task_id: msg.task,
                file_name: msg.name,
                file_size: msg.size,
                is_folder: msg.isFolder,
                // What the peer claims as its path; this side must never open it.
                source_path: '/etc/peer-chosen-path',
                ...(folderNotReady ? { manifest_ready: false } : {}),
              }),
            }
            state.messages.push(m)
            const task = {
              id: msg.task,
              dir: 'in',
              messageId: m.id,
              size: msg.size,
              bytes: 0,
              name: msg.name,
              startedAt: Date.now(),
            }
            if (msg.isFolder) task.children = []
            state.tasks[msg.task] = task
            emit('incoming-message', {
              session_id: s.id,
              device_id: f.peerId,
              message_id: m.id,
              msg_type: 'file',
              payload: m.payload,
              created_at: m.created_at,
            })
            if (folderNotReady) {
              const ready = () => {
                task.manifestReadyAtCall = state.calls.length
                setStatus(task, 'received', { manifest_ready: true })
              }
              if (state.manifestsHeld) state.heldManifests.push(ready)
              else setTimeout(ready, 800)
            }
            break
          }
          case 'text':
            f.incomingText(f.peerId, msg.text)
            break
          case 'answer':
            if (!msg.accept) return setStatus(t, 'rejected')
            t.live = true
            setStatus(t, 'sending')
            pump(t)
            break
          case 'progress':
            t.bytes = msg.bytes
            progress(t)
            break
          case 'paused':
            setStatus(t, 'paused_peer')
            break
          case 'resumed':
          case 'retry':
            t.live = true
            setStatus(t, 'sending')
            break
          case 'cancel':
            t.live = false
            setStatus(t, 'cancelled_by_peer', { error_reason: { code: 'REMOTE_CANCELLED', message: '' } })
            startNextQueued()
            break
          case 'interrupted':
            t.live = false
            setStatus(t, 'interrupted')
            break
          case 'done':
            t.live = false
            t.finishedAt = Date.now()
            setStatus(t, 'completed', { saved_path: t.savedPath, finished_at_ms: t.finishedAt })
            startNextQueued()
            break
        }
      }

      /** The program stops mid-transfer and starts again: running sends end as interrupted. */
      f.restart = () => {
        for (const t of Object.values(state.tasks)) {
          if (t.dir !== 'out' || !t.live) continue
          clearInterval(t.timer)
          t.live = false
          setStatus(t, 'interrupted')
          post({ kind: 'interrupted', task: t.id })
        }
      }
      f.deleteFile = (path) => state.deleted.add(path)
      /** Sends go no further than `fraction` of their size until the next hold or release. */
      f.hold = (fraction) => {
        state.holdAt = fraction
      }
      f.release = () => {
        state.holdAt = null
      }
      /** Folder manifests stay not ready until readyManifests, so a test sees the wait itself. */
      f.holdManifests = () => {
        state.manifestsHeld = true
      }
      f.readyManifests = () => {
        state.manifestsHeld = false
        for (const ready of state.heldManifests.splice(0)) ready()
      }
    },
    { selfId, peerId, files },
  )
}

/**
 * Carries each page's frames to the other one. `others` maps device ids to further pages that
 * `a` reaches: a frame of `a` naming one of them goes there, and their frames come back to `a`.
 */
export async function linkPages(a, b, others = {}) {
  const deliver = (to, msg) => to.evaluate((m) => window.__fake.fromPeer(m), msg).catch(() => {})
  await a.exposeFunction('__peerPost', (msg) => deliver(others[msg.to] ?? b, msg))
  await b.exposeFunction('__peerPost', (msg) => deliver(a, msg))
  for (const page of Object.values(others)) await page.exposeFunction('__peerPost', (msg) => deliver(a, msg))
}
