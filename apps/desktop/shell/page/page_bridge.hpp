#pragma once
// The production transport between page and native side. Calls come through the script message
// handler "vantorile" of each attached web view, only from a page whose address is on an allowed
// origin; each goes to the router with an answer that may be called from any thread and reaches
// the page on the GTK main thread. "test:*" controls are refused here: they belong to the test
// transport only. Events go to every attached web view, hidden ones too, and to every sink.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "apps/desktop/shell/page/bridge_frames.hpp"
#include "service/messages/ui_event.hpp"

namespace vantorile::desktop {

class PageBridge {
 public:
  // `allowed_prefixes`: addresses a calling page must start with ("vantorile-page://app/").
  PageBridge(CommandRouter router, std::vector<std::string> allowed_prefixes);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Main thread. The view must use its own user content manager; detaching is automatic when the
  // view is destroyed.
  void attach(WebKitWebView* view);

  // Any thread; never fails towards the caller. Dropped when no view is attached.
  void emit(std::string_view event, std::string_view payload_json);
  // The window emitter for the event bridge: every UiEvent through emit().
  service::UiEmitter ui_emitter();

  // Another receiver of every event (the test transport), called on the emitting thread.
  using EventSink = std::function<void(std::string_view event, std::string_view payload_json)>;
  void add_event_sink(EventSink sink);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vantorile::desktop
