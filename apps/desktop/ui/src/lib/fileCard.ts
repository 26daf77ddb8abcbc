import type { LoadedMessage } from '../types/records'

export const isFolderMessage = (m: LoadedMessage) => m.payloadParsed.is_folder === true

/** An incoming offer that still waits for this side's answer. */
export const awaitsAnswer = (m: LoadedMessage) =>
  m.direction === 'incoming' && m.msg_type === 'file' && m.status === 'received'

/** Only a folder whose manifest is explicitly not ready holds the offer back. */
export const readyToAccept = (m: LoadedMessage) => !(isFolderMessage(m) && m.payloadParsed.manifest_ready === false)

export type Tone = 'grey' | 'blue' | 'green' | 'red' | 'amber'

const STATUS_TEXT: Record<string, [incoming: string, outgoing: string, tone: Tone]> = {
  pending_accept: ['file.waitingAccept', 'file.waitingAccept', 'grey'],
  sending: ['file.receiving', 'file.sending', 'blue'],
  completed: ['file.completed', 'file.completed', 'green'],
  rejected: ['file.rejectedByMe', 'file.rejected', 'red'],
  interrupted: ['file.interrupted', 'file.interrupted', 'red'],
  expired: ['file.expired', 'file.expired', 'red'],
  cancelled: ['file.cancelled', 'file.cancelled', 'red'],
  cancelled_by_peer: ['file.cancelledByPeer', 'file.cancelledByPeer', 'red'],
  paused_local: ['file.pausedLocal', 'file.pausedLocal', 'amber'],
  paused_peer: ['file.pausedPeer', 'file.pausedPeer', 'amber'],
  paused_network_unstable: ['file.pausedNetworkUnstable', 'file.pausedNetworkUnstable', 'amber'],
  failed: ['file.errFailed', 'file.sendFailed', 'red'],
}

export interface StatusLine {
  /** Text key; `queued` asks for the queued text with its place. */
  key: string | null
  tone: Tone
  queuePosition?: number
}

export function statusLine(m: LoadedMessage, queuePosition: number | null): StatusLine {
  if (queuePosition !== null) return { key: 'file.queued', tone: 'amber', queuePosition }
  const row = STATUS_TEXT[m.status]
  if (!row) return { key: null, tone: 'grey' }
  return { key: m.direction === 'incoming' ? row[0] : row[1], tone: row[2] }
}

const NOT_RUNNING = new Set([
  'cancelled',
  'cancelled_by_peer',
  'failed',
  'completed',
  'rejected',
  'paused_local',
  'paused_peer',
  'paused_network_unstable',
])
const PAUSED = new Set(['paused_local', 'paused_peer', 'paused_network_unstable'])

export type ActionArea = 'offer' | 'cancelOffer' | 'resume' | 'running' | 'completed' | 'paused' | null

/** The one action area a card shows: the first row that matches. */
export function actionArea(m: LoadedMessage, hasProgress: boolean, queuePosition: number | null): ActionArea {
  if (awaitsAnswer(m)) return 'offer'
  if (m.status === 'pending_accept' && m.direction === 'outgoing') return 'cancelOffer'
  if (m.status === 'interrupted' || m.status === 'failed') return 'resume'
  if (queuePosition === null && hasProgress && !NOT_RUNNING.has(m.status)) return 'running'
  if (m.status === 'completed') return 'completed'
  if (PAUSED.has(m.status)) return 'paused'
  return null
}

export function progressPercent(p: { bytesSent: number; totalBytes: number } | undefined): number {
  if (!p || p.totalBytes === 0) return 0
  return Math.min(100, Math.round((p.bytesSent / Math.max(p.totalBytes, 1)) * 100))
}
