/*
 * Answers the test calls from a table of named functions and defines those for raw events, window
 * focus and the clipboard. Functions are first added to a TestCommands, then route_with() copies
 * the table into a router, so they must be added before that call. The router sends names with the
 * test prefix to the table and hands other calls to the next router. The commands that change
 * something check their arguments before they act, then answer with JSON text.
 */
#include "apps/desktop/shell/test_transport/test_commands.hpp"

#include <memory>

#include <fmt/format.h>

#include "core/base/base64.hpp"

namespace vantorile::desktop {

void TestCommands::add(std::string name, TestCommandFn fn) { commands_[std::move(name)] = std::move(fn); }

bool TestCommands::contains(std::string_view name) const { return commands_.find(name) != commands_.end(); }

CommandRouter TestCommands::route_with(CommandRouter rest) const {
  // The router keeps its own copy, so it outlives this object and does not see later add() calls.
  // The shared_ptr lets copies of the returned std::function use one table.
  auto table = std::make_shared<const std::map<std::string, TestCommandFn, std::less<>>>(commands_);
  return [table, rest = std::move(rest)](std::string name, nlohmann::json args, AnswerFn answer) {
    if (!name.starts_with(kTestCommandPrefix)) {
      rest(std::move(name), std::move(args), std::move(answer));
      return;
    }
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

// If args is not an object, find() on it gives end(), so that case is reported as a missing key
// too.
std::expected<std::string, std::string> emit_text_arg(const nlohmann::json& args, std::string_view key) {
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
    // The try covers the name and payload calls as well as the sink, so an exception from any of
    // them stops here and does not reach whoever emitted the event.
    try {
      sink(service::ui_event_name(e), service::ui_event_payload_json(e));
    } catch (...) {
      // An event that cannot be sent is dropped without a word.
    }
  };
}

void add_event_test_commands(TestCommands& commands, RawEmitFn emit) {
  commands.add(std::string(kEmitEvent), [emit = std::move(emit)](nlohmann::json args, AnswerFn answer) {
    auto event = emit_text_arg(args, "event");
    if (!event) return answer(std::unexpected(event.error()));
    if (event->empty()) {
      return answer(
          std::unexpected(fmt::format("invalid args `event` for command `{}`: the event name is empty", kEmitEvent)));
    }
    auto payload = emit_text_arg(args, "payload");
    if (!payload) return answer(std::unexpected(payload.error()));
    // The text is checked but not rebuilt from a parsed value, so its spacing and key order go on
    // unchanged. An empty text is no JSON value and is refused here.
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
      return answer(
          std::unexpected(std::string("invalid args `focused` for command `test:set_focus`: expected a boolean")));
    }
    set(it->get<bool>());
    answer(std::string("null"));
  });
}

}  // namespace vantorile::desktop

namespace vantorile::desktop {

namespace {

using Content = platform::MemoryClipboard::Content;

// Builds the whole content before anything is stored, so one bad key gives an error and the
// clipboard keeps what it had. A key that is missing or null leaves its part unset.
std::expected<Content, std::string> clipboard_content_of(const nlohmann::json& args) {
  auto bad = [](std::string_view key, std::string_view why) {
    return std::unexpected(fmt::format("invalid args `{}` for command `test:set_clipboard`: {}", key, why));
  };
  if (!args.is_object()) return bad("args", "expected an object");
  Content c;
  if (auto it = args.find("text"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return bad("text", "expected a string");
    c.text = it->get<std::string>();
  }
  for (const std::string_view key : {"uris", "files"}) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) continue;
    if (!it->is_array()) return bad(key, "expected a list of strings");
    // An empty list still makes the member present, so [] reads back as [] while a missing key
    // reads back as null.
    if (!c.uris) c.uris.emplace();
    for (const auto& v : *it) {
      if (!v.is_string()) return bad(key, "expected a list of strings");
      if (key == "uris") {
        c.uris->push_back(v.get<std::string>());
        continue;
      }
      auto uri = platform::file_uri(v.get<std::string>());
      if (!uri) return bad(key, "expected absolute paths");
      c.uris->push_back(*uri);
    }
  }
  if (auto it = args.find("image"); it != args.end() && !it->is_null()) {
    if (!it->is_object()) return bad("image", "expected {width, height, rgba}");
    const auto w = it->find("width"), h = it->find("height"), px = it->find("rgba");
    if (w == it->end() || h == it->end() || px == it->end() || !w->is_number_unsigned() || !h->is_number_unsigned() ||
        !px->is_string()) {
      return bad("image", "expected {width, height, rgba}");
    }
    auto bytes = core::base64_decode(px->get<std::string>());
    if (!bytes) return bad("image", bytes.error());
    platform::RgbaPicture pic{w->get<std::uint32_t>(), h->get<std::uint32_t>(), std::move(*bytes)};
    // Four bytes a pixel, so 2 by 3 needs 24 bytes. Starting from std::size_t keeps the product
    // out of 32-bit arithmetic on a 64-bit platform.
    if (pic.rgba.size() != std::size_t{pic.width} * pic.height * 4)
      return bad("image", "rgba is not width*height*4 bytes");
    c.picture = std::move(pic);
  }
  return c;
}

nlohmann::json json_of(const Content& c) {
  nlohmann::json out = {{"text", nullptr}, {"uris", nullptr}, {"files", nullptr}, {"image", nullptr}};
  if (c.text) out["text"] = *c.text;
  if (c.uris) {
    out["uris"] = *c.uris;
    out["files"] = nlohmann::json::array();
    for (const auto& u : *c.uris) {
      // A URI that gives no local path stays in uris and is skipped here, so files can be shorter
      // and the two lists need not match index by index.
      if (auto p = platform::path_from_file_uri(u)) out["files"].push_back(*p);
    }
  }
  if (c.picture) {
    out["image"] = {
        {"width", c.picture->width}, {"height", c.picture->height}, {"rgba", core::base64_encode(c.picture->rgba)}};
  }
  return out;
}

}  // namespace

// Both functions share ownership of the board, so it lives as long as either is held, also by a
// router's copy of the table.
void add_clipboard_test_commands(TestCommands& commands, std::shared_ptr<platform::MemoryClipboard> board) {
  commands.add("test:set_clipboard", [board](nlohmann::json args, AnswerFn answer) {
    auto content = clipboard_content_of(args);
    if (!content) return answer(std::unexpected(content.error()));
    board->replace(std::move(*content));
    answer(std::string("null"));
  });
  commands.add("test:get_clipboard",
               [board](nlohmann::json, AnswerFn answer) { answer(json_of(board->content()).dump()); });
}

}  // namespace vantorile::desktop
