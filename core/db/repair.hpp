#pragma once
// The empty-page diagnostic: table counts written to the log when a device's message page comes
// back empty, so a chat that shows nothing can be explained from the log.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/sqlite.hpp"

namespace vantorile::core {

// Each count is -1 when its statement failed; the id list is empty when its statement or any of
// its rows failed.
struct EmptyChatDiagnostic {
  std::int64_t total_messages = -1;
  std::int64_t total_sessions = -1;
  std::int64_t session_exists_for_peer = -1;  // conversation rows of the peer, not a flag
  std::vector<std::string> known_peer_device_ids;
  std::int64_t orphan_messages_no_session = -1;
};

EmptyChatDiagnostic gather_empty_chat_diagnostic(SqlConnection& conn, std::string_view queried_peer_device_id);

// Gathers the values on the listing's own connection and writes one warning record with target
// `vantorile_core::db`. Never fails.
void log_empty_chat_diagnostic(SqlConnection& conn, std::string_view queried_peer_device_id);

}  // namespace vantorile::core
