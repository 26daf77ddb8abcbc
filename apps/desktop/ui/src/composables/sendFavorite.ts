import { native } from '../bridge'
import { i18n } from '../i18n'
import { groupText } from '../lib/favoriteRules'
import { useFavoritesStore, type FavoriteRecord } from '../stores/favorites'
import { useSessionStore } from '../stores/session'
import { showFailure, type Notices } from './fileHost'

/** Sends a favorite into the open conversation; no reconnect and no race on this path. */
export async function sendFavorite(
  f: FavoriteRecord,
  ctx: { sessionId: string; deviceId: string | null; deviceName: string; notices: Notices; scrollToBottom: () => void },
): Promise<void> {
  if (!ctx.sessionId) return
  const session = useSessionStore()
  const favorites = useFavoritesStore()
  const t = (k: string) => i18n.global.t(k)
  try {
    if (f.msg_type === 'text') {
      await session.sendText(ctx.sessionId, f.content_preview ?? '', null)
    } else if (f.msg_type === 'group') {
      const text = groupText({ ...f, content_preview: f.content_preview || '[]' }, t('chat.me'))
      if (text === null) await session.sendText(ctx.sessionId, f.content_preview ?? '', null)
      else if (text !== '') await session.sendText(ctx.sessionId, text, null)
    } else if ((f.msg_type === 'file' || f.msg_type === 'bundle') && f.file_path) {
      let paths: string[] = [f.file_path]
      if (f.msg_type === 'bundle') {
        try {
          const v = JSON.parse(f.file_path)
          if (Array.isArray(v)) paths = v.filter((p): p is string => typeof p === 'string')
        } catch {
          paths = [f.file_path]
        }
      }
      for (const filePath of paths) await native.send_file({ sessionId: ctx.sessionId, filePath })
      await session.reloadActiveMessages()
    }
    await favorites.recordUse(f.id, ctx.deviceId, ctx.deviceName)
    ctx.scrollToBottom()
  } catch (e) {
    showFailure(ctx.notices, 'chat.sendFailed', e)
  }
}
