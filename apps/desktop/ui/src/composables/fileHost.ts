import { shallowRef } from 'vue'
import { native } from '../bridge'
import { dialog } from '../bridge/plugins'
import { i18n } from '../i18n'
import { isFolderMessage } from '../lib/fileCard'
import { fileDisplayName, isPictureName, mayHaveThumbnail, shortFileName } from '../lib/files'
import { taskIdOf } from '../lib/payload'
import { useSessionStore } from '../stores/session'
import type { LoadedMessage } from '../types/records'

const NOTICE_MS = 4000
const OPEN_FAILED_MS = 3000
const COPY_FAILED_MS = 2000
const SAVED_MS = 1500
const SAVE_FAILED_MS = 2000
const THUMBNAIL_MAX = 600

const errorTextOf = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : '')

export interface Notices {
  /** `detail`: the native words behind the error, drawn beside it. */
  showError: (text: string, ms?: number, detail?: string) => void
  showInfo: (text: string, ms?: number) => void
}

/**
 * A failed native call as the user reads it: the short text of `key` in the page's language,
 * the native error's own (English) words beside it for the curious; gone after `ms` when given.
 */
export function showFailure(notices: Notices, key: string, error: unknown, ms?: number) {
  notices.showError(i18n.global.t(key), ms, errorTextOf(error))
}

export interface PendingConfirm {
  text: string
  run: () => Promise<void> | void
}

export interface DetailsTarget {
  taskId: string
  folderName: string
  mode: 'folder' | 'file'
  messageId: string
}

const t = (key: string, args?: Record<string, unknown>) => (args ? i18n.global.t(key, args) : i18n.global.t(key))
const nonEmpty = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null)

/**
 * The local paths of a file message. An incoming payload is written by the peer, so its
 * `source_path` names a path on the peer's machine (or whatever the peer chose): only the
 * saved path, which this side wrote, is used for it.
 */
export function localPaths(m: LoadedMessage): { sourcePath: string | null; savedPath: string | null } {
  const p = m.payloadParsed
  return {
    sourcePath: m.direction === 'incoming' ? null : nonEmpty(p.source_path),
    savedPath: nonEmpty(p.saved_path),
  }
}

/** What the chat view does for the file cards' events and the message menu's file items. */
export function useFileHost(notices: Notices) {
  const session = useSessionStore()
  const confirm = shallowRef<PendingConfirm | null>(null)
  const details = shallowRef<DetailsTarget | null>(null)
  const thumbnails = shallowRef<ReadonlyMap<string, string | null>>(new Map())
  const missing = shallowRef<ReadonlySet<string>>(new Set())
  const presenceAsked = new Set<string>()

  const nameOf = (m: LoadedMessage) => fileDisplayName(m.payloadParsed, t('file.file'))
  const sessionOf = (m: LoadedMessage) => m.session_id || session.activeSessionId || ''

  async function answer(m: LoadedMessage, accept: boolean, targetDir: string | null) {
    const taskId = taskIdOf(m.payloadParsed)
    if (!taskId) return
    try {
      await native.respond_to_file({ sessionId: m.session_id, taskId, accept, targetDir })
      session.updateMessageStatus(m.id, accept ? 'sending' : 'rejected')
    } catch (e) {
      const text = errorTextOf(e)
      if (text.includes('Insufficient disk space')) {
        notices.showError(t('file.errDiskFull'), NOTICE_MS)
        await session.reloadActiveMessages().catch((err) => console.warn('reload after respond failed:', err))
      } else {
        showFailure(notices, 'chat.operationFailed', e, NOTICE_MS)
      }
    }
  }

  const respond = (m: LoadedMessage, accept: boolean) => answer(m, accept, null)

  async function acceptToDir(m: LoadedMessage) {
    let dir: string | string[] | null
    try {
      dir = await dialog.open({ directory: true, multiple: false, title: t('file.saveAsDialogFolder') })
    } catch (e) {
      console.warn('folder picker failed:', e)
      return
    }
    const chosen = Array.isArray(dir) ? dir[0] : dir
    if (!chosen) return
    await answer(m, true, chosen)
  }

  /** The confirmation the message menu shares: shows `text`, runs `run` on OK. */
  function askConfirm(text: string, run: () => Promise<void> | void) {
    confirm.value = { text, run }
  }
  async function confirmOk() {
    const c = confirm.value
    confirm.value = null
    await c?.run()
  }
  const confirmCancel = () => (confirm.value = null)

  function cancel(m: LoadedMessage) {
    const taskId = taskIdOf(m.payloadParsed)
    if (!taskId) return
    const name = shortFileName(nameOf(m))
    const text = t(m.direction === 'incoming' ? 'chat.confirmCancelReceive' : 'chat.confirmCancelSend', { name })
    askConfirm(text, async () => {
      try {
        await native.cancel_transfer({ taskId, sessionId: sessionOf(m) })
        await session.reloadActiveMessages()
      } catch (e) {
        showFailure(notices, 'chat.operationFailed', e, NOTICE_MS)
      }
    })
  }

  async function resume(m: LoadedMessage) {
    if (m.direction === 'incoming') return notices.showInfo(t('file.resumeIncomingHint'))
    try {
      const check = await native.check_retry_source({ messageId: m.id })
      if (check?.exists === false) return notices.showError(t('file.sourceFileMissing'))
    } catch (e) {
      return showFailure(notices, 'file.retryFailed', e, NOTICE_MS)
    }
    try {
      await native.retry_transfer({ sessionId: sessionOf(m), messageId: m.id })
      await session.reloadActiveMessages()
    } catch (e) {
      showFailure(notices, 'file.retryFailed', e, NOTICE_MS)
    }
  }

  async function openWith(open: typeof native.open_file, failed: string, m: LoadedMessage) {
    try {
      await open({ fileName: nameOf(m), ...localPaths(m) })
    } catch (e) {
      showFailure(notices, failed, e, OPEN_FAILED_MS)
    }
  }
  const openFile = (m: LoadedMessage) => openWith(native.open_file, 'chat.openFileFailed', m)
  const openFolder = (m: LoadedMessage) => openWith(native.open_file_folder, 'chat.openFolderFailed', m)

  function showDetails(m: LoadedMessage) {
    const taskId = taskIdOf(m.payloadParsed)
    if (!taskId) return
    details.value = {
      taskId,
      folderName: shortFileName(nameOf(m)),
      mode: isFolderMessage(m) ? 'folder' : 'file',
      messageId: m.id,
    }
  }
  const closeDetails = () => (details.value = null)

  // ------------------------------------------------------------ menu file items
  /** Which file items the message menu adds for this message. */
  function menuItems(m: LoadedMessage): { copy: boolean; fileActions: boolean } {
    if (m.msg_type !== 'file' || m.status !== 'completed') return { copy: false, fileActions: false }
    return { copy: isPictureName(nameOf(m)), fileActions: !missing.value.has(m.id) }
  }

  async function copyImage(m: LoadedMessage) {
    // The saved path is the only one this side wrote for an incoming file.
    const path = localPaths(m).savedPath ?? localPaths(m).sourcePath
    if (!path) return notices.showError(t('chat.copyImageFailed'), COPY_FAILED_MS)
    try {
      await native.copy_path_to_clipboard({ savedPath: path, isFolder: isFolderMessage(m) })
    } catch {
      notices.showError(t('chat.copyImageFailed'), COPY_FAILED_MS)
    }
  }

  async function saveAs(m: LoadedMessage) {
    const fileName = nameOf(m)
    let dest: string | null
    try {
      dest = await dialog.save({ defaultPath: fileName, title: t('chat.saveAs') })
    } catch (e) {
      console.warn('save picker failed:', e)
      return
    }
    if (!dest) return
    try {
      await native.save_file_as({ fileName, ...localPaths(m), destPath: dest })
      notices.showInfo(t('chat.saved'), SAVED_MS)
    } catch (e) {
      showFailure(notices, 'chat.saveFailed', e, SAVE_FAILED_MS)
    }
  }

  // ------------------------------------------------------------ thumbnails and presence
  function setThumb(id: string, value: string | null) {
    const next = new Map(thumbnails.value)
    next.set(id, value)
    thumbnails.value = next
  }

  /** Asks for a card's picture at most once per message id; the answer lands in `thumbnails`. */
  function loadThumbnail(m: LoadedMessage): void {
    if (m.direction === 'incoming' && m.status !== 'completed') return
    if (thumbnails.value.has(m.id)) return
    const cacheName = nonEmpty(m.payloadParsed.thumbnail_path)
    const name = nameOf(m)
    let load: Promise<string> | null = null
    if (cacheName) load = native.read_cached_thumbnail({ cacheName })
    else if (m.status === 'completed' && mayHaveThumbnail(name))
      load = native.get_file_thumbnail({ fileName: name, ...localPaths(m), maxSize: THUMBNAIL_MAX })
    if (!load) return
    setThumb(m.id, null)
    load.then(
      (url) => setThumb(m.id, typeof url === 'string' && url ? url : null),
      () => {},
    )
  }

  /** Asks once per message id whether a completed file is still on disk. */
  function checkPresence(m: LoadedMessage): void {
    if (m.status !== 'completed' || presenceAsked.has(m.id)) return
    presenceAsked.add(m.id)
    native.check_file_exists({ messageId: m.id }).then(
      (exists) => {
        if (exists === false) missing.value = new Set(missing.value).add(m.id)
      },
      (e) => console.warn('check_file_exists failed:', e),
    )
  }

  /** Runs the picture and presence rules over the loaded file messages. */
  function refresh(messages: readonly LoadedMessage[]): void {
    for (const m of messages) {
      if (m.msg_type !== 'file') continue
      loadThumbnail(m)
      checkPresence(m)
    }
  }

  const thumbnailOf = (m: LoadedMessage) =>
    m.direction === 'incoming' && m.status !== 'completed' ? null : (thumbnails.value.get(m.id) ?? null)
  const isMissing = (m: LoadedMessage) => m.status === 'completed' && missing.value.has(m.id)

  return {
    confirm,
    details,
    thumbnails,
    missing,
    respond,
    acceptToDir,
    cancel,
    resume,
    openFile,
    openFolder,
    showDetails,
    closeDetails,
    askConfirm,
    confirmOk,
    confirmCancel,
    menuItems,
    copyImage,
    saveAs,
    refresh,
    thumbnailOf,
    isMissing,
  }
}
