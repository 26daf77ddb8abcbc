/*
 * Ties a folder's life to an object; the random UUID in the name keeps tests that run side by side
 * apart.
 */
#include "tests/support/scratch_folder.hpp"

#include <string>
#include <system_error>

#include "core/base/uuid.hpp"

namespace vantorile::test {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
  path_ = fs::temp_directory_path() / ("vantorile-test-" + core::Uuid::new_v4().to_simple());
  fs::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

}  // namespace vantorile::test
