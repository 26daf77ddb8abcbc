#pragma once
// What travels inside an envelope's payload: chat texts, file and folder offers, and the system
// actions (type "system"), each with its builder and its reader. Payloads are generic JSON objects,
// so they are written with their keys in ascending byte order; readers skip members they do not know
// and never refuse a payload as a whole unless it says so below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/base/time_text.hpp"
#include "core/json/json_record.hpp"
#include "core/wire/envelope.hpp"
#include "core/wire/folder_child_intent.hpp"
#include "core/wire/message_status.hpp"

namespace vantorile::core {

// ---------------------------------------------------------------------------------------------
// Chat texts (type "text")

inline constexpr std::size_t kMaxTextBytes = 20000;

// {"text"} plus "quote" when one is given (a null quote counts as none; the page's object is
// passed through untouched). A text longer than kMaxTextBytes bytes is TextTooLong.
[[nodiscard]] Result<nlohmann::json> text_payload(std::string_view text,
                                                  std::optional<nlohmann::json> quote = std::nullopt);

struct TextPayload {
  std::string text;                     // empty when missing or not a string
  std::optional<nlohmann::json> quote;  // absent when missing or null
};
TextPayload read_text_payload(const nlohmann::json& payload);

// ---------------------------------------------------------------------------------------------
// File and folder offers (type "file")

inline constexpr std::string_view kThumbnailPrefix = "data:image/jpeg;base64,";

struct FileOffer {
  std::string task_id;
  std::string file_name;  // no folders
  std::uint64_t file_size = 0;
  std::optional<std::string> thumbnail;  // a JPEG data URL; a retried offer carries none
  bool auto_accept = false;              // true only on a re-offer made by a retry
};
// task_id, file_name, file_size, thumbnail when present, auto_accept only when true.
nlohmann::json file_offer_payload(const FileOffer& offer);

struct FolderOffer {
  std::string task_id;  // the folder's as a whole
  std::string folder_name;
  std::uint64_t total_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t empty_dir_count = 0;
  bool auto_accept = false;
};
// is_folder true, folder_name and file_name (the same text), file_size (the total), file_count,
// empty_dir_count, manifest_ready false (the file list follows in a folder_manifest action), and
// auto_accept only when true.
nlohmann::json folder_offer_payload(const FolderOffer& offer);

// An offer as read from a peer; members missing or of another JSON type are absent (false).
struct OfferPayload {
  std::optional<std::string> task_id;
  std::optional<std::string> file_name;
  std::optional<std::uint64_t> file_size;
  std::optional<std::string> thumbnail;  // only a string that begins with kThumbnailPrefix
  bool auto_accept = false;              // only the JSON boolean true
  bool is_folder = false;                // only the JSON boolean true
  std::optional<std::string> folder_name;
  std::optional<std::uint64_t> file_count;
  std::optional<std::uint64_t> empty_dir_count;
  bool manifest_ready = false;
};
OfferPayload read_offer_payload(const nlohmann::json& payload);

// ---------------------------------------------------------------------------------------------
// System actions (type "system")

enum class SystemAction : std::uint8_t {
  FileAccept,
  FileReject,
  FileCancel,
  FileError,
  PeerShutdown,
  RecallMessage,
  FolderComplete,
  FolderManifest,
  PoolSlotRequest,
  TaskStateAnnounce,
};

// "file_accept", "file_reject", "file_cancel", "file_error", "peer_shutdown", "recall_message",
// "folder_complete", "folder_manifest", "pool_slot_request", "task_state_announce".
std::string_view system_action_as_str(SystemAction action);
// Exact text only (no other spelling).
std::optional<SystemAction> system_action_from_str(std::string_view text);

// What task_id holds in a task_state_announce, which concerns many tasks.
inline constexpr std::string_view kTaskStateAnnounceTaskId = "n/a";
// What a file_error without a string code counts as.
inline constexpr std::string_view kDefaultFileErrorCode = "FILE_WRITE_FAILED";
// What a pool_slot_request without a usable slots member asks for.
inline constexpr std::uint32_t kDefaultRequestedSlots = 4;

// One finished transfer in a task_state_announce.
struct TaskStateEntry {
  std::string task_id;
  std::string status;           // "completed", "failed", "cancelled", "interrupted", "cancelled_by_peer"
  nlohmann::json error_reason;  // the stored payload's error_reason as it is; null when it has none

  friend bool operator==(const TaskStateEntry&, const TaskStateEntry&) = default;
};

// The members a system action carries after action and task_id. Only the builders below make
// one, so each action's members have a single writer; the default is none.
class SystemExtra;

// Extras of the actions that carry more than action and task_id.
// file_error: {"code"} and "reason" when given (a lower-case detail word).
SystemExtra file_error_extra(std::string_view code, std::optional<std::string_view> reason = std::nullopt);
// folder_manifest: {"files": the children as FolderChildIntent records, "empty_dirs": relative
// paths of empty sub-folders}. Receivers read it alike with the one below, which the sender writes.
SystemExtra folder_manifest_extra(const std::vector<FolderChildIntent>& files,
                                  const std::vector<std::string>& empty_dirs);
// folder_manifest as the folder sender writes it: the manifest of folder_manifest_entries plus
// "message_id", the id of the offer's envelope.
SystemExtra sent_folder_manifest_extra(const nlohmann::json& manifest, std::string_view message_id);
// pool_slot_request: {"slots"}.
SystemExtra pool_slot_request_extra(std::uint32_t slots);
// task_state_announce: {"tasks": [{"error_reason", "status", "task_id"}, ...]}.
SystemExtra task_state_announce_extra(const std::vector<TaskStateEntry>& tasks);

class SystemExtra {
 public:
  SystemExtra() = default;
  // Always an object, empty for an action without further members.
  const nlohmann::json& members() const { return members_; }

 private:
  explicit SystemExtra(nlohmann::json members) : members_(std::move(members)) {}
  nlohmann::json members_ = nlohmann::json::object();

  friend SystemExtra file_error_extra(std::string_view, std::optional<std::string_view>);
  friend SystemExtra folder_manifest_extra(const std::vector<FolderChildIntent>&, const std::vector<std::string>&);
  friend SystemExtra sent_folder_manifest_extra(const nlohmann::json&, std::string_view);
  friend SystemExtra pool_slot_request_extra(std::uint32_t);
  friend SystemExtra task_state_announce_extra(const std::vector<TaskStateEntry>&);
};

// The folder manifest as the folder sender keeps and sends it: {"files": [{"path", "size",
// "task_id"}, ...] in walk order, "empty_dirs": [...]}; a child's modification time is not part of it.
nlohmann::json folder_manifest_entries(const std::vector<FolderChildIntent>& children,
                                       const std::vector<std::string>& empty_dirs);

// {"action", "task_id"} followed by every member of `extra` when it is an object (a member of extra
// with the same key replaces the earlier one); an extra that is not an object is dropped.
// The generic form: tools and tests speak through it as any peer might.
nlohmann::json system_payload(std::string_view action, std::string_view task_id,
                              const std::optional<nlohmann::json>& extra = std::nullopt);
// The payload of one action with its typed extra.
nlohmann::json system_payload(SystemAction action, std::string_view task_id, const SystemExtra& extra = {});

// The envelope of one system action, ready for the session's envelope writer: fresh message id,
// type system, createdAt the UTC time with "+00:00", the payload of system_payload.
MessageEnvelope make_system_envelope(std::string session_id, std::string_view action, std::string_view task_id,
                                     const std::optional<nlohmann::json>& extra = std::nullopt);
MessageEnvelope make_system_envelope(std::string session_id, std::string_view action, std::string_view task_id,
                                     const std::optional<nlohmann::json>& extra, SystemTime at);
MessageEnvelope make_system_envelope(std::string session_id, SystemAction action, std::string_view task_id,
                                     const SystemExtra& extra = {});

// The two members every system payload must have. None (the envelope is ignored, nothing is
// answered) when the payload is not an object, `action` or `task_id` is missing or not a string, or
// the action is none of the ten.
struct SystemPayload {
  SystemAction action = SystemAction::FileAccept;
  std::string task_id;
};
std::optional<SystemPayload> read_system_payload(const nlohmann::json& payload);

// file_error: `code` when it is a string, else kDefaultFileErrorCode.
std::string read_file_error_code(const nlohmann::json& payload);
// The message status a file_error code leaves: "cancelled_by_peer" for "OFFER_CANCELLED",
// "interrupted" for "STALL_TIMEOUT", "failed" for every other code.
MessageStatus file_error_status(std::string_view code);

// pool_slot_request: `slots` when it is a non-negative integer (its low 32 bits), else
// kDefaultRequestedSlots.
std::uint32_t read_pool_slot_request_slots(const nlohmann::json& payload);

// folder_manifest: both lists, either one missing counting as empty. One unreadable element makes
// its whole list unreadable (kind Json with the reader's message).
struct FolderManifestLists {
  std::vector<FolderChildIntent> files;
  std::vector<std::string> empty_dirs;
};
[[nodiscard]] Result<FolderManifestLists> read_folder_manifest(const nlohmann::json& payload);

// task_state_announce: none when `tasks` is not an array (the action then does nothing); elements
// without a string task_id are skipped; a status that is not a string reads as empty.
std::optional<std::vector<TaskStateEntry>> read_task_state_announce(const nlohmann::json& payload);

// folder_manifest as the receiver keeps it, leniently: each list as the peer wrote it (an array
// when missing; a peer's entries with "path" or "relative_path" alike), and the string task ids of
// the object entries of `files`, in order (other entries are passed over).
struct ReceivedFolderManifest {
  nlohmann::json files = nlohmann::json::array();
  nlohmann::json empty_dirs = nlohmann::json::array();
  std::vector<std::string> child_task_ids;
};
ReceivedFolderManifest read_received_folder_manifest(const nlohmann::json& payload);

// ---------------------------------------------------------------------------------------------
// Payloads at rest: the stored text of a message is the payload as sent or received, with the
// members this side adds (error_reason, saved_path, folder_stats ...). Read with the strict reader.

// Any JSON value; none when the text does not parse.
std::optional<nlohmann::json> read_stored_payload(std::string_view text);
// The text as an object; none when it does not parse or is not an object.
std::optional<nlohmann::json> read_stored_payload_object(std::string_view text);
// The payload's `task_id` when it is an object with a string task_id.
std::optional<std::string> stored_payload_task_id(std::string_view text);
// An offer as stored (read_offer_payload of its object; all members absent when it is none).
OfferPayload read_stored_offer_payload(std::string_view text);

// ---------------------------------------------------------------------------------------------
// FolderChildIntent as JSON: {"task_id", "relative_path", "size", "mtime_ms"} (all four written);
// read from an object (mtime_ms 0 when missing) or from [task_id, relative_path, size, mtime_ms?].
// Lists are json::write_json(list) and json::read_json<std::vector<FolderChildIntent>>(text).
const json::RecordDef<FolderChildIntent>& json_record(std::type_identity<FolderChildIntent>);

}  // namespace vantorile::core
