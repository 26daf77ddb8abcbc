#include "service/transfer/transfer_ctx_table.hpp"

#include <mutex>

#include "core/base/log.hpp"
#include "service/base/service_log.hpp"

namespace vantorile::service {

TransferCtxTable::TransferCtxTable() : active_(std::make_shared<std::atomic<std::int64_t>>(0)) {}

TransferCtxTable::~TransferCtxTable() {
  for (auto& [_, ctx] : map_) detach(ctx);
}

void TransferCtxTable::attach(const CtxPtr& ctx) {
  if (!ctx->counts_for_admission()) return;
  if (!ctx->state.attach_counter(active_)) {
    transfer_ctx_log()->warn("transfer context already counted by another table; not counted here task_id={}",
                             ctx->task_id);
  }
}

void TransferCtxTable::detach(const CtxPtr& ctx) {
  ctx->state.detach_counter();
  mark_file_ended(*ctx);
}

TransferCtxTable::CtxPtr TransferCtxTable::insert(CtxPtr ctx) {
  CtxPtr replaced;
  {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = map_.try_emplace(ctx->task_id, ctx);
    if (!inserted) {
      if (it->second == ctx) return nullptr;
      replaced = std::exchange(it->second, ctx);
      detach(replaced);
    }
    attach(ctx);
  }
  return replaced;
}

TransferCtxTable::CtxPtr TransferCtxTable::insert_unless(CtxPtr ctx,
                                                         const std::function<bool(const TransferCtx&)>& keep_existing) {
  CtxPtr replaced;  // released after the lock
  std::unique_lock lock(mutex_);
  auto [it, inserted] = map_.try_emplace(ctx->task_id, ctx);
  if (!inserted) {
    if (it->second == ctx || keep_existing(*it->second)) return it->second;
    replaced = std::exchange(it->second, ctx);
    detach(replaced);
  }
  attach(ctx);
  return ctx;
}

TransferCtxTable::CtxPtr TransferCtxTable::get(std::string_view task_id) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(task_id);
  return it == map_.end() ? nullptr : it->second;
}

TransferCtxTable::CtxPtr TransferCtxTable::remove(std::string_view task_id) {
  std::unique_lock lock(mutex_);
  auto it = map_.find(task_id);
  if (it == map_.end()) return nullptr;
  CtxPtr removed = std::move(it->second);
  map_.erase(it);
  detach(removed);
  return removed;
}

bool TransferCtxTable::remove_if_same(const CtxPtr& ctx) {
  std::unique_lock lock(mutex_);
  auto it = map_.find(ctx->task_id);
  if (it == map_.end() || it->second != ctx) return false;
  map_.erase(it);
  detach(ctx);
  return true;
}

std::size_t TransferCtxTable::remove_all(std::span<const std::string> task_ids) {
  std::vector<CtxPtr> removed;  // released after the lock
  std::unique_lock lock(mutex_);
  for (const auto& id : task_ids) {
    auto it = map_.find(id);
    if (it == map_.end()) continue;
    detach(it->second);
    removed.push_back(std::move(it->second));
    map_.erase(it);
  }
  return removed.size();
}

std::vector<TransferCtxTable::CtxPtr> TransferCtxTable::snapshot() const {
  std::shared_lock lock(mutex_);
  std::vector<CtxPtr> out;
  out.reserve(map_.size());
  for (const auto& [_, ctx] : map_) out.push_back(ctx);
  return out;
}

std::vector<TransferCtxTable::CtxPtr> TransferCtxTable::for_session(std::string_view session_id) const {
  std::shared_lock lock(mutex_);
  std::vector<CtxPtr> out;
  for (const auto& [_, ctx] : map_) {
    if (ctx->session_id == session_id) out.push_back(ctx);
  }
  return out;
}

std::size_t TransferCtxTable::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

std::uint32_t TransferCtxTable::active_count() const {
  // A transition applies its share right after its exchange, so two crossing transitions may
  // leave the sum a moment below zero.
  const std::int64_t n = active_->load();
  return n <= 0 ? 0U : static_cast<std::uint32_t>(n);
}

}  // namespace vantorile::service
