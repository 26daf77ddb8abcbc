/*
 * Answers short questions about a transfer from stored messages, folder manifests and live
 * contexts. Both offer look-ups share one search by session, direction and exact task id; the
 * folder one also needs a manifest from the same session and child paths that pass the check.
 * Store failures come back as errors, an offer that isn't found as an empty optional. The rest
 * count and wake transfers, pass on the manifest signal, check a retry's source and build receive
 * contexts.
 */
#include "service/app/transfer_lookups.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/base/log.hpp"
#include "core/db/message_tasks.hpp"
#include "core/files/receive_folder.hpp"
#include "core/wire/payloads.hpp"
#include "service/base/service_log.hpp"

namespace vantorile::service {

using core::CoreError;
using core::Result;

namespace {

// Missing, negative, fractional and text values give 0, so a caller can't tell them from a real
// size of zero.
std::uint64_t size_of(const nlohmann::json& p, const char* key) {
  if (!p.contains(key)) return 0;
  const auto& v = p[key];
  // Unsigned goes first because is_number_integer holds for unsigned values too:
  // 18446744073709551615 read as int64 would come out as -1 and end as 0.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return 0;
}

// The oldest incoming file message of the conversation whose payload names the task exactly (an
// outgoing offer of this device with the same id is not the peer's offer).
Result<std::optional<std::pair<core::MessageRecord, nlohmann::json>>> find_offer(const AppService& service,
                                                                                 std::string_view session_id,
                                                                                 std::string_view task_id,
                                                                                 bool folder_only) {
  auto found = core::find_messages_by_task_id(*service.store(), task_id);
  if (!found) return core::fail(found.error());
  for (auto& m : *found) {
    if (m.session_id != session_id || m.msg_type != "file" || m.direction != "incoming") continue;
    auto j = core::read_stored_payload_object(m.payload);
    // A payload that can't be read as an object is passed over, so one bad row doesn't hide a
    // later offer.
    if (!j) continue;
    const core::OfferPayload offer = core::read_offer_payload(*j);
    if (offer.task_id != task_id) continue;
    if (folder_only && !offer.is_folder) continue;
    return std::optional<std::pair<core::MessageRecord, nlohmann::json>>(std::pair{std::move(m), std::move(*j)});
  }
  return std::optional<std::pair<core::MessageRecord, nlohmann::json>>();
}

}  // namespace

Result<std::optional<OfferedFile>> find_file_message_by_task(const AppService& service, std::string_view session_id,
                                                             std::string_view task_id) {
  auto found = find_offer(service, session_id, task_id, false);
  if (!found) return core::fail(found.error());
  if (!*found) return std::optional<OfferedFile>();
  const nlohmann::json& p = (*found)->second;
  auto text = [&p](const char* key) {
    return p.contains(key) && p[key].is_string() ? p[key].get<std::string>() : std::string();
  };
  OfferedFile f;
  f.message_id = (*found)->first.id;
  f.file_size = size_of(p, "file_size");
  // Settled before the name because it picks the key. A missing or non-boolean flag means a single
  // file, and a missing name gives an empty string.
  f.is_folder = p.contains("is_folder") && p["is_folder"].is_boolean() && p["is_folder"].get<bool>();
  f.name = f.is_folder ? text("folder_name") : text("file_name");
  return std::optional(std::move(f));
}

Result<std::optional<FolderOffer>> resolve_folder_offer(const AppService& service, std::string_view session_id,
                                                        std::string_view task_id) {
  auto found = find_offer(service, session_id, task_id, true);
  if (!found) return core::fail(found.error());
  if (!*found) return std::optional<FolderOffer>();
  const auto& [msg, payload] = **found;
  FolderOffer offer;
  offer.folder_name = payload.contains("folder_name") && payload["folder_name"].is_string()
                          ? payload["folder_name"].get<std::string>()
                          : "folder";
  offer.file_size = size_of(payload, "file_size");
  offer.message_id = msg.id;
  // Only an explicit false stops here; an offer without the flag goes on and is judged by the
  // stored manifest.
  if (payload.contains("manifest_ready") && payload["manifest_ready"].is_boolean() &&
      !payload["manifest_ready"].get<bool>()) {
    return core::fail(CoreError::folder_manifest_not_ready(std::string(task_id)));
  }
  // Only the list its own session sent describes the folder offered there.
  auto owner = service.store()->get_folder_manifest_session_id(task_id);
  if (!owner) return core::fail(owner.error());
  // With no recorded session this check passes, and the manifest read below decides.
  if (*owner && **owner != session_id) {
    api_log()->warn("Folder offer task_id={} of session {}: the stored manifest came from session {}; not ready",
                    task_id, session_id, **owner);
    return core::fail(CoreError::folder_manifest_not_ready(std::string(task_id)));
  }
  auto manifest = service.store()->get_folder_manifest(task_id);
  if (!manifest) return core::fail(manifest.error());
  if (!*manifest) return core::fail(CoreError::folder_manifest_not_ready(std::string(task_id)));
  const nlohmann::json& m = **manifest;
  // A missing list becomes a null value, which fails the is_array test below and leaves the
  // offer's list empty.
  const nlohmann::json files = m.is_object() && m.contains("files") ? m["files"] : nlohmann::json();
  const nlohmann::json dirs = m.is_object() && m.contains("empty_dirs") ? m["empty_dirs"] : nlohmann::json();
  if (files.is_array()) {
    for (const auto& e : files) {
      if (!e.is_object()) continue;
      const nlohmann::json* p = nullptr;
      if (e.contains("path") && e["path"].is_string())
        p = &e["path"];
      else if (e.contains("relative_path") && e["relative_path"].is_string())
        p = &e["relative_path"];
      if (p == nullptr) continue;
      const std::string path = p->get<std::string>();
      // One refused path rejects the whole offer, not just that child: with 10 files and a bad
      // third one, the loop ends at the third and no task ids are returned.
      if (auto ok = core::validate_relative_path(path); !ok) {
        api_log()->warn("Rejecting folder offer task_id={} due to unsafe child path={}: {}", task_id, path,
                        ok.error().display());
        return core::fail(ok.error());
      }
    }
    offer.child_task_ids = collect_task_ids(files);
  }
  if (dirs.is_array()) {
    for (const auto& d : dirs) {
      if (!d.is_string()) continue;
      const std::string path = d.get<std::string>();
      if (auto ok = core::validate_relative_path(path); !ok) {
        api_log()->warn("Rejecting folder offer task_id={} due to unsafe empty_dir={}: {}", task_id, path,
                        ok.error().display());
        return core::fail(ok.error());
      }
    }
    offer.empty_dirs = collect_strings(dirs);
  }
  return std::optional<FolderOffer>(std::move(offer));
}

std::uint32_t active_task_count(const AppService& service) { return service.transfer_ctxs()->active_count(); }

void notify_admission(const AppService& service) { service.admission()->notify.notify_one(); }

// Look-up and update happen under one lock, so the signal either goes to a registered waiter or is
// kept in arrived, with no gap between the two.
void take_pending_entry(AppService& service, std::string_view task_id) {
  auto lk = service.manifest_applied_signals().lock();
  auto& signals = *lk;
  auto it = signals.waiters.find(std::string(task_id));
  if (it != signals.waiters.end()) {
    (void)it->second.try_send(true);  // a waiter that gave up is simply not woken
    // Erased so that a waiter is signalled once; a second call for the same task is then recorded
    // in arrived.
    signals.waiters.erase(it);
    return;
  }
  signals.arrived.insert(std::string(task_id));
}

// Looks up the source recorded for the message. No record is an error, but a source file that has
// gone is a normal result with exists set to false.
Result<RetrySourceCheck> check_retry_source(const AppService& service, std::string_view message_id) {
  auto intent = service.store()->get_transfer_intent_for_message(message_id);
  if (!intent) return core::fail(intent.error());
  if (!*intent) return core::fail(CoreError::task_not_found(std::string(message_id)));
  std::error_code ec;
  // A path that can't be examined counts as absent, and the error_code overload keeps that case
  // from throwing.
  const bool exists = std::filesystem::exists(std::filesystem::path((*intent)->source_path), ec) && !ec;
  return RetrySourceCheck{(*intent)->source_path, (*intent)->file_name, exists};
}

// Identity and the cancel token come from the context, the file details from its incoming-file
// kind. A field added to RecvFileCtx has to be copied here too, or contexts built this way keep
// its default.
std::shared_ptr<RecvFileCtx> recv_file_ctx_from_transfer(const TransferCtx& ctx) {
  const IncomingFileKind* k = ctx.incoming_file();
  if (k == nullptr || load_state(ctx).is_terminal()) return nullptr;
  auto f = std::make_shared<RecvFileCtx>();
  f->task_id = ctx.task_id;
  f->message_id = ctx.message_id;
  f->session_id = ctx.session_id;
  f->display_name = k->display_name;
  f->final_name = k->final_name;
  f->partial_path = k->partial_path;
  f->final_path = k->final_path;
  f->manifest_path = k->manifest_path;
  f->parent_task_id = k->parent_task_id;
  f->manifest = k->manifest;
  f->cancel = ctx.cancel;
  f->progress_tx = k->progress_tx;
  f->bytes_received = k->bytes_done;
  f->last_progress_ms = k->last_progress_ms;
  f->watchdog_fired = k->watchdog_fired;
  // One list per task: every slot of the task counts its deaths in the same one.
  f->slot_deaths = k->slot_deaths;
  f->ended = k->ended;
  return f;
}

// Order and duplicates are kept. Entries without a string task_id are skipped, so positions
// needn't match the input: 3 entries with one lacking an id give 2 ids.
std::vector<std::string> collect_task_ids(const nlohmann::json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (e.is_object() && e.contains("task_id") && e["task_id"].is_string())
      out.push_back(e["task_id"].get<std::string>());
  }
  return out;
}

// Entries of other types are dropped: ["a", 1, "b"] gives "a" and "b".
std::vector<std::string> collect_strings(const nlohmann::json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace vantorile::service
