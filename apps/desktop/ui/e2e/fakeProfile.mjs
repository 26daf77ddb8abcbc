// Adds what the settings, avatar and QR flows need to the in-page native model: the receive
// folder and its picker answer, version, diagnostics, the pairing link, the custom avatar file,
// the clipboard and an XDG autostart entry that enable and disable write and remove.
export function installProfileCommands(page, initial = {}) {
  return page.addInitScript((initial) => {
    const { state, commands } = window.__fake
    const b64url = (text) =>
      btoa(String.fromCharCode(...new TextEncoder().encode(text)))
        .replace(/\+/g, '-')
        .replace(/\//g, '_')
        .replace(/=+$/, '')
    Object.assign(state, {
      fingerprint: 'sha256:' + '0123456789abcdef'.repeat(4),
      receiveDir: '/home/a/Downloads',
      dialogAnswer: null,
      clipboard: null,
      files: {},
      autostartPath: '/tmp/xdg-a/autostart/vantorile.desktop',
      diagnostics: [
        { name: 'UDP Broadcast', passed: true, detail: 'sent 14 bytes to 255.255.255.255:42424', error_code: null },
        { name: 'TCP Listen', passed: true, detail: 'listening on 0.0.0.0:42425', error_code: null },
        { name: 'Network Interfaces', passed: false, detail: 'no usable interface', error_code: 'ENETDOWN' },
      ],
      ...initial,
    })
    Object.assign(commands, {
      get_device_info: () => ({
        id: state.self.id,
        name: state.self.name,
        platform: 'linux',
        ip: state.self.ips[0]?.ip ?? '',
        port: 42425,
        fingerprint: state.fingerprint,
        nickname: state.nickname || null,
        avatar: null,
        is_pinned: false,
        is_muted: false,
        is_hidden: false,
      }),
      get_receive_dir: () => state.receiveDir,
      set_receive_dir: ({ dir }) => ((state.receiveDir = dir), null),
      get_app_version: () => '0.7.3',
      run_diagnostics: () => state.diagnostics,
      qr_payload_for_self: () => {
        const p = {
          v: 1,
          ip: state.self.ips[0]?.ip ?? '127.0.0.1',
          port: 42425,
          device_id: state.self.id,
          name: state.self.name,
          platform: 'linux',
          fingerprint: state.fingerprint,
          instance_id: '3f2b8c1e-1d2a-4c5b-9e8f-0a1b2c3d4e5f',
          issued_at: Math.floor(Date.now() / 1000),
        }
        return (state.lastQr = `vantorile://connect/v1?data=${b64url(JSON.stringify(p))}`)
      },
      save_custom_avatar: ({ base64Data }) => (
        (state.files['avatars/custom_avatar.png'] = base64Data),
        'custom_avatar.png'
      ),
      load_custom_avatar: ({ filename }) => {
        const data = state.files[`avatars/${filename}`]
        if (!data) throw 'No such file or directory (os error 2)'
        return data
      },
      'plugin:dialog|open': () => state.dialogAnswer,
      'plugin:clipboard-manager|write_text': ({ text }) => ((state.clipboard = text), null),
      'plugin:autostart|is_enabled': () => state.autostartPath in state.files,
      'plugin:autostart|enable': () => (
        (state.files[state.autostartPath] = '[Desktop Entry]\nType=Application\nName=Vantorile\n'),
        null
      ),
      'plugin:autostart|disable': () => (delete state.files[state.autostartPath], null),
    })
  }, initial)
}
