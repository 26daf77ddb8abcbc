#pragma once
// A constructed service with one outgoing file transfer on record: the conversation row, the
// outgoing message, its intent row and (on demand) a context in the table; readers of what the
// transfer code wrote and sent.

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "service/app/app_service.hpp"
#include "service/transfer/transfer_ctx.hpp"
#include "tests/support/message_rows.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::service::testing {

// The intent row's file name, unlike the message payload's: an intent read back with this name
// came from the row, not from the payload fallback.
inline constexpr const char* kIntentRowName = "from_intent_row.bin";

class OutgoingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = test::make_test_service(threads_.executor(), "alpha", adjust_config);
    ASSERT_TRUE(made) << made.error().display();
    made_ = std::move(*made);
    rx_.emplace(svc().subscribe_events());
    core::SessionRecord s;
    s.id = session_;
    s.peer_device_id = "device_peer";
    ASSERT_TRUE(db().upsert_session(s).has_value());
  }
  void TearDown() override { rx_.reset(); }

  // Set by a fixture's constructor: changes the service's configuration before it is built.
  std::function<void(AppServiceConfig&)> adjust_config;

  AppService& svc() { return *made_.service; }
  const core::Database& db() { return *svc().store(); }

  // The outgoing message "msg_<task>" ("sending") with its intent row.
  void add_transfer(const std::string& task, const std::string& payload_extra = "{}") {
    nlohmann::json p = nlohmann::json::parse(payload_extra);
    p["task_id"] = task;
    p["file_name"] = "payload_name.bin";
    p["file_size"] = 1000;
    core::MessageRecord m{"msg_" + task, session_, "file", p.dump(), "sending", "2026-01-01T10:00:00+01:00",
                          "outgoing"};
    ASSERT_TRUE(db().insert_message(test::new_message(m)).has_value());
    core::TransferIntent intent;
    intent.task_id = task;
    intent.message_id = "msg_" + task;
    intent.session_id = session_;
    intent.source_path = "/tmp/none.bin";
    intent.file_name = kIntentRowName;
    intent.file_size = 1000;
    ASSERT_TRUE(db().insert_transfer_intent(intent).has_value());
  }

  // An outgoing context for the task in the table, moved to `state` (Pending, Active, a paused
  // state or Terminal with its kind).
  std::shared_ptr<TransferCtx> add_ctx(const std::string& task, const TransferState& state) {
    auto ctx = new_outgoing(task, "msg_" + task, session_, "/tmp/none.bin", "none.bin", std::nullopt, 1000);
    svc().transfer_ctxs()->insert(ctx);
    using V = TransferState::Variant;
    if (state.variant != V::Pending) {
      EXPECT_TRUE(compare_and_set_state(*ctx, TransferState::pending(), TransferState::active()).has_value());
    }
    switch (state.variant) {
      case V::PausedLocal:
        EXPECT_TRUE(try_pause_local(*ctx, state.reason));
        break;
      case V::PausedPeer:
        EXPECT_TRUE(try_pause_peer(*ctx, state.reason));
        break;
      case V::PausedNetworkUnstable:
        EXPECT_TRUE(try_pause_network_unstable(*ctx, state.reason));
        break;
      case V::Terminal:
        EXPECT_TRUE(enter_terminal(*ctx, state.terminal_kind));
        break;
      default:
        break;
    }
    return ctx;
  }

  std::optional<core::MessageRecord> message(const std::string& task) {
    const std::vector<std::string> ids{"msg_" + task};
    auto rows = db().get_messages_by_ids(ids);
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }
  std::string status(const std::string& task) {
    auto m = message(task);
    return m ? m->status : "<missing>";
  }
  nlohmann::json payload(const std::string& task) {
    auto m = message(task);
    return m ? nlohmann::json::parse(m->payload, nullptr, false) : nlohmann::json();
  }
  // The stored error_reason's code, empty when there is none.
  std::string error_code(const std::string& task) {
    auto p = payload(task);
    if (!p.is_object() || !p.contains("error_reason")) return "";
    return p["error_reason"].value("code", "");
  }
  bool intent_row_kept(const std::string& task) {
    auto r = db().get_transfer_intent_for_message("msg_" + task);
    return r && *r && (*r)->file_name == kIntentRowName;
  }

  std::vector<ServiceEvent> drain_events() {
    std::vector<ServiceEvent> out;
    for (;;) {
      auto e = rx_->try_receive();
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return out;
  }
  template <class E>
  static std::vector<E> only(const std::vector<ServiceEvent>& events) {
    std::vector<E> out;
    for (const auto& e : events) {
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }

  // Starts a coroutine on the service's io_context; the future completes when it ends.
  template <class T>
  std::future<T> start(asio::awaitable<T> body) {
    return asio::co_spawn(threads_.io(), std::move(body), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> body) {
    return threads_.run(std::move(body));
  }

  const std::string session_ = "sess_out";
  test::IoThreads threads_{2};
  test::TestService made_;  // released before the threads
  std::optional<core::BroadcastReceiver<ServiceEvent>> rx_;
};

}  // namespace vantorile::service::testing
