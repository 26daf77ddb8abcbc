/*
 * Turns login start on and off by creating or removing one desktop entry file, whose presence
 * alone is the enabled state. Enabling first builds the text, with the program path escaped for
 * the Exec line, and then writes and renames it; the text builder is also callable by itself. No
 * state is cached, so each query looks at the disk again. The folder lookup is separate, and its
 * result is handed in by the caller.
 */
#include "platform/autostart.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

namespace vantorile::platform {

namespace fs = std::filesystem;

namespace {

// The program as one Exec argument: quoted, with the quoting and key-file escapes of the
// desktop entry format, and "%" doubled (field codes).
std::string exec_argument(const std::string& path) {
  // Two escape layers are applied in order. For a path holding a$b, the first pass gives a\$b and
  // the second a\\$b; a single backslash in the path ends up as four.
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (const char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(fs::path dir, std::string name, fs::path program)
      : dir_(std::move(dir)), name_(std::move(name)), program_(std::move(program)) {}

  std::expected<bool, std::string> is_enabled() const override {
    // A missing entry means false, while other failures, such as a denied folder, are returned as
    // errors.
    std::error_code ec;
    const bool there = fs::is_regular_file(entry_path(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    return there;
  }

  std::expected<void, std::string> enable() override {
    // Done before the disk is touched, so a refused path leaves no folder or file behind.
    const auto text = autostart_entry_text(name_, program_);
    if (!text)
      return std::unexpected(fmt::format("the program path {} cannot go into an Exec line", program_.string()));
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir_.string(), ec.message()));
    // The temporary file sits in the target folder so that the rename stays on one file system and
    // replaces an old entry in one step. The process id keeps two processes from sharing it.
    const fs::path tmp = dir_ / fmt::format(".{}.desktop.{}.tmp", name_, ::getpid());
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << *text;
      // Pushes buffered bytes out so that a write error shows in the stream state tested next.
      out.flush();
      if (!out) {
        fs::remove(tmp, ec);
        return std::unexpected(fmt::format("cannot write {}", tmp.string()));
      }
    }
    fs::rename(tmp, entry_path(), ec);
    if (ec) {
      // A second error code keeps the rename's reason for the message below.
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return std::unexpected(fmt::format("cannot write {}: {}", entry_path().string(), ec.message()));
    }
    return {};
  }

  std::expected<void, std::string> disable() override {
    std::error_code ec;
    fs::remove(entry_path(), ec);
    if (ec) return std::unexpected(fmt::format("cannot remove {}: {}", entry_path().string(), ec.message()));
    return {};
  }

  fs::path entry_path() const override { return dir_ / (name_ + ".desktop"); }

 private:
  fs::path dir_;
  std::string name_;
  fs::path program_;
};

}  // namespace

std::optional<std::string> autostart_entry_text(const std::string& name, const fs::path& program) {
  const std::string path = program.string();
  // The explicit length of 3 keeps the NUL in the set; without it the string would end before it.
  if (path.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) return std::nullopt;
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Comment={} startup script\n"
      "Exec={}\n"
      "StartupNotify=false\n"
      "Terminal=false\n",
      name, name, exec_argument(path));
}

std::unique_ptr<Autostart> make_xdg_autostart(fs::path autostart_dir, std::string name, fs::path program) {
  return std::make_unique<XdgAutostart>(std::move(autostart_dir), std::move(name), std::move(program));
}

std::optional<fs::path> xdg_autostart_dir() {
  // A relative value is ignored and the HOME fallback is used, so "conf" counts as unset.
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c != nullptr && *c == '/') return fs::path(c) / "autostart";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return std::nullopt;
  return fs::path(home) / ".config" / "autostart";
}

}  // namespace vantorile::platform
