#pragma once
// The receiver's side of an offer's follow-ups: the window copy and the conversation preview of
// an incoming payload, a re-sent offer refreshing the message it already has, and a folder
// manifest that arrived before its offer, held for a short time and applied once the offer is in.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "service/transfer/service_event.hpp"

namespace vantorile::core {
class Database;
class SessionManager;
}  // namespace vantorile::core

namespace vantorile::service {

// The payload the window gets: a folder offer loses its file lists (file_count stands in);
// anything else, or text that does not parse, unchanged.
std::string slim_offer_payload(std::string_view msg_type, const std::string& payload_text);

// The conversation preview of an incoming message: text (first 100 characters), "[name]" for a
// file, "[message]" otherwise.
std::string incoming_preview_text(std::string_view msg_type, const nlohmann::json& payload);

struct RetryRefresh {
  bool refreshed = false;
  std::string message_id;        // the row to report: the refreshed one, else the envelope's
  bool accepted_before = false;  // this device had accepted the task: a re-sent offer may be taken at once
  std::string stored_payload;    // what the refreshed row now holds (empty when not refreshed)
};

// The payload text without its `auto_accept` (unchanged when it has none or is no object): the
// peer's flag asks this side to take the offer at once, which only this side's own acceptance may grant.
std::string without_auto_accept(std::string_view payload_text);

// A file offer for a task this conversation already holds as incoming rewrites that message
// instead of adding another, back to "received". It counts as accepted before only from what this
// device did: a status only its own acceptance writes, `accepted_live` (an acceptance or transfer
// of this session still in memory) or the acceptance kept for the task in this conversation; one
// never accepted here becomes a new request (its auto_accept dropped). A finished, refused,
// cancelled or recalled one is left as it is (not refreshed).
RetryRefresh refresh_retry_file_message(const core::Database& store, std::string_view msg_type,
                                        std::string_view session_id, const nlohmann::json& payload,
                                        std::string_view envelope_message_id, std::string_view payload_text,
                                        bool accepted_live = false);

// Manifests waiting for their offer: one table per process, entries younger than 30 s, at most 32.
inline constexpr std::size_t kPendingManifestCap = 32;
inline constexpr std::chrono::seconds kPendingManifestMaxAge{30};

using ManifestClock = std::function<std::chrono::steady_clock::time_point()>;

class PendingManifests {
 public:
  explicit PendingManifests(ManifestClock clock = {});
  ~PendingManifests();
  PendingManifests(const PendingManifests&) = delete;
  PendingManifests& operator=(const PendingManifests&) = delete;

  void stash(std::string task_id, std::string session_id, nlohmann::json payload);
  // The payload stashed for the task by that session; an entry of another session stays.
  std::optional<nlohmann::json> take(const std::string& task_id, const std::string& session_id);
  std::size_t size();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// The process-wide table.
PendingManifests& pending_manifests();
void stash_pending_manifest(std::string task_id, std::string session_id, nlohmann::json payload);
std::optional<nlohmann::json> take_pending_manifest(const std::string& task_id, const std::string& session_id);

// The task's stored folder manifest belongs to another session than `session_id` (logged at warn):
// a manifest from this one changes nothing. A session that holds the offer takes over a folder
// whose stored owner holds none.
bool manifest_of_another_session(const core::Database& store, std::string_view session_id, std::string_view task_id);

// Stores the manifest of a folder offer and marks the offer message manifest_ready (telling
// `notify`); false when the manifest could not be stored or the offer message is not there yet.
bool store_folder_manifest(const core::Database& store, const std::function<void(const MessageUpdatedPayload&)>& notify,
                           std::string_view session_id, std::string_view task_id, const nlohmann::json& payload);

// Tells the sender the manifest is in place; a failure is logged only.
asio::awaitable<void> send_manifest_applied(std::shared_ptr<core::SessionManager> manager, std::string session_id,
                                            std::string task_id);

}  // namespace vantorile::service
