/*
 * Changes the stored status of a message together with the JSON payload beside it, and tells
 * listeners about the status changes. An edit takes the message's guard, reads the row, changes
 * the parsed payload, writes it back and, where the status moved, sends the event before the guard
 * is released. Without the guard two such read-modify-write cycles on one message could overwrite
 * each other's keys. The guards share a process-wide registry holding one mutex per message id in
 * use. The two persist functions at the end change the payload only and send no event.
 */
#include "service/messages/message_status.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/base/log.hpp"
#include "core/base/time_text.hpp"
#include "core/db/database.hpp"
#include "core/wire/message_status.hpp"
#include "core/wire/payloads.hpp"
#include "service/app/app_service.hpp"
#include "service/base/service_log.hpp"
#include "service/messages/error_codes.hpp"
#include "service/messages/error_status.hpp"
#include "service/transfer/status_for_state.hpp"
#include "service/transfer/transfer_ctx.hpp"

namespace vantorile::service {

namespace {

// ---- per-message payload locks ----

struct Registry {
  // Being transparent, together with equal_to<>, it lets the map be searched by a string_view
  // without building a std::string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Guards the map and the users count of its entries. It is held only for the bookkeeping, not
  // while waiting for a message's own mutex.
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<MessagePayloadGuard::Entry>, Hash, std::equal_to<>> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

// ---- reading the payload ----

struct StoredMessage {
  // Tells a missing row from a row whose payload text is empty.
  bool found = false;
  std::string payload;  // decoded text, empty when not found
  std::string status;   // the stored text, empty when not found
};

// A store failure and a missing row both mean no record.
StoredMessage read_stored_message(const core::Database& store, std::string_view message_id) {
  const std::array<std::string, 1> ids{std::string(message_id)};
  auto rows = store.get_messages_by_ids(ids);
  if (!rows || rows->empty()) return {};
  return {true, std::move(rows->front().payload), std::move(rows->front().status)};
}

// The stored text parsed; nullopt for text that does not parse (a parse failure is not a
// "different JSON value", finalize_incoming_message tells the two apart).
std::optional<nlohmann::json> parse_payload(std::string_view text) { return core::read_stored_payload(text); }

// Without a record the result is an empty object, so callers can run the same edits either way.
nlohmann::json object_or_empty(const StoredMessage& stored) {
  if (!stored.found) return nlohmann::json::object();
  return payload_object_from_text(stored.payload);
}

using core::MessageStatus;

void emit_updated(ServiceEventSender& events, std::string_view message_id, std::string_view session_id,
                  MessageStatus status, std::string payload) {
  events.send(service_event::MessageUpdated{MessageUpdatedPayload{std::string(message_id), std::string(session_id),
                                                                  std::string(core::message_status_text(status)),
                                                                  std::move(payload)}});
}

bool status_in(MessageStatus status, std::initializer_list<MessageStatus> statuses) {
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

// The statuses for which finalize_incoming_message records a code; a code passed with Completed,
// for instance, is ignored there.
bool is_reason_status(MessageStatus status) {
  return status_in(status, {MessageStatus::Failed, MessageStatus::Cancelled, MessageStatus::Interrupted,
                            MessageStatus::CancelledByPeer});
}

// Narrower than is_finishing_status: Sent and Delivered get no finish time from
// finalize_incoming_message.
bool stamps_finish_on_finalize(MessageStatus status) {
  return status_in(status, {MessageStatus::Completed, MessageStatus::Cancelled, MessageStatus::CancelledByPeer,
                            MessageStatus::Failed, MessageStatus::Interrupted});
}

bool is_success_status(MessageStatus status) {
  return status_in(status, {MessageStatus::Completed, MessageStatus::Sent, MessageStatus::Delivered});
}

}  // namespace

// One per message id with a live guard. The count covers guards that hold the mutex and those
// still waiting for it, so an entry leaves the registry only when nobody needs it.
struct MessagePayloadGuard::Entry {
  std::mutex mutex;
  std::size_t users = 0;  // under the registry's mutex
};

// The count goes up under the registry's mutex before the wait, so a holder that leaves sees the
// waiter and keeps the entry. Say A holds (users 1) and B arrives (users 2): A's exit leaves 1,
// B's exit reaches 0 and erases it. Counting after the wait would let a third guard create a
// second mutex for the same id. The mutex is not recursive, so a thread must not build a second
// guard for an id it already holds.
MessagePayloadGuard::MessagePayloadGuard(std::string_view message_id) : message_id_(message_id) {
  auto& r = registry();
  {
    std::lock_guard lk(r.mutex);
    auto it = r.entries.find(message_id_);
    if (it == r.entries.end()) it = r.entries.emplace(message_id_, std::make_shared<Entry>()).first;
    entry_ = it->second;
    ++entry_->users;
  }
  // Taken after the registry's mutex is released, so a slow write to one message does not hold up
  // guards of other messages.
  entry_->mutex.lock();
}

// This guard's own count keeps the entry registered between the unlock and the decrement, so a
// newcomer in that gap still finds the same mutex.
MessagePayloadGuard::~MessagePayloadGuard() {
  entry_->mutex.unlock();
  auto& r = registry();
  std::lock_guard lk(r.mutex);
  if (--entry_->users == 0) r.entries.erase(message_id_);
}

bool is_finishing_status(MessageStatus status) {
  return status_in(status,
                   {MessageStatus::Completed, MessageStatus::Cancelled, MessageStatus::CancelledByPeer,
                    MessageStatus::Failed, MessageStatus::Interrupted, MessageStatus::Sent, MessageStatus::Delivered});
}

// Text that is no known status counts as not finishing.
bool is_finishing_status(std::string_view status) {
  const auto known = core::message_status_from_text(status);
  return known && is_finishing_status(*known);
}

// A finishing status stamps finished_at_ms only if none is there, so repeating it does not move
// the end. Any other status clears both the stamp and the reason, as the message is running again.
// For example, Failed at 1000 stamps 1000; a non-finishing status removes it; Completed at 5000
// then stamps 5000.
void update_status_and_emit(const core::Database& store, ServiceEventSender& events, std::string_view message_id,
                            std::string_view session_id, MessageStatus status) {
  MessagePayloadGuard guard(message_id);
  const StoredMessage stored = read_stored_message(store, message_id);
  nlohmann::json payload = object_or_empty(stored);

  bool changed = false;
  if (is_finishing_status(status)) {
    if (!payload.contains("finished_at_ms")) {
      payload["finished_at_ms"] = core::now_unix_ms();
      changed = true;
    }
    // A transfer that succeeded after an earlier failure shows no stale reason.
    if (is_success_status(status)) {
      // The erase stands left of the || so that it runs even when changed is already true.
      changed = payload.erase("error_reason") > 0 || changed;
    }
  } else {
    changed = payload.erase("finished_at_ms") > 0;
    changed = payload.erase("error_reason") > 0 || changed;
  }

  // The event starts from the stored text and takes the edited one only after its write succeeded,
  // so listeners are not shown a payload the store refused.
  std::string event_payload = stored.payload;
  // No record: nothing to edit; the status write touches no row and the event says so.
  if (!changed || !stored.found) {
    (void)store.update_message_status(message_id, status);
  } else {
    std::string text = encode_payload_text(payload);
    if (auto w = store.update_message_payload_and_status(message_id, text, status); w) {
      event_payload = std::move(text);
    } else {
      api_log()->warn("update_status_and_emit: payload+status write failed for {}: {}; falling back to status-only",
                      message_id, w.error().display());
      (void)store.update_message_status(message_id, status);
    }
  }
  // Sent under the guard, so events of one message leave in the order of their writes.
  emit_updated(events, message_id, session_id, status, std::move(event_payload));
}

// A store error, or false when the message was not paused, goes back to the caller unchanged and
// without an event. Once the status has moved the result is true, even if the payload write after
// it fails.
core::Result<bool> interrupt_paused_message_and_emit(const core::Database& store, ServiceEventSender& events,
                                                     std::string_view message_id, std::string_view session_id) {
  MessagePayloadGuard guard(message_id);
  // The status moves first and only from a paused one, so a message that finished meanwhile
  // keeps its end.
  constexpr MessageStatus kInterrupted = MessageStatus::Interrupted;
  auto claimed = store.update_message_status_if_paused(message_id, kInterrupted);
  if (!claimed || !*claimed) return claimed;
  // Read only after the claim, so the edits below start from the payload as it stands once the
  // message is interrupted.
  const StoredMessage stored = read_stored_message(store, message_id);
  nlohmann::json payload = object_or_empty(stored);
  bool changed = payload.erase("error_reason") > 0;
  if (!payload.contains("finished_at_ms")) {
    payload["finished_at_ms"] = core::now_unix_ms();
    changed = true;
  }
  std::string event_payload = stored.payload;
  if (changed && stored.found) {
    std::string text = encode_payload_text(payload);
    // Writes the payload alone, because the claim above already stored the status.
    if (auto w = store.update_message_payload(message_id, text); w) {
      event_payload = std::move(text);
    } else {
      api_log()->warn("interrupt_paused_message_and_emit: payload write failed for {}: {}", message_id,
                      w.error().display());
    }
  }
  emit_updated(events, message_id, session_id, kInterrupted, std::move(event_payload));
  return true;
}

namespace {

// The write of update_status_with_error_and_emit, its guard held and the message read.
void write_status_with_error(const core::Database& store, ServiceEventSender& events, std::string_view message_id,
                             std::string_view session_id, MessageStatus status, std::string_view code,
                             std::string_view message, const StoredMessage& stored) {
  // The caller must hold the guard and pass what it read under it; taking the guard here would
  // block the thread on itself.
  nlohmann::json payload = object_or_empty(stored);
  apply_error_reason(payload, code, message, core::now_unix_ms());
  std::string text = encode_payload_text(payload);
  if (auto w = store.update_message_payload_and_status(message_id, text, status); !w) {
    api_log()->warn("update_status_with_error_and_emit: db write failed for {}: {}", message_id, w.error().display());
    (void)store.update_message_status(message_id, status);
  }
  // Unlike update_status_and_emit, the event carries the edited text whatever the write gave, so
  // the listener receives the reason in either case.
  emit_updated(events, message_id, session_id, status, std::move(text));
}

}  // namespace

void update_status_with_error_and_emit(const core::Database& store, ServiceEventSender& events,
                                       std::string_view message_id, std::string_view session_id, MessageStatus status,
                                       std::string_view code, std::string_view message) {
  MessagePayloadGuard guard(message_id);
  write_status_with_error(store, events, message_id, session_id, status, code, message,
                          read_stored_message(store, message_id));
}

// The check and the write share one guard, so a peer's cancellation recorded through another
// function here cannot slip in between. False means that cancellation stands and nothing was
// written or sent. A message without a record has an empty status, passes the check and gives
// true.
bool interrupt_unless_peer_cancelled_and_emit(const core::Database& store, ServiceEventSender& events,
                                              std::string_view message_id, std::string_view session_id,
                                              std::string_view code) {
  MessagePayloadGuard guard(message_id);
  const StoredMessage stored = read_stored_message(store, message_id);
  if (stored.status == core::message_status_text(MessageStatus::CancelledByPeer)) return false;
  write_status_with_error(store, events, message_id, session_id, MessageStatus::Interrupted, code, code, stored);
  return true;
}

// Takes no guard itself, since both functions it hands over to take one. Three statuses fall back
// to a default code: Cancelled without a code records kUserCancelled. Failed has no default, so
// without a code it goes through update_status_and_emit, which leaves an earlier error_reason in
// place. For the remaining statuses the code is ignored.
void update_terminal_status_and_emit(const core::Database& store, ServiceEventSender& events,
                                     std::string_view message_id, std::string_view session_id, MessageStatus status,
                                     std::optional<std::string_view> code) {
  std::optional<std::string_view> reason;
  switch (status) {
    case MessageStatus::Cancelled:
      reason = code.value_or(codes::kUserCancelled);
      break;
    case MessageStatus::CancelledByPeer:
      reason = code.value_or(codes::kRemoteCancelled);
      break;
    case MessageStatus::Interrupted:
      reason = code.value_or(codes::kSessionDropped);
      break;
    case MessageStatus::Failed:
      reason = code;
      break;
    default:
      break;
  }
  if (reason) {
    update_status_with_error_and_emit(store, events, message_id, session_id, status, *reason, *reason);
  } else {
    update_status_and_emit(store, events, message_id, session_id, status);
  }
}

// Returns false, with no event, when there is no record, when the payload is valid JSON but not an
// object, or when the write fails. Text that does not parse is replaced by a fresh object instead,
// so the saved name and path still get stored.
bool finalize_incoming_message(const core::Database& store, ServiceEventSender& events, std::string_view message_id,
                               std::string_view session_id, std::string_view saved_name,
                               const std::filesystem::path& saved_path, MessageStatus status,
                               std::optional<std::string_view> code) {
  MessagePayloadGuard guard(message_id);
  const StoredMessage stored = read_stored_message(store, message_id);
  if (!stored.found) return false;
  nlohmann::json payload = nlohmann::json::object();
  if (auto parsed = parse_payload(stored.payload)) {
    if (!parsed->is_object()) return false;
    payload = std::move(*parsed);
  }

  payload["saved_name"] = std::string(saved_name);
  // Path bytes that are not UTF-8 become U+FFFD when the payload is encoded.
  payload["saved_path"] = saved_path.string();

  if (status == MessageStatus::Completed) {
    // The pending thumbnail becomes the real one only on completion; with another status the
    // pending key stays. The value is moved out first because erase invalidates the iterator.
    if (auto it = payload.find("pending_thumbnail_path"); it != payload.end()) {
      nlohmann::json thumbnail = std::move(*it);
      payload.erase(it);
      payload["thumbnail_path"] = std::move(thumbnail);
    }
  }
  if (code && is_reason_status(status)) {
    payload["error_reason"] = nlohmann::json{{"code", *code}, {"message", *code}};
  }
  if (stamps_finish_on_finalize(status) && !payload.contains("finished_at_ms")) {
    payload["finished_at_ms"] = core::now_unix_ms();
  }

  std::string text = encode_payload_text(payload);
  // Payload and status go in one write with no status-only fallback: a finished status without
  // saved_path would leave the file's place unrecorded.
  if (!store.update_message_payload_and_status(message_id, text, status)) return false;
  emit_updated(events, message_id, session_id, status, std::move(text));
  return true;
}

// Replaces the whole folder_stats object, so values of an earlier run are not added to.
void persist_folder_stats(const core::Database& store, std::string_view message_id, const FolderStats& stats) {
  MessagePayloadGuard guard(message_id);
  const std::array<std::string, 1> ids{std::string(message_id)};
  // Queries the store directly because read_stored_message folds a failure into a missing row;
  // here a failure is logged, while a missing row ends quietly.
  auto rows = store.get_messages_by_ids(ids);
  if (!rows) {
    api_log()->warn("persist_folder_stats: get_messages_by_ids failed: {}", rows.error().display());
    return;
  }
  if (rows->empty()) return;
  nlohmann::json payload = payload_object_from_text(rows->front().payload);
  payload["folder_stats"] =
      nlohmann::json{{"succeeded_files", stats.succeeded_files},     {"failed_files", stats.failed_files},
                     {"succeeded_folders", stats.succeeded_folders}, {"failed_folders", stats.failed_folders},
                     {"bytes_succeeded", stats.bytes_succeeded},     {"started_at_ms", stats.started_at_ms},
                     {"finished_at_ms", stats.finished_at_ms}};
  const std::string text = encode_payload_text(payload);
  if (auto w = store.update_message_payload(message_id, text); !w) {
    api_log()->warn("persist_folder_stats: update_message_payload failed: {}", w.error().display());
  }
}

// Overwrites the earlier figure, so the caller passes the total and not an increment. Without a
// record nothing is written.
void persist_single_file_bytes_succeeded(const core::Database& store, std::string_view message_id,
                                         std::uint64_t bytes_succeeded) {
  MessagePayloadGuard guard(message_id);
  const StoredMessage stored = read_stored_message(store, message_id);
  if (!stored.found) return;
  nlohmann::json payload = payload_object_from_text(stored.payload);
  payload["bytes_succeeded"] = bytes_succeeded;
  const std::string text = encode_payload_text(payload);
  if (auto w = store.update_message_payload(message_id, text); !w) {
    api_log()->warn("persist_single_file_bytes_succeeded: db write failed for {}: {}", message_id, w.error().display());
  }
}

// Closures awaited through run_blocking capture by reference only (g++ 12 may destroy a closure
// temporary of a co_await expression twice).
asio::awaitable<void> write_state_status(AppService& service, const TransferCtx& ctx) {
  // Some transfer states map to no message status; for those the stored one stays and no event
  // goes out.
  const auto status = status_for_state(load_state(ctx));
  if (!status) co_return;
  // The store calls and the wait for the guard can block, so they run off the coroutine's thread.
  // The captured references hold because this frame stays suspended until the closure is done;
  // service and ctx must outlive the await.
  co_await service.run_blocking([&service, &ctx, &status] {
    update_status_and_emit(*service.store(), service.event_tx(), ctx.message_id, ctx.session_id, *status);
  });
}

}  // namespace vantorile::service
