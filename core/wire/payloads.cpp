/*
 * Builds and reads the JSON payloads inside message envelopes: texts, offers and system actions,
 * and the same payloads when kept as stored text. Builders produce plain JSON values or
 * SystemExtra members, which system_payload merges with the action and task id before
 * make_envelope wraps them. Most readers go through a few small member helpers that treat a
 * missing key and a wrongly typed value alike, so a faulty field costs only itself. Folder
 * manifests also have a strict reader, which refuses the whole payload instead.
 */
#include "core/wire/payloads.hpp"

#include <array>
#include <chrono>
#include <utility>

namespace vantorile::core {

namespace {

// The index of a text is the number of its SystemAction, and both conversions below rely on that.
// Reordering one side without the other would silently turn one action into another.
constexpr std::array<std::string_view, 10> kActionTexts = {
    "file_accept",    "file_reject",     "file_cancel",     "file_error",        "peer_shutdown",
    "recall_message", "folder_complete", "folder_manifest", "pool_slot_request", "task_state_announce",
};

// Gives null for a payload that is not an object as well as for a missing key, so callers need no
// check of their own. A key holding JSON null still gives a pointer. The pointer refers into
// `payload` and must not outlive it.
const nlohmann::json* member(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& payload, std::string_view key) {
  const auto* v = member(payload, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Only the JSON boolean true counts; 1 and "true" read as false.
bool true_member(const nlohmann::json& payload, std::string_view key) {
  const auto* v = member(payload, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// A JSON integer that is not negative; fractions and texts are not counts.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& payload, std::string_view key) {
  const auto* v = member(payload, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Parsed non-negative integers are already unsigned in nlohmann::json. This branch serves values
  // built in code from signed integers: a signed 5 gives 5, while -1 gives nothing.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// A missing key means an empty list, but a value that is present, null included, goes to the
// record reader and its error is passed on.
template <class T>
Result<T> read_list(const nlohmann::json& payload, std::string_view key) {
  const auto* v = member(payload, key);
  if (v == nullptr) return T{};
  return json::read_json<T>(*v);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Texts

Result<nlohmann::json> text_payload(std::string_view text, std::optional<nlohmann::json> quote) {
  // The limit counts bytes, not characters, so "é" in UTF-8 uses two. A text of exactly
  // kMaxTextBytes is accepted.
  if (text.size() > kMaxTextBytes) return fail(CoreError::text_too_long());
  nlohmann::json payload = {{"text", std::string(text)}};
  // A null quote is left out like an absent one, which matches read_text_payload treating both as
  // no quote.
  if (quote && !quote->is_null()) payload["quote"] = std::move(*quote);
  return payload;
}

TextPayload read_text_payload(const nlohmann::json& payload) {
  TextPayload out;
  out.text = string_member(payload, "text").value_or(std::string());
  if (const auto* q = member(payload, "quote"); q != nullptr && !q->is_null()) out.quote = *q;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Offers

nlohmann::json file_offer_payload(const FileOffer& offer) {
  nlohmann::json payload = {{"task_id", offer.task_id}, {"file_name", offer.file_name}, {"file_size", offer.file_size}};
  if (offer.thumbnail) payload["thumbnail"] = *offer.thumbnail;
  // Written only when true; true_member reads the missing key as false.
  if (offer.auto_accept) payload["auto_accept"] = true;
  return payload;
}

nlohmann::json folder_offer_payload(const FolderOffer& offer) {
  // The folder's name and total size also stand under file_name and file_size, so code that reads
  // only the file offer's keys still gets usable values.
  nlohmann::json payload = {{"task_id", offer.task_id},
                            {"is_folder", true},
                            {"folder_name", offer.folder_name},
                            {"file_name", offer.folder_name},
                            {"file_size", offer.total_bytes},
                            {"file_count", offer.file_count},
                            {"empty_dir_count", offer.empty_dir_count},
                            {"manifest_ready", false}};
  if (offer.auto_accept) payload["auto_accept"] = true;
  return payload;
}

// Cannot refuse a payload: each field is read alone, and one that is missing or of the wrong type
// stays empty or false. Callers must check the optionals they depend on.
OfferPayload read_offer_payload(const nlohmann::json& payload) {
  OfferPayload out;
  out.task_id = string_member(payload, "task_id");
  out.file_name = string_member(payload, "file_name");
  out.file_size = unsigned_member(payload, "file_size");
  // A thumbnail text without the expected prefix is dropped, and the rest of the offer is still
  // read.
  if (auto thumb = string_member(payload, "thumbnail"); thumb && thumb->starts_with(kThumbnailPrefix)) {
    out.thumbnail = std::move(thumb);
  }
  out.auto_accept = true_member(payload, "auto_accept");
  out.is_folder = true_member(payload, "is_folder");
  out.folder_name = string_member(payload, "folder_name");
  out.file_count = unsigned_member(payload, "file_count");
  out.empty_dir_count = unsigned_member(payload, "empty_dir_count");
  out.manifest_ready = true_member(payload, "manifest_ready");
  return out;
}

// ---------------------------------------------------------------------------------------------
// System actions

std::string_view system_action_as_str(SystemAction action) {
  const auto i = static_cast<std::size_t>(action);
  // A value beyond the table gives an empty text instead of reading past its end.
  return i < kActionTexts.size() ? kActionTexts[i] : std::string_view{};
}

std::optional<SystemAction> system_action_from_str(std::string_view text) {
  for (std::size_t i = 0; i < kActionTexts.size(); ++i) {
    // The position becomes the action: "file_reject" is found at index 1 and returns the
    // enumerator numbered 1.
    if (kActionTexts[i] == text) return static_cast<SystemAction>(i);
  }
  return std::nullopt;
}

nlohmann::json system_payload(std::string_view action, std::string_view task_id,
                              const std::optional<nlohmann::json>& extra) {
  nlohmann::json payload = {{"action", std::string(action)}, {"task_id", std::string(task_id)}};
  // An extra that is not an object has no named members to merge and is ignored. Members are
  // copied after the two fixed keys, so one named action or task_id takes the place of the value
  // set above.
  if (extra && extra->is_object()) {
    for (const auto& [key, value] : extra->items()) payload[key] = value;
  }
  return payload;
}

nlohmann::json system_payload(SystemAction action, std::string_view task_id, const SystemExtra& extra) {
  nlohmann::json payload = {{"action", std::string(system_action_as_str(action))}, {"task_id", std::string(task_id)}};
  for (const auto& [key, value] : extra.members().items()) payload[key] = value;
  return payload;
}

MessageEnvelope make_system_envelope(std::string session_id, std::string_view action, std::string_view task_id,
                                     const std::optional<nlohmann::json>& extra, SystemTime at) {
  return make_envelope(std::move(session_id), MessageType::System, system_payload(action, task_id, extra), at);
}

MessageEnvelope make_system_envelope(std::string session_id, std::string_view action, std::string_view task_id,
                                     const std::optional<nlohmann::json>& extra) {
  return make_system_envelope(std::move(session_id), action, task_id, extra, std::chrono::system_clock::now());
}

MessageEnvelope make_system_envelope(std::string session_id, SystemAction action, std::string_view task_id,
                                     const SystemExtra& extra) {
  return make_envelope(std::move(session_id), MessageType::System, system_payload(action, task_id, extra),
                       std::chrono::system_clock::now());
}

SystemExtra file_error_extra(std::string_view code, std::optional<std::string_view> reason) {
  nlohmann::json extra = {{"code", std::string(code)}};
  // Without a reason the key is absent, not null.
  if (reason) extra["reason"] = std::string(*reason);
  return SystemExtra(std::move(extra));
}

SystemExtra folder_manifest_extra(const std::vector<FolderChildIntent>& files,
                                  const std::vector<std::string>& empty_dirs) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : files) {
    // Each braced list of key and value pairs becomes one object in the array, in the order of
    // `files`. These are the key names the FolderChildIntent record reads back.
    list.push_back(
        {{"task_id", f.task_id}, {"relative_path", f.relative_path}, {"size", f.size}, {"mtime_ms", f.mtime_ms}});
  }
  return SystemExtra(nlohmann::json{{"files", std::move(list)}, {"empty_dirs", empty_dirs}});
}

// A second manifest form, not interchangeable with folder_manifest_extra: the path stands under
// "path" instead of "relative_path" and there is no mtime_ms. The strict read_folder_manifest
// requires relative_path, so it does not accept these entries.
nlohmann::json folder_manifest_entries(const std::vector<FolderChildIntent>& children,
                                       const std::vector<std::string>& empty_dirs) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& c : children) {
    files.push_back({{"task_id", c.task_id}, {"path", c.relative_path}, {"size", c.size}});
  }
  return {{"files", std::move(files)}, {"empty_dirs", empty_dirs}};
}

SystemExtra sent_folder_manifest_extra(const nlohmann::json& manifest, std::string_view message_id) {
  // Works on a copy, so the caller's manifest is unchanged. Anything but an object is replaced by
  // an empty one, because setting a key on an array or a text would throw.
  nlohmann::json extra = manifest.is_object() ? manifest : nlohmann::json::object();
  extra["message_id"] = std::string(message_id);
  return SystemExtra(std::move(extra));
}

SystemExtra pool_slot_request_extra(std::uint32_t slots) { return SystemExtra(nlohmann::json{{"slots", slots}}); }

SystemExtra task_state_announce_extra(const std::vector<TaskStateEntry>& tasks) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& t : tasks) {
    list.push_back({{"task_id", t.task_id}, {"status", t.status}, {"error_reason", t.error_reason}});
  }
  return SystemExtra(nlohmann::json{{"tasks", std::move(list)}});
}

std::optional<SystemPayload> read_system_payload(const nlohmann::json& payload) {
  auto action_text = string_member(payload, "action");
  auto task_id = string_member(payload, "task_id");
  // Both members must be texts, though an empty task_id passes. An action missing from the table
  // also gives nothing, so callers cannot tell an unknown action from a malformed payload.
  if (!action_text || !task_id) return std::nullopt;
  const auto action = system_action_from_str(*action_text);
  if (!action) return std::nullopt;
  return SystemPayload{*action, std::move(*task_id)};
}

std::string read_file_error_code(const nlohmann::json& payload) {
  return string_member(payload, "code").value_or(std::string(kDefaultFileErrorCode));
}

// Only these two codes, matched exactly, have a status of their own. Every other code, the empty
// one included, counts as a plain failure.
MessageStatus file_error_status(std::string_view code) {
  if (code == "OFFER_CANCELLED") return MessageStatus::CancelledByPeer;
  if (code == "STALL_TIMEOUT") return MessageStatus::Interrupted;
  return MessageStatus::Failed;
}

std::uint32_t read_pool_slot_request_slots(const nlohmann::json& payload) {
  const auto slots = unsigned_member(payload, "slots");
  // Keeps the low 32 bits of a larger number, so 4294967298 reads as 2. A missing, negative or
  // fractional value gives the default.
  return slots ? static_cast<std::uint32_t>(*slots & 0xFFFF'FFFFu) : kDefaultRequestedSlots;
}

// All or nothing: one bad entry in either list fails the call, and an error in files is reported
// before empty_dirs is looked at. A payload with neither key succeeds with two empty lists.
Result<FolderManifestLists> read_folder_manifest(const nlohmann::json& payload) {
  auto files = read_list<std::vector<FolderChildIntent>>(payload, "files");
  if (!files) return fail(std::move(files.error()));
  auto empty_dirs = read_list<std::vector<std::string>>(payload, "empty_dirs");
  if (!empty_dirs) return fail(std::move(empty_dirs.error()));
  return FolderManifestLists{std::move(*files), std::move(*empty_dirs)};
}

std::optional<std::vector<TaskStateEntry>> read_task_state_announce(const nlohmann::json& payload) {
  const auto* tasks = member(payload, "tasks");
  // Nothing means there was no task list at all; an empty array gives an empty vector, which is a
  // valid announcement of no tasks.
  if (tasks == nullptr || !tasks->is_array()) return std::nullopt;
  std::vector<TaskStateEntry> out;
  for (const auto& element : *tasks) {
    auto task_id = string_member(element, "task_id");
    // An entry that cannot be tied to a task is skipped and the others are kept. Elements that are
    // not objects end here too, since string_member finds nothing in them.
    if (!task_id) continue;
    TaskStateEntry entry;
    entry.task_id = std::move(*task_id);
    entry.status = string_member(element, "status").value_or(std::string());
    if (const auto* reason = member(element, "error_reason")) entry.error_reason = *reason;
    out.push_back(std::move(entry));
  }
  return out;
}

// The lenient counterpart of read_folder_manifest: both lists are kept as raw JSON, whatever their
// shape, and only the task ids are picked out.
ReceivedFolderManifest read_received_folder_manifest(const nlohmann::json& payload) {
  ReceivedFolderManifest out;
  if (const auto* files = member(payload, "files")) out.files = *files;
  if (const auto* dirs = member(payload, "empty_dirs")) out.empty_dirs = *dirs;
  if (out.files.is_array()) {
    for (const auto& e : out.files) {
      // Entries without a text id are passed over, so ids and files need not line up by index:
      // three files with no id on the second give two ids.
      if (auto id = string_member(e, "task_id")) out.child_task_ids.push_back(std::move(*id));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Payloads at rest

std::optional<nlohmann::json> read_stored_payload(std::string_view text) {
  auto v = json::parse_json(text);
  // The parser's error is dropped. The stored text "null" does parse, and gives a value holding
  // JSON null, not nothing.
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<nlohmann::json> read_stored_payload_object(std::string_view text) {
  auto v = read_stored_payload(text);
  // Valid JSON of another kind, such as "[1]", counts as unreadable here.
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

std::optional<std::string> stored_payload_task_id(std::string_view text) {
  const auto v = read_stored_payload_object(text);
  return v ? string_member(*v, "task_id") : std::nullopt;
}

OfferPayload read_stored_offer_payload(std::string_view text) {
  const auto v = read_stored_payload_object(text);
  // Unreadable text gives an offer with its default fields, the same kind of result as a payload
  // with no known keys.
  return v ? read_offer_payload(*v) : OfferPayload{};
}

// ---------------------------------------------------------------------------------------------
// FolderChildIntent

const json::RecordDef<FolderChildIntent>& json_record(std::type_identity<FolderChildIntent>) {
  using R = FolderChildIntent;
  // Only mtime_ms may be missing from an entry; the other three keys are required, and
  // read_folder_manifest depends on this.
  static const auto def = json::RecordDef<R>("FolderChildIntent")
                              .required("task_id", &R::task_id)
                              .required("relative_path", &R::relative_path)
                              .required("size", &R::size)
                              .defaulted("mtime_ms", &R::mtime_ms);
  return def;
}

}  // namespace vantorile::core
