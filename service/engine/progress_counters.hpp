#pragma once
// The byte and chunk counters shared by every slot of one file, and the raise of a file's
// progress watch from them.

#include <cstdint>
#include <optional>

#include "service/transfer/progress.hpp"

namespace vantorile::service::engine {

using service::make_counter;
using service::ProgressTx;
using service::SharedCounter;

// The pair of counters shared by every slot of one file.
struct ProgressCounters {
  SharedCounter bytes;
  SharedCounter chunks;
};
// The given pair, else a fresh pair at 0.
ProgressCounters new_progress_counters(const std::optional<ProgressCounters>& given);

// Raises bytes_sent and completed_chunks of the watch to the given values where they are
// lower, never above the totals recorded in the value when those are set; wakes watchers only
// on a rise.
void watch_update_max(ProgressTx& tx, std::uint64_t bytes, std::uint64_t chunks,
                      std::optional<std::uint64_t> bytes_cap = std::nullopt);

}  // namespace vantorile::service::engine
