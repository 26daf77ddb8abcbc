import { computed, shallowRef, watch } from 'vue'
import { native } from '../bridge'
import { applyStoredLanguage } from '../i18n'
import { randomNickname } from '../lib/nicknames'
import { useDiscoveryStore } from '../stores/discovery'
import { useSettingsStore } from '../stores/settings'
import { useUnreadStore } from '../stores/unread'

/** Unread messages of listed contacts that are neither hidden nor muted. */
export function useBadgeCount() {
  const discovery = useDiscoveryStore()
  const unread = useUnreadStore()
  return computed(() =>
    discovery.contacts.reduce(
      (sum, e) => (e.device.is_hidden || e.device.is_muted ? sum : sum + unread.unreadFor(e.device.id)),
      0,
    ),
  )
}

/** Sends the badge and tray tooltip once at once and again whenever the number changes. */
export function watchBadge(): () => void {
  const count = useBadgeCount()
  return watch(
    count,
    (n) => {
      native.update_badge_count({ count: n }).catch((e) => console.warn('update_badge_count failed:', e))
      native.update_tray_tooltip({ count: n }).catch((e) => console.warn('update_tray_tooltip failed:', e))
    },
    { immediate: true },
  )
}

/** The system's colour scheme, followed live. */
function systemDarkRef() {
  const dark = shallowRef(false)
  const mq = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null
  if (!mq) return { dark, stop: () => {} }
  dark.value = mq.matches
  const onChange = (e: MediaQueryListEvent) => (dark.value = e.matches)
  mq.addEventListener('change', onChange)
  return { dark, stop: () => mq.removeEventListener('change', onChange) }
}

/** `dark` and `no-animations` on the root element, once the settings have loaded. */
export function watchTheme(root: HTMLElement = document.documentElement): () => void {
  const settings = useSettingsStore()
  const system = systemDarkRef()
  const stopWatch = watch(
    () => [settings.loaded, settings.theme, settings.animations, system.dark.value] as const,
    ([loaded, theme, animations, systemDark]) => {
      if (!loaded) return
      root.classList.toggle('dark', theme === 'dark' || (theme === 'system' && systemDark))
      root.classList.toggle('no-animations', !animations)
    },
    { immediate: true },
  )
  return () => {
    stopWatch()
    system.stop()
  }
}

export async function applyLanguageSetting(): Promise<void> {
  try {
    applyStoredLanguage(await native.get_setting_value({ key: 'language' }))
  } catch {
    // The default language stays.
  }
}

export async function seedNickname(browserLanguage: string = navigator.language): Promise<void> {
  try {
    const current = await native.get_nickname()
    if (typeof current === 'string' && current.trim() !== '') return
    await native.set_nickname({ nickname: randomNickname(browserLanguage) })
  } catch (e) {
    console.warn('Failed to seed default nickname:', e)
  }
}
