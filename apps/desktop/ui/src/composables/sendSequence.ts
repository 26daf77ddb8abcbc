import { shallowRef, type Ref } from 'vue'
import { native } from '../bridge'
import { i18n } from '../i18n'
import { randomBase36, usePendingStore, type PendingFile } from '../stores/pending'
import { useSessionStore, type MessageQuote } from '../stores/session'
import type { LoadedMessage, QuickInfo, SendResult } from '../types/records'
import { showFailure, type Notices } from './fileHost'

export const TEXT_LIMIT = 5000
export const OFFER_RACE_MS = 8000
export const SEND_TIMEOUT = 'send_timeout'

const t = (key: string) => i18n.global.t(key)
const errorTextOf = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : '')
const notReady = (e: unknown) => /not ready/i.test(errorTextOf(e))

export const tempId = (start: number, index: number) => `temp_${start}_${index}_${randomBase36()}`

export interface SendContext {
  /** The view's session id, empty when there is none. */
  sessionId: () => string
  /** Connects to the open device once, makes the session active and answers its id. */
  reconnect: () => Promise<string>
  deviceId: () => string | null
  text: Ref<string>
  quote: Ref<MessageQuote | null>
  notices: Notices
  scrollToBottom: () => void
}

class Timeout extends Error {}

function race<T>(p: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout>
  return Promise.race([
    p,
    new Promise<T>((_, reject) => {
      timer = setTimeout(() => reject(new Timeout(SEND_TIMEOUT)), ms)
    }),
  ]).finally(() => clearTimeout(timer))
}

/** The composer's send: the text first, then every staged item of the conversation. */
export function useSendSequence(ctx: SendContext) {
  const session = useSessionStore()
  const pending = usePendingStore()
  const sending = shallowRef(false)
  const stagedSending = shallowRef(false)
  /** Placeholders whose offer lost the race and may still be completed natively. */
  const lateOffers = new Map<string, LoadedMessage>()

  const sessionOrConnect = async () => ctx.sessionId() || (await ctx.reconnect())

  async function withReconnect<T>(run: (sid: string) => Promise<T>, first: string): Promise<T> {
    try {
      return await run(first)
    } catch (e) {
      if (!notReady(e)) throw e
      return run(await ctx.reconnect())
    }
  }

  async function placeholderFor(item: PendingFile, start: number, index: number): Promise<LoadedMessage | null> {
    let info: QuickInfo
    try {
      info = await native.quick_file_info({ path: item.path })
    } catch {
      return null
    }
    const id = tempId(start, index)
    const payloadParsed: Record<string, unknown> = {
      file_name: info.name,
      file_size: item.sizeComputing ? info.size : item.size || info.size,
      task_id: id,
      source_path: item.path,
      ...(item.isFolder ? { is_folder: true } : {}),
    }
    return {
      id,
      session_id: ctx.sessionId(),
      msg_type: 'file',
      status: 'pending_accept',
      created_at: new Date().toISOString(),
      direction: 'outgoing',
      payload: JSON.stringify(payloadParsed),
      payloadParsed,
    }
  }

  function adopt(placeholder: LoadedMessage, r: SendResult) {
    const payloadParsed = { ...placeholder.payloadParsed, task_id: r.task_id }
    session.replaceMessage(placeholder.id, {
      ...placeholder,
      id: r.message_id,
      payload: JSON.stringify(payloadParsed),
      payloadParsed,
    })
  }

  async function sendStaged(deviceId: string, items: PendingFile[]) {
    const start = Date.now()
    const placeholders = await Promise.all(items.map((item, i) => placeholderFor(item, start, i)))
    for (const p of placeholders) if (p) session.appendMessage(p)
    for (const item of items) pending.remove(deviceId, item.id)
    ctx.scrollToBottom()
    stagedSending.value = true

    const errors: string[] = items.map(() => '')
    const failed: boolean[] = items.map(() => false)
    let sid: string | null = null
    try {
      sid = await sessionOrConnect()
    } catch (e) {
      items.forEach((_, i) => ((failed[i] = true), (errors[i] = errorTextOf(e))))
    }
    if (sid !== null) {
      const first = sid
      // One offer after the other: sent side by side they would be stored in the order their
      // thumbnails happen to finish, not the order the user chose.
      for (const [i, item] of items.entries()) {
        const call = (s: string) =>
          item.isFolder
            ? native.send_folder({ sessionId: s, folderPath: item.path })
            : native.send_file({ sessionId: s, filePath: item.path })
        let offer: Promise<SendResult> | null = null
        try {
          const r = await withReconnect((s) => race((offer = call(s)), OFFER_RACE_MS), first)
          if (placeholders[i]) adopt(placeholders[i]!, r)
        } catch (e) {
          failed[i] = true
          errors[i] = errorTextOf(e)
          if (e instanceof Timeout && offer) followLate(deviceId, item, placeholders[i], offer)
        }
      }
    }
    items.forEach((item, i) => {
      if (!failed[i] || errors[i] === SEND_TIMEOUT) return
      if (placeholders[i]) session.removeMessage(placeholders[i]!.id)
      pending.add(deviceId, [item])
    })
    if (failed.some(Boolean)) ctx.notices.showError(t('chat.sendFailed'), undefined, errors.find((e) => e !== '') ?? '')
    try {
      await session.reloadActiveMessages()
    } catch (e) {
      console.warn('reload after sending files failed:', e)
    }
    // A reload only knows what the native side stored; offers still in flight keep their card.
    for (const p of lateOffers.values()) if (!session.messages.some((m) => m.id === p.id)) session.appendMessage(p)
    session.refreshSessions().catch((e) => console.warn('refreshSessions after send failed:', e))
    ctx.scrollToBottom()
  }

  /**
   * An offer that lost the race is not called off and may still succeed: its card stays and
   * takes the real ids then; only a late failure stages the item again.
   */
  function followLate(
    deviceId: string,
    item: PendingFile,
    placeholder: LoadedMessage | null,
    offer: Promise<SendResult>,
  ) {
    if (placeholder) lateOffers.set(placeholder.id, placeholder)
    offer.then(
      (r) => {
        if (placeholder) {
          lateOffers.delete(placeholder.id)
          if (session.messages.some((m) => m.id === r.message_id)) session.removeMessage(placeholder.id)
          else adopt(placeholder, r)
        }
      },
      (e) => {
        if (placeholder) {
          lateOffers.delete(placeholder.id)
          session.removeMessage(placeholder.id)
        }
        pending.add(deviceId, [item])
        showFailure(ctx.notices, 'chat.sendFailed', e)
      },
    )
  }

  async function send(): Promise<void> {
    const deviceId = ctx.deviceId()
    const trimmed = ctx.text.value.trim()
    const items = deviceId ? [...pending.get(deviceId)] : []
    if ((trimmed === '' && items.length === 0) || sending.value) return
    if (trimmed.length > TEXT_LIMIT) {
      ctx.notices.showError(t('chat.textTooLong'))
      return
    }
    sending.value = true
    try {
      ctx.notices.showError('')
      const raw = ctx.text.value
      ctx.text.value = ''
      const quote = ctx.quote.value
      ctx.quote.value = null
      if (trimmed !== '') {
        try {
          const first = await sessionOrConnect()
          await withReconnect((s) => session.sendText(s, trimmed, quote), first)
        } catch (e) {
          showFailure(ctx.notices, 'chat.sendFailed', e)
          ctx.text.value = raw
          return
        }
      }
      if (items.length > 0 && deviceId) await sendStaged(deviceId, items)
    } catch (e) {
      showFailure(ctx.notices, 'chat.sendFailed', e)
    } finally {
      stagedSending.value = false
      sending.value = false
      ctx.scrollToBottom()
    }
  }

  return { sending, stagedSending, send }
}
