// Records as the native commands and window events give them to the page.

export type Platform = 'windows' | 'macos' | 'linux' | 'ios' | 'android' | (string & {})

export interface DeviceItem {
  id: string
  name: string
  platform: Platform
  ip: string
  port: number
  fingerprint: string
  nickname: string | null
  avatar: string | null
  remark?: string
  is_pinned: boolean
  is_muted: boolean
  is_hidden: boolean
}

/** A discovered device as "device-discovered" carries it. */
export interface DeviceInfo {
  id: string
  name: string
  platform: Platform
  ip: string
  port: number
  fingerprint: string
  nickname: string | null
  avatar: string | null
}

export interface SessionRecord {
  id: string
  peer_device_id: string
  last_message_at: string | null
  last_message_preview: string | null
}

export type MessageDirection = 'incoming' | 'outgoing'

export interface MessageRecord {
  id: string
  session_id: string
  msg_type: string
  /** The payload as JSON text. */
  payload: string
  status: string
  created_at: string
  direction: MessageDirection | (string & {})
}

export type ParsedPayload = Record<string, unknown> & { __corrupted__?: true }

/** A message held by the session store: the record plus its parsed payload. */
export interface LoadedMessage extends MessageRecord {
  payloadParsed: ParsedPayload
}

export interface UnreadEntry {
  device_id: string
  count: number
}

export interface TransferProgressPayload {
  taskId: string
  completedChunks: number
  totalChunks: number
  bytesSent: number
  totalBytes: number
}

export interface NewSessionPayload {
  session_id: string
  device_id: string
  device_name: string
  device_ip: string
  device_port: number
  device_platform: string
  device_nickname: string | null
  device_avatar: string | null
}

export interface IncomingMessagePayload {
  session_id: string
  device_id: string
  message_id: string
  msg_type: string
  payload: string
  created_at: string
}

export interface FileResponsePayload {
  task_id: string
  session_id: string
  accepted: boolean
  cancelled: boolean
  failed: boolean
  code: string | null
}

export interface MessageUpdatedPayload {
  message_id: string
  session_id: string
  status: string
  payload: string
}

/** The native window events and their payloads. */
export interface NativeEventMap {
  'device-discovered': DeviceInfo
  'device-lost': { device_id: string }
  'new-session': NewSessionPayload
  'incoming-message': IncomingMessagePayload
  'session-disconnected': { session_id: string }
  'transfer-progress': TransferProgressPayload
  'file-response': FileResponsePayload
  'message-updated': MessageUpdatedPayload
  'slot-reconnecting': { session_id: string; slot_index: number; attempt: number }
  'slot-reconnected': { session_id: string; slot_index: number }
  'slot-reconnect-failed': { session_id: string; slot_index: number }
  'task-queued': { task_id: string; position: number }
  'task-dequeued': { task_id: string }
  'transfer-stalled': { task_id: string; stalled_seconds: number }
  'unread-changed': UnreadEntry
  'quit-confirm-needed': number
}

export type NativeEventName = keyof NativeEventMap

/** One usable address of this machine. */
export interface LocalIpEntry {
  ip: string
  iface: string
}

/** The quoted message a text carries. */
export interface MessageQuote {
  message_id: string
  author: string
  type: string
  preview: string
}

export interface FavoriteRecord {
  id: string
  message_id: string
  msg_type: string
  content_preview: string | null
  favorited_at: string
  file_path: string | null
  peer_device_id: string | null
  peer_device_name: string | null
  name: string | null
  use_count: number
  last_used_at: string | null
  is_pinned: boolean
  file_exists: boolean
}

/** A path as the native side first sees it, before any size of a folder is summed. */
export interface QuickInfo {
  name: string
  size: number
  is_dir: boolean
}

/** What a started file or folder send answers. */
export interface SendResult {
  message_id: string
  task_id: string
}

export interface DiagnosticCheck {
  name: string
  passed: boolean
  detail: string
  error_code?: string | null
}
