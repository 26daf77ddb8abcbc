import { reactive, onBeforeUnmount, onMounted, shallowRef } from 'vue'
import { useI18n } from 'vue-i18n'
import { errorText, native } from '../bridge'
import { clipboard, dialog } from '../bridge/plugins'
import type { Language } from '../i18n'
import { useSettingsStore } from '../stores/settings'
import type { DeviceItem, DiagnosticCheck } from '../types/records'

/**
 * What the settings dialog shows and does, for both tabs: the values are read once when it
 * opens, in order, and outlive a change of tab; nothing is written after the dialog closed.
 */
export function useSettingsForm() {
  const settings = useSettingsStore()
  const { locale, t: i18nT } = useI18n()

  const device = shallowRef<DeviceItem | null>(null)
  const receiveDir = shallowRef('')
  const nickname = shallowRef('')
  const version = shallowRef('')
  const results = shallowRef<DiagnosticCheck[]>([])
  const running = shallowRef(false)
  const savingFolder = shallowRef(false)
  // A refused folder: our short text, the native reason beside it.
  const folderError = shallowRef<{ text: string; detail: string } | null>(null)
  const savingNickname = shallowRef(false)
  const nicknameSaved = shallowRef(false)
  const fingerprintCopied = shallowRef(false)

  let alive = true
  const timers = new Set<ReturnType<typeof setTimeout>>()
  function flash(flag: typeof nicknameSaved) {
    flag.value = true
    const t = setTimeout(() => {
      timers.delete(t)
      flag.value = false
    }, 2000)
    timers.add(t)
  }

  async function open() {
    try {
      const d = await native.get_device_info()
      if (alive) device.value = d
    } catch (e) {
      console.warn('Failed to get device info:', e)
    }
    try {
      const dir = await native.get_receive_dir()
      if (alive) receiveDir.value = dir
    } catch (e) {
      console.warn('Failed to get receive dir:', e)
    }
    try {
      const n = await native.get_nickname()
      if (alive) nickname.value = n ?? ''
    } catch (e) {
      console.warn('Failed to get nickname:', e)
    }
    try {
      const v = await native.get_app_version()
      if (alive) version.value = v
    } catch {
      // The version row simply stays without a number.
    }
    await settings.load()
  }

  onMounted(() => {
    void open()
  })

  onBeforeUnmount(() => {
    alive = false
    for (const t of timers) clearTimeout(t)
  })

  async function saveNickname() {
    if (savingNickname.value) return
    savingNickname.value = true
    try {
      await native.set_nickname({ nickname: nickname.value })
      flash(nicknameSaved)
    } catch (e) {
      console.warn('Failed to save nickname:', e)
    } finally {
      savingNickname.value = false
    }
  }

  async function switchLanguage(code: Language) {
    locale.value = code
    document.documentElement.lang = code
    try {
      await native.set_setting_value({ key: 'language', value: code })
    } catch (e) {
      console.warn('Failed to save language:', e)
    }
  }

  async function changeFolder() {
    let chosen: string | string[] | null
    try {
      chosen = await dialog.open({ directory: true, multiple: false, title: i18nT('dialog.selectDownloadDir') })
    } catch (e) {
      console.warn('Failed to set receive dir:', e)
      return
    }
    const dir = Array.isArray(chosen) ? chosen[0] : chosen
    if (!dir) return
    savingFolder.value = true
    folderError.value = null
    try {
      await native.set_receive_dir({ dir })
      if (alive) receiveDir.value = dir
    } catch (e) {
      console.warn('Failed to set receive dir:', e)
      if (alive) folderError.value = { text: i18nT('chat.saveFailed'), detail: errorText(e, '') }
    } finally {
      savingFolder.value = false
    }
  }

  async function copyFingerprint() {
    const fp = device.value?.fingerprint ?? ''
    try {
      if (navigator.clipboard?.writeText) await navigator.clipboard.writeText(fp)
      else await clipboard.writeText(fp)
      flash(fingerprintCopied)
    } catch (e) {
      // Some web views keep the clipboard API to themselves; the shell's clipboard still works.
      try {
        await clipboard.writeText(fp)
        flash(fingerprintCopied)
      } catch {
        console.warn('Failed to copy fingerprint:', e)
      }
    }
  }

  async function runDiagnostics() {
    if (running.value) return
    running.value = true
    try {
      const list = await native.run_diagnostics()
      if (alive) results.value = list
    } catch (e) {
      console.warn('Diagnostics failed:', e)
    } finally {
      running.value = false
    }
  }

  return reactive({
    device,
    receiveDir,
    nickname,
    version,
    results,
    running,
    savingFolder,
    folderError,
    savingNickname,
    nicknameSaved,
    fingerprintCopied,
    saveNickname,
    switchLanguage,
    changeFolder,
    copyFingerprint,
    runDiagnostics,
  })
}

export type SettingsForm = ReturnType<typeof useSettingsForm>
