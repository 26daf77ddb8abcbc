// This device's own profile: its record, nickname and pairing link.

#include "apps/desktop/commands/command_table.hpp"
#include "apps/desktop/commands/records.hpp"
#include "service/app/profile.hpp"
#include "service/app/settings.hpp"

namespace vantorile::desktop::commands {

namespace {

using enum ArgKind;

// Built from the announced form of the device, so the reply has no "remark" key and its three
// flags are false.
asio::awaitable<Reply> get_device_info(Args, State s) {
  co_return to_json_text(device_item_from_info(service::local_device_info(*s.service)));
}

asio::awaitable<Reply> qr_payload_for_self(Args, State s) { co_return reply_string(s.service->qr_payload_for_self()); }

// A nickname that was not set answers "", the same as one stored empty.
asio::awaitable<Reply> get_nickname(Args, State s) {
  auto r = co_await s.service->run_blocking([&] { return s.service->get_setting(service::settings_key::kNickname); });
  if (!r) co_return reply_error(r.error().display());
  co_return reply_string(r->value_or(""));
}

// Stored as given (no trimming, any length); the announcement then carries it after one burst.
asio::awaitable<Reply> set_nickname(Args a, State s) {
  const auto& nickname = a.text("nickname");
  auto r = co_await s.service->run_blocking(
      [&] { return s.service->set_setting(service::settings_key::kNickname, nickname); });
  // Returning here keeps a failed write from triggering a refresh of the announced profile.
  if (!r) co_return reply_error(r.error().display());
  // The refresh is given the service and not the new text, so it has to follow the write. The
  // page's reply waits until it finishes.
  co_await service::refresh_local_profile(*s.service);
  co_return reply_null();
}

}  // namespace

// The keys listed here must match those the handlers read, such as "nickname" in set_nickname.
std::vector<Command> profile_commands() {
  return {
      async_command("get_device_info", {}, kNeedsService, get_device_info),
      async_command("qr_payload_for_self", {}, kNeedsService, qr_payload_for_self),
      async_command("get_nickname", {}, kNeedsService, get_nickname),
      async_command("set_nickname", {{"nickname", Text}}, kNeedsService, set_nickname),
  };
}

}  // namespace vantorile::desktop::commands
