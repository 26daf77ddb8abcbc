#include "apps/desktop/shell/lifecycle/single_instance.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

namespace vantorile::desktop {

namespace fs = std::filesystem;

namespace {

// The socket's address: the file beside the lock when its path fits, else an abstract name
// derived from the folder.
std::pair<sockaddr_un, socklen_t> socket_address(const fs::path& dir, fs::path& file_out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto file = (dir / kInstanceSocketName).string();
  if (file.size() < sizeof(addr.sun_path)) {
    std::memcpy(addr.sun_path, file.c_str(), file.size() + 1);
    file_out = file;
    return {addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + file.size() + 1)};
  }
  std::error_code ec;
  auto canon = fs::weakly_canonical(dir, ec);
  if (ec) canon = dir;
  const auto name = fmt::format("vantorile-{:016x}", std::hash<std::string>{}(canon.string()));
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  file_out.clear();
  return {addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

std::string os_error(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

}  // namespace

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  const auto lock_path = data_dir / kInstanceLockName;
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(os_error("cannot open " + lock_path.string()));

  std::unique_ptr<SingleInstance> self(new SingleInstance());
  fs::path file;
  auto [addr, len] = socket_address(data_dir, file);

  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) {
      errno = err;
      return std::unexpected(os_error("cannot lock " + lock_path.string()));
    }
    // Another program runs on this folder. It binds its socket right after taking the lock, so a
    // refused connection only means it is a moment from listening.
    for (int attempt = 0; attempt < 40; ++attempt) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
        static constexpr char knock[] = "show\n";
        [[maybe_unused]] auto n = ::send(fd, knock, sizeof knock - 1, MSG_NOSIGNAL);
        ::close(fd);
        break;
      }
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    self->role_ = Role::Secondary;
    return self;
  }

  self->role_ = Role::Primary;
  self->lock_fd_ = lock_fd;
  // Without the socket the program still runs; only a second start cannot bring it forward.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    self->socket_error_ = os_error("cannot create the instance socket");
    return self;
  }
  if (!file.empty()) ::unlink(file.c_str());  // left by a program that ended without cleaning up
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    self->socket_error_ = os_error("cannot listen on the instance socket");
    ::close(fd);
    return self;
  }
  self->listen_fd_ = fd;
  self->socket_path_ = file;
  return self;
}

SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::size_t SingleInstance::accept_knocks() {
  std::size_t n = 0;
  if (listen_fd_ < 0) return 0;
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ::close(fd);  // the knock itself is the request
    ++n;
  }
  return n;
}

}  // namespace vantorile::desktop
