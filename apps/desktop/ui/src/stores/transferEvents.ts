import { parsePayloadObject } from '../lib/payload'
import type {
  FileResponsePayload,
  IncomingMessagePayload,
  MessageUpdatedPayload,
  NativeEventMap,
  TransferProgressPayload,
} from '../types/records'
import { useSessionStore } from './session'
import { useTransferStore } from './transfer'

/*
 * What the native transfer events do to the transfer store (and, for completion and peer
 * answers, to the loaded messages). The page shell subscribes these handlers; for
 * "message-updated" it first applies the status to the session store, then calls here.
 */

export const REMOVE_AFTER_COMPLETE_MS = 1500

const FINISHED = new Set([
  'completed',
  'failed',
  'cancelled',
  'cancelled_by_peer',
  'interrupted',
  'rejected',
  'sent',
  'delivered',
])
const RUNNING = new Set(['pending_accept', 'accepted', 'sending', 'received'])

function taskIdIn(payloadText: string | null | undefined): string | null {
  const id = parsePayloadObject(payloadText)?.task_id
  return typeof id === 'string' && id !== '' ? id : null
}

export function onTransferProgress(p: TransferProgressPayload): void {
  const transfer = useTransferStore()
  transfer.updateProgress(p)
  if (p.totalBytes > 0 && p.bytesSent >= p.totalBytes) {
    useSessionStore().updateStatusByTaskId(p.taskId, 'completed')
    transfer.markFinished(p.taskId)
    // Runs even when newer progress for the task arrives meanwhile.
    setTimeout(() => transfer.removeTask(p.taskId), REMOVE_AFTER_COMPLETE_MS)
  }
}

export function onFileResponse(p: FileResponsePayload): void {
  const transfer = useTransferStore()
  const session = useSessionStore()
  const ended = p.cancelled || p.failed
  if (ended && p.task_id) {
    transfer.markFinished(p.task_id)
    transfer.removeTask(p.task_id)
  }
  if (p.task_id && session.isOpenConversationSession(p.session_id)) {
    const status = p.cancelled ? 'cancelled_by_peer' : p.failed ? 'failed' : p.accepted ? 'sending' : 'rejected'
    session.updateStatusByTaskId(p.task_id, status)
  }
  if (ended) session.refreshSessions().catch((e) => console.warn('refreshSessions after file-response failed:', e))
}

export function onMessageUpdated(p: MessageUpdatedPayload): void {
  const transfer = useTransferStore()
  const taskId = taskIdIn(p.payload)
  if (!taskId) return
  if (FINISHED.has(p.status)) transfer.markFinished(taskId)
  else if (RUNNING.has(p.status) && transfer.getTimings(taskId)?.finishedAtMs != null) transfer.clearTimings(taskId)
}

/** A file offered again under a known task id is timed as running again. */
export function onIncomingMessage(p: IncomingMessagePayload): void {
  if (p.msg_type !== 'file') return
  const taskId = taskIdIn(p.payload)
  if (taskId) useTransferStore().clearTimings(taskId)
}

export function onTaskQueued(p: NativeEventMap['task-queued']): void {
  useTransferStore().setQueued(p.task_id, p.position)
}

export function onTaskDequeued(p: NativeEventMap['task-dequeued']): void {
  useTransferStore().clearQueued(p.task_id)
}

export function onTransferStalled(p: NativeEventMap['transfer-stalled']): void {
  useTransferStore().setStalled(p.task_id)
}
