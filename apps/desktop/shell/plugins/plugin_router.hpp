#pragma once
// The router of "plugin:<module>|<command>" calls. A call is admitted only when its key is on the
// allow-list and it comes from the window "main" showing our own page (or from the test
// transport, which serves that page); anything else is refused with one text naming the key,
// before any plug-in code runs. Admitted keys with nothing to serve here answer "not available".

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "apps/desktop/commands/answer.hpp"
#include "apps/desktop/commands/state.hpp"
#include "core/json/json_instances.hpp"

namespace vantorile::desktop {

struct PluginCaller {
  std::string window;       // the calling window's label
  bool local_page = false;  // the page of our scheme, or the test transport
};

// Gets the arguments of an admitted call and answers once, from any thread.
using PluginHandler = std::function<void(nlohmann::json args, commands::AnswerFn answer)>;

std::string plugin_refusal_text(std::string_view key);
std::string plugin_unavailable_text(std::string_view key);

class PluginRouter {
 public:
  // Replaces an earlier handler of the key. Keys off the allow-list are never reached.
  void add(std::string key, PluginHandler handler);
  void route(const PluginCaller& caller, std::string key, nlohmann::json args, commands::AnswerFn answer) const;
  // The router for one caller, over a copy of the handlers as they are now.
  commands::PluginRouter for_caller(PluginCaller caller) const;

 private:
  std::map<std::string, PluginHandler, std::less<>> handlers_;
};

}  // namespace vantorile::desktop
