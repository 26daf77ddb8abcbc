#pragma once
// The stored message row.

#include <string>

#include "core/wire/message_status.hpp"

namespace vantorile::core {

// One `messages` row. `payload` is always plaintext JSON: what the writer gives, and what a read
// returns after decoding (the corrupted marker when the stored text cannot be decrypted).
struct MessageRecord {
  std::string id;
  std::string session_id;
  std::string msg_type;  // column `type`
  std::string payload;   // column `payload_json`
  std::string status;
  std::string created_at;
  std::string direction;  // "outgoing" or "incoming"

  friend bool operator==(const MessageRecord&, const MessageRecord&) = default;
};

// A message as first written; its status is stored as its fixed text.
struct NewMessage {
  std::string id;
  std::string session_id;
  std::string msg_type;
  std::string payload;  // plaintext JSON
  MessageStatus status = MessageStatus::Sending;
  std::string created_at;
  std::string direction;  // "outgoing" or "incoming"
};

}  // namespace vantorile::core
