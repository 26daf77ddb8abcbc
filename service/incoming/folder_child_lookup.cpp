/*
 * Answers per-child questions about a received folder from two process-wide caches, going to the
 * database only on a miss. Both caches are keyed by parent task id, share one mutex and tie each
 * entry to the folder context it was read for. A lookup tries its cache, reads the store with the
 * mutex released, then files the result for the next child. The reverse lookup, child to parent,
 * sees just the indexes already filed and does not touch the store.
 */
#include "service/incoming/folder_child_lookup.hpp"

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/json/json_value.hpp"
#include "service/app/settings.hpp"

namespace vantorile::service {

namespace {

using Index = std::unordered_map<std::string, ManifestChild>;

// The weak pointer lets the cache recognise its folder without keeping that context alive.
struct CachedIndex {
  std::weak_ptr<TransferCtx> folder;  // the accepted folder the index was built for
  std::shared_ptr<const Index> index;
};

struct CachedShared {
  std::weak_ptr<TransferCtx> folder;
  FolderShared shared;
};

std::mutex g_mutex;
std::map<std::string, CachedIndex> g_cache;    // parent task id -> index; under g_mutex
std::map<std::string, CachedShared> g_shared;  // parent task id -> what its children share; under g_mutex

// Every child with its first usable entry, in manifest order.
std::shared_ptr<const Index> build_index(const nlohmann::json& manifest) {
  auto index = std::make_shared<Index>();
  const auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array()) return index;
  for (const auto& e : *files) {
    if (!e.is_object()) continue;
    const auto id = e.find("task_id");
    if (id == e.end() || !id->is_string()) continue;
    // "path" wins whenever it is present: an entry with a numeric "path" and a good
    // "relative_path" is skipped, not rescued by the second key.
    const nlohmann::json* path =
        e.contains("path") ? &e["path"] : (e.contains("relative_path") ? &e["relative_path"] : nullptr);
    if (path == nullptr || !path->is_string()) continue;
    const auto size_field = e.find("size");
    if (size_field == e.end()) continue;
    const auto size = core::json::as_size(*size_field);
    if (!size) continue;
    // try_emplace keeps the earlier entry for a repeated id. Unusable entries were skipped before
    // this, so they don't block a later usable one with the same id.
    index->try_emplace(id->get<std::string>(), ManifestChild{path->get<std::string>(), *size});
  }
  return index;
}

std::shared_ptr<const Index> cached(const std::string& parent, const std::shared_ptr<TransferCtx>& folder) {
  if (!folder) return nullptr;
  std::lock_guard lk(g_mutex);
  auto it = g_cache.find(parent);
  if (it == g_cache.end()) return nullptr;
  // Comparing contexts, not just ids, makes a new context for the same parent miss and read the
  // manifest again. An expired entry locks to null, which can't equal the non-null `folder`.
  if (it->second.folder.lock() != folder) return nullptr;
  return it->second.index;
}

void remember(const std::string& parent, const std::shared_ptr<TransferCtx>& folder,
              std::shared_ptr<const Index> index) {
  if (!folder) return;
  std::lock_guard lk(g_mutex);
  // Entries of ended folders are swept here, on insert, so they may linger until another folder is
  // remembered.
  std::erase_if(g_cache, [](const auto& kv) { return kv.second.folder.expired(); });
  g_cache[parent] = CachedIndex{folder, std::move(index)};
}

std::optional<FolderShared> cached_shared(const std::string& parent, const std::shared_ptr<TransferCtx>& folder) {
  if (!folder) return std::nullopt;
  std::lock_guard lk(g_mutex);
  auto it = g_shared.find(parent);
  if (it == g_shared.end() || it->second.folder.lock() != folder) return std::nullopt;
  return it->second.shared;
}

}  // namespace

std::optional<std::string> cached_folder_parent(const std::string& child_task_id) {
  std::lock_guard lk(g_mutex);
  // One hash lookup per cached folder; if two live folders name the child, the smaller parent id
  // wins, by map order.
  for (const auto& [parent, entry] : g_cache) {
    if (!entry.folder.expired() && entry.index->contains(child_task_id)) return parent;
  }
  return std::nullopt;
}

core::Result<FolderShared> find_folder_shared(const core::Database& store, const std::string& parent_task_id,
                                              const std::shared_ptr<TransferCtx>& folder) {
  if (auto hit = cached_shared(parent_task_id, folder)) return std::move(*hit);
  auto session = store.get_folder_manifest_session_id(parent_task_id);
  if (!session) return core::fail(session.error());
  // The outer result carries a store error, the inner optional a session that isn't recorded.
  if (!*session) {
    return core::fail(
        core::CoreError::task_not_found(fmt::format("parent folder offer session missing for {}", parent_task_id)));
  }
  FolderShared shared{std::move(**session), chunk_size_setting(store), parallel_workers_setting(store)};
  if (folder) {
    // The mutex is taken only after the store reads, so two threads may both miss and read; the
    // later one overwrites the entry.
    std::lock_guard lk(g_mutex);
    std::erase_if(g_shared, [](const auto& kv) { return kv.second.folder.expired(); });
    g_shared[parent_task_id] = CachedShared{folder, shared};
  }
  return shared;
}

core::Result<std::optional<ManifestChild>> find_folder_manifest_child(const core::Database& store,
                                                                      const std::string& parent_task_id,
                                                                      const std::string& child_task_id,
                                                                      const std::shared_ptr<TransferCtx>& folder) {
  auto index = cached(parent_task_id, folder);
  if (!index) {
    auto manifest = store.get_folder_manifest(parent_task_id);
    if (!manifest) return core::fail(manifest.error());
    if (!*manifest) {
      return core::fail(
          core::CoreError::task_not_found(fmt::format("folder_manifests missing for parent {}", parent_task_id)));
    }
    index = build_index(**manifest);
    remember(parent_task_id, folder, index);
  }
  const auto it = index->find(child_task_id);
  // An unknown child is a success holding an empty optional, unlike a missing manifest, which is
  // an error.
  if (it == index->end()) return std::optional<ManifestChild>();
  return std::optional<ManifestChild>(it->second);
}

}  // namespace vantorile::service
