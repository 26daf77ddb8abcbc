#pragma once
// The identity check and session id of a new control session, as the connect, accept and
// pool-slot paths of this layer call them (on the manager's store).

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/base/uuid.hpp"

namespace vantorile::core {

class SessionManager;

// Claimed fingerprint against the certificate, then the pinned one (trusted on first use).
asio::awaitable<VoidResult> verify_peer_identity_for(SessionManager& mgr, std::string_view device_id,
                                                     std::string_view claimed_fingerprint,
                                                     std::string_view cert_fingerprint);

// A device with no pinned fingerprint yet takes one first contact from its address's budget
// (core/session/stranger_gate.hpp); Protocol error when the budget of the window is spent.
asio::awaitable<VoidResult> first_contact_allowed(SessionManager& mgr, std::string_view device_id,
                                                  std::string_view address);

// The persisted conversation id of the peer, or a fresh "sess_" id.
asio::awaitable<std::string> resolve_session_id_for(SessionManager& mgr, std::string_view device_id);

// The pool-slot check: the certificate must equal the fingerprint already pinned for the
// device; never trusts on first use. Protocol error naming the reason otherwise.
asio::awaitable<VoidResult> check_pinned_fingerprint(SessionManager& mgr, std::string_view device_id,
                                                     std::string_view cert_fingerprint);

// An instance id as the handshake log lines show it: "Some(<uuid>)" or "None".
std::string optional_uuid_text(const std::optional<Uuid>& u);

}  // namespace vantorile::core
