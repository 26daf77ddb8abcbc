import { computed, shallowRef } from 'vue'
import { errorText, native } from '../bridge'
import { i18n } from '../i18n'
import { deviceFromConnectResult, parsePort } from '../lib/contacts'
import { useDiscoveryStore } from '../stores/discovery'
import type { DeviceItem } from '../types/records'

/** The connect-by-address dialog of the contacts panel; `connected` gets the device reached. */
export function useManualConnect(connected: (device: DeviceItem) => void) {
  const discovery = useDiscoveryStore()
  const open = shallowRef(false)
  const ip = shallowRef('')
  const port = shallowRef('')
  const busy = shallowRef(false)
  // A text key (drawn in the current language) and the native words behind it, if any.
  const error = shallowRef<{ key: string; detail: string } | null>(null)
  const errorShown = computed(() => (error.value ? i18n.global.t(error.value.key) : ''))

  async function submit() {
    const address = ip.value.trim()
    if (busy.value || !address) return
    busy.value = true
    error.value = null
    try {
      const r = await native.connect_by_ip({ ip: address, port: parsePort(port.value) })
      await Promise.allSettled([discovery.refreshDevices(), discovery.refreshRecentDevices()])
      open.value = false
      ip.value = ''
      port.value = ''
      connected(deviceFromConnectResult(r))
    } catch (e) {
      const text = errorText(e, '')
      error.value = text.includes('SELF_CONNECT')
        ? { key: 'contacts.selfConnect', detail: '' }
        : { key: 'contacts.connectFailed', detail: text }
    } finally {
      busy.value = false
    }
  }
  function cancel() {
    open.value = false
    error.value = null
  }
  return { open, ip, port, busy, error, errorShown, submit, cancel }
}
