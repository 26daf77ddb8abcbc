/*
 * Keeps favorites made from single messages, from the user's own files, from plain text and from
 * groups of messages. Each add function fills a fresh record and hands it to insert, where the
 * store's one row per message id settles duplicates. A message's file is copied into the favorites
 * folder before its row is written, because the row carries the copy's path; removal deletes that
 * copy before the row that names it. check_favorites_status later brings the stored file_exists
 * flags in line with the disk. The overloads at the end take the store and folders from the
 * service and pass the call on.
 */
#include "service/messages/favorites.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/base/log.hpp"
#include "core/base/time_text.hpp"
#include "core/base/uuid.hpp"
#include "core/db/database.hpp"
#include "core/json/json_value.hpp"
#include "core/wire/payloads.hpp"
#include "service/app/app_service.hpp"
#include "service/base/service_log.hpp"
#include "service/files/message_file.hpp"
#include "service/files/receive_paths.hpp"
#include "service/messages/message_text.hpp"

namespace vantorile::service {

namespace fs = std::filesystem;
using core::CoreError;
using core::fail;
using core::FavoriteRecord;
using core::Result;
using nlohmann::json;

namespace {

// add_message_to_favorites searches only the rows that list_messages gives for this limit at
// offset 0; a message outside them is reported as not found.
constexpr std::uint32_t kMessageLookupLimit = 500;
constexpr std::uint32_t kFavoritesScanLimit = 1000;
// Starts the made-up message id of file and text favorites. remove_from_favorites relies on it to
// leave the user's own files alone, so a new kind of favorite that names such files needs it too.
constexpr std::string_view kOwnIdPrefix = "fav_";

json parse_or_discarded(std::string_view text) {
  // Unreadable text becomes a discarded value instead of an exception. It is neither object nor
  // array, so the type checks that follow turn it away.
  return core::read_stored_payload(text).value_or(json(json::value_t::discarded));
}

std::optional<std::string> text_member(const json& j, std::string_view key) {
  // A missing key and a value of another type both count as absent, so callers can read payload
  // fields without a throw from get.
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The caller still has to set message_id before insert, since that is the key duplicates are found
// by. file_exists starts as true without a look at the disk; for files and bundles
// check_favorites_status corrects it.
FavoriteRecord new_record(std::string msg_type) {
  FavoriteRecord r;
  r.id = core::new_uuid_string();
  r.msg_type = std::move(msg_type);
  r.favorited_at = core::now_rfc3339();
  r.use_count = 0;
  r.is_pinned = false;
  r.file_exists = true;
  return r;
}

// The store keeps the first row of a message id and ignores later ones; the answer is then the
// id of the row that is there, never one that was not stored.
Result<std::string> insert(const core::Database& store, const FavoriteRecord& record) {
  if (auto r = store.add_favorite(record); !r) return fail(r.error());
  // Reading the row back is how a caller learns whose row was kept: an id other than record.id
  // means another addition came first.
  auto stored = store.find_favorite_by_message_id(record.message_id);
  if (stored && *stored) return (*stored)->id;
  return record.id;
}

// device_id stays empty for a session without a row; the favorite is then stored without a known
// peer instead of being refused.
struct PeerInfo {
  std::string device_id;
  std::optional<std::string> device_name;
};

// The session's peer and its display name; a session without a row has no peer, and a failed
// device read counts as no device row.
Result<PeerInfo> peer_of_session(const core::Database& store, std::string_view session_id) {
  auto session = store.get_session_record(session_id);
  if (!session) return fail(session.error());
  PeerInfo peer;
  if (*session) peer.device_id = (*session)->peer_device_id;
  auto device = store.get_device(peer.device_id);
  // The nickname goes before the device's own name.
  if (device && *device) peer.device_name = (*device)->nickname ? *(*device)->nickname : (*device)->name;
  return peer;
}

// The final component of a file name from a payload, split on both separators. None when that
// component could leave its folder (empty, ".", ".." or a drive): such a name names no file.
std::optional<std::string> final_component(std::string_view name) {
  // Both separators count whatever the platform, as the name may come from another system:
  // "docs\a/report.pdf" gives "report.pdf". A name that ends in a separator leaves an empty
  // component, which is refused below.
  const std::size_t cut = name.find_last_of("/\\");
  std::string last(cut == std::string_view::npos ? name : name.substr(cut + 1));
  if (!is_plain_file_name(last)) return std::nullopt;
  return last;
}

// The name of the message's file: the final component of `file_name`, "unknown" without one.
std::optional<std::string> message_file_name(const json& payload) {
  auto name = text_member(payload, "file_name");
  // A missing name and a bad one differ: without file_name the search goes on under "unknown",
  // while a name such as ".." gives nullopt and the favorite is stored without a file.
  if (!name) return std::string("unknown");
  return final_component(*name);
}

// Where the message's file is on this device. An incoming file is the one saved here: its
// `saved_path`, else the receive folder joined with the name it was saved under (which differs
// from the offered name when that was taken), else with the offered name. The offer's
// `source_path` is a path on the peer's disk and names nothing of ours.
std::optional<fs::path> locate_message_file(const core::MessageRecord& message, const json& payload,
                                            const std::string& name, const fs::path& receive_dir) {
  if (message.direction == "incoming") {
    // A saved path that no longer exists is passed over, and the receive folder is tried instead.
    // The paths built from that folder are not checked here; keep_message_file does that.
    if (auto saved = text_member(payload, "saved_path"); saved && !saved->empty() && path_exists(*saved)) {
      return fs::path(*saved);
    }
    if (auto saved_name = text_member(payload, "saved_name")) {
      auto last = final_component(*saved_name);
      // An unusable saved name ends the search. Going on with the offered name could pick up a
      // different file that already held that name.
      if (!last) return std::nullopt;
      return receive_dir / *last;
    }
    return receive_dir / name;
  }
  // For a message that is not incoming, source_path is a path on this device, so it may be used
  // directly.
  if (auto source = text_member(payload, "source_path"); source && !source->empty() && path_exists(*source)) {
    return fs::path(*source);
  }
  return receive_dir / name;
}

// Holds one of three results: both members empty when no file was found, only file_path for a
// folder kept in place, or both for a copied file. Only the last gives the caller something to
// undo.
struct MessageFile {
  std::optional<std::string> file_path;  // for the record
  std::optional<fs::path> copy;          // the copy made, to undo when the row is not ours
};

// Finds the message's file and copies it into the favorites folder under a free name. A payload
// that cannot be read or a file that is gone is no error: the favorite is then stored without a
// path. Only a failure to create the folder or the copy stops the whole addition.
Result<MessageFile> keep_message_file(const FavoritesEnv& env, const core::MessageRecord& message) {
  const json payload = parse_or_discarded(message.payload);
  if (payload.is_discarded()) return MessageFile{};
  const auto name = message_file_name(payload);
  const auto located = name ? locate_message_file(message, payload, *name, env.receive_dir) : std::nullopt;
  if (!located || !path_exists(*located)) {
    api_log()->warn("Favorite file not found: {}",
                    located ? located->string() : text_member(payload, "file_name").value_or(""));
    return MessageFile{};
  }
  // A folder is kept by its path: a copy of a whole tree is no favorite's business.
  std::error_code dir_ec;
  // The error code overload does not throw; if the check itself fails, the path is treated as a
  // file.
  if (fs::is_directory(*located, dir_ec)) return MessageFile{located->string(), std::nullopt};

  std::error_code ec;
  // A folder that already exists sets no error, so this can run for every copy.
  fs::create_directories(env.favorites_dir, ec);
  if (ec) return fail(CoreError::file_write_failed(fmt::format("Failed to create favorites dir: {}", ec.message())));

  // The name is reserved by creating the target exclusively, so two copies made at once never
  // share one name; the copy then fills the reserved file.
  for (std::uint32_t attempt = 0;; ++attempt) {
    // For "a.txt" the names tried are "a.txt", "a_1.txt", "a_2.txt" and so on up to the limit,
    // then one try with a UUID added after the whole name.
    const std::string copy_name = attempt <= kMaxFavoriteCopyNumber
                                      ? favorite_copy_name(*name, attempt)
                                      : fmt::format("{}_{}", *name, core::new_uuid_string());
    const fs::path target = env.favorites_dir / copy_name;
    errno = 0;
    // The x flag makes fopen fail with EEXIST when the name is taken, so checking and creating are
    // one step. A separate existence check would leave a gap in which another copy could take the
    // name.
    std::FILE* reserved = std::fopen(target.c_str(), "wbx");
    if (reserved == nullptr) {
      const int err = errno;
      // Only a taken name is worth another number. Other errors, such as a full disk, would meet
      // the next name as well and end the loop, as does a clash of the UUID name.
      if (err == EEXIST && attempt <= kMaxFavoriteCopyNumber) continue;
      return fail(CoreError::file_write_failed(
          fmt::format("Failed to copy file to favorites: {}", std::generic_category().message(err))));
    }
    std::fclose(reserved);
    std::error_code copy_ec;
    // overwrite_existing is needed because the target is already there: it is the empty file just
    // reserved.
    fs::copy_file(*located, target, fs::copy_options::overwrite_existing, copy_ec);
    if (copy_ec) {
      std::error_code ignored;
      // Takes the reservation back, so a failed copy leaves no empty or partial file that would
      // block the name.
      fs::remove(target, ignored);
      return fail(CoreError::file_write_failed(fmt::format("Failed to copy file to favorites: {}", copy_ec.message())));
    }
    return MessageFile{target.string(), target};
  }
}

bool inside_folder(const fs::path& p, const fs::path& folder) {
  // Compares the text of the paths and follows no links. With the folder "/d/fav",
  // "/d/fav/x/../a.txt" is inside and "/d/fav/sub/a.txt" is not, as only direct children count.
  // The folder must come without a trailing separator: normalising keeps it, and parent_path() has
  // none to match.
  return p.lexically_normal().parent_path() == folder.lexically_normal();
}

// Makes a snapshot of one message for a group favorite, so the group can be shown from its own row
// without reading the messages again.
json group_item(const core::MessageRecord& m) {
  json item = json::object();
  item["msg_type"] = m.msg_type;
  const auto preview = favorite_content_preview(m.msg_type, m.payload);
  // The key is present even without a preview, as null, so each item has the same basic members.
  item["content"] = preview ? json(*preview) : json(nullptr);
  item["direction"] = m.direction;
  item["created_at"] = m.created_at;
  if (m.msg_type == "file") {
    const json payload = parse_or_discarded(m.payload);
    if (payload.is_object()) {
      // The type is tested before get<bool>(), which throws on anything but a boolean. The member
      // is written only when true; its absence means an ordinary file.
      if (auto it = payload.find("is_folder"); it != payload.end() && it->is_boolean() && it->get<bool>()) {
        item["is_folder"] = true;
      }
      if (auto source = text_member(payload, "source_path")) item["source_path"] = *source;
      if (auto file_name = text_member(payload, "file_name")) item["file_name"] = *file_name;
    }
  }
  return item;
}

// Reads the JSON array of paths that add_file_favorites stores for a bundle. One missing path
// makes the whole bundle count as missing, and so does text that is not an array.
bool bundle_exists(const std::optional<std::string>& file_path) {
  if (!file_path) return false;
  const json list = parse_or_discarded(*file_path);
  if (!list.is_array()) return false;
  for (const auto& p : list) {
    if (!p.is_string() || !path_exists(p.get<std::string>())) return false;
  }
  return true;
}

}  // namespace

// Gives the short text shown for a favorite: message text cut at a limit of 100, or the file name
// for file-like types. Other types, and payloads without the needed member, have no preview.
std::optional<std::string> favorite_content_preview(std::string_view msg_type, std::string_view payload) {
  const json j = parse_or_discarded(payload);
  if (j.is_discarded()) return std::nullopt;
  if (msg_type == "text" || msg_type == "voice") {
    auto text = text_member(j, "text");
    if (!text) return std::nullopt;
    return truncate_at_char_boundary(*text, 100);
  }
  if (msg_type == "file" || msg_type == "image" || msg_type == "screenshot") return text_member(j, "file_name");
  return std::nullopt;
}

std::string favorite_copy_name(std::string_view name, std::uint32_t attempt) {
  if (attempt == 0) return std::string(name);
  const std::size_t dot = name.rfind('.');
  // Only the last dot splits off the extension: "photo.tar.gz" with attempt 2 gives
  // "photo.tar_2.gz". A leading dot is no extension, so ".profile" with attempt 1 gives
  // ".profile_1", and "README" gives "README_1".
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{}_{}", name, attempt);
  return fmt::format("{}_{}.{}", name.substr(0, dot), attempt, name.substr(dot + 1));
}

// Looks up the message, any existing favorite and the peer before touching the disk, so a failure
// in those steps leaves no copy behind. The copy comes next and the row last.
Result<std::string> add_message_to_favorites(const FavoritesEnv& env, std::string_view session_id,
                                             std::string_view message_id) {
  auto messages = env.store.list_messages(session_id, kMessageLookupLimit, 0);
  if (!messages) return fail(messages.error());
  auto found = std::find_if(messages->begin(), messages->end(),
                            [&](const core::MessageRecord& m) { return m.id == message_id; });
  if (found == messages->end()) return fail(CoreError::task_not_found(std::string(message_id)));

  // Favoriting twice gives the favorite that exists, and makes no second copy.
  auto existing = env.store.find_favorite_by_message_id(message_id);
  if (!existing) return fail(existing.error());
  if (*existing) return (*existing)->id;

  auto peer = peer_of_session(env.store, session_id);
  if (!peer) return fail(peer.error());

  MessageFile file;
  // Other types, images and screenshots included, are stored without a file path.
  if (found->msg_type == "file" || found->msg_type == "folder") {
    auto kept = keep_message_file(env, *found);
    if (!kept) return fail(kept.error());
    file = std::move(*kept);
  }

  FavoriteRecord record = new_record(found->msg_type);
  record.message_id = std::string(message_id);
  record.session_id = std::string(session_id);
  record.peer_device_id = peer->device_id;
  record.content_preview = favorite_content_preview(found->msg_type, found->payload);
  record.file_path = file.file_path;
  record.peer_device_name = peer->device_name;
  auto added = insert(env.store, record);
  // Two additions at once: the store kept one row; the caller whose row was not kept drops its copy.
  if (added && *added != record.id && file.copy) {
    std::error_code ignored;
    fs::remove(*file.copy, ignored);
  }
  return added;
}

Result<std::string> add_file_favorites(const core::Database& store, const std::vector<std::string>& paths,
                                       std::optional<std::string_view> name) {
  // The names serve only as preview; the full paths go into file_path.
  const std::vector<std::string> names = file_names_of_paths(std::span<const std::string>(paths));
  // No path at all is a "file" favorite of the empty list, named like a bundle.
  FavoriteRecord record = new_record(paths.size() >= 2 ? "bundle" : "file");
  // The id is new on each call, so adding the same files twice makes two favorites.
  record.message_id = fmt::format("{}{}", kOwnIdPrefix, core::new_uuid_string());
  if (paths.size() == 1) {
    record.content_preview = names.front();
    // One path is stored as it is, which is the form check_favorites_status expects for a "file"
    // favorite.
    record.file_path = paths.front();
    if (name) record.name = std::string(*name);
  } else {
    // Paths to a.txt and b.txt give the preview "a.txt, b.txt" and, without a given name, the name
    // "2个文件". Here file_path holds a JSON array instead of a path, which is why the record type
    // decides how it is read.
    record.content_preview = fmt::format("{}", fmt::join(names, ", "));
    std::string list;
    try {
      list = json(paths).dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (...) {
    }
    record.file_path = std::move(list);
    record.name = name ? std::string(*name) : fmt::format("{}个文件", paths.size());
  }
  return insert(store, record);
}

Result<std::string> add_text_favorite(const core::Database& store, std::string_view text,
                                      std::optional<std::string_view> name) {
  FavoriteRecord record = new_record("text");
  record.message_id = fmt::format("{}{}", kOwnIdPrefix, core::new_uuid_string());
  // The text is stored whole, not cut at 100 like a message preview, because the record holds it
  // nowhere else.
  record.content_preview = std::string(text);
  if (name) record.name = std::string(*name);
  return insert(store, record);
}

Result<std::string> add_group_favorite(const core::Database& store, std::string_view session_id,
                                       const std::vector<std::string>& message_ids) {
  auto peer = peer_of_session(store, session_id);
  if (!peer) return fail(peer.error());
  auto messages = store.get_messages_by_ids(message_ids);
  if (!messages) return fail(messages.error());

  json items = json::array();
  // Items follow the order in which the store returns the messages, and an id it returns no
  // message for adds no item.
  for (const auto& m : *messages) items.push_back(group_item(m));
  std::string preview;
  try {
    preview = core::json::dump_compact(items);
  } catch (...) {
  }

  FavoriteRecord record = new_record("group");
  // The joined ids are the group's key: grouping the same messages in the same order again finds
  // the existing row, while another order makes a new favorite. There is no own-id prefix, but the
  // record has no file_path either, so removal deletes no file for it.
  record.message_id = fmt::format("{}", fmt::join(message_ids, ","));
  record.session_id = std::string(session_id);
  record.peer_device_id = peer->device_id;
  record.content_preview = std::move(preview);
  record.peer_device_name = peer->device_name;
  return insert(store, record);
}

// The copy goes first because its path is known only from the row. A folder favorite keeps its
// original path, which normally lies outside the favorites folder, so the folder check spares it.
core::VoidResult remove_from_favorites(const FavoritesEnv& env, std::string_view message_id) {
  auto favorites = env.store.list_favorites(kFavoritesScanLimit, 0);
  if (!favorites) return fail(favorites.error());
  auto found = std::find_if(favorites->begin(), favorites->end(),
                            [&](const FavoriteRecord& f) { return f.message_id == message_id; });
  // Only a message favorite's own copy is deleted; a file or bundle favorite names the user's
  // files, wherever they are.
  if (found != favorites->end() && found->file_path && !found->message_id.starts_with(kOwnIdPrefix) &&
      inside_folder(*found->file_path, env.favorites_dir)) {
    std::error_code ignored;
    // The error is ignored, so a copy that is already gone or cannot be deleted does not keep the
    // row from being removed.
    fs::remove(*found->file_path, ignored);
  }
  return env.store.remove_from_favorites(message_id);
}

// Compares each stored flag with the disk and collects only those that differ, so an unchanged
// list costs no write.
core::VoidResult check_favorites_status(const core::Database& store) {
  auto favorites = store.list_favorites(kFavoritesScanLimit, 0);
  if (!favorites) return fail(favorites.error());
  std::vector<std::pair<std::string, bool>> changed;
  for (const auto& f : *favorites) {
    bool exists = f.file_exists;
    if (f.msg_type == "file") {
      exists = f.file_path.has_value() && path_exists(*f.file_path);
    } else if (f.msg_type == "bundle") {
      exists = bundle_exists(f.file_path);
    } else {
      // Other types, folder favorites among them, keep the flag they have.
      continue;
    }
    if (exists != f.file_exists) changed.emplace_back(f.id, exists);
  }
  // The result is dropped on purpose: after a failed write the old flags still differ, and the
  // next check finds them again.
  if (!changed.empty()) (void)store.update_favorites_file_exists(changed);
  return {};
}

// ---- the service's forms ----

FavoritesEnv favorites_env(const AppService& service) {
  // Built for each call, so the receive folder is the one storage_paths() gives at that moment.
  return FavoritesEnv{*service.store(), service.config().data_dir / kFavoritesFolder,
                      service.storage_paths()->receive_dir_path()};
}

Result<std::string> add_message_to_favorites(const AppService& service, std::string_view session_id,
                                             std::string_view message_id) {
  return add_message_to_favorites(favorites_env(service), session_id, message_id);
}

Result<std::string> add_file_favorites(const AppService& service, const std::vector<std::string>& paths,
                                       std::optional<std::string_view> name) {
  return add_file_favorites(*service.store(), paths, name);
}

Result<std::string> add_text_favorite(const AppService& service, std::string_view text,
                                      std::optional<std::string_view> name) {
  return add_text_favorite(*service.store(), text, name);
}

Result<std::string> add_group_favorite(const AppService& service, std::string_view session_id,
                                       const std::vector<std::string>& message_ids) {
  return add_group_favorite(*service.store(), session_id, message_ids);
}

core::VoidResult remove_from_favorites(const AppService& service, std::string_view message_id) {
  return remove_from_favorites(favorites_env(service), message_id);
}

core::VoidResult check_favorites_status(const AppService& service) { return check_favorites_status(*service.store()); }

// Asks by message id, as removal does. The functions below that pin, rename or record a use take
// the favorite's own id, the one the add functions return; the two are not interchangeable.
Result<bool> is_favorited(const AppService& service, std::string_view message_id) {
  return service.store()->is_favorited(message_id);
}

core::VoidResult pin_favorite(const AppService& service, std::string_view favorite_id, bool pinned) {
  return service.store()->pin_favorite(favorite_id, pinned);
}

core::VoidResult rename_favorite(const AppService& service, std::string_view favorite_id, std::string_view name) {
  return service.store()->rename_favorite(favorite_id, name);
}

Result<std::vector<FavoriteRecord>> list_favorites(const AppService& service, std::uint32_t limit,
                                                   std::uint32_t offset) {
  return service.store()->list_favorites(limit, offset);
}

core::VoidResult record_favorite_use(const AppService& service, std::string_view favorite_id,
                                     std::optional<std::string_view> target_device_id,
                                     std::optional<std::string_view> target_device_name) {
  return service.store()->record_favorite_use(favorite_id, target_device_id, target_device_name);
}

}  // namespace vantorile::service
