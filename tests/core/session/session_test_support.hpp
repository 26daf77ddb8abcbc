#pragma once
// Helpers of the session-layer tests: instances in scratch folders, waiting for session events,
// shortened timings.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "core/async/broadcast.hpp"
#include "core/async/select_any.hpp"
#include "core/session/session_event.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/session_timings.hpp"
#include "tests/support/session_instance.hpp"
#include "tests/support/tls_pair.hpp"

namespace vantorile::test {

// An instance with its own scratch data folder (kept for the instance's life, so a restart can
// reuse it).
struct TestInstance {
  std::shared_ptr<ScratchFolder> folder;
  std::unique_ptr<SessionInstance> inst;
  SessionInstance* operator->() { return inst.get(); }
  SessionInstance& operator*() { return *inst; }
};

inline TestInstance start_instance(const std::string& name, std::shared_ptr<ScratchFolder> folder = nullptr,
                                   bool listen = true, const core::SessionTimings& timings = {}) {
  TestInstance t;
  t.folder = folder ? std::move(folder) : std::make_shared<ScratchFolder>();
  SessionInstanceOptions o;
  o.data_dir = t.folder->path();
  o.name = name;
  o.listen = listen;
  o.timings = timings;
  auto r = SessionInstance::start(o);
  if (!r) throw std::runtime_error("instance: " + r.error().display());
  t.inst = std::move(*r);
  return t;
}

// The product's timings with a test's changes, for the instances a test starts.
inline core::SessionTimings timings_with(const std::function<void(core::SessionTimings&)>& edit) {
  core::SessionTimings t;
  edit(t);
  return t;
}

// A subscription to an instance's session events, read from the test thread.
class EventWatch {
 public:
  explicit EventWatch(SessionInstance& inst) : inst_(inst), rx_(inst.manager()->subscribe_session_events()) {}

  // The next event of kind E that passes pred, skipping others; none when the time runs out.
  template <class E>
  std::optional<E> next(std::chrono::milliseconds limit = std::chrono::seconds(10),
                        std::function<bool(const E&)> pred = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
      auto got = inst_.run([&]() { return core::select_sleep_or_broadcast(left, rx_); });
      if (!got) return std::nullopt;
      if (!*got) {
        if (got->error().kind == core::BroadcastError::Closed) return std::nullopt;
        continue;
      }
      if (auto* e = std::get_if<E>(&**got)) {
        if (!pred || pred(*e)) return *e;
      }
    }
  }

  // True when no event of kind E arrives within the time.
  template <class E>
  bool none(std::chrono::milliseconds limit) {
    return !next<E>(limit).has_value();
  }

 private:
  SessionInstance& inst_;
  core::BroadcastReceiver<core::SessionEvent> rx_;
};

}  // namespace vantorile::test
