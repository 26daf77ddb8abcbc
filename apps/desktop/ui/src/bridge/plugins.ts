/*
 * Shell plug-in calls the page makes, named "plugin:<module>|<command>". The shell admits
 * only its allow-list and only from the embedded page; a refused call fails like any other.
 *
 *   call                                   args                                         answer
 *   plugin:window|start_dragging           {}                                           null
 *   plugin:window|internal_toggle_maximize {}                                           null
 *   plugin:dialog|open                     {options: OpenDialogOptions}                 null (cancelled) | path | [path, ...]
 *   plugin:dialog|save                     {options: SaveDialogOptions}                 null (cancelled) | path
 *   plugin:shell|open                      {path: <http(s)/mailto/tel address>}         null
 *   plugin:clipboard-manager|write_text    {text}                                       null
 *   plugin:clipboard-manager|read_text     {}                                           text
 *   plugin:clipboard-manager|read_image    {}                                           {width, height, rgba: base64 of width*height*4 bytes}
 *   plugin:path|resolve_directory          {directory: "AppData"}                       absolute path of the shell's data folder
 *   plugin:path|join                       {paths: [text, ...]}                         path
 *   plugin:fs|mkdir                        {path, options: {recursive: boolean}}        null
 *   plugin:fs|exists                       {path}                                       boolean
 *   plugin:fs|write_file                   {path, data: base64 of the bytes}            null
 *   plugin:autostart|is_enabled            {}                                           boolean
 *   plugin:autostart|enable / disable      {}                                           null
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
  startDragging: () => invoke<null>('plugin:window|start_dragging'),
  toggleMaximize: () => invoke<null>('plugin:window|internal_toggle_maximize'),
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
  open: (options: OpenDialogOptions = {}) => invoke<string | string[] | null>('plugin:dialog|open', { options }),
  save: (options: SaveDialogOptions = {}) => invoke<string | null>('plugin:dialog|save', { options }),
}

export const shell = {
  open: (url: string) => invoke<null>('plugin:shell|open', { path: url }),
}

export const clipboard = {
  writeText: (text: string) => invoke<null>('plugin:clipboard-manager|write_text', { text }),
  readText: () => invoke<string>('plugin:clipboard-manager|read_text'),
  async readImage(): Promise<ClipboardImage> {
    const img = await invoke<{ width: number; height: number; rgba: string }>('plugin:clipboard-manager|read_image')
    return { width: img.width, height: img.height, rgba: base64ToBytes(img.rgba) }
  },
}

export const path = {
  appDataDir: () => invoke<string>('plugin:path|resolve_directory', { directory: 'AppData' }),
  join: (...paths: string[]) => invoke<string>('plugin:path|join', { paths }),
}

export const fs = {
  mkdir: (p: string, options: { recursive?: boolean } = {}) =>
    invoke<null>('plugin:fs|mkdir', { path: p, options: { recursive: options.recursive ?? false } }),
  exists: (p: string) => invoke<boolean>('plugin:fs|exists', { path: p }),
  writeFile: (p: string, data: Uint8Array) =>
    invoke<null>('plugin:fs|write_file', { path: p, data: bytesToBase64(data) }),
}

export const autostart = {
  isEnabled: () => invoke<boolean>('plugin:autostart|is_enabled'),
  enable: () => invoke<null>('plugin:autostart|enable'),
  disable: () => invoke<null>('plugin:autostart|disable'),
}
