#pragma once
// A stored message row written in tests as a row reads back: the status given by its text.

#include <gtest/gtest.h>

#include "core/db/messages.hpp"
#include "core/wire/message_status.hpp"

namespace vantorile::test {

// The row to insert; a text that names no status fails the test and writes "failed".
inline core::NewMessage new_message(const core::MessageRecord& m) {
  const auto status = core::message_status_from_text(m.status);
  EXPECT_TRUE(status.has_value()) << "unknown message status " << m.status;
  return {m.id,         m.session_id, m.msg_type, m.payload, status.value_or(core::MessageStatus::Failed),
          m.created_at, m.direction};
}

}  // namespace vantorile::test
