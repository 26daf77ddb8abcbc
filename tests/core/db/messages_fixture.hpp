/*
 * Opens the store under test on one file in a scratch folder and gives tests a second, plain
 * connection to that file. SetUp opens it without a key; a test may call open() again to come back
 * to the same data with another key or other options. insert() goes through the store, while
 * add_session() and stored_payload() bypass it.
 */
#pragma once
// A store on a fresh file with a few conversations, for the message, intent and manifest tests.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "tests/core/db/db_fixture.hpp"
#include "tests/support/message_rows.hpp"

namespace vantorile::core::testdb {

inline PayloadKey test_key(std::uint8_t fill) {
  PayloadKey k;
  k.fill(fill);
  return k;
}

class MessageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open(std::nullopt); }

  void open(std::optional<PayloadKey> key, const DatabaseOptions& options = {}) {
    // The old store is closed before the same file is opened again; raw_ stays open across this.
    db_.reset();
    auto db = Database::open(dir_.file(testdb::kDbFile), key, options);
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
  }

  const Database& db() const { return *db_; }
  SqlConnection& raw() {
    if (!raw_.raw()) raw_ = raw_open(dir_.file(testdb::kDbFile));
    return raw_;
  }

  void add_session(const std::string& id, const std::string& peer) {
    auto r = raw().execute("INSERT INTO sessions (id, peer_device_id) VALUES (?1, ?2)", id, peer);
    ASSERT_TRUE(r) << r.error().display();
  }

  static MessageRecord message(std::string id, std::string session, std::string created_at,
                               std::string payload = R"({"text":"hi"})", std::string type = "text",
                               std::string status = "completed", std::string direction = "outgoing") {
    // The fields of the record come in another order than the parameters; these are all strings,
    // so a swap would compile unnoticed.
    return MessageRecord{std::move(id),     std::move(session),    std::move(type),     std::move(payload),
                         std::move(status), std::move(created_at), std::move(direction)};
  }

  void insert(const MessageRecord& m) {
    auto r = db().insert_message(test::new_message(m));
    ASSERT_TRUE(r) << m.id << ": " << r.error().display();
  }

  std::optional<std::string> stored_payload(const std::string& id) {
    auto v = raw().query_optional(
        "SELECT payload_json FROM messages WHERE id = ?1", [](const SqlRow& r) { return r.text(0); }, id);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }

  // Declared first and so destroyed last, after the store and the plain connection.
  test::ScratchFolder dir_;
  std::optional<Database> db_;
  SqlConnection raw_;
};

}  // namespace vantorile::core::testdb
