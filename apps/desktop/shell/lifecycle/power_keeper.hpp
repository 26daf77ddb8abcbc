#pragma once
// The count of wake claims: one system wake request is held while at least one claim is out.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "apps/desktop/commands/keep_awake.hpp"
#include "platform/wake_inhibitor.hpp"

namespace vantorile::desktop {

class PowerKeeper final : public commands::KeepAwake {
 public:
  explicit PowerKeeper(std::unique_ptr<platform::WakeInhibitor> inhibitor);
  // Gives a held request back.
  ~PowerKeeper() override;
  PowerKeeper(const PowerKeeper&) = delete;
  PowerKeeper& operator=(const PowerKeeper&) = delete;

  std::uint64_t acquire(std::string_view reason) override;
  std::uint64_t release() override;
  std::uint64_t active_count() const override;
  bool is_held() const override;

 private:
  // Runs `work` on the keeper's own thread and waits for it: the request is made and withdrawn
  // on one thread whoever claims.
  void on_keeper_thread(std::function<void()> work);

  // The count and the held flag change together, so no acquire and release can interleave
  // between them.
  mutable std::mutex m_;
  std::uint64_t refcount_ = 0;
  bool held_ = false;

  std::unique_ptr<platform::WakeInhibitor> inhibitor_;
  std::mutex jobs_m_;
  std::condition_variable jobs_cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vantorile::desktop
