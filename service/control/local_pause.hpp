#pragma once
// Pausing and resuming, on this device's own initiative (screen lock, system sleep), the running
// transfers of one session: the transfer states, their message statuses, the pause records and
// one PAUSE or RESUME frame that tells the peer which tasks stopped or go on.

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/wire/pause_reason.hpp"
#include "service/app/app_service.hpp"

namespace vantorile::service {

// How long a resume waits for a pool slot that can carry data again.
inline constexpr std::chrono::milliseconds kLocalResumeSlotWait{2000};

// Pauses every Active transfer of the session with `reason` (screen_locked or system_sleep), all
// with one paused_at, and sends one PAUSE naming the ones paused. A transfer whose pause record
// cannot be stored is resumed again (a pause nobody times out or announces would hang for ever);
// the others go on and the first store error is answered once the PAUSE went out.
asio::awaitable<core::VoidResult> mark_paused_local(AppServicePtr service, std::string session_id,
                                                    core::PauseReason reason);

// Resumes every PausedLocal transfer of the session once a pool slot is writable (within
// kLocalResumeSlotWait; else nothing changes and a later call must try again). The RESUME goes
// out first; then every selected transfer resumes and gets its status, and a pause record that
// could not be deleted is logged and its store error answered at the end.
asio::awaitable<core::VoidResult> mark_resumed_local(AppServicePtr service, std::string session_id);

}  // namespace vantorile::service
