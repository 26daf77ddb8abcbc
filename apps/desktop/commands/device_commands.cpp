// Devices: discovery, the discovered and stored devices, their remarks and flags, local addresses.

#include "apps/desktop/commands/command_table.hpp"
#include "apps/desktop/commands/records.hpp"
#include "core/discovery/discovery.hpp"

namespace vantorile::desktop::commands {

namespace {

using enum ArgKind;

asio::awaitable<Reply> list_discovered_devices(Args, State s) {
  auto devices = co_await s.service->discovery_service->snapshot_discovered_devices();
  auto items = co_await s.service->run_blocking([&] { return collect_discovered_device_items(devices, *s.service); });
  co_return to_json_array(items);
}

}  // namespace

std::vector<Command> device_commands() {
  return {
      async_command("start_discovery", {}, kNeedsService),
      async_command("stop_discovery", {}, kNeedsService),
      async_command("list_discovered_devices", {}, kNeedsService, list_discovered_devices),
      async_command("list_recent_devices", {{"limit", U32}}, kNeedsService),
      async_command("get_device_detail", {{"deviceId", Text}}, kNeedsService),
      async_command("delete_device", {{"deviceId", Text}}, kNeedsService),
      async_command("set_device_muted", {{"deviceId", Text}, {"muted", Boolean}}, kNeedsService),
      async_command("set_device_hidden", {{"deviceId", Text}, {"hidden", Boolean}}, kNeedsService),
      async_command("set_device_pinned", {{"deviceId", Text}, {"pinned", Boolean}}, kNeedsService),
      async_command("update_device_remark", {{"deviceId", Text}, {"remark", TextOrNull}}, kNeedsService),
      async_command("get_local_ips", {}, kNeedsService),
  };
}

}  // namespace vantorile::desktop::commands
