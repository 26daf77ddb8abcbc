#pragma once
// The stored message row.

#include <string>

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

}  // namespace vantorile::core
