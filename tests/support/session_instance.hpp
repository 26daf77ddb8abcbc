#pragma once
// One running instance of the session layer for tests and the session_peer tool: its own data
// folder, identity, store, session manager, listener on a loopback port, and the threads that run
// its runtime. No discovery.

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include "core/async/cancellation.hpp"
#include "core/base/error.hpp"
#include "core/identity/identity.hpp"
#include "core/session/session_timings.hpp"
#include "core/wire/device_info.hpp"

namespace vantorile::core {
class Database;
class SessionManager;
}  // namespace vantorile::core

namespace vantorile::test {

struct SessionInstanceOptions {
  std::filesystem::path data_dir;
  std::string name = "peer";
  std::string machine_id;  // the device id becomes "device_" + this; empty: random
  std::uint16_t port = 0;  // 0: a free one
  bool listen = true;
  int threads = 2;
  core::SessionTimings timings;  // the session manager's
};

class SessionInstance {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<SessionInstance>> start(const SessionInstanceOptions& options);
  ~SessionInstance();  // stops the listener and the runtime, joins the threads

  const core::DeviceIdentity& identity() const { return identity_; }
  const std::shared_ptr<core::SessionManager>& manager() const { return mgr_; }
  const std::shared_ptr<core::Database>& store() const { return store_; }
  std::uint16_t port() const { return port_; }
  asio::io_context& io() { return io_; }
  // This device as a peer dials it: 127.0.0.1, the listener's port, our fingerprint.
  core::DeviceInfo dial_record() const;

  // Runs the coroutine made by f() on this instance's runtime and waits for its result.
  template <class F>
  auto run(F&& f) {
    return asio::co_spawn(io_, std::forward<F>(f)(), asio::use_future).get();
  }

 private:
  SessionInstance() = default;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  core::DeviceIdentity identity_;
  std::shared_ptr<core::Database> store_;
  std::shared_ptr<core::SessionManager> mgr_;
  core::CancellationToken stop_;
  std::uint16_t port_ = 0;
};

}  // namespace vantorile::test
