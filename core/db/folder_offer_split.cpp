/*
 * Parses a folder offer once, moves its file lists out into a manifest and serialises both halves,
 * giving nothing if any step fails.
 */
#include "core/db/folder_offer_split.hpp"

#include <nlohmann/json.hpp>

#include "core/db/payload_json.hpp"

namespace vantorile::core {

std::optional<FolderManifestSplit> split_folder_manifest(std::string_view payload) {
  auto parsed = parse_payload_json(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  nlohmann::json& offer = *parsed;
  const auto folder = offer.find("is_folder");
  if (folder == offer.end() || !folder->is_boolean() || !folder->get<bool>()) return std::nullopt;
  const auto task = offer.find("task_id");
  if (task == offer.end() || !task->is_string()) return std::nullopt;
  std::string task_id = task->get<std::string>();

  // Counted before the list is taken away below: three entries in files give a file_count of 3. A
  // count the offer already has is kept.
  if (!offer.contains("file_count")) {
    const auto files = offer.find("files");
    if (files != offer.end() && files->is_array()) offer["file_count"] = static_cast<std::uint64_t>(files->size());
  }

  auto take = [&offer](const char* name) {
    const auto it = offer.find(name);
    if (it == offer.end()) return nlohmann::json::array();
    // The value is moved out before the erase, which invalidates the iterator. A missing list
    // becomes an empty array, so the manifest has both keys.
    nlohmann::json v = std::move(*it);
    offer.erase(it);
    return v;
  };
  nlohmann::json manifest = nlohmann::json::object();
  manifest["files"] = take("files");
  manifest["empty_dirs"] = take("empty_dirs");

  auto slim = dump_payload_json(offer);
  auto manifest_text = dump_payload_json(manifest);
  if (!slim || !manifest_text) return std::nullopt;
  return FolderManifestSplit{std::move(*slim), std::move(*manifest_text), std::move(task_id)};
}

}  // namespace vantorile::core
