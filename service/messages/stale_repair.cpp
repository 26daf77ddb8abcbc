/*
 * Brings the stored file messages and the receive folder back in step once transfers have stopped.
 * live_transfers_of turns the running contexts into one LiveTransfers value, which goes through
 * both halves of the work: the store statements take its message and task ids, the folder pass its
 * task ids and paths. fix_stale_transfers runs the store half first; the folder pass then asks the
 * store, manifest by manifest, whether a message still names the task. Where the store cannot
 * answer, the files concerned stay. No event is sent from here.
 */
#include "service/messages/stale_repair.hpp"

#include <algorithm>
#include <system_error>

#include "core/base/log.hpp"
#include "core/base/utf8.hpp"
#include "core/db/accepted_folders.hpp"
#include "core/db/database.hpp"
#include "core/db/message_tasks.hpp"
#include "core/files/receive_folder.hpp"
#include "core/files/resume_manifest.hpp"
#include "service/app/app_service.hpp"
#include "service/base/service_log.hpp"
#include "service/transfer/transfer_ctx.hpp"
#include "service/transfer/transfer_ctx_table.hpp"

namespace vantorile::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestNameEnd = ".downloading.manifest";  // 21 bytes
constexpr std::string_view kPartialNameEnd = ".downloading";

// Known: a stored message's payload names the task (any letter case), or the task is a child of
// a known folder (a child's manifest names its own id, which only the folder's index holds). A
// store failure is reported as an error so callers keep the files.
core::Result<bool> task_is_known(const core::Database& store, const LiveTransfers& live, std::string_view task_id) {
  // Asked before the store, so a running transfer's task is known even when the store would fail
  // or holds no message for it.
  if (live.holds_task(task_id)) return true;
  auto own = core::has_message_for_task(store, task_id);
  // Only a definite "no" goes on to the parent. For a child c1 of folder f1, no message names c1,
  // the parent lookup gives f1, and a message naming f1 makes c1 known.
  if (!own || *own) return own;
  auto parent = store.get_folder_parent_task_id(task_id);
  if (!parent) return core::fail(parent.error());
  if (!*parent) return false;
  if (live.holds_task(**parent)) return true;
  return core::has_message_for_task(store, **parent);
}

// Compares whole path elements of the normalised text and never asks the disk, so links are not
// resolved. "/r/a/b" is within "/r/a", and so is "/r/a" itself; "/r/ab" is not, because "ab" and
// "a" differ as elements.
bool path_within(const fs::path& inner, const fs::path& outer) {
  const fs::path a = inner.lexically_normal();
  const fs::path b = outer.lexically_normal();
  auto [ib, ob] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  // A trailing empty element of `outer` ("dir/") matches anything.
  return ob == b.end() || (std::next(ob) == b.end() && ob->empty());
}

// Results combine upwards: one Keep decides for the whole tree, and Leftovers in one branch
// outweighs NoLeftovers in the others.
enum class Subtree {
  Keep,         // something in it is a finished file, belongs to a known task, or cannot be judged
  Leftovers,    // only leftovers of unknown transfers (and directories of such)
  NoLeftovers,  // nothing at all but directories
};

// Walks depth first and returns at the first Keep. The caller deletes the whole tree on Leftovers,
// so a new kind of file that must survive has to give Keep here.
Subtree classify_subtree(const core::Database& store, const LiveTransfers& live, const fs::path& dir) {
  if (live.touches(dir)) return Subtree::Keep;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Subtree::Keep;
  bool leftovers = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Subtree::Keep;
    const fs::path p = it->path();
    std::error_code st_ec;
    const fs::file_status st = it->symlink_status(st_ec);
    if (st_ec) continue;  // an entry that cannot be read is skipped
    if (st.type() == fs::file_type::directory) {
      switch (classify_subtree(store, live, p)) {
        case Subtree::Keep:
          return Subtree::Keep;
        case Subtree::Leftovers:
          leftovers = true;
          break;
        case Subtree::NoLeftovers:
          break;
      }
      continue;
    }
    // Links and special files are nothing a transfer leaves behind.
    if (st.type() != fs::file_type::regular) return Subtree::Keep;
    const std::string name = p.filename().string();
    if (name.empty() || !core::is_valid_utf8(name)) return Subtree::Keep;
    if (name.ends_with(kManifestNameEnd)) {
      auto manifest = core::read_resume_manifest_header(p);
      if (manifest) {
        auto known = task_is_known(store, live, manifest->task_id);
        // A store failure counts like a known task. A manifest whose header cannot be read skips
        // this test and is a leftover.
        if (!known || *known) return Subtree::Keep;
      }
      leftovers = true;
    } else if (name.ends_with(kPartialNameEnd)) {
      // Counts even with no manifest beside it, unlike a lone partial file at the top level of the
      // receive folder, which stays.
      leftovers = true;
    } else {
      return Subtree::Keep;
    }
  }
  return leftovers ? Subtree::Leftovers : Subtree::NoLeftovers;
}

// The manifest first, then its partial file; a failed removal is not told apart.
void remove_pair(const fs::path& manifest, const fs::path& partial) {
  std::error_code ignored;
  fs::remove(manifest, ignored);
  fs::remove(partial, ignored);
}

// Looks at manifests and directories of the top level only; what lies deeper is judged by
// classify_subtree. A manifest and its partial file count as one clean-up whether or not their
// removal worked, a folder only once remove_all reported no error.
std::uint64_t clean_receive_folder(const core::Database& store, const fs::path& receive_dir,
                                   const LiveTransfers& live) {
  std::uint64_t cleaned = 0;
  std::error_code ec;
  fs::directory_iterator it(receive_dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    if (!core::is_valid_utf8(name)) continue;
    std::error_code st_ec;
    const fs::file_status st = it->symlink_status(st_ec);
    if (st_ec) continue;

    if (name.size() >= kManifestNameEnd.size() && name.ends_with(kManifestNameEnd)) {
      const fs::path partial = receive_dir / name.substr(0, name.size() - core::kManifestSuffix.size());
      // Tested before the manifest is read, so one that a running transfer holds is never judged
      // unreadable and removed.
      if (live.touches(partial)) continue;
      std::string task_id;
      {
        auto manifest = core::read_resume_manifest_header(p);
        if (!manifest) {
          api_log()->warn("Removing unreadable manifest {}: {}", p.string(), manifest.error().display());
          remove_pair(p, partial);
          ++cleaned;
          continue;
        }
        task_id = manifest->task_id;
      }
      auto known = task_is_known(store, live, task_id);
      if (!known || *known) continue;
      remove_pair(p, partial);
      api_log()->info("Removed orphan partial: {} (task_id {} not in DB)", p.string(), task_id);
      ++cleaned;
      continue;
    }

    // symlink_status describes the link and not its target, so a link to a directory ends here, as
    // do finished files and partial files without a manifest.
    if (st.type() != fs::file_type::directory) continue;
    if (classify_subtree(store, live, p) != Subtree::Leftovers) continue;
    std::error_code rm_ec;
    fs::remove_all(p, rm_ec);
    // Part of the tree may already be gone at this point; what remains is judged afresh on the
    // next run.
    if (rm_ec) {
      api_log()->warn("Failed to remove orphan folder {}: {}", p.string(), rm_ec.message());
      continue;
    }
    api_log()->info("Removed orphan folder subtree {} (no manifest references in DB)", p.string());
    ++cleaned;
  }
  return cleaned;
}

}  // namespace

bool LiveTransfers::holds_task(std::string_view task_id) const { return task_ids.contains(std::string(task_id)); }

// The direction matters: with a live folder root "/r/a", "/r" and "/r/a" are touched but "/r/a/x"
// is not. classify_subtree gets by with this because it starts at the top and stops at the root
// itself.
bool LiveTransfers::touches(const fs::path& p) const {
  return std::any_of(paths.begin(), paths.end(), [&](const fs::path& live) { return path_within(live, p); });
}

// Null and finished contexts are passed over. A live context that is neither an incoming file nor
// an incoming folder adds its ids but no path.
LiveTransfers live_transfers_of(std::span<const std::shared_ptr<TransferCtx>> ctxs) {
  LiveTransfers live;
  for (const auto& ctx : ctxs) {
    if (!ctx || !load_state(*ctx).is_live()) continue;
    live.message_ids.push_back(ctx->message_id);
    live.task_ids.insert(ctx->task_id);
    if (const auto* file = ctx->incoming_file()) {
      live.paths.push_back(file->partial_path);
      live.paths.push_back(file->final_path);
    } else if (const auto* folder = ctx->incoming_folder()) {
      live.paths.push_back(folder->root_path);
    }
  }
  return live;
}

// The nullopt stands where expire_session_files passes a session id, so this expiry is not tied to
// one conversation. The result is one sum: 2 rows repaired, 1 expired, 0 pruned and 3 clean-ups
// give 6.
core::Result<std::uint64_t> fix_stale_transfers(const core::Database& store, const fs::path& receive_dir,
                                                const LiveTransfers& live) {
  auto repaired = store.repair_file_messages_at_startup(live.message_ids);
  if (!repaired) return core::fail(repaired.error());
  auto expired = store.expire_stale_file_messages(std::nullopt, live.message_ids);
  if (!expired) return core::fail(expired.error());
  // An acceptance kept for a task whose message is gone is never asked for again.
  auto pruned = core::prune_accepted_folders(store, live.task_ids);
  if (!pruned) return core::fail(pruned.error());
  return *repaired + *expired + *pruned + clean_receive_folder(store, receive_dir, live);
}

core::Result<std::uint64_t> expire_session_files(const core::Database& store, std::string_view session_id) {
  return store.expire_stale_file_messages(session_id);
}

// A single snapshot serves the rows and the folder, so both spare the same transfers.
core::Result<std::uint64_t> fix_stale_transfers(const AppService& service) {
  const auto ctxs = service.transfer_ctxs()->snapshot();
  return fix_stale_transfers(*service.store(), service.storage_paths()->receive_dir_path(), live_transfers_of(ctxs));
}

// The empty list is what ends the running transfers' messages too; fix_stale_transfers alone would
// skip them. The contexts are still live in the second step, which therefore keeps their files.
core::Result<std::uint64_t> end_dropped_transfers(const AppService& service) {
  auto ended = service.store()->repair_file_messages_at_startup({});
  if (!ended) return core::fail(ended.error());
  auto rest = fix_stale_transfers(service);
  if (!rest) return core::fail(rest.error());
  return *ended + *rest;
}

core::Result<std::uint64_t> expire_session_files(const AppService& service, std::string_view session_id) {
  return expire_session_files(*service.store(), session_id);
}

}  // namespace vantorile::service
