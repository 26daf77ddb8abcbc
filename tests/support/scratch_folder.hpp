#pragma once
// The one scratch folder of the tests: a fresh folder of its own under the system temporary
// folder, removed with everything in it at the end.

#include <filesystem>
#include <string_view>

namespace vantorile::test {

class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // `name` inside the folder; nothing is created.
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace vantorile::test
