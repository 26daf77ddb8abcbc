import { describe, expect, it } from 'vitest'
import { loopbackPicturesAllowed, previewImageAllowed } from './previewImage'

describe('link card picture', () => {
  it.each([
    ['https on a public host', 'https://cdn.example.com/a.png', false, true],
    ['http on a public address', 'http://93.184.216.34/a.png', false, true],
    ['relative', '/img/a.png', false, false],
    ['protocol-relative', '//cdn.example.com/a.png', false, false],
    ['data address', 'data:image/png;base64,AAAA', false, false],
    ['file address', 'file:///etc/passwd', false, false],
    ['loopback', 'http://127.0.0.1:8080/a.png', false, false],
    ['loopback written as a number', 'http://2130706433/a.png', false, false],
    ['loopback in hex', 'http://0x7f.0.0.1/a.png', false, false],
    ['localhost', 'http://localhost/a.png', false, false],
    ['a localhost name', 'http://app.localhost/a.png', false, false],
    ['LAN', 'http://192.168.1.10/a.png', false, false],
    ['private 10/8', 'https://10.1.2.3/a.png', false, false],
    ['link-local metadata', 'http://169.254.169.254/latest', false, false],
    ['IPv6 loopback', 'http://[::1]/a.png', false, false],
    ['IPv6 mapped loopback', 'http://[::ffff:127.0.0.1]/a.png', false, false],
    ['IPv6 unique local', 'http://[fd00::1]/a.png', false, false],
    ['IPv6 link-local', 'http://[fe80::1]/a.png', false, false],
    ['IPv6 public', 'http://[2001:db8::1]/a.png', false, true],
    ['loopback with the test switch', 'http://127.0.0.1:8080/a.png', true, true],
    ['another loopback address with the test switch', 'http://127.0.0.2/a.png', true, false],
  ])('%s', (_, url, loopback, allowed) => expect(previewImageAllowed(url, loopback)).toBe(allowed))

  it('the test switch needs the test transport in the page address', () => {
    expect(loopbackPicturesAllowed({ search: '?bridge=ws&token=t&linkPreviewLoopback=1' })).toBe(true)
    expect(loopbackPicturesAllowed({ search: '?linkPreviewLoopback=1' })).toBe(false)
    expect(loopbackPicturesAllowed({ search: '?bridge=ws&token=t' })).toBe(false)
  })
})
