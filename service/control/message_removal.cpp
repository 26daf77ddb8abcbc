#include "service/control/message_removal.hpp"

#include <chrono>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "core/base/log.hpp"
#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/payloads.hpp"
#include "service/base/service_log.hpp"
#include "service/control/transfer_cancel.hpp"

// Closures awaited through run_blocking capture by reference only (g++ 12 may destroy a closure
// temporary of a co_await expression twice).

namespace vantorile::service {

namespace {

using namespace std::chrono_literals;

// A running send settles its own status and drops its context shortly after the cancel; a
// context still there after this long is left to finish on its own.
constexpr auto kSettleLimit = 5s;
constexpr auto kSettlePoll = 10ms;

core::Result<std::optional<core::MessageRecord>> read_message(const AppService& s, const std::string& id) {
  const std::vector<std::string> ids{id};
  auto rows = s.store()->get_messages_by_ids(ids);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<core::MessageRecord>{};
  return std::optional<core::MessageRecord>{rows->front()};
}

// The transfer task of a file, image or screenshot message, when its payload names one.
std::optional<std::string> transfer_task_id(const core::MessageRecord& m) {
  if (m.msg_type != "file" && m.msg_type != "image" && m.msg_type != "screenshot") return std::nullopt;
  return core::stored_payload_task_id(m.payload);
}

// Cancels the message's transfer and waits until nothing of it will write the row any more: a
// running send writes its own end status after the cancel, which must not land on a row that is
// recalled or deleted meanwhile. A context of the same task id on another conversation is not
// this message's and is left alone.
asio::awaitable<void> end_transfer_of(AppServicePtr service, const core::MessageRecord& m) {
  const auto task_id = transfer_task_id(m);
  if (!task_id) co_return;
  auto ctx = service->transfer_ctxs()->get(*task_id);
  if (ctx && ctx->session_id != m.session_id) co_return;
  co_await cancel_transfer(service, *task_id, m.session_id);
  if (!ctx) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + kSettleLimit;
  while (service->transfer_ctxs()->get(*task_id) == ctx) {
    if (std::chrono::steady_clock::now() >= until) {
      api_log()->warn("transfer {} of message {} still settling after its cancel; going on", *task_id, m.id);
      break;
    }
    timer.expires_after(kSettlePoll);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

std::string RecallError::display() const {
  switch (kind) {
    case Kind::NotFound:
      return "message not found";
    case Kind::NotOutgoing:
      return "only outgoing messages can be recalled";
    case Kind::Core:
      break;
  }
  return core ? core->display() : std::string();
}

std::string recalled_payload(std::string_view msg_type) {
  // The object keeps its keys sorted, which is the order the peers expect.
  return nlohmann::json::object({{"original_type", std::string(msg_type)}, {"recalled", true}})
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<RecallResult> recall_message(AppServicePtr service, std::string message_id) {
  auto read = co_await service->run_blocking([&service, &message_id] { return read_message(*service, message_id); });
  if (!read) co_return std::unexpected(RecallError{RecallError::Kind::Core, read.error()});
  if (!*read) co_return std::unexpected(RecallError{RecallError::Kind::NotFound, std::nullopt});
  const core::MessageRecord m = **read;
  if (m.direction != "outgoing") co_return std::unexpected(RecallError{RecallError::Kind::NotOutgoing, std::nullopt});
  // A recall the peer cannot hear of would leave the peer's copy for good: change nothing then.
  if (!co_await service->session_manager()->get_session(m.session_id)) {
    co_return std::unexpected(RecallError{RecallError::Kind::Core, core::CoreError::session_not_ready()});
  }

  co_await end_transfer_of(service, m);

  const std::string payload = recalled_payload(m.msg_type);
  auto written = co_await service->run_blocking([&service, &m, &payload] {
    auto w = service->store()->update_message_payload_and_status(m.id, payload, core::MessageStatus::Recalled);
    if (w) (void)service->store()->refresh_session_preview(m.session_id);
    return w;
  });
  if (!written) co_return std::unexpected(RecallError{RecallError::Kind::Core, written.error()});

  auto sent =
      co_await service->session_manager()->send_system_action(m.session_id, core::SystemAction::RecallMessage, m.id);
  if (!sent) {
    api_log()->warn("recall of message {} kept locally; the peer was not told: {}", m.id, sent.error().display());
    co_return std::unexpected(RecallError{RecallError::Kind::Core, sent.error()});
  }
  co_return RecallResult{};
}

asio::awaitable<core::VoidResult> delete_message(AppServicePtr service, std::string message_id) {
  auto read = co_await service->run_blocking([&service, &message_id] { return read_message(*service, message_id); });
  if (!read) co_return std::unexpected(read.error());
  if (*read) co_await end_transfer_of(service, **read);
  co_return co_await service->run_blocking(
      [&service, &message_id] { return service->store()->delete_message(message_id); });
}

}  // namespace vantorile::service
