// The page's log lines, the version and the network self-test.

#include "apps/desktop/commands/command_table.hpp"
#include "apps/desktop/commands/records.hpp"
#include "apps/desktop/shell/product.hpp"
#include "core/base/log.hpp"
#include "core/json/json_writer.hpp"
#include "service/transfer/service_log.hpp"

namespace vantorile::desktop::commands {

namespace {

using enum ArgKind;

inline constexpr std::string_view kFrontendLogTarget = "frontend";

Reply log_diag(const Args& a, State&) {
  core::log::get(kFrontendLogTarget)->info("[{}] {}", a.text("tag"), a.text("payload"));
  return reply_null();
}

asio::awaitable<Reply> ui_log(Args a, State) {
  service::commands_log()->info("[ui:{}] {}", a.text("tag"), core::json::write_json(a.value("payload")));
  co_return reply_null();
}

asio::awaitable<Reply> get_app_version(Args, State) { co_return reply_string(kProductVersion); }

// Only the configured target is read from the service: the tests themselves touch neither it
// nor the store.
asio::awaitable<Reply> run_diagnostics(Args, State s) {
  const service::DiagnosticsTarget target = s.service->config.diagnostics_target;
  co_return to_json_array(service::run_network_diagnostics(target));
}

}  // namespace

std::vector<Command> diagnostics_commands() {
  return {
      sync_command("log_diag", {{"tag", Text}, {"payload", Text}}, kNeedsNothing, log_diag),
      async_command("ui_log", {{"tag", Text}, {"payload", Value}}, kNeedsNothing, ui_log),
      async_command("get_app_version", {}, kNeedsNothing, get_app_version),
      async_command("run_diagnostics", {}, kNeedsService, run_diagnostics),
  };
}

}  // namespace vantorile::desktop::commands
