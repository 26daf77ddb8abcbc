#include "service/event_bridge/offer_intake.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/log.hpp"
#include "core/db/accepted_folders.hpp"
#include "core/db/database.hpp"
#include "core/json/json_value.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/payloads.hpp"
#include "service/base/service_log.hpp"
#include "service/messages/error_codes.hpp"
#include "service/messages/message_text.hpp"

namespace vantorile::service {

namespace {

std::optional<nlohmann::json> parse(std::string_view text) { return core::read_stored_payload(text); }

const std::string* find_string_member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

std::string slim_offer_payload(std::string_view msg_type, const std::string& payload_text) {
  if (msg_type != "file") return payload_text;
  auto v = parse(payload_text);
  if (!v || !v->is_object()) return payload_text;
  auto folder = v->find("is_folder");
  if (folder == v->end() || !folder->is_boolean() || !folder->get<bool>()) return payload_text;
  if (!v->contains("file_count")) {
    auto files = v->find("files");
    if (files != v->end() && files->is_array()) (*v)["file_count"] = files->size();
  }
  v->erase("files");
  v->erase("empty_dirs");
  return core::json::dump_compact(*v);
}

std::string incoming_preview_text(std::string_view msg_type, const nlohmann::json& payload) {
  if (msg_type == "text") return truncate_at_char_boundary(core::read_text_payload(payload).text, 100);
  // One format, not "[" + name + "]": g++ 12 at -O2 takes that chain for an overflow.
  if (msg_type == "file") return fmt::format("[{}]", core::read_offer_payload(payload).file_name.value_or("file"));
  return "[message]";
}

namespace {

using core::MessageStatus;

// Statuses of an incoming file that only this device's own acceptance writes: its answer
// ("sending"), the transfer it started, a pause of that running transfer. A status the peer can
// bring about on an offer nobody answered here ("interrupted", "failed", "cancelled_by_peer",
// "expired") says nothing about consent.
bool accepted_here_status(MessageStatus status) {
  switch (status) {
    case MessageStatus::Sending:
    case MessageStatus::Accepted:
    case MessageStatus::Transferring:
    case MessageStatus::PausedLocal:
    case MessageStatus::PausedPeer:
    case MessageStatus::PausedNetworkUnstable:
      return true;
    default:
      return false;
  }
}

// "interrupted" with a code only this side writes, and only for a transfer it had accepted: the
// session dropped under its running receive, or its answered offer met the peer's restart. (The
// peer's own words give "interrupted" as STALL_TIMEOUT or PEER_DECLARED_TERMINAL.)
bool interrupted_here(MessageStatus status, std::string_view stored_payload) {
  if (status != MessageStatus::Interrupted) return false;
  auto v = parse(stored_payload);
  if (!v || !v->is_object()) return false;
  auto reason = v->find("error_reason");
  if (reason == v->end()) return false;
  const auto* code = find_string_member(*reason, "code");
  return code && (*code == codes::kSessionDropped || *code == codes::kPeerRestarted);
}

// Ended for good by this side's user or by the transfer itself: a re-sent offer gets a card of its own.
bool closed_status(MessageStatus status) {
  switch (status) {
    case MessageStatus::Completed:
    case MessageStatus::Rejected:
    case MessageStatus::Cancelled:
    case MessageStatus::Recalled:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string without_auto_accept(std::string_view payload_text) {
  auto v = parse(payload_text);
  if (!v || !v->is_object() || !v->contains("auto_accept")) return std::string(payload_text);
  v->erase("auto_accept");
  return core::json::dump_compact(*v);
}

RetryRefresh refresh_retry_file_message(const core::Database& store, std::string_view msg_type,
                                        std::string_view session_id, const nlohmann::json& payload,
                                        std::string_view envelope_message_id, std::string_view payload_text,
                                        bool accepted_live) {
  RetryRefresh not_refreshed{false, std::string(envelope_message_id), false, {}};
  if (msg_type != "file") return not_refreshed;
  const std::optional<std::string> offered_task = core::read_offer_payload(payload).task_id;
  if (!offered_task) return not_refreshed;
  const std::string* task_id = &*offered_task;
  auto found = store.find_incoming_file_by_task_id(session_id, *task_id);
  if (!found || !*found) return not_refreshed;
  const core::MessageRecord& row = **found;
  const std::string id = row.id;
  const auto stored_status = core::message_status_from_text(row.status);
  if (!stored_status || closed_status(*stored_status)) {
    bridge_log()->info("Retry offer for task {} leaves message {} as it is (status {})", *task_id, id, row.status);
    return not_refreshed;
  }
  // The acceptance kept with the task (until it ends) holds across a restart of this side, whatever
  // the row was left reading by the crash.
  bool acceptance_kept = false;
  if (auto kept = core::find_accepted_folder(store, *task_id); kept && kept->has_value()) {
    acceptance_kept = (*kept)->session_id == session_id;
  }
  const bool accepted = accepted_here_status(*stored_status) || interrupted_here(*stored_status, row.payload) ||
                        accepted_live || acceptance_kept;
  if (!accepted) {
    bridge_log()->info("Retry offer for task {} was never accepted here (message {} status {}); left to the user",
                       *task_id, id, row.status);
  }
  // Either way the row reads "received" afterwards; one not accepted here is a new request, whose
  // peer-set auto_accept is not kept.
  const std::string stored_text = accepted ? std::string(payload_text) : without_auto_accept(payload_text);
  if (auto r = store.update_message_payload_and_status(id, stored_text, core::MessageStatus::Received); !r) {
    bridge_log()->error("Failed to refresh retry file message: {}", r.error().display());
    return not_refreshed;
  }
  bridge_log()->info(
      "Refreshed existing file message {} for retry of task {} (re-using row id for emit to avoid duplicate card on "
      "receiver)",
      id, *task_id);
  return {true, id, accepted, stored_text};
}

// ---- manifests that arrived before their offer ----

struct PendingManifests::State {
  struct Entry {
    std::string session_id;
    std::chrono::steady_clock::time_point stashed_at;
    nlohmann::json payload;
  };
  ManifestClock clock;
  std::mutex mutex;
  // By task and session: a manifest of another session never replaces the one its folder's own
  // session stashed.
  std::map<std::pair<std::string, std::string>, Entry> entries;

  std::chrono::steady_clock::time_point now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
  // Under the mutex: entries aged 30 whole seconds or more go.
  void prune(std::chrono::steady_clock::time_point t) {
    std::erase_if(entries, [&](const auto& kv) {
      return std::chrono::duration_cast<std::chrono::seconds>(t - kv.second.stashed_at) >= kPendingManifestMaxAge;
    });
  }
};

PendingManifests::PendingManifests(ManifestClock clock) : s_(std::make_unique<State>()) {
  s_->clock = std::move(clock);
}
PendingManifests::~PendingManifests() = default;

void PendingManifests::stash(std::string task_id, std::string session_id, nlohmann::json payload) {
  std::lock_guard lk(s_->mutex);
  const auto t = s_->now();
  s_->prune(t);
  // A newer manifest of the same task replaces its entry and never evicts another.
  auto key = std::make_pair(std::move(task_id), session_id);
  if (!s_->entries.contains(key) && s_->entries.size() >= kPendingManifestCap) {
    auto oldest = s_->entries.begin();
    for (auto it = s_->entries.begin(); it != s_->entries.end(); ++it) {
      if (it->second.stashed_at < oldest->second.stashed_at) oldest = it;
    }
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(t - oldest->second.stashed_at).count();
    bridge_log()->warn("pending_manifests cap reached ({}); evicting oldest task_id={} (age={}ms)", kPendingManifestCap,
                       oldest->first.first, age);
    s_->entries.erase(oldest);
  }
  s_->entries.insert_or_assign(std::move(key), State::Entry{std::move(session_id), t, std::move(payload)});
}

std::optional<nlohmann::json> PendingManifests::take(const std::string& task_id, const std::string& session_id) {
  std::lock_guard lk(s_->mutex);
  s_->prune(s_->now());
  auto it = s_->entries.find(std::make_pair(task_id, session_id));
  if (it == s_->entries.end()) return std::nullopt;
  auto payload = std::move(it->second.payload);
  s_->entries.erase(it);
  return payload;
}

std::size_t PendingManifests::size() {
  std::lock_guard lk(s_->mutex);
  s_->prune(s_->now());
  return s_->entries.size();
}

PendingManifests& pending_manifests() {
  static PendingManifests table;
  return table;
}

void stash_pending_manifest(std::string task_id, std::string session_id, nlohmann::json payload) {
  pending_manifests().stash(std::move(task_id), std::move(session_id), std::move(payload));
}

std::optional<nlohmann::json> take_pending_manifest(const std::string& task_id, const std::string& session_id) {
  return pending_manifests().take(task_id, session_id);
}

bool manifest_of_another_session(const core::Database& store, std::string_view session_id, std::string_view task_id) {
  auto owner = store.get_folder_manifest_session_id(task_id);
  if (!owner || !*owner || **owner == session_id) return false;
  // The session that holds the offer takes over a folder whose stored owner never offered it.
  auto owner_offer = store.find_incoming_file_by_task_id(**owner, task_id);
  auto own_offer = store.find_incoming_file_by_task_id(session_id, task_id);
  if (owner_offer && !*owner_offer && own_offer && *own_offer) return false;
  bridge_log()->warn("Refusing folder manifest for task={} from session {}: the folder belongs to another session",
                     task_id, session_id);
  return true;
}

bool store_folder_manifest(const core::Database& store, const std::function<void(const MessageUpdatedPayload&)>& notify,
                           std::string_view session_id, std::string_view task_id, const nlohmann::json& payload) {
  core::ReceivedFolderManifest received = core::read_received_folder_manifest(payload);
  nlohmann::json manifest = nlohmann::json::object();
  manifest["files"] = std::move(received.files);
  manifest["empty_dirs"] = std::move(received.empty_dirs);
  // A session may name only children of no other folder; whose folder it is the store decides.
  if (manifest_of_another_session(store, session_id, task_id)) return false;
  for (const auto& child : received.child_task_ids) {
    auto parent = store.get_folder_parent_task_id(child);
    if (parent && *parent && **parent != task_id) {
      bridge_log()->warn("Refusing folder manifest for task={} from session {}: child {} belongs to folder {}", task_id,
                         session_id, child, **parent);
      return false;
    }
  }
  if (auto r = store.store_folder_manifest(task_id, session_id, core::json::dump_compact(manifest)); !r) {
    bridge_log()->error("Failed to store folder manifest for task={}: {}", task_id, r.error().display());
    return false;
  }
  // The store keeps a folder offered on another session as it is.
  if (manifest_of_another_session(store, session_id, task_id)) return false;
  auto found = store.find_incoming_file_by_task_id(session_id, task_id);
  if (!found) {
    bridge_log()->error("find_incoming_file_by_task_id failed: {}", found.error().display());
    return false;
  }
  if (!*found) return false;
  const auto& message = **found;
  auto value = parse(message.payload).value_or(nlohmann::json::object());
  if (value.is_object()) value["manifest_ready"] = true;
  const std::string text = core::json::dump_compact(value);
  // The status stays as stored.
  if (auto r = store.update_message_payload(message.id, text); !r) {
    bridge_log()->error("Failed to refresh message payload after folder_manifest: {}", r.error().display());
  }
  if (notify) notify(MessageUpdatedPayload{message.id, std::string(session_id), message.status, text});
  bridge_log()->info("folder_manifest applied: task={} message_id={}", task_id, message.id);
  return true;
}

asio::awaitable<void> send_manifest_applied(std::shared_ptr<core::SessionManager> manager, std::string session_id,
                                            std::string task_id) {
  auto r = co_await manager->send_manifest_applied_frame(session_id, task_id);
  if (!r) bridge_log()->warn("send_manifest_applied(task={}) failed: {}", task_id, r.error().display());
}

}  // namespace vantorile::service
