#pragma once
// One service (not started: no listener) with a real store, and small builders of transfer
// contexts and message rows for the receiving side's tests.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/async/select_any.hpp"
#include "core/base/time_text.hpp"
#include "service/app/app_service.hpp"
#include "service/app/transfer_lookups.hpp"
#include "service/transfer/transfer_ctx.hpp"
#include "tests/support/message_rows.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::test {

namespace fs = std::filesystem;

class RecvFixture : public ::testing::Test {
 public:
  RecvFixture() : RecvFixture(nullptr) {}
  // `adjust` changes the service's configuration before it is built (its timings, say).
  explicit RecvFixture(const std::function<void(service::AppServiceConfig&)>& adjust) {
    auto ts = make_test_service(threads.executor(), "beta", adjust);
    if (!ts) throw std::runtime_error(ts.error().display());
    svc = std::move(*ts);
    rx.emplace(svc.service->subscribe_events());
  }
  ~RecvFixture() override {
    rx.reset();
    threads.stop();
    // A store job a test's last step started (a watchdog giving a file up, say) may still run on
    // a pool: it ends here, not beside the process's exit, where it used freed statics.
    if (svc.service) drain_blocking_pools(*svc.service);
    svc.service.reset();
  }

  template <class T>
  T run(asio::awaitable<T> body, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return threads.run(std::move(body), limit);
  }

  service::AppService& s() { return *svc.service; }
  fs::path dir() { return svc.dir->path(); }

  void add_message(const std::string& id, const std::string& session, const std::string& status,
                   nlohmann::json payload = nlohmann::json::object(), const std::string& type = "file",
                   const std::string& direction = "incoming") {
    core::MessageRecord m{id, session, type, payload.dump(), status, core::now_rfc3339(), direction};
    ASSERT_TRUE(s().store()->insert_message(test::new_message(m)).has_value());
  }
  std::optional<core::MessageRecord> message(const std::string& id) {
    const std::vector<std::string> ids{id};
    auto rows = s().store()->get_messages_by_ids(ids);
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }
  std::string status(const std::string& id) {
    auto m = message(id);
    return m ? m->status : "<missing>";
  }
  // The error code in the message's payload, empty when none.
  std::string error_code(const std::string& id) {
    auto m = message(id);
    if (!m) return "<missing>";
    auto j = nlohmann::json::parse(m->payload, nullptr, false);
    if (!j.is_object() || !j.contains("error_reason")) return "";
    return j["error_reason"].value("code", "");
  }

  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  // A file being received (message "msg_" + task, status "transferring"), with its partial file
  // and manifest on disk.
  std::shared_ptr<service::TransferCtx> add_recv_file(const std::string& task, const std::string& session,
                                                      std::optional<std::string> parent = std::nullopt,
                                                      std::optional<fs::path> folder = std::nullopt) {
    const fs::path base = folder ? *folder : dir() / "recv";
    service::IncomingFileParams p;
    p.task_id = task;
    p.message_id = parent ? *parent + "_msg" : "msg_" + task;
    p.session_id = session;
    p.parent_task_id = parent;
    p.display_name = task + ".bin";
    p.final_name = task + ".bin";
    p.partial_path = base / (task + ".bin.downloading");
    p.final_path = base / (task + ".bin");
    p.manifest_path = base / (task + ".bin.downloading.manifest");
    touch(p.partial_path);
    touch(p.manifest_path);
    auto ctx = service::new_incoming_file(std::move(p));
    s().transfer_ctxs()->insert(ctx);
    if (!parent) add_message("msg_" + task, session, "transferring");
    return ctx;
  }
  std::shared_ptr<service::TransferCtx> add_send(const std::string& task, const std::string& session, bool active) {
    auto ctx = service::new_outgoing(task, "msg_" + task, session, dir() / "src.bin", "src.bin", std::nullopt, 10);
    if (active) {
      EXPECT_TRUE(
          service::compare_and_set_state(*ctx, service::TransferState::pending(), service::TransferState::active())
              .has_value());
    }
    s().transfer_ctxs()->insert(ctx);
    add_message("msg_" + task, session, active ? "transferring" : "pending_accept", nlohmann::json::object(), "file",
                "outgoing");
    return ctx;
  }
  // An accepted folder with its root directory and the given children (each one received file).
  std::shared_ptr<service::TransferCtx> add_recv_folder(const std::string& task, const std::string& session,
                                                        const std::vector<std::string>& children) {
    const fs::path root = dir() / "recv" / task;
    fs::create_directories(root / "sub");
    auto ctx = service::new_incoming(task, task + "_msg", session, task, root, 100, children, 0);
    s().transfer_ctxs()->insert(ctx);
    add_message(task + "_msg", session, "transferring", nlohmann::json{{"is_folder", true}, {"task_id", task}});
    for (const auto& c : children) add_recv_file(c, session, task, root / "sub");
    return ctx;
  }

  std::vector<service::ServiceEvent> drain_events() {
    std::vector<service::ServiceEvent> out;
    for (;;) {
      auto e = rx->try_receive();
      if (!e) {
        if (e.error().kind == core::BroadcastError::Lagged) continue;
        break;
      }
      out.push_back(std::move(*e));
    }
    return out;
  }
  template <class T>
  std::vector<T> events_of() {
    std::vector<T> out;
    for (auto& e : drain_events()) {
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    }
    return out;
  }

  // Whether the admission queue was woken (consumes the stored wake-up).
  bool admission_woken() {
    return run([this]() -> asio::awaitable<bool> {
      auto wake = [](core::Notify& n) -> asio::awaitable<bool> {
        co_await n.notified();
        co_return true;
      };
      auto r = co_await core::with_deadline(wake(s().admission()->notify), std::chrono::milliseconds(50));
      co_return r.has_value();
    }());
  }

  IoThreads threads{2};
  TestService svc;
  std::optional<core::BroadcastReceiver<service::ServiceEvent>> rx;
};

}  // namespace vantorile::test
