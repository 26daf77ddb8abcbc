// The page's log lines, the version and the network self-test.

#include <fmt/format.h>

#include "apps/desktop/commands/command_table.hpp"
#include "apps/desktop/commands/records.hpp"
#include "apps/desktop/product.hpp"
#include "core/base/log.hpp"
#include "core/json/json_writer.hpp"
#include "service/base/service_log.hpp"

namespace vantorile::desktop::commands {

namespace {

using enum ArgKind;

inline constexpr std::string_view kFrontendLogTarget = "frontend";

// The page's text in a log line: a line break or other control character would let a page
// write lines of its own making, so each is written as an escape.
std::string log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", u);
    }
  }
  return out;
}

Reply log_diag(const Args& a, State&) {
  core::log::get(kFrontendLogTarget)->info("[{}] {}", log_text(a.text("tag")), log_text(a.text("payload")));
  return reply_null();
}

asio::awaitable<Reply> ui_log(Args a, State) {
  service::commands_log()->info("[ui:{}] {}", log_text(a.text("tag")), core::json::write_json(a.value("payload")));
  co_return reply_null();
}

asio::awaitable<Reply> get_app_version(Args, State) { co_return reply_string(kProductVersion); }

// Only the configured target is read from the service: the tests themselves touch neither it
// nor the store.
asio::awaitable<Reply> run_diagnostics(Args, State s) {
  const service::DiagnosticsTarget target = s.service->config().diagnostics_target;
  co_return to_json_array(service::run_network_diagnostics(target));
}

// Why the service could not start, or null: the page may load after the failure's event went.
asio::awaitable<Reply> get_start_failure(Args, State s) {
  const auto failure = s.service->start_failure();
  co_return failure ? reply_string(*failure) : reply_null();
}

}  // namespace

std::vector<Command> diagnostics_commands() {
  return {
      sync_command("log_diag", {{"tag", Text}, {"payload", Text}}, kNeedsNothing, log_diag),
      async_command("ui_log", {{"tag", Text}, {"payload", Value}}, kNeedsNothing, ui_log),
      async_command("get_app_version", {}, kNeedsNothing, get_app_version),
      async_command("run_diagnostics", {}, kNeedsService, run_diagnostics),
      async_command("get_start_failure", {}, kNeedsService, get_start_failure),
  };
}

}  // namespace vantorile::desktop::commands
