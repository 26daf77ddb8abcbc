// Holding the machine awake through the shared keeper.

#include "apps/desktop/commands/command_table.hpp"
#include "apps/desktop/commands/records.hpp"

namespace vantorile::desktop::commands {

namespace {

using enum ArgKind;

inline constexpr std::string_view kDefaultKeepAwakeReason = "Vantorile transfer in progress";

// An empty reason is replaced by the default text. The view points into `a`, which this frame
// keeps alive during the call. The answer is the claim count after this one.
asio::awaitable<Reply> power_keep_awake(Args a, State s) {
  const auto& reason = a.text("reason");
  co_return reply_u64(s.keeper->acquire(reason.empty() ? kDefaultKeepAwakeReason : std::string_view(reason)));
}

asio::awaitable<Reply> power_release(Args, State s) { co_return reply_u64(s.keeper->release()); }

// Count and held flag are two separate reads, so a claim made or released between them can show in
// one and not the other.
asio::awaitable<Reply> power_status(Args, State s) {
  PowerStatus status;
  status.active_count = s.keeper->active_count();
  status.is_held = s.keeper->is_held();
  co_return to_json_text(status);
}

}  // namespace

// These need the keeper but not the service.
std::vector<Command> keep_awake_commands() {
  return {
      async_command("power_keep_awake", {{"reason", Text}}, kNeedsKeeper, power_keep_awake),
      async_command("power_release", {}, kNeedsKeeper, power_release),
      async_command("power_status", {}, kNeedsKeeper, power_status),
  };
}

}  // namespace vantorile::desktop::commands
