#pragma once
// Opening a file with the user's default program and showing it in a file manager.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace vantorile::platform {

// Nothing, or why it failed (for the log; callers show their own text).
using OpenResult = std::expected<void, std::string>;

class FileOpener {
 public:
  virtual ~FileOpener() = default;
  // Opens the file or folder with its default handler.
  [[nodiscard]] virtual OpenResult open(const std::filesystem::path& path) = 0;
  // Shows the item selected in a file-manager window of its folder; where no file manager takes
  // the request, opens the folder itself.
  [[nodiscard]] virtual OpenResult reveal(const std::filesystem::path& path) = 0;
  // Opens an address (a web link) with the user's default program, passed on as it is.
  [[nodiscard]] virtual OpenResult open_uri(const std::string& uri) {
    return std::unexpected("cannot open " + uri + ": no handler");
  }
};

struct FileOpenerOptions {
  // Run with the absolute path as its one argument, never through a shell.
  std::string open_program = "xdg-open";
  // The bus that carries org.freedesktop.FileManager1; empty: the user's session bus.
  std::string bus_address;
  // xdg-open may wait for the program it starts; one still running after this counts as started.
  std::chrono::milliseconds exit_wait{5000};
  // A file manager that is not running yet is started by the bus, which may take a moment.
  std::chrono::milliseconds bus_timeout{10000};
};

std::shared_ptr<FileOpener> make_system_file_opener(FileOpenerOptions options = {});

}  // namespace vantorile::platform
