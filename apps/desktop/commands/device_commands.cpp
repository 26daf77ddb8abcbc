// Devices: discovery, the discovered and stored devices, their remarks and flags, local addresses.

#include <fmt/format.h>

#include "apps/desktop/commands/command_table.hpp"
#include "apps/desktop/commands/records.hpp"
#include "core/db/database.hpp"
#include "core/discovery/discovery.hpp"
#include "service/app/device_rows.hpp"
#include "service/app/profile.hpp"
#include "service/messages/store_accessors.hpp"

namespace vantorile::desktop::commands {

namespace {

using enum ArgKind;

// The local device's details are read when the command runs, so a later start announces the values
// current at that time. The profile is filled by position, so its order must follow the fields of
// DiscoveryProfile.
asio::awaitable<Reply> start_discovery(Args, State s) {
  const auto self = service::local_device_info(*s.service);
  core::DiscoveryProfile profile{self.name, self.fingerprint, self.nickname, self.avatar, self.port, self.platform};
  auto r = co_await s.service->discovery_service()->start(std::move(profile));
  if (!r) co_return reply_error(r.error().display());
  co_return reply_null();
}

asio::awaitable<Reply> stop_discovery(Args, State s) {
  s.service->discovery_service()->stop();
  co_return reply_null();
}

// Takes the snapshot first and builds the items from it on the blocking pool. The lambda borrows
// `devices`, which lives in this coroutine's frame across the wait.
asio::awaitable<Reply> list_discovered_devices(Args, State s) {
  auto devices = co_await s.service->discovery_service()->snapshot_discovered_devices();
  auto items = co_await s.service->run_blocking([&] { return collect_discovered_device_items(devices, *s.service); });
  co_return to_json_array(items);
}

// The limit is handed on as given; no bound beyond the 32-bit range of its kind is applied here.
// No rows gives an empty array.
asio::awaitable<Reply> list_recent_devices(Args a, State s) {
  const auto limit = a.u32("limit");
  auto rows = co_await s.service->run_blocking([&] { return service::list_recent_devices(*s.service, limit); });
  if (!rows) co_return reply_error(rows.error().display());
  std::vector<DeviceItem> items;
  items.reserve(rows->size());
  for (const auto& r : *rows) items.push_back(device_item_from_record(r));
  co_return to_json_array(items);
}

asio::awaitable<Reply> get_device_detail(Args a, State s) {
  // The reference stays valid across the waits because `a` is the coroutine's own copy of the
  // arguments.
  const auto& id = a.text("deviceId");
  auto row = co_await s.service->run_blocking([&] { return service::get_device(*s.service, id); });
  if (!row) co_return reply_error(row.error().display());
  // Two levels to unwrap: the outer one is a failed lookup, answered with an error, the inner one
  // a device without a row, answered with null.
  if (!*row) co_return reply_null();
  co_return to_json_text(device_item_from_record(**row));
}

asio::awaitable<Reply> delete_device(Args a, State s) {
  const auto& id = a.text("deviceId");
  // Only a failure is looked at, so the page gets null for any delete that did not report an
  // error.
  auto r = co_await s.service->run_blocking([&] { return s.service->store()->delete_device(id); });
  if (!r) co_return reply_error(r.error().display());
  co_return reply_null();
}

using FlagWrite = core::VoidResult (*)(const service::AppService&, std::string_view, bool);

// The three flag commands: ensure the row, then write; a device known nowhere writes nothing.
AsyncBody flag_command(std::string_view flag_key, FlagWrite write) {
  return [flag_key, write](Args a, State s) -> asio::awaitable<Reply> {
    const std::string id = a.text("deviceId");
    const bool on = a.boolean(flag_key);
    // Awaited before the write so that a device seen only by discovery has a row to carry the
    // flag; its outcome is not examined here.
    co_await service::ensure_device_row(*s.service, id);
    auto r = co_await s.service->run_blocking([&] { return write(*s.service, id, on); });
    if (!r) co_return reply_error(r.error().display());
    co_return reply_null();
  };
}

// A missing or null remark goes on as nullopt, which is distinct from an empty string.
asio::awaitable<Reply> update_device_remark(Args a, State s) {
  const std::string id = a.text("deviceId");
  const auto remark = a.text_or_null("remark");
  co_await service::ensure_device_row(*s.service, id);
  auto changed = co_await s.service->run_blocking([&] {
    // The view points into `remark`, held by the coroutine's frame until the blocking call has
    // given its result.
    return service::update_device_remark(*s.service, id,
                                         remark ? std::optional<std::string_view>(*remark) : std::nullopt);
  });
  if (!changed) co_return reply_error(changed.error().display());
  // Unlike the flag commands, a device without a row is reported: the write itself succeeded but
  // changed nothing, and the page would otherwise take the remark as saved.
  if (!*changed) co_return reply_error(fmt::format("device {} not found in DB or discovery — cannot save remark", id));
  co_return reply_null();
}

asio::awaitable<Reply> get_local_ips(Args, State s) {
  std::vector<LocalIpEntry> entries;
  // Address and interface name are moved out of the list into records, whose only purpose is to
  // give the pair its JSON form.
  for (auto& [ip, iface] : s.service->discovery_service()->usable_local_ips()) {
    entries.push_back(LocalIpEntry{std::move(ip), std::move(iface)});
  }
  co_return to_json_array(entries);
}

}  // namespace

std::vector<Command> device_commands() {
  // For the flag commands the key in the argument list and the one given to flag_command must be
  // the same text. With "muted" declared and another key read, Args::find would abort the program
  // on the first call. Each entry declares kNeedsService because its body uses s.service without a
  // null check.
  return {
      async_command("start_discovery", {}, kNeedsService, start_discovery),
      async_command("stop_discovery", {}, kNeedsService, stop_discovery),
      async_command("list_discovered_devices", {}, kNeedsService, list_discovered_devices),
      async_command("list_recent_devices", {{"limit", U32}}, kNeedsService, list_recent_devices),
      async_command("get_device_detail", {{"deviceId", Text}}, kNeedsService, get_device_detail),
      async_command("delete_device", {{"deviceId", Text}}, kNeedsService, delete_device),
      async_command("set_device_muted", {{"deviceId", Text}, {"muted", Boolean}}, kNeedsService,
                    flag_command("muted", &service::set_device_muted)),
      async_command("set_device_hidden", {{"deviceId", Text}, {"hidden", Boolean}}, kNeedsService,
                    flag_command("hidden", &service::set_device_hidden)),
      async_command("set_device_pinned", {{"deviceId", Text}, {"pinned", Boolean}}, kNeedsService,
                    flag_command("pinned", &service::set_device_pinned)),
      async_command("update_device_remark", {{"deviceId", Text}, {"remark", TextOrNull}}, kNeedsService,
                    update_device_remark),
      async_command("get_local_ips", {}, kNeedsService, get_local_ips),
  };
}

}  // namespace vantorile::desktop::commands
