// Favorites, recall and delete for the in-page native model.
export function installFakeFavorites(page) {
  return page.addInitScript(() => {
    const f = window.__fake
    const { state, emit, commands, now } = f
    state.favorites = []
    const msg = (id) => state.messages.find((m) => m.id === id)
    const preview = (m) => {
      const p = JSON.parse(m.payload)
      return p.text ?? p.file_name ?? ''
    }
    const add = (rec) => {
      if (state.favorites.some((x) => x.message_id === rec.message_id)) return
      state.favorites.unshift({
        id: `fav${state.favorites.length + 1}`,
        favorited_at: now(),
        file_path: null,
        peer_device_id: 'dev-b',
        peer_device_name: 'Bob',
        name: null,
        use_count: 0,
        last_used_at: null,
        is_pinned: false,
        file_exists: true,
        ...rec,
      })
    }
    // Pictures the native side can draw, by favorite file name.
    state.favoriteThumbs = {}
    const thumbnail = commands.get_file_thumbnail
    Object.assign(commands, {
      get_file_thumbnail: (args) => state.favoriteThumbs[args.fileName] ?? thumbnail(args),
      list_favorites: () =>
        [...state.favorites].sort((a, b) => Number(b.is_pinned) - Number(a.is_pinned)).map((x) => ({ ...x })),
      check_favorites_status: () => null,
      add_to_favorites: ({ messageId }) => (
        add({ message_id: messageId, msg_type: 'text', content_preview: preview(msg(messageId)) }),
        null
      ),
      add_group_favorite: ({ messageIds }) => {
        const entries = messageIds
          .map((id) => msg(id))
          .map((m) => ({ msg_type: m.msg_type, content: preview(m), direction: m.direction, created_at: m.created_at }))
        add({
          message_id: `group-${messageIds.join('-')}`,
          msg_type: 'group',
          content_preview: JSON.stringify(entries),
        })
        return null
      },
      add_text_favorite: ({ text, name }) => (
        add({ message_id: `text-${Date.now()}`, msg_type: 'text', content_preview: text, name }),
        null
      ),
      add_file_favorite: ({ filePaths, name }) => (
        add({
          message_id: `file-${Date.now()}`,
          msg_type: 'file',
          content_preview: filePaths[0].split('/').pop(),
          file_path: filePaths[0],
          name,
        }),
        null
      ),
      rename_favorite: ({ id, name }) => ((state.favorites.find((x) => x.id === id).name = name), null),
      pin_favorite: ({ id, pinned }) => ((state.favorites.find((x) => x.id === id).is_pinned = pinned), null),
      remove_from_favorites: ({ messageId }) => (
        (state.favorites = state.favorites.filter((x) => x.message_id !== messageId)),
        null
      ),
      record_favorite_use: ({ id }) => ((state.favorites.find((x) => x.id === id).use_count += 1), null),
      recall_message: ({ messageId }) => {
        const m = msg(messageId)
        m.status = 'recalled'
        window.__peerPost?.({ kind: 'recall', id: messageId, text: preview(m) })
        return null
      },
      delete_message: ({ messageId }) => ((state.messages = state.messages.filter((m) => m.id !== messageId)), null),
    })
    const fromPeer = f.fromPeer
    f.fromPeer = (m) => {
      if (m.kind !== 'recall') return fromPeer(m)
      const mine = [...state.messages]
        .reverse()
        .find((x) => x.direction === 'incoming' && JSON.parse(x.payload).text === m.text)
      if (!mine) return
      mine.status = 'recalled'
      emit('message-updated', {
        message_id: mine.id,
        session_id: mine.session_id,
        status: 'recalled',
        payload: mine.payload,
      })
    }
  })
}
