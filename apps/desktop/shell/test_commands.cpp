/*
 * Collects named test handlers in a table and puts them in front of another command router.
 * Handlers are added first; route_with then yields a router that answers every prefixed name
 * itself and forwards the rest untouched. The two add functions register handlers that check their
 * JSON arguments, call the supplied callback and answer with the JSON text null, or with an error
 * text that names the bad argument.
 */
#include "apps/desktop/shell/test_commands.hpp"

#include <memory>

#include <fmt/format.h>

namespace vantorile::desktop {

// A second add under the same name replaces the first handler.
void TestCommands::add(std::string name, TestCommandFn fn) { commands_[std::move(name)] = std::move(fn); }

bool TestCommands::contains(std::string_view name) const { return commands_.find(name) != commands_.end(); }

CommandRouter TestCommands::route_with(CommandRouter rest) const {
  // The router shares a snapshot of the table, so it may outlive this object, and commands added
  // after this call stay unknown to it.
  auto table = std::make_shared<const std::map<std::string, TestCommandFn, std::less<>>>(commands_);
  return [table, rest = std::move(rest)](std::string name, nlohmann::json args, AnswerFn answer) {
    if (!name.starts_with(kTestCommandPrefix)) {
      rest(std::move(name), std::move(args), std::move(answer));
      return;
    }
    // An unknown prefixed name is answered with an error here and never falls through to the other
    // router.
    const auto found = table->find(name);
    if (found == table->end()) {
      answer(std::unexpected(fmt::format("Command {} not found", name)));
      return;
    }
    found->second(std::move(args), std::move(answer));
  };
}

namespace {

constexpr std::string_view kEmitEvent = "test:emit_event";

std::expected<std::string, std::string> text_arg(const nlohmann::json& args, std::string_view key) {
  const auto it = args.find(key);
  if (it == args.end()) {
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                       kEmitEvent, kEmitEvent, key));
  }
  if (!it->is_string()) {
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: expected a string", key, kEmitEvent));
  }
  return it->get<std::string>();
}

}  // namespace

service::UiEmitter ui_emitter_to(std::function<void(std::string_view, std::string_view)> sink) {
  return [sink = std::move(sink)](const service::UiEvent& e) {
    try {
      sink(service::ui_event_name(e), service::ui_event_payload_json(e));
    } catch (...) {
      // An event that cannot be sent is dropped without a word.
    }
  };
}

void add_event_test_commands(TestCommands& commands, RawEmitFn emit) {
  commands.add(std::string(kEmitEvent), [emit = std::move(emit)](nlohmann::json args, AnswerFn answer) {
    auto event = text_arg(args, "event");
    if (!event) return answer(std::unexpected(event.error()));
    if (event->empty()) {
      return answer(std::unexpected(
          fmt::format("invalid args `event` for command `{}`: the event name is empty", kEmitEvent)));
    }
    auto payload = text_arg(args, "payload");
    if (!payload) return answer(std::unexpected(payload.error()));
    // The payload arrives as a string holding JSON, such as "[1,2]". It is only checked and then
    // passed on as text, not as a parsed value.
    if (!nlohmann::json::accept(*payload)) {
      return answer(
          std::unexpected(fmt::format("invalid args `payload` for command `{}`: not a JSON text", kEmitEvent)));
    }
    emit(*event, std::move(*payload));
    answer(std::string("null"));
  });
}

void add_focus_test_command(TestCommands& commands, std::function<void(bool)> set) {
  commands.add("test:set_focus", [set = std::move(set)](nlohmann::json args, AnswerFn answer) {
    const auto it = args.find("focused");
    if (it == args.end() || !it->is_boolean()) {
      return answer(std::unexpected(std::string("invalid args `focused` for command `test:set_focus`: expected a boolean")));
    }
    set(it->get<bool>());
    answer(std::string("null"));
  });
}

}  // namespace vantorile::desktop
