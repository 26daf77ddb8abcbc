#pragma once
// What stands in for the window, the dialogs and the address opener where no display is: the
// test controls set the dialogs' answers, read the opened addresses and raise drops and focus.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/desktop/shell/headless_app.hpp"
#include "apps/desktop/shell/plugins/shell_plugins.hpp"
#include "apps/desktop/shell/test_transport/test_commands.hpp"

namespace vantorile::desktop {

// Answers each dialog with the next result set by the test (null, a cancel, when none is set).
class FakeDialogs final : public PluginDialogs {
 public:
  void push_result(nlohmann::json result);
  void open(nlohmann::json options, commands::AnswerFn answer) override;
  void save(nlohmann::json options, commands::AnswerFn answer) override;
  void message(nlohmann::json options, commands::AnswerFn answer) override;

 private:
  nlohmann::json next(nlohmann::json fallback);
  std::mutex m_;
  std::deque<nlohmann::json> results_;
};

// Records every address instead of opening it; files are refused.
class RecordingOpener final : public platform::FileOpener {
 public:
  platform::OpenResult open(const std::filesystem::path& path) override;
  platform::OpenResult reveal(const std::filesystem::path& path) override;
  platform::OpenResult open_uri(const std::string& uri) override;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex m_;
  std::vector<std::string> uris_;
};

std::shared_ptr<PluginWindow> make_headless_window(std::shared_ptr<HeadlessApp> app);

// test:set_dialog_result {result}, test:get_opened_urls, test:get_autostart, test:emit_drop
// {paths, x?, y?} (enter, over, drop through `emit`).
void add_plugin_test_commands(TestCommands& commands, std::shared_ptr<FakeDialogs> dialogs,
                              std::shared_ptr<RecordingOpener> opener, std::shared_ptr<platform::Autostart> autostart,
                              RawEmitFn emit);

}  // namespace vantorile::desktop
