#pragma once
// The table of transfer contexts keyed by task id. Every operation holds the table's lock for one
// lookup, scan, insertion or removal only, and the admission count is read without any lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/transfer/transfer_ctx.hpp"

namespace vantorile::service {

class TransferCtxTable {
 public:
  using CtxPtr = std::shared_ptr<TransferCtx>;

  TransferCtxTable();
  ~TransferCtxTable();
  TransferCtxTable(const TransferCtxTable&) = delete;
  TransferCtxTable& operator=(const TransferCtxTable&) = delete;

  // Stores ctx under its task id; gives the context it replaced (no longer counted), if any.
  CtxPtr insert(CtxPtr ctx);
  // Keeps the stored context when keep_existing says so, else stores ctx as insert does; gives
  // the context that is stored afterwards (compare it with ctx to know which one won).
  // keep_existing runs under the table's lock: it must only read the context.
  CtxPtr insert_unless(CtxPtr ctx, const std::function<bool(const TransferCtx&)>& keep_existing);

  CtxPtr get(std::string_view task_id) const;
  // Gives the removed context, if any.
  CtxPtr remove(std::string_view task_id);
  // Removes the entry only while it is this very context (a newer one under the id stays).
  bool remove_if_same(const CtxPtr& ctx);
  // Gives how many of the ids were present.
  std::size_t remove_all(std::span<const std::string> task_ids);

  std::vector<CtxPtr> snapshot() const;
  std::vector<CtxPtr> for_session(std::string_view session_id) const;
  std::size_t size() const;

  // The number of running transfers for admission: contexts in the table that read Active (a
  // paused tag with since 0 included), where a received folder counts once however many of its
  // files run. Kept on every transition, so it is exact once the transitions have returned and
  // never depends on the table's lock being free.
  std::uint32_t active_count() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void attach(const CtxPtr& ctx);
  static void detach(const CtxPtr& ctx);

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, CtxPtr, Hash, std::equal_to<>> map_;
  std::shared_ptr<std::atomic<std::int64_t>> active_;
};

}  // namespace vantorile::service
