/*
 * Brings up the session layer in stages that build on each other: identity, a database keyed from
 * it, the session manager, the runtime threads, then the listener. A stage that fails returns its
 * error, and the destructor takes down whatever exists so far. Shutdown cancels the sessions while
 * the threads can still run their tasks, and only then stops the runtime.
 */
#include "tests/support/session_instance.hpp"

#include "core/async/blocking_pool.hpp"
#include "core/db/database.hpp"
#include "core/session/listener.hpp"
#include "core/session/session_manager.hpp"

namespace vantorile::test {

core::Result<std::unique_ptr<SessionInstance>> SessionInstance::start(const SessionInstanceOptions& options) {
  // The constructor is private, so make_unique cannot be used. Ownership starts here, which makes
  // each early return below run the destructor.
  std::unique_ptr<SessionInstance> inst(new SessionInstance());
  const std::string machine = options.machine_id;
  auto identity = core::load_or_create_identity(options.data_dir, options.name, std::nullopt, [machine] {
    return machine.empty() ? std::optional<std::string>() : std::optional<std::string>(machine);
  });
  if (!identity) return core::fail(std::move(identity.error()));
  inst->identity_ = std::move(*identity);
  auto db = core::Database::open(options.data_dir / "vantorile.db", core::derive_payload_key(inst->identity_));
  if (!db) return core::fail(std::move(db.error()));
  inst->store_ = std::make_shared<core::Database>(std::move(*db));

  core::DeviceInfo me;
  me.id = inst->identity_.device_id;
  me.name = options.name;
  me.platform = core::Platform::Linux;
  me.port = options.port;
  me.fingerprint = inst->identity_.fingerprint;
  core::SessionManagerOptions manager_options;
  manager_options.timings = options.timings;
  inst->mgr_ = std::make_shared<core::SessionManager>(inst->identity_, me, inst->store_, std::move(manager_options));

  // Without the work guard, run() would return as soon as nothing is queued and the threads would
  // end before the listener starts.
  inst->work_.emplace(inst->io_.get_executor());
  // At least one thread, even when 0 is asked for: SessionInstance::run blocks on a future that
  // only these threads can complete.
  for (int i = 0; i < std::max(1, options.threads); ++i)
    inst->threads_.emplace_back([p = inst.get()] { p->io_.run(); });

  if (options.listen) {
    auto mgr = inst->mgr_;
    auto stop = inst->stop_;
    const std::uint16_t port = options.port;
    auto bound = inst->run([mgr, stop, port]() {
      return core::start_listener_on(mgr, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), stop);
    });
    if (!bound) return core::fail(std::move(bound.error()));
    // With port 0 the system picks the port, so the real one is written back to the device record,
    // which was built with 0.
    inst->port_ = bound->port();
    inst->mgr_->local_device()->update([&](core::DeviceInfo& d) { d.port = inst->port_; });
  }
  return inst;
}

SessionInstance::~SessionInstance() {
  stop_.cancel();
  // Cancel every session so their tasks end, then stop the runtime.
  if (mgr_) {
    // Waits on the runtime threads, so it has to come before io_.stop(). start() has no return
    // between making the manager and starting the threads, so a manager here means there are
    // threads to serve it. An exception from the coroutine comes out of run() and must not leave a
    // destructor.
    try {
      run([mgr = mgr_]() -> asio::awaitable<void> {
        auto map = co_await mgr->session_map().read();
        for (auto& [id, handle] : *map) {
          auto s = co_await handle->lock();
          s->cancel_token.cancel();
        }
      });
    } catch (...) {
    }
  }
  work_.reset();
  // Makes run() return even with handlers still pending; the joins below could otherwise wait
  // forever.
  io_.stop();
  for (auto& t : threads_) t.join();
  // A store job still running on the manager's pool resumes its caller through io_: it has to end
  // before io_ does (the manager, held by that caller too, can outlive this).
  if (mgr_) mgr_->blocking_pool()->join();
  mgr_.reset();
}

core::DeviceInfo SessionInstance::dial_record() const {
  core::DeviceInfo d = mgr_->local_device()->get();
  d.ip = "127.0.0.1";
  d.port = port_;
  return d;
}

}  // namespace vantorile::test
