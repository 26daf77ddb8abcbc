/*
 * Lists a folder tree depth first into files, a byte total and folders without files, and turns
 * that list into child transfers. A Walker holds the result and the chain of open folders while it
 * recurses; the caller receives the result only if the whole walk succeeds. Size and time come
 * from one helper, which read_source_stamp uses too, so an unchanged file gives the same stamp
 * both times.
 */
#include "service/files/folder_walk.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/stat.h>

#include "core/base/log.hpp"
#include "core/base/time_text.hpp"
#include "core/base/utf8.hpp"
#include "service/base/service_log.hpp"

namespace vantorile::service {

namespace fs = std::filesystem;

namespace {

core::SourceStamp stamp_of(const struct stat& st) {
  const auto t =
      core::SystemTime{} + std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return {core::system_time_to_unix_ms(t), static_cast<std::uint64_t>(st.st_size)};
}

core::CoreError io_failure(const std::error_code& ec, const fs::path& where) {
  return core::CoreError(core::IoError::from_code(ec, core::lossy_utf8(where.native())));
}

// Inode numbers repeat across file systems, so a folder is identified by device and inode
// together.
struct DirId {
  dev_t dev;
  ino_t ino;
  friend bool operator==(const DirId&, const DirId&) = default;
};

// Because ancestors_ is a stack and not a set of visited folders, two sibling links to one folder
// are both walked; only a folder that is still open above is skipped.
class Walker {
 public:
  FolderWalk out;

  core::Result<bool> walk_root(const fs::path& root) {
    struct stat st {};
    // A failing stat is not reported here: listing the same root in walk() then gives the error.
    if (::stat(root.c_str(), &st) == 0) ancestors_.push_back({st.st_dev, st.st_ino});
    return walk(root, std::string());
  }

 private:
  // Answers whether the folder's subtree holds a file.
  core::Result<bool> walk(const fs::path& dir, const std::string& rel) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return core::fail(io_failure(ec, dir));
    bool has_file = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path path = it->path();
      const std::string name = core::lossy_utf8(path.filename().native());
      const std::string child_rel = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        // errno is saved at once because the text conversion and the logging below may change it.
        const int err = errno;
        api_log()->debug("folder walk: skipping entry whose metadata cannot be read path={} errno={}",
                         core::lossy_utf8(path.native()), err);
        continue;
      }
      if (S_ISREG(st.st_mode)) {
        const core::SourceStamp stamp = stamp_of(st);
        out.files.push_back({child_rel, stamp.size, stamp.mtime_ms});
        out.total_bytes += stamp.size;
        has_file = true;
      } else if (S_ISDIR(st.st_mode)) {
        const DirId id{st.st_dev, st.st_ino};
        // With root/a/up linking to root, the id of "up" equals the first stack entry, so the link
        // is skipped and adds nothing.
        if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) {
          api_log()->info("folder walk: skipping link back to an enclosing folder path={}",
                          core::lossy_utf8(path.native()));
          continue;
        }
        ancestors_.push_back(id);
        auto sub = walk(path, child_rel);
        // Popped before the result is checked, so the stack matches the open folders on the
        // failure path too.
        ancestors_.pop_back();
        if (!sub) return sub;
        has_file = has_file || *sub;
      }
      // Anything else (FIFO, socket, device) is not sent.
    }
    if (ec) return core::fail(io_failure(ec, dir));
    // Runs after the children, so for an empty "x/y" the list gets "x/y" and then "x". A folder
    // holding just a FIFO counts as empty as well. The root has an empty `rel` and is left out.
    if (!has_file && !rel.empty()) out.empty_dirs.push_back(rel);
    return has_file;
  }

  std::vector<DirId> ancestors_;  // the folders from the root down to the one being listed
};

}  // namespace

core::Result<FolderWalk> collect_folder_entries(const fs::path& root) {
  Walker walker;
  auto r = walker.walk_root(root);
  if (!r) return core::fail(std::move(r.error()));
  return std::move(walker.out);
}

core::Result<core::SourceStamp> read_source_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return core::fail(io_failure(std::error_code(errno, std::generic_category()), path));
  }
  return stamp_of(st);
}

std::vector<FolderChildIntent> folder_child_intents(const FolderWalk& walk) {
  std::vector<FolderChildIntent> children;
  children.reserve(walk.files.size());
  for (const auto& f : walk.files) children.push_back({new_task_id(), f.relative_path, f.size, f.modified_ms});
  return children;
}

}  // namespace vantorile::service
