export default `# Vantorile Privacy Policy

**Last updated:** 2026-12-01 · **Effective:** 2026-12-01

## 1. Overview

Vantorile moves files and messages between your own devices on the same local network. It has **no accounts** and **no cloud servers**, and it collects **no personal data**. Nothing you send leaves your local network through us.

## 2. What is kept on your device

- The device key pair and certificate that identify this device
- Your nickname and avatar
- Conversation history, in an encrypted local database
- Favorites you save
- Received files, which stay unencrypted in your download folder

## 3. Network permissions

- **Local discovery:** small UDP broadcast announcements so that devices on the same network can find each other
- **Connections:** TLS connections over TCP between the two devices that exchange messages and files

## 4. How your data is protected

| Data | Protection |
|------|------------|
| Traffic | TLS with self-signed device certificates |
| Stored history | AES-256-GCM |
| Device identity | SHA-256 certificate fingerprints you can compare |

## 5. Third-party services

Vantorile has no built-in analytics, advertising, push notification, data sharing or crash-reporting services.

## 6. Children's privacy

Vantorile collects no personal data from anyone, children included. Parents and guardians decide whether a child uses it.

## 7. Deleting your data

- Delete conversations and favorites within Vantorile
- Delete received files from your download folder
- Uninstall Vantorile and remove its data folder to erase everything it kept

## 8. Changes to this policy

When this policy changes, the new version ships with an update of Vantorile and the date above changes with it.

## 9. Contact us

> Questions about this policy: **support@vantorile.example**
`
