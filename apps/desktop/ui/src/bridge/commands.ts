/*
 * The program commands the page calls: name -> arguments -> answer. `invoke` is typed by this
 * map (and the shell plug-in calls of plugins.ts), as `listen` is by the event map; the page
 * calls a command as `native.<name>(args)`, or through a store, never by a name in a string.
 * `void` arguments: the call sends `{}`; a `void` answer: the page reads none.
 */
import type { ConnectResult } from '../lib/contacts'
import type { LinkPreview } from '../lib/linkPreviews'
import type { FolderWorkerProgress, TransferSummary } from '../lib/transferDetails'
import type {
  DeviceItem,
  DiagnosticCheck,
  FavoriteRecord,
  LocalIpEntry,
  MessageQuote,
  MessageRecord,
  QuickInfo,
  SendResult,
  SessionRecord,
  UnreadEntry,
} from '../types/records'
import { invoke } from './index'

interface Command<Args extends object | void, Answer> {
  args: Args
  answer: Answer
}

/** Where a file of a message is on this machine: the sender's source, the receiver's copy. */
interface LocalFile {
  fileName: string
  sourcePath: string | null
  savedPath: string | null
}

export interface NativeCommandMap {
  // this device and the program
  get_device_info: Command<void, DeviceItem>
  get_nickname: Command<void, string | null>
  set_nickname: Command<{ nickname: string }, void>
  get_app_version: Command<void, string>
  get_local_ips: Command<void, LocalIpEntry[]>
  get_receive_dir: Command<void, string>
  set_receive_dir: Command<{ dir: string }, void>
  get_setting_value: Command<{ key: string }, string | null>
  set_setting_value: Command<{ key: string; value: string }, void>
  save_custom_avatar: Command<{ base64Data: string }, string>
  load_custom_avatar: Command<{ filename: string }, string>
  qr_payload_for_self: Command<void, string>
  run_diagnostics: Command<void, DiagnosticCheck[]>
  get_start_failure: Command<void, string | null>
  fix_stale_transfers: Command<void, void>
  confirm_quit: Command<void, void>
  update_badge_count: Command<{ count: number }, void>
  update_tray_tooltip: Command<{ count: number }, void>
  log_diag: Command<{ tag: string; payload: unknown }, void>

  // devices and sessions
  list_discovered_devices: Command<void, DeviceItem[]>
  list_recent_devices: Command<{ limit: number }, DeviceItem[]>
  connect_to_device: Command<{ device: DeviceItem }, string>
  connect_by_ip: Command<{ ip: string; port: number | null }, ConnectResult>
  set_device_pinned: Command<{ deviceId: string; pinned: boolean }, void>
  set_device_muted: Command<{ deviceId: string; muted: boolean }, void>
  update_device_remark: Command<{ deviceId: string; remark: string | null }, void>
  delete_device: Command<{ deviceId: string }, void>
  list_sessions: Command<void, SessionRecord[]>
  list_unread: Command<void, UnreadEntry[]>
  mark_read: Command<{ peerDeviceId: string }, void>

  // messages
  list_messages: Command<{ sessionId: string; limit: number; offset: number }, MessageRecord[]>
  list_messages_by_device: Command<{ deviceId: string; limit: number; offset: number }, MessageRecord[]>
  search_messages: Command<{ query: string; limit: number }, MessageRecord[]>
  send_text: Command<{ sessionId: string; text: string; quote: MessageQuote | null }, void>
  recall_message: Command<{ messageId: string }, void>
  delete_message: Command<{ messageId: string }, void>
  fetch_link_preview: Command<{ url: string }, LinkPreview>

  // files and transfers
  quick_file_info: Command<{ path: string }, QuickInfo>
  folder_recursive_size: Command<{ path: string }, number>
  send_file: Command<{ sessionId: string; filePath: string }, SendResult>
  send_folder: Command<{ sessionId: string; folderPath: string }, SendResult>
  respond_to_file: Command<{ sessionId: string; taskId: string; accept: boolean; targetDir?: string | null }, void>
  cancel_transfer: Command<{ taskId: string; sessionId: string }, void>
  cancel_paused_task: Command<{ taskId: string }, void>
  check_retry_source: Command<{ messageId: string }, { exists: boolean }>
  retry_transfer: Command<{ sessionId: string; messageId: string }, void>
  check_file_exists: Command<{ messageId: string }, boolean>
  get_folder_transfer_stats: Command<{ taskId: string }, TransferSummary | null>
  list_folder_workers: Command<{ taskId: string }, FolderWorkerProgress[]>
  open_file: Command<LocalFile, void>
  open_file_folder: Command<LocalFile, void>
  save_file_as: Command<LocalFile & { destPath: string }, void>
  copy_path_to_clipboard: Command<{ savedPath: string; isFolder: boolean }, void>
  get_file_thumbnail: Command<
    { fileName: string; sourcePath: string | null; savedPath?: string | null; maxSize: number },
    string
  >
  read_cached_thumbnail: Command<{ cacheName: string }, string>
  read_clipboard_file_paths: Command<void, string[]>
  read_clipboard_files: Command<void, string[]>

  // favorites
  list_favorites: Command<{ limit: number; offset: number }, FavoriteRecord[]>
  add_to_favorites: Command<{ messageId: string; sessionId: string }, void>
  add_group_favorite: Command<{ messageIds: string[]; sessionId: string }, void>
  add_text_favorite: Command<{ text: string; name: string | null }, void>
  add_file_favorite: Command<{ filePaths: string[]; name: string | null }, void>
  remove_from_favorites: Command<{ messageId: string }, void>
  rename_favorite: Command<{ id: string; name: string }, void>
  pin_favorite: Command<{ id: string; pinned: boolean }, void>
  record_favorite_use: Command<{ id: string; targetDeviceId: string | null; targetDeviceName: string | null }, void>
  check_favorites_status: Command<void, void>
}

/** The calls `invoke` takes, each with its arguments and answer: the commands and the plug-in calls. */
export type CallMap = NativeCommandMap & import('./plugins').PluginCallMap
export type CallName = keyof CallMap
export type CallAnswer<K extends CallName> = CallMap[K]['answer']
/** The argument list of a call: none when it takes no arguments. */
export type CallArgs<K extends CallName> = CallMap[K]['args'] extends void ? [] : [args: CallMap[K]['args']]

export type NativeCommands = {
  readonly [K in keyof NativeCommandMap]: (...args: CallArgs<K>) => Promise<CallAnswer<K>>
}

/** Every command of the map as a function; `native.send_text({ sessionId, text, quote })`. */
export const native: NativeCommands = new Proxy({} as NativeCommands, {
  // Not a thenable: `then` is no command, so handing `native` to `await` calls nothing.
  get: (_, name) =>
    typeof name === 'string' && name !== 'then'
      ? (args?: Record<string, unknown>) => (invoke as (cmd: string, a?: object) => Promise<unknown>)(name, args)
      : undefined,
})
