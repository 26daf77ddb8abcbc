/*
 * Creates empty temporary files, leaving mkstemps to choose the name and create the file in one
 * step.
 */
#include "platform/temp_file.hpp"

#include <cerrno>
#include <stdlib.h>
#include <string>
#include <unistd.h>

#include <glib.h>

namespace vantorile::platform {

std::filesystem::path temp_folder() { return std::filesystem::path(g_get_tmp_dir()); }

std::expected<std::filesystem::path, std::error_code> create_temp_file(std::string_view prefix,
                                                                       std::string_view suffix) {
  std::string name = (temp_folder() / std::string(prefix)).string();
  name += "XXXXXX";
  name += suffix;
  // mkstemps overwrites the six X characters inside name; the suffix length tells it where they
  // end.
  const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  ::close(fd);
  return std::filesystem::path(name);
}

}  // namespace vantorile::platform
