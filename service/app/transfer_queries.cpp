/*
 * Builds progress summaries of transfers, from live contexts while they exist and from the store
 * otherwise. Folder statistics ask the context table first, then fall back to the saved manifest,
 * the matching file message and its folder_stats. The counting and worker queries read the table
 * alone. Live counters are loaded one by one while transfers may be running, so a summary isn't a
 * picture of a single instant. A summary whose data can't be found or read is an empty optional,
 * not an error.
 */
#include "service/app/transfer_queries.hpp"

#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/db/message_tasks.hpp"
#include "core/wire/payloads.hpp"
#include "service/app/app_service.hpp"
#include "service/transfer/recv_file_ctx.hpp"
#include "service/transfer/saturating_add.hpp"
#include "service/transfer/transfer_ctx_table.hpp"

namespace vantorile::service {

namespace {

// None means absent or unusable, as distinct from a stored 0, so callers can choose their own
// fallback.
std::optional<std::uint64_t> non_negative(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Returns a reference, either into obj or to the static empty array, so obj must outlive its use.
// The static array keeps the fallback from referring to a dead local.
const nlohmann::json& array_or_empty(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json empty = nlohmann::json::array();
  if (!obj.is_object()) return empty;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return empty;
  return *it;
}

TransferSummary from_incoming_folder(std::string_view task_id, const TransferCtx& ctx, const IncomingFolderKind& f) {
  TransferSummary s;
  s.task_id = std::string(task_id);
  s.direction = "incoming";
  s.status = std::string(transfer_status_text(load_state(ctx)));
  s.total_files = f.total_files;
  s.total_folders = f.total_folders;
  s.succeeded_files = f.succeeded_files.load();
  s.failed_files = f.failed_files.load();
  s.succeeded_folders = f.succeeded_folders.load();
  s.failed_folders = f.failed_folders.load();
  s.total_bytes = f.total_bytes;
  s.bytes_succeeded = f.bytes_succeeded.load();
  s.bytes_transferred = f.bytes_transferred.load();
  s.started_at_ms = f.started_at_ms;
  s.finished_at_ms = f.finished_at_ms.load();
  return s;
}

// Needs out.folder to be set, which live_folder_transfer_stats checks before the call.
TransferSummary from_outgoing_folder(std::string_view task_id, const TransferCtx& ctx, const OutgoingKind& out,
                                     FolderProgress& p) {
  TransferSummary s;
  s.task_id = std::string(task_id);
  s.direction = "outgoing";
  s.status = std::string(transfer_status_text(load_state(ctx)));
  s.total_files = static_cast<std::uint32_t>(out.folder->files.size());
  s.total_bytes = out.size;
  s.bytes_succeeded = p.bytes_succeeded.load();
  std::uint64_t in_flight = 0;
  {
    // The children map is read under its mutex, held only for the sum. With 100 bytes succeeded
    // and children at 30 and 20, bytes_transferred becomes 150.
    std::lock_guard lk(p.children_mutex);
    for (const auto& [child, entry] : p.children) in_flight = saturating_add(in_flight, entry.bytes_sent);
  }
  s.bytes_transferred = saturating_add(s.bytes_succeeded, in_flight);
  s.total_folders = p.total_folders;
  s.succeeded_files = p.succeeded_files.load();
  s.failed_files = p.failed_files.load();
  s.succeeded_folders = p.succeeded_folders.load();
  s.failed_folders = p.failed_folders.load();
  s.started_at_ms = p.started_at_ms;
  s.finished_at_ms = p.finished_at_ms.load();
  return s;
}

}  // namespace

// terminal_kind is read only once the state is terminal; until then the text is that of a running
// transfer.
std::string_view transfer_status_text(const TransferState& state) {
  if (!state.is_terminal()) return core::message_status_text(core::MessageStatus::Transferring);
  return core::message_status_text(terminal_kind_status(state.terminal_kind));
}

// Child files of an incoming folder count here, unlike in active_transfer_count, so this can be
// true while that count is 0.
bool has_active_transfers(const TransferCtxTable& table) {
  for (const auto& ctx : table.snapshot()) {
    if (!load_state(*ctx).is_terminal()) return true;
  }
  return false;
}

std::uint64_t active_transfer_count(const TransferCtxTable& table) {
  std::uint64_t n = 0;
  for (const auto& ctx : table.snapshot()) {
    // Child files are left out so that their folder counts once: a live incoming folder with 3
    // live children adds 1, not 4.
    if (const auto* f = ctx->incoming_file(); f && f->parent_task_id) continue;
    if (!load_state(*ctx).is_terminal()) ++n;
  }
  return n;
}

std::uint64_t active_transfer_count(const AppService& service) {
  return active_transfer_count(*service.transfer_ctxs());
}

std::optional<TransferSummary> live_folder_transfer_stats(const TransferCtxTable& table, std::string_view task_id) {
  auto ctx = table.get(task_id);
  if (!ctx) return std::nullopt;
  if (const auto* f = ctx->incoming_folder()) return from_incoming_folder(task_id, *ctx, *f);
  // An outgoing single file has no folder part, so it falls through to none, as an incoming single
  // file does.
  if (auto* out = ctx->outgoing(); out && out->folder && out->folder->progress) {
    return from_outgoing_folder(task_id, *ctx, *out, *out->folder->progress);
  }
  return std::nullopt;
}

// Totals come from the manifest, direction and status from the message, outcome counts from its
// folder_stats. Without the manifest, its session or the message there is no summary; missing
// stats only bring in fallbacks.
std::optional<TransferSummary> stored_folder_transfer_stats(const core::Database& store, std::string_view task_id) {
  auto manifest = store.get_folder_manifest(task_id);
  if (!manifest || !*manifest) return std::nullopt;
  const auto& files = array_or_empty(**manifest, "files");
  const auto& empty_dirs = array_or_empty(**manifest, "empty_dirs");

  TransferSummary s;
  s.task_id = std::string(task_id);
  s.total_files = static_cast<std::uint32_t>(files.size());
  s.total_folders = static_cast<std::uint32_t>(empty_dirs.size());
  for (const auto& f : files) {
    if (auto size = non_negative(f, "size")) s.total_bytes = saturating_add(s.total_bytes, *size);
  }

  auto session_id = store.get_folder_manifest_session_id(task_id);
  if (!session_id || !*session_id) return std::nullopt;
  auto messages = core::find_messages_by_task_id(store, task_id);
  if (!messages) return std::nullopt;
  const core::MessageRecord* message = nullptr;
  // Messages of other sessions can carry the same task id, so the manifest's own session picks the
  // message.
  for (const auto& m : *messages) {
    if (m.session_id == **session_id && m.msg_type == "file") {
      message = &m;
      break;
    }
  }
  if (message == nullptr) return std::nullopt;

  s.direction = message->direction == "outgoing" ? "outgoing" : "incoming";
  s.status = message->status;
  const bool completed = core::status_is(s.status, core::MessageStatus::Completed);
  const auto payload = core::read_stored_payload_object(message->payload);
  // Stays null without a readable payload or folder_stats. non_negative answers none for a
  // non-object, so each field below then takes its fallback.
  nlohmann::json stats;
  if (payload) {
    if (auto it = payload->find("folder_stats"); it != payload->end()) stats = *it;
  }
  // A recorded number wins, even 0. Without one, a completed transfer of 12 files reads as 12
  // succeeded and 0 failed, and one with another status as 0 succeeded.
  auto count = [&](const char* key, std::uint32_t fallback) {
    auto v = non_negative(stats, key);
    return v ? static_cast<std::uint32_t>(*v) : fallback;
  };
  auto bytes = [&](const char* key, std::uint64_t fallback) { return non_negative(stats, key).value_or(fallback); };
  s.succeeded_files = count("succeeded_files", completed ? s.total_files : 0);
  s.failed_files = count("failed_files", 0);
  s.succeeded_folders = count("succeeded_folders", completed ? s.total_folders : 0);
  s.failed_folders = count("failed_folders", 0);
  s.bytes_succeeded = bytes("bytes_succeeded", completed ? s.total_bytes : 0);
  s.started_at_ms = bytes("started_at_ms", 0);
  s.finished_at_ms = bytes("finished_at_ms", 0);
  // The stored form has no separate in-flight figure, so both byte counts are equal.
  s.bytes_transferred = s.bytes_succeeded;
  return s;
}

std::optional<TransferSummary> folder_transfer_stats(const AppService& service, std::string_view task_id) {
  if (auto live = live_folder_transfer_stats(*service.transfer_ctxs(), task_id)) return live;
  return stored_folder_transfer_stats(*service.store(), task_id);
}

// Children live in different places by direction: incoming ones have their own contexts in the
// table, outgoing ones are entries in the folder's progress, consulted only when no incoming child
// was found. State isn't tested, so a finished incoming child is listed while its context stays in
// the table.
std::vector<FolderWorkerProgress> list_folder_workers(const TransferCtxTable& table, std::string_view task_id) {
  std::vector<FolderWorkerProgress> out;
  const auto contexts = table.snapshot();
  for (const auto& ctx : contexts) {
    const auto* f = ctx->incoming_file();
    if (f == nullptr || !f->parent_task_id || *f->parent_task_id != task_id) continue;
    FolderWorkerProgress w;
    w.task_id = std::string(task_id);
    w.child_task_id = ctx->task_id;
    w.current_file_name = f->display_name;
    if (f->progress_tx) {
      const auto latest = f->progress_tx->tx.borrow();
      w.bytes_sent = latest.bytes_sent;
      w.total_bytes = latest.total_bytes;
    }
    out.push_back(std::move(w));
  }
  if (!out.empty()) return out;

  auto ctx = table.get(task_id);
  if (!ctx) return out;
  const auto* sending = ctx->outgoing();
  if (sending == nullptr || !sending->folder || !sending->folder->progress) return out;
  auto& progress = *sending->folder->progress;
  // Held for the whole loop, since names and counts are copied out of the shared map; the returned
  // list doesn't depend on the lock.
  std::lock_guard lk(progress.children_mutex);
  for (const auto& [child, entry] : progress.children) {
    FolderWorkerProgress w;
    w.task_id = std::string(task_id);
    w.child_task_id = child;
    w.current_file_name = entry.file_name;
    w.bytes_sent = entry.bytes_sent;
    w.total_bytes = entry.total_bytes;
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace vantorile::service
