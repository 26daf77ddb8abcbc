#pragma once
// The "test:*" controls, which exist only on the loopback test transport: each drives something
// a person would do or see outside the page (a raw window event, later dialog answers,
// clipboard, drops, focus, tray read-back). The WebKit handler refuses the whole prefix.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "apps/desktop/shell/page/bridge_frames.hpp"
#include "core/json/json_instances.hpp"
#include "platform/clipboard.hpp"
#include "service/messages/ui_event.hpp"

namespace vantorile::desktop {

inline constexpr std::string_view kTestCommandPrefix = "test:";

// Runs on the main thread; answers once, from any thread.
using TestCommandFn = std::function<void(nlohmann::json args, AnswerFn answer)>;

class TestCommands {
 public:
  void add(std::string name, TestCommandFn fn);
  bool contains(std::string_view name) const;
  // A router that takes "test:*" names here ("Command {} not found" for one not added) and
  // hands every other call to `rest`.
  CommandRouter route_with(CommandRouter rest) const;

 private:
  std::map<std::string, TestCommandFn, std::less<>> commands_;
};

// Sends one event with its payload (compact JSON text) to every window and client.
using RawEmitFn = std::function<void(std::string_view event, std::string payload_json)>;

// The window emitter over a raw sink: each UiEvent's name and payload text.
service::UiEmitter ui_emitter_to(std::function<void(std::string_view event, std::string_view payload_json)> sink);

// test:emit_event {event: text, payload: JSON text}: the payload goes into the event frame byte
// for byte; answers null once the event is on its way.
void add_event_test_commands(TestCommands& commands, RawEmitFn emit);

// test:set_focus {focused: boolean}: `set` gets the value; answers null.
void add_focus_test_command(TestCommands& commands, std::function<void(bool focused)> set);

// test:set_clipboard {text?, files? (paths), uris?, image? {width, height, rgba (base64)}}: what
// another program would have copied, replacing all that was there; answers null.
// test:get_clipboard: {text, uris, files (the local paths of the URIs), image} with null for
// what is not there.
void add_clipboard_test_commands(TestCommands& commands, std::shared_ptr<platform::MemoryClipboard> board);

}  // namespace vantorile::desktop
