/*
 * Writes the tray and badge as JSON and answers the three tray test calls.
 * add_tray_test_commands() registers one function for each name, which passes that name to the
 * TrayControl. A control built on tray_test_control() acts on the tray or returns its state, and
 * the result goes back to the caller as JSON text or an error.
 */
#include "apps/desktop/shell/tray/tray_state.hpp"

#include "apps/desktop/product.hpp"
#include "core/base/base64.hpp"

namespace vantorile::desktop {

nlohmann::json tray_state_json(const platform::TrayState& tray, std::optional<std::int64_t> badge) {
  nlohmann::json menu = nlohmann::json::array();
  for (const auto& item : tray.menu)
    menu.push_back({{"id", item.id}, {"label", item.label}, {"enabled", item.enabled}});
  nlohmann::json out;
  out["id"] = tray.id;
  out["backend"] = tray.backend;
  out["tooltip"] = tray.tooltip;
  out["title"] = tray.title;
  out["icon"] = {{"width", tray.icon.width},
                 {"height", tray.icon.height},
                 {"rgba", core::base64_encode(std::span<const std::uint8_t>(tray.icon.rgba))}};
  // The optional is tested, not the number, so a count of 0 is written as 0 and a missing one as
  // null.
  out["badge"] = badge ? nlohmann::json(*badge) : nlohmann::json(nullptr);
  out["menu"] = std::move(menu);
  return out;
}

std::optional<std::expected<nlohmann::json, std::string>> tray_test_control(std::string_view name, platform::Tray* tray,
                                                                            const platform::WindowBadge* badge) {
  // The name is tested before the tray, so a foreign name gives the empty optional even when there
  // is no tray.
  if (name != "test:tray_quit" && name != "test:tray_activate" && name != "test:get_tray_state") return std::nullopt;
  if (tray == nullptr) return std::unexpected("tray " + std::string(kTrayId) + " not found");
  if (name == "test:tray_quit") {
    tray->choose_menu_item(kQuitItemId);
    return nlohmann::json(nullptr);
  }
  if (name == "test:tray_activate") {
    tray->activate();
    return nlohmann::json(nullptr);
  }
  return tray_state_json(tray->state(), badge ? badge->count() : std::nullopt);
}

void add_tray_test_commands(TestCommands& commands, TrayControl control) {
  for (const std::string_view name : {"test:tray_quit", "test:tray_activate", "test:get_tray_state"}) {
    commands.add(std::string(name), [control, name = std::string(name)](nlohmann::json, AnswerFn answer) {
      auto done = control(name);
      // The result has two layers: the outer optional is empty for a name the control does not
      // take, and the inner expected holds the JSON or the error.
      if (!done) return answer(std::unexpected("Command " + name + " not found"));
      if (!*done) return answer(std::unexpected(done->error()));
      answer((*done)->dump());
    });
  }
}

}  // namespace vantorile::desktop
