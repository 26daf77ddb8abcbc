#pragma once
// Favorites: single messages, runs of messages, notes of text, and files or folders from the
// disk, kept apart from the conversations. A favorited file message keeps its own copy in
// data_dir/favorites so it survives the deletion of the original.
//
// The operations block on the store and the file system (a copy can take a while); call them
// from the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/db/favorites.hpp"

namespace vantorile::core {
class Database;
}

namespace vantorile::service {

class AppService;

inline constexpr std::string_view kFavoritesFolder = "favorites";

// What the favorites need of the service: the store, the favorites folder and the receive
// folder in force at the time of the call.
struct FavoritesEnv {
  const core::Database& store;
  std::filesystem::path favorites_dir;
  std::filesystem::path receive_dir;
};

// "text"/"voice": the first 100 characters of `text`; "file"/"image"/"screenshot": `file_name`;
// none for anything else or a payload that is not JSON.
std::optional<std::string> favorite_content_preview(std::string_view msg_type, std::string_view payload);

// One message of a conversation, looked up among its newest 500 (TaskNotFound otherwise). A
// file message gets a copy of its file: for an incoming message the file saved here
// (`saved_path`, else the receive folder joined with the saved name, else with the offered
// name), for an outgoing one its `source_path`, else the receive folder joined with its name; a
// folder is kept by its path, not copied. A message that already is a favorite gives the existing
// favorite's id.
[[nodiscard]] core::Result<std::string> add_message_to_favorites(const FavoritesEnv& env, std::string_view session_id,
                                                                 std::string_view message_id);

// One path: a "file" favorite; two or more: a "bundle". The paths are kept as given. An empty
// list gives a "file" favorite whose path is the empty JSON list, named "0个文件".
[[nodiscard]] core::Result<std::string> add_file_favorites(const core::Database& store,
                                                           const std::vector<std::string>& paths,
                                                           std::optional<std::string_view> name);

[[nodiscard]] core::Result<std::string> add_text_favorite(const core::Database& store, std::string_view text,
                                                          std::optional<std::string_view> name);

// The messages found by id (unknown ids skipped), summarised as a JSON array preview.
[[nodiscard]] core::Result<std::string> add_group_favorite(const core::Database& store, std::string_view session_id,
                                                           const std::vector<std::string>& message_ids);

// Removes the favorite rows of a message id, and the copy a message favorite made in the
// favorites folder. Files outside that folder are never touched.
[[nodiscard]] core::VoidResult remove_from_favorites(const FavoritesEnv& env, std::string_view message_id);

// Re-reads whether the files of "file" and "bundle" favorites exist and stores the flags that
// changed (a failure of that write is ignored).
[[nodiscard]] core::VoidResult check_favorites_status(const core::Database& store);

// Names tried for a copy, in order: the name itself (attempt 0), then "<stem>_<i>.<ext>" (or
// "<stem>_<i>" without an extension) for attempts 1..999; after those "<name>_<uuid>".
inline constexpr std::uint32_t kMaxFavoriteCopyNumber = 999;
std::string favorite_copy_name(std::string_view name, std::uint32_t attempt);

// ---- the service's forms ----

// The service's store, data_dir/favorites, and the receive folder in force now.
FavoritesEnv favorites_env(const AppService& service);

[[nodiscard]] core::Result<std::string> add_message_to_favorites(const AppService& service, std::string_view session_id,
                                                                 std::string_view message_id);
[[nodiscard]] core::Result<std::string> add_file_favorites(const AppService& service,
                                                           const std::vector<std::string>& paths,
                                                           std::optional<std::string_view> name);
[[nodiscard]] core::Result<std::string> add_text_favorite(const AppService& service, std::string_view text,
                                                          std::optional<std::string_view> name);
[[nodiscard]] core::Result<std::string> add_group_favorite(const AppService& service, std::string_view session_id,
                                                           const std::vector<std::string>& message_ids);
[[nodiscard]] core::VoidResult remove_from_favorites(const AppService& service, std::string_view message_id);
[[nodiscard]] core::VoidResult check_favorites_status(const AppService& service);

// Straight to the store method of the same name.
[[nodiscard]] core::Result<bool> is_favorited(const AppService& service, std::string_view message_id);
[[nodiscard]] core::VoidResult pin_favorite(const AppService& service, std::string_view favorite_id, bool pinned);
[[nodiscard]] core::VoidResult rename_favorite(const AppService& service, std::string_view favorite_id,
                                               std::string_view name);
// Pinned first, then by last use (or time of favoriting), newest first.
[[nodiscard]] core::Result<std::vector<core::FavoriteRecord>> list_favorites(const AppService& service,
                                                                             std::uint32_t limit, std::uint32_t offset);
[[nodiscard]] core::VoidResult record_favorite_use(const AppService& service, std::string_view favorite_id,
                                                   std::optional<std::string_view> target_device_id,
                                                   std::optional<std::string_view> target_device_name);

}  // namespace vantorile::service
