import { defineStore } from 'pinia'
import { shallowRef } from 'vue'
import { native } from '../bridge'
import { autostart } from '../bridge/plugins'

export type Theme = 'system' | 'light' | 'dark'
const THEMES: readonly string[] = ['system', 'light', 'dark']

export const useSettingsStore = defineStore('settings', () => {
  const autoSave = shallowRef(false)
  const autoStart = shallowRef(false)
  const animations = shallowRef(true)
  const theme = shallowRef<Theme>('system')
  const loaded = shallowRef(false)
  // Start-up and a deferred auto-save may both ask before the first load has answered.
  let loading: Promise<void> | null = null

  const read = (key: string) => native.get_setting_value({ key })

  async function step(run: () => Promise<void>): Promise<void> {
    try {
      await run()
    } catch (e) {
      console.warn('settings load step failed:', e)
    }
  }

  async function doLoad(): Promise<void> {
    await step(async () => {
      autoSave.value = (await read('auto_save')) === 'true'
    })
    await step(async () => {
      animations.value = (await read('animations')) !== 'false'
    })
    await step(async () => {
      const t = await read('theme')
      if (typeof t === 'string' && THEMES.includes(t)) theme.value = t as Theme
    })
    try {
      autoStart.value = (await autostart.isEnabled()) === true
    } catch (e) {
      console.warn('autostart plugin unavailable:', e)
    }
    loaded.value = true
  }

  function load(): Promise<void> {
    if (loaded.value) return Promise.resolve()
    return (loading ??= doLoad().finally(() => {
      loading = null
    }))
  }

  async function store(key: string, value: string, what: string): Promise<void> {
    try {
      await native.set_setting_value({ key, value })
    } catch (e) {
      console.warn(`Failed to save ${what}:`, e)
    }
  }

  async function setAutoSave(on: boolean): Promise<void> {
    autoSave.value = on
    await store('auto_save', String(on), 'auto_save')
  }

  async function setAnimations(on: boolean): Promise<void> {
    animations.value = on
    await store('animations', String(on), 'animations')
  }

  async function setTheme(t: Theme): Promise<void> {
    theme.value = t
    await store('theme', t, 'theme')
  }

  async function setAutoStart(on: boolean): Promise<void> {
    try {
      await (on ? autostart.enable() : autostart.disable())
      autoStart.value = on
    } catch (e) {
      console.warn('Failed to toggle autostart:', e)
      try {
        autoStart.value = (await autostart.isEnabled()) === true
      } catch {
        // Keeps what it showed.
      }
    }
  }

  return { autoSave, autoStart, animations, theme, loaded, load, setAutoSave, setAnimations, setTheme, setAutoStart }
})
