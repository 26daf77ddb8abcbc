#pragma once
// Starting the program when the user logs in.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vantorile::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  [[nodiscard]] virtual std::expected<bool, std::string> is_enabled() const = 0;
  [[nodiscard]] virtual std::expected<void, std::string> enable() = 0;
  // Nothing to remove is not a failure.
  [[nodiscard]] virtual std::expected<void, std::string> disable() = 0;
  // Where the entry lives.
  virtual std::filesystem::path entry_path() const = 0;
};

// An XDG autostart entry `<name>.desktop` in `autostart_dir` ($XDG_CONFIG_HOME/autostart) whose
// Exec runs `program`; written under a temporary name and renamed into place.
std::unique_ptr<Autostart> make_xdg_autostart(std::filesystem::path autostart_dir, std::string name,
                                              std::filesystem::path program);

// $XDG_CONFIG_HOME (absolute), else ~/.config, joined with "autostart"; none without a home.
std::optional<std::filesystem::path> xdg_autostart_dir();

// The desktop entry's text for `program`; none when the path holds a character an Exec line
// cannot carry (a line end or a NUL).
std::optional<std::string> autostart_entry_text(const std::string& name, const std::filesystem::path& program);

}  // namespace vantorile::platform
