#pragma once
// The progress watch of one transfer and the shared byte counters its slots raise.

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/async/watch.hpp"
#include "service/transfer/service_event.hpp"

namespace vantorile::service {

using ProgressTx = core::WatchSender<TransferProgressPayload>;
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

inline SharedCounter make_counter(std::uint64_t start = 0) {
  return std::make_shared<std::atomic<std::uint64_t>>(start);
}

}  // namespace vantorile::service
