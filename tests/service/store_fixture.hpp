#pragma once
// A real store in a scratch folder (payloads encrypted at rest), the service's event channel
// with one subscriber, and small writers and readers for message rows.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/async/broadcast.hpp"
#include "core/db/database.hpp"
#include "service/app/app_service.hpp"
#include "service/transfer/service_event.hpp"
#include "tests/support/message_rows.hpp"
#include "tests/support/tls_pair.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::service::testing {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    core::PayloadKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto opened = core::Database::open(folder_.path() / "data" / "vantorile.db", key);
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }

  const core::Database& db() const { return *db_; }
  const std::filesystem::path& root() const { return folder_.path(); }

  void add_session(const std::string& id, const std::string& peer) {
    core::SessionRecord s;
    s.id = id;
    s.peer_device_id = peer;
    auto r = db().upsert_session(s);
    ASSERT_TRUE(r) << r.error().display();
  }

  void add_message(const std::string& id, const std::string& session_id, const std::string& type,
                   const std::string& payload, const std::string& status, const std::string& direction = "incoming",
                   const std::string& created_at = "2026-01-01T10:00:00+01:00") {
    core::MessageRecord m{id, session_id, type, payload, status, created_at, direction};
    auto r = db().insert_message(test::new_message(m));
    ASSERT_TRUE(r) << r.error().display();
  }

  std::optional<core::MessageRecord> message(const std::string& id) const {
    const std::vector<std::string> ids{id};
    auto rows = db().get_messages_by_ids(ids);
    EXPECT_TRUE(rows) << rows.error().display();
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }

  nlohmann::json payload_json(const std::string& id) const {
    auto m = message(id);
    if (!m) return nullptr;
    return nlohmann::json::parse(m->payload, nullptr, false);
  }

  std::string status(const std::string& id) const {
    auto m = message(id);
    return m ? m->status : std::string("<missing>");
  }

  // Every event sent since the fixture was made, in order.
  std::vector<ServiceEvent> drain_events() {
    std::vector<ServiceEvent> out;
    for (;;) {
      auto e = rx_.try_receive();
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return out;
  }

  std::vector<MessageUpdatedPayload> drain_updates() {
    std::vector<MessageUpdatedPayload> out;
    for (auto& e : drain_events()) {
      if (auto* u = std::get_if<service_event::MessageUpdated>(&e)) out.push_back(std::move(u->update));
    }
    return out;
  }

  test::ScratchFolder folder_;
  std::optional<core::Database> db_;
  core::BroadcastSender<ServiceEvent> events_{kServiceEventCapacity};
  core::BroadcastReceiver<ServiceEvent> rx_ = events_.subscribe();
};

// One constructed (not started) service object in its own data folder.
class ServiceObjectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = test::make_test_service(threads_.executor(), "alpha");
    ASSERT_TRUE(made) << made.error().display();
    made_ = std::move(*made);
  }
  AppService& svc() { return *made_.service; }
  const core::Database& db() { return *svc().store(); }

  void add_message(const std::string& id, const std::string& session_id, const std::string& type,
                   const std::string& payload, const std::string& status, const std::string& direction = "incoming") {
    core::MessageRecord m{id, session_id, type, payload, status, "2026-01-01T10:00:00+01:00", direction};
    auto r = db().insert_message(test::new_message(m));
    ASSERT_TRUE(r) << r.error().display();
  }

  test::IoThreads threads_{1};
  test::TestService made_;  // released before the threads
};

}  // namespace vantorile::service::testing
