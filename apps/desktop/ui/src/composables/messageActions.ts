import { shallowRef } from 'vue'
import { native } from '../bridge'
import { i18n } from '../i18n'
import { fileDisplayName } from '../lib/files'
import {
  fullMenuItems,
  hasNoMenu,
  MENU_H_FULL,
  MENU_H_SELECTED,
  menuPosition,
  rangeBetween,
  type MenuItem,
} from '../lib/messageMenu'
import { useFavoritesStore } from '../stores/favorites'
import { useSessionStore } from '../stores/session'
import type { DeviceItem, LoadedMessage } from '../types/records'
import type { Notices, useFileHost } from './fileHost'

const FAVORITE_NOTICE_MS = 1500
const FAILED_MS = 2000

export interface MenuState {
  x: number
  y: number
  message: LoadedMessage
  selectedText: string | null
  items: MenuItem[]
}

export interface ActionsContext {
  notices: Notices
  host: ReturnType<typeof useFileHost>
  quote: (m: LoadedMessage) => void
  openSession: () => string
}

const t = (key: string) => i18n.global.t(key)

function selectionInside(el: Element | null): string | null {
  const sel = window.getSelection()
  if (!el || !sel || sel.isCollapsed) return null
  const text = sel.toString()
  if (text.trim() === '') return null
  if (!sel.anchorNode || !sel.focusNode || !el.contains(sel.anchorNode) || !el.contains(sel.focusNode)) return null
  return text
}
const hasWindowSelection = () => {
  const sel = window.getSelection()
  return !!sel && !sel.isCollapsed && sel.toString().trim() !== ''
}
const clearSelection = () => window.getSelection()?.removeAllRanges()

/** The message menu, the forward dialog and multi-select mode of the chat view. */
export function useMessageActions(ctx: ActionsContext) {
  const session = useSessionStore()
  const favorites = useFavoritesStore()
  const menu = shallowRef<MenuState | null>(null)
  const forwarding = shallowRef<LoadedMessage[] | null>(null)
  const multi = shallowRef(false)
  const selected = shallowRef<ReadonlySet<string>>(new Set())
  let selectionAtPress = false
  let drag: { anchor: string; dragging: boolean } | null = null

  const textOf = (m: LoadedMessage) => {
    if (m.msg_type === 'text' || m.msg_type === 'voice') {
      const v = m.payloadParsed.text
      return typeof v === 'string' ? v : m.payload
    }
    return fileDisplayName(m.payloadParsed, t('file.file'))
  }

  /** Right press on a bubble: notes whether a selection stood then. */
  function notePress(e: MouseEvent) {
    if (e.button === 2) selectionAtPress = hasWindowSelection()
  }

  function openMenu(e: MouseEvent, m: LoadedMessage, rowEl: Element | null) {
    e.preventDefault()
    if (hasNoMenu(m)) return
    const onLink = e.target instanceof Element && !!e.target.closest('a,[data-testid="bubble-link"]')
    let selectedText: string | null = null
    if (!onLink && selectionAtPress) selectedText = selectionInside(rowEl)
    if (selectedText === null) clearSelection()
    selectionAtPress = false
    const height = selectedText === null ? MENU_H_FULL : MENU_H_SELECTED
    const items: MenuItem[] =
      selectedText === null ? fullMenuItems(m, ctx.host.menuItems(m), Date.now()) : ['copy', 'multiSelect', 'quote']
    menu.value = {
      ...menuPosition(e.clientX, e.clientY, height, window.innerWidth, window.innerHeight),
      message: m,
      selectedText,
      items,
    }
  }
  const closeMenu = () => (menu.value = null)
  /** Once drawn: kept inside the window by the height it really has, taller than assumed or not. */
  function fitMenu(height: number) {
    const m = menu.value
    if (!m) return
    const at = menuPosition(m.x, m.y, height, window.innerWidth, window.innerHeight)
    if (at.x !== m.x || at.y !== m.y) menu.value = { ...m, ...at }
  }

  const writeClipboard = (text: string) => navigator.clipboard?.writeText(text).catch(() => {})

  async function reloadAfterChange() {
    await session.reloadActiveMessages().catch((e) => console.warn('reload after change failed:', e))
    session.refreshSessions().catch((e) => console.warn('refreshSessions failed:', e))
  }

  async function favorite(m: LoadedMessage) {
    if (favorites.isFavorited(m.id)) return ctx.notices.showInfo(t('file.favorited'), FAVORITE_NOTICE_MS)
    const ok = await favorites.addFavorite(m.id, m.session_id)
    ctx.notices.showInfo(t(ok ? 'file.favorited' : 'chat.operationFailed'), FAVORITE_NOTICE_MS)
  }

  async function recall(m: LoadedMessage) {
    try {
      await native.recall_message({ messageId: m.id })
    } catch {
      return ctx.notices.showError(t('chat.operationFailed'), FAILED_MS)
    }
    await reloadAfterChange()
  }

  function remove(m: LoadedMessage) {
    ctx.host.askConfirm(t('chat.deleteConfirm'), async () => {
      try {
        await native.delete_message({ messageId: m.id })
      } catch {
        ctx.notices.showError(t('chat.operationFailed'), FAILED_MS)
        return
      }
      await reloadAfterChange()
    })
  }

  async function choose(item: MenuItem) {
    const state = menu.value
    menu.value = null
    if (!state) return
    const m = state.message
    switch (item) {
      case 'copy':
        if (state.selectedText !== null) return writeClipboard(state.selectedText)
        if (m.msg_type === 'file') return ctx.host.copyImage(m)
        return writeClipboard(textOf(m))
      case 'saveAs':
        return ctx.host.saveAs(m)
      case 'openFile':
        return ctx.host.openFile(m)
      case 'showInFolder':
        return ctx.host.openFolder(m)
      case 'forward':
        forwarding.value = [m]
        return
      case 'favorite':
        return favorite(m)
      case 'multiSelect':
        return enterMulti([m.id])
      case 'quote':
        return ctx.quote(m)
      case 'recall':
        return recall(m)
      case 'delete':
        return remove(m)
    }
  }

  /**
   * Sends the messages' texts (a file goes as its name) to the chosen device. Only the
   * chosen device's session is needed, so this works while the open device is offline.
   */
  async function forwardTo(device: DeviceItem) {
    const list = forwarding.value ?? []
    forwarding.value = null
    try {
      const sessionId = await native.connect_to_device({ device })
      for (const m of list) await native.send_text({ sessionId, text: textOf(m), quote: null })
    } catch {
      ctx.notices.showError(t('chat.sendFailed'), FAILED_MS)
    }
  }
  const closeForward = () => (forwarding.value = null)

  // ------------------------------------------------------------ multi-select
  function enterMulti(ids: string[]) {
    multi.value = true
    selected.value = new Set(ids)
  }
  function leaveMulti() {
    multi.value = false
    selected.value = new Set()
    drag = null
  }
  function toggle(id: string) {
    const next = new Set(selected.value)
    if (!next.delete(id)) next.add(id)
    selected.value = next
  }
  const selectedInOrder = () => session.messages.filter((m) => selected.value.has(m.id))

  const NO_DRAG = 'button,a,input,textarea,[data-testid="text-bubble"],.selectable'
  function rowDown(e: MouseEvent, id: string) {
    if (e.button !== 0) return
    if (e.target instanceof Element && e.target.closest(NO_DRAG)) return
    drag = { anchor: id, dragging: false }
  }
  function rowEnter(id: string) {
    if (!drag || (!drag.dragging && id === drag.anchor)) return
    drag.dragging = true
    if (!multi.value) multi.value = true
    selected.value = new Set(
      rangeBetween(
        session.messages.map((m) => m.id),
        drag.anchor,
        id,
      ),
    )
  }
  function rowUp(e: MouseEvent, id: string) {
    if (e.button !== 0) return
    const dragged = drag?.dragging === true
    drag = null
    if (multi.value && !dragged) toggle(id)
  }
  const viewUp = () => (drag = null)

  async function favoriteSelected() {
    const list = selectedInOrder()
    if (list.length === 0) return
    const sessionId = list[0].session_id || ctx.openSession()
    const ok =
      list.length === 1
        ? await favorites.addFavorite(list[0].id, sessionId)
        : await favorites.addGroupFavorite(
            list.map((m) => m.id),
            sessionId,
          )
    ctx.notices.showInfo(t(ok ? 'file.favorited' : 'chat.operationFailed'), FAVORITE_NOTICE_MS)
    leaveMulti()
  }

  function deleteSelected() {
    const ids = selectedInOrder().map((m) => m.id)
    if (ids.length === 0) return
    ctx.host.askConfirm(t('chat.deleteConfirm'), async () => {
      for (const messageId of ids) {
        try {
          await native.delete_message({ messageId })
        } catch (e) {
          console.warn('delete_message failed:', e)
        }
      }
      await reloadAfterChange()
      leaveMulti()
    })
  }

  function forwardSelected() {
    const list = selectedInOrder()
    if (list.length) forwarding.value = list
  }

  return {
    menu,
    forwarding,
    multi,
    selected,
    notePress,
    openMenu,
    closeMenu,
    fitMenu,
    choose,
    forwardTo,
    closeForward,
    enterMulti,
    leaveMulti,
    toggle,
    rowDown,
    rowEnter,
    rowUp,
    viewUp,
    favoriteSelected,
    deleteSelected,
    forwardSelected,
  }
}
