#pragma once
// Putting the store and the receive folder back in order when nothing may be left running for
// them: file messages a stop left live-looking, and partial files, manifests and folders of
// transfers no stored message refers to any more.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace vantorile::core {
class Database;
}

namespace vantorile::service {

class AppService;
class TransferCtx;

// What transfers still running in this process hold: their messages keep their status, and
// their task ids and files on disk are never cleaned up.
struct LiveTransfers {
  std::vector<std::string> message_ids;
  std::set<std::string> task_ids;
  std::vector<std::filesystem::path> paths;  // partial files, final files and folder roots

  bool holds_task(std::string_view task_id) const;
  // True when a live path is `p` or lies inside it.
  bool touches(const std::filesystem::path& p) const;
};

// The live (not terminal) contexts among `ctxs`.
LiveTransfers live_transfers_of(std::span<const std::shared_ptr<TransferCtx>> ctxs);

// Runs the store's repair of file messages (sending and unanswered outgoing offers become
// "interrupted", unanswered incoming offers "expired"), skipping live transfers, drops the chosen
// folders kept for tasks no stored message names, then cleans the top level of the receive
// folder: a manifest whose task no stored message names goes with its partial file, an
// unreadable manifest likewise, and a folder holding only such leftovers goes whole. A folder
// with no leftovers (an empty one included), a finished file or a live transfer's files stays.
// The rows changed plus one per clean-up; a store error of the repair statements ends it before
// the folder is touched.
[[nodiscard]] core::Result<std::uint64_t> fix_stale_transfers(const core::Database& store,
                                                              const std::filesystem::path& receive_dir,
                                                              const LiveTransfers& live = {});

// The unanswered file offers of one conversation: outgoing become "interrupted", incoming
// "expired". Rows changed. No event.
[[nodiscard]] core::Result<std::uint64_t> expire_session_files(const core::Database& store,
                                                               std::string_view session_id);

// The service's forms: its store and current receive folder, sparing the transfers its context
// table holds live at the time of the call.
[[nodiscard]] core::Result<std::uint64_t> fix_stale_transfers(const AppService& service);
[[nodiscard]] core::Result<std::uint64_t> expire_session_files(const AppService& service, std::string_view session_id);

// For an exit that drops the transfers still running: their messages end now as the next start
// would end them ("sending" and unanswered outgoing offers "interrupted", unanswered incoming
// offers "expired"; paused ones wait for the pause recovery), then fix_stale_transfers, whose
// folder clean-up still spares the live transfers' files.
[[nodiscard]] core::Result<std::uint64_t> end_dropped_transfers(const AppService& service);

}  // namespace vantorile::service
