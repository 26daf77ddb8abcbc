#pragma once
// Who the peer of a new control connection is, and which conversation id its session runs under.
// Log target "vantorile_core::session".
//
// Fingerprints are pinned on first use: the first certificate seen for a device id is stored and
// every later connection of that id must present the same one. Of two first contacts of one device
// at the same time only one certificate gets pinned; the other contact is accepted only when its
// certificate is that same one.

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace vantorile::core {

class Database;

// In order: a non-empty claimed fingerprint must equal the certificate's ("peer {} fingerprint
// mismatch (claim vs cert)"); a store error reading the pin is returned as it is; without a pin the
// certificate's fingerprint is pinned (a store that cannot write is logged and the peer accepted);
// a pin that differs from the certificate's refuses the peer ("peer {} fingerprint changed —
// re-pair required"), both as TlsHandshakeFailed. Texts compare byte for byte. Blocking store calls.
[[nodiscard]] VoidResult verify_peer_identity(const Database& store, std::string_view device_id,
                                              std::string_view claimed_fingerprint, std::string_view cert_fingerprint);

// The id of the peer's latest conversation, else a fresh "sess_" + UUID (also on a store error).
std::string resolve_session_id(const Database& store, std::string_view peer_device_id);

// "sess_" followed by a new version 4 UUID, 41 characters.
std::string new_session_id();

}  // namespace vantorile::core
