#pragma once
// The sender's reaction to the receiver's acceptance: admit the transfer now or queue it, move
// its context from Pending to Active, mark the message "sending" and spawn the work (for a single
// file the send and its stall watcher, for a folder its fan-out). It returns once the work is
// spawned.
//
// A start that fails after the context became Active does not leave a transfer that counts
// against the admission limit for ever: it is ended as failed, the peer is told and the queue woken.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "service/app/app_service.hpp"
#include "service/transfer/service_event.hpp"

namespace vantorile::service {

enum class StartOutcome : std::uint8_t {
  Started,  // the send (or fan-out) was spawned
  Queued,   // the admission limit was reached; the task waits in the admission queue
  Skipped,  // nothing started: no context, not Pending, not outgoing, or another session's task
};

std::string_view start_outcome_name(StartOutcome outcome);

// `from_session`: the session the acceptance arrived on; a context of another session is left
// alone (Skipped). The drain, which queued the task itself, passes none.
asio::awaitable<core::Result<StartOutcome>> handle_file_accepted(
    AppServicePtr service, std::string task_id, std::optional<std::string> from_session = std::nullopt);

// The first progress record of a single file resuming at `resume_bytes` (cut to the size).
TransferProgressPayload initial_single_file_progress(std::string task_id, std::uint64_t file_size,
                                                     std::uint64_t resume_bytes, std::uint64_t chunk_size);

}  // namespace vantorile::service
