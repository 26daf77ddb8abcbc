/*
 * Puts one chat text on a live session and then keeps the local copy. send_text refuses early,
 * before it takes the lock, when the text is too long or the session is gone. After that the
 * envelope goes out, the message row is inserted and the conversation is moved on, all with the
 * same id, payload and timestamp.
 */
#include "service/messages/text_send.hpp"

#include "core/base/time_text.hpp"
#include "core/base/uuid.hpp"
#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/envelope.hpp"

// Closures awaited through run_blocking capture by reference only (g++ 12 may destroy a closure
// temporary of a co_await expression twice).

namespace vantorile::service {

using core::CoreError;

nlohmann::json text_payload(const std::string& text, const std::optional<nlohmann::json>& quote) {
  nlohmann::json payload = {{"text", text}};
  if (quote && !quote->is_null()) payload["quote"] = *quote;
  return payload;
}

asio::awaitable<core::Result<std::string>> send_text(AppServicePtr service, std::string session_id, std::string text,
                                                     std::optional<nlohmann::json> quote) {
  // Exactly 20,000 bytes pass and 20,001 are refused; of characters taking three UTF-8 bytes,
  // 6,666 fit.
  if (text.size() > kMaxTextBytes) co_return core::fail(CoreError::text_too_long());
  auto session = co_await service->session_manager()->get_session(session_id);
  if (!session) co_return core::fail(CoreError::session_not_ready());
  const std::string message_id = "msg_" + core::new_uuid_string();
  const nlohmann::json payload = text_payload(text, quote);
  const std::string created_at = core::now_rfc3339();
  const core::MessageEnvelope envelope{message_id, session_id, core::MessageType::Text, created_at, payload};

  auto guard = co_await session->lock();
  auto written = co_await service->session_manager()->send_envelope(*guard, envelope);
  // Leaving before the insert means a failed write leaves no row marked as sent.
  if (!written) co_return core::fail(written.error());
  std::string payload_text;
  try {
    // dump in its default strict mode throws on invalid UTF-8; the exception becomes a json error
    // result instead of leaving the coroutine.
    payload_text = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    co_return core::fail(CoreError::json(e.what()));
  }
  const core::NewMessage row{message_id, session_id, "text", payload_text, core::MessageStatus::Sent,
                             created_at, "outgoing"};
  auto stored = co_await service->run_blocking([&service, &row, &session_id, &created_at, &text] {
    auto r = service->store()->insert_message(row);
    if (r) {
      // Only a stored message moves the conversation on, and the upsert's own result does not
      // affect the answer.
      const core::SessionRecord conversation{session_id, "", created_at, text, false};
      (void)service->store()->upsert_session(conversation);
    }
    return r;
  });
  if (!stored) co_return core::fail(stored.error());
  co_return message_id;
}

}  // namespace vantorile::service
