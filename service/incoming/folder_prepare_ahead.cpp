#include "service/incoming/folder_prepare_ahead.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vantorile::service {

namespace {

// One accepted folder's work ahead; under `m`.
struct AheadState {
  std::mutex m;
  std::condition_variable made;  // a child's files are made (or given up)
  std::weak_ptr<TransferCtx> folder;
  std::unordered_map<std::string, std::size_t> position;  // child -> its place in the folder's order
  std::unordered_set<std::string> taken;                  // children at or after `next` that slots prepare themselves
  std::unordered_map<std::string, std::shared_ptr<ChildMadeAhead>> kept;  // made, for the child's slot
  std::string busy;                                                       // the child whose files are being made now
  std::size_t next = 0;                                                   // the first place the work has not looked at
  std::size_t until = 0;                                                  // the work goes up to here (not included)
  bool running = false;
};

std::mutex g_ahead_mutex;
std::map<const TransferCtx*, std::shared_ptr<AheadState>> g_ahead_states;  // under g_ahead_mutex

std::shared_ptr<AheadState> ahead_state_of(const std::shared_ptr<TransferCtx>& folder_ctx) {
  std::lock_guard lk(g_ahead_mutex);
  // Gone folders go; what was kept for a folder that stopped goes too (its files may be gone).
  for (auto it = g_ahead_states.begin(); it != g_ahead_states.end();) {
    const auto folder = it->second->folder.lock();
    if (!folder) {
      it = g_ahead_states.erase(it);
      continue;
    }
    if (folder_stopped(*folder)) {
      std::lock_guard other_lk(it->second->m);
      it->second->kept.clear();
    }
    ++it;
  }
  auto& st = g_ahead_states[folder_ctx.get()];
  if (!st || st->folder.lock() != folder_ctx) {
    st = std::make_shared<AheadState>();
    st->folder = folder_ctx;
    const IncomingFolderKind* folder = folder_ctx->incoming_folder();
    if (folder != nullptr) {
      st->position.reserve(folder->child_task_ids.size());
      for (std::size_t i = 0; i < folder->child_task_ids.size(); ++i)
        st->position.try_emplace(folder->child_task_ids[i], i);
    }
  }
  return st;
}

// Once the work has passed the folder's last child, nothing is looked up any more: the places
// of a big folder's children are not kept until the next folder comes. Under st.m.
void forget_places(AheadState& st) {
  std::unordered_map<std::string, std::size_t>().swap(st.position);
  std::unordered_set<std::string>().swap(st.taken);
}

// The work: one child after another until the window is made, the folder stops, or nothing is
// left. Blocking.
void run_ahead(const std::shared_ptr<AheadState>& st, const std::shared_ptr<TransferCtx>& folder_ctx,
               const MakeChildAhead& make) {
  const std::vector<std::string>& ids = folder_ctx->incoming_folder()->child_task_ids;
  for (;;) {
    std::string id;
    {
      std::lock_guard lk(st->m);
      if (st->next >= st->until) {
        if (st->next >= ids.size()) forget_places(*st);  // the folder's last child is behind the work
        st->running = false;
        return;
      }
      id = ids[st->next++];
      if (st->taken.erase(id) != 0) continue;  // its slot came first
      st->busy = id;
    }
    std::shared_ptr<ChildMadeAhead> made;
    const bool go_on = make(id, made);
    {
      std::lock_guard lk(st->m);
      st->busy.clear();
      if (made && go_on) st->kept.emplace(id, std::move(made));
      if (!go_on) {
        st->next = st->until = ids.size();
        forget_places(*st);
        st->kept.clear();
        st->running = false;
      }
    }
    st->made.notify_all();
    if (!go_on) return;
  }
}

}  // namespace

void claim_folder_child(const std::shared_ptr<TransferCtx>& folder_ctx, const std::string& child_task_id) {
  if (!folder_ctx || folder_ctx->incoming_folder() == nullptr) return;
  auto st = ahead_state_of(folder_ctx);
  std::unique_lock lk(st->m);
  st->made.wait(lk, [&] { return st->busy != child_task_id; });
  st->kept.erase(child_task_id);  // the slot opens the files itself
  const auto at = st->position.find(child_task_id);
  // Places the work has passed are never looked at again.
  if (at != st->position.end() && at->second >= st->next) st->taken.insert(child_task_id);
}

std::shared_ptr<ChildMadeAhead> take_child_made_ahead(const std::shared_ptr<TransferCtx>& folder_ctx,
                                                      const std::string& child_task_id) {
  if (!folder_ctx || folder_ctx->incoming_folder() == nullptr) return nullptr;
  auto st = ahead_state_of(folder_ctx);
  std::lock_guard lk(st->m);
  const auto it = st->kept.find(child_task_id);
  if (it == st->kept.end()) return nullptr;
  auto made = std::move(it->second);
  st->kept.erase(it);
  return made;
}

void prepare_folder_children_ahead(core::BlockingPool& pool, const std::shared_ptr<TransferCtx>& folder_ctx,
                                   const std::string& child_task_id, MakeChildAhead make) {
  if (!folder_ctx || folder_ctx->incoming_folder() == nullptr) return;
  auto st = ahead_state_of(folder_ctx);
  {
    std::lock_guard lk(st->m);
    const auto at = st->position.find(child_task_id);
    if (at == st->position.end()) return;
    const std::size_t after = at->second + 1;
    const std::size_t count = folder_ctx->incoming_folder()->child_task_ids.size();
    // Children before the one just begun are the slots' already.
    if (st->next < after) {
      std::erase_if(st->taken, [&](const std::string& id) {
        const auto p = st->position.find(id);
        return p == st->position.end() || p->second < after;
      });
      st->next = after;
    }
    // A kept child that no slot took while the folder went well past it (its sender skipped it)
    // holds a descriptor for nothing.
    std::erase_if(st->kept, [&](const auto& kv) {
      const auto p = st->position.find(kv.first);
      return p == st->position.end() || p->second + kFolderPrepareAhead < after;
    });
    st->until = std::max(st->until, std::min(after + kFolderPrepareAhead, count));
    if (st->running || st->next >= st->until) return;
    st->running = true;
  }
  pool.post([st, folder_ctx, make = std::move(make)] { run_ahead(st, folder_ctx, make); });
}

}  // namespace vantorile::service
