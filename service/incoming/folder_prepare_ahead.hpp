#pragma once
// The next few children of a received folder made ready before the sender starts them: each
// one's resume manifest and empty partial file, the very files its own preparation would make
// (which then finds and opens them). In a folder of small files, making them was most of what
// the sender waited for between a child's BeginFile and its assignment; ahead of time it runs
// beside the children in flight instead.
//
// Children come in the folder's order (`IncomingFolderKind::child_task_ids`); the work keeps a
// window of kFolderPrepareAhead children after the latest one begun, one child at a time on the
// given pool. A child that a slot prepares itself first is left to it. What the work opened for
// a child (its manifest) is kept for the child's slot, which then needs no trip to the pool.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/async/blocking_pool.hpp"
#include "service/transfer/transfer_ctx.hpp"

namespace vantorile::service {

inline constexpr std::size_t kFolderPrepareAhead = 16;

// A folder that stopped (cancelled or ended): nothing is made or kept for it any more.
inline bool folder_stopped(const TransferCtx& folder) {
  return folder.cancel.is_cancelled() || load_state(folder).is_terminal();
}

// What the maker keeps of a child it made, for the slot that takes the child; the maker's own
// type derives from it.
struct ChildMadeAhead {
  virtual ~ChildMadeAhead() = default;
};

// Makes one coming child's files, leaving in `made` what the child's slot may take instead of
// opening them again. False when the folder has stopped, which ends the work. Blocking.
using MakeChildAhead = std::function<bool(const std::string& child_task_id, std::shared_ptr<ChildMadeAhead>& made)>;

// A slot's own preparation of the child, before it looks at the child's files: waits while the
// work ahead is making them, and keeps that work off the child from then on. Blocking.
void claim_folder_child(const std::shared_ptr<TransferCtx>& folder_ctx, const std::string& child_task_id);

// What the work kept of the child, taken without waiting (the work is off the child from then
// on); none while the child is being made or when nothing of it was kept.
std::shared_ptr<ChildMadeAhead> take_child_made_ahead(const std::shared_ptr<TransferCtx>& folder_ctx,
                                                      const std::string& child_task_id);

// After the child was prepared: the window moves to the children after it, and the work starts
// on `pool` unless it runs already.
void prepare_folder_children_ahead(core::BlockingPool& pool, const std::shared_ptr<TransferCtx>& folder_ctx,
                                   const std::string& child_task_id, MakeChildAhead make);

}  // namespace vantorile::service
