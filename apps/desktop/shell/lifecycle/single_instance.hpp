#pragma once
// One running program per data folder: a lock file in the folder says who runs, and a Unix socket
// beside it lets a second start knock, so the first shows its window. No session bus is needed,
// and two programs on two data folders run side by side.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace vantorile::desktop {

inline constexpr std::string_view kInstanceLockName = "vantorile.lock";
inline constexpr std::string_view kInstanceSocketName = "vantorile.sock";

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Takes the folder's lock. When another program holds it, knocks on that program's socket and
  // comes back as Secondary (the caller then ends with status 0).
  [[nodiscard]] static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(
      const std::filesystem::path& data_dir);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  // Primary: the listening socket, readable when a second start knocked; -1 otherwise.
  int listen_fd() const { return listen_fd_; }
  // Primary without a socket: why (the program runs on, but a second start cannot reach it).
  const std::string& socket_error() const { return socket_error_; }
  // Primary: takes every pending knock and gives their count.
  std::size_t accept_knocks();

 private:
  SingleInstance() = default;
  Role role_ = Role::Secondary;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;  // empty for an abstract socket
  std::string socket_error_;
};

}  // namespace vantorile::desktop
