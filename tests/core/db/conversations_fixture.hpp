#pragma once
// A store opened on a temporary file, with plain-SQL writers for the rows the conversation,
// device and repair tests need (message rows are written here directly, not through the store).

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "tests/core/db/db_fixture.hpp"

namespace vantorile::core::testdb {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open(std::nullopt); }

  void open(std::optional<PayloadKey> key) {
    db_.reset();
    auto opened = Database::open(dir_.file(testdb::kDbFile), key);
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }

  const Database& db() const { return *db_; }

  SqlConnection& raw() {
    if (raw_.raw() == nullptr) raw_ = raw_open(dir_.file(testdb::kDbFile));
    return raw_;
  }

  // The payload text is stored as given (already in its at-rest form).
  void insert_message(const std::string& id, const std::string& session_id, const std::string& type,
                      const std::string& stored_payload, const std::string& status, const std::string& created_at,
                      const std::string& direction) {
    auto r = raw().execute(
        "INSERT INTO messages (id, session_id, type, payload_json, status, created_at, direction) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        id, session_id, type, stored_payload, status, created_at, direction);
    ASSERT_TRUE(r) << r.error().display();
  }

  void insert_session(const std::string& id, const std::string& peer, std::optional<std::string> last_message_at = {},
                      std::optional<std::string> last_read_at = {}) {
    auto r = raw().execute(
        "INSERT INTO sessions (id, peer_device_id, last_message_at, last_read_at) VALUES (?1, ?2, ?3, ?4)", id, peer,
        last_message_at, last_read_at);
    ASSERT_TRUE(r) << r.error().display();
  }

  std::optional<std::string> status_of(const std::string& message_id) {
    auto v = raw().query_optional(
        "SELECT status FROM messages WHERE id = ?1", [](const SqlRow& r) { return r.text(0); }, message_id);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }

  test::ScratchFolder dir_;
  std::optional<Database> db_;
  SqlConnection raw_;
};

}  // namespace vantorile::core::testdb
