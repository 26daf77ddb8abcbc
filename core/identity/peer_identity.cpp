/*
 * Decides whether a peer's certificate fits the device id it connects under, and picks the session
 * id to use. verify_peer_identity compares the claim with the certificate first, then the
 * certificate with the pin in the Database, and writes a pin when there is none.
 * resolve_session_id asks the same store and falls back to new_session_id. No state is kept here
 * between calls.
 */
#include "core/identity/peer_identity.hpp"

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/uuid.hpp"
#include "core/db/database.hpp"

namespace vantorile::core {

namespace {

CoreError fingerprint_changed(std::string_view device_id, std::string_view stored, std::string_view cert) {
  session_log()->warn(
      "Identity verification failed for {}: stored trusted fingerprint {} does not match cert fingerprint {}. "
      "Possible MITM or identity rotation — rejecting.",
      device_id, stored, cert);
  return CoreError::tls_handshake_failed(fmt::format("peer {} fingerprint changed — re-pair required", device_id));
}

}  // namespace

std::string new_session_id() { return "sess_" + new_uuid_string(); }

VoidResult verify_peer_identity(const Database& store, std::string_view device_id, std::string_view claimed_fingerprint,
                                std::string_view cert_fingerprint) {
  // An empty claim skips this check, so a peer that claims nothing is judged by its pin alone.
  if (!claimed_fingerprint.empty() && claimed_fingerprint != cert_fingerprint) {
    session_log()->warn(
        "Identity verification failed for {}: claimed fingerprint {} does not match cert fingerprint {}", device_id,
        claimed_fingerprint, cert_fingerprint);
    return fail(
        CoreError::tls_handshake_failed(fmt::format("peer {} fingerprint mismatch (claim vs cert)", device_id)));
  }

  // Two layers: the outer result fails on a store error, the inner optional is empty when no pin
  // exists.
  auto trusted = store.get_trusted_fingerprint(device_id);
  if (!trusted) return fail(std::move(trusted.error()));

  if (!*trusted) {
    // First contact. Insert-if-absent and read back, so that a first contact racing this one and
    // presenting another certificate cannot replace the pin, nor be accepted beside it.
    auto pin = store.pin_trusted_fingerprint(device_id, cert_fingerprint);
    if (!pin) {
      session_log()->warn("Failed to TOFU-trust device {}: {}", device_id, pin.error().display());
      return {};
    }
    if (pin->fingerprint != cert_fingerprint)
      return fail(fingerprint_changed(device_id, pin->fingerprint, cert_fingerprint));
    if (pin->newly_pinned) {
      session_log()->info("TOFU: first-seen device {} trusted with fingerprint {}", device_id, cert_fingerprint);
    }
    return {};
  }

  if (**trusted == cert_fingerprint) return {};
  return fail(fingerprint_changed(device_id, **trusted, cert_fingerprint));
}

std::string resolve_session_id(const Database& store, std::string_view peer_device_id) {
  auto latest = store.latest_session_id_for_peer(peer_device_id);
  // Tests the result before the optional inside it; if either is empty, a fresh id follows.
  if (latest && *latest) {
    session_log()->info("Reusing persisted session {} for peer {}", **latest, peer_device_id);
    return std::move(**latest);
  }
  return new_session_id();
}

}  // namespace vantorile::core
