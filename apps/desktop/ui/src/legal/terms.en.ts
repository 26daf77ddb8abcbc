export default `# Vantorile Terms of Use

**Last updated:** 2026-12-01 · **Effective:** 2026-12-01

## 1. The service

Vantorile is a program that sends files and messages directly between devices on the same local network. It runs without accounts or servers of ours; every transfer goes from one of your devices to another.

## 2. Acceptable use

- Send only content you have the right to share
- Do not use Vantorile to break the law or to harm other people's devices or networks
- Turn on automatic acceptance of files only on networks you trust

## 3. Intellectual property

Vantorile, its name, icon and artwork belong to their makers. Files and messages you send remain yours.

## 4. Disclaimer

Vantorile is provided **as is**, without warranty of any kind. Keep copies of files that matter to you; we are not liable for lost or damaged data.

## 5. Changes to these terms

New terms ship with an update of Vantorile and the date above changes with them. Using a version after an update means accepting its terms.

## 6. Termination

You may stop using Vantorile at any time by uninstalling it. These terms end for you when you do.

## 7. Governing law and disputes

These terms are governed by the law of the place where you use Vantorile. We will first try to settle any dispute by talking with you.

## 8. Open-source components

Vantorile is built with open-source components, among them Vue, Pinia, vue-i18n, Tailwind CSS, OpenSSL, SQLite, Asio, GTK and WebKitGTK. Each keeps its own licence.

## 9. Contact us

> Questions about these terms: **support@vantorile.example**
`
