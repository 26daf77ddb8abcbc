/*
 * Answers what a new control session has to settle about its peer by asking the store: does the
 * claimed identity hold, may an unknown device come in, which session id applies, does the
 * certificate match the pin. Each coroutine checks for a missing store first, then runs one query
 * on the blocking pool and turns the answer into a result. The string views are read on the pool's
 * thread, so the caller's strings must stay alive until the await finishes. With no store the two
 * certificate checks fail, while first contact is allowed and a fresh session id is handed out.
 */
#include "core/session/session_identity.hpp"

#include <fmt/format.h>

#include "core/async/blocking_pool.hpp"
#include "core/base/uuid.hpp"
#include "core/db/database.hpp"
#include "core/identity/peer_identity.hpp"
#include "core/session/session_manager.hpp"

namespace vantorile::core {

// The store blocks on SQLite (and on a busy file): each call runs on the manager's blocking pool.
// Closures capture by reference only (g++ 12 may destroy a closure temporary of a co_await
// expression twice).

asio::awaitable<VoidResult> verify_peer_identity_for(SessionManager& mgr, std::string_view device_id,
                                                     std::string_view claimed, std::string_view cert) {
  if (!mgr.store()) co_return fail(CoreError::protocol("no store to check the peer's identity"));
  const Database& store = *mgr.store();
  co_return co_await run_blocking(*mgr.blocking_pool(),
                                  [&] { return verify_peer_identity(store, device_id, claimed, cert); });
}

asio::awaitable<VoidResult> first_contact_allowed(SessionManager& mgr, std::string_view device_id,
                                                  std::string_view address) {
  if (!mgr.store()) co_return VoidResult{};
  const Database& store = *mgr.store();
  auto trusted = co_await run_blocking(*mgr.blocking_pool(), [&] { return store.get_trusted_fingerprint(device_id); });
  // Failure of the query itself; a device without a pin is a success holding an empty optional,
  // handled below.
  if (!trusted) co_return fail(std::move(trusted.error()));
  if (*trusted) co_return VoidResult{};
  // The budget is charged after the look-up, so a device with a pin does not use up its address's
  // first contacts.
  if (mgr.stranger_gate()->take_first_contact(std::string(address))) {
    mgr.stranger_gate()->note_newcomer(std::string(device_id));
    co_return VoidResult{};
  }
  const StrangerLimits limits = stranger_limits();
  co_return fail(
      CoreError::protocol(fmt::format("more than {} new devices from {} within {}ms", limits.first_contacts_per_minute,
                                      address, limits.first_contact_window.count())));
}

asio::awaitable<std::string> resolve_session_id_for(SessionManager& mgr, std::string_view device_id) {
  if (!mgr.store()) co_return new_session_id();
  const Database& store = *mgr.store();
  co_return co_await run_blocking(*mgr.blocking_pool(), [&] { return resolve_session_id(store, device_id); });
}

asio::awaitable<VoidResult> check_pinned_fingerprint(SessionManager& mgr, std::string_view device_id,
                                                     std::string_view cert) {
  if (!mgr.store()) co_return fail(CoreError::protocol("no store to check the pinned fingerprint"));
  const Database& store = *mgr.store();
  auto trusted = co_await run_blocking(*mgr.blocking_pool(), [&] { return store.get_trusted_fingerprint(device_id); });
  if (!trusted) co_return fail(std::move(trusted.error()));
  // Here a missing pin is an error; in first_contact_allowed the same answer is the case that may
  // still pass.
  if (!*trusted) co_return fail(CoreError::protocol(fmt::format("device {} has no pinned fingerprint", device_id)));
  if (**trusted != cert) {
    co_return fail(CoreError::protocol(
        fmt::format("device {} presented certificate {} but {} is pinned", device_id, cert, **trusted)));
  }
  co_return VoidResult{};
}

std::string optional_uuid_text(const std::optional<Uuid>& u) {
  return u ? fmt::format("Some({})", u->to_string()) : std::string("None");
}

}  // namespace vantorile::core
