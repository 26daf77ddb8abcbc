/*
 * Loads one message row, parses its payload leniently and probes candidate paths in a fixed order
 * until one of them settles the answer. A non-empty saved_path settles it alone: when that file is
 * gone, no later candidate is tried. A source_path that misses only falls through to the receive
 * folder. Each negative answer carries a warning that names the message.
 */
#include "service/messages/file_presence.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/wire/payloads.hpp"
#include "service/app/app_service.hpp"
#include "service/files/message_file.hpp"
#include "service/files/receive_paths.hpp"

namespace vantorile::service {

namespace {

namespace fs = std::filesystem;

// A key holding something other than a string counts as absent, since get would throw on a number
// or null.
std::optional<std::string> text_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The replace handler keeps dump from throwing on bytes that are not UTF-8. The JSON quotes tell
// an empty string from an absent field.
std::string shown(const std::optional<std::string>& v) {
  if (!v) return "(absent)";
  return nlohmann::json(*v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

FilePresence missing(std::string warning) { return FilePresence{false, std::move(warning)}; }

}  // namespace

core::Result<FilePresence> check_file_exists(const AppService& service, std::string_view message_id) {
  const std::vector<std::string> ids{std::string(message_id)};
  auto rows = service.store()->get_messages_by_ids(ids);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return missing(fmt::format("check_file_exists: no DB row for message_id={}", message_id));
  const core::MessageRecord& m = rows->front();

  const nlohmann::json j = core::read_stored_payload_object(m.payload).value_or(nlohmann::json::object());
  const auto saved_path = text_field(j, "saved_path");
  const auto source_path = text_field(j, "source_path");
  const auto saved_name = text_field(j, "saved_name");
  const auto file_name = text_field(j, "file_name");
  // What the peer wrote into its offer names places on its own disk, not on ours.
  const bool from_peer = m.direction == "incoming";

  if (saved_path && !saved_path->empty()) {
    if (path_exists(*saved_path)) return FilePresence{true, std::nullopt};
    return missing(fmt::format("check_file_exists: saved_path missing on disk. message_id={} saved_path={}", message_id,
                               *saved_path));
  }
  if (!from_peer && source_path && path_exists(*source_path)) return FilePresence{true, std::nullopt};

  // An empty saved_name still wins over file_name: with saved_name "" and file_name "a.txt" the
  // answer is missing, and a.txt is not looked for.
  const std::optional<std::string>& name = saved_name ? saved_name : file_name;
  if (!name || name->empty() || (from_peer && !is_plain_file_name(*name))) {
    return missing(fmt::format("check_file_exists: no saved_name / file_name in payload. message_id={} payload={}",
                               message_id, m.payload));
  }
  const std::string receive_dir = service.get_receive_dir();
  // Joining an absolute name would discard receive_dir, so a peer's name has to pass
  // is_plain_file_name before this point.
  const std::string tried = (fs::path(receive_dir) / *name).string();
  if (path_exists(tried)) return FilePresence{true, std::nullopt};
  return missing(fmt::format(
      "check_file_exists: fallback lookup failed. message_id={} receive_dir={} file_name={} tried={} saved_path={} "
      "source_path={} saved_name={} file_name_field={}",
      message_id, receive_dir, *name, tried, shown(saved_path), shown(source_path), shown(saved_name),
      shown(file_name)));
}

}  // namespace vantorile::service
