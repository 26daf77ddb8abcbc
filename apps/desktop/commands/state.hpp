#pragma once
// The shared objects the shell hands to every command call. Commands copy what they use into
// their task, so a State may be dropped while calls still run.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "apps/desktop/commands/answer.hpp"
#include "apps/desktop/commands/app_handle.hpp"
#include "apps/desktop/commands/keep_awake.hpp"
#include "platform/clipboard.hpp"
#include "platform/file_opener.hpp"
#include "platform/screen_capture.hpp"
#include "service/app/app_service.hpp"

namespace vantorile::desktop::commands {

// Takes a call whose name begins with "plugin:" (the whole name, prefix included) and answers it
// once, from any thread.
using PluginRouter = std::function<void(std::string name, nlohmann::json args, AnswerFn answer)>;

struct State {
  service::AppServicePtr service;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<KeepAwake> keeper;
  std::shared_ptr<std::atomic<bool>> quit_confirmed;
  // Empty: plug-in calls are refused.
  PluginRouter plugin_router;
  // Where asynchronous commands run; empty: the service's executor.
  asio::any_io_executor runtime;
  // Opens and reveals files for the page; empty: the system's (xdg-open, the file manager).
  std::shared_ptr<platform::FileOpener> opener;
  // The screen for screenshots; empty: no display, so no monitor.
  std::shared_ptr<platform::ScreenCapture> screen;
  // The system clipboard; empty: none (nothing can be copied, nothing is read).
  std::shared_ptr<platform::Clipboard> clipboard;
  // The icon the tray was made with: it comes back when nothing is unread. Empty: the badge's
  // plain base.
  std::optional<RgbaImage> tray_icon;
};

}  // namespace vantorile::desktop::commands
