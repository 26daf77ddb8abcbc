import { defineStore } from 'pinia'
import { computed, shallowRef } from 'vue'
import { native } from '../bridge'
import { BUILTIN_AVATARS, builtinAvatar } from '../lib/avatars'
import { jpegThumbnail } from '../lib/thumbnail'

export type AvatarType = 'builtin' | 'custom'
const PNG_PREFIX = 'data:image/png;base64,'

export const useAvatarStore = defineStore('avatar', () => {
  const avatarType = shallowRef<AvatarType>('builtin')
  const avatarValue = shallowRef('1')
  const customUrl = shallowRef<string | null>(null)
  const loaded = shallowRef(false)
  const builtinAvatars = BUILTIN_AVATARS
  let loading: Promise<void> | null = null

  const myAvatarUrl = computed<string>(() => {
    if (avatarType.value === 'custom' && customUrl.value) return customUrl.value
    // Only a plain decimal number names a built-in; "custom_avatar.png" or "" fall back to 1.
    const k = /^\d+$/.test(avatarValue.value) ? Number(avatarValue.value) : NaN
    return builtinAvatar(k) ?? BUILTIN_AVATARS[0]
  })

  function getBuiltinUrl(i: number): string {
    return BUILTIN_AVATARS[i] ?? BUILTIN_AVATARS[0]
  }

  const write = (key: string, value: string) => native.set_setting_value({ key, value })

  async function setBuiltin(k: number): Promise<void> {
    avatarType.value = 'builtin'
    avatarValue.value = String(k)
    customUrl.value = null
    await write('avatar_type', 'builtin')
    await write('avatar_value', String(k))
  }

  async function setCustom(pngBase64: string): Promise<void> {
    const fileName = await native.save_custom_avatar({ base64Data: pngBase64 })
    avatarType.value = 'custom'
    avatarValue.value = fileName
    customUrl.value = PNG_PREFIX + pngBase64
    const thumbnail = await jpegThumbnail(pngBase64, 32, 0.6)
    await write('avatar_type', 'custom')
    await write('avatar_value', fileName)
    await write('avatar_thumbnail', thumbnail)
  }

  async function doLoad(): Promise<void> {
    try {
      const type = await native.get_setting_value({ key: 'avatar_type' })
      const value = await native.get_setting_value({ key: 'avatar_value' })
      if (type && value) {
        avatarType.value = type === 'custom' ? 'custom' : 'builtin'
        avatarValue.value = value
      } else {
        // A new installation starts with a random built-in avatar, stored at once.
        const k = 1 + Math.floor(Math.random() * BUILTIN_AVATARS.length)
        await setBuiltin(k).catch((e) => console.warn('storing the first avatar failed:', e))
      }
      if (avatarType.value === 'custom') {
        try {
          const data = await native.load_custom_avatar({ filename: avatarValue.value })
          if (data) customUrl.value = PNG_PREFIX + data
        } catch (e) {
          // This run shows built-in 1; the stored choice stays.
          console.warn('custom avatar unavailable:', e)
          avatarType.value = 'builtin'
          avatarValue.value = '1'
          customUrl.value = null
        }
      }
    } catch (e) {
      console.warn('avatar load failed:', e)
    } finally {
      loaded.value = true
    }
  }

  function load(): Promise<void> {
    if (loaded.value) return Promise.resolve()
    return (loading ??= doLoad().finally(() => {
      loading = null
    }))
  }

  return {
    avatarType,
    avatarValue,
    customUrl,
    loaded,
    builtinAvatars,
    myAvatarUrl,
    getBuiltinUrl,
    load,
    setBuiltin,
    setCustom,
  }
})
