import { describe, expect, it } from 'vitest'
import { AVATAR_GRADIENTS, avatarGradient, avatarInitial, avatarUrl, displayName } from './device'
import { BUILTIN_AVATARS } from './avatars'

describe('display helpers', () => {
  it.each([
    [{ remark: 'Boss', nickname: 'Nick', name: 'host' }, 'Boss'],
    [{ remark: '', nickname: 'Nick', name: 'host' }, 'Nick'],
    [{ nickname: null, name: 'host' }, 'host'],
    [{ name: '' }, ''],
    [null, ''],
  ])('displayName(%j) is %j', (device, name) => {
    expect(displayName(device)).toBe(name)
  })

  it.each([
    ['builtin:1', BUILTIN_AVATARS[0]],
    ['builtin:30', BUILTIN_AVATARS[29]],
    ['builtin:0', null],
    ['builtin:31', null],
    ['builtin:', null],
    ['builtin:x', null],
    ['custom:QUJD', 'data:image/jpeg;base64,QUJD'],
    ['custom:', null],
    ['https://example.com/a.png', null],
    ['', null],
    [null, null],
  ])('avatarUrl(%j)', (avatar, url) => {
    expect(avatarUrl(avatar)).toBe(url)
  })

  it('picks the tile colour from a 32-bit hash of the id', () => {
    expect(avatarGradient('')).toBe('from-blue-400 to-indigo-500')
    expect(avatarGradient('a')).toBe(AVATAR_GRADIENTS[97 % 10])
    // h wraps: "device_…" ids are long enough to overflow 32 bits many times.
    const id = 'device_0123456789abcdef0123456789abcdef'
    let h = 0
    for (const c of id) h = Number(BigInt.asIntN(32, BigInt(h) * 31n + BigInt(c.charCodeAt(0))))
    expect(avatarGradient(id)).toBe(AVATAR_GRADIENTS[Math.abs(h) % 10])
  })

  it.each([
    ['bob', 'B'],
    ['张三', '张'],
    ['😀smile', '😀'],
    ['', '?'],
    [null, '?'],
  ])('avatarInitial(%j) is %j', (name, initial) => {
    expect(avatarInitial(name)).toBe(initial)
  })
})

describe('built-in avatars', () => {
  const inline = import.meta.glob<string>('../assets/avatars/*.png', {
    eager: true,
    query: '?inline',
    import: 'default',
  })

  it('are 30 square 128 x 128 PNG images in numeric order', () => {
    expect(BUILTIN_AVATARS).toHaveLength(30)
    BUILTIN_AVATARS.forEach((url, i) => {
      expect(url).toMatch(new RegExp(`/${i + 1}\\.png$`))
      const data = inline[`../assets/avatars/${i + 1}.png`]
      const head = atob(data.slice(data.indexOf(',') + 1, data.indexOf(',') + 33))
      const u32 = (at: number) => [0, 1, 2, 3].reduce((v, k) => v * 256 + head.charCodeAt(at + k), 0)
      expect(head.slice(1, 4)).toBe('PNG')
      expect([u32(16), u32(20)]).toEqual([128, 128])
    })
  })
})
