import { builtinAvatar } from './avatars'

export interface NamedDevice {
  name?: string | null
  nickname?: string | null
  remark?: string | null
}

/** The first non-empty of remark, nickname and name. */
export function displayName(device: NamedDevice | null | undefined): string {
  if (!device) return ''
  return device.remark || device.nickname || device.name || ''
}

/** The picture for a device's avatar text, or null when the device is shown as a tile. */
export function avatarUrl(avatar: string | null | undefined): string | null {
  if (!avatar) return null
  const builtin = /^builtin:(\d+)$/.exec(avatar)
  if (builtin) return builtinAvatar(Number(builtin[1]))
  if (avatar.startsWith('custom:') && avatar.length > 'custom:'.length) {
    return `data:image/jpeg;base64,${avatar.slice('custom:'.length)}`
  }
  return null
}

// Literal class names: the stylesheet build keeps only classes it can find in the source.
export const AVATAR_GRADIENTS = [
  'from-blue-400 to-indigo-500',
  'from-emerald-400 to-teal-500',
  'from-orange-400 to-red-500',
  'from-purple-400 to-pink-500',
  'from-cyan-400 to-blue-500',
  'from-amber-400 to-orange-500',
  'from-rose-400 to-red-500',
  'from-violet-400 to-purple-500',
  'from-lime-400 to-green-500',
  'from-fuchsia-400 to-pink-500',
] as const

/** The tile colour of a device: a 32-bit string hash of its id picks one of ten gradients. */
export function avatarGradient(deviceId: string | null | undefined): string {
  let h = 0
  const id = deviceId ?? ''
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) | 0
  // Math.abs on a double: -2^31 stays 2^31 instead of overflowing.
  return AVATAR_GRADIENTS[Math.abs(h) % AVATAR_GRADIENTS.length]
}

/** The tile's letter: the name's first character in upper case, "?" for an empty name. */
export function avatarInitial(name: string | null | undefined): string {
  const first = name ? Array.from(name)[0] : undefined
  return first ? first.toUpperCase() : '?'
}
