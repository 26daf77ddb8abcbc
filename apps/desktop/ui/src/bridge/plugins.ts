/*
 * Shell plug-in calls the page makes, named "plugin:<module>|<command>". The shell admits
 * only its allow-list and only from the embedded page; a refused call fails like any other.
 *
 * The calls, their arguments and answers are PluginCallMap below.
 *
 * Window focus changes arrive as the native event "window-focus-changed" {focused: boolean}.
 * Files dragged onto the window arrive as "window-drag-enter" {paths, position: {x, y}},
 * "window-drag-over" {position}, "window-drag-drop" {paths, position} and "window-drag-leave"
 * (null); paths are absolute POSIX paths, positions logical pixels from the page's top left.
 *
 * fs calls are confined to the shell's data folder and below.
 */
import { invoke, listen, type Unlisten } from './index'

export interface DialogFilter {
  name: string
  extensions: string[]
}

export interface OpenDialogOptions {
  title?: string
  multiple?: boolean
  directory?: boolean
  defaultPath?: string
  filters?: DialogFilter[]
}

export interface SaveDialogOptions {
  title?: string
  defaultPath?: string
  filters?: DialogFilter[]
}

type Call<Args extends object | void, Answer> = { args: Args; answer: Answer }

export interface PluginCallMap {
  'plugin:window|start_dragging': Call<void, null>
  'plugin:window|internal_toggle_maximize': Call<void, null>
  /** null when cancelled; a list when `multiple`. */
  'plugin:dialog|open': Call<{ options: OpenDialogOptions }, string | string[] | null>
  /** null when cancelled. */
  'plugin:dialog|save': Call<{ options: SaveDialogOptions }, string | null>
  /** An http(s), mailto or tel address. */
  'plugin:shell|open': Call<{ path: string }, null>
  'plugin:clipboard-manager|write_text': Call<{ text: string }, null>
  'plugin:clipboard-manager|read_text': Call<void, string>
  /** rgba: base64 of width*height*4 bytes. */
  'plugin:clipboard-manager|read_image': Call<void, { width: number; height: number; rgba: string }>
  /** The absolute path of the shell's data folder. */
  'plugin:path|resolve_directory': Call<{ directory: 'AppData' }, string>
  'plugin:path|join': Call<{ paths: string[] }, string>
  'plugin:fs|mkdir': Call<{ path: string; options: { recursive: boolean } }, null>
  'plugin:fs|exists': Call<{ path: string }, boolean>
  /** data: base64 of the bytes. */
  'plugin:fs|write_file': Call<{ path: string; data: string }, null>
  'plugin:autostart|is_enabled': Call<void, boolean>
  'plugin:autostart|enable': Call<void, null>
  'plugin:autostart|disable': Call<void, null>
}

export interface ClipboardImage {
  width: number
  height: number
  /** RGBA pixels, row by row. */
  rgba: Uint8Array
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = ''
  const step = 0x8000
  for (let i = 0; i < bytes.length; i += step) {
    binary += String.fromCharCode(...bytes.subarray(i, i + step))
  }
  return btoa(binary)
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text)
  const out = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i)
  return out
}

export const appWindow = {
  startDragging: () => invoke('plugin:window|start_dragging'),
  toggleMaximize: () => invoke('plugin:window|internal_toggle_maximize'),
  onFocusChanged: (cb: (focused: boolean) => void): Unlisten =>
    listen('window-focus-changed', (p) =>
      cb(typeof p === 'object' && p !== null && (p as { focused?: unknown }).focused === true),
    ),
}

export interface DragPosition {
  x: number
  y: number
}

export type DragDropEvent =
  | { type: 'enter'; paths: string[]; position: DragPosition }
  | { type: 'over'; position: DragPosition }
  | { type: 'drop'; paths: string[]; position: DragPosition }
  | { type: 'leave' }

function dragPosition(p: unknown): DragPosition {
  const pos = typeof p === 'object' && p !== null ? (p as { position?: Partial<DragPosition> }).position : undefined
  return { x: typeof pos?.x === 'number' ? pos.x : 0, y: typeof pos?.y === 'number' ? pos.y : 0 }
}

function dragPaths(p: unknown): string[] {
  const paths = typeof p === 'object' && p !== null ? (p as { paths?: unknown }).paths : undefined
  return Array.isArray(paths) ? paths.filter((x): x is string => typeof x === 'string') : []
}

/** One callback for the four drag events of the window; the returned function unlistens all. */
export function onDragDropEvent(cb: (e: DragDropEvent) => void): Unlisten {
  const offs = [
    listen('window-drag-enter', (p) => cb({ type: 'enter', paths: dragPaths(p), position: dragPosition(p) })),
    listen('window-drag-over', (p) => cb({ type: 'over', position: dragPosition(p) })),
    listen('window-drag-drop', (p) => cb({ type: 'drop', paths: dragPaths(p), position: dragPosition(p) })),
    listen('window-drag-leave', () => cb({ type: 'leave' })),
  ]
  return () => offs.forEach((off) => off())
}

export const dialog = {
  open: (options: OpenDialogOptions = {}) => invoke('plugin:dialog|open', { options }),
  save: (options: SaveDialogOptions = {}) => invoke('plugin:dialog|save', { options }),
}

export const shell = {
  open: (url: string) => invoke('plugin:shell|open', { path: url }),
}

export const clipboard = {
  writeText: (text: string) => invoke('plugin:clipboard-manager|write_text', { text }),
  readText: () => invoke('plugin:clipboard-manager|read_text'),
  async readImage(): Promise<ClipboardImage> {
    const img = await invoke('plugin:clipboard-manager|read_image')
    return { width: img.width, height: img.height, rgba: base64ToBytes(img.rgba) }
  },
}

export const path = {
  appDataDir: () => invoke('plugin:path|resolve_directory', { directory: 'AppData' }),
  join: (...paths: string[]) => invoke('plugin:path|join', { paths }),
}

export const fs = {
  mkdir: (p: string, options: { recursive?: boolean } = {}) =>
    invoke('plugin:fs|mkdir', { path: p, options: { recursive: options.recursive ?? false } }),
  exists: (p: string) => invoke('plugin:fs|exists', { path: p }),
  writeFile: (p: string, data: Uint8Array) => invoke('plugin:fs|write_file', { path: p, data: bytesToBase64(data) }),
}

export const autostart = {
  isEnabled: () => invoke('plugin:autostart|is_enabled'),
  enable: () => invoke('plugin:autostart|enable'),
  disable: () => invoke('plugin:autostart|disable'),
}
