/*
 * Looks up handlers by key and lets a call through to one only after checking key and caller.
 * route() answers a refused or unserved call itself; an admitted one passes its arguments and the
 * duty to answer to the handler. for_caller() binds route() to one caller, so handlers must be
 * added before it is called.
 */
#include "apps/desktop/shell/plugins/plugin_router.hpp"

#include <memory>

#include <fmt/format.h>

#include "apps/desktop/commands/app_handle.hpp"
#include "apps/desktop/product.hpp"
#include "apps/desktop/shell/plugins/plugin_allow_list.hpp"
#include "apps/desktop/shell/shell_log.hpp"
#include "core/base/log.hpp"

namespace vantorile::desktop {

std::string plugin_refusal_text(std::string_view key) { return fmt::format("plugin command {} is not allowed", key); }

std::string plugin_unavailable_text(std::string_view key) {
  return fmt::format("plugin command {} is not available", key);
}

void PluginRouter::add(std::string key, PluginHandler handler) { handlers_[std::move(key)] = std::move(handler); }

void PluginRouter::route(const PluginCaller& caller, std::string key, nlohmann::json args,
                         commands::AnswerFn answer) const {
  if (!plugin_key_allowed(key) || caller.window != commands::kMainWindow || !caller.local_page) {
    shell_log()->warn("plugin call refused: {} (window {}, local page {})", key, caller.window, caller.local_page);
    answer(std::unexpected(plugin_refusal_text(key)));
    return;
  }
  const auto found = handlers_.find(key);
  if (found == handlers_.end()) {
    answer(std::unexpected(plugin_unavailable_text(key)));
    return;
  }
  // Handlers may rely on getting an object: value() would throw on another type, and absent
  // arguments simply show up as missing keys.
  if (!args.is_object()) args = nlohmann::json::object();
  found->second(std::move(args), std::move(answer));
}

commands::PluginRouter PluginRouter::for_caller(PluginCaller caller) const {
  // The copy is owned by the returned function and its copies, so it stays valid after this router
  // is gone.
  auto self = std::make_shared<const PluginRouter>(*this);
  return [self, caller = std::move(caller)](std::string key, nlohmann::json args, commands::AnswerFn answer) {
    self->route(caller, std::move(key), std::move(args), std::move(answer));
  };
}

}  // namespace vantorile::desktop
